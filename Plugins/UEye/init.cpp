// Exports of libgrab_ueye.
#include "IDS.h"

extern "C" ACQ_PLUGIN_EXPORT CaptureHardware* CreateCaptureHardware(unsigned, CONFIGURATION__CAPTURE_HARDWARE* config,
                                                                    LOG_FUNCTION log, unsigned debugOptions)
{
    // Creation is handed over as a callable, so IDS::Create runs under the control of
    // PluginCreateCaptureHardware; the unnamed first argument is ignored.
    return PluginCreateCaptureHardware(log, debugOptions, [&]() -> CaptureHardware* { return IDS::Create(config); });
}

extern "C" ACQ_PLUGIN_EXPORT void DestroyCaptureHardware(CaptureHardware* hardware)
{
    // Counterpart of CreateCaptureHardware, for the objects it returned.
    PluginDestroyCaptureHardware(hardware);
}
