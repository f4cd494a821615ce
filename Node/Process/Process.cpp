#include "Node/Process/Process.h"

#include "Node/ErrorReport.h"

Process g_Process;

bool Process::Init()
{
    return true;
}

void Process::DeInit() {}

bool Process::Start(const MEDIA_ID*, uint64_t, uint64_t, const void*, uint32_t, const char*, const RECORDED_DEVICE_INFO*,
                    uint32_t, uint32_t)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "Post processing is not available");
    return false;
}

bool Process::Stop()
{
    return true;
}
