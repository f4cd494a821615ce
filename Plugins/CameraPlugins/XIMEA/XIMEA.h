// XIMEA: camera control of XIMEA cameras on USB3 Vision and PCI Express links (libcamctl_ximea). Sets
// the acquisition timing mode, keeps the link throughput below its limit, takes the trigger on the
// camera's own line in sync mode 4, writes the sensor bit depth with each pixel-format change, and uses
// unpacked pixel layouts except on PCI Express links. No grabber trigger.
//
// Threads and faults: as GenericCamera.
#pragma once

#include "GenericCamera.h"

class XIMEA : public GenericCamera
{
public:
    using GenericCamera::GenericCamera;

    bool GenerateParametersSemantic() override;
    bool InitializeDevice() override;
    bool SetFormat(DEVICE_PARAMETER__SETTING* settings, unsigned count) override;

private:
    void SetTimingMode();
    void LimitThroughput();
    void SetTrigger();
    void DisablePackedFormats();

    bool m_frameRateLimit = false;
    unsigned m_sensorBitDepth = INVALID_PARAMETER_ID;
};
