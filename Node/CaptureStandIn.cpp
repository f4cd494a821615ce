// STAND-INS of the capture operations not built yet: see CaptureStandIn.h.
#include "Node/CaptureStandIn.h"

#include "LogLib/Log.h"
#include "Node/ErrorReport.h"

namespace {

bool NotAvailable()
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "Capture is not available");
    return false;
}

}  // namespace

bool Capture::ApplyDeferredDeviceParameters(CAPTURE_DEVICE_TYPE, const uint64_t*, uint8_t** body, uint32_t* size, bool)
{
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
