// Media list (203), media information (204) and device-map blocks.
#include "Protocol/CtrlMediaBodies.h"

#include <cstring>

#include "Protocol/CtrlWire.h"

using namespace ctrlwire;

namespace
{

constexpr uint64_t kHeaderSize = sizeof(MEDIA_LIST_ENTRY_HEADER);

// Takes the packed header: its device information may lie unaligned and is never pointed at.
void TerminateNames(DEVICE_METADATA_HEADER* header)
{
    // A name that fills its whole array has no NUL, so the last byte is overwritten to keep string
    // reads inside the field.
    header->DeviceInfo.Name[sizeof(header->DeviceInfo.Name) - 1] = 0;
    header->DeviceInfo.Model[sizeof(header->DeviceInfo.Model) - 1] = 0;
    header->DeviceInfo.SerialNumber[sizeof(header->DeviceInfo.SerialNumber) - 1] = 0;
}

bool ValidText(const std::string& text, uint64_t maxLength)
{
    // A NUL inside the text would end it early for the reader, and the rest would be taken for the
    // next field.
    return text.size() <= maxLength && text.find('\0') == std::string::npos;
}

// The fields of one record after its 32-byte header; they must fill the record exactly.
bool DecodeFields(const uint8_t* fields, uint64_t size, uint32_t level, CtrlMediaListRecord* record)
{
    Reader reader(fields, size);
    switch (level)
    {
    // A location has no fields, so the final check accepts it only with a record length of exactly
    // 32.
    case 0: break;
    case 1:
        if (!reader.CString(&record->name))
            return false;
        break;
    case 2:
        if (!reader.Get(&record->word) || !reader.CString(&record->name) || !reader.Get(&record->time))
            return false;
        break;
    // Only level 3 gets here, because DecodeList refuses records of deeper levels before it calls
    // this.
    default:
        if (!reader.Get(&record->word) || !reader.CString(&record->name) || !reader.Get(&record->time) ||
            !reader.Get(&record->durationUs) || !reader.CString(&record->notes))
            return false;
        break;
    }
    return reader.Remaining() == 0;
}

// One list of `level` from data + *position up to `end`; *position ends after its level-end record.
CTRL_DECODE_RESULT DecodeList(const uint8_t* data, uint64_t* position, uint64_t end, uint32_t level,
                              std::vector<CtrlMediaListRecord>* records)
{
    while (true)
    {
        // The subtraction cannot wrap: the position starts inside the body and moves only by
        // lengths already checked against `end`.
        if (end - *position < kHeaderSize)
            return CTRL_DECODE__MALFORMED;
        MEDIA_LIST_ENTRY_HEADER header;
        // Names of any length precede later records, so a header may lie unaligned and is copied
        // out.
        std::memcpy(&header, data + *position, sizeof(header));
        // Tested before the level, so an empty list, its level end alone, is accepted even one
        // level below the scenes.
        if (header.recordLength == 0)
        {
            *position += kHeaderSize;
            return CTRL_DECODE__OK;
        }
        // These checks give 32 <= recordLength <= totalLength <= bytes left, which the subtraction
        // and the child bounds below rely on. The level test also limits how deep the recursion
        // goes.
        if (level >= CTRL_MEDIA_LIST_LEVELS || header.recordLength < kHeaderSize ||
            header.totalLength < header.recordLength || header.totalLength > end - *position)
            return CTRL_DECODE__MALFORMED;
        CtrlMediaListRecord record;
        record.level = level;
        record.key = header.key;
        if (!DecodeFields(data + *position + kHeaderSize, header.recordLength - kHeaderSize, level, &record))
            return CTRL_DECODE__MALFORMED;
        // Equal lengths mean no child list, not even a level end. A location holding one media
        // named "A" has record length 32 and total length 32 + 34 + 32 = 98.
        if (header.totalLength != header.recordLength)
        {
            uint64_t child = *position + header.recordLength;
            const uint64_t childEnd = *position + header.totalLength;
            const CTRL_DECODE_RESULT result = DecodeList(data, &child, childEnd, level + 1, &record.children);
            if (result != CTRL_DECODE__OK)
                return result;
            // The child list's level end must fall exactly on the end that the total length
            // promised.
            if (child != childEnd)
                return CTRL_DECODE__MALFORMED;
        }
        records->push_back(std::move(record));
        *position += header.totalLength;
    }
}

// Appends one list and its level end, recursing for children. A refusal may leave half-written
// records behind, which CtrlEncodeMediaList cuts off.
bool EncodeList(const std::vector<CtrlMediaListRecord>& records, uint32_t level, uint8_t levelEndFill,
                std::vector<uint8_t>* out)
{
    for (const CtrlMediaListRecord& record : records)
    {
        if (level >= CTRL_MEDIA_LIST_LEVELS || (level == CTRL_MEDIA_LIST_LEVELS - 1 && !record.children.empty()))
            return false;
        if (!ValidText(record.name, CTRL_MEDIA_NAME_MAX) || !ValidText(record.notes, CTRL_MEDIA_NOTES_MAX))
            return false;
        // Kept as an offset, since appending may reallocate the vector and would leave a pointer
        // dangling.
        const size_t start = out->size();
        MEDIA_LIST_ENTRY_HEADER header{};
        header.key = record.key;
        // Holds the place of the header; the lengths are known only after the fields and children
        // are written.
        Put(out, header);
        if (level >= 2)
            Put(out, record.word);
        if (level >= 1)
            PutCString(out, record.name);
        if (level >= 2)
            Put(out, record.time);
        if (level >= 3)
        {
            Put(out, record.durationUs);
            PutCString(out, record.notes);
        }
        // Taken before the children are appended, so that it covers this record's header and
        // fields alone.
        header.recordLength = out->size() - start;
        if (!record.children.empty() && !EncodeList(record.children, level + 1, levelEndFill, out))
            return false;
        header.totalLength = out->size() - start;
        std::memcpy(out->data() + start, &header, sizeof(header));
    }
    // The level-end record: 16 zero bytes, which make its record length read 0, then 16 bytes of
    // fill for the key.
    out->resize(out->size() + kHeaderSize / 2, 0);
    out->resize(out->size() + kHeaderSize / 2, levelEndFill);
    return true;
}

}  // namespace

