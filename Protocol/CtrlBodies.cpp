// Request and reply bodies, datagrams and the data-stream prefix.
#include <algorithm>
#include <cstring>

#include "Protocol/CtrlCodec.h"
#include "Protocol/CtrlWire.h"

using namespace ctrlwire;

namespace
{

// Taking the field by array reference lets the compiler supply N, so a plain pointer with an
// unknown length does not compile here.
template <size_t N>
void Terminate(char (&field)[N])
{
    // The last byte is overwritten whatever it holds, so a full field loses its final character:
    // "abcd" in a char[4] becomes "abc".
    field[N - 1] = 0;
}

// Copies text into a fixed field when it fits with its NUL; the rest of the field is zeroed.
template <size_t N>
bool PutField(char (&field)[N], const std::string& text)
{
    // A text of N characters is refused because its NUL would not fit: a char[8] takes at most 7.
    // An embedded NUL is refused too, since a reader of the field would stop there and lose the
    // rest. On refusal the field is left untouched.
    if (text.size() >= N || text.find('\0') != std::string::npos)
        return false;
    // Clearing the whole field first supplies the terminating NUL and keeps stale bytes out of the
    // packet.
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size());
    return true;
}

// Settings of one group: `count` records that the caller has checked to lie in the reader.
void GetSettings(Reader& reader, uint32_t count, std::vector<DEVICE_PARAMETER__SETTING>* settings)
{
    settings->resize(count);
    // An empty vector may return a null data pointer, so the read is skipped for a zero count.
    if (count)
        reader.Bytes(settings->data(), uint64_t(count) * sizeof(DEVICE_PARAMETER__SETTING));
}

// Must pass before GetSettings, which resizes to the announced count without checking it. The
// product is taken in 64 bits, so a large 32-bit count cannot wrap round to a small size and pass.
bool HasSettings(const Reader& reader, uint32_t count)
{
    return uint64_t(count) * sizeof(DEVICE_PARAMETER__SETTING) <= reader.Remaining();
}

// Reads, for each type, a count n followed by four runs of n bytes, one run per flag. Two types
// with 3 and 0 devices take 4 + 12 + 4 = 20 bytes. On failure the output may hold the types read
// so far, so callers must drop it.
bool GetDeviceFlags(Reader& reader, uint32_t typeCount, std::vector<CtrlDeviceFlags>* types)
{
    // Every type takes at least its 4-byte count: more types than that cannot be real.
    if (uint64_t(typeCount) * 4 > reader.Remaining())
        return false;
    // The count has been bounded by the bytes present, so a forged value cannot force a huge
    // allocation here.
    types->assign(typeCount, CtrlDeviceFlags{});
    for (CtrlDeviceFlags& type : *types)
    {
        uint32_t n;
        if (!reader.Get(&n))
            return false;
        // The factor 4 stands for the four one-byte flag arrays, not for a 4-byte element. One
        // check covers all four reads below.
        if (uint64_t(n) * 4 > reader.Remaining())
            return false;
        // The order of this list is the wire order and must match the list in PutDeviceFlags.
        for (std::vector<uint8_t>* flags : {&type.running, &type.streaming, &type.deferred, &type.placeholder})
        {
            flags->resize(n);
            reader.Bytes(flags->data(), n);
        }
    }
    return true;
}

// Inverse of GetDeviceFlags. All types are checked in a first pass, so a false return means that
// nothing was appended by this function.
bool PutDeviceFlags(const std::vector<CtrlDeviceFlags>& types, std::vector<uint8_t>* out)
{
    for (const CtrlDeviceFlags& type : types)
    {
        const size_t n = type.running.size();
        // Only one count is sent per type, so the four arrays must have equal lengths; otherwise
        // the receiver would split the bytes at the wrong places.
        if (n > kU32Max || type.streaming.size() != n || type.deferred.size() != n || type.placeholder.size() != n)
            return false;
    }
    for (const CtrlDeviceFlags& type : types)
    {
        Put(out, uint32_t(type.running.size()));
        for (const std::vector<uint8_t>* flags : {&type.running, &type.streaming, &type.deferred, &type.placeholder})
            PutBytes(out, flags->data(), flags->size());
    }
    return true;
}

// Shared by the node and cluster configuration decoders, whose bodies both end in a row table.
// Bytes after the last row are left unread, and neither caller rejects them.
bool GetConfigRows(Reader& reader, uint32_t typeCount, std::vector<CTRL_PACKET__CONFIG_TYPE_ROW>* rows)
{
    // Checked before the resize, so the announced count never allocates more than the body could
    // fill.
    if (uint64_t(typeCount) * sizeof(CTRL_PACKET__CONFIG_TYPE_ROW) > reader.Remaining())
        return false;
    rows->resize(typeCount);
    if (typeCount)
        reader.Bytes(rows->data(), uint64_t(typeCount) * sizeof(CTRL_PACKET__CONFIG_TYPE_ROW));
    return true;
}

