/*
 * Takes one capture device from plugin initialisation through buffer allocation, start and stop to
 * shutdown, and passes plugin and stream callbacks to the object's methods. Init must succeed
 * before buffers are allocated, and PrepareToStart clears the previous run's figures before Start
 * switches acquisition on. Stop closes the frame path first and then drains the streams and the
 * storage queue; DeInit adds the wait for lent buffers before anything they use is freed. The
 * count of buffers with the plugin ties these steps together, while the clock-domain records are
 * shared with the other devices.
 */
#include "Node/Capture/Device.h"

#include <algorithm>
#include <cstring>

#include "ConfigLib/ConfigLib.h"
#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/RequestLoop.h"
#include "Node/Storage/Container/MediaContainer.h"
#include "Node/Storage/Storage.h"
#include "Node/Streamer/MTStream.h"
#include "TelemetryRecords.h"

Device::Device(CAPTURE_DEVICE_TYPE type, uint32_t localIndex, CaptureHardware* hardware, uint32_t hardwareIndex,
               CAPTURE_SHARED* shared)
    : m_deviceType(type), m_captureHardware(hardware), m_shared(shared),
      m_globalDeviceID(g_Config.GetGlobalDeviceID(type, localIndex)), m_localIndex(localIndex),
      m_hardwareIndex(hardwareIndex), m_storageQueue("Device::StorageQueue", this)
{
    // At least 32 bytes: a sector size of 4096 gives 4096, one of 0 gives 32.
    m_bufferAlignment = std::max<uint32_t>(32, g_Storage.GetRecordingSectorSize());
    OS_InitializeGuardedCodeSection(&m_deviceLock);
    OS_InitializeGuardedCodeSection(&m_parameterUpdateLock);
    // The end-of-stream descriptor carries no data: sizes 0, one frame, handles -1, no holders.
    m_endOfStream.Reset();
    // A semantic without a parameter must read as none; a zero would name parameter 0.
    std::fill(std::begin(m_semanticMap), std::end(m_semanticMap), INVALID_PARAMETER_ID);
}

Device::~Device()
{
    if (m_captureHardware)
        m_captureHardware->CloseDevice(m_hardwareIndex);
    m_storageQueue.clear();
    FreeParameterState();
    FreeTimestampBuffer();
    if (m_storageEvent)
        OS_DestroyEvent(m_storageEvent);
    OS_DeleteGuardedCodeSection(&m_deviceLock);
    OS_DeleteGuardedCodeSection(&m_parameterUpdateLock);
}

const char* Device::TypeName() const
{
    // An unknown type falls back to row 0, so a message has a name to print in any case.
    return g_DeviceTypeName[m_deviceType < CAPTURE_DEVICE_TYPE__COUNT ? static_cast<uint32_t>(m_deviceType) : 0u][0];
}

void Device::SetStatusFlag(NODE_STATUS_DEVICE_FLAG flag, bool on)
{
    if (g_pStatus)
        g_pStatus->SetDeviceFlag(m_deviceType, m_localIndex, flag, on ? 1 : 0);
}

// ---- Lifecycle ----

bool Device::Init()
{
    if (!m_captureHardware->InitializeDevice(m_hardwareIndex))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Failed to initialize", TypeName(), m_globalDeviceID);
        return false;
    }
    if (!InitParameters())
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Failed to initialize device parameters", TypeName(),
                    m_globalDeviceID);
        return false;
    }

    char model[CONFIG_NAME_SIZE] = {};
    char serial[CONFIG_NAME_SIZE] = {};
    // Needs the parameter table, so it comes after InitParameters.
    ReadSemanticString(SEMANTIC_MODEL, model, sizeof(model));
    ReadSemanticString(SEMANTIC_SERIAL, serial, sizeof(serial));
    if (model[0] == 0)
        std::snprintf(model, sizeof(model), "%s", TypeName());
    // Node and global ID keep devices without a serial number apart, for example "Node=2_ID=5".
    if (serial[0] == 0)
        std::snprintf(serial, sizeof(serial), "Node=%u_ID=%u", g_Config.GetLocalNodeID(), m_globalDeviceID);
    g_Config.SetDeviceModelNameAndSerialNumber(m_deviceType, m_localIndex, model, serial);

    // `this` goes along as the context pointer that the static thunk casts back, so the object
    // must stay at its address while the plugin can call it.
    if (!m_captureHardware->RegisterDataReadyCallback(m_hardwareIndex, _DeliverCaptureBuffer, this))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Cannot register capture callback", TypeName(),
                    m_globalDeviceID);
        return false;
    }
    if (!m_captureHardware->RegisterParameterUpdateCallback(m_hardwareIndex, _ParameterUpdate, this))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Cannot register parameter update callback", TypeName(),
                    m_globalDeviceID);
        return false;
    }

    // Devices of one clock domain initialised one after another share a record; only the last record
    // is compared.
    unsigned domain = 0, flags = 0;
    uint64_t ticksPerSecond = 0;
    m_captureHardware->GetTimeStampInfo(m_hardwareIndex, &domain, &ticksPerSecond, &flags);
    std::vector<CAPTURE_SHARED_TS>& domains = m_shared->clockDomains;
    // Domains 7, 7, 9 in initialisation order give two records and the indices 0, 0, 1; the order
    // 7, 9, 7 gives three records.
    if (domains.empty() || domains.back().clockDomain != domain)
    {
        CAPTURE_SHARED_TS record;
        record.clockDomain = domain;
        record.deviceType = domains.empty() ? m_deviceType : domains.back().deviceType;
        record.hardwareIndex = domains.empty() ? 0 : domains.back().hardwareIndex;
        domains.push_back(record);
    }
    // An index is kept, not a pointer, since a later push_back may move the records. The new
    // record's tick rate is still 0 here; PrepareToStart fills it in.
    m_clockDomainIndex = static_cast<uint32_t>(domains.size() - 1);
    return true;
}

