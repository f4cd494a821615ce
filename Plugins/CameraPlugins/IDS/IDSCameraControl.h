// IDSCameraControl: camera control of IDS cameras (libcamctl_ids). The test pattern of GV-series
// cameras is applied without new frame buffers, and a test pattern the camera reports read-only is
// made writable again and reported. No grabber trigger.
//
// Threads and faults: as GenericCamera.
#pragma once

#include "GenericCamera.h"

class IDSCameraControl : public GenericCamera
{
public:
    using GenericCamera::GenericCamera;

    bool GenerateParametersSemantic() override;
    void ParamUpdateCallback(std::vector<unsigned>* changedIds, bool* reportFlag) override;
};
