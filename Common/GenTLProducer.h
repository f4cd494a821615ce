// GenTLProducer: loading a GenTL producer file (".cti") and binding the entry points that
// libgrab_genicam calls. The plugin loads each producer through it before it opens the producer
// (GCInitLib, TLOpen), and the node judges the producer of a pushed configuration by it, loaded and
// bound in a process of its own but never opened, so that a push is taken only when the plugin's load
// would succeed and both say why not in the same words.
//
// Only a file that ResolveProducerPath accepts is loaded (ProducerPath.h), by its real path, as the
// plugins are: immediate binding, symbols local to the library. Loading runs the library's
// initialisers.
//
// Threads: no state of its own; the plugin's factory calls it on the node's control thread. The node
// judges a pushed producer in a child process of its own (AcqProducerCheck, Node/Config/ProducerCheck.h),
// since loading runs the producer's code, which may hang or end the process.
#pragma once

#include <cstdint>
#include <string>

#include "GenTLApi.h"
#include "sysport/sysport.h"

// DeviceOptions bit of the camera entry: the producer's DSFlushQueue is not used (the loader leaves
// it null).
inline constexpr uint32_t GTL_OPTION_NO_FLUSH_QUEUE = 0x4;

// Loads the producer that the entry names (`configured`, as in its CTI key) and binds its entry
// points into *entryPoints; an optional one that the library lacks stays null. Returns the library,
// which the caller unloads; null when the path is refused, the file does not load or a required entry
// point is missing: then nothing stays loaded and *failure is the plugin's message, "Failed to load
// '<configured>' (<reason>)".
OS_HANDLE GenTLProducerLoad(const char* configured, uint32_t deviceOptions, GTL_ENTRY_POINTS* entryPoints,
                            std::string* failure);

// GenTLProducerLoad and at once unloads again: whether the plugin would load the producer.
bool GenTLProducerProbe(const char* configured, uint32_t deviceOptions, std::string* failure);

// The first step of GenTLProducerLoad alone, which loads nothing: the real path of the file that it
// would load, or false with its message in *failure.
bool GenTLProducerFind(const char* configured, std::string* realPath, std::string* failure);
