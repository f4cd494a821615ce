#include "Node/Export/ExportDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Common/ExportFrameSelection.h"
#include "Common/ExportedCount.h"
#include "LogLib/Log.h"
#include "Node/Export/ExportBufferStore.h"
#include "Node/ErrorReport.h"
#include "Node/Streamer/MTStream.h"
#include "storio/storio.h"

ExportDevice::ExportDevice(ExportJobOwner* owner, uint32_t slot, uint32_t type, uint32_t number)
    : m_pOwner(owner), m_uiDeviceType(type), m_uiDeviceNumber(number), m_uiSlot(slot)
{}

ExportDevice::~ExportDevice()
{
    // Derived destructors run DeInit while their part still exists; this one catches the rest.
    ExportDevice::DeInit();
}

const char* ExportDevice::TypeWord() const
{
    return m_uiDeviceType == 0 ? "Camera" : "Sensor";
}

bool ExportDevice::Init(const MEDIA_ID* id, const ClusterTopology* topology, uint64_t first, uint64_t last,
                        const EXPORT_PARAMETERS* parameters, _EXPORT_HW_RES_USAGE*)
{
    m_ullFramesWritten = 0;
    m_ullFramesRepeated = 0;
    m_ullFramesRemoved = 0;
    m_ullFramesUnprocessed = 0;
    m_Id = *id;
    m_Parameters = *parameters;
    m_pMetadata = std::make_unique<Buffer>(400);
    if (!m_Reader.OpenMedia(id, topology, static_cast<CAPTURE_DEVICE_TYPE>(m_uiDeviceType), m_uiDeviceNumber,
                            m_pMetadata.get(), false))
        return false;
    const DEVICE_METADATA_HEADER& header = m_Reader.GetHeader();
    m_ullTicksPerSecond = header.TicksPerSecond;
    m_ullFirstTS = header.FirstTimestamp;
    m_ullFirstUs = first;
    m_ullLastUs = last;
    // The range as the client counts it (any 64-bit value in, the end exclusive).
    const ExportFrameSelection range(ExportSelectionRecording(header, 0.0f), EXPORT_SELECTION_REQUEST{first, last});
    m_ullStartTS = range.Start();
    m_ullEndTS = range.End();
    if (m_ullEndTS < m_ullStartTS)
    {
        // Said as the request gave the range: microseconds after the recording's first frame.
        char to[48] = "the end";
        if (last != EXPORT_RANGE_TO_END)
            std::snprintf(to, sizeof(to), "%llu us", static_cast<unsigned long long>(last));
        const uint64_t span =
            header.LastTimestamp > header.FirstTimestamp ? header.LastTimestamp - header.FirstTimestamp : 0;
        const unsigned long long lastFrameUs =
            header.TicksPerSecond ? static_cast<unsigned long long>(static_cast<unsigned __int128>(span) * 1000000u /
                                                                    header.TicksPerSecond)
                                  : 0;
        if (first > last)
            ReportError(ERROR_CODE__REQUEST_FAILED,
                        "%s %u: Cannot export from %llu us to %s: the range ends before it begins", TypeWord(),
                        m_uiDeviceNumber, static_cast<unsigned long long>(first), to);
        else
            ReportError(ERROR_CODE__REQUEST_FAILED,
                        "%s %u: Cannot export from %llu us to %s: the recording's last frame is at %llu us", TypeWord(),
                        m_uiDeviceNumber, static_cast<unsigned long long>(first), to, lastFrameUs);
        return false;
    }
    return true;
}

bool ExportDevice::PreStart()
{
    return m_Reader.OpenDataAndTSFiles(false);
}

void ExportDevice::Fail(const char* what)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: %s (%d)", TypeWord(), m_uiDeviceNumber, what,
                static_cast<int>(OS_GetLastError()));
}

