// ClusterStatus: the manager's merged picture of the cluster (cluster state, merged status bytes,
// per-device flags of all nodes end to end, one entry per node, storage minima, one error entry
// per node) and the decision table that moves the cluster state. The body sent to the client as
// 201/301 is built from it byte by byte.
//
// Threads: the manager's main thread only; no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Common/Buffer.h"
#include "CtrlProtocol.h"
#include "Manager/NodeRecord.h"

class PacketBuilder;

// Merged status byte indices (bytes 4..21 of the status, counted from 0).
inline constexpr uint32_t CLUSTER_BYTE__POWERED = 0;
inline constexpr uint32_t CLUSTER_BYTE__CLOCK_ACTIVE = 1;
inline constexpr uint32_t CLUSTER_BYTE__WAITING_FOR_TRIGGER = 2;
inline constexpr uint32_t CLUSTER_BYTE__TRIGGERED_RECORDING = 3;

class ClusterStatus
{
public:
    ClusterStatus();
    ClusterStatus(const ClusterStatus&) = delete;
    ClusterStatus& operator=(const ClusterStatus&) = delete;

    // Sizes the per-node and per-device parts for a topology of `nodeCount` nodes and the given
    // cluster-wide device totals per type; node entries and device flags start zeroed.
    void Resize(uint32_t nodeCount, const std::vector<uint32_t>& deviceTotals);

    // Sets the merged bytes to those of no node (no flag set, capabilities 0xFF).
    void ResetMergedBytes();
    // Merges one counted node's status bytes.
    void MergeBytes(const uint8_t (&nodeBytes)[NODE_STATUS_BYTES]);
    // Minimum of the two storage summaries over the statuses of the given nodes (1..nodeCount).
    void MergeSummaries(const NodeRecord* nodes, uint32_t nodeCount);
    // Lays each node's device flags end to end per type (nodes in order, flags as 0 or 1).
    void MergeDeviceFlags(const NodeRecord* nodes, uint32_t nodeCount);
    // Error entry n (0 = the manager) takes a code and a text, cut to what its buffer holds.
    void SetErrorEntry(uint32_t index, uint32_t code, const char* text);

    // Appends the CTRL_PACKET__RESPONSE_CLUSTER_STATUS body.
    void BuildBody(PacketBuilder& builder) const;

    struct DeviceType
    {
        uint32_t count = 0;
        std::unique_ptr<uint8_t[]> flags[4];  // running, streaming, deferred, placeholder
    };

    uint32_t state = OFFLINE;
    uint8_t statusBytes[NODE_STATUS_BYTES] = {};
    STORAGE_SUMMARY summary[2];
    std::vector<DeviceType> types;          // T = types.size()
    std::vector<CLUSTER_NODE_ENTRY> nodes;  // N = nodes.size(), entry i = node i + 1
    uint32_t errorCodes[CTRL_MAX_NODE_ID + 1] = {};
    Buffer errorTexts[CTRL_MAX_NODE_ID + 1];

private:
    uint32_t m_uiMergedNodes = 0;  // nodes merged into statusBytes since ResetMergedBytes
};

extern ClusterStatus g_ClusterStatus;

// Everything the cluster-state decision looks at.
struct CLUSTER_STATE_INPUT
{
    uint32_t currentState = OFFLINE;
    uint32_t expectedCount = 0;        // E: nodes 1..NodeCount not marked offline
    uint32_t countedCount = 0;         // C: nodes not OFFLINE and configured
    std::vector<uint32_t> nodeStates;  // stored state of node i + 1, i = 0..NodeCount-1
    uint64_t nodesOffline = 0;
    bool actionRunning = false;
    uint32_t actionEndState = 0;
    bool mergedTriggered = false;   // merged byte 7
    bool mergedWaiting = false;     // merged byte 6
    bool endOfTriggerFlag = false;  // the current recording's end of trigger was carried out
};

struct CLUSTER_STATE_DECISION
{
    uint32_t newState = OFFLINE;
    bool clearPoweredAndClock = false;  // no node counted: merged bytes 4 and 5 become 0
    bool endOfTrigger = false;          // send nodes 2..NodeCount to idle
    // The flag for the next decision: set once the end of trigger is carried out, for as long as the
    // cluster goes on recording; a recording the cluster comes into afresh starts without it.
    bool triggerEndCarriedOut = false;
    bool recoverAllToIdle = false;  // ERROR that persists: send every node to idle
};

CLUSTER_STATE_DECISION DecideClusterState(const CLUSTER_STATE_INPUT& input);

// The states of work a node runs: preview, recording, playback, upload, export, post-processing.
bool IsRunningState(uint32_t state);

// Whether a node in `state` is where an action that ends in `endState` takes it: in that state, or
// back in IDLE from a job that ends on each node when its part is done (upload, export,
// post-processing). The cluster follows an action from IDLE once every node is there
// (DecideClusterState); a start fails on a node that got there and left again before the start ended
// (Manager::FailNodesThatLeftTheWork).
bool IsWhereActionTakesNode(uint32_t state, uint32_t endState);

// State tests over the expected nodes (1..NodeCount not marked offline); with connectedOnly,
// nodes in OFFLINE are skipped.
bool IsAnyNodeIn(const std::vector<uint32_t>& nodeStates, uint64_t nodesOffline, uint32_t state, bool connectedOnly);
bool AreAllNodesIn(const std::vector<uint32_t>& nodeStates, uint64_t nodesOffline, uint32_t state, bool connectedOnly);
