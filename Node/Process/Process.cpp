#include "Node/Process/Process.h"

#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Network/Network.h"
#include "sysport/sysport.h"

Process g_Process;

bool Process::Init()
{
    return true;
}

void Process::DeInit() {}

// Fails as a start that could not load its plugin: the error goes out with the status notification
// that answers the request, and the node stays as it was.
bool Process::Start(const MEDIA_ID*, uint64_t, uint64_t, const void*, uint32_t, const char*, const RECORDED_DEVICE_INFO*,
                    uint32_t, uint32_t)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "Post processing is not available");
    g_Network.SendStatusNotification();
    return false;
}

// No job runs here: the node returns to IDLE at once, as when a job has ended.
bool Process::Stop()
{
    OS_EnterGuardedCodeSection(&g_gsStartStopSync);
    if (g_pStatus->GetState() == PROCESS)
        SetState(IDLE);
    g_Network.SendStatusNotification();
    OS_LeaveGuardedCodeSection(&g_gsStartStopSync);
    return true;
}
