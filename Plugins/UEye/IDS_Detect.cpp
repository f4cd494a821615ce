// Detection: the SDK's camera list, one IDSCamera per camera of this entry's transport.
#include <cstdio>
#include <memory>
#include <strings.h>
#include <vector>

#include "IDS.h"

namespace
{

// The MAC of a device: six bytes of its device information, the first one most significant; 0 on USB.
bool DeviceMac(const UEYE_CAMERA_INFO& info, uint64_t* mac)
{
    UEYE_DEVICE_INFO device{};
    if (is_DeviceInfo(info.deviceId | IS_USE_DEVICE_ID, IS_DEVICE_INFO_CMD_GET_DEVICE_INFO, &device, sizeof(device)) !=
        IS_SUCCESS)
        return false;
    *mac = 0;
    for (uint8_t byte : device.mac)
        *mac = (*mac << 8) | byte;
    return true;
}

}  // namespace

void IDS::LogDevice(unsigned connection, unsigned globalId, const UEYE_CAMERA_INFO& info, const char* suffix) const
{
    // The SDK may fill the name's field without a terminator.
    char model[sizeof(info.fullModelName) + 1];
    std::snprintf(model, sizeof(model), "%.*s", int(sizeof(info.fullModelName)), info.fullModelName);
    Log(LOG_LEVEL_ALWAYS, "Connection %u - Camera %u: %s %s", connection, globalId, model, suffix);
}

unsigned IDS::DetectCameras(unsigned expected)
{
    DeleteAllCameras();
    if (expected == 0)
        return 0;
    int cameras = 0;
    if (is_GetNumberOfCameras(&cameras) != IS_SUCCESS || cameras <= 0)
        return 0;
    std::vector<uint64_t> storage((UEYE_CAMERA_LIST_SIZE(cameras) + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    UEYE_CAMERA_LIST* list = reinterpret_cast<UEYE_CAMERA_LIST*>(storage.data());
    list->count = static_cast<uint32_t>(cameras);
    const int result = is_GetCameraList(list);
    if (result != IS_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Failed to get camera list (%d)", result);
        return 0;
    }

    const bool usbEntry = strcasecmp(m_configuration->Name, "USB") == 0;
    const unsigned listed = list->count < unsigned(cameras) ? list->count : unsigned(cameras);
    // Later devices are not even listed once the expected cameras are made.
    for (unsigned i = 0; i < listed && CameraCount() < expected; ++i)
    {
        const unsigned connection = i + 1;
        const UEYE_CAMERA_INFO& info = list->info[i];
        uint64_t mac = 0;
        if (!DeviceMac(info, &mac) || usbEntry != (mac == 0))
        {
            LogDevice(connection, 0, info, SKIP_SUFFIX);
            continue;
        }
        if (!usbEntry && !MacAllowListPasses(m_configuration, mac))
        {
            LogDevice(connection, 0, info, MAC_SKIP_SUFFIX);
            continue;
        }
        const unsigned globalId = GlobalID(CameraCount());
        auto camera = std::make_unique<IDSCamera>();
        if (!camera->Init(m_configuration, info, globalId, static_cast<CAMERA_SYNC_MODE>(m_configuration->SyncMode)) ||
            !AddCamera(camera.get()))
        {
            camera->DeInit();
            continue;
        }
        camera.release();
        LogDevice(connection, globalId, info, "");
    }
    return FinishDetection(expected);
}
