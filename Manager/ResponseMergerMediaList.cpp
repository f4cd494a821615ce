// The media-list merger (reply 203): the nodes' trees become one, records with the same GUID at the
// same place becoming one record; the storage figures become the cluster minima; a scene held by
// fewer nodes than recorded it, or damaged on one of them, is marked.
//
// A record is taken only when it lies whole inside its parent's extent (the parent's total length)
// and its lengths are sane; anything else cuts that node's list at that level. Descending is limited
// to the format's four levels, so neither a malformed body nor a hostile one can make the walk leave
// the body, revisit a byte at one level twice or recurse without end.
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "LogLib/Log.h"
#include "Manager/ResponseMerger.h"
#include "Manager/ManagerGlobals.h"
#include "Manager/MergeAnswers.h"
#include "Protocol/CtrlMediaBodies.h"

namespace
{

constexpr uint64_t kHeaderSize = sizeof(MEDIA_LIST_ENTRY_HEADER);

struct GuidHash
{
    size_t operator()(const GUID& guid) const
    {
        uint64_t halves[2];
        std::memcpy(halves, &guid, sizeof(halves));
        return std::hash<uint64_t>()(halves[0] * 0x9E3779B97F4A7C15ull ^ halves[1]);
    }
};

MEDIA_LIST_ENTRY_HEADER HeaderOf(const uint8_t* record)
{
    MEDIA_LIST_ENTRY_HEADER header;
    std::memcpy(&header, record, sizeof(header));
    return header;
}

// The u32 at record offset 32 (node count of a recording, flags of a scene); 0 when the record is
// too short to hold it.
uint32_t WordOf(const MEDIA_LIST_RECORD_REF& record)
{
    uint32_t word = 0;
    if (record.length >= CTRL_MEDIA_LIST_WORD + sizeof(word))
        std::memcpy(&word, record.record + CTRL_MEDIA_LIST_WORD, sizeof(word));
    return word;
}

}  // namespace

bool ResponseMerger::Merge_MediaList(void** out, uint32_t* size)
{
    *out = nullptr;
    *size = 0;
    const uint32_t nodeCount = ManagerNodeCount();
    STORAGE_SUMMARY summary{MEDIA_LOCATION__RECORDING_STORAGE, 1.0f, FLT_MAX};
    _MEDIA_LIST_ENTRY root;
    uint8_t* block = nullptr;
    try
    {
        for (uint32_t n = 1; n <= nodeCount; n++)
        {
            if (!MergeHasReply(*this, n, RESPONSE__MEDIA_LIST) || m_Run.nodes[n].answerSize < CTRL_MEDIA_LIST_MIN)
                continue;
            const uint8_t* body = MergeBody(*this, n);
            STORAGE_SUMMARY node;
            std::memcpy(&node, body, sizeof(node));
            summary.location = node.location;
            if (node.freeFraction < summary.freeFraction)
                summary.freeFraction = node.freeFraction;
            if (node.remainingSeconds < summary.remainingSeconds)
                summary.remainingSeconds = node.remainingSeconds;
            root.records.push_back(MEDIA_LIST_RECORD_REF{body, CTRL_MEDIA_LIST_HEAD, body + m_Run.nodes[n].answerSize});
        }
        if (root.records.empty())
            return false;

        uint64_t needed = CTRL_MEDIA_LIST_HEAD;
        Merge_MediaList_TraverseCollect(root, needed, 0);
        if (needed <= 0xFFFFFFFFull)
            block = static_cast<uint8_t*>(malloc(needed));
        if (!block)
        {
            Log(LOG_LEVEL_ERROR, "Manager: Out of memory merging media lists");
            return false;
        }
        std::memcpy(block, &summary, sizeof(summary));
        uint64_t offset = CTRL_MEDIA_LIST_HEAD;
        Merge_MediaList_TraverseOutput(0, MEDIA_LOCATION(summary.location), nodeCount, root.children, block, needed,
                                       &offset);
        *out = block;
        *size = uint32_t(offset);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        free(block);
        Log(LOG_LEVEL_ERROR, "Manager: Out of memory merging media lists");
        return false;
    }
}

