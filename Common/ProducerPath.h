// ProducerPath: which GenTL producer file libgrab_genicam may load, and so which producer a pushed
// configuration may name (the node refuses a push whose producer the plugin would not find). The
// producer path comes from a configuration that a client can push, and the library is loaded into
// the node, which runs as root; so only a file of the producer search list that a configuration push
// uses is accepted:
// - the name ends in ".cti" and holds no "..";
// - the search list is the directories of GENICAM_GENTL64_PATH, of BGAPI2_SDK_PATH each followed by
//   "/Bin", and of Path, in this order, each variable split at ':' (empty items skipped);
// - a bare name (no '/') is looked up in those directories in order, the first regular file wins;
// - a path is taken when it names a regular file whose real path (symbolic links resolved) lies
//   directly in one of those directories (their real paths too).
// The environment is read at every call. Threads: none; pure function of the file system.
#pragma once

#include <string>

// True with the real path of the file to load; false with the reason it was refused.
bool ResolveProducerPath(const char* configured, std::string* realPath, std::string* reason);
