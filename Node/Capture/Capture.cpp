// Capture: start and end, the report and abort threads, device lookup and the frame-release entry.
#include "Node/Capture/Capture.h"
#include "Node/StartStopLock.h"

#include <cstring>
#include <mutex>

#include "ConfigLib/ConfigLib.h"
#include "LogLib/Log.h"
#include "Node/Capture/Camera.h"
#include "Node/Capture/Device.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Notify.h"
#include "Node/Storage/Storage.h"
#include "Node/Telemetry/Telemetry.h"

// Brings up and tears down the background threads of the one global capture object, and gives
// other threads a way to its devices. Init creates each wait object before the thread that sleeps
// on it, then hooks the static forwarders into storage and telemetry; Deinit sets each stop flag
// before it wakes and joins the thread. The report thread passes on progress, and the abort thread
// turns the shared abort event into a StopRecording call. Lookups go through m_devices under the
// table lock, and a frame release first translates its global ID to a position.
Capture g_Capture;

// Stops at the first object that cannot be created and leaves the earlier ones in place; Deinit
// tests each handle before using it, so it can also clear up after a partial start.
bool Capture::Init()
{
    std::memset(m_hardwareByPosition, 0, sizeof(m_hardwareByPosition));
    // Cleared before the thread exists: Deinit leaves the flag true, and a thread started after
    // that would end at once.
    m_reportStop = false;

    m_reportTimer = OS_CreateTimer();
    if (!m_reportTimer)
    {
        ReportError(ERROR_CODE__INIT_FAILURE, "Failed to create Report timer (%d)",
                    static_cast<int>(OS_GetLastError()));
        return false;
    }
    m_reportThread = OS_CreateThread(Capture_ReportThreadProc, this);
    if (!m_reportThread)
    {
        ReportError(ERROR_CODE__INIT_FAILURE, "Failed to create Report thread (%d)",
                    static_cast<int>(OS_GetLastError()));
        return false;
    }
    m_shared.abortEvent = OS_CreateManualEvent(0);
    if (!m_shared.abortEvent)
    {
        ReportError(ERROR_CODE__INIT_FAILURE, "Failed to create Abort event (%d)", static_cast<int>(OS_GetLastError()));
        return false;
    }
    m_abortStop = false;
    m_abortThread = OS_CreateThread(Capture_AbortThreadProc, this);
    if (!m_abortThread)
    {
        ReportError(ERROR_CODE__INIT_FAILURE, "Failed to create Abort thread (%d)",
                    static_cast<int>(OS_GetLastError()));
        return false;
    }
    if (!StartTriggerThread())
        return false;

    for (MEDIA_FORMAT& format : m_shared.recordingFormat)
    {
        format = MEDIA_FORMAT{};
        format.compression.type = 1;  // uncompressed, raw container
    }
    // Registered last, so a failed start leaves neither source pointing here.
    g_Storage.SetDataRateSource(_GetDataRate);
    g_Telemetry.SetDeviceSource(_GetTelemetry);
    return true;
}

void Capture::SetParameterCountSink(CAPTURE_PARAMETER_COUNT_SINK sink)
{
    m_ParameterCountSink.store(sink);
}

void Capture::Deinit()
{
    // Power goes off before the plugins are unloaded, because the hardware objects belong to the
    // plugins.
    if (IsPowered())
        SetPowerState(false);
    UnloadPlugins();
    g_Storage.SetDataRateSource(nullptr);
    g_Telemetry.SetDeviceSource(nullptr);

    // The flag must be set before the wake-up: the thread tests it right after its wait and would
    // otherwise go back to sleep, leaving the join below hanging.
    m_reportStop = true;
    if (m_reportTimer)
    {
        OS_CancelTimer(m_reportTimer);
        OS_SetTimerDue(m_reportTimer, 1);
        if (m_reportThread)
        {
            // The caller must not hold the start/stop lock here, since the thread may be waiting
            // for it. The timer is deleted only after the join because the thread waits on it.
            OS_WaitForThreadToFinish(m_reportThread);
            OS_CloseThreadHandle(m_reportThread);
            m_reportThread = nullptr;
        }
        OS_DeleteTimer(m_reportTimer);
        m_reportTimer = nullptr;
    }

    m_abortStop = true;
    if (m_shared.abortEvent)
        OS_SetEvent(m_shared.abortEvent);
    if (m_abortThread)
    {
        OS_WaitForThreadToFinish(m_abortThread);
        OS_CloseThreadHandle(m_abortThread);
        m_abortThread = nullptr;
    }
    if (m_shared.abortEvent)
    {
        OS_DestroyEvent(m_shared.abortEvent);
        m_shared.abortEvent = nullptr;
    }
    StopTriggerThread();
}

