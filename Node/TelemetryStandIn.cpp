// STAND-IN: see TelemetryStandIn.h.
#include "Node/TelemetryStandIn.h"

#include <limits>

Telemetry g_Telemetry;

// Reports success without any set-up, so that callers carry on with their normal path.
bool Telemetry::Init()
{
    return true;
}

void Telemetry::DeInit() {}

bool Telemetry::Start()
{
    return true;
}

void Telemetry::Stop() {}

void Telemetry::BeginTiming(uint32_t, uint32_t, uint32_t) {}

void Telemetry::EndTiming(uint32_t, uint32_t, uint32_t, uint32_t) {}

void Telemetry::SetTiming(uint32_t, uint32_t, uint32_t, float) {}

// NaN whatever the slot, even right after SetTiming, because no value is kept here.
float Telemetry::GetTiming(uint32_t, uint32_t, uint32_t)
{
    return std::numeric_limits<float>::quiet_NaN();
}

void Telemetry::ResetTimings() {}

void Telemetry::TimedUpdate() {}
