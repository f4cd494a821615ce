// The recording side of a device: its files and timestamp buffer, the storage writer thread that writes
// the frames of the storage queue with one DATA_TS record per descriptor (normal mode, triggered ring,
// B-frame reordering) and, between full batches, the records kept so far at least once a period
// (TimestampFlushTimer; a triggered ring's records go with the next buffer's write), the compressed outputs on their way to the queue, and the finish with the
// last timestamps, the clock-domain figures and the device metadata (or, when a full disk leaves no
// room for the MP4 index, the repair that makes room for it).
#include "Node/Capture/Device.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/RequestLoop.h"
#include "Node/Streamer/MTStream.h"
#include "Node/Storage/Container/MediaContainer.h"
#include "Node/Storage/Write/RecordingRepair.h"
#include "Node/Telemetry/Telemetry.h"

namespace
{

constexpr uint32_t TimingStorageWrite = 2;
// A run of raw frames that follow one another in memory (the frames of one hardware buffer) goes to
// the file in one write, of at most this many frames and bytes: fewer and larger writes drain a
// backlog sooner, and no frame waits for more than this much data ahead of it.
constexpr uint32_t MaxRunFrames = 64;
constexpr uint64_t MaxRunBytes = 32u << 20;
// A timestamp buffer larger than this cannot be written in one call.
constexpr uint64_t MaxTimestampRecords = UINT32_MAX / sizeof(DATA_TS);

int64_t SteadyMilliseconds(std::chrono::steady_clock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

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

    m_ringFrames = 0;
    uint64_t ringFrames = 0;
    if (!ReserveRing(&ringFrames) || !WriteInitialMetadata(ringFrames))
        return false;
    SetUpRing(ringFrames);
    if (!AllocateTimestampBuffer() || !StartStorageThread())
        return false;
    m_recordingOn = true;
    return true;
}

bool Device::ReserveRing(uint64_t* ringFrames)
{
    *ringFrames = 0;
    if (m_shared->triggered.load())
    {
        uint64_t bytes = 0;
        GetFixedDurationMetrics(m_shared->ringSeconds, ringFrames, &bytes);
        if (!m_writer.ReserveSpace_Ring(*ringFrames, GetPaddedFrameSize()))
            return false;
        if (*ringFrames > MaxTimestampRecords)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Out of memory allocating TS buffers. Reduce duration.",
                        TypeName(), m_globalDeviceID);
            return false;
        }
    }
    return true;
}

bool Device::WriteInitialMetadata(uint64_t ringFrames)
{
    // A node that dies while recording then still leaves metadata that a reader accepts, and what its
    // repair needs: for a container what builds it, for a ring the ring's shape.
    std::vector<uint8_t> metadata;
    FillMetadataHeader(&metadata);
    RECORDING_REPAIR_RECORD repair;
    RECORDING_RING_RECORD ring;
    MEDIA_CONTAINER_INPUT input;
    const void* repairRecord = nullptr;
    uint32_t repairRecordBytes = 0;
    if (m_mediaContainer && GetContainerInput(&input))
    {
        RecordingRepair::MakeRecord(m_shared->recordingFormat[m_deviceType], input, &repair);
        repairRecord = &repair;
        repairRecordBytes = sizeof(repair);
    }
    else if (ringFrames)
    {
        RecordingRepair::MakeRingRecord(ringFrames, GetPaddedFrameSize(), &ring);
        repairRecord = &ring;
        repairRecordBytes = sizeof(ring);
    }
    return m_writer.WriteInitialMetadata(reinterpret_cast<const DEVICE_METADATA_HEADER*>(metadata.data()),
                                         static_cast<uint32_t>(metadata.size()), repairRecord, repairRecordBytes);
}

void Device::SetUpRing(uint64_t ringFrames)
{
    if (ringFrames)
    {
        m_ringFrames = ringFrames;
        m_ringPosition = 0;
        m_ringAhead = 0;
        m_ringLapped = false;
        m_ringWrapped = false;
        const float ringSeconds = m_shared->ringSeconds;
        m_postTriggerFrames =
            ringSeconds > 0.0f
                ? static_cast<uint64_t>(static_cast<float>(ringFrames) * m_shared->postTriggerSeconds / ringSeconds)
                : 0;
        // One record slot a frame slot: a buffer's record sits at the slot of its first frame.
        m_timestampCapacity = static_cast<uint32_t>(ringFrames);
    }
    else if (m_timestampCapacity == 0)
    {
        m_timestampCapacity = StorageWrite::GetTimestampBatchRecords();
    }
}

