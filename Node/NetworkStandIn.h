// STAND-IN for the node's network transport (Node/Network/, not built yet): keeps the service loop
// and the exit codes working without a manager connection. Init succeeds; MainLoop waits until the
// process receives SIGTERM or SIGINT and then answers as after a QUIT request (0); notifications have
// no connection to go to. Replace this file and NetworkStandIn.cpp by Node/Network/Network.h.
//
// Threads: MainLoop runs on the main thread; the signal handler only writes one byte into a pipe
// (async-signal-safe), which MainLoop polls. Notifications may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

class Network
{
public:
    bool Init();
    void DeInit();
    // 1 after an accepted configuration push, 0 after QUIT (here: SIGTERM or SIGINT).
    int MainLoop();

    // Empties the last-error text and code, as after a notification that was sent.
    void SendStatusNotification();
    void SendProgressNotification(float fraction);

    // Last progress fraction handed to SendProgressNotification (observable by tests).
    float GetLastProgressSent() const { return m_fLastProgress.load(); }
    uint32_t GetProgressNotificationCount() const { return m_uiProgressCount.load(); }

private:
    bool m_bSignalsInstalled = false;
    std::atomic<float> m_fLastProgress{0.0f};
    std::atomic<uint32_t> m_uiProgressCount{0};
};

extern Network g_Network;
