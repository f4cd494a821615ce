// STAND-IN for the capture manager (Node/Capture/, not built yet): starts with no devices. Init,
// LoadPlugins and Deinit succeed and load nothing. Replace by Node/Capture/Capture.h.
#pragma once

class Capture
{
public:
    bool Init();
    void Deinit();
    // Loads the capture-hardware plugins named by the configuration; here none.
    bool LoadPlugins();
};

extern Capture g_Capture;
