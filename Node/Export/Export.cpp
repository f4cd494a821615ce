#include "Node/Export/Export.h"

#include <cstdlib>

#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Network/Network.h"
#include "sysport/sysport.h"

Export g_Export;

bool Export::Init()
{
    m_hExportEvent = OS_CreateAutoEvent(0);
    if (!m_hExportEvent)
    {
        ReportError(ERROR_CODE__INIT_FAILURE, "Cannot create export event (%d)", static_cast<int>(OS_GetLastError()));
        return false;
    }
    return true;
}

void Export::DeInit()
{
    if (m_hJobThread)
    {
        OS_WaitForThreadToFinish(m_hJobThread);
        OS_CloseThreadHandle(m_hJobThread);
        m_hJobThread = nullptr;
    }
    OS_DestroyEvent(m_hExportEvent);
    m_hExportEvent = nullptr;
    delete m_pTopology;
    m_pTopology = nullptr;
    std::free(m_pRequest);
    m_pRequest = nullptr;
}

// Fails at once: the error goes out with the status notification that answers the request.
bool Export::Start(const MEDIA_ID*, uint64_t, uint64_t, const char*, uint32_t, const EXPORT_DEVICES_DESC*, uint32_t)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "Export is not available");
    g_Network.SendStatusNotification();
    return false;
}

void Export::Stop()
{
    OS_EnterGuardedCodeSection(&g_gsStartStopSync);
    SetState(IDLE);
    g_Network.SendStatusNotification();
    OS_LeaveGuardedCodeSection(&g_gsStartStopSync);
}
