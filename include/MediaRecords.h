// File records of stored media shared by the node's storage, capture, playback and export: the
// metadata files of the three levels of the recording tree (volume.meta, record.meta, scene.meta),
// the per-buffer timestamp record of a device's timestamp file (DATA_TS) and the header of a device's
// metadata file (DEVICE_METADATA_HEADER). Packed little-endian file layouts. The identity of stored
// media, MEDIA_ID, is a control-protocol record (CtrlProtocol.h).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "ConfigurationRecords.h"

static_assert(std::endian::native == std::endian::little, "media records are stored little-endian");

#pragma pack(push, 1)

// volume.meta: the media (volume) level.
struct VOLUME_METADATA
{
    char Name[64];
};

// Local time of creation as stored in record.meta and scene.meta.
struct MEDIA_CREATION_TIME
{
    int32_t Year;   // four digits
    int32_t Month;  // 1..12
    int32_t Day;
    int32_t Hour;
    int32_t Minute;
    int32_t Second;
};

// One device type of record.meta: its index and its device counts (index 0 the cluster total, index n
// node n).
struct RECORD_METADATA_DEVICE_TYPE
{
    uint32_t TypeIndex;
    uint32_t DeviceCount[65];
};

// record.meta: the recording level. DeviceTypeCount records of RECORD_METADATA_DEVICE_TYPE follow
// the 160 bytes of this head; a file shorter than one type's worth (424 bytes) is invalid.
struct RECORD_METADATA
{
    char Name[64];
    MEDIA_CREATION_TIME Created;
    uint32_t NodeCount;
    char ClusterName[64];
    uint32_t DeviceTypeCount;
};

// scene.meta: the scene level.
struct SCENE_METADATA
{
    char Name[64];
    MEDIA_CREATION_TIME Created;
    uint64_t DurationMicroseconds;  // 0 while the recording is not finished
    char Notes[512];
};

// Timestamp record of one delivered buffer in a device's timestamp file. The 48-bit data-file offset
// is split over bytes 13-15 (bits 0-23) and 21-23 (bits 24-47); use the accessors.
struct DATA_TS
{
    uint64_t Timestamp;          // first frame's timestamp, clock-domain ticks
    uint8_t SpanLow40[5];        // low 40 bits of the time span
    uint8_t OffsetBits0To23[3];  // data-file offset, bits 0-23
    uint8_t FrameIndex40[5];     // index of the frame in the data file
    uint8_t OffsetBits24To47[3];
    uint8_t Frames24[3];     // frames in the record
    int8_t ReorderDistance;  // records to the frame stored next; 1 in arrival order
    uint32_t FrameBytes;     // bytes of the frame in the data file

    uint64_t GetSpan() const { return Read(SpanLow40, 5); }
    void SetSpan(uint64_t span) { Write(SpanLow40, 5, span); }
    uint64_t GetDataOffset() const { return Read(OffsetBits0To23, 3) | (Read(OffsetBits24To47, 3) << 24); }
    void SetDataOffset(uint64_t offset)
    {
        Write(OffsetBits0To23, 3, offset);
        Write(OffsetBits24To47, 3, offset >> 24);
    }
    uint64_t GetFrameIndex() const { return Read(FrameIndex40, 5); }
    void SetFrameIndex(uint64_t index) { Write(FrameIndex40, 5, index); }
    uint32_t GetFrames() const { return static_cast<uint32_t>(Read(Frames24, 3)); }
    void SetFrames(uint32_t frames) { Write(Frames24, 3, frames); }

private:
    static uint64_t Read(const uint8_t* bytes, int count)
    {
        uint64_t value = 0;
        for (int i = count - 1; i >= 0; --i)
            value = (value << 8) | bytes[i];
        return value;
    }
    static void Write(uint8_t* bytes, int count, uint64_t value)
    {
        for (int i = 0; i < count; ++i, value >>= 8)
            bytes[i] = static_cast<uint8_t>(value);
    }
};

// Header of a device's metadata file; the device metadata tail of TailLength bytes follows it.
struct DEVICE_METADATA_HEADER
{
    CAPTURE_DEVICE_INFO DeviceInfo;  // from the configuration
    uint32_t FrameSize;
    uint64_t Frames;
    uint64_t FirstTimestamp;
    uint64_t LastTimestamp;
    uint64_t TicksPerSecond;
    uint64_t StartTime;  // ticks
    uint32_t Flags;      // DEVICE_METADATA_FLAG_*
    uint64_t DataStart;  // container header size
    char DataFileSuffix[8];
    uint8_t ContainerInfo[32];
    uint8_t Reserved[12];  // zero
    uint32_t TailLength;
};

#pragma pack(pop)

constexpr uint32_t DEVICE_METADATA_FLAG_COMPRESSED = 0x1;
constexpr uint32_t DEVICE_METADATA_FLAG_LONG_GOP = 0x2;

static_assert(sizeof(VOLUME_METADATA) == 64);
static_assert(sizeof(RECORD_METADATA_DEVICE_TYPE) == 264);
static_assert(sizeof(RECORD_METADATA) == 160);
static_assert(offsetof(RECORD_METADATA, Created) == 64);
static_assert(offsetof(RECORD_METADATA, NodeCount) == 88);
static_assert(offsetof(RECORD_METADATA, ClusterName) == 92);
static_assert(offsetof(RECORD_METADATA, DeviceTypeCount) == 156);
static_assert(sizeof(SCENE_METADATA) == 608);
static_assert(offsetof(SCENE_METADATA, DurationMicroseconds) == 88);
static_assert(offsetof(SCENE_METADATA, Notes) == 96);

static_assert(sizeof(DATA_TS) == 32);
static_assert(offsetof(DATA_TS, SpanLow40) == 8);
static_assert(offsetof(DATA_TS, OffsetBits0To23) == 13);
static_assert(offsetof(DATA_TS, FrameIndex40) == 16);
static_assert(offsetof(DATA_TS, OffsetBits24To47) == 21);
static_assert(offsetof(DATA_TS, Frames24) == 24);
static_assert(offsetof(DATA_TS, ReorderDistance) == 27);
static_assert(offsetof(DATA_TS, FrameBytes) == 28);

static_assert(sizeof(DEVICE_METADATA_HEADER) == 332);
static_assert(offsetof(DEVICE_METADATA_HEADER, FrameSize) == 220);
static_assert(offsetof(DEVICE_METADATA_HEADER, Frames) == 224);
static_assert(offsetof(DEVICE_METADATA_HEADER, FirstTimestamp) == 232);
static_assert(offsetof(DEVICE_METADATA_HEADER, LastTimestamp) == 240);
static_assert(offsetof(DEVICE_METADATA_HEADER, TicksPerSecond) == 248);
static_assert(offsetof(DEVICE_METADATA_HEADER, StartTime) == 256);
static_assert(offsetof(DEVICE_METADATA_HEADER, Flags) == 264);
static_assert(offsetof(DEVICE_METADATA_HEADER, DataStart) == 268);
static_assert(offsetof(DEVICE_METADATA_HEADER, DataFileSuffix) == 276);
static_assert(offsetof(DEVICE_METADATA_HEADER, ContainerInfo) == 284);
static_assert(offsetof(DEVICE_METADATA_HEADER, Reserved) == 316);
static_assert(offsetof(DEVICE_METADATA_HEADER, TailLength) == 328);
