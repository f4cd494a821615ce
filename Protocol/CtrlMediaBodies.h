// Media bodies of the control protocol: the media list (reply 203), the media information (reply
// 204) and the device-map block that ends 204 and 211. Bounded walkers for readers that work in
// place (the manager's mergers) and whole decoders and encoders (the client, the tests).
//
// Media list: STORAGE_SUMMARY, then the location list. A list is one level's records, each followed
// at once by its own child list when it has one, and ends with a level-end record (record length 0).
// Records begin with MEDIA_LIST_ENTRY_HEADER; levels and their fields after the first 32 bytes:
//   0 location   nothing (the key holds the MEDIA_LOCATION)               length 32
//   1 media      name, NUL                                                length 33 + name
//   2 recording  u32 node count; name, NUL; i32 time[6]                   length 61 + name
//   3 scene      u32 flags; name, NUL; i32 time[6]; u64 duration in us;   length 70 + name + notes
//                notes, NUL
// Media information: u32 count; count entries {i32 device type; i32 device number;
// DEVICE_METADATA_HEADER; tail of TailLength bytes; data path, NUL}; then a device-map block.
//
// Threads: reentrant, no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MediaRecords.h"
#include "Protocol/CtrlCodec.h"

inline constexpr uint32_t CTRL_MEDIA_LIST_HEAD = sizeof(STORAGE_SUMMARY);                                // 12
inline constexpr uint32_t CTRL_MEDIA_LIST_MIN = CTRL_MEDIA_LIST_HEAD + sizeof(MEDIA_LIST_ENTRY_HEADER);  // 44
inline constexpr uint32_t CTRL_MEDIA_LIST_LEVELS = 4;  // location, media, recording, scene
inline constexpr uint32_t CTRL_MEDIA_LIST_WORD = 32;   // offset of a recording's node count, a scene's flags
inline constexpr uint32_t CTRL_MEDIA_NAME_MAX = 63;
inline constexpr uint32_t CTRL_MEDIA_NOTES_MAX = 511;

inline constexpr uint32_t CTRL_MEDIA_INFO_ENTRY_HEAD = 8 + sizeof(DEVICE_METADATA_HEADER);  // 340: type, number, header
inline constexpr uint32_t CTRL_DEVICE_METADATA_SIZE = 400;  // header and camera tail as post-processing takes them

// Length of the 204 entry that starts at `offset` when the entry lies whole in the body (its path
// ends with its NUL inside the body); 0 when it does not.
uint64_t CtrlMediaInfoEntryLength(const void* body, uint64_t size, uint64_t offset);
// Length (40 + payload) of the device-map block that starts at `offset` when header and payload lie
// whole in the body; 0 when they do not.
uint64_t CtrlDeviceMapBlockLength(const void* body, uint64_t size, uint64_t offset);

struct CtrlMediaListRecord
{
    uint32_t level = 0;  // 0 location, 1 media, 2 recording, 3 scene (set by the decoder)
    GUID key{};          // a location's key holds its MEDIA_LOCATION in the first four bytes
    uint32_t word = 0;   // node count of a recording, flags of a scene
    std::string name;
    int32_t time[6] = {};  // year, month 1..12, day, hour, minute, second
    uint64_t durationUs = 0;
    std::string notes;
    std::vector<CtrlMediaListRecord> children;
};

struct CtrlMediaList
{
    STORAGE_SUMMARY summary{};
    std::vector<CtrlMediaListRecord> locations;
};

// Writes the tree with true total lengths; the key of every level-end record is filled with
// `levelEndFill` (0xFF as nodes write it, 0 as the manager does). Refuses names of more than 63
// characters, notes of more than 511, a NUL inside either, and children below a scene.
bool CtrlEncodeMediaList(const CtrlMediaList& list, uint8_t levelEndFill, std::vector<uint8_t>* out);
// Strict: every record's fields lie in its record length, every total length equals the record and
// its child list with the list's level end, and the body ends with the top level's end.
CTRL_DECODE_RESULT CtrlDecodeMediaList(const void* body, uint64_t size, CtrlMediaList* list);

struct CtrlMediaInfoEntry
{
    int32_t deviceType = 0;
    int32_t deviceNumber = 0;
    DEVICE_METADATA_HEADER header{};
    std::vector<uint8_t> tail;  // header.TailLength bytes
    std::string path;
};

struct CtrlMediaInfo
{
    std::vector<CtrlMediaInfoEntry> entries;
    bool hasDeviceMap = false;
    std::vector<uint8_t> deviceMap;  // the whole block, header included
};

// Refuses an entry whose tail does not have TailLength bytes or whose path holds a NUL.
bool CtrlEncodeMediaInfo(const CtrlMediaInfo& info, std::vector<uint8_t>* out);
// The device-map block may be missing (a node without devices sends the count alone); anything
// after the entries that is not one whole block is malformed.
CTRL_DECODE_RESULT CtrlDecodeMediaInfo(const void* body, uint64_t size, CtrlMediaInfo* info);
