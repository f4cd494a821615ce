// The recording side of a device: its files and timestamp buffer, the storage writer thread that writes
// the frames of the storage queue with one DATA_TS record per descriptor (normal mode, triggered ring,
// B-frame reordering) and, between full batches, the records kept so far at least once a period
// (TimestampFlushTimer), the compressed outputs on their way to the queue, and the finish with the
// last timestamps, the clock-domain figures and the device metadata (or, when a full disk leaves no
// room for the MP4 index, the repair that makes room for it).
#include "Node/Capture/Device.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Streamer/MTStream.h"
#include "Node/Storage/Container/MediaContainer.h"
#include "Node/Storage/Write/RecordingRepair.h"
#include "Node/Telemetry/Telemetry.h"

namespace {

constexpr uint32_t TimingStorageWrite = 2;
// A run of raw frames that follow one another in memory (the frames of one hardware buffer) goes to
// the file in one write, of at most this many frames and bytes: fewer and larger writes drain a
// backlog sooner, and no frame waits for more than this much data ahead of it.
constexpr uint32_t MaxRunFrames = 64;
constexpr uint64_t MaxRunBytes = 32u << 20;
// A timestamp buffer larger than this cannot be written in one call.
constexpr uint64_t MaxTimestampRecords = UINT32_MAX / sizeof(DATA_TS);

}  // namespace

bool Device::PrepareToRecord(const GUID* media, const GUID* recording, const GUID* scene)
{
    if (m_bufferCount == 0 || m_frameAccumulation == 0)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Devices was not initialized properly", TypeName(),
                    m_globalDeviceID);
        return false;
    }
    if (m_shared->recordingMode.load() == RECORDING_MODE__CAPTURE_PROCESSOR)
        return true;
    m_compressionOn = m_shared->recordingFormat[m_deviceType].compression.type != COMPRESSION_TYPE_UNCOMPRESSED;

    const uint32_t dataStart = m_mediaContainer ? m_mediaContainer->GetHeaderSize() : 0;
    m_writer.Init(media, recording, scene, m_deviceType, m_localIndex, m_dataFileSuffix);
    if (!m_writer.CreateFiles(dataStart, GetMetadataSize(), m_unaligned || m_compressionOn))
        return false;
    // A node that dies while recording then still leaves metadata that a reader accepts, and for a
    // container what its repair needs to build it.
    std::vector<uint8_t> metadata;
    FillMetadataHeader(&metadata);
    RECORDING_REPAIR_RECORD repair;
    MEDIA_CONTAINER_INPUT input;
    const bool container = m_mediaContainer && GetContainerInput(&input);
    if (container)
        RecordingRepair::MakeRecord(m_shared->recordingFormat[m_deviceType], input, &repair);
    if (!m_writer.WriteInitialMetadata(reinterpret_cast<const DEVICE_METADATA_HEADER*>(metadata.data()),
                                       static_cast<uint32_t>(metadata.size()), container ? &repair : nullptr,
                                       sizeof(repair)))
        return false;

    m_ringFrames = 0;
    if (m_shared->triggered.load())
    {
        uint64_t ringFrames = 0, bytes = 0;
        GetFixedDurationMetrics(m_shared->ringSeconds, &ringFrames, &bytes);
        if (!m_writer.ReserveSpace_Ring(ringFrames, GetPaddedFrameSize()))
            return false;
        if (ringFrames > MaxTimestampRecords)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Out of memory allocating TS buffers. Reduce duration.",
                        TypeName(), m_globalDeviceID);
            return false;
        }
        m_ringFrames = ringFrames;
        const float ringSeconds = m_shared->ringSeconds;
        m_postTriggerFrames =
            ringSeconds > 0.0f
                ? static_cast<uint64_t>(static_cast<float>(ringFrames) * m_shared->postTriggerSeconds / ringSeconds)
                : 0;
        m_timestampCapacity = static_cast<uint32_t>(ringFrames);
    }
    else if (m_timestampCapacity == 0)
    {
        m_timestampCapacity = StorageWrite::GetTimestampBatchRecords();
    }

    FreeTimestampBuffer();
    const uint64_t timestampBytes = uint64_t(m_timestampCapacity) * sizeof(DATA_TS);
    m_timestampBuffer = static_cast<DATA_TS*>(_aligned_malloc(timestampBytes, std::max<uint32_t>(m_bufferAlignment, 32)));
    if (!m_timestampBuffer)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Out of memory allocating TS buffers. Reduce duration.",
                    TypeName(), m_globalDeviceID);
        return false;
    }
    // A ring that is written whole must never hold bytes of an earlier recording.
    std::memset(static_cast<void*>(m_timestampBuffer), 0, timestampBytes);
    m_timestampCount = 0;
    m_timestampFlushes = 0;
    m_timestampsAhead = 0;
    m_timestampFlush.Start(m_timestampClock);
    if (!m_writer.IncreaseReservedSpace_TS(timestampBytes))
    {
        FreeTimestampBuffer();
        return false;
    }

    m_storageFinish = false;
    m_storageQueue.clear();
    if (m_storageEvent)
        OS_DestroyEvent(m_storageEvent);
    m_storageEvent = OS_CreateAutoEvent(0);
    m_storageThread = m_storageEvent ? OS_CreateThread(_StorageThreadProc, this) : nullptr;
    if (!m_storageThread)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Cannot create threads/events (%d)", TypeName(), m_globalDeviceID,
                    static_cast<int>(OS_GetLastError()));
        if (m_storageEvent)
            OS_DestroyEvent(m_storageEvent);
        m_storageEvent = nullptr;
        FreeTimestampBuffer();
        return false;
    }
    m_recordingOn = true;
    return true;
}

