// STAND-INS of the capture operations not built yet: see CaptureStandIn.h.
#include "Node/CaptureStandIn.h"

#include "LogLib/Log.h"
#include "Node/ErrorReport.h"
#include "Node/Network/Network.h"

namespace {

// Returns false so that a caller can report and fail in one return statement. It sends no status
// notification of its own.
bool NotAvailable()
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "Capture is not available");
    return false;
}

// An operation that answers with a status notification, failed at once.
bool NotAvailableNotified()
{
    // The error is reported first, then comes the status notification that answers the request.
    NotAvailable();
    g_Network.SendStatusNotification();
    return false;
}

}  // namespace

bool Capture::StartRecording(const char*, const GUID*, const char*, const GUID*, const char*, const GUID*, bool, float,
                             float, RECORDING_MODE, const MEDIA_FORMAT*)
{
    return NotAvailableNotified();
}

bool Capture::StopRecording()
{
    return NotAvailableNotified();
}

bool Capture::SetRecordingFormat(const MEDIA_FORMAT*)
{
    return NotAvailable();
}

// With no return value, the error report is the only sign of failure here.
void Capture::TriggerCallback(bool)
{
    NotAvailable();
}

bool Capture::ApplyDeferredDeviceParameters(CAPTURE_DEVICE_TYPE, const uint64_t*, uint8_t** body, uint32_t* size, bool)
{
    // Either output may be null. Those given are cleared before failing, so a caller that ignores
    // the result finds a null body of size 0.
    if (body)
        *body = nullptr;
    if (size)
        *size = 0;
    return NotAvailable();
}

bool Capture::SaveParameters(CAPTURE_DEVICE_TYPE, const char*)
{
    return NotAvailable();
}

bool Capture::LoadParameters(CAPTURE_DEVICE_TYPE, const char*, bool)
{
    return NotAvailable();
}