bool Device::AllocateTimestampBuffer()
{
    FreeTimestampBuffer();
    const uint64_t timestampBytes = uint64_t(m_timestampCapacity) * sizeof(DATA_TS);
    m_timestampBuffer =
        static_cast<DATA_TS*>(_aligned_malloc(timestampBytes, std::max<uint32_t>(m_bufferAlignment, 32)));
    if (!m_timestampBuffer)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Out of memory allocating TS buffers. Reduce duration.",
                    TypeName(), m_globalDeviceID);
        return false;
    }
    // An empty record slot is all zero: a ring must never hold records of an earlier recording.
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
    return true;
}

bool Device::StartStorageThread()
{
    m_storageFinish = false;
    m_storageQueue.clear();
    if (m_storageEvent)
        OS_DestroyEvent(m_storageEvent);
    m_storageEvent = OS_CreateAutoEvent(0);
    m_storageThread = m_storageEvent ? OS_CreateThread(_StorageThreadProc, this) : nullptr;
    if (!m_storageThread)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Cannot create threads/events (%d)", TypeName(),
                    m_globalDeviceID, static_cast<int>(OS_GetLastError()));
        if (m_storageEvent)
            OS_DestroyEvent(m_storageEvent);
        m_storageEvent = nullptr;
        FreeTimestampBuffer();
        return false;
    }
    return true;
}

// An output the stream failed on, or one the storage queue refuses, is a frame of the recording
// that never reaches the disk: lost.
void Device::DeliverCompressedStorageStreamOutput(FRAME_DESC* frame)
{
    if (MTStream::IsEmptyOutput(*frame))
    {
        m_compressionDrops.fetch_add(1);
        ReleaseCompressedStorageStreamOutput(frame);
        return;
    }
    const int32_t before = m_storageQueue.PushBack(frame);
    if (before == TSList<FRAME_DESC>::PUSH_REFUSED)
    {
        Log(LOG_LEVEL_ERROR, "%s %u: compressed frame %llu could not be queued for storage", TypeName(),
            m_globalDeviceID, static_cast<unsigned long long>(frame->frameNumber));
        m_storageRefusals.fetch_add(1);
        ReleaseCompressedStorageStreamOutput(frame);
        return;
    }
    // The writer drains the whole queue on each wake-up: only the first output of a run must wake it.
    if (before == 0 && m_storageEvent)
        OS_SetEvent(m_storageEvent);
}

void Device::StorageThreadProc()
{
    // A failure here stops the recording by itself: its reason must reach the manager also when a
    // request comes before the stop's status notification goes.
    KeepReportsOfThisThread();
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
    if (m_ringFrames)
    {
        StoreRingFrame(frame);
        return;
    }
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
    if (!WriteData(run[0]->data, bytes))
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
    // Raw and unbuffered only; never past the records left before a timestamp flush, so
    // that a failed flush stops storing behind a whole run.
    if (m_storageFailed.load() || m_compressionOn.load() || m_unaligned || m_timestampCount >= m_timestampCapacity)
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
        record.SetFrameIndex(m_ringPosition);
        record.SetDataOffset(m_ringPosition * frame->paddedFrameSize);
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

bool Device::WriteData(const void* data, uint64_t bytes)
{
    if (bytes > UINT32_MAX)
        return false;
    if (bytes == 0)
        return true;
    g_Telemetry.BeginTiming(m_deviceType, m_localIndex, TimingStorageWrite);
    const auto began = std::chrono::steady_clock::now();
    m_writeBytes.store(bytes);
    m_writeSinceMs.store(std::max<int64_t>(SteadyMilliseconds(began), 1));
    const bool written = m_writer.WriteCaptureDevice_Data(data, static_cast<uint32_t>(bytes));
    m_writeNs.fetch_add(uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count()));
    m_writeSinceMs.store(0);
    g_Telemetry.EndTiming(m_deviceType, m_localIndex, TimingStorageWrite, 1);
    return written;
}

bool Device::WriteInFlightAdvances() const
{
    const int64_t since = m_writeSinceMs.load();
    if (since == 0)
        return false;
    const int64_t lasted = SteadyMilliseconds(std::chrono::steady_clock::now()) - since;
    // Twice what its bytes take at the rate this recording's writes have had; with no rate yet, the
    // loop's own bound on a stall.
    const uint64_t done = m_bytesWritten.load();
    const uint64_t tookNs = m_writeNs.load();
    double expectedMs = REQUEST_LOOP_STALL_MS;
    if (done != 0 && tookNs != 0)
        expectedMs = std::max(expectedMs, 2.0 * double(m_writeBytes.load()) * double(tookNs) / double(done) / 1e6);
    return double(lasted) < expectedMs;
}

