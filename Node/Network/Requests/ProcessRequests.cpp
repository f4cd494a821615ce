// Requests the post-processing carries out.
#include "Node/Network/Requests/Requests.h"
#include "Node/Process/Process.h"

namespace requests
{

bool StartProcess(const NodeRequest& request)
{
    if (request.state != IDLE)
        return Refuse("Cannot start processing - busy");
    const CTRL_PACKET__PROCESS_START start = Body<CTRL_PACKET__PROCESS_START>(request.body);
    const auto* entries =
        reinterpret_cast<const RECORDED_DEVICE_INFO*>(static_cast<const uint8_t*>(request.body) + sizeof(start));
    g_Process.Start(&start.id, start.first, start.last, start.parameters, sizeof(start.parameters), start.outputPath,
                    entries, start.entryCount, request.size - static_cast<uint32_t>(sizeof(start)));
    return true;
}

bool StopProcess(const NodeRequest& request)
{
    // As every stop of work that ends by itself: nothing to stop is no failure (a rollback of a start
    // that failed here, or a job that ended before the stop came).
    if (request.state != PROCESS)
        return Ignore(LOG_LEVEL_ERROR, "Ignoring - not processing");
    g_Process.Stop();
    return true;
}

}  // namespace requests
