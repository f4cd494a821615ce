// Capture: the client's preview streams, passed to the device by (type, global device ID).
#include "LogLib/Log.h"
#include "Node/Capture/Capture.h"
#include "Node/Capture/Device.h"
#include "Node/StartStopLock.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Notify.h"

namespace
{

// The device of this node with that global ID; null (reported, code 2) when there is none.
Device* FindStreamDevice(CAPTURE_DEVICE_TYPE type, uint32_t globalID)
{
    Device* device = nullptr;
    // The type's range is tested first, so the configuration is never asked about a type outside
    // the table. Such a request ends as "No camera ... on this node", because every type but the
    // sensor takes the word "camera".
    const bool here = type < CAPTURE_DEVICE_TYPE__COUNT && g_Config.IsDeviceOnThisNode(type, globalID);
    if (here)
        device = g_Capture.GetDevice(type, g_Config.GetLocalDeviceID(type, globalID));
    const char* word = type == CAPTURE_DEVICE_TYPE__SENSOR ? "sensor" : "camera";
    if (!device)
        ReportError(ERROR_CODE__REQUEST_FAILED,
                    here ? "The %s %u of this node is not open (power on)" : "No %s %u on this node", word, globalID);
    return device;
}

}  // namespace

bool Capture::StartStream(CAPTURE_DEVICE_TYPE type, uint32_t globalID, uint64_t clientStreamID,
                          const PREVIEW_STREAM_PARAMETERS* parameters, uint32_t value)
{
    // Device::StartStream is a lifecycle call: the lock covers the lookup and the use of the
    // pointer in one hold.
    StartStopLock lock;
    Device* device = FindStreamDevice(type, globalID);
    const bool started = device && device->StartStream(clientStreamID, parameters, value);
    // Sent after a failed start too.
    NotifyStatus();
    return started;
}

bool Capture::SetStreamParameters(CAPTURE_DEVICE_TYPE type, uint32_t globalID,
                                  const PREVIEW_STREAM_PARAMETERS* parameters)
{
    // Not a lifecycle call, so it takes no start/stop lock, and it sends no status.
    Device* device = FindStreamDevice(type, globalID);
    return device && device->SetStreamParameters(parameters);
}

bool Capture::StopStream(CAPTURE_DEVICE_TYPE type, uint32_t globalID)
{
    StartStopLock lock;
    Device* device = FindStreamDevice(type, globalID);
    // False both for an unknown device, already reported by the lookup, and for a refused stop.
    const bool stopped = device && device->StopStream();
    NotifyStatus();
    return stopped;
}
