// RecordingRepair: completing the files of a device whose recording was cut short (the node killed,
// the machine down) so that every reader takes it as a finished recording of the frames that reached
// the disk with their timestamp records:
// - the timestamp file: the records written (batches and the records written between them), cut at
//   the first all-zero, empty or out-of-order record; records whose frames are not wholly in the data
//   file are left out, and a compressed stream's records get their frame indices and reorder
//   distances again for what is left. A triggered recording's file holds its ring of record slots
//   (RECORDING_RING_RECORD names it), each record in the slot of its first frame, or, when the finish
//   was cut short, partly those records in time order: each record that names its own slot is taken,
//   wherever it stands, and the ring's records are put in time order, from the slot after the newest;
// - the data file: cut after the last whole frame; a compressed stream's container (MP4 header and
//   index) is built from the records as the finish would have built it, with what the recording
//   stored at its start (RECORDING_REPAIR_RECORD, behind the metadata tail);
// - the metadata file, last: frame count, first and last timestamps, largest frame, data start and
//   container information, exactly 332 + tail bytes. Until this write the device counts as unfinished,
//   so a repair that is itself cut short is simply done again.
// A finished device (a frame count in its header) is left alone.
//
// Threads: none of its own; the functions work on the caller's thread over files that nothing else
// writes at the time (no recording runs).
#pragma once

#include <cstdint>

#include "CaptureDeviceType.h"
#include "CompressionCodecInfo.h"
#include "CtrlProtocol.h"
#include "MediaRecords.h"
#include "Node/Storage/Container/MediaContainer.h"

#pragma pack(push, 1)
// What the container of a compressed recording needs beyond the timestamp records and the frames:
// stored behind the tail of the device's metadata file while the recording runs.
struct RECORDING_REPAIR_RECORD
{
    char Magic[8];  // "ACQREPR1"
    MEDIA_FORMAT Format;
    uint32_t Width;
    uint32_t Height;
    uint32_t PixelFormat;
    uint32_t BitsPerComponent;
    int32_t BitsPerPixel;
    uint8_t CompressionType;
    uint8_t KeyFramePeriod;
    uint8_t CompressionSummary[2];
    uint8_t StreamKind[2];
    COMPRESSION_CODEC_INFO CodecInfo;
    float FrameRate;
    uint64_t TicksPerSecond;
    uint32_t Crc;  // CRC-32 of the bytes before it
};
// The shape of a triggered recording's ring, stored behind the tail of the device's metadata file
// while the recording runs: its data file is a ring of `RingFrames` slots of `PaddedFrameSize` bytes,
// its timestamp file one record slot per frame slot.
struct RECORDING_RING_RECORD
{
    char Magic[8];  // "ACQRING1"
    uint64_t RingFrames;
    uint32_t PaddedFrameSize;
    uint32_t Crc;  // CRC-32 of the bytes before it
};
#pragma pack(pop)

namespace RecordingRepair
{

// The record of a stream whose container will be given `input` (everything but the frames) and
// was made for `format`.
void MakeRecord(const MEDIA_FORMAT& format, const MEDIA_CONTAINER_INPUT& input, RECORDING_REPAIR_RECORD* record);
// The record found in `size` bytes, checked (magic, CRC); false when there is none.
bool ReadRecord(const void* bytes, uint64_t size, RECORDING_REPAIR_RECORD* record);
void MakeRingRecord(uint64_t ringFrames, uint32_t paddedFrameSize, RECORDING_RING_RECORD* record);
bool ReadRingRecord(const void* bytes, uint64_t size, RECORDING_RING_RECORD* record);
// The container input of the record, without frames.
void InputOf(const RECORDING_REPAIR_RECORD& record, MEDIA_CONTAINER_INPUT* input);

// The frames of a container input: the records (display order, from malloc; the container frees
// them), their count, the bytes behind the header, and the duration the count gives at the input's
// frame rate. The finish and the repair fill it the same way.
void SetFrames(MEDIA_CONTAINER_INPUT* input, DATA_TS* records, uint32_t frames, uint64_t payloadBytes);

enum RESULT : uint32_t
{
    RESULT__FINISHED = 0,  // the device's recording was finished: nothing done
    RESULT__REPAIRED,      // completed now
    RESULT__FAILED,        // cannot be completed (the reason says why); nothing that reads it is changed
};

struct DEVICE_RESULT
{
    uint64_t frames;                // frames of the finished or repaired recording
    uint64_t durationMicroseconds;  // from its first to its last record
    char reason[512];               // RESULT__FAILED: why
};

// Repairs the device's files in the scene directory when its recording was never finished.
RESULT RepairDevice(const char* sceneDirectory, CAPTURE_DEVICE_TYPE type, uint32_t globalID, DEVICE_RESULT* result);

}  // namespace RecordingRepair
