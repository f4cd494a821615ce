// Process: host of the post-processing plugin that runs over a recording.
// Built so far: Init and DeInit of a service-loop pass. Start fails with a clear error (code 2) until
// the post-processing host is built, answered by a status notification; Stop, with no job to end,
// returns the node to IDLE and sends a status notification.
//
// Threads: Init, DeInit and the dispatcher's calls run on the main thread; Stop takes the start/stop
// lock.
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
    // Asks a running job to stop; returns true. The job's end sends the status notification.
    bool Stop();
};

extern Process g_Process;