bool Capture::IsPowered() const
{
    // Without a status block the node counts as not powered, so Deinit then skips the power-off.
    return g_pStatus && g_pStatus->GetFlag(NODE_STATUS_FLAG__POWERED);
}

// ---- Threads ----

void* Capture::Capture_ReportThreadProc(void* capture)
{
    static_cast<Capture*>(capture)->ReportThreadProc();
    return nullptr;
}

void* Capture::Capture_AbortThreadProc(void* capture)
{
    static_cast<Capture*>(capture)->AbortThreadProc();
    return nullptr;
}

// Sends the recording's elapsed time every 500 ms while recording.
void Capture::ReportThreadProc()
{
    while (!m_reportStop)
    {
        OS_WaitForTimer(m_reportTimer);
        if (m_reportStop)
            break;
        StartStopLock lock;
        // A start counter of 0 means there is no start time to measure from, so nothing is sent
        // even in the RECORDING state.
        const uint64_t start = m_shared.startCounter.load();
        if (g_pStatus->GetState() == RECORDING && start != 0)
        {
            // Milliseconds since the start: 3,000,000 ticks at 2,000,000 ticks per second give
            // 1500. The subtraction is done on integers and the scaling in double, so large
            // counter values lose no precision before the final float.
            const float elapsed =
                static_cast<float>(static_cast<double>(OS_QueryPerformanceCounter() - start) * 1000.0 / g_ullRDTCSFreq);
            m_shared.elapsed = elapsed;
            g_Storage.UpdateStorageFreeSpace(MEDIA_LOCATION__RECORDING_STORAGE);
            NotifyProgress(elapsed);
        }
    }
}

// Stops the recording from inside the node: a completed loop recording, a storage failure.
void Capture::AbortThreadProc()
{
    while (!m_abortStop)
    {
        if (!OS_WaitForEvent(m_shared.abortEvent, OS_INFINITE))
            ReportError(ERROR_CODE__INIT_FAILURE, "WaitForSingleObject abandoned (%d)",
                        static_cast<int>(OS_GetLastError()));
        if (m_abortStop)
            break;
        StartStopLock lock;
        // Chooses only the log level; the recording is stopped either way. Triggered, no bits left
        // in pendingMask and no error code is logged as information, anything else as an error.
        const bool completedLoop =
            m_shared.triggered.load() && m_shared.pendingMask.load() == 0 && GetLastErrorCode() == ERROR_CODE__NONE;
        Log(completedLoop ? LOG_LEVEL_INFO : LOG_LEVEL_ERROR, "Self stopping...");
        StopRecording();
        // The event is manual, so without this reset the loop would stop again and again.
        // Resetting after the stop merges signals raised meanwhile into this one.
        OS_ResetEvent(m_shared.abortEvent);
    }
}

// ---- Devices ----

uint32_t Capture::PositionCount(CAPTURE_DEVICE_TYPE type)
{
    // Limits the configured count to the table size: 70 configured devices give 64.
    const uint32_t count = g_Config.GetDeviceCount(type, 0);
    return count < MaxPositions ? count : MaxPositions;
}

Device* Capture::GetDevice(CAPTURE_DEVICE_TYPE type, uint32_t position) const
{
    if (type >= CAPTURE_DEVICE_TYPE__COUNT || position >= MaxPositions)
        return nullptr;
    std::shared_lock<std::shared_mutex> lock(m_deviceTableLock);
    // The lock ends with the return, so it does not keep the device alive for the caller. A thread
    // that can run alongside a power-off must hold the lock while it uses the device, as
    // GetTelemetry does.
    return m_devices[type][position];
}

// The indices are not checked here, so the caller must pass a valid type and position. The
// previous pointer is overwritten, not deleted.
void Capture::SetDevice(CAPTURE_DEVICE_TYPE type, uint32_t position, Device* device)
{
    std::unique_lock<std::shared_mutex> lock(m_deviceTableLock);
    m_devices[type][position] = device;
}

