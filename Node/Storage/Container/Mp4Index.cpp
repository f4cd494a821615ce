#include "Node/Storage/Container/Mp4Index.h"

#include <cstring>

#include "Node/Storage/Container/MediaContainer.h"

namespace
{

using Mp4Index::Box;

// NAL unit types of the parameter sets.
constexpr unsigned H264_SPS = 7, H264_PPS = 8;
constexpr unsigned H265_VPS = 32, H265_SPS = 33, H265_PPS = 34;
// A visual sample entry's fields before its child boxes.
constexpr uint64_t VisualSampleEntryFields = 78;
// avcC: version, profile, compatibility, level, NAL length size, SPS count; hvcC: 22 bytes of
// configuration, then the count of its unit arrays.
constexpr uint64_t AvcConfigurationHead = 6;
constexpr uint64_t HevcConfigurationHead = 23;

uint64_t Be(const uint8_t* at, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | at[i];
    return value;
}

// The unit at *at with its 16-bit length in front, moved past; false when it is cut.
bool NextUnit(const uint8_t* data, uint64_t* at, uint64_t end, const uint8_t** unit, uint64_t* length)
{
    if (end - *at < 2 || Be(data + *at, 2) > end - *at - 2)
        return false;
    *length = Be(data + *at, 2);
    *unit = data + *at + 2;
    *at += 2 + *length;
    return true;
}

// Copies one unit into its field of the codec information: of its type and not too long.
bool TakeUnit(const uint8_t* unit, uint64_t length, unsigned wanted, bool hevc, uint16_t* fieldLength, uint8_t* field,
              unsigned capacity)
{
    if (length == 0 || length > capacity)
        return false;
    const unsigned type = hevc ? (unit[0] >> 1) & 0x3Fu : unit[0] & 0x1Fu;
    if (type != wanted)
        return false;
    std::memcpy(field, unit, length);
    *fieldLength = static_cast<uint16_t>(length);
    return true;
}

// A configuration box of version 1 at least as long as its fixed head.
bool IsConfiguration(const uint8_t* data, const Box& box, uint64_t head)
{
    return box.end - box.payload >= head && data[box.payload] == 1;
}

// avcC: the first SPS and the first PPS.
bool ReadAvcConfiguration(const uint8_t* data, const Box& box, COMPRESSION_CODEC_INFO* sets, const char** why)
{
    uint64_t at = box.payload;
    const uint64_t end = box.end;
    if (!IsConfiguration(data, box, AvcConfigurationHead))
    {
        *why = "its avcC box is not a version 1 configuration";
        return false;
    }
    const uint8_t* unit = nullptr;
    uint64_t length = 0;
    const uint64_t spsCount = data[at + 5] & 0x1Fu;
    at += AvcConfigurationHead;
    for (uint64_t i = 0; i < spsCount; ++i)
    {
        if (!NextUnit(data, &at, end, &unit, &length))
        {
            *why = "an SPS is cut";
            return false;
        }
        // The lengths of the packed record are written through copies, never through pointers into it.
        uint16_t taken = 0;
        if (i == 0 && !TakeUnit(unit, length, H264_SPS, false, &taken, sets->SPS, CODEC_INFO_SPS_MAX))
        {
            *why = "its first SPS is not an SPS of at most 1,024 bytes";
            return false;
        }
        if (i == 0)
            sets->SPSLength = taken;
    }
    const uint64_t ppsCount = at < end ? data[at++] : 0;
    for (uint64_t i = 0; i < ppsCount; ++i)
    {
        if (!NextUnit(data, &at, end, &unit, &length))
        {
            *why = "a PPS is cut";
            return false;
        }
        uint16_t taken = 0;
        if (i == 0 && !TakeUnit(unit, length, H264_PPS, false, &taken, sets->PPS, CODEC_INFO_PPS_MAX))
        {
            *why = "its first PPS is not a PPS of at most 256 bytes";
            return false;
        }
        if (i == 0)
            sets->PPSLength = taken;
    }
    if (sets->SPSLength == 0 || sets->PPSLength == 0)
    {
        *why = "its avcC box lacks the SPS or the PPS";
        return false;
    }
    return true;
}

// hvcC: the first VPS, SPS and PPS of its unit arrays.
bool ReadHevcConfiguration(const uint8_t* data, const Box& box, COMPRESSION_CODEC_INFO* sets, const char** why)
{
    uint64_t at = box.payload;
    const uint64_t end = box.end;
    if (!IsConfiguration(data, box, HevcConfigurationHead))
    {
        *why = "its hvcC box is not a version 1 configuration";
        return false;
    }
    const uint64_t arrays = data[at + HevcConfigurationHead - 1];
    at += HevcConfigurationHead;
    for (uint64_t a = 0; a < arrays; ++a)
    {
        if (end - at < 3)
        {
            *why = "a unit array is cut";
            return false;
        }
        const unsigned type = data[at] & 0x3Fu;
        const uint64_t units = Be(data + at + 1, 2);
        at += 3;
        // The set's length is read and written as a copy, never through a pointer into the packed record.
        uint16_t length = 0;
        uint8_t* field = nullptr;
        unsigned capacity = 0;
        if (type == H265_VPS)
            length = sets->VPSLength, field = sets->VPS, capacity = CODEC_INFO_VPS_MAX;
        else if (type == H265_SPS)
            length = sets->SPSLength, field = sets->SPS, capacity = CODEC_INFO_SPS_MAX;
        else if (type == H265_PPS)
            length = sets->PPSLength, field = sets->PPS, capacity = CODEC_INFO_PPS_MAX;
        for (uint64_t u = 0; u < units; ++u)
        {
            const uint8_t* unit = nullptr;
            uint64_t unitLength = 0;
            if (!NextUnit(data, &at, end, &unit, &unitLength))
            {
                *why = "a parameter set is cut";
                return false;
            }
            // The first unit of each kind counts; other units (SEI) and repeated sets stay out.
            if (field && length == 0 && !TakeUnit(unit, unitLength, type, true, &length, field, capacity))
            {
                *why = "a parameter set is not of its array's type or too long";
                return false;
            }
        }
        if (type == H265_VPS)
            sets->VPSLength = length;
        else if (type == H265_SPS)
            sets->SPSLength = length;
        else if (type == H265_PPS)
            sets->PPSLength = length;
    }
    if (sets->VPSLength == 0 || sets->SPSLength == 0 || sets->PPSLength == 0)
    {
        *why = "its hvcC box lacks the VPS, the SPS or the PPS";
        return false;
    }
    return true;
}

}  // namespace

