// STAND-IN: see CaptureStandIn.h.
#include "Node/CaptureStandIn.h"

#include "LogLib/Log.h"

Capture g_Capture;

bool Capture::Init()
{
    return true;
}

void Capture::Deinit() {}

bool Capture::LoadPlugins()
{
    Log(LOG_LEVEL_INFO, "Capture is not available: no devices");
    return true;
}
