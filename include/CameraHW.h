// CameraHW: the interface of a camera-control plugin (libcamctl_<name>.so) object, one per camera.
// The object reads and writes the camera only through the DeviceHWAccess it was created with and
// describes the camera by marking and extending the parameter vector it borrows (both stay the capture
// plugin's).
//
// The order of the virtual operations is the binary contract between the capture plugins and the
// camera-control plugins: never reorder, insert or remove one.
//
// Calling order (capture plugin): CreateCameraHW -> NegotiateTriggerMode -> GenerateParametersSemantic
// -> parameter-update notifications on -> InitializeDevice; at the end ShutdownDevice -> DestroyCameraHW.
//
// Threads: the capture plugin's control thread for the lifecycle and settings; its parameter-update
// thread for ParamUpdateCallback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "DeviceHWAccess.h"
#include "DeviceParameter.h"
#include "LogLib/Log.h"

// Link description a capture plugin gives to the camera-control plugin.
enum CAMERA_INTERFACE_TYPE : uint32_t
{
    CAMERA_INTERFACE_CXP = 0,
    CAMERA_INTERFACE_U3V = 1,  // USB3 Vision or other
    CAMERA_INTERFACE_GEV = 2,
    CAMERA_INTERFACE_PCI = 3,
    CAMERA_INTERFACE_CUSTOM = 4,
};

struct CAMERA_INTERFACE_INFO
{
    uint32_t interfaceType;  // CAMERA_INTERFACE_TYPE
    uint32_t triggerModes;   // trigger mask the hardware can serve (CAMERA_TRIGGER_MODE bits)
    uint32_t linkSpeed;      // the hardware entry's LinkSpeed
};
static_assert(offsetof(CAMERA_INTERFACE_INFO, interfaceType) == 0);
static_assert(offsetof(CAMERA_INTERFACE_INFO, triggerModes) == 4);
static_assert(offsetof(CAMERA_INTERFACE_INFO, linkSpeed) == 8);
static_assert(sizeof(CAMERA_INTERFACE_INFO) == 12);

class CameraHW
{
public:
    // Slots 1 and 2: complete and deleting destructor.
    virtual ~CameraHW() {}
    virtual unsigned NegotiateTriggerMode(unsigned requestedMask, CAMERA_SYNC_MODE mode) = 0;
    // False refuses the camera.
    virtual bool GenerateParametersSemantic() = 0;
    virtual bool InitializeDevice() = 0;
    virtual bool ShutdownDevice() = 0;
    virtual bool SetAcquisitionState(bool on) = 0;
    virtual bool SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count) = 0;
    virtual bool GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting) = 0;
    virtual unsigned GetParameterID(DEVICE_PARAMETER_SEMANTIC semantic) = 0;
    virtual void ParamUpdateCallback(std::vector<unsigned>* changedIds, bool* reportFlag) = 0;
    virtual uint64_t GetMaxDataRate() = 0;
};

// Factory exports of every camera-control plugin (C linkage).
typedef CameraHW* (*CREATE_CAMERA_HW_FN)(unsigned globalCameraId, DeviceHWAccess* access,
                                         std::vector<DEVICE_PARAMETER_DESC>* parameters, CAMERA_INTERFACE_INFO* info,
                                         LOG_FUNCTION log, unsigned debugOptions);
typedef void (*DESTROY_CAMERA_HW_FN)(CameraHW* camera);

inline constexpr const char* CREATE_CAMERA_HW_NAME = "CreateCameraHW";
inline constexpr const char* DESTROY_CAMERA_HW_NAME = "DestroyCameraHW";

extern "C"
{
    CameraHW* CreateCameraHW(unsigned globalCameraId, DeviceHWAccess* access,
                             std::vector<DEVICE_PARAMETER_DESC>* parameters, CAMERA_INTERFACE_INFO* info,
                             LOG_FUNCTION log, unsigned debugOptions);
    void DestroyCameraHW(CameraHW* camera);
}
