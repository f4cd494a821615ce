// STAND-IN for the node's telemetry (Node/Telemetry/, not built yet). The capture side already makes
// every call it will make; here they do nothing and nothing is reported. Replace by
// Node/Telemetry/Telemetry.h.
//
// Threads: BeginTiming, EndTiming and SetTiming are called from capture, storage and stream threads;
// they touch no state.
#pragma once

#include <cstdint>

class Telemetry
{
public:
    bool Init();
    void DeInit();
    bool Start();
    void Stop();
    void BeginTiming(uint32_t type, uint32_t localIndex, uint32_t timing);
    void EndTiming(uint32_t type, uint32_t localIndex, uint32_t timing, uint32_t samples);
    void SetTiming(uint32_t type, uint32_t localIndex, uint32_t timing, float value);
    // NaN: no value.
    float GetTiming(uint32_t type, uint32_t localIndex, uint32_t timing);
    void ResetTimings();
    void TimedUpdate();
};

extern Telemetry g_Telemetry;