bool ExportDevice::PostStart()
{
    m_ReadDescs = std::vector<FRAME_DESC>(m_uiReadBufferCount);
    m_ReadBufferBytes = (static_cast<size_t>(m_uiReadBufferSize) + 31) & ~size_t(31);
    ExportBufferStore* store = m_pOwner->ReadBufferStore();
    for (FRAME_DESC& read : m_ReadDescs)
    {
        read.data = store ? store->Take(m_ReadBufferBytes) : ExportBufferStore::Map(m_ReadBufferBytes);
        if (!read.data)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Cannot allocate read buffer for export (%d)",
                        m_uiDeviceNumber, static_cast<int>(OS_GetLastError()));
            return false;
        }
        m_FreeInputBufferDescList.PushBack(&read);
    }
    m_hReadEvent = OS_CreateAutoEvent(0);
    if (!m_hReadEvent)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Failed to create export thread read event (%d)",
                    m_uiDeviceNumber, static_cast<int>(OS_GetLastError()));
        return false;
    }
    if (m_uiWriterReleaseCount)
    {
        m_hWriteSemaphore = OS_CreateSemaphore(0, 0x7FFFFFFF);
        if (!m_hWriteSemaphore)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Failed to create export thread write semaphores (%d)",
                        m_uiDeviceNumber, static_cast<int>(OS_GetLastError()));
            return false;
        }
    }
    // Writers first: the reader joins them when it ends, so it must not start before they exist.
    if (m_uiWriterCount > sizeof(m_hWriteThreads) / sizeof(m_hWriteThreads[0]))
        m_uiWriterCount = sizeof(m_hWriteThreads) / sizeof(m_hWriteThreads[0]);
    for (uint32_t i = 0; i < m_uiWriterCount; ++i)
    {
        m_hWriteThreads[i] = OS_CreateThread(WriteThreadProc, this);
        if (!m_hWriteThreads[i])
        {
            Fail("Failed to create export write thread");
            return false;
        }
    }
    m_bRunning = true;
    m_hReadThread = OS_CreateThread(ReadThreadProc, this);
    if (!m_hReadThread)
    {
        m_bRunning = false;
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Failed to create export thread (%d)", m_uiDeviceNumber,
                    static_cast<int>(OS_GetLastError()));
        return false;
    }
    OS_SetEvent(m_hReadEvent);
    return true;
}

void ExportDevice::_StreamInputBufferRelease(void* context, FRAME_DESC* frame)
{
    auto* self = static_cast<ExportDevice*>(context);
    self->m_FreeInputBufferDescList.PushBack(frame);
    OS_SetEvent(self->m_hReadEvent);
}

void ExportDevice::_StreamOutputCallback(void* context, FRAME_DESC* frame)
{
    auto* self = static_cast<ExportDevice*>(context);
    self->m_WriteQueue.PushBack(frame);
    OS_ReleaseSemaphore(self->m_hWriteSemaphore, 1);
}

void* ExportDevice::ReadThreadProc(void* self)
{
    static_cast<ExportDevice*>(self)->ReadLoop();
    return nullptr;
}

void* ExportDevice::WriteThreadProc(void* self)
{
    static_cast<ExportDevice*>(self)->WriteLoop();
    return nullptr;
}

int ExportDevice::StartRead(uint32_t request, FRAME_DESC** frame, int* result)
{
    *frame = m_FreeInputBufferDescList.PopFront();
    if (!*frame)
        return 0;
    (*frame)->framesInBuffer = 1;
    (*frame)->paddedFrameSize = m_uiReadBufferSize;
    *result = m_Reader.ReadNextFrame(*frame, request, nullptr, nullptr, nullptr);
    if (*result > 0)
        return 1;
    m_FreeInputBufferDescList.PushBack(*frame);
    *frame = nullptr;
    if (*result < 0)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Error reading image data (%x)", TypeWord(), m_uiDeviceNumber,
                    strgGetLastError());
        return -1;
    }
    return 0;
}

