// STAND-IN for the node's telemetry (Node/Telemetry/, not built yet): nothing to report without
// capture devices. Replace by Node/Telemetry/Telemetry.h.
#pragma once

class Telemetry
{
public:
    bool Init();
    void DeInit();
};

extern Telemetry g_Telemetry;
