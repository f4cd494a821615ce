/*
 * Fills a camera table with software cameras, passes clock changes on to them, and exports the C
 * functions that create and destroy the hardware object.
 */
#include "CameraEmulator.h"

#include "EmulatorConfig.h"

CameraEmulator::CameraEmulator(CONFIGURATION__CAPTURE_HARDWARE* config)
    : CaptureHardwareBase<EmulatorCamera>(config, MaxDmaBufferRule::NotUsed, 0)
{}

CameraEmulator::~CameraEmulator()
{
    // Virtual calls still reach this class's overrides here; from the base destructor they no
    // longer would.
    DeInit();
}

bool CameraEmulator::InitHardware()
{
    DeleteAllCameras();
    // Only a result of 2 counts as success.
    if (ConfigLib_Load_Plugin_Emulator() != 2)
    {
        Log(LOG_LEVEL_ERROR, "Error loading emulator configuration");
        return false;
    }
    m_stop = false;
    return true;
}

void CameraEmulator::DeInitHardware()
{
    m_stop = true;
}

unsigned CameraEmulator::DetectCameras(unsigned expected)
{
    DeleteAllCameras();
    for (unsigned i = 0; i < expected && i < CAMERA_TABLE_SIZE; ++i)
    {
        AddCamera(new EmulatorCamera(i, GlobalID(i)));
        Log(LOG_LEVEL_ALWAYS, "Camera %u on emulation device", GlobalID(i));
    }
    // Gets the requested number, not the one capped by the table size.
    return FinishDetection(expected);
}

bool CameraEmulator::SwitchPower(bool)
{
    return true;
}

bool CameraEmulator::SwitchClock(bool on)
{
    for (unsigned i = 0; i < CameraCount(); ++i)
    {
        EmulatorCamera* camera = Camera(i);
        // Empty slots are skipped. The first failure, such as a camera with no timer yet, ends the
        // loop, and cameras already switched keep their new state.
        if (camera && !camera->SetClockState(on))
            return false;
    }
    return true;
}

bool CameraEmulator::SetTriggerCallback(TRIGGER_CALLBACK callback, void* context)
{
    m_triggerCallback = callback;
    m_triggerContext = context;
    return true;
}

extern "C" ACQ_PLUGIN_EXPORT CaptureHardware* CreateCaptureHardware(unsigned, CONFIGURATION__CAPTURE_HARDWARE* config,
                                                                    LOG_FUNCTION log, unsigned debugOptions)
{
    // The lambda captures the pointer, not a copy of the configuration.
    return PluginCreateCaptureHardware(log, debugOptions, [config]() -> CaptureHardware* {
        Log(LOG_LEVEL_ALWAYS, "Loading camera emulator");
        return new CameraEmulator(config);
    });
}

extern "C" ACQ_PLUGIN_EXPORT void DestroyCaptureHardware(CaptureHardware* hardware)
{
    PluginDestroyCaptureHardware(hardware);
}