void Device::DeliverCompressedStorageStreamOutput(FRAME_DESC* frame)
{
    if (frame->frameSize == 0)
    {
        ReleaseCompressedStorageStreamOutput(frame);
        return;
    }
    m_compressedFrames.fetch_add(1, std::memory_order_relaxed);
    const int32_t before = m_storageQueue.PushBack(frame);
    if (before == TSList<FRAME_DESC>::PUSH_REFUSED)
    {
        Log(LOG_LEVEL_ERROR, "%s %u: compressed frame %llu could not be queued for storage", TypeName(),
            m_globalDeviceID, static_cast<unsigned long long>(frame->frameNumber));
        ReleaseCompressedStorageStreamOutput(frame);
        return;
    }
    // The writer drains the whole queue on each wake-up: only the first output of a run must wake it.
    if (before == 0 && m_storageEvent)
        OS_SetEvent(m_storageEvent);
}

void Device::StorageThreadProc()
{
    for (;;)
    {
        // Read before draining: whatever was queued before the finish was asked for is still written,
        // and every buffer goes back.
        const bool finish = m_storageFinish.load();
        while (FRAME_DESC* frame = m_storageQueue.PopFront())
        {
            StoreFrame(frame);
            // Also while the queue never empties: a record waits one period at most.
            if (m_timestampFlush.Due())
                WriteTimestampsAhead();
        }
        if (finish)
            return;
        if (m_timestampFlush.Due())
            WriteTimestampsAhead();
        // Records still waiting wake the thread when their period is over.
        const uint32_t wait = m_timestampFlush.WaitMilliseconds();
        if (!OS_WaitForEvent(m_storageEvent, wait == TimestampFlushTimer::Never ? OS_INFINITE : wait) &&
            wait == TimestampFlushTimer::Never)
            Log(LOG_LEVEL_ERROR, "WaitForSingleObject failed (%d)", static_cast<int>(OS_GetLastError()));
    }
}

