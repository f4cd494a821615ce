// Telemetry payloads of the data stream (packet type 1; the 4-byte header is the kind,
// STREAM_TELEMETRY_HEADER). Sent by the node once a second while it previews or records, read by the
// remote client (acqctl stands in for it). Little-endian, packed.
//
// Kind 0, acquisition: TELEMETRY_DATA__SYSTEM, u32 n, then n TELEMETRY_DATA__DEVICE (cameras of the
// node in local order, then sensors). Kind 1, upload: 8 bytes the node does not fill. Kind 2,
// processing: TELEMETRY_DATA__SYSTEM, then 8 bytes the node does not fill. In the final packet of a
// run every system float is NaN and every device's free-buffer counter is 0xFFFFFFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum TELEMETRY_KIND : uint32_t
{
    TELEMETRY_KIND__ACQUISITION = 0,
    TELEMETRY_KIND__UPLOAD = 1,
    TELEMETRY_KIND__PROCESSING = 2,
};

// Timings of a device entry, in milliseconds (NaN: no value).
enum TELEMETRY_ACQUISITION_TIMING_TYPE : uint32_t
{
    TELEMETRY_TIMING__CAPTURE_BUFFER = 0,      // handling of one capture buffer
    TELEMETRY_TIMING__COMPRESSION = 1,         // compression throughput
    TELEMETRY_TIMING__STORAGE_WRITE = 2,       // writing one block of frame data
    TELEMETRY_TIMING__PREVIEW = 3,             // preview stream performance
    TELEMETRY_TIMING__CAPTURE_PROCESSING = 4,  // the capture-processing plugin's call
    TELEMETRY_TIMING__COUNT = 5,
};

inline constexpr uint32_t TELEMETRY_FINAL_FREE_BUFFERS = 0xFFFFFFFF;

// Lost frames of a device whose capture plugin does not count them (its GetCaptureStatistic answers
// all bits set). Not a number: whatever it is added to is not counted either, and it is shown as such.
inline constexpr uint64_t TELEMETRY_LOST_NOT_COUNTED = UINT64_MAX;

// Two lost-frame counts together; a sum of real counts stops short of TELEMETRY_LOST_NOT_COUNTED.
inline constexpr uint64_t TelemetryAddLostFrames(uint64_t lost, uint64_t more)
{
    if (lost == TELEMETRY_LOST_NOT_COUNTED || more == TELEMETRY_LOST_NOT_COUNTED)
        return TELEMETRY_LOST_NOT_COUNTED;
    return more < TELEMETRY_LOST_NOT_COUNTED - lost ? lost + more : TELEMETRY_LOST_NOT_COUNTED - 1;
}

// A lost-frame count as a person reads it: the number, or "not counted".
inline std::string TelemetryLostFramesText(uint64_t lost)
{
    return lost == TELEMETRY_LOST_NOT_COUNTED ? std::string("not counted") : std::to_string(lost);
}

#pragma pack(push, 1)

struct TELEMETRY_DATA__SYSTEM
{
    float processorLoad;  // 0.0 to 1.0
    float memoryLoad;     // 0.0 to 1.0
    float reserved[2];    // 0.0
};

struct TELEMETRY_DATA__DEVICE
{
    uint32_t deviceType;
    uint32_t globalDeviceID;
    float timings[TELEMETRY_TIMING__COUNT];
    uint32_t freeBuffers;
    uint64_t frames;
    uint64_t lostFrames;
    uint64_t otherLosses;
};

struct TELEMETRY_DATA__ACQUISITION
{
    TELEMETRY_DATA__SYSTEM system;
    uint32_t deviceCount;
    // deviceCount TELEMETRY_DATA__DEVICE follow
};

#pragma pack(pop)

static_assert(sizeof(TELEMETRY_DATA__SYSTEM) == 16);
static_assert(sizeof(TELEMETRY_DATA__DEVICE) == 56);
static_assert(offsetof(TELEMETRY_DATA__DEVICE, timings) == 8);
static_assert(offsetof(TELEMETRY_DATA__DEVICE, freeBuffers) == 28);
static_assert(offsetof(TELEMETRY_DATA__DEVICE, frames) == 32);
static_assert(offsetof(TELEMETRY_DATA__DEVICE, lostFrames) == 40);
static_assert(offsetof(TELEMETRY_DATA__DEVICE, otherLosses) == 48);
static_assert(sizeof(TELEMETRY_DATA__ACQUISITION) == 20);

inline constexpr uint32_t TELEMETRY_UPLOAD_SIZE = 8;
inline constexpr uint32_t TELEMETRY_PROCESSING_SIZE = sizeof(TELEMETRY_DATA__SYSTEM) + 8;

// Bytes of a kind-0 payload with n device entries.
inline constexpr uint64_t TelemetryAcquisitionSize(uint64_t devices)
{
    return sizeof(TELEMETRY_DATA__ACQUISITION) + devices * sizeof(TELEMETRY_DATA__DEVICE);
}