void ExportDevice::ReadLoop()
{
    // Two reads in flight (the reader's two frame requests, taken in turn): the next frame is on its
    // way while this thread waits for one and hands it to the stream, so the reader never holds the
    // workers up by the hand-over.
    int result = 1;
    bool failed = false;
    FRAME_DESC* inFlight[2] = {};
    uint32_t oldest = 0;
    uint32_t reads = 0;
    while (!m_bStop && !failed)
    {
        while (result > 0 && reads < 2 && !m_bStop)
        {
            const uint32_t request = (oldest + reads) % 2;
            const int started = StartRead(request, &inFlight[request], &result);
            if (started < 0)
                failed = true;
            if (started <= 0)
                break;
            ++reads;
        }
        if (failed || m_bStop)
            break;
        if (reads == 0)
        {
            if (result <= 0)
                break;
            // Every buffer is with the stream: wait until one comes back.
            if (!OS_WaitForEvent(m_hReadEvent, OS_INFINITE))
                Log(LOG_LEVEL_ERROR, "WaitForSingleObject failed (%d)", static_cast<int>(OS_GetLastError()));
            continue;
        }
        FRAME_DESC* frame = inFlight[oldest];
        inFlight[oldest] = nullptr;
        const uint32_t request = oldest;
        oldest = (oldest + 1) % 2;
        --reads;
        if (!m_Reader.WaitTillFrameReady(request))
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Error reading image data (%x)", TypeWord(),
                        m_uiDeviceNumber, strgGetLastError());
            result = -1;
            failed = true;
        }
        else
        {
            frame->frameSize = frame->paddedFrameSize;
            if (m_pStream->Process(frame, nullptr))
                continue;
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Error processing image data (%x)", TypeWord(),
                        m_uiDeviceNumber, strgGetLastError());
            failed = true;
        }
        m_FreeInputBufferDescList.PushBack(frame);
    }
    // A read still in flight writes into its buffer: it ends before the buffers may be reused or freed.
    for (; reads > 0; --reads, oldest = (oldest + 1) % 2)
    {
        m_Reader.WaitTillFrameReady(oldest);
        m_FreeInputBufferDescList.PushBack(inFlight[oldest]);
        inFlight[oldest] = nullptr;
    }
    if (failed)
    {
        m_pOwner->Abort(m_uiDeviceNumber);
        m_bStop = true;
    }
    // A descriptor without data flushes an encoding stream; then every output comes back.
    FRAME_DESC endOfStream;
    endOfStream.data = nullptr;
    endOfStream.frameSize = 0;
    if (!failed && !m_bStop)
        m_pStream->Process(&endOfStream, nullptr);
    m_pStream->WaitForIdle(10);
    JoinWriters();
    const bool encoderEnded = TerminateExtTool();
    // An encoder that failed leaves nothing it wrote.
    if (!encoderEnded)
        OutputRemoved();
    // The last frame of a range that ends between two frames lies before the range's end: a job that
    // wrote its whole range reports it whole.
    // Frames the stream could not process are missing from the files: the export is not whole and
    // the client is told so.
    const uint64_t unprocessed = m_ullFramesUnprocessed.load();
    if (unprocessed > 0)
        ReportError(ERROR_CODE__REQUEST_FAILED,
                    "%s %u: %llu frames the stream could not process are missing from the export", TypeWord(),
                    m_uiDeviceNumber, static_cast<unsigned long long>(unprocessed));
    if (!failed && !m_bStop && result == 0 && !m_bWriteFailed && encoderEnded && unprocessed == 0)
        m_pOwner->Progress(m_uiSlot, 1.0f);
    // What is on disk (frames of an output that could not be finished went with it), in the line a
    // client reads back from the log.
    EXPORTED_COUNT count;
    count.typeWord = TypeWord();
    count.device = m_uiDeviceNumber;
    count.frames = m_ullFramesWritten.load();
    count.result = result;
    count.repeated = m_ullFramesRepeated.load();
    count.removed = m_ullFramesRemoved.load();
    Log(LOG_LEVEL_INFO, "%s", ExportedCountLine(count).c_str());
    m_bRunning = false;
    m_pOwner->JobEnded();
}