void ResponseMerger::Merge_MediaList_TraverseCollect(_MEDIA_LIST_ENTRY& entry, uint64_t& size, uint32_t level)
{
    size += kHeaderSize;  // the level end of the list built here
    // The first child entry of each GUID, by GUID: later nodes' records join it.
    std::unordered_map<GUID, size_t, GuidHash> byGuid;
    for (size_t r = 0; r < entry.records.size(); r++)
    {
        const MEDIA_LIST_RECORD_REF& parent = entry.records[r];
        const uint8_t* child = parent.record + parent.length;
        while (true)
        {
            if (uint64_t(parent.end - child) < kHeaderSize)
            {
                Log(LOG_LEVEL_ERROR, "Invalid offset in MEDIA_LIST structure");
                break;
            }
            const MEDIA_LIST_ENTRY_HEADER header = HeaderOf(child);
            if (header.recordLength == 0)
                break;  // the level end
            if (header.recordLength < kHeaderSize || header.totalLength < header.recordLength ||
                header.totalLength > uint64_t(parent.end - child))
            {
                Log(LOG_LEVEL_ERROR, "Invalid offset in MEDIA_LIST structure");
                break;
            }
            const MEDIA_LIST_RECORD_REF record{child, header.recordLength, child + header.totalLength};
            const GUID key = header.key;  // a copy: find and emplace would bind the packed field
            auto known = r ? byGuid.find(key) : byGuid.end();
            if (known != byGuid.end())
            {
                entry.children[known->second].records.push_back(record);
            }
            else
            {
                byGuid.emplace(key, entry.children.size());
                entry.children.push_back(_MEDIA_LIST_ENTRY{{record}, {}});
                size += header.recordLength;
            }
            child += header.totalLength;
        }
    }
    // Scenes, the last level, are not descended into; whether the children have lists of their own
    // is told by the first one.
    if (entry.children.empty() || level + 1 >= CTRL_MEDIA_LIST_LEVELS || !entry.children[0].records[0].HasChildList())
        return;
    for (_MEDIA_LIST_ENTRY& child : entry.children)
        Merge_MediaList_TraverseCollect(child, size, level + 1);
}

void ResponseMerger::Merge_MediaList_TraverseOutput(uint32_t level, MEDIA_LOCATION location, uint32_t expected,
                                                    const std::vector<_MEDIA_LIST_ENTRY>& entries, uint8_t* out,
                                                    uint64_t capacity, uint64_t* offset)
{
    for (const _MEDIA_LIST_ENTRY& entry : entries)
    {
        const MEDIA_LIST_RECORD_REF& first = entry.records[0];
        const uint64_t start = *offset;
        if (capacity - start < first.length)
            return;  // the collected size covers every record
        // Every field keeps the value of the lowest-numbered node that holds the entry.
        std::memcpy(out + start, first.record, first.length);
        uint32_t holders = expected;
        if (level == 2)
        {
            // A recording tells how many nodes recorded it; the general storage of a one-node
            // cluster holds recordings of other clusters' nodes whole.
            holders = WordOf(first);
            if (location == MEDIA_LOCATION__GENERAL_STORAGE && ManagerNodeCount() == 1)
                holders = 1;
        }
        if (!first.HasChildList() && first.length >= CTRL_MEDIA_LIST_WORD + sizeof(uint32_t))
        {
            uint32_t flags = WordOf(first);
            for (size_t r = 1; r < entry.records.size(); r++)
                flags |= WordOf(entry.records[r]);
            if (entry.records.size() < holders)
                flags |= MEDIA_LIST_SCENE_DAMAGED;
            std::memcpy(out + start + CTRL_MEDIA_LIST_WORD, &flags, sizeof(flags));
        }
        *offset += first.length;
        if (!entry.children.empty())
            Merge_MediaList_TraverseOutput(level + 1, location, holders, entry.children, out, capacity, offset);
        // The true total of the merged record: other nodes may have added children to it.
        const uint64_t total = *offset - start;
        std::memcpy(out + start + offsetof(MEDIA_LIST_ENTRY_HEADER, totalLength), &total, sizeof(total));
    }
    if (capacity - *offset < kHeaderSize)
        return;
    std::memset(out + *offset, 0, kHeaderSize);
    *offset += kHeaderSize;
}
