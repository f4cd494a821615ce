// The answers of the current step as the mergers read them from the merge buffer.
//
// Threads: the manager's main thread only.
#pragma once

#include <array>
#include <cstdint>

#include "Manager/Manager.h"

// Whether node `node` answered the current step with a non-empty body that lies in the merge
// buffer. An offset alone does not tell: the split of a parameter request leaves each node's
// request packet in the buffer under that node's offset, whether the node answers or not.
inline bool MergeHasBody(const Manager& manager, uint32_t node)
{
    if (node == 0 || node > CTRL_MAX_NODE_ID)
        return false;
    const uint32_t offset = manager.m_Run.nodes[node].mergeOffset;
    const uint32_t size = manager.m_Run.nodes[node].answerSize;
    return offset != MANAGER_NO_OFFSET && size && (manager.m_Run.responseMask[0] >> (node - 1)) & 1 &&
           uint64_t(offset) + size <= manager.m_Run.mergeLength &&
           manager.m_Run.mergeLength <= manager.m_MergeBuffer.size;
}

// A body of the reply code `command`.
inline bool MergeHasReply(const Manager& manager, uint32_t node, uint32_t command)
{
    return MergeHasBody(manager, node) && manager.m_Run.nodes[node].answerCommand == command;
}

inline uint8_t* MergeBody(const Manager& manager, uint32_t node)
{
    return reinterpret_cast<uint8_t*>(manager.m_MergeBuffer.data) + manager.m_Run.nodes[node].mergeOffset;
}

// The nodes of the answer list that have a body, each once, in the order of their bodies in the
// merge buffer, which is the order in which they arrived. Walking them in this order, a merger that
// moves bodies towards the buffer's start never writes over a body it has still to read.
struct MERGE_ARRIVALS
{
    std::array<uint32_t, CTRL_MAX_NODE_ID> nodes;
    uint32_t count = 0;
};
MERGE_ARRIVALS MergeArrivals(const Manager& manager);

// The lowest-numbered node with a body of `command`; 0 when there is none.
uint32_t MergeFirstNode(const Manager& manager, uint32_t command);
