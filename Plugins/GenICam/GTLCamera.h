// GTLCamera: the per-camera object of libgrab_genicam. DetectDevices makes one for each device it
// accepts (through GTLGrabber::CreateCameraObject) and binds it with Init to the device's camera
// record, interface, producer device ID and camera-control plugin; DeInit unloads that plugin again.
// Opening the device (InitializeDevice), its GenApi parameters and its data stream are not built yet:
// those operations answer at once with a level-2 message and their failure value.
//
// Threads: the node's control thread calls every operation.
#pragma once

#include <cstdint>
#include <vector>

#include "CameraControlPlugin.h"
#include "CaptureHardware.h"
#include "GenTLApi.h"

class GTLCamera
{
public:
    explicit GTLCamera(GTL_ENTRY_POINTS* entryPoints);
    virtual ~GTLCamera();
    GTLCamera(const GTLCamera&) = delete;
    GTLCamera& operator=(const GTLCamera&) = delete;

    // Stores the camera's identity and loads its camera-control plugin ("Loading %s camera plugin"
    // is logged before the load); false when the plugin cannot be loaded.
    virtual bool Init(CONFIGURATION__CAPTURE_DEVICE__CAMERA* record, void* interfaceHandle, const char* deviceId,
                      unsigned listPosition, unsigned globalId, CAMERA_SYNC_MODE syncMode, CAMERA_INTERFACE_INFO* info,
                      unsigned deviceOptions);
    // Unloads the camera-control plugin; true.
    virtual bool DeInit();
    virtual bool InitializeDevice();
    virtual bool ShutdownDevice();
    virtual bool AllocateBuffers(unsigned* count, unsigned* alignment);
    virtual bool FreeBuffers();
    virtual void ReleaseCaptureBuffer(FRAME_DESC* frame);
    virtual bool RegisterDataReadyCallback(DATA_READY_CALLBACK callback, void* context);
    virtual bool RegisterParameterUpdateCallback(PARAMETER_UPDATE_CALLBACK callback, void* context);
    virtual bool SetAcquisitionState(bool on);
    // Always one frame per hardware buffer.
    virtual bool SetFrameAccumulation(unsigned* frames);
    virtual bool SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count);
    virtual bool GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting);
    virtual uint64_t GetMaxDataRate();
    // The domain is set by the plugin object (the local index); ticks per second and flags 0 here.
    virtual void GetTimeStampInfo(unsigned* domain, uint64_t* ticksPerSecond, unsigned* flags);
    virtual bool GetCaptureStatistic(uint64_t* frames, uint64_t* lost, uint64_t* other);

    bool QueryDeviceParameters(std::vector<DEVICE_PARAMETER_DESC>** parameters);
    unsigned GetParameterID(DEVICE_PARAMETER_SEMANTIC semantic);
    DEVICE_PARAMETER_SEMANTIC GetParameterSemantic(unsigned id);
    unsigned GetFrameSize();
    unsigned GetPaddedFrameSize();

    unsigned GlobalID() const { return m_globalId; }
    const char* DeviceID() const { return m_deviceId; }

private:
    // Operations that need the opened device answer with this until it can be opened.
    void NotAvailable(const char* operation) const;

    CONFIGURATION__CAPTURE_DEVICE__CAMERA* m_record = nullptr;
    GTL_ENTRY_POINTS* m_entryPoints;
    IF_HANDLE m_interface = nullptr;
    DEV_HANDLE m_device = nullptr;
    char m_deviceId[GTL_ID_BUFFER_SIZE] = {};
    PORT_HANDLE m_port = nullptr;
    unsigned m_listPosition = 0;
    unsigned m_globalId = 0;
    CameraControlPlugin m_cameraPlugin;
    DATA_READY_CALLBACK m_dataReady = nullptr;
    void* m_dataReadyContext = nullptr;
    PARAMETER_UPDATE_CALLBACK m_parameterUpdate = nullptr;
    void* m_parameterUpdateContext = nullptr;
    uint32_t m_paddedFrameSize = 0;
    uint32_t m_frameAccumulation = 1;
    CAMERA_INTERFACE_INFO m_interfaceInfo{};
    CAMERA_SYNC_MODE m_syncMode = SYNC_NONE;
    uint32_t m_deviceOptions = 0;
    uint64_t m_timestampFrequency = 0;
    std::vector<DEVICE_PARAMETER_DESC> m_parameters;
};