bool Device::DeInit()
{
    Stop();
    // A buffer handed back after its pool was freed would be written into freed memory by the plugin:
    // wait for every lent buffer first, and leave the pool to the plugin's own shutdown when some
    // holder never lets go.
    const bool buffersBack = WaitForCaptureBuffers(BufferReturnWaitMilliseconds);
    // Comes after the wait, so that buffers the storage or streams still held have had their time
    // to come back.
    FinishRecord();
    StopCleanup();
    if (buffersBack)
        FreeBuffers();
    DestroyStreams();
    // The destructor calls this again, so it has to stand a second call.
    FreeParameterState();
    m_captureHardware->ShutdownDevice(m_hardwareIndex);
    return true;
}

bool Device::AllocateBuffers(uint32_t count)
{
    m_bufferCount = count;
    unsigned bufferCount = count;
    unsigned alignment = m_bufferAlignment;
    // Count and alignment go in as wishes and come back as what the plugin granted; the code below
    // goes by the granted values.
    if (!m_captureHardware->AllocateBuffers(m_hardwareIndex, &bufferCount, &alignment))
    {
        // With a count of 0, PrepareToStart refuses to start.
        m_bufferCount = 0;
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Capture buffer allocation failed", TypeName(),
                    m_globalDeviceID);
        return false;
    }
    m_bufferCount = bufferCount;
    // Every new buffer starts with the plugin.
    m_buffersWithPlugin.store(static_cast<int32_t>(m_bufferCount));
    // Wanted 4096 and granted 32 counts as unaligned; a granted alignment equal to or above the
    // wanted one does not.
    m_unaligned = m_bufferAlignment > alignment;
    double size = m_captureHardware->GetPaddedFrameSize(m_hardwareIndex) / 1024.0;
    char unit = 'K';
    // 8388608 bytes are 8192 K here and are logged as 8.00 MB.
    if (size >= 1024.0)
    {
        size /= 1024.0;
        unit = 'M';
    }
    Log(LOG_LEVEL_INFO, "%s %u: Allocated %d x %.2f %cB capture buffers%s", TypeName(), m_globalDeviceID,
        static_cast<int>(m_bufferCount), size, unit, m_unaligned ? ". Unaligned!" : "");
    return true;
}

bool Device::FreeBuffers()
{
    m_captureHardware->FreeBuffers(m_hardwareIndex);
    // With both counts at 0, WaitForCaptureBuffers succeeds at once and PrepareToStart refuses.
    m_bufferCount = 0;
    m_buffersWithPlugin.store(0);
    return true;
}

