// STAND-IN: see StreamerStandIn.h.
#include "Node/StreamerStandIn.h"

Streamer g_Streamer;

bool Streamer::Init()
{
    return true;
}

void Streamer::DeInit() {}

// Both arguments are ignored; the call returns at once without waiting.
bool Streamer::IsStreamerReady(uint32_t, uint32_t)
{
    return true;
}