uint64_t CtrlMediaInfoEntryLength(const void* body, uint64_t size, uint64_t offset)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(body);
    // `offset > size` is tested first so that `size - offset` cannot wrap.
    if (!bytes || offset > size || size - offset < CTRL_MEDIA_INFO_ENTRY_HEAD)
        return 0;
    uint32_t tailLength;
    std::memcpy(&tailLength, bytes + offset + 8 + offsetof(DEVICE_METADATA_HEADER, TailLength), sizeof(tailLength));
    // The path follows the tail, wherever the tail's length puts it.
    const uint64_t path = offset + CTRL_MEDIA_INFO_ENTRY_HEAD + uint64_t(tailLength);
    // The path offset is summed in 64 bits, so a huge tail length ends here instead of wrapping
    // back into the body.
    if (path >= size)
        return 0;
    const void* nul = std::memchr(bytes + path, 0, size - path);
    if (!nul)
        return 0;
    // Counts from the entry's start through the NUL: a tail of 60 bytes and the path "a" give 340
    // + 60 + 2 = 402.
    return uint64_t(static_cast<const uint8_t*>(nul) - (bytes + offset)) + 1;
}

uint64_t CtrlDeviceMapBlockLength(const void* body, uint64_t size, uint64_t offset)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(body);
    if (!bytes || offset > size || size - offset < sizeof(DEVICE_MAP_BLOCK_HEADER))
        return 0;
    DEVICE_MAP_BLOCK_HEADER header;
    std::memcpy(&header, bytes + offset, sizeof(header));
    // Widened before adding so that a large payload size cannot wrap. A payload of 100 gives 140,
    // and with only 139 bytes left the result is 0.
    const uint64_t length = sizeof(header) + uint64_t(header.payloadSize);
    return length <= size - offset ? length : 0;
}

bool CtrlEncodeMediaList(const CtrlMediaList& list, uint8_t levelEndFill, std::vector<uint8_t>* out)
{
    const size_t start = out->size();
    Put(out, list.summary);
    if (!EncodeList(list.locations, 0, levelEndFill, out))
    {
        // Takes back the summary and any partial list, so that `out` keeps only what it held
        // before the call.
        out->resize(start);
        return false;
    }
    return true;
}