bool Device::PrepareToStart()
{
    // Presumes that the last run's buffers are all back: one returned later would raise the count
    // above m_bufferCount.
    m_buffersWithPlugin.store(static_cast<int32_t>(m_bufferCount));
    m_storageQueue.clear();

    m_compressionOn = false;
    m_largestCompressedFrame = 0;
    m_framesDelivered = 0;
    m_previewFrames = 0;
    m_compressionOutputs = 0;
    m_framesWritten = 0;
    m_bytesWritten = 0;
    m_writeSinceMs = 0;
    m_writeNs = 0;
    m_compressionDrops = 0;
    m_compressionFed = 0;
    m_storageRefusals = 0;
    m_timestampCapacity = 0;
    m_postTriggerCount = 0;
    // All ones lies above any real timestamp, so the first one compared becomes the minimum;
    // m_minimumInterval below starts the same way.
    m_firstTimestamp = ~uint64_t(0);
    m_lastTimestamp = 0;
    m_minimumInterval = ~uint64_t(0);
    m_timestampCount = 0;
    m_reorderOn = false;
    m_timestampFlushes = 0;

    // Only a rate still unknown is asked for: the first device of the domain to get here fills it
    // in for the others.
    if (m_clockDomainIndex < m_shared->clockDomains.size() &&
        m_shared->clockDomains[m_clockDomainIndex].ticksPerSecond == 0)
    {
        CAPTURE_SHARED_TS& record = m_shared->clockDomains[m_clockDomainIndex];
        unsigned domain = 0, flags = 0;
        m_captureHardware->GetTimeStampInfo(m_hardwareIndex, &domain, &record.ticksPerSecond, &flags);
    }

    // Stop leaves this flag set and Start does not clear it, so a restart depends on this line.
    m_stopping = false;
    m_storageFailed = false;
    if (m_bufferCount == 0)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Cannot start - no capture buffers were allocated", TypeName(),
                    m_globalDeviceID);
        return false;
    }
    return true;
}

bool Device::Start()
{
    // Held before the switch, so that parameter changes reported during it are gathered. The flush
    // below lets go of this hold and stands before the test of the result, so a failed start
    // releases it too.
    HoldNotifications();
    const bool started = m_captureHardware->SetAcquisitionState(m_hardwareIndex, true);
    ParameterUpdateCacheFlush();
    if (!started)
    {
        // A device that never runs gets no post-trigger frames; its pending bit would otherwise
        // keep the last-bit test from setting the abort event.
        if (m_recordingOn && m_shared->triggered.load())
            FinishPostTrigger();
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Failed to start", TypeName(), m_globalDeviceID);
        return false;
    }
    m_started = true;
    SetStatusFlag(NODE_STATUS_DEVICE__RUNNING, true);
    return true;
}

bool Device::Stop()
{
    // Makes a second stop harmless; DeInit calls Stop whether the device runs or not.
    if (!m_started)
        return true;
    HoldNotifications();
    const bool stopped = m_captureHardware->SetAcquisitionState(m_hardwareIndex, false);
    ParameterUpdateCacheFlush();
    if (!stopped)
        ReportError(ERROR_CODE__DEVICE_FAILURE, "%s %u: Failed to stop", TypeName(), m_globalDeviceID);

    // Entering the lock waits for a frame being classified on the capture thread; classifications
    // after it see the flag.
    OS_EnterGuardedCodeSection(&m_deviceLock);
    m_stopping = true;
    OS_LeaveGuardedCodeSection(&m_deviceLock);

    if (m_previewOn)
        StopStream();
    // The encoder's last outputs are flushed and stored, and the writer hands every output back,
    // before the compression stream goes.
    FlushCompressionStream();
    if (m_recordingOn)
    {
        // A slow disk may take longer than the manager's silence bound to drain: the frames it writes
        // speak for the request loop, and so does a long write (a run of many frames) while it lasts no
        // longer than its bytes take at the disk's rate; a drain that stands still does not. The last
        // run may still be in its write once the queue is empty.
        RequestLoopWork drain;
        uint64_t looks = 0;
        while (m_storageQueue.Count() != 0 || m_writeSinceMs.load() != 0)
        {
            if (WriteInFlightAdvances())
                ++looks;
            // The sum changes when a frame or its bytes are written or a long write still
            // advances, so an unchanged sum means a drain that stands still.
            drain.Look(m_framesWritten.load() + m_bytesWritten.load() + looks);
            OS_Sleep(100);
        }
    }
    FinishCompressionStream();

    // After a refused stop the device still counts as started, so a later Stop tries again instead
    // of returning early.
    m_started = !stopped;
    if (!stopped)
        return false;
    SetStatusFlag(NODE_STATUS_DEVICE__RUNNING, false);
    return true;
}

bool Device::WaitForCaptureBuffers(uint32_t milliseconds)
{
    const uint32_t step = 10;
    // The count is read before the time is checked: 0 ms still looks once, and 2000 ms gives up to
    // 201 looks with 200 sleeps between them. Only the sleeps are counted, so the real wait can be
    // somewhat longer.
    for (uint32_t waited = 0;; waited += step)
    {
        const int32_t withPlugin = m_buffersWithPlugin.load();
        if (withPlugin >= static_cast<int32_t>(m_bufferCount))
            return true;
        if (waited >= milliseconds)
        {
            // With 8 buffers and 6 at the plugin it reports 2.
            Log(LOG_LEVEL_ERROR, "%s %u: %d capture buffers were not returned within %u ms", TypeName(),
                m_globalDeviceID, static_cast<int>(m_bufferCount) - withPlugin, milliseconds);
            return false;
        }
        OS_Sleep(step);
    }
}

