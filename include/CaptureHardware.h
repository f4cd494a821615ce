// CaptureHardware: the interface between the node and a capture-hardware plugin (libgrab_<name>.so).
// One object per capture-hardware configuration entry, created by the plugin's CreateCaptureHardware
// and destroyed by its DestroyCaptureHardware; every per-camera operation takes the camera's local
// index inside the plugin first.
//
// The order of the virtual operations below is the binary contract between the node and plugins
// built separately: never reorder, insert or remove one.
//
// Threads: the node's control thread calls the operations one at a time, except
// ReleaseCaptureBuffer, which comes from whichever node thread drops a frame's last holder bit while
// delivery goes on. The data-ready callback runs on the camera's streaming thread (or an SDK thread),
// the parameter-update callback on the thread that changed the parameter.
#pragma once

#include <cstdint>
#include <vector>

#include "ConfigurationRecords.h"
#include "DeviceParameter.h"
#include "FrameDesc.h"
#include "LogLib/Log.h"

typedef void (*DATA_READY_CALLBACK)(void* context, FRAME_DESC* frame);
typedef void (*TRIGGER_CALLBACK)(void* context);
typedef void (*PARAMETER_UPDATE_CALLBACK)(void* context, std::vector<unsigned>* ids);

class CaptureHardware
{
public:
    // Slots 1 and 2: complete and deleting destructor.
    virtual ~CaptureHardware() {}
    virtual bool Init() = 0;
    virtual void DeInit() = 0;
    virtual unsigned DetectDevices(unsigned expected) = 0;
    virtual void CloseDevice(unsigned idx) = 0;
    virtual bool InitializeDevice(unsigned idx) = 0;
    virtual bool ShutdownDevice(unsigned idx) = 0;
    virtual bool SetPowerState(bool on) = 0;
    virtual bool SetAcquisitionState(unsigned idx, bool on) = 0;
    virtual bool SetClockState(bool on) = 0;
    virtual bool AllocateBuffers(unsigned idx, unsigned* count, unsigned* alignment) = 0;
    virtual bool FreeBuffers(unsigned idx) = 0;
    virtual void ReleaseCaptureBuffer(unsigned idx, FRAME_DESC* frame) = 0;
    virtual bool RegisterDataReadyCallback(unsigned idx, DATA_READY_CALLBACK callback, void* context) = 0;
    virtual bool RegisterTriggerCallback(TRIGGER_CALLBACK callback, void* context) = 0;
    virtual bool RegisterParameterUpdateCallback(unsigned idx, PARAMETER_UPDATE_CALLBACK callback, void* context) = 0;
    virtual bool GetCaptureStatistic(unsigned idx, uint64_t* frames, uint64_t* lost, uint64_t* other) = 0;
    virtual bool QueryDeviceParameters(unsigned idx, std::vector<DEVICE_PARAMETER_DESC>** parameters) = 0;
    virtual unsigned GetParameterID(unsigned idx, DEVICE_PARAMETER_SEMANTIC semantic) = 0;
    virtual DEVICE_PARAMETER_SEMANTIC GetParameterSemantic(unsigned idx, unsigned id) = 0;
    virtual bool SetDeviceParameters(unsigned idx, DEVICE_PARAMETER__SETTING* settings, unsigned count) = 0;
    virtual bool GetDeviceParameter(unsigned idx, DEVICE_PARAMETER__SETTING* setting) = 0;
    virtual bool SetFrameAccumulation(unsigned idx, unsigned* frames) = 0;
    virtual unsigned GetFrameSize(unsigned idx) = 0;
    virtual unsigned GetPaddedFrameSize(unsigned idx) = 0;
    virtual uint64_t GetMaxDataRate(unsigned idx) = 0;
    virtual void GetTimeStampInfo(unsigned idx, unsigned* domain, uint64_t* ticksPerSecond, unsigned* flags) = 0;
    virtual void GetMetadata(void** data, unsigned* size) = 0;
};

// Factory exports of every capture-hardware plugin (C linkage). The device type is not used by the
// plugins; the entry stays borrowed until DestroyCaptureHardware.
typedef CaptureHardware* (*CREATE_CAPTURE_HARDWARE_FN)(unsigned deviceType, CONFIGURATION__CAPTURE_HARDWARE* config,
                                                       LOG_FUNCTION log, unsigned debugOptions);
typedef void (*DESTROY_CAPTURE_HARDWARE_FN)(CaptureHardware* hardware);

inline constexpr const char* CREATE_CAPTURE_HARDWARE_NAME = "CreateCaptureHardware";
inline constexpr const char* DESTROY_CAPTURE_HARDWARE_NAME = "DestroyCaptureHardware";

extern "C"
{
    CaptureHardware* CreateCaptureHardware(unsigned deviceType, CONFIGURATION__CAPTURE_HARDWARE* config,
                                           LOG_FUNCTION log, unsigned debugOptions);
    void DestroyCaptureHardware(CaptureHardware* hardware);
}