void Device::StoreFrame(FRAME_DESC* frame)
{
    FRAME_DESC* run[MaxRunFrames];
    const uint32_t count = TakeRun(frame, run);
    if (count == 1)
    {
        StoreOneFrame(frame);
        return;
    }

    uint64_t bytes = 0;
    for (uint32_t i = 0; i < count; ++i)
        bytes += uint64_t(run[i]->framesInBuffer) * run[i]->paddedFrameSize;
    g_Telemetry.BeginTiming(m_deviceType, m_localIndex, TimingStorageWrite);
    const bool written = m_writer.WriteCaptureDevice_Data(run[0]->data, static_cast<uint32_t>(bytes));
    g_Telemetry.EndTiming(m_deviceType, m_localIndex, TimingStorageWrite, 1);
    if (!written)
    {
        // The writer is back where the run began: frame by frame now, so that a failure is one
        // frame's, handled as for a frame written alone.
        for (uint32_t i = 0; i < count; ++i)
            StoreOneFrame(run[i]);
        return;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        DATA_TS record = RecordOf(run[i]);
        KeepTimestamp(&record);
        AddWritten(run[i]);
        ReleaseStoredFrame(run[i]);
    }
}

uint32_t Device::TakeRun(FRAME_DESC* first, FRAME_DESC** run)
{
    run[0] = first;
    // Raw, unbuffered, normal mode only; never past the records left before a timestamp flush, so
    // that a failed flush stops storing behind a whole run.
    if (m_storageFailed.load() || m_compressionOn.load() || m_unaligned || m_ringFrames ||
        m_timestampCount >= m_timestampCapacity)
        return 1;
    const uint32_t limit = std::min<uint32_t>(MaxRunFrames, m_timestampCapacity - m_timestampCount);
    uint64_t bytes = uint64_t(first->framesInBuffer) * first->paddedFrameSize;
    uint32_t count = 1;
    // The writer is the queue's only consumer: the head it looked at is the one it takes.
    while (count < limit)
    {
        FRAME_DESC* next = m_storageQueue.PeekFront();
        const FRAME_DESC* last = run[count - 1];
        const uint64_t nextBytes = next ? uint64_t(next->framesInBuffer) * next->paddedFrameSize : 0;
        if (!next || nextBytes == 0 || next->paddedFrameSize != last->paddedFrameSize ||
            next->data != last->data + uint64_t(last->framesInBuffer) * last->paddedFrameSize ||
            bytes + nextBytes > MaxRunBytes)
            break;
        run[count++] = m_storageQueue.PopFront();
        bytes += nextBytes;
    }
    return count;
}

DATA_TS Device::RecordOf(const FRAME_DESC* frame) const
{
    const uint64_t framesWritten = m_framesWritten.load(std::memory_order_relaxed);
    DATA_TS record{};
    record.Timestamp = frame->timestamp;
    record.SetSpan(frame->timeSpan);
    record.SetFrames(frame->framesInBuffer);
    record.FrameBytes = frame->frameSize;
    if (m_ringFrames)
    {
        const uint64_t position = framesWritten % m_ringFrames;
        record.SetFrameIndex(position);
        record.SetDataOffset(position * frame->paddedFrameSize);
    }
    else
    {
        record.SetFrameIndex(framesWritten);
        record.SetDataOffset(m_bytesWritten.load(std::memory_order_relaxed));
    }
    return record;
}

void Device::AddWritten(const FRAME_DESC* frame)
{
    m_framesWritten.store(m_framesWritten.load(std::memory_order_relaxed) + frame->framesInBuffer,
                          std::memory_order_relaxed);
    m_bytesWritten.store(m_bytesWritten.load(std::memory_order_relaxed) +
                             uint64_t(frame->framesInBuffer) * frame->paddedFrameSize,
                         std::memory_order_relaxed);
}