CTRL_DECODE_RESULT CtrlDecodeMediaList(const void* body, uint64_t size, CtrlMediaList* list)
{
    Reader reader(body, size);
    // The least body is the 12-byte summary and one 32-byte level end. Passing this also keeps the
    // start position of 12 inside the body for DecodeList.
    if (size < CTRL_MEDIA_LIST_MIN || !reader.Get(&list->summary))
        return CTRL_DECODE__SHORT;
    list->locations.clear();
    uint64_t position = CTRL_MEDIA_LIST_HEAD;
    const CTRL_DECODE_RESULT result =
        DecodeList(static_cast<const uint8_t*>(body), &position, size, 0, &list->locations);
    if (result != CTRL_DECODE__OK)
        return result;
    // Bytes after the top level's end make the body malformed. After a failure the list may hold
    // the records decoded so far.
    return position == size ? CTRL_DECODE__OK : CTRL_DECODE__MALFORMED;
}

bool CtrlEncodeMediaInfo(const CtrlMediaInfo& info, std::vector<uint8_t>* out)
{
    if (info.entries.size() >= kU32Max)
        return false;
    // The decoder finds the path by TailLength and its end by the first NUL, so a mismatch in
    // either would shift everything after it.
    for (const CtrlMediaInfoEntry& entry : info.entries)
        if (entry.tail.size() != entry.header.TailLength || entry.path.find('\0') != std::string::npos)
            return false;
    // The length function gives 0 for a truncated block, so a map that holds bytes must be exactly
    // one whole block.
    if (info.hasDeviceMap &&
        CtrlDeviceMapBlockLength(info.deviceMap.data(), info.deviceMap.size(), 0) != info.deviceMap.size())
        return false;
    Put(out, uint32_t(info.entries.size()));
    for (const CtrlMediaInfoEntry& entry : info.entries)
    {
        Put(out, entry.deviceType);
        Put(out, entry.deviceNumber);
        Put(out, entry.header);
        PutBytes(out, entry.tail.data(), entry.tail.size());
        PutCString(out, entry.path);
    }
    if (info.hasDeviceMap)
        PutBytes(out, info.deviceMap.data(), info.deviceMap.size());
    return true;
}

CTRL_DECODE_RESULT CtrlDecodeMediaInfo(const void* body, uint64_t size, CtrlMediaInfo* info)
{
    Reader reader(body, size);
    uint32_t count;
    if (!reader.Get(&count))
        return CTRL_DECODE__SHORT;
    // Every entry takes at least its head and the NUL of its path.
    if (uint64_t(count) * (CTRL_MEDIA_INFO_ENTRY_HEAD + 1) > reader.Remaining())
        return CTRL_DECODE__MALFORMED;
    // The check above keeps this allocation in proportion to the body: a count of 3 needs at least
    // 3 * 341 = 1023 bytes.
    info->entries.assign(count, CtrlMediaInfoEntry{});
    for (CtrlMediaInfoEntry& entry : info->entries)
    {
        // Proves that head, tail and terminated path lie in the body, which is why the results of
        // the reads below are not tested.
        if (!CtrlMediaInfoEntryLength(body, size, reader.Position()))
            return CTRL_DECODE__MALFORMED;
        reader.Get(&entry.deviceType);
        reader.Get(&entry.deviceNumber);
        reader.Get(&entry.header);
        TerminateNames(&entry.header);
        entry.tail.resize(entry.header.TailLength);
        reader.Bytes(entry.tail.data(), entry.tail.size());
        reader.CString(&entry.path);
    }
    info->hasDeviceMap = false;
    info->deviceMap.clear();
    // Nothing left after the entries is valid and leaves hasDeviceMap false.
    if (!reader.Remaining())
        return CTRL_DECODE__OK;
    const uint64_t length = CtrlDeviceMapBlockLength(body, size, reader.Position());
    // A block that is cut short gives 0 and one followed by extra bytes gives less than the rest;
    // both are refused.
    if (length != reader.Remaining())
        return CTRL_DECODE__MALFORMED;
    info->hasDeviceMap = true;
    info->deviceMap.assign(reader.Here(), reader.Here() + length);
    return CTRL_DECODE__OK;
}
