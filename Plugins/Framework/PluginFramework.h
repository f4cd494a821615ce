// The framework shared by the capture-hardware plugins (libgrab_<name>.so) and, for its exports and
// factories, the camera-control plugins (libcamctl_<name>.so). Build a plugin with
// acq_add_capture_plugin / acq_add_camera_control_plugin (PluginHelpers.cmake), which links this
// library and exports only the factories, Log and g_uiDebugOptions.
//
// Pieces (each header states its own threads and locks):
// - PluginGlobals.h: the exported Log and g_uiDebugOptions, PluginContractBreak;
// - PluginFactory.h: factory bodies that store the host and catch every exception;
// - CaptureHardwareBase.h: the camera table and the forwarding of per-camera operations;
// - CameraConfig.h: FindCameraConfig and the MAC filters;
// - CameraControlPlugin.h: LoadCameraDLL and the camera-control start and stop sequence;
// - CameraBufferPool.h: hardware buffers, their FRAME_DESC records and the release counting;
// - CameraCallbacks.h: the node's callbacks of a camera, its frame numbers and lost-frame count;
// - ParameterRecordAccess.h: the record lookups of a camera's DeviceHWAccess.
#pragma once

#include "CameraBufferPool.h"
#include "CameraCallbacks.h"
#include "CameraConfig.h"
#include "CameraControlPlugin.h"
#include "CaptureHardwareBase.h"
#include "ParameterRecordAccess.h"
#include "PluginFactory.h"
#include "PluginGlobals.h"
