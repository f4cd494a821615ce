// Toshiba: camera control of Toshiba cameras on USB3 Vision and GigE Vision links (libcamctl_toshiba).
// Puts the maker's format, buffer, frame-rate, gain and pixel-order features into fixed states and
// hides them, and takes the trigger on Line0 in sync mode 4. No grabber trigger.
//
// Threads and faults: as GenericCamera.
#pragma once

#include "GenericCamera.h"

class Toshiba : public GenericCamera
{
public:
    using GenericCamera::GenericCamera;

    bool GenerateParametersSemantic() override;
    bool InitializeDevice() override;
};
