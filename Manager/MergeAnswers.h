// The answers of the current step as the mergers read them from the merge buffer.
//
// Threads: the manager's main thread only.
#pragma once

#include <array>
#include <cstdint>

#include "Manager/ResponseMerger.h"

// Whether node `node` answered the current step with a non-empty body that lies in the merge
// buffer. An offset alone does not tell: the split of a parameter request leaves each node's
// request packet in the buffer under that node's offset, whether the node answers or not.
inline bool MergeHasBody(const ResponseMerger& merger, uint32_t node)
{
    if (node == 0 || node > CTRL_MAX_NODE_ID)
        return false;
    const uint32_t offset = merger.Run().nodes[node].mergeOffset;
    const uint32_t size = merger.Run().nodes[node].answerSize;
    return offset != MANAGER_NO_OFFSET && size && (merger.Run().responseMask[0] >> (node - 1)) & 1 &&
           uint64_t(offset) + size <= merger.Run().mergeLength && merger.Run().mergeLength <= merger.MergeBuffer().size;
}

// A body of the reply code `command`.
inline bool MergeHasReply(const ResponseMerger& merger, uint32_t node, uint32_t command)
{
    return MergeHasBody(merger, node) && merger.Run().nodes[node].answerCommand == command;
}

inline uint8_t* MergeBody(const ResponseMerger& merger, uint32_t node)
{
    return reinterpret_cast<uint8_t*>(merger.MergeBuffer().data) + merger.Run().nodes[node].mergeOffset;
}

// The nodes of the answer list that have a body, each once, in the order of their bodies in the
// merge buffer, which is the order in which they arrived. Walking them in this order, a merger that
// moves bodies towards the buffer's start never writes over a body it has still to read.
struct MERGE_ARRIVALS
{
    std::array<uint32_t, CTRL_MAX_NODE_ID> nodes;
    uint32_t count = 0;
};
MERGE_ARRIVALS MergeArrivals(const ResponseMerger& merger);

// The lowest-numbered node with a body of `command`; 0 when there is none.
uint32_t MergeFirstNode(const ResponseMerger& merger, uint32_t command);