void Device::StoreOneFrame(FRAME_DESC* frame)
{
    if (m_storageFailed.load())
    {
        ReleaseStoredFrame(frame);
        return;
    }

    const uint64_t framesWritten = m_framesWritten.load(std::memory_order_relaxed);
    DATA_TS record = RecordOf(frame);

    const uint64_t bytes = uint64_t(frame->framesInBuffer) * frame->paddedFrameSize;
    bool written = bytes <= UINT32_MAX;
    if (written && bytes != 0)
    {
        g_Telemetry.BeginTiming(m_deviceType, m_localIndex, TimingStorageWrite);
        written = m_writer.WriteCaptureDevice_Data(frame->data, static_cast<uint32_t>(bytes));
        g_Telemetry.EndTiming(m_deviceType, m_localIndex, TimingStorageWrite, 1);
    }
    if (!written)
    {
        // The frame is left out: no record, no count. With failed devices allowed the next frame goes
        // where this one would have gone.
        if (!g_Config.IsFailedDevicesAllowed())
            FailStorage();
        ReleaseStoredFrame(frame);
        return;
    }

    // Only a frame whose data reached the file gets its record, and counts for the largest.
    if (m_compressionOn.load(std::memory_order_relaxed))
        m_largestCompressedFrame = std::max(m_largestCompressedFrame, frame->frameSize);
    KeepTimestamp(&record);
    AddWritten(frame);
    if (m_ringFrames && (framesWritten + frame->framesInBuffer) % m_ringFrames == 0 && !m_writer.Rewind_Data())
    {
        // Frames written past the ring would not be where their records say.
        if (g_Config.IsFailedDevicesAllowed())
            m_storageFailed = true;
        else
            FailStorage();
    }
    ReleaseStoredFrame(frame);
}

void Device::KeepTimestamp(DATA_TS* record)
{
    if (m_reorderOn)
    {
        InsertReorderedTS(record);
    }
    else
    {
        record->ReorderDistance = 1;
        // Unsigned: the first record's difference wraps and leaves the minimum as it is.
        m_minimumInterval = std::min(m_minimumInterval, record->Timestamp - m_previousTimestamp);
        m_previousTimestamp = record->Timestamp;
        m_timestampBuffer[m_timestampCount] = *record;
    }
    if (++m_timestampCount < m_timestampCapacity)
    {
        // The ring is written only at the finish; other records go ahead of their batch.
        if (!m_ringFrames)
            m_timestampFlush.Kept();
        return;
    }

    if (m_reorderOn)
        MoveTStoWriteOutBuffer();
    if (m_ringFrames)
    {
        m_timestampCount = 0;
        return;
    }
    m_lastTimestamp = m_timestampBuffer[m_timestampCapacity - 1].Timestamp;
    if (WriteTimestamps(0, m_timestampCapacity))
    {
        ++m_timestampFlushes;
        m_timestampCount = 0;
        m_timestampsAhead = 0;
        m_timestampFlush.Written();
    }
    else
    {
        // The count stays at the capacity: the finish writes the batch once more, where it belongs.
        m_storageFailed = true;
    }
}

bool Device::WriteTimestamps(uint32_t first, uint32_t count)
{
    return m_writer.WriteCaptureDevice_TS(m_timestampBuffer + first, count * static_cast<uint32_t>(sizeof(DATA_TS)));
}

void Device::WriteTimestampsAhead()
{
    const uint32_t count = m_timestampCount;
    // Only what changed since the last time: the new records, and on the reorder path the records
    // whose presentation position or distance the new ones moved.
    const uint32_t first = m_reorderOn ? CopyTStoWriteOutBuffer(m_timestampsAhead) : m_timestampsAhead;
    if (first < count && !m_writer.WriteCaptureDevice_TSAhead(m_timestampBuffer + first,
                                                              (count - first) * static_cast<uint32_t>(sizeof(DATA_TS)),
                                                              uint64_t(first) * sizeof(DATA_TS)))
    {
        // Reported by the writer; the full batch will report for itself.
        m_timestampFlush.Stop();
        return;
    }
    m_timestampsAhead = count;
    m_timestampFlush.Written();
}