void Device::LeaveOut(FRAME_DESC* frame)
{
    // No record, no count. With failed devices allowed the next frame goes where this one would have
    // gone.
    if (!g_Config.IsFailedDevicesAllowed())
        FailStorage();
    ReleaseStoredFrame(frame);
}

void Device::StoreOneFrame(FRAME_DESC* frame)
{
    if (m_storageFailed.load())
    {
        ReleaseStoredFrame(frame);
        return;
    }

    DATA_TS record = RecordOf(frame);

    if (!WriteData(frame->data, uint64_t(frame->framesInBuffer) * frame->paddedFrameSize))
    {
        LeaveOut(frame);
        return;
    }

    // Only a frame whose data reached the file gets its record, and counts for the largest.
    if (m_compressionOn.load(std::memory_order_relaxed))
        m_largestCompressedFrame = std::max(m_largestCompressedFrame, frame->frameSize);
    KeepTimestamp(&record);
    AddWritten(frame);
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
        NoteInterval(record);
        m_timestampBuffer[m_timestampCount] = *record;
    }
    if (++m_timestampCount < m_timestampCapacity)
    {
        m_timestampFlush.Kept();
        return;
    }

    if (m_reorderOn)
        MoveTStoWriteOutBuffer();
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

void Device::NoteInterval(DATA_TS* record)
{
    record->ReorderDistance = 1;
    // Unsigned: the first record's difference wraps and leaves the minimum as it is.
    m_minimumInterval = std::min(m_minimumInterval, record->Timestamp - m_previousTimestamp);
    m_previousTimestamp = record->Timestamp;
}

// The ring on the disk: the timestamp file holds one record slot per frame slot of the data file, the
// slot of a buffer's first frame holding its record and every other slot zero, as the buffer in
// memory does. The records reach the file ahead of the finish without ever standing on data that is
// not theirs: before a buffer's data goes over its slots, the records of those slots are zeroed, in
// memory and, in the same write that brings the records kept since the last write, in the file. The
// write comes first and the data only once it is done, so a node killed between any two writes leaves
// every record in the file on the data it names; what it loses is the buffer being written and
// the record of the one before it, when that was not yet written.
void Device::StoreRingFrame(FRAME_DESC* frame)
{
    const uint64_t frames = frame->framesInBuffer;
    const uint64_t bytes = frames * frame->paddedFrameSize;
    if (m_storageFailed.load() || frames == 0)
    {
        ReleaseStoredFrame(frame);
        return;
    }
    if (frames > m_ringFrames)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: A buffer of %llu frames does not fit the ring of %llu frames",
                    TypeName(), m_globalDeviceID, static_cast<unsigned long long>(frames),
                    static_cast<unsigned long long>(m_ringFrames));
        FailStorage();
        ReleaseStoredFrame(frame);
        return;
    }
    // A buffer never straddles the ring's end: slots left at the end keep no frame this time round.
    if (m_ringPosition + frames > m_ringFrames && !WrapRing(true))
    {
        ReleaseStoredFrame(frame);
        return;
    }

    const uint64_t slot = m_ringPosition;
    std::memset(static_cast<void*>(m_timestampBuffer + slot), 0, frames * sizeof(DATA_TS));
    if (!WriteRingRecords(slot + frames))
    {
        // Without its records zeroed the data cannot go over them: storing ends here, and the
        // finish writes the ring as it is.
        m_storageFailed = true;
        ReleaseStoredFrame(frame);
        return;
    }

    DATA_TS record = RecordOf(frame);
    if (!WriteData(frame->data, bytes))
    {
        // Its slots stay empty and take the next buffer.
        LeaveOut(frame);
        return;
    }
    NoteInterval(&record);
    m_timestampBuffer[slot] = record;
    m_timestampFlush.Kept();
    AddWritten(frame);
    m_ringPosition += frames;
    if (m_ringPosition == m_ringFrames)
        WrapRing(false);
    ReleaseStoredFrame(frame);
}