// With an index out of range or no device at the position, the outputs stay untouched, so the
// caller must give them starting values.
void Capture::GetTelemetry(CAPTURE_DEVICE_TYPE type, uint32_t position, uint32_t* freeBuffers, uint64_t* frames,
                           uint64_t* lost, uint64_t* written, uint64_t* other)
{
    // Shared side of the table lock for the whole call: the telemetry thread must not read a device
    // that a power-off on the control thread takes out of the table and deletes meanwhile.
    if (type >= CAPTURE_DEVICE_TYPE__COUNT || position >= MaxPositions)
        return;
    std::shared_lock<std::shared_mutex> lock(m_deviceTableLock);
    if (Device* device = m_devices[type][position])
        device->GetTelemetry(freeBuffers, frames, lost, written, other);
}

void Capture::_GetTelemetry(CAPTURE_DEVICE_TYPE type, uint32_t position, uint32_t* freeBuffers, uint64_t* frames,
                            uint64_t* lost, uint64_t* written, uint64_t* other)
{
    g_Capture.GetTelemetry(type, position, freeBuffers, frames, lost, written, other);
}

uint64_t Capture::GetDataRate(CAPTURE_DEVICE_TYPE type, uint32_t position)
{
    // As GetTelemetry: the storage asks from the heartbeat thread.
    if (type >= CAPTURE_DEVICE_TYPE__COUNT || position >= MaxPositions)
        return 0;
    std::shared_lock<std::shared_mutex> lock(m_deviceTableLock);
    Device* device = m_devices[type][position];
    return device ? device->GetCurrentDataRate() : 0;
}

uint64_t Capture::_GetDataRate(CAPTURE_DEVICE_TYPE type, uint32_t position)
{
    return g_Capture.GetDataRate(type, position);
}

void Capture::GetIPList(std::vector<uint32_t>& addresses)
{
    // The cast yields null for an empty position as well as for a device that is not a Camera, so
    // one test skips both.
    for (uint32_t position = 0; position < MaxPositions; ++position)
        if (Camera* camera = dynamic_cast<Camera*>(GetDevice(CAPTURE_DEVICE_TYPE__CAMERA, position)))
            camera->GetIPList(&addresses);
}

void Capture::ReleaseCaptureBuffer(CAPTURE_DEVICE_TYPE type, uint32_t globalID, FRAME_DESC* frame, uint32_t bits)
{
    if (!frame)
    {
        Log(LOG_LEVEL_ERROR, "Capture: release without a frame (type %u, ID %u) ignored", static_cast<unsigned>(type),
            globalID);
        return;
    }
    // The type is tested first because it later indexes g_DeviceTypeName and m_devices.
    if (type >= CAPTURE_DEVICE_TYPE__COUNT || !g_Config.IsDeviceOnThisNode(type, globalID))
    {
        Log(LOG_LEVEL_ERROR, "Capture: release of a frame of an unknown device (type %u, ID %u) ignored",
            static_cast<unsigned>(type), globalID);
        return;
    }
    const uint32_t position = g_Config.GetLocalDeviceID(type, globalID);
    // Shared side of the table lock: the device cannot be taken out of the table and deleted while the
    // frame goes back to it.
    std::shared_lock<std::shared_mutex> lock(m_deviceTableLock);
    // A position beyond the table is treated like an empty one.
    Device* device = position < MaxPositions ? m_devices[type][position] : nullptr;
    if (!device)
    {
        Log(LOG_LEVEL_ERROR, "Capture: release of a frame of %s %u, which does not exist now, ignored",
            g_DeviceTypeName[type][1], globalID);
        return;
    }
    if (device->ReleaseCaptureBuffer(frame, bits) == FrameHolderRelease::NotHeld)
        Log(LOG_LEVEL_ERROR, "%s %u: release of a frame not held (holder %u) ignored", device->TypeName(), globalID,
            bits);
}

void Capture::ReleaseCaptureBuffer_Processing(CAPTURE_DEVICE_TYPE type, uint32_t globalID, FRAME_DESC* frame)
{
    // The holder bit is fixed here, so the plugin can give back only its own hold on a frame.
    g_Capture.ReleaseCaptureBuffer(type, globalID, frame, FRAME_HOLDER_CAPTURE_PROCESSING);
}
