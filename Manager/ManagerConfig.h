// The manager's configuration: global.cfg through the configuration library, the decision whether
// the manager may run on this machine, the cluster topology, and the checks of the client's
// configuration pushes before they are stored and forwarded to the nodes.
//
// Threads: the manager's main thread. The topology is published under g_ClusterTopologyLock, so
// the discovery echo thread never sees the cluster name half rewritten.
#pragma once

#include <cstdint>

#include "ConfigurationRecords.h"

// Loads global.cfg (and local.cfg for the machine check) and rebuilds everything derived from it.
// Non-zero on success; 0 with the manager's error "Failed to load global configuration".
unsigned LoadConfig();

// Takes a global configuration record as the manager's own: topology, cluster status sizes, log
// level. The steps of LoadConfig after the files were read (also used by the tests).
void ApplyGlobalConfiguration(const CONFIGURATION__GLOBAL& global);

// Checks and stores a text push (body of CONFIG_PUSH__TEXT, `size` bytes), then reloads.
bool NewConfigText(const char* body, uint32_t size);
// Checks and stores a setting push (body of CONFIG_PUSH__BIN, `size` bytes), then reloads.
bool NewConfigBin(const char* body, uint32_t size);
