// STAND-IN for the setting push, the device-information requests and the configuration list of
// Config (not built yet): each reports what is missing (code 2) and fails, so that the request gets a
// clear answer at once. The dispatcher does not call PushNewConfig_Bin while
// Config::SettingPushAvailable is false: a failed push would put the node into ERROR. Replace by the
// real operations in Node/Config/ and set the marker.
#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"

bool Config::PushNewConfig_Bin(const CTRL_PACKET__CONFIG_PUSH__BIN*, uint32_t)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "Setting push is not available");
    return false;
}

bool Config::SetDevicesInfo(const void*, uint32_t)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "Device information is not available");
    return false;
}

bool Config::GetAllDevicesInfo(Buffer&, uint32_t* size)
{
    if (size)
        *size = 0;
    ReportError(ERROR_CODE__REQUEST_FAILED, "Device information is not available");
    return false;
}

bool Config::GetConfigList(Buffer&, uint32_t*)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "Configuration list is not available");
    return false;
}