float ExportDevice::ProgressAt(uint64_t timestamp) const
{
    if (m_ullEndTS <= m_ullStartTS + 1 || timestamp <= m_ullStartTS)
        return m_ullEndTS <= m_ullStartTS + 1 ? 1.0f : 0.0f;
    const double fraction =
        static_cast<double>(timestamp - m_ullStartTS) / static_cast<double>(m_ullEndTS - 1 - m_ullStartTS);
    return fraction > 1.0 ? 1.0f : static_cast<float>(fraction);
}

float ExportDevice::WrittenProgress(uint64_t timestamp) const
{
    // The last frame written is not the end: the output is whole only once its every close was read
    // (the job's end reports that), and an export with frames missing never is.
    constexpr float kNotWhole = 0.999f;
    return std::min(ProgressAt(timestamp), kNotWhole);
}

bool ExportDevice::WriteOne(FRAME_DESC* output)
{
    // The system's reason of a failure: the C library's (libpng, libtiff, stdio) or libstorio's.
    auto reason = [] {
        const int error = errno ? errno : static_cast<int>(OS_GetLastError());
        return error ? error : EIO;
    };
    void* handle = nullptr;
    int error = 0;
    for (uint32_t attempt = 1; attempt <= OpenAttempts && !handle; ++attempt)
    {
        errno = 0;
        OS_SetLastError(0);
        handle = OpenOutputFile(output);
        if (!handle)
            error = reason();
        if (!handle && attempt < OpenAttempts)
            OS_Sleep(OpenRetryMilliseconds);
    }
    // Each step's reason is its own: the error numbers are cleared before it.
    const auto step = [](auto&& call) {
        errno = 0;
        OS_SetLastError(0);
        return call();
    };
    const char* failure = nullptr;
    if (!handle)
    {
        failure = "Error opening output file";
    }
    else if (!step([&] { return WriteOutputFile(handle, output); }))
    {
        error = reason();
        failure = "Error writing output file";
        CloseOutputFile(handle);
        if (DiscardOutputFile(output))
            OutputRemoved();
    }
    else if (!step([&] { return CloseOutputFile(handle); }))
    {
        // A file whose close failed may not hold what was written to it: it is no output.
        error = reason();
        failure = "Error closing output file";
        if (DiscardOutputFile(output))
            OutputRemoved();
    }
    else
    {
        ++m_ullFramesWritten;
        if (!step([&] { return RepeatOutput(output); }))
        {
            error = reason();
            failure = "Error writing output file";
        }
    }
    if (failure)
    {
        // Writers of an image sequence meet a full disk together: the camera's failure is said once.
        if (!m_bWriteFailed.exchange(true))
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: %s (%d): %s", TypeWord(), m_uiDeviceNumber, failure, error,
                        std::strerror(error));
        else
            Log(LOG_LEVEL_DETAIL, "%s %u: %s (%d), after the camera's failure", TypeWord(), m_uiDeviceNumber, failure,
                error);
        m_bStop = true;
        m_pOwner->Abort(m_uiDeviceNumber);
        return false;
    }
    return true;
}