void Device::FailStorage()
{
    // Only the first failure asks for the stop.
    if (!m_storageFailed.exchange(true) && m_shared->abortEvent)
        OS_SetEvent(m_shared->abortEvent);
}

void Device::ReleaseStoredFrame(FRAME_DESC* frame)
{
    if (m_compressionOn.load())
        ReleaseCompressedStorageStreamOutput(frame);
    else
        ReleaseCaptureBuffer(frame, FRAME_HOLDER_STORAGE);
}

void Device::ReleaseCompressedStorageStreamOutput(FRAME_DESC* frame)
{
    if (m_compressionStream)
        m_compressionStream->ReleaseOutput(frame);
}

void Device::FinishRecord()
{
    if (!m_recordingOn.load())
        return;
    m_storageFinish = true;
    OS_SetEvent(m_storageEvent);
    OS_WaitForThreadToFinish(m_storageThread);
    OS_CloseThreadHandle(m_storageThread);
    m_storageThread = nullptr;
    OS_DestroyEvent(m_storageEvent);
    m_storageEvent = nullptr;

    // Records still to be trimmed to when the ring never filled.
    uint64_t records = m_timestampCount;
    // Judged by frames written, not delivered: frames that never reached the ring (skipped, failed)
    // leave slots of the ring that hold no record.
    const bool ringFilled = m_ringFrames && m_framesWritten.load() >= m_ringFrames;
    if (ringFilled)
    {
        const uint32_t position = m_timestampCount;
        if (!WriteTimestamps(position, m_timestampCapacity - position))
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Failed to flush TS data", TypeName(), m_globalDeviceID);
        m_firstTimestamp = m_timestampBuffer[position].Timestamp;
        m_lastTimestamp = m_timestampBuffer[m_timestampCapacity - 1].Timestamp;
    }
    if (m_ringFrames)
        m_framesWritten = std::min<uint64_t>(m_framesWritten.load(), m_ringFrames);
    if (m_timestampCount)
    {
        if (m_reorderOn)
            MoveTStoWriteOutBuffer();
        if (!WriteTimestamps(0, m_timestampCount))
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Failed to flush TS data", TypeName(), m_globalDeviceID);
        m_lastTimestamp = m_timestampBuffer[m_timestampCount - 1].Timestamp;
    }

    if (m_clockDomainIndex < m_shared->clockDomains.size())
    {
        CAPTURE_SHARED_TS& domain = m_shared->clockDomains[m_clockDomainIndex];
        domain.firstTimestamp = std::min(domain.firstTimestamp, m_firstTimestamp);
        domain.lastTimestamp = std::max(domain.lastTimestamp, m_lastTimestamp);
    }
    m_writer.CloseTSFile();

    std::vector<uint8_t> metadata;
    FillMetadataHeader(&metadata);
    auto* header = reinterpret_cast<DEVICE_METADATA_HEADER*>(metadata.data());
    bool containerWritten = true;
    if (m_mediaContainer && GenerateMediaContainer())
    {
        header->DataStart = m_mediaContainer->GetHeaderSize();
        m_mediaContainer->GetContainerSpecificInfo(header->ContainerInfo);
        m_writer.CloseDataFile(m_mediaContainer->GetHeader(), m_mediaContainer->GetHeaderBytes(),
                               m_mediaContainer->GetTrailer(), m_mediaContainer->GetTrailerBytes());
        containerWritten = m_writer.ContainerWritten();
    }
    else
    {
        // The writer cuts what a write cut short left behind the last frame; without a container the
        // frames still start behind the bytes reserved for its header.
        m_writer.CloseDataFile(nullptr, 0, nullptr, 0);
    }
    if (containerWritten)
    {
        m_writer.CloseMetadataFiles(header, static_cast<uint32_t>(metadata.size()));
    }
    else
    {
        // No room for the index (a full disk): the metadata stays that of an unfinished recording,
        // whose repair makes room with the last frames stored.
        RecordingRepair::DEVICE_RESULT repair;
        if (RecordingRepair::RepairDevice(m_writer.SceneDirectory(), m_deviceType, m_globalDeviceID, &repair) ==
            RecordingRepair::RESULT__REPAIRED)
            Log(LOG_LEVEL_ERROR, "%s %u: The container holds the first %llu frames stored", TypeName(), m_globalDeviceID,
                static_cast<unsigned long long>(repair.frames));
        else
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: The recording cannot be completed: %s", TypeName(),
                        m_globalDeviceID, repair.reason);
    }

    if (m_ringFrames && !ringFilled)
    {
        if (!m_writer.TriggeredModeTrim_Data(uint64_t(header->FrameSize) * header->Frames))
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Failed to trim data file (%u)", TypeName(), m_globalDeviceID,
                        static_cast<unsigned>(OS_GetLastError()));
        // Records, not frames: a descriptor may carry several frames.
        if (!m_writer.TriggeredModeTrim_TS(records * sizeof(DATA_TS)))
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Failed to trim TS data (%u)", TypeName(), m_globalDeviceID,
                        static_cast<unsigned>(OS_GetLastError()));
    }

    FreeTimestampBuffer();
    delete m_mediaContainer;
    m_mediaContainer = nullptr;
    m_recordingOn = false;
}

