// STAND-IN: see TelemetryStandIn.h.
#include "Node/TelemetryStandIn.h"

Telemetry g_Telemetry;

bool Telemetry::Init()
{
    return true;
}

void Telemetry::DeInit() {}
