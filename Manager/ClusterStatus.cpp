/*
 * Folds what the nodes report into one cluster status and writes it out as a packet body. Resize
 * first sizes the node entries and device flags; the merge methods then overwrite the status
 * bytes, storage summaries and flags, and BuildBody serialises what they last left. Status bytes
 * are merged one node at a time after a reset, summaries and flags in one pass over the node
 * records. The free functions keep no state: they compare node states under a mask of excluded
 * nodes, and DecideClusterState returns the next cluster state with any follow-up steps instead of
 * performing them.
 */
#include "Manager/ClusterStatus.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <new>

#include "Manager/PacketBuilder.h"

ClusterStatus g_ClusterStatus;

namespace
{

// Merge rule of each status byte: AND bytes take the first merged node's value, OR bytes start at
// 0, the nine compression capabilities at 0xFF (unknown) and take the smallest value. With no node
// merged, no flag is set.
enum MergeRule
{
    AND,
    OR,
    MIN
};
constexpr MergeRule kRules[NODE_STATUS_BYTES] = {AND, AND, AND, OR,  OR,  OR,  OR,  AND, AND,
                                                 MIN, MIN, MIN, MIN, MIN, MIN, MIN, MIN, MIN};

bool IsExpected(uint64_t nodesOffline, size_t index)
{
    // Bit 0 of the mask stands for node 1, at index 0. An index of 64 or more has no bit, and
    // shifting a 64-bit value that far is undefined, so such a node counts as expected.
    return index >= 64 || !((nodesOffline >> index) & 1);
}

// Upload, export and post-processing end on each node when its part is done.
bool IsSelfEndingJob(uint32_t state)
{
    return state == UPLOAD || state == EXPORT || state == PROCESS;
}

bool AreAllNodesWhereActionTakesThem(const std::vector<uint32_t>& nodeStates, uint64_t nodesOffline, uint32_t endState)
{
    for (size_t i = 0; i < nodeStates.size(); i++)
        if (IsExpected(nodesOffline, i) && !IsWhereActionTakesNode(nodeStates[i], endState))
            return false;
    return true;
}

}  // namespace

ClusterStatus::ClusterStatus()
{
    summary[0] = {MEDIA_LOCATION__RECORDING_STORAGE, 0.0f, 0.0f};
    summary[1] = {MEDIA_LOCATION__GENERAL_STORAGE, 0.0f, 0.0f};
    for (Buffer& text : errorTexts)
        if (text.data)
            text.data[0] = 0;
}

void ClusterStatus::Resize(uint32_t nodeCount, const std::vector<uint32_t>& deviceTotals)
{
    nodes.assign(nodeCount, CLUSTER_NODE_ENTRY{});
    for (uint32_t i = 0; i < nodeCount; i++)
        nodes[i].node = i + 1;
    types.clear();
    types.resize(deviceTotals.size());
    for (size_t t = 0; t < deviceTotals.size(); t++)
    {
        types[t].count = deviceTotals[t];
        for (auto& array : types[t].flags)
        {
            // A type without devices still gets one byte, so a null pointer can only mean a failed
            // allocation. The trailing parentheses zero the flags.
            array.reset(new (std::nothrow) uint8_t[deviceTotals[t] ? deviceTotals[t] : 1]());
            // One failed array empties the whole type: with a count of 0, MergeDeviceFlags writes
            // none of its four arrays and BuildBody sends no flags for it.
            if (!array)
                types[t].count = 0;
        }
    }
}

void ClusterStatus::ResetMergedBytes()
{
    for (uint32_t i = 0; i < NODE_STATUS_BYTES; i++)
        statusBytes[i] = kRules[i] == MIN ? COMPRESSION_CAPABILITY__UNKNOWN : 0;
    // The zero tells MergeBytes that the next node is the first of a new round, so this must run
    // before that node is merged.
    m_uiMergedNodes = 0;
}

void ClusterStatus::MergeBytes(const uint8_t (&nodeBytes)[NODE_STATUS_BYTES])
{
    for (uint32_t i = 0; i < NODE_STATUS_BYTES; i++)
    {
        switch (kRules[i])
        {
        // The starting 0 is ignored for the first node only. Nodes reporting 1, 1, 0, 1 give 1, 1,
        // 0, 0: once a later node has cleared the byte, it stays cleared.
        case AND: statusBytes[i] = (m_uiMergedNodes == 0 || statusBytes[i]) && nodeBytes[i] ? 1 : 0; break;
        case OR: statusBytes[i] = statusBytes[i] || nodeBytes[i] ? 1 : 0; break;
        case MIN: statusBytes[i] = std::min(statusBytes[i], nodeBytes[i]); break;
        }
    }
    // Counted after the loop, because every AND byte of the first node has to see a count of 0.
    m_uiMergedNodes++;
}

