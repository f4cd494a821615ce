// ResponseMerger: the client's reply of a merged step, built from the nodes' answers to the current
// step as the action run placed them in the merge buffer, and the PROCESS_START body built from the
// MEDIA_GET_INFO answers. It works on the run's records, which it does not own, and replies through
// the node side's client seam.
//
// Threads: the manager's main thread only (the manager runs everything on it); no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "Common/Buffer.h"
#include "CtrlProtocol.h"
#include "Manager/MediaListEntry.h"
#include "Manager/NodeSide.h"
#include "Manager/RequestRecord.h"

class ResponseMerger
{
public:
    // The records must outlive the merger.
    ResponseMerger(ActionRun& run, ClientRequest& request, Buffer& mergeBuffer, NodeSide& replies)
        : m_Run(run), m_Request(request), m_MergeBuffer(mergeBuffer), m_Replies(replies)
    {}
    ResponseMerger(const ResponseMerger&) = delete;
    ResponseMerger& operator=(const ResponseMerger&) = delete;

    // Sends the client the reply of a merged step, built from the answers in the merge buffer.
    void MergeAndSendResponses();
    // Builds the PROCESS_START body of the client body from the MEDIA_GET_INFO answers; false (the
    // manager's error set) when it cannot.
    bool UpdateProcessStartPacket();
    // 203: true with a new block (the caller frees it) of *size bytes.
    bool Merge_MediaList(void** out, uint32_t* size);

    // The answers the mergers read (MergeAnswers.h).
    ActionRun& Run() const { return m_Run; }
    Buffer& MergeBuffer() const { return m_MergeBuffer; }

private:
    // Children of `entry`, whose records are records of list level `level` - 1 (the root: -1, its
    // records the node bodies); adds to `size` the bytes their output needs.
    void Merge_MediaList_TraverseCollect(_MEDIA_LIST_ENTRY& entry, uint64_t& size, uint32_t level);
    // Writes `entries` as a list of `level` and their sub-lists at out + *offset (capacity bytes in all).
    void Merge_MediaList_TraverseOutput(uint32_t level, MEDIA_LOCATION location, uint32_t expected,
                                        const std::vector<_MEDIA_LIST_ENTRY>& entries, uint8_t* out, uint64_t capacity,
                                        uint64_t* offset);
    // 204, 211: rewrite the merge buffer from its start; the merged body is its first *size bytes.
    // False when the buffer cannot grow for the device-map block.
    bool Merge_MediaInfo(uint32_t* size);
    bool Merge_DeviceInfo(uint32_t* size);
    // 205: rewrites the merge buffer from its start; the merged size.
    uint32_t Merge_ParameterExchange();
    // 212: appends the manager's own entry after the merge length; *size starts as the merge length.
    void Merge_Log(uint32_t* size);
    // 208, 209: intersections with the lists of the nodes after `first`; true with a new block (the
    // caller frees it), false when it cannot be built.
    bool Merge_PathGetList(uint32_t first, void** out, uint32_t* size);
    bool Merge_ParameterLoadGetList(uint32_t first, void** out, uint32_t* size);

    ActionRun& m_Run;
    ClientRequest& m_Request;
    Buffer& m_MergeBuffer;
    NodeSide& m_Replies;
};
