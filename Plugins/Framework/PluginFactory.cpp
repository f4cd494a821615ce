/*
 * Deletes plugin objects for the exported destroy functions and turns a destructor's exception
 * into a log line, because one leaving these noexcept functions would terminate the process.
 */
#include "PluginFactory.h"

void PluginDestroyCaptureHardware(CaptureHardware* hardware) noexcept
{
    if (!hardware)
    {
        PluginContractBreak("DestroyCaptureHardware called without an object");
        return;
    }
    try
    {
        delete hardware;
    }
    catch (...)
    {
        Log(LOG_LEVEL_ERROR, "Capture hardware object failed while being destroyed");
    }
}

void PluginDestroyCameraHW(CameraHW* camera) noexcept
{
    if (!camera)
        return;
    try
    {
        delete camera;
    }
    catch (...)
    {
        Log(LOG_LEVEL_ERROR, "Camera control object failed while being destroyed");
    }
}
