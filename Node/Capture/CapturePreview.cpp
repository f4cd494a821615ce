// Capture: preview start and stop.
#include "LogLib/Log.h"
#include "Node/Capture/Capture.h"
#include "Node/Capture/Device.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Notify.h"
#include "Node/StartStopLock.h"
#include "Node/Telemetry/Telemetry.h"

// Starts and stops the preview, in which the devices acquire without a medium being created. Both
// methods hold the StartStopLock and go through the devices in passes: the start prepares them
// before it starts the first, and the stop ends the running ones before any is cleaned up. A
// device failure sets the last error code without ending the pass, and both methods return true
// even then.
bool Capture::StartPreview()
{
    StartStopLock lock;
    // StopRecording does not reset these after a loop recording, so a preview that follows has to
    // clear them itself.
    m_shared.triggered = false;
    g_pStatus->SetFlag(NODE_STATUS_FLAG__WAITING_FOR_TRIGGER, false);
    g_pStatus->SetFlag(NODE_STATUS_FLAG__TRIGGERED_RECORDING, false);

    // A device that cannot be prepared or started is left out; the others preview.
    bool prepared[CAPTURE_DEVICE_TYPE__COUNT][MaxPositions] = {};
    ForEachDevice([&](CAPTURE_DEVICE_TYPE type, uint32_t position, Device* device) {
        if (device->PrepareToStart())
            prepared[type][position] = true;
        else
            SetLastErrorCode(ERROR_CODE__DEVICE_FAILURE);
    });
    ForEachDevice([&](CAPTURE_DEVICE_TYPE type, uint32_t position, Device* device) {
        if (prepared[type][position] && !device->Start())
            SetLastErrorCode(ERROR_CODE__DEVICE_FAILURE);
    });

    SetState(PREVIEW);
    NotifyStatus();
    g_Telemetry.Start();
    Log(LOG_LEVEL_INFO, "Preview started");
    return true;
}

bool Capture::StopPreview()
{
    StartStopLock lock;
    if (g_pStatus->GetFlag(NODE_STATUS_FLAG__CLOCK_ACTIVE))
    {
        // The preview's own notification carries the clock's errors.
        bool off;
        {
            const NotificationHold hold;
            off = SetClockState(false);
        }
        if (!off)
            ReportError(ERROR_CODE__DEVICE_FAILURE, "Failed to set clock mode to OFF");
    }
    ForEachDevice([&](CAPTURE_DEVICE_TYPE type, uint32_t position, Device* device) {
        if (g_pStatus->GetDeviceFlag(type, position, NODE_STATUS_DEVICE__RUNNING))
            device->Stop();
    });
    // Cleanup is not limited to running devices, because one that was prepared but failed to start
    // still needs it.
    ForEachDevice([](CAPTURE_DEVICE_TYPE, uint32_t, Device* device) { device->StopCleanup(); });
    // Failures while stopping are tolerated.
    if (GetLastErrorCode() != ERROR_CODE__NONE)
        SetLastErrorCode(ERROR_CODE__DEVICE_FAILURE);

    g_Telemetry.Stop();
    SetState(IDLE);
    NotifyStatus();
    Log(LOG_LEVEL_INFO, "Preview stopped");
    return true;
}
