// Names of the plugins the node loads from its configuration (capture hardware, capture processing,
// stream processing). local.cfg can be replaced by a remote push, so a name must stay a name: it is
// loaded as "lib" + name + ".so" beside AcqNode and never becomes a path.
//
// Threads: reentrant, no state.
#pragma once

// Only [A-Za-z0-9_.-], not empty and not beginning with '.'.
bool IsSafePluginName(const char* name);
