// libcamctl_kyfgtest: the camera-control plugin of the KAYA tests. It is GenericCamera with the
// grabber-trigger capability a make plugin would grant: the camera's string feature
// "TestTriggerCapability" (read when the trigger mode is negotiated, as a number), or every trigger
// mode when the camera has no such feature.
#include <cstdlib>

#include "GenericCamera.h"
#include "PluginFactory.h"

class KyfgTestCamera : public GenericCamera
{
public:
    using GenericCamera::GenericCamera;

    unsigned NegotiateTriggerMode(unsigned requestedMask, CAMERA_SYNC_MODE mode) override
    {
        char text[16] = {};
        if (m_access)
            m_access->GetString("TestTriggerCapability", text, sizeof(text));
        m_triggerMask = text[0] ? static_cast<unsigned>(std::strtoul(text, nullptr, 0)) & TRIGGER_ALL : TRIGGER_ALL;
        return GenericCamera::NegotiateTriggerMode(requestedMask, mode);
    }
};

ACQ_CAMERA_CONTROL_PLUGIN(KyfgTestCamera)
