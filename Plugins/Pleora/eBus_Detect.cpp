// eBus: detection of USB3 Vision or GigE Vision cameras on the system's interfaces.
#include <memory>
#include <string>

#include "eBus.h"

// Returns false when no configuration matches, when Init fails or when AddCamera refuses.
// DetectCameras then simply goes on to the next device.
bool eBus::AddDetectedCamera(const PvDeviceInfo* info, uint32_t cameraIp, uint32_t hostIp)
{
    // Ids follow the number of cameras already added: with FirstDeviceID 4 and two cameras
    // present, the next one gets 6. A device that fails before being added uses up no id.
    const unsigned globalId = m_configuration->FirstDeviceID + CameraCount();
    CONFIGURATION__CAPTURE_DEVICE__CAMERA* record =
        FindCameraConfig(info->GetVendorName().GetAscii(), info->GetModelName().GetAscii());
    if (!record)
    {
        Log(LOG_LEVEL_ERROR, "Cannot find configuration for camera %u", globalId);
        return false;
    }
    const CAMERA_INTERFACE_INFO interfaceInfo{
        UsbMode() ? uint32_t(CAMERA_INTERFACE_U3V) : uint32_t(CAMERA_INTERFACE_GEV), 0, m_configuration->LinkSpeed};
    // The unique_ptr deletes the camera if Init fails; after release() it is up to AddCamera to
    // own it.
    auto camera = std::make_unique<eBusCamera>();
    if (!camera->Init(record, globalId, info, interfaceInfo, m_configuration->DeviceOptions,
                      static_cast<CAMERA_SYNC_MODE>(m_configuration->SyncMode), cameraIp, hostIp))
        return false;
    return AddCamera(camera.release());
}

unsigned eBus::DetectCameras(unsigned expected)
{
    // Old cameras go before the search, so a failed Find leaves none behind.
    DeleteAllCameras();
    const bool usb = UsbMode();
    if (!m_system || m_system->Find().IsFailure())
    {
        Log(LOG_LEVEL_ERROR, "Failed to find devices");
        return 0;
    }
    // Limits the search to the table size, while FinishDetection still receives the caller's
    // original number.
    const unsigned wanted = expected < CAMERA_TABLE_SIZE ? expected : CAMERA_TABLE_SIZE;
    uint32_t hostIp = 0;
    for (uint32_t i = 0; i < m_system->GetInterfaceCount(); ++i)
    {
        const PvInterface* itf = m_system->GetInterface(i);
        if (!itf)
            continue;
        const PvInterfaceType type = itf->GetType();
        if (type == PvInterfaceTypeUSBHostController && !usb)
            continue;
        if (type == PvInterfaceTypeNetworkAdapter)
        {
            // Network adapters are passed over in USB mode and USB host controllers in GigE mode;
            // interfaces of other types are searched in both.
            if (usb)
                continue;
            const auto* adapter = dynamic_cast<const PvNetworkAdapter*>(itf);
            // Only the adapter's first address is used; it goes to Init as the host side of each
            // camera found on this adapter.
            hostIp = adapter ? ParseIPv4Text(adapter->GetIPAddress(0).GetAscii()) : 0;
        }
        for (uint32_t j = 0; j < itf->GetDeviceCount(); ++j)
        {
            const PvDeviceInfo* info = itf->GetDeviceInfo(j);
            if (!info)
                continue;
            const std::string manufacturer = info->GetManufacturerInfo().GetAscii();
            const std::string model = info->GetModelName().GetAscii();
            const std::string serial = info->GetSerialNumber().GetAscii();
            uint32_t cameraIp = 0;
            if (usb)
            {
                // USB devices are only limited by the end of detection.
                if (CameraCount() >= wanted)
                    return FinishDetection(expected);
                Log(LOG_LEVEL_ALWAYS, "Camera %u: %s %s   S/N:%s", CameraCount(), manufacturer.c_str(), model.c_str(),
                    serial.c_str());
            }
            else
            {
                // An empty message means the device is accepted. The count is tested first, so
                // surplus devices are logged as skipped without their MAC address being parsed.
                std::string message;
                const auto* gev = dynamic_cast<const PvDeviceInfoGEV*>(info);
                uint64_t mac = 0;
                if (CameraCount() >= wanted)
                    message = " - Skipping (Count).";
                else if (!gev || !ParseMacText(gev->GetMACAddress().GetAscii(), &mac))
                    message = "Cannot get MAC address";
                else if (!MacAllowListPasses(m_configuration, mac))
                    message = MAC_SKIP_SUFFIX;
                Log(LOG_LEVEL_ALWAYS, "Camera %u: %s %s   S/N:%s %s", CameraCount(), manufacturer.c_str(),
                    model.c_str(), serial.c_str(), message.c_str());
                if (!message.empty())
                    continue;
                // gev cannot be null here, because a failed cast has set a message and skipped the
                // device.
                cameraIp = ParseIPv4Text(gev->GetIPAddress().GetAscii());
            }
            // USB detection ends with the last wanted camera. GigE detection finishes the current
            // adapter so that its remaining devices are still logged: with 2 wanted and 3 on one
            // adapter, the third appears as skipped.
            if (AddDetectedCamera(info, cameraIp, usb ? 0 : hostIp) && usb && CameraCount() == wanted)
                return FinishDetection(expected);
        }
        // Further adapters are not searched once the wanted number is reached.
        if (CameraCount() == wanted)
            break;
    }
    return FinishDetection(expected);
}
