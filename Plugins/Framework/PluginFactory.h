// Factory bodies shared by the plugins. A plugin's own exported CreateCaptureHardware /
// DestroyCaptureHardware (or CreateCameraHW / DestroyCameraHW, through ACQ_CAMERA_CONTROL_PLUGIN)
// call these, so that every factory stores the host first and no exception leaves the plugin.
#pragma once

#include <exception>
#include <new>
#include <utility>

#include "CameraHW.h"
#include "CaptureHardware.h"
#include "PluginGlobals.h"

// Stores the host, then builds the hardware object with make(); null when make() returns null or
// throws (the reason is logged at level 2).
template <typename Make>
CaptureHardware* PluginCreateCaptureHardware(LOG_FUNCTION log, unsigned debugOptions, Make&& make) noexcept
{
    PluginSetHost(log, debugOptions);
    try
    {
        return std::forward<Make>(make)();
    }
    catch (const std::exception& error)
    {
        Log(LOG_LEVEL_ERROR, "Cannot create capture hardware object (%s)", error.what());
    }
    catch (...)
    {
        Log(LOG_LEVEL_ERROR, "Cannot create capture hardware object");
    }
    return nullptr;
}

// Deletes a hardware object through its virtual destructor (which runs DeInit). Null is a caller
// fault: logged and ignored.
void PluginDestroyCaptureHardware(CaptureHardware* hardware) noexcept;

// Stores the host, then constructs the camera-control object; null when construction throws.
template <typename TCamera>
CameraHW* PluginCreateCameraHW(unsigned globalCameraId, DeviceHWAccess* access,
                               std::vector<DEVICE_PARAMETER_DESC>* parameters, CAMERA_INTERFACE_INFO* info,
                               LOG_FUNCTION log, unsigned debugOptions) noexcept
{
    PluginSetHost(log, debugOptions);
    try
    {
        return new TCamera(globalCameraId, access, parameters, info);
    }
    catch (const std::exception& error)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot create camera control object (%s)", globalCameraId, error.what());
    }
    catch (...)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot create camera control object", globalCameraId);
    }
    return nullptr;
}

// Null does nothing (the documented behaviour of DestroyCameraHW); a throwing destructor is logged.
void PluginDestroyCameraHW(CameraHW* camera) noexcept;

// Defines the two exported factories of a camera-control plugin for its one camera class, which is
// constructed as TCamera(unsigned globalId, DeviceHWAccess*, std::vector<DEVICE_PARAMETER_DESC>*,
// CAMERA_INTERFACE_INFO*). Use once, at namespace scope, in the plugin's own source.
#define ACQ_CAMERA_CONTROL_PLUGIN(TCamera)                                                                 \
    extern "C" ACQ_PLUGIN_EXPORT CameraHW* CreateCameraHW(                                                 \
        unsigned globalCameraId, DeviceHWAccess* access, std::vector<DEVICE_PARAMETER_DESC>* parameters,   \
        CAMERA_INTERFACE_INFO* info, LOG_FUNCTION log, unsigned debugOptions)                              \
    {                                                                                                      \
        return PluginCreateCameraHW<TCamera>(globalCameraId, access, parameters, info, log, debugOptions); \
    }                                                                                                      \
    extern "C" ACQ_PLUGIN_EXPORT void DestroyCameraHW(CameraHW* camera)                                    \
    {                                                                                                      \
        PluginDestroyCameraHW(camera);                                                                     \
    }
