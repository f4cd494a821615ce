// KayaCamera: one CoaXPress camera behind a KAYA grabber, owned by KayaFG (created by detection,
// deleted by CloseDevice, by a power switch-off or after a failed Init). Built so far: Init (camera
// information, the camera's log line and the loading of its camera-control plugin) and DeInit. The
// device, stream and parameter operations answer at once with a level-2 message and their failure
// result ("not available"); ShutdownDevice and FreeBuffers have nothing to undo and answer true.
//
// Threads: the node's control thread only; no lock of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "CameraControlPlugin.h"
#include "CameraHW.h"
#include "ConfigurationRecords.h"
#include "DeviceParameter.h"
#include "FrameDesc.h"
#include "KYFGLib.h"
#include "KayaModels.h"

class KayaCamera
{
public:
    KayaCamera() = default;
    KayaCamera(const KayaCamera&) = delete;
    KayaCamera& operator=(const KayaCamera&) = delete;

    // Reads the camera information, logs "Camera %u: %s %s SN: %s   [link %d]" and loads the
    // camera-control plugin of the record. False when the information cannot be read or the plugin
    // cannot be loaded.
    bool Init(CONFIGURATION__CAPTURE_DEVICE__CAMERA* record, FGHANDLE grabber, _FG_MODEL model, _STAT_TYPE statType,
              CAMHANDLE camera, unsigned cameraIndex, unsigned globalId, unsigned offeredTriggerModes,
              CAMERA_SYNC_MODE syncMode);
    bool LoadCameraDLL();
    // Unloads the camera-control plugin; always true.
    bool DeInit();

    unsigned GlobalID() const { return m_globalId; }
    CAMHANDLE CameraHandle() const { return m_camera; }
    unsigned CameraIndex() const { return m_cameraIndex; }
    const CAMERA_INTERFACE_INFO& InterfaceInfo() const { return m_interface; }
    const CameraControlPlugin& ControlPlugin() const { return m_plugin; }

    // Per-camera operations of CaptureHardwareBase.
    bool InitializeDevice();
    bool ShutdownDevice();
    bool SetAcquisitionState(bool on);
    bool AllocateBuffers(unsigned* count, unsigned* alignment);
    bool FreeBuffers();
    void ReleaseCaptureBuffer(FRAME_DESC* frame);
    bool RegisterDataReadyCallback(void (*callback)(void*, FRAME_DESC*), void* context);
    bool RegisterParameterUpdateCallback(void (*callback)(void*, std::vector<unsigned>*), void* context);
    bool GetCaptureStatistic(uint64_t* frames, uint64_t* lost, uint64_t* errors);
    bool QueryDeviceParameters(std::vector<DEVICE_PARAMETER_DESC>** parameters);
    unsigned GetParameterID(DEVICE_PARAMETER_SEMANTIC semantic);
    DEVICE_PARAMETER_SEMANTIC GetParameterSemantic(unsigned id);
    bool SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count);
    bool GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting);
    bool SetFrameAccumulation(unsigned* frames);
    unsigned GetFrameSize();
    unsigned GetPaddedFrameSize();
    uint64_t GetMaxDataRate();
    // Ticks of nanoseconds, flags 0; the domain is the grabber's, which KayaFG fills in.
    void GetTimeStampInfo(unsigned* domain, uint64_t* ticksPerSecond, unsigned* flags);

    static constexpr uint64_t TICKS_PER_SECOND = 1000000000ull;

private:
    // Logs "Camera %u: %s is not available in this version of grab_kyfg" (level 2).
    void NotAvailable(const char* operation) const;

    CONFIGURATION__CAPTURE_DEVICE__CAMERA* m_record = nullptr;
    FGHANDLE m_grabber = 0;
    CAMHANDLE m_camera = 0;
    unsigned m_globalId = 0;
    unsigned m_cameraIndex = 0;
    CameraControlPlugin m_plugin;
    CAMERA_INTERFACE_INFO m_interface{};
    CAMERA_SYNC_MODE m_syncMode = SYNC_NONE;
    _FG_MODEL m_model = FG_MODEL_UNSUPPORTED;
    _STAT_TYPE m_statType = STAT_TYPE_NONE;
};
