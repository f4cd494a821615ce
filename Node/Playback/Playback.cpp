#include "Node/Playback/Playback.h"

#include "LogLib/Log.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Network/Network.h"
#include "sysport/sysport.h"

Playback g_Playback;

bool Playback::Init()
{
    m_uiDeviceCount = 0;
    return true;
}

void Playback::DeInit()
{
    delete m_pTopology;
    m_pTopology = nullptr;
}

// Fails as a start that found nothing to play: the error goes out with the status notification
// that answers the request, and the node stays as it was.
bool Playback::Start(const MEDIA_ID*)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "Playback is not available");
    g_Network.SendStatusNotification();
    return false;
}

void Playback::ProcessRequest(CAPTURE_DEVICE_TYPE, uint32_t deviceNumber, uint64_t requestId, uint64_t, uint64_t,
                              uint64_t, const PREVIEW_STREAM_PARAMETERS*, uint32_t)
{
    Log(LOG_LEVEL_ERROR, "Playback is not available (device %u, request %llu)", deviceNumber,
        static_cast<unsigned long long>(requestId));
}

void Playback::Stop()
{
    OS_EnterGuardedCodeSection(&g_gsStartStopSync);
    m_uiDeviceCount = 0;
    SetState(IDLE);
    g_Network.SendStatusNotification();
    OS_LeaveGuardedCodeSection(&g_gsStartStopSync);
}
