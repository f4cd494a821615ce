// CameraEmulator: the hardware object of libgrab_simulated, the capture-hardware plugin that emulates
// cameras in software so that a node can preview, record and play back without any camera. One object
// serves one capture-hardware entry; it reads emulator.cfg in Init and creates as many EmulatorCamera
// objects as the node expects, camera i having the global ID first ID + i. It loads no camera-control
// plugin: each camera answers the parameter operations from its own table.
//
// Threads: the node's control thread calls every operation except ReleaseCaptureBuffer (any node
// thread); each camera runs one frame thread (see EmulatorCamera.h for its locks). The camera table
// changes only on the control thread while no frame is lent.
#pragma once

#include <atomic>

#include "EmulatorCamera.h"
#include "PluginFramework.h"

class CameraEmulator : public CaptureHardwareBase<EmulatorCamera>
{
public:
    explicit CameraEmulator(CONFIGURATION__CAPTURE_HARDWARE* config);
    ~CameraEmulator() override;

protected:
    bool InitHardware() override;
    void DeInitHardware() override;
    unsigned DetectCameras(unsigned expected) override;
    bool SwitchPower(bool on) override;
    bool SwitchClock(bool on) override;
    bool SetTriggerCallback(TRIGGER_CALLBACK callback, void* context) override;

private:
    // Stored only: the emulator has no trigger input to raise it.
    TRIGGER_CALLBACK m_triggerCallback = nullptr;
    void* m_triggerContext = nullptr;
    std::atomic<bool> m_stop{true};
};