void ClusterStatus::MergeSummaries(const NodeRecord* nodes, uint32_t nodeCount)
{
    // Starting from the upper ends lets the first lower report win, so the cluster shows its
    // tightest node: free fractions 0.6 and 0.2 give 0.2. Node records are indexed from 1, so the
    // array needs nodeCount + 1 elements.
    summary[0] = {MEDIA_LOCATION__RECORDING_STORAGE, 1.0f, FLT_MAX};
    summary[1] = {MEDIA_LOCATION__GENERAL_STORAGE, 1.0f, FLT_MAX};
    // The records are packed: their fields are read by value, never bound to references.
    for (uint32_t n = 1; n <= nodeCount; n++)
        for (int location = 0; location < 2; location++)
        {
            const float freeFraction = nodes[n].status.summary[location].freeFraction;
            const float remainingSeconds = nodes[n].status.summary[location].remainingSeconds;
            if (freeFraction < summary[location].freeFraction)
                summary[location].freeFraction = freeFraction;
            if (remainingSeconds < summary[location].remainingSeconds)
                summary[location].remainingSeconds = remainingSeconds;
        }
}

void ClusterStatus::MergeDeviceFlags(const NodeRecord* nodes, uint32_t nodeCount)
{
    for (size_t t = 0; t < types.size(); t++)
    {
        DeviceType& type = types[t];
        // The nodes' devices are laid end to end in node order. If node 1 has 2 devices and node 2
        // has 3, the first device of node 2 lands at position 2.
        uint32_t position = 0;
        for (uint32_t n = 1; n <= nodeCount; n++)
        {
            const NodeStatusRecord& record = nodes[n].status;
            if (t >= record.types.size())
                continue;
            const NODE_DEVICE_FLAGS& node = record.types[t];
            for (uint32_t i = 0; i < node.count; i++, position++)
            {
                // A node may report more devices than the totals given to Resize; the surplus is
                // skipped but still advances the position.
                if (position >= type.count)
                    continue;
                for (int array = 0; array < 4; array++)
                    type.flags[array][position] = node.flags[array] && node.flags[array][i] ? 1 : 0;
            }
        }
    }
}

void ClusterStatus::SetErrorEntry(uint32_t index, uint32_t code, const char* text)
{
    if (index > CTRL_MAX_NODE_ID)
        return;
    errorCodes[index] = code;
    Buffer& buffer = errorTexts[index];
    const size_t length = text ? std::strlen(text) : 0;
    // If the buffer cannot grow, a smaller one already held is still used and the text is cut: 8
    // bytes keep 7 characters and the terminator. A null text is stored as an empty one.
    if (buffer.Grow(uint64_t(length) + 1) || buffer.size)
    {
        const size_t kept = length < buffer.size ? length : buffer.size - 1;
        if (kept)
            std::memcpy(buffer.data, text, kept);
        buffer.data[kept] = 0;
    }
}

void ClusterStatus::BuildBody(PacketBuilder& builder) const
{
    builder.Put(state);
    builder.Append(statusBytes, sizeof(statusBytes));
    builder.Put(uint32_t(types.size()));
    for (const DeviceType& type : types)
    {
        builder.Put(type.count);
        for (const auto& array : type.flags)
            builder.Append(array.get(), type.count);
    }
    builder.Put(uint32_t(nodes.size()));
    builder.Append(nodes.data(), nodes.size() * sizeof(CLUSTER_NODE_ENTRY));
    builder.Put(summary[0]);
    builder.Put(summary[1]);
    // One entry more than there are nodes: node n has entry n, and entry 0 belongs to no node.
    const uint32_t entries = uint32_t(nodes.size()) + 1;
    builder.Put(entries);
    for (uint32_t i = 0; i < entries; i++)
    {
        const char* text = errorTexts[i].data ? errorTexts[i].data : "";
        const uint32_t length = uint32_t(std::strlen(text));
        // The length leaves out the terminator, but the terminator is sent: "ab" has length 2 and
        // takes 3 bytes after the header.
        const CTRL_ERROR_ENTRY__HEADER head{i, errorCodes[i], length};
        builder.Put(head);
        builder.Append(text, uint64_t(length) + 1);
    }
}

bool IsWhereActionTakesNode(uint32_t state, uint32_t endState)
{
    return state == endState || (state == IDLE && IsSelfEndingJob(endState));
}

bool IsRunningState(uint32_t state)
{
    return state == PREVIEW || state == RECORDING || state == PLAYBACK || state == UPLOAD || state == EXPORT ||
           state == PROCESS;
}

