// Export: exports a time range of selected devices to image sequences or video files.
// Built so far: Init (the export event) and DeInit of a service-loop pass and Stop. Start fails with
// a clear error (code 2) until the export is built, answered by a status notification; the state
// stays as it is.
//
// Threads: Init, DeInit and the dispatcher's calls run on the main thread; Start and Stop take the
// start/stop lock.
#pragma once

#include <cstdint>

#include "ClusterTopology.h"
#include "CtrlProtocol.h"
#include "sysport/sysport.h"

class Export
{
public:
    // Creates the export event; on failure reports "Cannot create export event (%d)" (code 128).
    bool Init();
    // Waits for the export job thread, destroys the event, frees the topology and the request copy.
    void DeInit();
    bool Start(const MEDIA_ID* id, uint64_t first, uint64_t last, const char* exportRoot, uint32_t passThrough,
               const EXPORT_DEVICES_DESC* devices, uint32_t count);
    void Stop();

private:
    OS_HANDLE m_hExportEvent = nullptr;
    OS_HANDLE m_hJobThread = nullptr;
    ClusterTopology* m_pTopology = nullptr;
    void* m_pRequest = nullptr;
};

extern Export g_Export;
