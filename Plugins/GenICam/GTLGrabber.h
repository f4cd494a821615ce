// GTLGrabber: the plugin object of libgrab_genicam, one per capture-hardware entry whose plugin is
// grab_genicam. It serves every interface of the entry's transport-layer type that the entry's
// producer (a shared CTI) offers: Init opens them (or the producer's "Mixed" interfaces when none
// has the type), DetectDevices turns the devices listed on them into GTLCamera objects, DeInit
// releases the interfaces. Per-camera operations go to the camera objects (CaptureHardwareBase).
//
// Detection (GTLGrabberDetect.cpp) asks the producer to update each interface's device list in
// attempts timed by the entry's interface string and MaxDetectionTime, and runs three phases: find
// the usable devices, read their identity, then match records and make cameras.
//
// Threads: the node's control thread calls everything but ReleaseCaptureBuffer (CaptureHardwareBase).
// The pauses between detection attempts block that thread.
#pragma once

#include <cstdint>
#include <string>

#include "CTI.h"
#include "GTLCamera.h"
#include "PluginFramework.h"

class GTLGrabber : public CaptureHardwareBase<GTLCamera, 512>
{
public:
    GTLGrabber(CONFIGURATION__CAPTURE_HARDWARE__CAMERA* config, CTI* cti);
    ~GTLGrabber() override;

    // A new camera object bound to the producer's entry points; a derived plugin may supply its own.
    virtual GTLCamera* CreateCameraObject();

    // The interface type in use: the entry's interface string, or "Mixed" after the fallback.
    const char* InterfaceType() const { return m_interfaceType; }
    unsigned InterfaceCount() const { return m_interfaceCount; }

protected:
    bool InitHardware() override;
    void DeInitHardware() override;
    unsigned DetectCameras(unsigned expected) override;

private:
    struct ScanTiming;
    struct DeviceIdentity;
    class InterfaceScan;

    CONFIGURATION__CAPTURE_HARDWARE__CAMERA* m_cameraConfig;
    char m_interfaceType[GTL_INTERFACE_TYPE_SIZE] = {};
    CTI* m_cti;
    GTL_ENTRY_POINTS* m_entryPoints;
    TL_HANDLE m_transportLayer;
    IF_HANDLE m_interfaces[GTL_MAX_INTERFACES] = {};
    unsigned m_interfaceCount = 0;
};
