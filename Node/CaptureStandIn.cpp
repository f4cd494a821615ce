// STAND-INS of the capture operations not built yet: see CaptureStandIn.h.
#include "Node/CaptureStandIn.h"

#include "LogLib/Log.h"
#include "Node/ErrorReport.h"
#include "Node/Network/Network.h"

namespace {

bool NotAvailable()
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "Capture is not available");
    return false;
}

// An operation that answers with a status notification, failed at once.
bool NotAvailableNotified()
{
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

void Capture::TriggerCallback(bool)
{
    NotAvailable();
}