// Appends a whole vector of records and rolls back the output when the encoder fails later.
class Rollback
{
public:
    // Remembers the length at construction, so the object must be created before the encoder's
    // first append. Bytes that the caller already had in the buffer lie below that mark and
    // survive a rollback.
    explicit Rollback(std::vector<uint8_t>* out) : m_out(out), m_size(out->size()) {}
    // Returns false so that an encoder can undo and report in one statement. There is no
    // destructor doing this: a successful encoder simply returns, and an error path that skips
    // Fail keeps its partial output.
    bool Fail()
    {
        m_out->resize(m_size);
        return false;
    }

private:
    std::vector<uint8_t>* m_out;
    size_t m_size;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Fixed fields

void CtrlTerminateStrings(CTRL_PACKET__RECORDING_START& packet)
{
    // These overloads run on packets copied raw from the wire. They must come before a field is
    // turned into a std::string, because that conversion reads up to a NUL and would run past a
    // field that the sender filled completely.
    Terminate(packet.name1);
    Terminate(packet.name2);
    Terminate(packet.name3);
}
void CtrlTerminateStrings(CTRL_PACKET__MEDIA_SET_NOTES& packet)
{
    Terminate(packet.notes);
}
void CtrlTerminateStrings(CTRL_PACKET__MEDIA_RENAME& packet)
{
    Terminate(packet.name);
}
void CtrlTerminateStrings(CTRL_PACKET__DEVICE_PARAMETERS_SET_NAME& packet)
{
    Terminate(packet.name);
}
void CtrlTerminateStrings(CTRL_PACKET__PATH& packet)
{
    Terminate(packet.path);
}
void CtrlTerminateStrings(CTRL_PACKET__EXPORT_START& packet)
{
    Terminate(packet.exportRoot);
}
void CtrlTerminateStrings(CTRL_PACKET__PROCESS_START& packet)
{
    Terminate(packet.outputPath);
}
void CtrlTerminateStrings(CTRL_PACKET__DEVICE_INFO_RECORD& packet)
{
    // The strings sit one level down in the nested info structure, and each of the three needs its
    // own terminator.
    Terminate(packet.info.Name);
    Terminate(packet.info.Model);
    Terminate(packet.info.SerialNumber);
}
void CtrlTerminateStrings(CTRL_PACKET__RESPONSE_CONFIG& packet)
{
    Terminate(packet.clusterName);
}
void CtrlTerminateStrings(CTRL_PACKET__RESPONSE_CLUSTER_CONFIG& packet)
{
    Terminate(packet.clusterName);
}
void CtrlTerminateStrings(CTRL_PACKET__RESPONSE_DEVICE_PARAMETERS_LOAD_LIST& packet)
{
    Terminate(packet.name);
}
void CtrlTerminateStrings(CTRL_PACKET__DISCOVERY& packet)
{
    Terminate(packet.clusterName);
}

// Lossy counterpart of PutField: text that is too long is cut instead of refused. With fieldSize
// 8, "recording" is stored as "recordi" plus a NUL.
void CtrlCopyString(char* field, uint32_t fieldSize, const std::string& text)
{
    // A zero size must leave early, because fieldSize - 1 would wrap to the largest 32-bit value
    // and lift the limit on the copy.
    if (!fieldSize)
        return;
    // The length stops at the first embedded NUL, so nothing after it is copied, and one byte
    // stays reserved for the terminator.
    const size_t length = std::min<size_t>(strnlen(text.c_str(), text.size()), fieldSize - 1);
    std::memcpy(field, text.data(), length);
    // At least one byte remains here because length is at most fieldSize - 1, so the field is
    // terminated even when the text was cut.
    std::memset(field + length, 0, fieldSize - length);
}

// Ids are 1-based and fill 64 words of 64 bits, so the mask must span 512 bytes. Id 1 is bit 0 of
// word 0, id 65 is bit 0 of word 1 at byte offset 8, and id 4096 is bit 63 of word 63 at offset
// 504.
void CtrlDeviceMaskSet(void* mask, uint32_t globalDeviceId)
{
    // Id 0 would wrap in the subtraction below and ids above 4096 would land beyond the mask; both
    // are silently ignored.
    if (globalDeviceId == 0 || globalDeviceId > 64 * 64)
        return;
    uint8_t* word = static_cast<uint8_t*>(mask) + (globalDeviceId - 1) / 64 * sizeof(uint64_t);
    uint64_t bits;
    // The word goes through a local copy because the mask arrives as an untyped pointer that need
    // not be aligned for 64-bit access.
    std::memcpy(&bits, word, sizeof(bits));
    bits |= uint64_t(1) << ((globalDeviceId - 1) % 64);
    std::memcpy(word, &bits, sizeof(bits));
}

// Uses the same id-to-bit mapping as CtrlDeviceMaskSet, and the two must change together. An id
// outside 1 to 4096 reads as not set.
bool CtrlDeviceMaskTest(const void* mask, uint32_t globalDeviceId)
{
    if (globalDeviceId == 0 || globalDeviceId > 64 * 64)
        return false;
    uint64_t bits;
    std::memcpy(&bits, static_cast<const uint8_t*>(mask) + (globalDeviceId - 1) / 64 * sizeof(uint64_t), sizeof(bits));
    // Shifting the word down instead of a mask up keeps the result in the lowest bit: id 70 tests
    // bit 5 of word 1.
    return (bits >> ((globalDeviceId - 1) % 64)) & 1;
}

// ---------------------------------------------------------------------------------------------
// Variable request bodies

bool CtrlEncodePlaybackRequests(const std::vector<CTRL_PACKET__PLAYBACK_REQUEST>& requests, std::vector<uint8_t>* out)
{
    // An empty list is refused because the body carries no count and the decoder reports a body
    // without a full record as short.
    if (requests.empty() || requests.size() > CTRL_PLAYBACK_REQUESTS_MAX)
        return false;
    PutBytes(out, requests.data(), requests.size() * sizeof(CTRL_PACKET__PLAYBACK_REQUEST));
    return true;
}

// The number of records comes from the body size alone, so the size must be an exact multiple of
// the record: two and a half records are malformed, less than one is short.
CTRL_DECODE_RESULT CtrlDecodePlaybackRequests(const void* body, uint64_t size,
                                              std::vector<CTRL_PACKET__PLAYBACK_REQUEST>* requests)
{
    if (size < sizeof(CTRL_PACKET__PLAYBACK_REQUEST))
        return CTRL_DECODE__SHORT;
    if (size % sizeof(CTRL_PACKET__PLAYBACK_REQUEST))
        return CTRL_DECODE__MALFORMED;
    const uint64_t count = size / sizeof(CTRL_PACKET__PLAYBACK_REQUEST);
    // The upper limit is tested before the resize, so an oversized body is rejected without
    // allocating for it.
    if (count > CTRL_PLAYBACK_REQUESTS_MAX)
        return CTRL_DECODE__MALFORMED;
    requests->resize(count);
    std::memcpy(requests->data(), body, size);
    return CTRL_DECODE__OK;
}

bool CtrlEncodeExportStart(const CtrlExportStart& packet, std::vector<uint8_t>* out)
{
    // Zero initialization keeps indeterminate stack bytes out of the fields and padding that are
    // sent.
    CTRL_PACKET__EXPORT_START head{};
    if (!PutField(head.exportRoot, packet.exportRoot))
        return false;
    // Keeps head plus device table within a 32-bit length. Dividing the room left, rather than
    // multiplying the device count, avoids overflow in the test itself.
    if (packet.devices.size() > (kU32Max - CTRL_EXPORT_START_HEAD) / sizeof(EXPORT_DEVICES_DESC))
        return false;
    head.id = packet.id;
    head.first = packet.first;
    head.last = packet.last;
    head.value = packet.value;
    // Only the first CTRL_EXPORT_START_HEAD bytes of the structure go out; the device descriptions
    // follow directly at that offset, where the decoder looks for them.
    PutBytes(out, &head, CTRL_EXPORT_START_HEAD);
    PutBytes(out, packet.devices.data(), packet.devices.size() * sizeof(EXPORT_DEVICES_DESC));
    return true;
}

CTRL_DECODE_RESULT CtrlDecodeExportStart(const void* body, uint64_t size, CtrlExportStart* packet)
{
    if (size < CTRL_EXPORT_START_HEAD)
        return CTRL_DECODE__SHORT;
    // No device count is sent, so it is derived from the bytes behind the head, and a remainder
    // means a torn record. A body with the head alone is valid and gives no devices.
    if ((size - CTRL_EXPORT_START_HEAD) % sizeof(EXPORT_DEVICES_DESC))
        return CTRL_DECODE__MALFORMED;
    CTRL_PACKET__EXPORT_START head;
    std::memcpy(&head, body, CTRL_EXPORT_START_HEAD);
    // Has to precede the assignment of exportRoot below, which copies up to the first NUL.
    CtrlTerminateStrings(head);
    packet->id = head.id;
    packet->exportRoot = head.exportRoot;
    packet->first = head.first;
    packet->last = head.last;
    packet->value = head.value;
    packet->devices.resize((size - CTRL_EXPORT_START_HEAD) / sizeof(EXPORT_DEVICES_DESC));
    if (!packet->devices.empty())
        std::memcpy(packet->devices.data(), static_cast<const uint8_t*>(body) + CTRL_EXPORT_START_HEAD,
                    size - CTRL_EXPORT_START_HEAD);
    return CTRL_DECODE__OK;
}

bool CtrlEncodeProcessStart(const CtrlProcessStart& packet, std::vector<uint8_t>* out)
{
    CTRL_PACKET__PROCESS_START head{};
    if (!PutField(head.outputPath, packet.outputPath))
        return false;
    // Parameters shorter than the field are accepted and padded with zeros; their real length is
    // not sent, so the decoder returns the full field size.
    if (packet.parameters.size() > sizeof(head.parameters) || packet.entries.size() >= kU32Max)
        return false;
    // Created before the first append because entries are checked while they are written. If the
    // third entry is bad, the head and the first two entries have to be removed again.
    Rollback rollback(out);
    head.id = packet.id;
    head.first = packet.first;
    head.last = packet.last;
    if (!packet.parameters.empty())
        std::memcpy(head.parameters, packet.parameters.data(), packet.parameters.size());
    head.entryCount = uint32_t(packet.entries.size());
    Put(out, head);
    for (const CtrlProcessEntry& entry : packet.entries)
    {
        RECORDED_DEVICE_INFO info{};
        // The path travels as a NUL-terminated string, so an embedded NUL would end it early and
        // shift each entry after it.
        if (entry.metadata.size() > sizeof(info.metadata) || entry.dataPath.find('\0') != std::string::npos)
            return rollback.Fail();
        info.deviceType = entry.deviceType;
        info.deviceIndex = entry.deviceIndex;
        if (!entry.metadata.empty())
            std::memcpy(info.metadata, entry.metadata.data(), entry.metadata.size());
        // Each entry is a fixed record followed by a path of variable length, so entries can only
        // be found by walking the body in order.
        Put(out, info);
        PutCString(out, entry.dataPath);
    }
    return true;
}

// On any result other than OK the packet may be partly filled, because entries are stored as they
// are read. The parameters and each metadata block come back at full field size, including the
// zero padding added by the encoder.
CTRL_DECODE_RESULT CtrlDecodeProcessStart(const void* body, uint64_t size, CtrlProcessStart* packet)
{
    Reader reader(body, size);
    CTRL_PACKET__PROCESS_START head;
    if (!reader.Get(&head))
        return CTRL_DECODE__SHORT;
    CtrlTerminateStrings(head);
    // An entry takes at least its 408-byte head and the NUL of its path.
    if (uint64_t(head.entryCount) * (sizeof(RECORDED_DEVICE_INFO) + 1) > reader.Remaining())
        return CTRL_DECODE__MALFORMED;
    packet->id = head.id;
    packet->first = head.first;
    packet->last = head.last;
    packet->parameters.assign(head.parameters, head.parameters + sizeof(head.parameters));
    packet->outputPath = head.outputPath;
    packet->entries.assign(head.entryCount, CtrlProcessEntry{});
    for (CtrlProcessEntry& entry : packet->entries)
    {
        RECORDED_DEVICE_INFO info;
        if (!reader.Get(&info) || !reader.CString(&entry.dataPath))
            return CTRL_DECODE__MALFORMED;
        entry.deviceType = info.deviceType;
        entry.deviceIndex = info.deviceIndex;
        entry.metadata.assign(info.metadata, info.metadata + sizeof(info.metadata));
    }
    // Leftover bytes mean that the entry count and the body disagree, so the whole packet is
    // refused.
    return reader.Remaining() ? CTRL_DECODE__MALFORMED : CTRL_DECODE__OK;
}

bool CtrlEncodeParameterExchange(const CtrlParameterExchange& packet, std::vector<uint8_t>* out)
{
    if (packet.groups.size() >= kU32Max)
        return false;
    // All group sizes are checked before the first append, which is why this encoder needs no
    // Rollback. The same limit makes the casts to uint32_t below lossless.
    for (const CtrlParameterGroup& group : packet.groups)
        if (group.settings.size() >= kU32Max)
            return false;
    Put(out, CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE{packet.deviceType, uint32_t(packet.groups.size())});
    for (const CtrlParameterGroup& group : packet.groups)
    {
        Put(out, CTRL_PACKET__DEVICE_PARAMETERS_GROUP{group.deviceId, uint32_t(group.settings.size())});
        PutBytes(out, group.settings.data(), group.settings.size() * sizeof(DEVICE_PARAMETER__SETTING));
    }
    return true;
}

// Group heads and settings alternate in the body, so each group is checked against the bytes left
// when it is reached. A group count of zero is valid here, unlike in CtrlDecodeConfigPushBin.
CTRL_DECODE_RESULT CtrlDecodeParameterExchange(const void* body, uint64_t size, CtrlParameterExchange* packet)
{
    Reader reader(body, size);
    CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE head;
    if (!reader.Get(&head))
        return CTRL_DECODE__SHORT;
    // This tests only the smallest possible body, in which each group has no settings. It bounds
    // the allocation below; the settings are checked per group in the loop.
    if (uint64_t(head.groupCount) * sizeof(CTRL_PACKET__DEVICE_PARAMETERS_GROUP) > reader.Remaining())
        return CTRL_DECODE__MALFORMED;
    packet->deviceType = head.deviceType;
    packet->groups.assign(head.groupCount, CtrlParameterGroup{});
    for (CtrlParameterGroup& group : packet->groups)
    {
        CTRL_PACKET__DEVICE_PARAMETERS_GROUP groupHead;
        // The order matters: groupHead.count is meaningful only once Get has succeeded, and
        // GetSettings relies on HasSettings having passed.
        if (!reader.Get(&groupHead) || !HasSettings(reader, groupHead.count))
            return CTRL_DECODE__MALFORMED;
        group.deviceId = groupHead.deviceId;
        GetSettings(reader, groupHead.count, &group.settings);
    }
    return reader.Remaining() ? CTRL_DECODE__MALFORMED : CTRL_DECODE__OK;
}

bool CtrlEncodeConfigPushBin(const std::vector<CtrlConfigGroup>& groups, std::vector<uint8_t>* out)
{
    // An empty push is refused here because the decoder treats a group count of zero as malformed.
    if (groups.empty() || groups.size() >= kU32Max)
        return false;
    for (const CtrlConfigGroup& group : groups)
        if (group.settings.size() >= kU32Max)
            return false;
    Put(out, CTRL_PACKET__CONFIG_PUSH__BIN{uint32_t(groups.size())});
    for (const CtrlConfigGroup& group : groups)
    {
        Put(out, CTRL_PACKET__CONFIG_PUSH__BIN_GROUP{group.nodeId, uint32_t(group.settings.size())});
        PutBytes(out, group.settings.data(), group.settings.size() * sizeof(DEVICE_PARAMETER__SETTING));
    }
    return true;
}

CTRL_DECODE_RESULT CtrlDecodeConfigPushBin(const void* body, uint64_t size, std::vector<CtrlConfigGroup>* groups)
{
    Reader reader(body, size);
    CTRL_PACKET__CONFIG_PUSH__BIN head;
    if (!reader.Get(&head))
        return CTRL_DECODE__SHORT;
    // The head is complete, so this is reported as malformed rather than short: more bytes would
    // not repair it.
    if (head.groupCount == 0)
        return CTRL_DECODE__MALFORMED;
    if (uint64_t(head.groupCount) * sizeof(CTRL_PACKET__CONFIG_PUSH__BIN_GROUP) > reader.Remaining())
        return CTRL_DECODE__MALFORMED;
    groups->assign(head.groupCount, CtrlConfigGroup{});
    for (CtrlConfigGroup& group : *groups)
    {
        // The layout matches the parameter exchange, but the groups are keyed by node instead of
        // device.
        CTRL_PACKET__CONFIG_PUSH__BIN_GROUP groupHead;
        if (!reader.Get(&groupHead) || !HasSettings(reader, groupHead.count))
            return CTRL_DECODE__MALFORMED;
        group.nodeId = groupHead.nodeId;
        GetSettings(reader, groupHead.count, &group.settings);
    }
    return reader.Remaining() ? CTRL_DECODE__MALFORMED : CTRL_DECODE__OK;
}

bool CtrlEncodeConfigPushText(const CtrlConfigPushText& packet, std::vector<uint8_t>* out)
{
    // Both kinds of text are sent NUL-terminated without a length, so an embedded NUL would make
    // the receiver read the rest of the text as the next field.
    if (packet.localTexts.size() >= kU32Max || packet.globalText.find('\0') != std::string::npos)
        return false;
    for (const auto& local : packet.localTexts)
        if (local.second.find('\0') != std::string::npos)
            return false;
    // The global text comes before the count of local texts, so the count has no fixed offset and
    // the decoder must read the string first.
    PutCString(out, packet.globalText);
    Put(out, uint32_t(packet.localTexts.size()));
    for (const auto& local : packet.localTexts)
    {
        Put(out, local.first);
        PutCString(out, local.second);
    }
    return true;
}

CTRL_DECODE_RESULT CtrlDecodeConfigPushText(const void* body, uint64_t size, CtrlConfigPushText* packet)
{
    Reader reader(body, size);
    // Only an empty body counts as short. Once there are bytes, a text without its NUL or a cut
    // count is malformed.
    if (size == 0)
        return CTRL_DECODE__SHORT;
    uint32_t count;
    if (!reader.CString(&packet->globalText) || !reader.Get(&count))
        return CTRL_DECODE__MALFORMED;
    // An entry takes at least its NodeID and the NUL of its text.
    if (uint64_t(count) * 5 > reader.Remaining())
        return CTRL_DECODE__MALFORMED;
    packet->localTexts.assign(count, {});
    for (auto& local : packet->localTexts)
        if (!reader.Get(&local.first) || !reader.CString(&local.second))
            return CTRL_DECODE__MALFORMED;
    return reader.Remaining() ? CTRL_DECODE__MALFORMED : CTRL_DECODE__OK;
}

bool CtrlEncodeDeviceInfo(const CtrlDeviceInfo& packet, std::vector<uint8_t>* out)
{
    // Bounds the record table in bytes, not only the record count, so that its size stays below
    // the 32-bit limit.
    if (packet.records.size() >= kU32Max / sizeof(CTRL_PACKET__DEVICE_INFO_RECORD))
        return false;
    // The map is sent only when the flag is set; with the flag clear, the contents of deviceMap
    // are ignored and not checked.
    if (packet.hasDeviceMap)
    {
        DEVICE_MAP_BLOCK_HEADER map;
        if (packet.deviceMap.size() < sizeof(map))
            return false;
        std::memcpy(&map, packet.deviceMap.data(), sizeof(map));
        // The block must be exactly its header plus the announced payload. A mismatch fails here,
        // before anything is appended, because the decoder would drop a block that claims more
        // than it has without reporting an error.
        if (uint64_t(map.payloadSize) + sizeof(map) != packet.deviceMap.size())
            return false;
    }
    Put(out, uint32_t(packet.records.size()));
    PutBytes(out, packet.records.data(), packet.records.size() * sizeof(CTRL_PACKET__DEVICE_INFO_RECORD));
    if (packet.hasDeviceMap)
        PutBytes(out, packet.deviceMap.data(), packet.deviceMap.size());
    return true;
}

CTRL_DECODE_RESULT CtrlDecodeDeviceInfo(const void* body, uint64_t size, CtrlDeviceInfo* packet)
{
    Reader reader(body, size);
    uint32_t count;
    if (!reader.Get(&count))
        return CTRL_DECODE__SHORT;
    if (uint64_t(count) * sizeof(CTRL_PACKET__DEVICE_INFO_RECORD) > reader.Remaining())
        return CTRL_DECODE__MALFORMED;
    packet->records.resize(count);
    for (CTRL_PACKET__DEVICE_INFO_RECORD& record : packet->records)
    {
        // The result needs no test, since the check above has shown that all records are present.
        reader.Get(&record);
        CtrlTerminateStrings(record);
    }
    // A short or missing device-map block is no error: the receiver keeps the map it has.
    packet->hasDeviceMap = false;
    // Cleared so that a reused packet cannot keep the map of an earlier message.
    packet->deviceMap.clear();
    DEVICE_MAP_BLOCK_HEADER map;
    if (reader.Remaining() >= sizeof(map))
    {
        std::memcpy(&map, reader.Here(), sizeof(map));
        // The sum is formed in 64 bits, so a payload size close to the 32-bit maximum cannot wrap
        // and appear to fit.
        const uint64_t length = sizeof(map) + uint64_t(map.payloadSize);
        if (length <= reader.Remaining())
        {
            packet->hasDeviceMap = true;
            // The stored block keeps its header, so it can go back through CtrlEncodeDeviceInfo
            // unchanged. Bytes behind the block are ignored.
            packet->deviceMap.assign(reader.Here(), reader.Here() + length);
        }
    }
    return CTRL_DECODE__OK;
}

// ---------------------------------------------------------------------------------------------
// Reply bodies

uint64_t CtrlNodeStatusWireSize(const CtrlNodeStatus& status)
{
    uint64_t size =
        sizeof(CTRL_PACKET__RESPONSE_STATUS) + sizeof(CTRL_PACKET__RESPONSE_STATUS_TAIL) + status.errorText.size();
    // A type with 3 devices adds 4 + 4 * 3 = 16 bytes. Only the running array is measured, so the
    // result holds only when all four arrays have the same length, which PutDeviceFlags verifies
    // during encoding.
    for (const CtrlDeviceFlags& type : status.types)
        size += 4 + 4 * uint64_t(type.running.size());
    return size;
}

bool CtrlEncodeNodeStatus(const CtrlNodeStatus& status, std::vector<uint8_t>* out)
{
    // The size limit also covers the error text, so its length fits the 32-bit field written
    // below.
    if (status.types.size() >= kU32Max || CtrlNodeStatusWireSize(status) > kU32Max)
        return false;
    if (status.errorText.find('\0') != std::string::npos)
        return false;
    Rollback rollback(out);
    Put(out, CTRL_PACKET__RESPONSE_STATUS{status.head, uint32_t(status.types.size())});
    // PutDeviceFlags leaves no bytes of its own on failure, but the status head is already in the
    // output and has to be taken back.
    if (!PutDeviceFlags(status.types, out))
        return rollback.Fail();
    Put(out, status.summary);
    Put(out, status.nodeId);
    Put(out, status.errorCode);
    // The length sent excludes the NUL that follows the text, unlike in the log body, where it is
    // included.
    Put(out, uint32_t(status.errorText.size()));
    PutCString(out, status.errorText);
    return true;
}

CTRL_DECODE_RESULT CtrlDecodeNodeStatus(const void* body, uint64_t size, CtrlNodeStatus* status)
{
    Reader reader(body, size);
    CTRL_PACKET__RESPONSE_STATUS head;
    if (!reader.Get(&head))
        return CTRL_DECODE__SHORT;
    status->head = head.head;
    if (!GetDeviceFlags(reader, head.deviceTypeCount, &status->types))
        return CTRL_DECODE__MALFORMED;
    uint32_t length;
    // The position of these fields depends on the flag arrays before them. Running out of bytes
    // here is reported as short, whereas a count or length that the body cannot hold is malformed.
    if (!reader.Get(&status->summary) || !reader.Get(&status->nodeId) || !reader.Get(&status->errorCode) ||
        !reader.Get(&length))
        return CTRL_DECODE__SHORT;
    // The text and its NUL; the NUL's place is forced, whatever byte stands there.
    if (uint64_t(length) + 1 > reader.Remaining())
        return CTRL_DECODE__MALFORMED;
    status->errorText = FieldText(reinterpret_cast<const char*>(reader.Here()), length);
    return CTRL_DECODE__OK;
}

bool CtrlEncodeNodeConfig(const CtrlNodeConfig& config, std::vector<uint8_t>* out)
{
    CTRL_PACKET__RESPONSE_CONFIG head{};
    // Both checks come before the first append, so a refused configuration leaves the output as it
    // was.
    if (!PutField(head.clusterName, config.clusterName) ||
        config.rows.size() >= kU32Max / sizeof(CTRL_PACKET__CONFIG_TYPE_ROW))
        return false;
    head.streamAddress = config.streamAddress;
    head.version = config.version;
    head.nodeCount = config.nodeCount;
    head.deviceTypeCount = uint32_t(config.rows.size());
    Put(out, head);
    PutBytes(out, config.rows.data(), config.rows.size() * sizeof(CTRL_PACKET__CONFIG_TYPE_ROW));
    return true;
}

CTRL_DECODE_RESULT CtrlDecodeNodeConfig(const void* body, uint64_t size, CtrlNodeConfig* config)
{
    Reader reader(body, size);
    CTRL_PACKET__RESPONSE_CONFIG head;
    if (!reader.Get(&head))
        return CTRL_DECODE__SHORT;
    // Needed before clusterName is copied into a string at the end. The rows are read before the
    // other members are set, so a malformed table leaves those members unchanged.
    CtrlTerminateStrings(head);
    if (!GetConfigRows(reader, head.deviceTypeCount, &config->rows))
        return CTRL_DECODE__MALFORMED;
    config->streamAddress = head.streamAddress;
    config->version = head.version;
    config->nodeCount = head.nodeCount;
    config->clusterName = head.clusterName;
    return CTRL_DECODE__OK;
}

bool CtrlEncodeClusterConfig(const CtrlClusterConfig& config, std::vector<uint8_t>* out)
{
    // Built like the node configuration, but this head is filled with only the node count, the row
    // count and the cluster name.
    CTRL_PACKET__RESPONSE_CLUSTER_CONFIG head{};
    if (!PutField(head.clusterName, config.clusterName) ||
        config.rows.size() >= kU32Max / sizeof(CTRL_PACKET__CONFIG_TYPE_ROW))
        return false;
    head.nodeCount = config.nodeCount;
    head.deviceTypeCount = uint32_t(config.rows.size());
    Put(out, head);
    PutBytes(out, config.rows.data(), config.rows.size() * sizeof(CTRL_PACKET__CONFIG_TYPE_ROW));
    return true;
}

CTRL_DECODE_RESULT CtrlDecodeClusterConfig(const void* body, uint64_t size, CtrlClusterConfig* config)
{
    Reader reader(body, size);
    CTRL_PACKET__RESPONSE_CLUSTER_CONFIG head;
    if (!reader.Get(&head))
        return CTRL_DECODE__SHORT;
    CtrlTerminateStrings(head);
    if (!GetConfigRows(reader, head.deviceTypeCount, &config->rows))
        return CTRL_DECODE__MALFORMED;
    config->nodeCount = head.nodeCount;
    config->clusterName = head.clusterName;
    return CTRL_DECODE__OK;
}

bool CtrlEncodeClusterStatus(const CtrlClusterStatus& status, std::vector<uint8_t>* out)
{
    if (status.types.size() >= kU32Max || status.nodes.size() >= kU32Max || status.errors.size() >= kU32Max)
        return false;
    // Error texts are checked up front because the loop that appends them has no failure path.
    for (const CtrlErrorEntry& entry : status.errors)
        if (entry.text.size() >= kU32Max || entry.text.find('\0') != std::string::npos)
            return false;
    Rollback rollback(out);
    Put(out, CTRL_PACKET__RESPONSE_STATUS{status.head, uint32_t(status.types.size())});
    // This is the only step that can fail after output has begun; from here on the encoder just
    // appends.
    if (!PutDeviceFlags(status.types, out))
        return rollback.Fail();
    Put(out, uint32_t(status.nodes.size()));
    PutBytes(out, status.nodes.data(), status.nodes.size() * sizeof(CLUSTER_NODE_ENTRY));
    Put(out, status.summary);
    Put(out, uint32_t(status.errors.size()));
    for (const CtrlErrorEntry& entry : status.errors)
        CtrlAppendErrorEntry(entry.id, entry.code, entry.text.c_str(), uint32_t(entry.text.size()), out);
    return true;
}

// The body holds four consecutive parts: flags per type, node table, summary and error list. Each
// has a variable size or follows one that has, so they must be read in this order. The status may
// be partly filled when the result is not OK.
CTRL_DECODE_RESULT CtrlDecodeClusterStatus(const void* body, uint64_t size, CtrlClusterStatus* status)
{
    Reader reader(body, size);
    CTRL_PACKET__RESPONSE_STATUS head;
    if (!reader.Get(&head))
        return CTRL_DECODE__SHORT;
    status->head = head.head;
    if (!GetDeviceFlags(reader, head.deviceTypeCount, &status->types))
        return CTRL_DECODE__MALFORMED;
    uint32_t nodeCount;
    if (!reader.Get(&nodeCount))
        return CTRL_DECODE__SHORT;
    if (uint64_t(nodeCount) * sizeof(CLUSTER_NODE_ENTRY) > reader.Remaining())
        return CTRL_DECODE__MALFORMED;
    status->nodes.resize(nodeCount);
    if (nodeCount)
        reader.Bytes(status->nodes.data(), uint64_t(nodeCount) * sizeof(CLUSTER_NODE_ENTRY));
    uint32_t errorCount;
    if (!reader.Get(&status->summary) || !reader.Get(&errorCount))
        return CTRL_DECODE__SHORT;
    // An entry with an empty text is the smallest possible one, so its size gives the upper bound
    // for a believable count.
    if (uint64_t(errorCount) * CtrlErrorEntryWireSize(0) > reader.Remaining())
        return CTRL_DECODE__MALFORMED;
    status->errors.assign(errorCount, CtrlErrorEntry{});
    for (CtrlErrorEntry& entry : status->errors)
    {
        CTRL_ERROR_ENTRY__HEADER entryHead;
        if (!reader.Get(&entryHead))
            return CTRL_DECODE__MALFORMED;
        // The extra byte is the NUL behind the text, which the announced length does not include.
        if (uint64_t(entryHead.length) + 1 > reader.Remaining())
            return CTRL_DECODE__MALFORMED;
        entry.id = entryHead.id;
        entry.code = entryHead.code;
        entry.text = FieldText(reinterpret_cast<const char*>(reader.Here()), entryHead.length);
        // The text was read in place without moving the reader, so text and NUL must be skipped to
        // reach the next entry head.
        reader.Skip(uint64_t(entryHead.length) + 1);
    }
    return CTRL_DECODE__OK;
}

bool CtrlEncodeLog(const std::vector<CtrlLogEntry>& entries, std::vector<uint8_t>* out)
{
    // Texts of kU32Max characters are refused because the length written below is one larger and
    // has to fit in 32 bits.
    for (const CtrlLogEntry& entry : entries)
        if (entry.text.size() >= kU32Max || entry.text.find('\0') != std::string::npos)
            return false;
    for (const CtrlLogEntry& entry : entries)
    {
        // The length counts the NUL, so "abc" is announced as 4. CtrlDecodeLog takes that 1 off
        // again.
        Put(out, CTRL_PACKET__RESPONSE_LOG{entry.nodeId, uint32_t(entry.text.size() + 1)});
        PutCString(out, entry.text);
    }
    return true;
}

CTRL_DECODE_RESULT CtrlDecodeLog(const void* body, uint64_t size, std::vector<CtrlLogEntry>* entries)
{
    Reader reader(body, size);
    entries->clear();
    // No entry count is sent; entries run to the end of the body. An empty body is therefore a
    // valid empty log, while a cut entry is malformed.
    while (reader.Remaining())
    {
        CTRL_PACKET__RESPONSE_LOG head;
        if (!reader.Get(&head))
            return CTRL_DECODE__MALFORMED;
        // Compared without adding 1, because the announced length already includes the NUL.
        if (head.length > reader.Remaining())
            return CTRL_DECODE__MALFORMED;
        // The text ends with its NUL inside the announced length; a missing NUL is forced.
        entries->push_back(CtrlLogEntry{
            head.nodeId, FieldText(reinterpret_cast<const char*>(reader.Here()), head.length ? head.length - 1 : 0)});
        reader.Skip(head.length);
    }
    return CTRL_DECODE__OK;
}

bool CtrlEncodeNameList(const std::vector<std::string>& names, std::vector<uint8_t>* out)
{
    // Names are checked one by one while writing, so a name that is too long must also remove the
    // entries written before it.
    Rollback rollback(out);
    for (const std::string& name : names)
    {
        CTRL_PACKET__RESPONSE_DEVICE_PARAMETERS_LOAD_LIST entry{};
        if (!PutField(entry.name, name))
            return rollback.Fail();
        Put(out, entry);
    }
    return true;
}

CTRL_DECODE_RESULT CtrlDecodeNameList(const void* body, uint64_t size, std::vector<std::string>* names)
{
    Reader reader(body, size);
    names->clear();
    CTRL_PACKET__RESPONSE_DEVICE_PARAMETERS_LOAD_LIST entry;
    // Reading stops at the first record that is not complete, so a trailing fragment is dropped
    // and the result is still OK.
    while (reader.Get(&entry))
    {
        CtrlTerminateStrings(entry);
        names->push_back(entry.name);
    }
    return CTRL_DECODE__OK;
}

bool CtrlEncodePathList(const std::vector<std::string>& paths, std::vector<uint8_t>* out)
{
    // An empty path is refused because an empty string marks the end of the list, and the paths
    // after it would be lost.
    for (const std::string& path : paths)
        if (path.empty() || path.find('\0') != std::string::npos)
            return false;
    for (const std::string& path : paths)
        PutCString(out, path);
    // The extra NUL is the end mark: "a" and "bc" become a, NUL, b, c, NUL, NUL, which is 6 bytes.
    // An empty list is a single NUL.
    out->push_back(0);
    return true;
}

CTRL_DECODE_RESULT CtrlDecodePathList(const void* body, uint64_t size, std::vector<std::string>* paths)
{
    Reader reader(body, size);
    paths->clear();
    std::string path;
    while (reader.Remaining())
    {
        if (!reader.CString(&path))
            return CTRL_DECODE__MALFORMED;
        // Whatever follows the end mark is ignored. A body that ends after a complete path without
        // the mark is accepted too, since the loop then runs out of bytes.
        if (path.empty())
            break;
        paths->push_back(path);
    }
    return CTRL_DECODE__OK;
}

bool CtrlEncodePath(const std::string& path, std::vector<uint8_t>* out)
{
    CTRL_PACKET__PATH packet{};
    if (!PutField(packet.path, path))
        return false;
    Put(out, packet);
    return true;
}

CTRL_DECODE_RESULT CtrlDecodePath(const void* body, uint64_t size, std::string* path)
{
    CTRL_PACKET__PATH packet;
    const CTRL_DECODE_RESULT result = CtrlDecodeFixed(body, size, &packet);
    // The caller's string is assigned only on success, so it keeps its old value when decoding
    // fails.
    if (result == CTRL_DECODE__OK)
        *path = packet.path;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Datagrams and data stream

CTRL_PACKET__DISCOVERY CtrlMakeDiscovery(const char (&identity)[32], const std::string& clusterName)
{
    CTRL_PACKET__DISCOVERY packet{};
    std::memcpy(packet.identity, identity, sizeof(packet.identity));
    // A cluster name that is too long is cut here without an error, while the configuration
    // encoders refuse it. A sender and receiver comparing names must allow for that.
    CtrlCopyString(packet.clusterName, sizeof(packet.clusterName), clusterName);
    return packet;
}

CTRL_PACKET__RECOVERY CtrlMakeRecovery(uint32_t code)
{
    CTRL_PACKET__RECOVERY packet{};
    std::memcpy(packet.identity, szRecoverySignature, sizeof(packet.identity));
    packet.code = code;
    return packet;
}

bool CtrlIsNodeDiscovery(const CTRL_PACKET__DISCOVERY& packet)
{
    // The whole identity field is compared as raw bytes, so bytes after a NUL in it count as well.
    return std::memcmp(packet.identity, szNodeDiscoverySignature, sizeof(packet.identity)) == 0;
}

bool CtrlIsClientDiscovery(const CTRL_PACKET__DISCOVERY& packet)
{
    return std::memcmp(packet.identity, szClientDiscoverySignature, sizeof(packet.identity)) == 0;
}

bool CtrlIsRecovery(const CTRL_PACKET__RECOVERY& packet)
{
    // Only the leading CTRL_RECOVERY_COMPARE_LENGTH bytes decide the match, although
    // CtrlMakeRecovery fills the whole identity field.
    return std::memcmp(packet.identity, szRecoverySignature, CTRL_RECOVERY_COMPARE_LENGTH) == 0;
}

// Validates the prefix alone; it does not check that the header and data it announces have
// arrived. The prefix is also filled when the result is malformed, so its lengths may be used only
// after OK.
CTRL_DECODE_RESULT CtrlDecodeStreamPrefix(const void* data, uint64_t size, uint32_t maxData,
                                          STREAM_PACKET_PREFIX* prefix)
{
    Reader reader(data, size);
    if (!reader.Get(prefix))
        return CTRL_DECODE__SHORT;
    // Each known type has one exact header length, so a new packet type needs its own case here or
    // it is rejected.
    switch (prefix->type)
    {
    case STREAM_PACKET__FRAME:
        if (prefix->headerLength != sizeof(STREAM_FRAME_HEADER))
            return CTRL_DECODE__MALFORMED;
        break;
    case STREAM_PACKET__TELEMETRY:
        if (prefix->headerLength != sizeof(STREAM_TELEMETRY_HEADER))
            return CTRL_DECODE__MALFORMED;
        break;
    default: return CTRL_DECODE__MALFORMED;
    }
    // The caller's limit is inclusive: a dataLength equal to maxData passes. It must be applied
    // before the length is used to size a buffer.
    return prefix->dataLength <= maxData ? CTRL_DECODE__OK : CTRL_DECODE__MALFORMED;
}

void CtrlEncodeStreamPacketHead(const NETWORK_STREAM_PACKET_DESC& desc, std::vector<uint8_t>* out)
{
    // Copies prefix and header in one run from the start of the descriptor, so the header must
    // directly follow the prefix in that structure. The minimum stops an excessive headerLength
    // from extending the copy past STREAM_HEADER_MAX header bytes. The packet's data is not
    // appended here.
    PutBytes(out, &desc, sizeof(STREAM_PACKET_PREFIX) + std::min<uint32_t>(desc.headerLength, STREAM_HEADER_MAX));
}
