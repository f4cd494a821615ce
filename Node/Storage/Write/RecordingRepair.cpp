#include "Node/Storage/Write/RecordingRepair.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "Common/Buffer.h"
#include "Common/crc.h"
#include "Node/Storage/Container/MediaContainer_MP4.h"
#include "Node/Storage/DeviceMetadataFile.h"
#include "Node/Storage/StorageFile.h"
#include "Node/Storage/StoragePaths.h"
#include "storio/storio.h"
#include "sysport/sysport.h"

namespace RecordingRepair
{

namespace
{

constexpr char kMagic[8] = {'A', 'C', 'Q', 'R', 'E', 'P', 'R', '1'};
constexpr char kRingMagic[8] = {'A', 'C', 'Q', 'R', 'I', 'N', 'G', '1'};
// Bytes behind the metadata tail that may hold one of the records.
constexpr uint64_t kLongestRecord = sizeof(RECORDING_REPAIR_RECORD) > sizeof(RECORDING_RING_RECORD)
                                        ? sizeof(RECORDING_REPAIR_RECORD)
                                        : sizeof(RECORDING_RING_RECORD);
// A timestamp file is read whole in one block (a read takes 32-bit sizes).
constexpr uint64_t kMaxTimestampBytes = 0xFFFFFFE0ull;

RESULT Fail(DEVICE_RESULT* result, const char* format, ...) __attribute__((format(printf, 2, 3)));

RESULT Fail(DEVICE_RESULT* result, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(result->reason, sizeof(result->reason), format, arguments);
    va_end(arguments);
    return RESULT__FAILED;
}

const char* Reason(uint32_t error)
{
    return std::strerror(static_cast<int>(error ? error : EIO));
}

bool IsZero(const DATA_TS& record)
{
    static const DATA_TS kZero{};
    return std::memcmp(&record, &kZero, sizeof(record)) == 0;
}

// The records of the file that belong to the recording: those before the first all-zero (never
// written), empty or out-of-order one.
uint64_t WrittenRecords(const DATA_TS* records, uint64_t count)
{
    uint64_t valid = 0;
    while (valid < count && !IsZero(records[valid]) && records[valid].GetFrames() != 0 &&
           (valid == 0 || records[valid].Timestamp > records[valid - 1].Timestamp))
        ++valid;
    return valid;
}

// A ring's records, oldest first, to the start of `records`: each record that names its own slot (its
// frame index, and its offset that slot's), wherever it stands in the file, once; the ring read from
// the slot after the newest record's frames, a record left out when it overlaps the one before or is
// not later than it. False when none is left.
bool OrderRingRecords(DATA_TS* records, uint64_t* count, const RECORDING_RING_RECORD& ring, DEVICE_RESULT* result)
{
    const uint64_t slots = ring.RingFrames;
    std::vector<DATA_TS> bySlot(slots);
    // A slot named twice by different records is trusted with neither.
    std::vector<uint8_t> state(slots, 0);  // 0 empty, 1 taken, 2 in doubt
    for (uint64_t r = 0; r < *count; ++r)
    {
        const DATA_TS& record = records[r];
        const uint64_t slot = record.GetFrameIndex();
        const uint64_t frames = record.GetFrames();
        if (frames == 0 || slot >= slots || frames > slots - slot ||
            record.GetDataOffset() != slot * ring.PaddedFrameSize)
            continue;
        if (state[slot] == 0)
        {
            bySlot[slot] = record;
            state[slot] = 1;
        }
        else if (std::memcmp(&bySlot[slot], &record, sizeof(record)) != 0)
        {
            state[slot] = 2;
        }
    }
    uint64_t newest = slots;
    for (uint64_t slot = 0; slot < slots; ++slot)
        if (state[slot] == 1 && (newest == slots || bySlot[slot].Timestamp > bySlot[newest].Timestamp))
            newest = slot;
    if (newest == slots)
    {
        Fail(result, "no timestamp record was written");
        return false;
    }
    const uint64_t start = (newest + bySlot[newest].GetFrames()) % slots;
    uint64_t kept = 0, covered = 0;
    for (uint64_t step = 0; step < slots; ++step)
    {
        const uint64_t slot = (start + step) % slots;
        if (state[slot] != 1)
            continue;
        const DATA_TS& record = bySlot[slot];
        if (step < covered || step + record.GetFrames() > slots ||
            (kept && record.Timestamp <= records[kept - 1].Timestamp))
            continue;
        records[kept++] = record;
        covered = step + record.GetFrames();
    }
    *count = kept;
    return true;
}

// Raw frames: a record is kept when all its frames are in the data file. Returns the frames kept;
// *end: the end of the last slot kept.
uint64_t KeepRawRecords(DATA_TS* records, uint64_t* count, const DEVICE_METADATA_HEADER& header, uint64_t dataSize,
                        uint64_t* end)
{
    const uint64_t frameSize = header.FrameSize;
    const uint64_t start = header.DataStart;
    uint64_t kept = 0, frames = 0;
    *end = start;
    for (uint64_t r = 0; r < *count; ++r)
    {
        const uint64_t last = records[r].GetFrameIndex() + records[r].GetFrames();
        if (dataSize < start || last > (dataSize - start) / frameSize)
            continue;
        records[kept++] = records[r];
        frames += records[r].GetFrames();
        *end = std::max(*end, start + last * frameSize);
    }
    *count = kept;
    return frames;
}

// Compressed frames (one per record) lie back to back in the order they were stored, which the
// reorder distances chain from record 0 on. Keeps the records whose frames form the stored run that
// is wholly in the file, numbers them again in time order and chains them anew. *payload: the bytes
// of that run.
bool KeepCompressedRecords(DATA_TS* records, uint64_t* count, uint64_t dataStart, uint64_t dataSize, uint64_t* payload,
                           DEVICE_RESULT* result)
{
    std::vector<uint64_t> stored(*count);
    std::iota(stored.begin(), stored.end(), uint64_t{0});
    std::stable_sort(stored.begin(), stored.end(),
                     [&](uint64_t a, uint64_t b) { return records[a].GetDataOffset() < records[b].GetDataOffset(); });
    uint64_t expected = 0;
    size_t run = 0;
    for (; run < stored.size(); ++run)
    {
        const DATA_TS& record = records[stored[run]];
        const uint64_t bytes = record.FrameBytes;
        if (record.GetFrames() != 1 || record.GetDataOffset() != expected || bytes == 0 || dataSize < dataStart ||
            bytes > dataSize - dataStart - expected)
            break;
        expected += bytes;
    }
    stored.resize(run);
    if (stored.empty())
    {
        Fail(result, "no whole frame is in the data file");
        return false;
    }

    std::vector<uint64_t> position(*count, UINT64_MAX);
    for (uint64_t r : stored)
        position[r] = 0;
    uint64_t kept = 0;
    for (uint64_t r = 0; r < *count; ++r)
        if (position[r] == 0)
            position[r] = kept++;
    // Record 0 opens the chain that the container and the reader follow.
    if (position[stored.front()] != 0)
    {
        Fail(result, "the first frame stored is not the first in time");
        return false;
    }
    for (size_t k = 0; k < stored.size(); ++k)
    {
        const int64_t next =
            k + 1 < stored.size() ? static_cast<int64_t>(position[stored[k + 1]]) : static_cast<int64_t>(kept);
        const int64_t distance = next - static_cast<int64_t>(position[stored[k]]);
        if (distance < INT8_MIN || distance > INT8_MAX)
        {
            Fail(result, "frames are stored too far out of time order");
            return false;
        }
        DATA_TS& record = records[stored[k]];
        record.ReorderDistance = static_cast<int8_t>(distance);
        record.SetFrameIndex(position[stored[k]]);
    }
    uint64_t to = 0;
    for (uint64_t r = 0; r < *count; ++r)
        if (position[r] != UINT64_MAX)
            records[to++] = records[r];
    *count = kept;
    *payload = expected;
    return true;
}

// Opens an existing file of the device, cuts it at `length`, writes the blocks at their offsets and
// closes it with flush. *error: the system's reason of a failure. `cutAfter`: the blocks are written
// before the cut (they end at `length`), so that a repair cut short in between leaves what the
// blocks replace behind them rather than nothing.
struct BLOCK
{
    uint64_t offset;
    const void* data;
    uint64_t size;
};
bool Rewrite(const char* path, const char* what, std::initializer_list<BLOCK> blocks, uint64_t length,
             DEVICE_RESULT* result, uint32_t* error = nullptr, bool cutAfter = false)
{
    void* handle = strgOpenFileForWrite(path, STRG_OPEN_EXISTING, false);
    bool written = handle && (cutAfter || strgTrimFileSpace(handle, length));
    for (const BLOCK& block : blocks)
        written = written && block.size <= UINT32_MAX && StorageFile::Seek(handle, block.offset) &&
                  StorageFile::WriteAll(handle, block.data, static_cast<uint32_t>(block.size));
    written = written && (!cutAfter || strgTrimFileSpace(handle, length));
    uint32_t reason = written ? 0 : OS_GetLastError();
    const bool closed = handle && strgCloseFile(handle, true);
    if (written && !closed)
        reason = OS_GetLastError();
    if (error)
        *error = reason;
    if (written && closed)
        return true;
    Fail(result, "cannot write the %s file %s (%s)", what, path, Reason(reason));
    return false;
}

// The timestamp file holds the records it is given, and nothing after them.
bool RewriteRecords(const char* path, const DATA_TS* records, uint64_t count, DEVICE_RESULT* result)
{
    const uint64_t bytes = count * sizeof(DATA_TS);
    return Rewrite(path, "timestamp", {{0, records, bytes}}, bytes, result, nullptr, true);
}

// The fields that describe the stream, which the record and the container input share by name.
template <typename From, typename To>
void CopyStreamFields(const From& from, To* to)
{
    to->Width = from.Width;
    to->Height = from.Height;
    to->PixelFormat = from.PixelFormat;
    to->BitsPerComponent = from.BitsPerComponent;
    to->BitsPerPixel = from.BitsPerPixel;
    to->CompressionType = from.CompressionType;
    to->KeyFramePeriod = from.KeyFramePeriod;
    std::memcpy(to->CompressionSummary, from.CompressionSummary, sizeof(to->CompressionSummary));
    std::memcpy(to->StreamKind, from.StreamKind, sizeof(to->StreamKind));
    to->CodecInfo = from.CodecInfo;
    to->FrameRate = from.FrameRate;
    to->TicksPerSecond = from.TicksPerSecond;
}

}  // namespace

namespace
{

// A record behind the metadata's tail starts with its magic and ends with a CRC-32 of what precedes it.
template <typename RECORD>
void Begin(const char (&magic)[8], RECORD* record)
{
    std::memset(record, 0, sizeof(*record));
    std::memcpy(record->Magic, magic, sizeof(magic));
}

template <typename RECORD>
void Seal(RECORD* record)
{
    record->Crc = crc32(0, record, offsetof(RECORD, Crc));
}

template <typename RECORD>
bool ReadChecked(const char (&magic)[8], const void* bytes, uint64_t size, RECORD* record)
{
    if (!bytes || size != sizeof(*record))
        return false;
    std::memcpy(record, bytes, sizeof(*record));
    return std::memcmp(record->Magic, magic, sizeof(magic)) == 0 &&
           record->Crc == crc32(0, record, offsetof(RECORD, Crc));
}

}  // namespace

void MakeRecord(const MEDIA_FORMAT& format, const MEDIA_CONTAINER_INPUT& input, RECORDING_REPAIR_RECORD* record)
{
    Begin(kMagic, record);
    record->Format = format;
    CopyStreamFields(input, record);
    Seal(record);
}

bool ReadRecord(const void* bytes, uint64_t size, RECORDING_REPAIR_RECORD* record)
{
    return ReadChecked(kMagic, bytes, size, record);
}

void MakeRingRecord(uint64_t ringFrames, uint32_t paddedFrameSize, RECORDING_RING_RECORD* record)
{
    Begin(kRingMagic, record);
    record->RingFrames = ringFrames;
    record->PaddedFrameSize = paddedFrameSize;
    Seal(record);
}

bool ReadRingRecord(const void* bytes, uint64_t size, RECORDING_RING_RECORD* record)
{
    return ReadChecked(kRingMagic, bytes, size, record);
}

void InputOf(const RECORDING_REPAIR_RECORD& record, MEDIA_CONTAINER_INPUT* input)
{
    std::memset(input, 0, sizeof(*input));
    CopyStreamFields(record, input);
}

void SetFrames(MEDIA_CONTAINER_INPUT* input, DATA_TS* records, uint32_t frames, uint64_t payloadBytes)
{
    input->TSRecords = records;
    input->FrameSizes = nullptr;
    input->FrameCount = frames;
    input->PayloadBytes = payloadBytes;
    const double rate = input->FrameRate > 0.0f ? static_cast<double>(input->FrameRate) : 30.0;
    const uint64_t ticksPerFrame = static_cast<uint64_t>(static_cast<double>(input->TicksPerSecond) / rate);
    input->Duration = uint64_t(frames) * ticksPerFrame;
}

namespace
{

using MallocBlock = std::unique_ptr<void, decltype(&std::free)>;

// What the recording stored behind the metadata tail: a compressed stream's container record (which it
// must have), or the shape of a ring. False when the container record is missing or the ring does not
// fit the metadata.
bool ReadTailRecords(const char* metaPath, uint64_t metaBytes, bool variable, uint32_t frameSize,
                     RECORDING_REPAIR_RECORD* record, RECORDING_RING_RECORD* ring, bool* isRing, DEVICE_RESULT* result)
{
    {
        void* whole = nullptr;
        uint64_t size = 0;
        const bool readWhole = StorageFile::ReadFileStart(metaPath, metaBytes + kLongestRecord + 1, &whole, &size) ==
                               StorageFile::READ_STEP__DONE;
        const MallocBlock owned(whole, &std::free);
        const uint64_t got = std::min(size, metaBytes + kLongestRecord + 1);
        const uint8_t* behind = static_cast<const uint8_t*>(whole) + metaBytes;
        const uint64_t extra = readWhole && got >= metaBytes ? got - metaBytes : 0;
        if (variable && !ReadRecord(behind, extra, record))
        {
            Fail(result, "the metadata file %s holds no container record", metaPath);
            return false;
        }
        *isRing = !variable && ReadRingRecord(behind, extra, ring);
    }
    if (*isRing && (ring->RingFrames == 0 || ring->RingFrames > kMaxTimestampBytes / sizeof(DATA_TS) ||
                    ring->PaddedFrameSize != frameSize))
    {
        Fail(result, "the metadata file %s holds a ring record that does not fit it", metaPath);
        return false;
    }
    return true;
}

// The records of the timestamp file that belong to the recording (a ring's in time order), at the
// start of *block; false when there are none.
bool ReadTimestampRecords(const char* tsPath, const RECORDING_RING_RECORD* ring, MallocBlock* block, uint64_t* count,
                          DEVICE_RESULT* result)
{
    void* data = nullptr;
    uint64_t tsSize = 0;
    if (StorageFile::ReadFileStart(tsPath, kMaxTimestampBytes, &data, &tsSize) != StorageFile::READ_STEP__DONE)
    {
        Fail(result, "cannot read the timestamp file %s (%s)", tsPath, Reason(OS_GetLastError()));
        return false;
    }
    block->reset(data);
    if (tsSize > kMaxTimestampBytes)
    {
        Fail(result, "the timestamp file %s is too large", tsPath);
        return false;
    }
    auto* records = static_cast<DATA_TS*>(data);
    *count = tsSize / sizeof(DATA_TS);
    if (ring)
    {
        if (!OrderRingRecords(records, count, *ring, result))
            return false;
    }
    else
    {
        *count = WrittenRecords(records, *count);
    }
    if (*count == 0)
    {
        Fail(result, "no timestamp record was written");
        return false;
    }
    return true;
}

bool DataFileSize(const char* dataPath, uint64_t* dataSize, DEVICE_RESULT* result)
{
    void* data = strgOpenFileForRead(dataPath, false);
    const bool measured = data && strgGetFileSize(data, dataSize);
    const uint32_t error = OS_GetLastError();
    if (data)
        strgCloseFile(data, false);
    if (!measured)
    {
        Fail(result, "cannot read the data file %s (%s)", dataPath, Reason(error));
        return false;
    }
    return true;
}

// A compressed stream: keeps the frames of the stored run wholly in the data file, builds their
// container and writes the records, then the container's index behind the frames and its header.
// *count: the frames kept.
bool RepairCompressedFrames(const char* tsPath, const char* dataPath, const RECORDING_REPAIR_RECORD& record,
                            MediaContainer_MP4* container, DATA_TS* records, uint64_t* count, uint64_t dataSize,
                            DEVICE_RESULT* result)
{
    const uint64_t start = container->GetHeaderSize();
    if (start == 0)
    {
        Fail(result, "the container record names no container");
        return false;
    }
    const std::vector<DATA_TS> written(records, records + *count);
    uint64_t limit = dataSize;
    for (;;)
    {
        std::memcpy(records, written.data(), written.size() * sizeof(DATA_TS));
        *count = written.size();
        uint64_t payload = 0;
        if (!KeepCompressedRecords(records, count, start, limit, &payload, result))
            return false;
        if (*count > 0x7FFFFFFF)
        {
            Fail(result, "too many frames for the container");
            return false;
        }
        // The container frees its copy of the records.
        auto* copy = static_cast<DATA_TS*>(std::malloc(*count * sizeof(DATA_TS)));
        if (!copy)
        {
            Fail(result, "out of memory");
            return false;
        }
        std::memcpy(copy, records, *count * sizeof(DATA_TS));
        MEDIA_CONTAINER_INPUT input;
        InputOf(record, &input);
        SetFrames(&input, copy, static_cast<uint32_t>(*count), payload);
        if (!container->Generate(&input))
        {
            Fail(result, "the container cannot be built from the records");
            return false;
        }
        if (!RewriteRecords(tsPath, records, *count, result))
            return false;
        const uint64_t end = start + payload;
        uint32_t error = 0;
        if (Rewrite(dataPath, "data",
                    {{end, container->GetTrailer(), container->GetTrailerBytes()},
                     {0, container->GetHeader(), container->GetHeaderBytes()}},
                    end, result, &error))
            return true;
        // A full disk has no room for the index: the last frames stored, at the disk's edge,
        // make room for it.
        const uint64_t room = container->GetTrailerBytes();
        if ((error != ENOSPC && error != EDQUOT) || payload <= room)
            return false;
        limit = end - room;
    }
}

// Raw frames: keeps the records whose frames are wholly in the data file, writes them and cuts the
// data file after the last frame kept. *frames: the frames kept.
bool RepairRawFrames(const char* tsPath, const char* dataPath, const DEVICE_METADATA_HEADER& interpreted,
                     DATA_TS* records, uint64_t* count, uint64_t dataSize, uint64_t* frames, DEVICE_RESULT* result)
{
    uint64_t dataEnd = 0;
    *frames = KeepRawRecords(records, count, interpreted, dataSize, &dataEnd);
    if (*count == 0)
    {
        Fail(result, "no whole frame is in the data file");
        return false;
    }
    return RewriteRecords(tsPath, records, *count, result) && Rewrite(dataPath, "data", {}, dataEnd, result);
}

// The header of the finished recording: its frames and timestamps, and for a compressed stream the
// largest frame and the container's start and information.
void FinishHeader(DEVICE_METADATA_HEADER* header, uint64_t frames, const DATA_TS* records, uint64_t count,
                  MediaContainer_MP4* container)
{
    header->Frames = frames;
    header->FirstTimestamp = records[0].Timestamp;
    header->LastTimestamp = records[count - 1].Timestamp;
    if (!container)
        return;
    uint32_t largest = 0;
    for (uint64_t r = 0; r < count; ++r)
    {
        const uint32_t bytes = records[r].FrameBytes;
        largest = std::max(largest, bytes);
    }
    header->FrameSize = largest;
    header->DataStart = container->GetHeaderSize();
    std::memset(header->ContainerInfo, 0, sizeof(header->ContainerInfo));
    container->GetContainerSpecificInfo(header->ContainerInfo);
}

}  // namespace

RESULT RepairDevice(const char* scene, CAPTURE_DEVICE_TYPE type, uint32_t globalID, DEVICE_RESULT* result)
{
    std::memset(result, 0, sizeof(*result));
    char metaPath[StoragePaths::Size];
    char tsPath[StoragePaths::Size];
    char dataPath[StoragePaths::Size];
    if (!StoragePaths::DeviceFile(metaPath, scene, StoragePaths::DEVICE_FILE__METADATA, type, globalID, nullptr) ||
        !StoragePaths::DeviceFile(tsPath, scene, StoragePaths::DEVICE_FILE__TIMESTAMPS, type, globalID, nullptr))
        return Fail(result, "the scene's path is too long");

    Buffer meta(DeviceMetadataFile::HeaderSize + 128);
    uint64_t metaSize = 0;
    const DeviceMetadataFile::READ_RESULT read = DeviceMetadataFile::Read(metaPath, &meta, 0, &metaSize);
    if (read != DeviceMetadataFile::READ__OK)
        return Fail(result, "cannot read the metadata file %s (%s)", metaPath, Reason(OS_GetLastError()));
    DEVICE_METADATA_HEADER header;
    std::memcpy(&header, meta.data, sizeof(header));
    DEVICE_METADATA_HEADER interpreted = header;
    const bool variable = DeviceMetadataFile::Interpret(&interpreted);
    const uint64_t metaBytes = DeviceMetadataFile::HeaderSize + uint64_t(header.TailLength);
    if (!DeviceMetadataFile::SuffixIsPlain(interpreted))
        return Fail(result, "the metadata file %s is damaged (data file name)", metaPath);
    if (header.Frames != 0)
    {
        // A finish cut short right after the header was written leaves the record behind the tail.
        if (metaSize > metaBytes && !Rewrite(metaPath, "metadata", {}, metaBytes, result))
            return RESULT__FAILED;
        result->frames = header.Frames;
        result->durationMicroseconds = DeviceMetadataFile::DurationMicroseconds(header);
        return RESULT__FINISHED;
    }
    if (!StoragePaths::DeviceFile(dataPath, scene, StoragePaths::DEVICE_FILE__DATA, type, globalID,
                                  interpreted.DataFileSuffix))
        return Fail(result, "the scene's path is too long");
    if (!variable && interpreted.FrameSize == 0)
        return Fail(result, "the metadata file %s holds no frame size", metaPath);

    // A compressed stream's container is built from what the recording stored at its start; a ring's
    // records are read by the ring's shape stored there.
    RECORDING_REPAIR_RECORD record{};
    RECORDING_RING_RECORD ring{};
    bool isRing = false;
    if (!ReadTailRecords(metaPath, metaBytes, variable, interpreted.FrameSize, &record, &ring, &isRing, result))
        return RESULT__FAILED;

    MallocBlock tsBlock(nullptr, &std::free);
    uint64_t count = 0;
    if (!ReadTimestampRecords(tsPath, isRing ? &ring : nullptr, &tsBlock, &count, result))
        return RESULT__FAILED;
    auto* records = static_cast<DATA_TS*>(tsBlock.get());

    uint64_t dataSize = 0;
    if (!DataFileSize(dataPath, &dataSize, result))
        return RESULT__FAILED;

    // Records first, then the frames and their container, the metadata last: a repair cut short
    // finds the device unfinished and does the same again.
    uint64_t frames = 0;
    std::unique_ptr<MediaContainer_MP4> container;
    if (variable)
    {
        container = std::make_unique<MediaContainer_MP4>(globalID, record.Format);
        if (!RepairCompressedFrames(tsPath, dataPath, record, container.get(), records, &count, dataSize, result))
            return RESULT__FAILED;
        frames = count;
    }
    else if (!RepairRawFrames(tsPath, dataPath, interpreted, records, &count, dataSize, &frames, result))
    {
        return RESULT__FAILED;
    }

    FinishHeader(&header, frames, records, count, container.get());
    std::memcpy(meta.data, &header, sizeof(header));
    if (!Rewrite(metaPath, "metadata", {{0, meta.data, metaBytes}}, metaBytes, result))
        return RESULT__FAILED;
    result->frames = frames;
    result->durationMicroseconds = DeviceMetadataFile::DurationMicroseconds(header);
    return RESULT__REPAIRED;
}

}  // namespace RecordingRepair
