/*
 * Turns a byte string into the stored answers of two or three nodes, runs ResponseMerger on them
 * for each row of kTargets and aborts when a merged reply breaks its format. Parse splits the
 * input, Sample and Patch or the raw bytes supply the bodies, Store lays them into the merge
 * buffer, and CheckReply examines what the fake node side collected. One static FuzzMerger serves
 * all runs, so Store has to reset its record before a merge, and poisoned gaps have to be lifted
 * before the buffer is written again.
 */
#include "MergeFuzzTarget.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
// Without the sanitizer header the poisoning does nothing, and the checks of the merged bodies are
// what is left. The arguments are still evaluated, so no variable becomes unused.
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

#include "Manager/ManagerConfig.h"
#include "Manager/ManagerGlobals.h"
#include "Manager/ResponseMerger.h"
#include "FakeNodeSide.h"
#include "MediaBodies.h"
#include "Protocol/CtrlFraming.h"

namespace
{

using namespace mergetest;

// Used as a bit mask on the length field, so it must stay a power of two minus one: an announced
// length of 0x4005 becomes 5.
constexpr uint32_t kRawBodyMax = 0x3FFF;  // the largest raw answer an input gives a node
constexpr uint32_t kGap = 16;             // poisoned bytes behind every stored body

struct Target
{
    uint32_t code;
    const ACTION_DESC* action;
    bool inPlace;  // rewrites the merge buffer, gaps included
};

// The code serves twice: it is the command stored with the nodes' answers and the command the
// merged reply must carry.
const Target kTargets[] = {
    {RESPONSE__MEDIA_LIST, &action__device_media_get_list, false},
    {RESPONSE__MEDIA_INFO, &action__device_media_get_info, true},
    {RESPONSE__DEVICE_PARAMETERS, &action__device_parameter_get, true},
    {RESPONSE__DEVICE_GENERAL_STORAGE_PATH, &action__general_storage_path_get, false},
    {RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST, &action__general_storage_path_get_list, false},
    {RESPONSE__DEVICE_PARAMETERS_LOAD_LIST, &action__device_parameters_load_get_list, false},
    {RESPONSE__DEVICE_INFO, &action__device_info_get, true},
    {RESPONSE__LOG, &action__log_get, true},
};

// Aborting, not returning an error, is what makes both libFuzzer and the bounded test stop at the
// offending input.
[[noreturn]] void Fail(const char* what, uint32_t code)
{
    std::fprintf(stderr, "merge fuzz: %s (reply %u)\n", what, code);
    std::abort();
}

// The records the action engine hands the merger, and the node side that keeps its replies.
struct FuzzMerger
{
    ActionRun run;
    ClientRequest request;
    Buffer mergeBuffer{MANAGER_BUFFER_SIZE};
    mgrtest::FakeNodeSide nodeSide;
    // Built from the four members above it. Members are initialised in declaration order, so this
    // one has to stay below them.
    ResponseMerger merger{run, request, mergeBuffer, nodeSide};
    // Starts at a count that Parse does not produce, so the first call of Configured applies a
    // configuration.
    uint32_t nodeCount = 0;
};

// Keeps one merger for the whole process and applies the global configuration again just when the
// node count differs from that of the previous input.
FuzzMerger& Configured(uint32_t nodeCount)
{
    static FuzzMerger state;
    if (state.nodeCount != nodeCount)
    {
        CONFIGURATION__GLOBAL global{};
        std::strncpy(global.ClusterName, "Fuzz", sizeof(global.ClusterName) - 1);
        global.NodeCount = nodeCount;
        // Two devices per node, with the sum at index 0: three nodes give 2, 2, 2 and a total of
        // 6. Sample numbers its devices to match.
        for (uint32_t n = 1; n <= nodeCount; n++)
            global.DeviceCount[0][n] = 2;
        global.DeviceCount[0][0] = 2 * nodeCount;
        global.AllowFailedNodes = true;
        ApplyGlobalConfiguration(global);
        state.nodeCount = nodeCount;
    }
    return state;
}

std::vector<uint8_t> Encoded(bool (*encode)(const std::vector<std::string>&, std::vector<uint8_t>*),
                             const std::vector<std::string>& items)
{
    std::vector<uint8_t> body;
    encode(items, &body);
    return body;
}

// Valid answers of node n: shared and own records, so that merging has something to join.
std::vector<uint8_t> Sample(uint32_t code, uint32_t n)
{
    std::vector<uint8_t> body;
    // Node 2 sends no device map, so the mergers also meet a mix of answers with and without one.
    const std::vector<uint8_t> map = n == 2 ? std::vector<uint8_t>{} : DeviceMap(8 * n, uint8_t(n));
    switch (code)
    {
    // The medium "Shared" with its recording and first scene is the same on each node, while the
    // "Own" entries differ: node 1 adds 11 and 21, node 2 adds 12 and 22.
    case RESPONSE__MEDIA_LIST:
        return MediaListBody(
            {0, 0.5f / float(n), 10.0f * float(n)},
            {Location(0, {Media(1, "Shared", {Recording(2, "R", 2, {Scene(3, "S"), Scene(10 + n, "Own")})}),
                          Media(20 + n, "Own", {Recording(30 + n, "X", 1, {Scene(40 + n, "S", 0, "notes")})})})});
    // Node n reports devices 2n-1 and 2n, so node 2 has 3 and 4 and no number occurs twice in the
    // cluster.
    case RESPONSE__MEDIA_INFO:
        return MediaInfoBody(
            {Device(0, int32_t(2 * n - 1), 68, "//node/a"), Device(0, int32_t(2 * n), n == 2 ? 0 : 100, "/b")}, map);
    case RESPONSE__DEVICE_PARAMETERS:
    {
        DEVICE_PARAMETER__SETTING setting{};
        setting.id = n;
        CtrlEncodeParameterExchange(CtrlParameterExchange{0, {{2 * n - 1, {setting, setting}}, {2 * n, {setting}}}},
                                    &body);
        return body;
    }
    // Nodes 1 and 2 agree on the path; the third differs from them in letter case alone.
    case RESPONSE__DEVICE_GENERAL_STORAGE_PATH:
        CtrlEncodePath(n == 3 ? "//SERVER/share" : "//server/share", &body);
        return body;
    case RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST:
        return Encoded(CtrlEncodePathList, {"/a", "/B", "/n" + std::to_string(n)});
    case RESPONSE__DEVICE_PARAMETERS_LOAD_LIST:
        return Encoded(CtrlEncodeNameList, {"Day", "night", "Own " + std::to_string(n)});
    case RESPONSE__DEVICE_INFO:
    {
        CtrlDeviceInfo info;
        info.records.resize(2);
        info.records[1].deviceId = n;
        info.hasDeviceMap = !map.empty();
        info.deviceMap = map;
        CtrlEncodeDeviceInfo(info, &body);
        return body;
    }
    // Stands for RESPONSE__LOG. A code added to kTargets without a case of its own would get this
    // log body, too.
    default: CtrlEncodeLog({{n, "log of a node\n"}}, &body); return body;
    }
}

// Applies the patches in input order, so a cut changes the size against which later offsets are
// reduced. Fewer than 8 bytes at the end are ignored.
void Patch(std::vector<std::vector<uint8_t>>* bodies, const uint8_t* patches, size_t size)
{
    for (size_t at = 0; at + 8 <= size; at += 8)
    {
        // The remainders map any patch onto an existing body and offset, so few random inputs are
        // wasted: with three bodies, node byte 5 picks index 2, and offset 900 in a body of 400
        // bytes becomes 100.
        std::vector<uint8_t>& body = (*bodies)[patches[at] % bodies->size()];
        // An earlier cut at offset 0 leaves an empty body, and the remainder below would then
        // divide by zero.
        if (body.empty())
            continue;
        const size_t offset = (size_t(patches[at + 1]) | size_t(patches[at + 2]) << 8) % body.size();
        const uint8_t kind = patches[at + 3];
        // The cut wins when both bits are set. A four-byte value that would cross the end is
        // dropped: at offset 7 of a 10-byte body nothing changes.
        if (kind & 2)
            body.resize(offset);
        else if (kind & 1)
            body[offset] = patches[at + 4];
        else if (offset + 4 <= body.size())
            std::memcpy(body.data() + offset, patches + at + 4, 4);
    }
}

// In sample mode `patches` points into the caller's data and `raw` stays empty; in raw mode it is
// the other way round.
struct Input
{
    uint32_t nodeCount;
    uint32_t order[3];
    uint32_t otherCode;  // bit n-1: node n answers with another reply code
    bool silent;         // those nodes do not answer at all
    bool sampleMode;
    std::vector<std::vector<uint8_t>> raw;
    const uint8_t* patches;
    size_t patchSize;
};

// Accepts any input, even an empty one, which reads as head 0: two nodes in the order 1, 2 with
// empty raw bodies.
Input Parse(const uint8_t* data, size_t size)
{
    Input input{};
    const uint8_t head = size ? data[0] : 0;
    input.nodeCount = 2 + (head & 1);
    // Rotates the 1-based node numbers: a shift of 1 gives 2, 3, 1 with three nodes and 2, 1 with
    // two.
    for (uint32_t i = 0; i < input.nodeCount; i++)
        input.order[i] = (i + ((head >> 1) & 3)) % input.nodeCount + 1;
    input.sampleMode = head & 8;
    input.otherCode = (head >> 4) & 7;
    // Bit 7 matters just for the nodes chosen by bits 4-6: they then stay silent where they would
    // have answered with another code.
    input.silent = head & 0x80;
    size_t at = size ? 1 : 0;
    if (input.sampleMode)
    {
        input.patches = data + at;
        input.patchSize = size - at;
        return input;
    }
    input.raw.resize(input.nodeCount);
    for (std::vector<uint8_t>& body : input.raw)
    {
        // `at` does not pass `size`, so the subtraction cannot wrap. Nodes for which no length
        // field is left keep empty bodies.
        if (size - at < 2)
            break;
        // A length beyond the input is cut to what is there, so a shortened input still runs: 9
        // announced with 2 bytes left gives a body of 2.
        const size_t length =
            std::min<size_t>((size_t(data[at]) | size_t(data[at + 1]) << 8) & kRawBodyMax, size - at - 2);
        body.assign(data + at + 2, data + at + 2 + length);
        at += 2 + length;
    }
    return input;
}

// Stores the answers as the engine does, in arrival order; with `gap`, that many bytes and the
// rest of an 8-byte unit lie behind every body (for poisoning).
void Store(FuzzMerger& m, const Input& input, uint32_t code, const std::vector<std::vector<uint8_t>>& bodies,
           uint32_t gap)
{
    // The new bodies may lie where an earlier layout had a gap, and copying into a poisoned gap
    // would be reported as an error of this code.
    ASAN_UNPOISON_MEMORY_REGION(m.mergeBuffer.data, m.mergeBuffer.size);
    m.run.mergeLength = 0;
    // Clears the whole table, not just the nodes in use, since node 3 may still hold an offset
    // from an earlier three-node input.
    for (ActionRun::Node& node : m.run.nodes)
        node.mergeOffset = MANAGER_NO_OFFSET;
    m.run.answerList.clear();
    m.run.responseMask[0] = 0;
    // One bit per configured node, 7 for three nodes. A silent node keeps its bit here but gets
    // none in responseMask.
    m.run.sendMask = (1ull << input.nodeCount) - 1;
    uint64_t at = 0;
    for (uint32_t i = 0; i < input.nodeCount; i++)
    {
        const uint32_t node = input.order[i];
        const bool other = (input.otherCode >> (node - 1)) & 1;
        if (other && input.silent)
            continue;
        uint32_t command = code;
        std::vector<uint8_t> body = bodies[node - 1];
        // For the parameters, node 1 differs by an empty RESPONSE__GENERAL and the others by a
        // NOTIFICATION__STATUS that keeps its body; for the remaining targets the other code is
        // RESPONSE__STATUS.
        if (other && code == RESPONSE__DEVICE_PARAMETERS && node == 1)
        {
            command = RESPONSE__GENERAL;
            body.clear();
        }
        else if (other)
        {
            command = code == RESPONSE__DEVICE_PARAMETERS ? NOTIFICATION__STATUS : RESPONSE__STATUS;
        }
        m.run.answerList.push_back(node);
        m.run.nodes[node].answerCommand = command;
        m.run.nodes[node].answerSize = uint32_t(body.size());
        m.run.responseMask[0] |= 1ull << (node - 1);
        // The node counts as having answered, with size 0, but its offset stays MANAGER_NO_OFFSET,
        // by which PoisonGaps passes over it.
        if (body.empty())
            continue;
        std::memcpy(m.mergeBuffer.data + at, body.data(), body.size());
        m.run.nodes[node].mergeOffset = uint32_t(at);
        at += body.size();
        // A 13-byte body at 0 is rounded up to 16 and the next starts at 32. AddressSanitizer
        // tracks memory in 8-byte units whose leading part alone can be accessible, so a body must
        // not begin inside a poisoned unit.
        if (gap)
            at = (at + 7) / 8 * 8 + gap;  // behind the last body, too
    }
    m.run.mergeLength = uint32_t(at);
}

// Finds the gaps from the recorded offsets and sizes by the same rounding as Store, which must
// have been called with kGap. For the 13-byte body at 0 it poisons bytes 13 to 31.
void PoisonGaps(FuzzMerger& m)
{
    uint64_t ends[CTRL_MAX_NODE_ID + 1];
    uint32_t count = 0;
    for (uint32_t n = 1; n <= CTRL_MAX_NODE_ID; n++)
        if (m.run.nodes[n].mergeOffset != MANAGER_NO_OFFSET)
            ends[count++] = uint64_t(m.run.nodes[n].mergeOffset) + m.run.nodes[n].answerSize;
    for (uint32_t i = 0; i < count; i++)
    {
        const uint64_t next = (ends[i] + 7) / 8 * 8 + kGap;
        ASAN_POISON_MEMORY_REGION(m.mergeBuffer.data + ends[i], next - ends[i]);
    }
}

// The merged media list must be walkable by its lengths: every total is the record and its list.
bool WalkableList(const uint8_t* data, uint64_t* position, uint64_t end, uint32_t level)
{
    while (true)
    {
        // Lengths are compared with what is left, not added to the position, so a huge length
        // cannot wrap past the check.
        if (end - *position < sizeof(MEDIA_LIST_ENTRY_HEADER))
            return false;
        MEDIA_LIST_ENTRY_HEADER header;
        std::memcpy(&header, data + *position, sizeof(header));
        // A record length of 0 ends the list of this level; its key must be zero as well, and the
        // position moves behind it for the caller to compare.
        if (header.recordLength == 0)
        {
            static const uint8_t zeros[16] = {};
            if (std::memcmp(&header.key, zeros, 16) != 0)
                return false;
            *position += sizeof(header);
            return true;
        }
        // The level limit bounds the recursion, and the minimum record length makes the walk
        // advance on each turn, so damaged data cannot keep it looping.
        if (level >= CTRL_MEDIA_LIST_LEVELS || header.recordLength < sizeof(header) ||
            header.totalLength < header.recordLength || header.totalLength > end - *position)
            return false;
        // Whatever the total has beyond the record is a nested list that must fill it exactly: a
        // record of 100 in a total of 300 leaves 200 bytes, terminator included.
        if (header.totalLength != header.recordLength)
        {
            uint64_t child = *position + header.recordLength;
            if (!WalkableList(data, &child, *position + header.totalLength, level + 1) ||
                child != *position + header.totalLength)
                return false;
        }
        *position += header.totalLength;
    }
}

void CheckReply(uint32_t code, uint32_t nodeCount, const std::vector<uint8_t>& body)
{
    // An empty merged body is accepted for any code; the checks below can therefore rely on at
    // least one byte.
    if (body.empty())
        return;
    switch (code)
    {
    case RESPONSE__MEDIA_LIST:
    {
        // The walk starts behind the list's head and must stop at the last byte, so surplus bytes
        // at the end fail, too.
        uint64_t position = CTRL_MEDIA_LIST_HEAD;
        if (body.size() < CTRL_MEDIA_LIST_MIN || !WalkableList(body.data(), &position, body.size(), 0) ||
            position != body.size())
            Fail("merged media list cannot be walked by its lengths", code);
        break;
    }
    case RESPONSE__MEDIA_INFO:
    {
        CtrlMediaInfo info;
        if (nodeCount > 1 &&
            (CtrlDecodeMediaInfo(body.data(), body.size(), &info) != CTRL_DECODE__OK || !info.hasDeviceMap))
            Fail("merged media information is malformed", code);
        break;
    }
    case RESPONSE__DEVICE_PARAMETERS:
    {
        CtrlParameterExchange exchange;
        if (CtrlDecodeParameterExchange(body.data(), body.size(), &exchange) != CTRL_DECODE__OK)
            Fail("merged parameter exchange is malformed", code);
        break;
    }
    case RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST:
        if (body.back() != 0)
            Fail("merged path list does not end with its empty string", code);
        break;
    case RESPONSE__DEVICE_PARAMETERS_LOAD_LIST:
        if (body.size() % 64)
            Fail("merged set names are not whole entries", code);
        // Looks at the last byte of each 64-byte entry: 63, 127 and so on.
        for (size_t at = 63; at < body.size(); at += 64)
            if (body[at])
                Fail("merged set name without its NUL", code);
        break;
    case RESPONSE__DEVICE_INFO:
    {
        CtrlDeviceInfo info;
        if (nodeCount > 1 &&
            (CtrlDecodeDeviceInfo(body.data(), body.size(), &info) != CTRL_DECODE__OK || !info.hasDeviceMap))
            Fail("merged device information is malformed", code);
        break;
    }
    case RESPONSE__LOG:
    {
        // No log file here: the manager's entry is {0; 1; NUL}.
        static const uint8_t entry[9] = {0, 0, 0, 0, 1, 0, 0, 0, 0};
        if (body.size() < sizeof(entry) ||
            std::memcmp(body.data() + body.size() - sizeof(entry), entry, sizeof(entry)) != 0)
            Fail("merged log does not end with the manager's entry", code);
        break;
    }
    default: break;
    }
}

// Feeds the same media answers to UpdateProcessStartPacket, this time with poisoned gaps. They are
// stored afresh because the merge before it works in place and may have overwritten them.
void RunProcessStart(FuzzMerger& m, const Input& input, const std::vector<std::vector<uint8_t>>& bodies)
{
    Store(m, input, RESPONSE__MEDIA_INFO, bodies, kGap);
    PoisonGaps(m);
    m.request.body.Grow(sizeof(CTRL_PACKET__PROCESS_START));
    // Fixed filler replaces what the shared request held before, so that a run depends on its
    // input alone.
    std::memset(m.request.body.data, 0x5A, sizeof(CTRL_PACKET__PROCESS_START));
    m.request.header.size = sizeof(CTRL_PACKET__PROCESS_START);
    const bool built = m.merger.UpdateProcessStartPacket();
    ASAN_UNPOISON_MEMORY_REGION(m.mergeBuffer.data, m.mergeBuffer.size);
    CtrlProcessStart packet;
    // A refusal to build the packet is a valid outcome. The size is read from the header after the
    // call, so a size changed by the update is the one checked.
    if (built && CtrlDecodeProcessStart(m.request.body.data, m.request.header.size, &packet) != CTRL_DECODE__OK)
        Fail("PROCESS_START body is malformed", CTRL_REQUEST__PROCESS_START);
}

}  // namespace

