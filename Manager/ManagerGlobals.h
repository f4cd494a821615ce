// Process-wide state of the cluster manager outside the Manager object: the bind address, the
// connected-nodes mask, the manager's own error entry, its copy of the global configuration and the
// cluster topology.
//
// Threads and locks:
// - The main thread owns everything here. The discovery echo thread reads g_ulIP (written before
//   the echo thread starts, atomic anyway) and the cluster name of g_ClusterTopology.
// - g_ClusterTopologyLock guards the replacement of g_ClusterTopology: the main thread swaps in a
//   new topology under it (after a configuration push) and the echo thread reads the cluster name
//   under it. The main thread reads the topology without the lock, since it is the only writer.
//   Taken alone, never together with another lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ClusterTopology.h"
#include "ConfigurationRecords.h"

// IPv4 bind address in network byte order; 0xFFFFFFFF not chosen yet, 0 all interfaces.
extern std::atomic<uint32_t> g_ulIP;
inline constexpr uint32_t MANAGER_IP__NOT_CHOSEN = 0xFFFFFFFF;

// Bit n-1 set while node n has an identified connection.
extern std::atomic<uint64_t> g_ullConnectedNodesMask;

// The manager's own error entry, carried first in every full reply to the client.
inline constexpr uint32_t g_uiErrorTextMaxLength = 8192;
extern uint32_t g_LastErrorCode;
extern char g_szLastErrorText[g_uiErrorTextMaxLength];

// The manager's own copy of global.cfg (the configuration library keeps its image under the name
// g_GlobalConfig, hence the longer name).
extern CONFIGURATION__GLOBAL g_ManagerGlobalConfig;
extern bool g_bAllowManagerOnThisMachine;

extern std::unique_ptr<ClusterTopology> g_ClusterTopology;
extern std::mutex g_ClusterTopologyLock;

void InitGlobals();
void DeinitGlobals();

// The manager's error becomes `format` (code `code`), logged at level 2.
void SetManagerError(uint32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ClearManagerError();

// Node count of the current topology (0 before the first configuration).
uint32_t ManagerNodeCount();
// Whether node n (1..64) is marked offline in the global configuration.
bool IsNodeMarkedOffline(uint32_t node);
// Node n's bit (n - 1) in the masks of nodes.
inline uint64_t NodeBit(uint32_t node)
{
    return 1ull << (node - 1);
}
// Replaces the topology (under g_ClusterTopologyLock).
void PublishClusterTopology(std::unique_ptr<ClusterTopology> topology);
// Compares a cluster name with the topology's, ignoring letter case (under the lock; echo thread).
bool ClusterNameMatches(const char* name);
// Copies the topology's cluster name with its NUL into a 64-byte field (under the lock; echo thread).
void CopyClusterName(char (&name)[64]);
