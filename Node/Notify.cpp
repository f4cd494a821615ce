#include "Node/Notify.h"

#include <atomic>

#include "Node/ErrorReport.h"
#include "Node/RequestLoop.h"

namespace
{

std::atomic<NotifySink*> g_pNotifySink{nullptr};
// Status notifications go out while the counter is above 0; each hold lowers it by one.
std::atomic<int32_t> g_iNotificationEnable{1};

}  // namespace

void SetNotifySink(NotifySink* sink)
{
    g_pNotifySink.store(sink);
}

void NotifyStatus()
{
    if (g_iNotificationEnable.load() <= 0)
        return;
    if (NotifySink* sink = g_pNotifySink.load())
        sink->SendStatus();
    ClearLastError();
}

void NotifyProgress(float fraction)
{
    // A long step on the request loop that reports progress keeps the node's sign of life going, as
    // does the progress of work that a step on the loop waits for.
    RequestLoopAdvanced();
    RequestLoopWorkReported();
    if (NotifySink* sink = g_pNotifySink.load())
        sink->SendProgress(fraction);
}

void NotifyParameterUpdate(const void* body, uint32_t size)
{
    if (NotifySink* sink = g_pNotifySink.load())
        sink->SendParameterUpdate(body, size);
}

void NotifyStream(const NETWORK_STREAM_PACKET_DESC* packet)
{
    if (!packet)
        return;
    if (NotifySink* sink = g_pNotifySink.load())
        sink->SendStream(packet);
    else
    {
        // No transport: no client either.
        if (packet->unsent)
            packet->unsent(packet->context);
        if (packet->callback)
            packet->callback(packet->context, packet->frame);
    }
}

void NotifyStreamWaitsEnd(void* context)
{
    if (NotifySink* sink = g_pNotifySink.load())
        sink->EndStreamWaits(context);
}

NotificationHold::NotificationHold()
{
    g_iNotificationEnable.fetch_sub(1);
}

NotificationHold::~NotificationHold()
{
    g_iNotificationEnable.fetch_add(1);
}