void RunMergeFuzzInput(const uint8_t* data, size_t size)
{
    const Input input = Parse(data, size);
    FuzzMerger& m = Configured(input.nodeCount);
    for (const Target& target : kTargets)
    {
        // Each target starts from its own copy. In sample mode `raw` is empty, so the body of node
        // n lands at index n-1, where Store looks for it.
        std::vector<std::vector<uint8_t>> bodies = input.raw;
        if (input.sampleMode)
        {
            for (uint32_t n = 1; n <= input.nodeCount; n++)
                bodies.push_back(Sample(target.code, n));
            Patch(&bodies, input.patches, input.patchSize);
        }
        // The in-place mergers write over the space behind the bodies: theirs are stored as the
        // engine stores them, one right after the other.
        Store(m, input, target.code, bodies, target.inPlace ? 0 : kGap);
        if (!target.inPlace)
            PoisonGaps(m);
        m.run.action = target.action;
        m.run.step = 0;
        m.request.header.requestId = 1;
        // Emptied first, so that the count of exactly one below refers to this merge.
        m.nodeSide.sent.clear();
        m.merger.MergeAndSendResponses();
        ASAN_UNPOISON_MEMORY_REGION(m.mergeBuffer.data, m.mergeBuffer.size);
        // One reply to slot 0 is demanded whatever the nodes sent, even if none of them answered.
        if (m.nodeSide.sent.size() != 1 || m.nodeSide.sent[0].slot != 0 || m.nodeSide.sent[0].command != target.code)
            Fail("no merged reply", target.code);
        CheckReply(target.code, input.nodeCount, m.nodeSide.sent[0].body);

        if (target.code == RESPONSE__MEDIA_INFO)
            RunProcessStart(m, input, bodies);
    }
    m.run.action = nullptr;
}

std::vector<std::vector<uint8_t>> MergeFuzzSeeds()
{
    std::vector<std::vector<uint8_t>> seeds;
    // Gives the head bytes 8, 10, 12 for two nodes and 9, 11, 13 for three; bit 3 selects sample
    // mode.
    for (uint8_t nodes = 0; nodes < 2; nodes++)
        for (uint8_t order = 0; order < 3; order++)
            seeds.push_back({uint8_t(8 | nodes | order << 1)});
    return seeds;
}
