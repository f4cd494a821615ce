// StartPlugins: which plugins the node's start cannot do without, and what the node binds from each.
// The start loads its plugins by this description, and a configuration push judges the files it would
// leave by the same description, so that a push is taken only when the start would load every one.
//
// The start needs, in this order:
// - the capture-hardware plugin of every capture-hardware entry, cameras first, then sensors; a
//   camera entry of the GenTL plugin (libgrab_genicam) also needs the producer that it names (CTI),
//   loaded with its entry points as the plugin's factory loads it (Common/GenTLProducer.h), since
//   the factory fails without;
// - the stream plugin of each device type whose StreamPluginName is set.
// It does without the capture-processing and post-processing plugins (the node runs without them)
// and without the camera-control plugins (a camera whose plugin does not load is left out at
// power-on), so a missing one of those is no reason to refuse a push.
//
// Opening a plugin loads it exactly as the start does: immediate binding (so a library whose own
// dependencies or symbols do not resolve fails here as it would at the start), symbols local to the
// library. Loading runs the library's initialisers; the start runs the same ones in this process at
// its next pass, the configuration list already loads every capture-hardware plugin to see whether
// it is installed, and the node takes pushes only while no capture runs. A plugin that is loaded
// already (the running configuration's) is only counted once more.
//
// Threads: no state of its own; the start and the pushes call it on the main thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ConfigurationRecords.h"
#include "CtrlProtocol.h"
#include "sysport/sysport.h"

enum START_PLUGIN_KIND : uint32_t
{
    START_PLUGIN__CAPTURE_HARDWARE = 0,
    START_PLUGIN__STREAM = 1,
};

// Positions of the entry points in OPENED_START_PLUGIN::entryPoints, per kind.
enum CAPTURE_HARDWARE_ENTRY_POINT : uint32_t
{
    CAPTURE_HARDWARE_ENTRY_POINT__CREATE = 0,
    CAPTURE_HARDWARE_ENTRY_POINT__DESTROY = 1,
};
enum STREAM_ENTRY_POINT : uint32_t
{
    STREAM_ENTRY_POINT__CREATE_STREAMER = 0,
    STREAM_ENTRY_POINT__DESTROY_STREAMER = 1,
    STREAM_ENTRY_POINT__CREATE_STREAM = 2,
    STREAM_ENTRY_POINT__CHECK_PARAMETERS = 3,
};
inline constexpr uint32_t StartPluginMaxEntryPoints = 4;

// The functions the node binds from a plugin of the kind, in the order of their positions above.
std::span<const char* const> StartPluginEntryPoints(START_PLUGIN_KIND kind);

struct START_PLUGIN
{
    START_PLUGIN_KIND kind;
    uint32_t type;                           // CAPTURE_DEVICE_TYPE served
    const char* name;                        // in the local record
    CONFIGURATION__CAPTURE_HARDWARE* entry;  // capture hardware: the entry it serves; else null
};

// The plugins that a start with this local record loads and fails without, in the order it loads
// them. The entries point into the record.
std::vector<START_PLUGIN> StartPlugins(CONFIGURATION__LOCAL& local);
// The first of the plugins of that kind and device type; null when there is none.
const START_PLUGIN* FindStartPlugin(const std::vector<START_PLUGIN>& plugins, START_PLUGIN_KIND kind, uint32_t type);

enum START_PLUGIN_FAILURE : uint32_t
{
    START_PLUGIN_FAILURE__NONE = 0,
    START_PLUGIN_FAILURE__NOT_LOADED,   // a refused name, or a library that does not load
    START_PLUGIN_FAILURE__ENTRY_POINT,  // the library lacks an entry point of its kind
};

struct OPENED_START_PLUGIN
{
    OS_HANDLE library = nullptr;
    void* entryPoints[StartPluginMaxEntryPoints] = {};
    std::string path;  // <executable directory>lib<name>.so, also when refused
    START_PLUGIN_FAILURE failure = START_PLUGIN_FAILURE__NONE;
    // NOT_LOADED: EINVAL for a refused name, else the errno of reading the file, or ENOEXEC for a
    // file that can be read but is no library the loader takes.
    uint32_t error = 0;
};

// Loads the plugin as the start does and binds every entry point of its kind; the caller unloads
// opened->library. On failure nothing stays loaded and opened says why.
bool OpenStartPlugin(START_PLUGIN_KIND kind, const char* name, OPENED_START_PLUGIN* opened);

// OpenStartPlugin and at once unloads again: whether the start would load the plugin (a push, the
// configuration list). On failure opened says why.
bool ProbeStartPlugin(START_PLUGIN_KIND kind, const char* name, OPENED_START_PLUGIN* opened);

// Reports a failed OpenStartPlugin with the start's message ("Can't load Plugin module %s (%u)",
// "Can't find %s Plugin entry points", "Can't load streaming plugin %s (%u)", "Can't find streaming
// plugin %s entry point") and the code given.
void ReportStartPluginFailure(ERROR_CODE code, START_PLUGIN_KIND kind, const OPENED_START_PLUGIN& opened);

// Reports that a capture-hardware plugin loaded from `path` made no object in its factory, with the
// start's message "Failed to initialize %s plugin (Create))" and the code given.
void ReportCaptureHardwareCreateFailure(ERROR_CODE code, const std::string& path);

// The GenTL producer that the plugin of the entry loads in its factory (GenTLProducerLoad,
// Common/GenTLProducer.h); empty when such an entry names none. Null for a plugin that loads no
// producer.
const char* StartPluginProducer(const START_PLUGIN& plugin);