void ExportDevice::WriteLoop()
{
    const uint64_t halfSecond = OS_QueryPerformanceFrequency() / 2;
    uint64_t lastReport = OS_QueryPerformanceCounter();
    uint64_t lastTimestamp = 0;
    bool unreported = false;
    for (;;)
    {
        if (!OS_WaitForSemaphore(m_hWriteSemaphore))
            Log(LOG_LEVEL_ERROR, "WaitForSingleObject failed (%d)", static_cast<int>(OS_GetLastError()));
        const bool finished = m_bInputFinished.load();
        while (FRAME_DESC* output = m_WriteQueue.PopFront())
        {
            // A frame the stream failed on has nothing to write: no empty file or sample for it.
            const bool empty = MTStream::IsEmptyOutput(*output);
            if (empty)
                m_ullFramesUnprocessed.fetch_add(1);
            // A stopped job writes no further frame: its outputs end after the frame being written.
            const bool stopped = m_bStop.load();
            if (!empty && !m_bWriteFailed && !stopped)
                WriteOne(output);  // a failure marks the job failed
            if (!m_bWriteFailed && !stopped)
            {
                // Encoded outputs with B-frames come in decoding order: the latest picture counts.
                lastTimestamp = std::max(lastTimestamp, output->timestamp);
                unreported = true;
                if (OS_QueryPerformanceCounter() - lastReport > halfSecond)
                {
                    lastReport = OS_QueryPerformanceCounter();
                    m_pOwner->Progress(m_uiSlot, WrittenProgress(lastTimestamp));
                    unreported = false;
                }
            }
            m_pStream->ReleaseOutput(output);
        }
        if (finished)
            break;
    }
    // The last frame's progress as well: a short export would otherwise never report its end.
    if (unreported && !m_bWriteFailed)
        m_pOwner->Progress(m_uiSlot, WrittenProgress(lastTimestamp));
    if (!m_bWriteFailed && !CloseOutputVideoFile())
    {
        // The writer reported why and removed the file it could not finish: none of its frames is on disk.
        OutputRemoved();
        m_bWriteFailed = true;
        m_pOwner->Abort(m_uiDeviceNumber);
    }
}

void ExportDevice::OutputRemoved()
{
    m_ullFramesRemoved += m_ullFramesWritten.exchange(0) + m_ullFramesRepeated.exchange(0);
}

void ExportDevice::JoinWriters()
{
    m_bInputFinished = true;
    if (m_hWriteSemaphore)
        OS_ReleaseSemaphore(m_hWriteSemaphore, m_uiWriterReleaseCount + m_uiWriterCount);
    for (uint32_t i = 0; i < m_uiWriterCount; ++i)
        if (m_hWriteThreads[i])
        {
            OS_WaitForThreadToFinish(m_hWriteThreads[i]);
            OS_CloseThreadHandle(m_hWriteThreads[i]);
            m_hWriteThreads[i] = nullptr;
        }
}

void ExportDevice::FreeReadBuffers()
{
    while (m_FreeInputBufferDescList.PopFront())
    {}
    ExportBufferStore* store = m_pOwner->ReadBufferStore();
    for (FRAME_DESC& read : m_ReadDescs)
    {
        if (store)
            store->Give(read.data, m_ReadBufferBytes);
        else
            ExportBufferStore::Unmap(read.data, m_ReadBufferBytes);
    }
    m_ReadDescs = std::vector<FRAME_DESC>();
}

void ExportDevice::DeInit()
{
    m_bStop = true;
    if (m_hReadThread)
    {
        OS_SetEvent(m_hReadEvent);
        OS_WaitForThreadToFinish(m_hReadThread);
        OS_CloseThreadHandle(m_hReadThread);
        m_hReadThread = nullptr;
    }
    // Writers started without a reader (a failed start): end them here.
    JoinWriters();
    if (m_hReadEvent)
    {
        OS_DestroyEvent(m_hReadEvent);
        m_hReadEvent = nullptr;
    }
    MTStream::Destroy(m_pStream);
    if (m_hWriteSemaphore)
    {
        OS_DestroySemaphore(m_hWriteSemaphore);
        m_hWriteSemaphore = nullptr;
    }
    while (m_WriteQueue.PopFront())
    {}
    FreeReadBuffers();
    m_pMetadata.reset();
    m_Reader.CloseMedia();
}
