// STAND-IN for the stream-processing front-end (Node/Streamer/, not built yet): no stream plugins,
// always ready. Replace by Node/Streamer/Streamer.h.
#pragma once

#include <cstdint>

class Streamer
{
public:
    bool Init();
    void DeInit();
    // True when the processing-performance estimate of the type is ready (waits up to `timeout` ms).
    bool IsStreamerReady(uint32_t type, uint32_t timeout);
};

extern Streamer g_Streamer;