void Device::FillMetadataHeader(std::vector<uint8_t>* image)
{
    const uint32_t tailLength = GetMetadataSize();
    image->assign(sizeof(DEVICE_METADATA_HEADER) + tailLength, 0);
    auto* header = reinterpret_cast<DEVICE_METADATA_HEADER*>(image->data());
    CAPTURE_DEVICE_INFO info{};
    g_Config.GetDeviceInfo(m_deviceType, m_localIndex, &info);
    header->DeviceInfo = info;

    unsigned domainNumber = 0, flags = 0;
    uint64_t ticksPerSecond = 0;
    m_captureHardware->GetTimeStampInfo(m_hardwareIndex, &domainNumber, &ticksPerSecond, &flags);
    uint64_t startTime = 0;
    if (m_clockDomainIndex < m_shared->clockDomains.size())
    {
        CAPTURE_SHARED_TS& domain = m_shared->clockDomains[m_clockDomainIndex];
        domain.ticksPerSecond = ticksPerSecond;
        startTime = domain.startTime;
    }

    header->FrameSize = m_compressionOn.load() ? m_largestCompressedFrame : GetPaddedFrameSize();
    header->Frames = m_framesWritten.load();
    header->FirstTimestamp = m_firstTimestamp;
    header->LastTimestamp = m_lastTimestamp;
    header->TicksPerSecond = ticksPerSecond;
    // Bit 0: the clock is not tied to the wall clock.
    header->StartTime =
        (flags & 1) ? 0 : static_cast<uint64_t>(static_cast<double>(startTime) * 1e-9 * static_cast<double>(ticksPerSecond));
    header->Flags = (m_compressionOn.load() ? DEVICE_METADATA_FLAG_COMPRESSED : 0) |
                    (m_groupOfPicturesOverOne ? DEVICE_METADATA_FLAG_LONG_GOP : 0);
    header->DataStart = m_mediaContainer ? m_mediaContainer->GetHeaderSize() : 0;
    std::memcpy(header->DataFileSuffix, m_dataFileSuffix, sizeof(header->DataFileSuffix));
    header->TailLength = tailLength;
    if (tailLength)
        GetMetadata(image->data() + sizeof(DEVICE_METADATA_HEADER));
}

void Device::FreeTimestampBuffer()
{
    if (m_timestampBuffer)
        _aligned_free(m_timestampBuffer);
    m_timestampBuffer = nullptr;
}
