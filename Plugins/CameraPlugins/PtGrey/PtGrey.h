// PtGrey: camera control of FLIR (Point Grey) cameras on USB3 Vision and GigE Vision links
// (libcamctl_ptgrey). Leaves out the 16-bit pixel formats, keeps the camera on a Mono or Bayer format,
// switches the automatic frame rate off, takes the trigger on Line0 in sync mode 4 and groups the
// maker's colour features. No grabber trigger.
//
// Threads and faults: as GenericCamera.
#pragma once

#include "GenericCamera.h"

class PtGrey : public GenericCamera
{
public:
    using GenericCamera::GenericCamera;

    bool GenerateParametersSemantic() override;
    bool InitializeDevice() override;
};
