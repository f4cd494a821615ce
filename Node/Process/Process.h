// Process: host of the post-processing plugin that runs over a recording.
// Built so far: Init and DeInit of a service-loop pass and Stop. Start fails with a clear error until
// the post-processing host is built.
//
// Threads: Init, DeInit and the dispatcher's calls run on the main thread.
#pragma once

#include <cstdint>

#include "CtrlProtocol.h"

class Process
{
public:
    bool Init();   // returns true
    void DeInit(); // does nothing
    bool Start(const MEDIA_ID* id, uint64_t first, uint64_t last, const void* parameters, uint32_t parameterSize,
               const char* outputPath, const RECORDED_DEVICE_INFO* entries, uint32_t count, uint32_t entriesSize);
    // Asks a running job to stop; returns true.
    bool Stop();
};

extern Process g_Process;
