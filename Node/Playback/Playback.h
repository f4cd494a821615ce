// Playback: plays recorded media of this node's devices to the client over the data stream.
// Built so far: Init and DeInit of a service-loop pass and Stop. Start and ProcessRequest fail with a
// clear error until playback is built; Start answers with a status notification carrying it (code 2)
// and leaves the state as it is.
//
// Threads: Init, DeInit and the dispatcher's calls run on the main thread; Start and Stop take the
// start/stop lock.
#pragma once

#include <cstdint>

#include "CaptureDeviceType.h"
#include "ClusterTopology.h"
#include "CtrlProtocol.h"

class Playback
{
public:
    // Clears the table of playback devices; returns true.
    bool Init();
    // Frees the recording's topology when one is held.
    void DeInit();
    bool Start(const MEDIA_ID* id);
    void ProcessRequest(CAPTURE_DEVICE_TYPE type, uint32_t deviceNumber, uint64_t requestId, uint64_t start, uint64_t end,
                        uint64_t step, const PREVIEW_STREAM_PARAMETERS* parameters, uint32_t flags);
    void Stop();

private:
    ClusterTopology* m_pTopology = nullptr;
    uint32_t m_uiDeviceCount = 0;
};

extern Playback g_Playback;
