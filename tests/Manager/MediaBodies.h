// Builders of the nodes' media bodies (203 trees, 204 entries, device-map blocks) for the merger tests
// and the merger fuzz target. A body that cannot be encoded comes out empty.
#pragma once

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "Protocol/CtrlMediaBodies.h"

namespace mergetest
{

// Joins the parts in the order given with nothing between them, so an empty part leaves no trace.
inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const std::vector<uint8_t>& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Data1 alone keeps keys distinct for different n; the other two fields hold only its low bits.
// Guid(0x12345) has Data1 0x10012345, Data2 0x2345 and a last byte of 0x45.
inline GUID Guid(uint32_t n)
{
    GUID guid{};
    guid.Data1 = 0x10000000u + n;
    guid.Data2 = uint16_t(n);
    guid.Data4[7] = uint8_t(n);
    return guid;
}

inline CtrlMediaListRecord Location(uint32_t location, std::vector<CtrlMediaListRecord> media)
{
    CtrlMediaListRecord record;
    // A location's key is its number, not a Guid(): the number's four bytes overlay the start of
    // the key and the rest keeps its default.
    std::memcpy(&record.key, &location, sizeof(location));
    record.children = std::move(media);
    return record;
}

inline CtrlMediaListRecord Media(uint32_t id, const std::string& name, std::vector<CtrlMediaListRecord> recordings)
{
    CtrlMediaListRecord record;
    record.key = Guid(id);
    record.name = name;
    record.children = std::move(recordings);
    return record;
}

inline CtrlMediaListRecord Recording(uint32_t id, const std::string& name, uint32_t nodeCount,
                                     std::vector<CtrlMediaListRecord> scenes)
{
    CtrlMediaListRecord record;
    record.key = Guid(id);
    record.name = name;
    record.word = nodeCount;
    // Only the last value varies, and it wraps: ids 15 and 75 both give 15, so equal times don't
    // mean equal recordings.
    const int32_t time[6] = {2024, 5, 17, 10, 30, int32_t(id % 60)};
    std::memcpy(record.time, time, sizeof(time));
    record.children = std::move(scenes);
    return record;
}

inline CtrlMediaListRecord Scene(uint32_t id, const std::string& name, uint32_t flags = 0,
                                 const std::string& notes = "")
{
    CtrlMediaListRecord record;
    record.key = Guid(id);
    record.name = name;
    record.word = flags;
    const int32_t time[6] = {2024, 5, 17, 11, 0, int32_t(id % 60)};
    std::memcpy(record.time, time, sizeof(time));
    // The ull literal makes the product 64 bits wide; id 5000 gives 5000000000, which would
    // overflow 32 bits.
    record.durationUs = 1000000ull * id;
    record.notes = notes;
    return record;
}

// A node's 203 body (level ends filled with 0xFF) or a merged one (zeros).
inline std::vector<uint8_t> MediaListBody(STORAGE_SUMMARY summary, const std::vector<CtrlMediaListRecord>& locations,
                                          bool merged = false)
{
    CtrlMediaList list;
    list.summary = summary;
    list.locations = locations;
    std::vector<uint8_t> body;
    if (!CtrlEncodeMediaList(list, merged ? 0x00 : 0xFF, &body))
        body.clear();
    return body;
}

inline CtrlMediaInfoEntry Device(int32_t type, int32_t number, uint32_t tailLength, const std::string& path)
{
    CtrlMediaInfoEntry entry;
    entry.deviceType = type;
    entry.deviceNumber = number;
    std::snprintf(entry.header.DeviceInfo.Name, sizeof(entry.header.DeviceInfo.Name), "Camera %d", number);
    entry.header.FrameSize = 1000u + uint32_t(number);
    entry.header.Frames = 10u * uint32_t(number);
    entry.header.TailLength = tailLength;
    // The tail gets exactly TailLength bytes, which tell the device and position apart: number 2
    // with length 3 gives 0x20, 0x21, 0x22. Past 16 bytes the values run into those of the next
    // number.
    for (uint32_t i = 0; i < tailLength; i++)
        entry.tail.push_back(uint8_t(number * 16 + i));
    entry.path = path;
    return entry;
}

// The fill covers the header too, so its fields other than payloadSize hold fill bytes. With a
// payload of 0 the block is still a whole header, not empty.
inline std::vector<uint8_t> DeviceMap(uint32_t payload, uint8_t fill)
{
    std::vector<uint8_t> block(sizeof(DEVICE_MAP_BLOCK_HEADER) + payload, fill);
    std::memcpy(block.data() + offsetof(DEVICE_MAP_BLOCK_HEADER, payloadSize), &payload, sizeof(payload));
    return block;
}

inline std::vector<uint8_t> MediaInfoBody(const std::vector<CtrlMediaInfoEntry>& entries,
                                          const std::vector<uint8_t>& map = {})
{
    CtrlMediaInfo info;
    info.entries = entries;
    // An empty map means that the body has no device map; a header-only block from DeviceMap(0,
    // fill) still counts as one.
    info.hasDeviceMap = !map.empty();
    info.deviceMap = map;
    std::vector<uint8_t> body;
    if (!CtrlEncodeMediaInfo(info, &body))
        body.clear();
    return body;
}

}  // namespace mergetest