bool IsAnyNodeIn(const std::vector<uint32_t>& nodeStates, uint64_t nodesOffline, uint32_t state, bool connectedOnly)
{
    for (size_t i = 0; i < nodeStates.size(); i++)
    {
        if (!IsExpected(nodesOffline, i))
            continue;
        // Separate from the mask: this skips a node that is expected but whose state reads
        // OFFLINE.
        if (connectedOnly && nodeStates[i] == OFFLINE)
            continue;
        if (nodeStates[i] == state)
            return true;
    }
    return false;
}

bool AreAllNodesIn(const std::vector<uint32_t>& nodeStates, uint64_t nodesOffline, uint32_t state, bool connectedOnly)
{
    for (size_t i = 0; i < nodeStates.size(); i++)
    {
        if (!IsExpected(nodesOffline, i))
            continue;
        if (connectedOnly && nodeStates[i] == OFFLINE)
            continue;
        if (nodeStates[i] != state)
            return false;
    }
    // Also reached when no node was left to compare, so callers must rule out an empty set where
    // that matters.
    return true;
}

CLUSTER_STATE_DECISION DecideClusterState(const CLUSTER_STATE_INPUT& input)
{
    CLUSTER_STATE_DECISION decision;
    const std::vector<uint32_t>& states = input.nodeStates;
    const uint64_t offline = input.nodesOffline;
    // Used when the nodes no longer support the current state: 4 counted of 4 expected gives
    // ERROR, 3 of 4 gives OFFLINE.
    const uint32_t fallback = input.countedCount == input.expectedCount ? ERROR : OFFLINE;

    if (input.countedCount == 0)
    {
        decision.newState = OFFLINE;
        decision.clearPoweredAndClock = true;
        return decision;
    }
    // Has to come before the idle test, which would hold with no expected node and report IDLE.
    if (input.expectedCount == 0)
    {
        decision.newState = OFFLINE;
        return decision;
    }
    // Tested ahead of the current state, so this is also how a cluster leaves ERROR or OFFLINE and
    // how a finished job ends. An expected node that is OFFLINE prevents it.
    if (AreAllNodesIn(states, offline, IDLE, false))
    {
        decision.newState = IDLE;
        return decision;
    }
    switch (input.currentState)
    {
    case OFFLINE: decision.newState = input.countedCount == input.expectedCount ? ERROR : OFFLINE; break;
    case IDLE:
        // An action that moves the cluster to X takes it there once every expected node is in X. A job
        // that ends by itself may already be over on a quick node while the others still run it: that
        // node is back in IDLE, which is no disagreement (ERROR would send the others to idle).
        if (input.actionRunning && input.actionEndState != OFFLINE &&
            IsAnyNodeIn(states, offline, input.actionEndState, false) &&
            AreAllNodesWhereActionTakesThem(states, offline, input.actionEndState))
            decision.newState = input.actionEndState;
        else
            decision.newState = fallback;
        break;
    case PREVIEW:
    case PLAYBACK:
    case UPLOAD:
    case EXPORT:
    case PROCESS:
        // One node still in the state is enough to hold it, so an upload lasts until the slowest
        // node is done.
        decision.newState = IsAnyNodeIn(states, offline, input.currentState, false) ? input.currentState : fallback;
        break;
    case RECORDING:
        // Node 1 ending a triggered recording ends it on the other nodes once.
        if (input.mergedTriggered && !input.mergedWaiting && !states.empty() && states[0] == IDLE &&
            states.size() > 1 && !input.endOfTriggerFlag)
            decision.endOfTrigger = true;
        decision.newState = IsAnyNodeIn(states, offline, RECORDING, false) ? RECORDING : fallback;
        // Holds only while some node still records, whether the end was decided just now or
        // flagged earlier. With node 1 in IDLE and node 2 in RECORDING, the end can be decided
        // here and the cluster stays in RECORDING.
        decision.triggerEndCarriedOut =
            decision.newState == RECORDING && (input.endOfTriggerFlag || decision.endOfTrigger);
        break;
    case ERROR:
        if (IsAnyNodeIn(states, offline, ERROR, false))
        {
            decision.newState = fallback;
        }
        else if (AreAllNodesIn(states, offline, IDLE, true))
        {
            // The earlier idle test failed although the connected nodes are idle, so an expected
            // node must be OFFLINE.
            decision.newState = OFFLINE;
        }
        else
        {
            // No node is in ERROR itself, but the connected ones disagree with IDLE, so the caller
            // is asked to bring them back to it.
            decision.newState = ERROR;
            decision.recoverAllToIdle = true;
        }
        break;
    default: decision.newState = fallback; break;
    }
    return decision;
}
