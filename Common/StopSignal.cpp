#include "Common/StopSignal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace
{

std::atomic<int> g_iStopSignal{0};
int g_iStopDescriptor = -1;  // written once by StopSignalInstall, before any signal can arrive

// Only async-signal-safe calls: an atomic store and write().
void OnStopSignal(int signal)
{
    const int savedErrno = errno;
    g_iStopSignal.store(signal);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(g_iStopDescriptor, &one, sizeof(one));
    errno = savedErrno;
}

}  // namespace

bool StopSignalInstall()
{
    if (g_iStopDescriptor < 0)
    {
        g_iStopDescriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (g_iStopDescriptor < 0)
            return false;
    }
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    // SA_RESTART: the other threads' reads and writes go on as if nothing happened; the main loop
    // learns of the signal from the descriptor, not from an interrupted call.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGINT);
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

int StopSignalDescriptor()
{
    return g_iStopDescriptor;
}

int StopSignalReceived()
{
    return g_iStopSignal.load();
}

const char* StopSignalName()
{
    switch (StopSignalReceived())
    {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "";
    }
}

bool StopSignalWait(uint32_t ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;)
    {
        if (StopSignalReceived())
            return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        // Without a descriptor (not installed) this is a plain sleep.
        pollfd ready{g_iStopDescriptor, POLLIN, 0};
        poll(&ready, 1, static_cast<int>(left));
    }
}
