/*
 * Plugin entry points and camera detection for made-up capture hardware. CreateCaptureHardware
 * builds a FakeGrabber for a camera entry. DetectCameras then walks the pretended devices, drops
 * those that the MAC filter or a missing configuration record rules out, and adds a FakeCamera for
 * each one left.
 */
#include "FakeGrabber.h"

extern "C" ACQ_PLUGIN_EXPORT CaptureHardware* CreateCaptureHardware(unsigned, CONFIGURATION__CAPTURE_HARDWARE* config,
                                                                    LOG_FUNCTION log, unsigned debugOptions)
{
    // A null or non-camera entry ends here, before the FakeGrabber constructor, which reads config
    // unchecked.
    return PluginCreateCaptureHardware(log, debugOptions, [&]() -> CaptureHardware* {
        if (!config || config->DeviceType != CAPTURE_DEVICE_TYPE__CAMERA)
            return nullptr;
        // The node hands the camera form of the entry for camera hardware.
        return new FakeGrabber(static_cast<CONFIGURATION__CAPTURE_HARDWARE__CAMERA*>(config));
    });
}

extern "C" ACQ_PLUGIN_EXPORT void DestroyCaptureHardware(CaptureHardware* hardware)
{
    PluginDestroyCaptureHardware(hardware);
}

FakeGrabber::FakeGrabber(CONFIGURATION__CAPTURE_HARDWARE__CAMERA* config)
    : CaptureHardwareBase(config, MaxDmaBufferRule::RaiseTo, config->MaxDMABuffers), m_cameraConfig(config)
{}

FakeGrabber::~FakeGrabber()
{
    // Called here because a virtual call made from the base destructor would no longer reach this
    // class's DeInitHardware.
    DeInit();
}

bool FakeGrabber::InitHardware()
{
    return true;
}

void FakeGrabber::DeInitHardware()
{
    DeleteAllCameras();
}

unsigned FakeGrabber::DetectCameras(unsigned expected)
{
    // Detection can run again, so cameras of an earlier run go first and the local indexes start
    // over.
    DeleteAllCameras();
    unsigned devices = m_cameraConfig->DeviceOptions & 0xFF;
    if (devices == 0)
        devices = static_cast<unsigned>(m_cameraConfig->Cameras.size());

    CAMERA_INTERFACE_INFO info{CAMERA_INTERFACE_GEV, TRIGGER_ALL, m_cameraConfig->LinkSpeed};
    for (unsigned device = 0; device < devices; ++device)
    {
        const uint64_t mac = FIRST_MAC + device;
        char macText[20];
        FormatMacAddress(mac, macText, sizeof(macText));
        // Tested before the filters, so once enough cameras are added the remaining devices are
        // neither checked nor logged.
        if (CameraCount() >= expected || CameraCount() >= CAMERA_TABLE_SIZE)
            break;
        if (!MacAllowListPasses(m_cameraConfig, mac))
        {
            Log(LOG_LEVEL_ALWAYS, "Device %u: %s %s%s", device, VENDOR_NAME, macText, MAC_SKIP_SUFFIX);
            continue;
        }
        CONFIGURATION__CAPTURE_DEVICE__CAMERA* record =
            FindCameraConfig(m_cameraConfig, VENDOR_NAME, CameraConfigMatch::SingleRecordShortcut);
        if (!record)
        {
            Log(LOG_LEVEL_ERROR, "Device %u: %s %s - No camera configuration", device, VENDOR_NAME, macText);
            continue;
        }
        // The index counts added cameras, not devices: if device 0 is filtered out, device 1
        // becomes local camera 0.
        const unsigned localIndex = CameraCount();
        FakeCamera* camera = new FakeCamera();
        if (!camera->Init(record, localIndex, GlobalID(localIndex),
                          static_cast<CAMERA_SYNC_MODE>(m_cameraConfig->SyncMode), info) ||
            !AddCamera(camera))
        {
            // A camera that was not added still belongs to this loop and is freed here. The count
            // has not grown, so the next device gets the same local index.
            camera->DeInit();
            delete camera;
            continue;
        }
        Log(LOG_LEVEL_ALWAYS, "Camera %u: %s %s", GlobalID(localIndex), VENDOR_NAME, macText);
    }
    return FinishDetection(expected);
}