// ---- Queries ----

uint64_t Device::GetMaxDataRate()
{
    return m_captureHardware->GetMaxDataRate(m_hardwareIndex);
}

uint32_t Device::GetFrameSize()
{
    return m_captureHardware->GetFrameSize(m_hardwareIndex);
}

uint32_t Device::GetPaddedFrameSize()
{
    return m_captureHardware->GetPaddedFrameSize(m_hardwareIndex);
}

// Each output may be null and is then skipped.
void Device::GetTelemetry(uint32_t* freeBuffers, uint64_t* frames, uint64_t* lost, uint64_t* written, uint64_t* other)
{
    uint64_t captured = 0, dropped = 0, others = 0;
    m_captureHardware->GetCaptureStatistic(m_hardwareIndex, &captured, &dropped, &others);
    if (freeBuffers)
        *freeBuffers = static_cast<uint32_t>(m_buffersWithPlugin.load());
    if (frames)
        *frames = captured;
    // Joins the plugin's own drops with the frames lost inside the node, at the compression feed
    // and at the storage queue.
    if (lost)
        *lost = TelemetryAddLostFrames(dropped, m_compressionDrops.load() + m_storageRefusals.load());
    if (written)
        *written = m_framesWritten.load();
    if (other)
        *other = others;
}

// The base class has no measurement to offer: it ignores the settings and answers 0, not on the
// GPU.
float Device::GetCompressionPerf(const COMPRESSION_SETTINGS*, bool* gpu)
{
    if (gpu)
        *gpu = false;
    return 0.0f;
}

// Also 0 while the domain's rate is unknown, which lasts at least until the first PrepareToStart,
// so test it before dividing by it.
uint64_t Device::GetTimeStampResolution() const
{
    return m_clockDomainIndex < m_shared->clockDomains.size()
               ? m_shared->clockDomains[m_clockDomainIndex].ticksPerSecond
               : 0;
}

// ---- Callback thunks ----

void Device::_DeliverCaptureBuffer(void* device, FRAME_DESC* frame)
{
    static_cast<Device*>(device)->DeliverCaptureBuffer(frame);
}

void Device::_ReleaseCaptureBufferCallback_Compression(void* device, FRAME_DESC* frame)
{
    // The holder bit tells whose hold ends; the preview thunk differs from this one only in that
    // bit.
    static_cast<Device*>(device)->ReleaseCaptureBuffer(frame, FRAME_HOLDER_COMPRESSION);
}

// Every output the compression stream gives out, empty ones too, is counted here (see
// FinishCompressionStream).
void Device::_DeliverCompressedStorageStreamOutput(void* device, FRAME_DESC* frame)
{
    Device* self = static_cast<Device*>(device);
    // Relaxed order suffices for a bare tally, but it publishes no other data to a reader.
    self->m_compressionOutputs.fetch_add(1, std::memory_order_relaxed);
    self->DeliverCompressedStorageStreamOutput(frame);
}

void Device::_ReleaseCaptureBuffer_PreviewStream(void* device, FRAME_DESC* frame)
{
    static_cast<Device*>(device)->ReleaseCaptureBuffer(frame, FRAME_HOLDER_PREVIEW);
}

void Device::_DeliverPreviewStreamOutput(void* device, FRAME_DESC* frame)
{
    static_cast<Device*>(device)->DeliverPreviewStreamOutput(frame);
}

void Device::_ReleasePreviewStreamOutputBuffer(void* device, FRAME_DESC* frame)
{
    static_cast<Device*>(device)->ReleasePreviewStreamOutputBuffer(frame);
}

void Device::_ReturnPreviewPacket(void* device, FRAME_DESC* frame)
{
    Device* owner = static_cast<Device*>(device);
    // The output goes back before the count falls, so a waiter that sees 0 knows that no output is
    // still on its way.
    owner->ReleasePreviewStreamOutputBuffer(frame);
    std::lock_guard<std::mutex> lock(owner->m_previewPacketsLock);
    // fetch_sub answers the old value, so 1 means that this was the last packet. Lowering and
    // notifying under the lock keeps the wake-up from falling between a waiter's test and its
    // sleep.
    if (owner->m_previewPacketsOut.fetch_sub(1) == 1)
        owner->m_previewPacketsBack.notify_all();
}

void Device::_ParameterUpdate(void* device, std::vector<unsigned>* ids)
{
    static_cast<Device*>(device)->ParameterUpdate(ids);
}

void* Device::_StorageThreadProc(void* device)
{
    static_cast<Device*>(device)->StorageThreadProc();
    return nullptr;
}
