// Replies of merged steps. MergeAndSendResponses picks the merger by the step's reply code: the
// concatenating mergers (204, 205, 211, 212) rewrite the merge buffer in place from its start, the
// intersections (208, 209) build blocks of their own, 207 keeps the first node's path when every
// node agrees. UpdateProcessStartPacket turns the MEDIA_GET_INFO answers into PROCESS_START entries.
// The media list (203) is ManagerMediaList.cpp.
//
// Every count, length and string of a node body is checked against that body before it is used:
// a node whose entries do not fit is left out, a list is read up to the body's end only.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "LogLib/Log.h"
#include "Manager/ResponseMerger.h"
#include "Manager/ManagerGlobals.h"
#include "Manager/MergeAnswers.h"
#include "Manager/PacketBuilder.h"
#include "Protocol/CtrlMediaBodies.h"

namespace
{

constexpr uint32_t kMapHeader = sizeof(DEVICE_MAP_BLOCK_HEADER);
constexpr uint32_t kNameEntry = sizeof(CTRL_PACKET__RESPONSE_DEVICE_PARAMETERS_LOAD_LIST);
constexpr uint32_t kTailCarried = CTRL_DEVICE_METADATA_SIZE - sizeof(DEVICE_METADATA_HEADER);  // 68

uint32_t ReadU32(const uint8_t* bytes)
{
    uint32_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

std::string LowerCase(const char* text, size_t length)
{
    std::string lower(text, length);
    for (char& c : lower)
        c = LowerAscii(c);
    return lower;
}

// Walks the `count` 204 entries after the count word, handing each (start, length) to `visit`. The
// offset where they end, or 0 when one of them does not lie whole in the body.
template <typename Visit>
uint64_t WalkMediaInfoEntries(const uint8_t* body, uint32_t size, uint32_t count, Visit&& visit)
{
    uint64_t at = sizeof(uint32_t);
    for (uint32_t i = 0; i < count; i++)
    {
        const uint64_t length = CtrlMediaInfoEntryLength(body, size, at);
        if (!length)
            return 0;
        visit(body + at, length);
        at += length;
    }
    return at;
}

uint64_t MediaInfoEntriesEnd(const uint8_t* body, uint32_t size, uint32_t count)
{
    return WalkMediaInfoEntries(body, size, count, [](const uint8_t*, uint64_t) {});
}

uint64_t DeviceInfoEntriesEnd(const uint8_t*, uint32_t size, uint32_t count)
{
    const uint64_t end = sizeof(uint32_t) + uint64_t(count) * sizeof(CTRL_PACKET__DEVICE_INFO_RECORD);
    return end <= size ? end : 0;
}

// 204 and 211: the entries of every node, in arrival order, moved towards the buffer's start behind
// one total count, then one device-map block: the first whole one met after a node's entries, else
// 40 zero bytes. A node whose entries do not lie whole in its body is left out entirely.
bool MergeCountedEntries(ResponseMerger& merger, uint32_t command,
                         uint64_t (*entriesEnd)(const uint8_t*, uint32_t, uint32_t), bool skipNodesWithoutEntries,
                         uint32_t* size)
{
    const MERGE_ARRIVALS arrivals = MergeArrivals(merger);
    merger.Run().answerList.clear();
    uint8_t* buffer = reinterpret_cast<uint8_t*>(merger.MergeBuffer().data);
    uint64_t out = sizeof(uint32_t);
    uint32_t total = 0;
    // Later bodies are moved over this one, so the block taken is kept apart.
    Buffer map(0);
    uint64_t mapLength = 0;
    for (uint32_t i = 0; i < arrivals.count; i++)
    {
        const uint32_t node = arrivals.nodes[i];
        if (merger.Run().nodes[node].answerCommand != command)
            continue;
        const uint8_t* body = MergeBody(merger, node);
        const uint32_t bodySize = merger.Run().nodes[node].answerSize;
        const uint32_t count = bodySize >= sizeof(uint32_t) ? ReadU32(body) : 0;
        if (skipNodesWithoutEntries && !count)
            continue;
        const uint64_t end = bodySize >= sizeof(uint32_t) ? entriesEnd(body, bodySize, count) : 0;
        if (!end)
        {
            Log(LOG_LEVEL_ERROR, "Node %u: Invalid %s packet - ignoring", node, CtrlCommandName(command));
            continue;
        }
        if (!mapLength)
        {
            const uint64_t length = CtrlDeviceMapBlockLength(body, bodySize, end);
            if (length)
            {
                if (!map.Grow(length))
                    return false;
                std::memcpy(map.data, body + end, length);
                mapLength = length;
            }
        }
        std::memmove(buffer + out, body + sizeof(uint32_t), end - sizeof(uint32_t));
        out += end - sizeof(uint32_t);
        total += count;
    }
    const uint64_t blockLength = mapLength ? mapLength : kMapHeader;
    if (!merger.MergeBuffer().Grow(out + blockLength))
        return false;
    buffer = reinterpret_cast<uint8_t*>(merger.MergeBuffer().data);
    if (mapLength)
        std::memcpy(buffer + out, map.data, mapLength);
    else
        std::memset(buffer + out, 0, kMapHeader);
    std::memcpy(buffer, &total, sizeof(total));
    *size = uint32_t(out + blockLength);
    return true;
}

bool ValidParameterExchange(const uint8_t* body, uint32_t size)
{
    if (size < sizeof(CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE))
        return false;
    const uint32_t groups = ReadU32(body + offsetof(CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE, groupCount));
    const CTRL_PARAMETER_WALK walk = CtrlWalkParameterGroups(
        body, size, groups, [](const CTRL_PACKET__DEVICE_PARAMETERS_GROUP&, const uint8_t*, uint64_t) { return true; });
    return !walk.cutShort && walk.groupsVisited == groups && walk.endOffset == size;
}

// Compares two paths ignoring letter case, over at most the smaller of the two body sizes.
bool SamePath(const char* path, uint32_t pathSize, const char* other, uint32_t otherSize)
{
    const uint32_t limit = std::min(pathSize, otherSize);
    for (uint32_t i = 0; i < limit; i++)
    {
        if (LowerAscii(path[i]) != LowerAscii(other[i]))
            return false;
        if (!path[i])
            return true;
    }
    return true;
}

// 207: the first node's path is emptied unless every node after it, in node order, reported the
// same path; a node without an answer ends the comparison and empties it as well.
void KeepCommonPath(ResponseMerger& merger, uint32_t first)
{
    char* path = reinterpret_cast<char*>(MergeBody(merger, first));
    const uint32_t pathSize = merger.Run().nodes[first].answerSize;
    const uint32_t nodeCount = ManagerNodeCount();
    for (uint32_t n = first + 1; n <= nodeCount; n++)
    {
        if (!MergeHasReply(merger, n, RESPONSE__DEVICE_GENERAL_STORAGE_PATH) ||
            !SamePath(path, pathSize, reinterpret_cast<const char*>(MergeBody(merger, n)),
                      merger.Run().nodes[n].answerSize))
        {
            path[0] = 0;
            return;
        }
    }
}

// The paths of a 208 body in order, up to the empty one. A path whose NUL is not inside the body is
// not taken.
template <typename Visit>
void ForEachPath(const char* body, uint32_t size, Visit&& visit)
{
    uint32_t at = 0;
    while (at < size)
    {
        const void* nul = std::memchr(body + at, 0, size - at);
        if (!nul)
            return;
        const uint32_t length = uint32_t(static_cast<const char*>(nul) - (body + at));
        if (!length)
            return;
        visit(body + at, length);
        at += length + 1;
    }
}

// The names of a 209 body: whole 64-byte entries, each name ending by the entry's last byte.
template <typename Visit>
void ForEachName(const char* body, uint32_t size, Visit&& visit)
{
    for (uint64_t at = 0; at + kNameEntry <= size; at += kNameEntry)
        visit(body + at, strnlen(body + at, kNameEntry - 1));
}

typedef std::vector<std::unordered_set<std::string>> NAME_SETS;

// One set of lower-case names per node after `first`, in node order, up to the first node that
// has no body of `command`.
template <typename ForEach>
NAME_SETS NamesOfLaterNodes(const ResponseMerger& merger, uint32_t first, uint32_t command, ForEach&& forEach)
{
    NAME_SETS sets;
    const uint32_t nodeCount = ManagerNodeCount();
    for (uint32_t n = first + 1; n <= nodeCount && MergeHasReply(merger, n, command); n++)
    {
        std::unordered_set<std::string>& names = sets.emplace_back();
        forEach(reinterpret_cast<const char*>(MergeBody(merger, n)), merger.Run().nodes[n].answerSize,
                [&](const char* name, size_t length) { names.insert(LowerCase(name, length)); });
    }
    return sets;
}

uint32_t SetsHolding(const NAME_SETS& sets, const std::string& name)
{
    uint32_t count = 0;
    for (const std::unordered_set<std::string>& names : sets)
        count += names.count(name) ? 1 : 0;
    return count;
}

// Appends the manager's own log as a 212 entry {u32 node ID 0; u32 length L; L bytes of text and
// its NUL}; an unreadable log gives the entry {0; 1; NUL}.
void AppendManagerLogEntry(PacketBuilder& builder)
{
    constexpr unsigned kEntryHead = sizeof(CTRL_PACKET__RESPONSE_LOG);
    char* block = nullptr;
    const unsigned length = ReadLog(&block, kEntryHead);
    if (length == 0 || block == nullptr)
    {
        builder.Put(CTRL_PACKET__RESPONSE_LOG{0, 1});
        builder.Append("", 1);
        return;
    }
    const CTRL_PACKET__RESPONSE_LOG head{0, length};
    std::memcpy(block, &head, sizeof(head));
    builder.Append(block, uint64_t(kEntryHead) + length);
    free(block);
}

}  // namespace

MERGE_ARRIVALS MergeArrivals(const ResponseMerger& merger)
{
    MERGE_ARRIVALS arrivals;
    uint64_t seen = 0;
    for (uint32_t node : merger.Run().answerList)
    {
        if (!MergeHasBody(merger, node) || ((seen >> (node - 1)) & 1))
            continue;
        seen |= 1ull << (node - 1);
        arrivals.nodes[arrivals.count++] = node;
    }
    // A node that answered twice is in the list twice, its later body under its offset.
    std::sort(arrivals.nodes.begin(), arrivals.nodes.begin() + arrivals.count, [&](uint32_t a, uint32_t b) {
        return merger.Run().nodes[a].mergeOffset < merger.Run().nodes[b].mergeOffset;
    });
    return arrivals;
}

uint32_t MergeFirstNode(const ResponseMerger& merger, uint32_t command)
{
    const uint32_t nodeCount = ManagerNodeCount();
    for (uint32_t n = 1; n <= nodeCount; n++)
        if (MergeHasReply(merger, n, command))
            return n;
    return 0;
}

void ResponseMerger::MergeAndSendResponses()
{
    const ACTION_STEP& step = m_Run.action->steps[m_Run.step];
    const uint32_t code = step.clientReply;
    const uint32_t nodeCount = ManagerNodeCount();
    auto reply = [&](const void* body, uint32_t size) {
        m_Replies.SendToClient(code, body, size, m_Request.header.requestId, false);
    };

    bool anyBody = false;
    for (uint32_t n = 1; n <= nodeCount && !anyBody; n++)
        anyBody = MergeHasBody(*this, n);
    const bool allAnswered = m_Run.responseMask[0] == m_Run.sendMask;
    if (!anyBody || (!allAnswered && !g_ManagerGlobalConfig.AllowFailedNodes && !(step.flags & ACTION_STEP__PARTIAL)))
    {
        reply(nullptr, 0);
        return;
    }

    const uint32_t first = MergeFirstNode(*this, code);
    auto replyFirstBody = [&] {
        if (first)
            reply(MergeBody(*this, first), m_Run.nodes[first].answerSize);
        else
            reply(nullptr, 0);
    };
    uint32_t size = 0;
    void* block = nullptr;
    switch (code)
    {
    case RESPONSE__MEDIA_LIST:
        if (Merge_MediaList(&block, &size))
            reply(block, size);
        else
            reply(nullptr, 0);
        free(block);
        return;
    case RESPONSE__MEDIA_INFO:
    case RESPONSE__DEVICE_INFO:
    {
        if (nodeCount == 1)
        {
            replyFirstBody();
            return;
        }
        const bool merged = code == RESPONSE__MEDIA_INFO ? Merge_MediaInfo(&size) : Merge_DeviceInfo(&size);
        if (!merged)
            Log(LOG_LEVEL_ERROR, "Out of memory merging the answers to %s", CtrlCommandName(step.request));
        reply(m_MergeBuffer.data, merged ? size : 0);
        return;
    }
    case RESPONSE__DEVICE_PARAMETERS:
        size = Merge_ParameterExchange();
        reply(m_MergeBuffer.data, size);
        return;
    case RESPONSE__DEVICE_GENERAL_STORAGE_PATH:
        if (first)
            KeepCommonPath(*this, first);
        replyFirstBody();
        return;
    case RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST:
    case RESPONSE__DEVICE_PARAMETERS_LOAD_LIST:
    {
        if (nodeCount == 1 || !first)
        {
            replyFirstBody();
            return;
        }
        const bool merged = code == RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST
                                ? Merge_PathGetList(first, &block, &size)
                                : Merge_ParameterLoadGetList(first, &block, &size);
        if (merged)
            reply(block, size);
        else
            replyFirstBody();
        free(block);
        return;
    }
    case RESPONSE__LOG:
        size = m_Run.mergeLength;
        Merge_Log(&size);
        reply(m_MergeBuffer.data, size);
        return;
    default: reply(m_MergeBuffer.data, m_Run.mergeLength); return;
    }
}

bool ResponseMerger::Merge_MediaInfo(uint32_t* size)
{
    return MergeCountedEntries(*this, RESPONSE__MEDIA_INFO, MediaInfoEntriesEnd, true, size);
}

bool ResponseMerger::Merge_DeviceInfo(uint32_t* size)
{
    return MergeCountedEntries(*this, RESPONSE__DEVICE_INFO, DeviceInfoEntriesEnd, false, size);
}

uint32_t ResponseMerger::Merge_ParameterExchange()
{
    const MERGE_ARRIVALS arrivals = MergeArrivals(*this);
    m_Run.answerList.clear();
    uint8_t* buffer = reinterpret_cast<uint8_t*>(m_MergeBuffer.data);
    constexpr uint32_t kHead = sizeof(CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE);
    CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE merged{0, 0};
    uint64_t out = kHead;
    for (uint32_t i = 0; i < arrivals.count; i++)
    {
        const uint32_t node = arrivals.nodes[i];
        const uint32_t command = m_Run.nodes[node].answerCommand;
        if (command == RESPONSE__GENERAL || command == RESPONSE__STATUS)
            continue;  // a refusal or a status
        if (command != RESPONSE__DEVICE_PARAMETERS)
        {
            Log(LOG_LEVEL_ERROR, "Unexpected packet in command response from Node %u", node);
            continue;
        }
        const uint8_t* body = MergeBody(*this, node);
        const uint32_t bodySize = m_Run.nodes[node].answerSize;
        if (!ValidParameterExchange(body, bodySize))
        {
            Log(LOG_LEVEL_ERROR, "Node %u: Invalid %s packet - ignoring", node, CtrlCommandName(command));
            continue;
        }
        CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE head;
        std::memcpy(&head, body, sizeof(head));
        merged.deviceType = head.deviceType;
        merged.groupCount += head.groupCount;
        std::memmove(buffer + out, body + kHead, bodySize - kHead);
        out += bodySize - kHead;
    }
    std::memcpy(buffer, &merged, sizeof(merged));
    return uint32_t(out);
}

void ResponseMerger::Merge_Log(uint32_t* size)
{
    PacketBuilder builder(m_MergeBuffer, *size);
    AppendManagerLogEntry(builder);
    if (builder.Failed())
    {
        Log(LOG_LEVEL_ERROR, "Out of memory merging the answers to %s", CtrlCommandName(CTRL_REQUEST__LOG_GET));
        return;
    }
    *size = builder.Length();
}

bool ResponseMerger::Merge_PathGetList(uint32_t first, void** out, uint32_t* size)
{
    *out = nullptr;
    *size = 0;
    const char* firstBody = reinterpret_cast<const char*>(MergeBody(*this, first));
    const uint32_t firstSize = m_Run.nodes[first].answerSize;
    // One more byte than the first body: its list may lack the empty string that ends the output.
    char* output = static_cast<char*>(malloc(uint64_t(firstSize) + 1));
    if (!output)
        return false;
    try
    {
        const NAME_SETS others = NamesOfLaterNodes(
            *this, first, RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST,
            [](const char* body, uint32_t bodySize, auto&& visit) { ForEachPath(body, bodySize, visit); });
        uint32_t written = 0;
        ForEachPath(firstBody, firstSize, [&](const char* path, uint32_t length) {
            if (SetsHolding(others, LowerCase(path, length)) != others.size())
                return;
            std::memcpy(output + written, path, length);
            output[written + length] = 0;
            written += length + 1;
        });
        output[written++] = 0;
        *out = output;
        *size = written;
        return true;
    }
    catch (const std::bad_alloc&)
    {
        free(output);
        return false;
    }
}

bool ResponseMerger::Merge_ParameterLoadGetList(uint32_t first, void** out, uint32_t* size)
{
    *out = nullptr;
    *size = 0;
    const char* firstBody = reinterpret_cast<const char*>(MergeBody(*this, first));
    const uint32_t firstSize = m_Run.nodes[first].answerSize;
    char* output = static_cast<char*>(malloc(firstSize ? firstSize : 1));
    if (!output)
        return false;
    try
    {
        const NAME_SETS others = NamesOfLaterNodes(
            *this, first, RESPONSE__DEVICE_PARAMETERS_LOAD_LIST,
            [](const char* body, uint32_t bodySize, auto&& visit) { ForEachName(body, bodySize, visit); });
        // Only a name that every other node of the cluster lists survives.
        const uint32_t needed = ManagerNodeCount() - 1;
        uint32_t written = 0;
        ForEachName(firstBody, firstSize, [&](const char* name, size_t length) {
            if (SetsHolding(others, LowerCase(name, length)) != needed)
                return;
            std::memset(output + written, 0, kNameEntry);
            std::memcpy(output + written, name, length);
            written += kNameEntry;
        });
        *out = output;
        *size = written;
        return true;
    }
    catch (const std::bad_alloc&)
    {
        free(output);
        return false;
    }
}

bool ResponseMerger::UpdateProcessStartPacket()
{
    const MERGE_ARRIVALS arrivals = MergeArrivals(*this);
    m_Run.answerList.clear();
    // First the nodes whose entries lie whole in their bodies and the size of what they become:
    // each entry carries exactly 400 bytes of metadata, whatever its tail length.
    uint32_t taken[CTRL_MAX_NODE_ID];
    uint32_t takenCount = 0;
    uint64_t needed = sizeof(CTRL_PACKET__PROCESS_START);
    for (uint32_t i = 0; i < arrivals.count; i++)
    {
        const uint32_t node = arrivals.nodes[i];
        const uint32_t bodySize = m_Run.nodes[node].answerSize;
        if (m_Run.nodes[node].answerCommand != RESPONSE__MEDIA_INFO || bodySize < sizeof(uint32_t))
            continue;
        const uint8_t* body = MergeBody(*this, node);
        const uint32_t count = ReadU32(body);
        if (!count)
            continue;
        uint64_t bytes = 0;
        const uint64_t end = WalkMediaInfoEntries(body, bodySize, count, [&](const uint8_t* entry, uint64_t length) {
            const uint32_t tail = ReadU32(entry + 8 + offsetof(DEVICE_METADATA_HEADER, TailLength));
            bytes += sizeof(RECORDED_DEVICE_INFO) + (length - CTRL_MEDIA_INFO_ENTRY_HEAD - tail);
        });
        if (!end)
        {
            Log(LOG_LEVEL_ERROR, "Node %u: Invalid %s packet - ignoring", node, CtrlCommandName(RESPONSE__MEDIA_INFO));
            continue;
        }
        taken[takenCount++] = node;
        needed += bytes;
    }
    if (needed > 0xFFFFFFFFull || !m_Request.body.Grow(needed))
    {
        SetManagerError(ERROR_CODE__REQUEST_FAILED, "Out of memory preparing ProcessStart packet");
        return false;
    }

    uint8_t* packet = reinterpret_cast<uint8_t*>(m_Request.body.data);
    constexpr uint32_t kCountOffset = offsetof(CTRL_PACKET__PROCESS_START, entryCount);
    // A client body shorter than the head: the rest of the head is zeros, not an earlier request's bytes.
    if (m_Request.header.size < kCountOffset)
        std::memset(packet + m_Request.header.size, 0, kCountOffset - m_Request.header.size);
    uint64_t at = sizeof(CTRL_PACKET__PROCESS_START);
    uint32_t entries = 0;
    for (uint32_t i = 0; i < takenCount; i++)
    {
        const uint32_t node = taken[i];
        const uint8_t* body = MergeBody(*this, node);
        const uint32_t count = ReadU32(body);
        WalkMediaInfoEntries(body, m_Run.nodes[node].answerSize, count, [&](const uint8_t* entry, uint64_t length) {
            const uint32_t tail = ReadU32(entry + 8 + offsetof(DEVICE_METADATA_HEADER, TailLength));
            const uint64_t pathBytes = length - CTRL_MEDIA_INFO_ENTRY_HEAD - tail;  // with its NUL
            const uint32_t carried = std::min(tail, kTailCarried);
            std::memcpy(packet + at, entry, CTRL_MEDIA_INFO_ENTRY_HEAD);
            std::memcpy(packet + at + CTRL_MEDIA_INFO_ENTRY_HEAD, entry + CTRL_MEDIA_INFO_ENTRY_HEAD, carried);
            std::memset(packet + at + CTRL_MEDIA_INFO_ENTRY_HEAD + carried, 0, kTailCarried - carried);
            std::memcpy(packet + at + sizeof(RECORDED_DEVICE_INFO), entry + CTRL_MEDIA_INFO_ENTRY_HEAD + tail,
                        pathBytes);
            at += sizeof(RECORDED_DEVICE_INFO) + pathBytes;
        });
        entries += count;
    }
    std::memcpy(packet + kCountOffset, &entries, sizeof(entries));
    m_Request.header.size = uint32_t(at);
    return true;
}