bool Device::WrapRing(bool early)
{
    // Slots passed over hold no record from now on: they are older than the ring.
    if (early)
        std::memset(static_cast<void*>(m_timestampBuffer + m_ringPosition), 0,
                    (m_ringFrames - m_ringPosition) * sizeof(DATA_TS));
    if (!m_writer.Rewind_Data())
    {
        // Frames written past the ring would not be where their records say.
        if (g_Config.IsFailedDevicesAllowed())
            m_storageFailed = true;
        else
            FailStorage();
        return false;
    }
    m_ringPosition = 0;
    m_ringLapped = true;
    m_ringWrapped = true;
    return true;
}

bool Device::WriteRingRecords(uint64_t end)
{
    const auto write = [this](uint64_t first, uint64_t last) {
        return first >= last || m_writer.WriteCaptureDevice_TSAhead(
                                    m_timestampBuffer + first, static_cast<uint32_t>((last - first) * sizeof(DATA_TS)),
                                    first * sizeof(DATA_TS));
    };
    // From the first slot not written since, round the end of the ring when it wrapped meanwhile.
    const bool written = m_ringLapped ? write(m_ringAhead, m_ringFrames) && write(0, end) : write(m_ringAhead, end);
    if (!written)
    {
        // Reported by the writer.
        m_timestampFlush.Stop();
        return false;
    }
    m_ringAhead = m_ringPosition;
    m_ringLapped = false;
    m_timestampFlush.Written();
    return true;
}

bool Device::WriteTimestamps(uint32_t first, uint32_t count)
{
    return m_writer.WriteCaptureDevice_TS(m_timestampBuffer + first, count * static_cast<uint32_t>(sizeof(DATA_TS)));
}

uint64_t Device::OrderRing()
{
    DATA_TS* const begin = m_timestampBuffer;
    DATA_TS* const end = begin + m_ringFrames;
    // Oldest first: from the slot the next buffer would have taken, once the ring has wrapped.
    if (m_ringWrapped)
        std::rotate(begin, begin + m_ringPosition, end);
    const DATA_TS* const last =
        std::remove_if(begin, end, [](const DATA_TS& record) { return record.GetFrames() == 0; });
    const uint64_t records = static_cast<uint64_t>(last - begin);
    uint64_t frames = 0;
    for (uint64_t r = 0; r < records; ++r)
        frames += begin[r].GetFrames();
    if (records)
    {
        m_firstTimestamp = begin[0].Timestamp;
        m_lastTimestamp = begin[records - 1].Timestamp;
    }
    m_framesWritten = frames;
    return records;
}

void Device::WriteTimestampsAhead()
{
    if (m_ringFrames)
    {
        if (!WriteRingRecords(m_ringPosition))
            m_storageFailed = true;
        return;
    }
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

    // A ring's records, and the frame slots of its data file that they reach.
    uint64_t records = 0, ringSlots = 0;
    if (m_ringFrames)
    {
        records = OrderRing();
        for (uint64_t r = 0; r < records; ++r)
            ringSlots = std::max(ringSlots, m_timestampBuffer[r].GetFrameIndex() + m_timestampBuffer[r].GetFrames());
        // Written over the ring's slots from the start of the file: a node killed meanwhile leaves
        // records that still each name their own slot, which is all the repair needs.
        if (records && !WriteTimestamps(0, static_cast<uint32_t>(records)))
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Failed to flush TS data", TypeName(), m_globalDeviceID);
    }
    else if (m_timestampCount)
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

    // A ring that never filled (or whose last slots no buffer took) ends with its last frame; cut
    // before the metadata is written, which marks the recording finished.
    if (m_ringFrames && ringSlots < m_ringFrames)
    {
        if (!m_writer.TriggeredModeTrim_Data(uint64_t(header->FrameSize) * ringSlots))
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Failed to trim data file (%u)", TypeName(),
                        m_globalDeviceID, static_cast<unsigned>(OS_GetLastError()));
        // Records, not frames: a descriptor may carry several frames.
        if (!m_writer.TriggeredModeTrim_TS(records * sizeof(DATA_TS)))
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Failed to trim TS data (%u)", TypeName(), m_globalDeviceID,
                        static_cast<unsigned>(OS_GetLastError()));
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
            Log(LOG_LEVEL_ERROR, "%s %u: The container holds the first %llu frames stored", TypeName(),
                m_globalDeviceID, static_cast<unsigned long long>(repair.frames));
        else
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: The recording cannot be completed: %s", TypeName(),
                        m_globalDeviceID, repair.reason);
    }

    FreeTimestampBuffer();
    m_mediaContainer.reset();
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
        (flags & 1)
            ? 0
            : static_cast<uint64_t>(static_cast<double>(startTime) * 1e-9 * static_cast<double>(ticksPerSecond));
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
