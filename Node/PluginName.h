// Names of the plugins the node loads from its configuration (capture hardware, capture processing,
// stream processing). local.cfg can be replaced by a remote push, so a name must stay a name: it is
// loaded as "lib" + name + ".so" beside AcqNode and never becomes a path.
//
// Threads: reentrant, no state.
#pragma once

#include <string>

// Only [A-Za-z0-9_.-], not empty and not beginning with '.'.
bool IsSafePluginName(const char* name);

// <executable directory>lib<name>.so in *path. False for a name that is not safe, without the
// executable directory (the loader would search the system's library paths) or for a path of
// CONFIG_PATH_SIZE characters or more; *path is built all the same, for messages.
bool BuildPluginPath(const char* name, std::string* path);

// The post-processing plugin: a plain name is loaded as the other plugins are (BuildPluginPath); a
// path, which only the node's own local.cfg can hold (a push refuses one), as it is written. Null
// with the reason in words in *reason when it cannot be loaded.
void* LoadPostProcessingPlugin(const char* name, std::string* reason);