bool Mp4Index::BoxAt(const uint8_t* data, uint64_t at, uint64_t end, Box* box)
{
    if (at > end || end - at < 8)
        return false;
    uint64_t size = Be(data + at, 4);
    uint64_t header = 8;
    if (size == 1)
    {
        if (end - at < 16)
            return false;
        size = Be(data + at + 8, 8);
        header = 16;
    }
    const uint64_t length = size ? size : end - at;  // 0: to the end of what holds it
    if (length < header)
        return false;
    box->type = data + at + 4;
    box->start = at;
    box->payload = at + header;
    box->size = size;
    box->whole = length <= end - at;
    box->end = box->whole ? at + length : end;
    return true;
}

bool Mp4Index::FindBox(const uint8_t* data, uint64_t begin, uint64_t end, const char* type, Box* found)
{
    Box box;
    for (uint64_t at = begin; BoxAt(data, at, end, &box); at = box.end)
    {
        if (IsType(box, type))
        {
            *found = box;
            return true;
        }
        if (!box.whole)
            return false;
    }
    return false;
}

bool Mp4Index::IsType(const Box& box, const char* type)
{
    return box.type && std::memcmp(box.type, type, 4) == 0;
}

bool Mp4Index::MediaDataEnd(const uint8_t* head, uint64_t size, uint64_t at, uint64_t* end)
{
    // Whole boxes up to the last one, whose header ends the bytes.
    Box box;
    for (uint64_t offset = 0; BoxAt(head, offset, size, &box); offset = box.end)
    {
        if (box.payload == size)
        {
            if (!IsType(box, "mdat") || box.size == 0 || at > UINT64_MAX - box.start ||
                box.size > UINT64_MAX - (at + box.start))
                return false;
            *end = at + box.start + box.size;
            return true;
        }
        if (!box.whole)
            return false;
    }
    return false;
}

bool Mp4Index::IsIndex(const uint8_t* bytes, uint64_t size, uint64_t rest)
{
    Box box;
    return BoxAt(bytes, 0, size, &box) && IsType(box, "moov") && (box.size == rest || box.size == 0);
}

uint64_t Mp4Index::FindIndexAtEnd(const uint8_t* bytes, uint64_t size)
{
    Box box;
    for (uint64_t at = 0; size >= 8 && at <= size - 8; ++at)
        if (std::memcmp(bytes + at + 4, "moov", 4) == 0 && BoxAt(bytes, at, size, &box) && box.whole && box.end == size)
            return at;
    return size;
}

bool Mp4Index::ReadParameterSets(const uint8_t* index, uint64_t size, uint8_t compression, COMPRESSION_CODEC_INFO* sets,
                                 const char** why)
{
    std::memset(sets, 0, sizeof(*sets));
    const bool hevc = compression == COMPRESSION_TYPE_H265;
    if (!index || (compression != COMPRESSION_TYPE_H264 && !hevc))
    {
        *why = "the stream is not H.264 or H.265";
        return false;
    }
    // moov / trak / mdia / minf / stbl / stsd: the path to the sample description.
    Box box;
    if (!BoxAt(index, 0, size, &box) || !IsType(box, "moov"))
    {
        *why = "it is not an index";
        return false;
    }
    for (const char* type : {"trak", "mdia", "minf", "stbl", "stsd"})
        if (!FindBox(index, box.payload, box.end, type, &box))
        {
            *why = "it holds no sample description";
            return false;
        }
    // stsd: version and flags, the entry count, then the entries; the first describes the frames.
    Box entry;
    if (box.end - box.payload < 8 || Be(index + box.payload + 4, 4) == 0 ||
        !BoxAt(index, box.payload + 8, box.end, &entry) ||
        (!IsType(entry, hevc ? "hev1" : "avc1") && !IsType(entry, hevc ? "hvc1" : "avc3")))
    {
        *why = hevc ? "it describes no H.265 frames" : "it describes no H.264 frames";
        return false;
    }
    Box configuration;
    if (entry.end - entry.payload < VisualSampleEntryFields ||
        !FindBox(index, entry.payload + VisualSampleEntryFields, entry.end, hevc ? "hvcC" : "avcC", &configuration) ||
        !configuration.whole)
    {
        *why = hevc ? "it holds no whole hvcC box" : "it holds no whole avcC box";
        return false;
    }
    const bool read = hevc ? ReadHevcConfiguration(index, configuration, sets, why)
                           : ReadAvcConfiguration(index, configuration, sets, why);
    if (!read)
        std::memset(sets, 0, sizeof(*sets));
    return read;
}
