// STAND-IN: see NetworkStandIn.h.
#include "Node/NetworkStandIn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "LogLib/Log.h"
#include "Node/ErrorReport.h"

Network g_Network;

namespace {

// At file scope because a signal handler gets no object pointer; -1 marks an end that is not open.
int s_QuitPipe[2] = {-1, -1};
struct sigaction s_OldTerm;
struct sigaction s_OldInt;

void OnQuitSignal(int)
{
    // write may change errno, and the signal can land between a failed call and the code that
    // reads its errno.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = write(s_QuitPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

bool Network::Init()
{
    if (m_bSignalsInstalled)
        return true;
    // Non-blocking, so that a full pipe makes the handler's write fail instead of hanging the
    // interrupted thread.
    if (pipe2(s_QuitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        ReportError(ERROR_CODE__INIT_FAILURE, "Cannot create network event (%d)", errno);
        return false;
    }
    struct sigaction action = {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // The pipe is opened before the handlers are set, and DeInit closes it after restoring the old
    // ones, so that a late signal still has a pipe to write to.
    sigaction(SIGTERM, &action, &s_OldTerm);
    sigaction(SIGINT, &action, &s_OldInt);
    m_bSignalsInstalled = true;
    return true;
}

void Network::DeInit()
{
    if (!m_bSignalsInstalled)
        return;
    sigaction(SIGTERM, &s_OldTerm, nullptr);
    sigaction(SIGINT, &s_OldInt, nullptr);
    close(s_QuitPipe[0]);
    close(s_QuitPipe[1]);
    s_QuitPipe[0] = s_QuitPipe[1] = -1;
    m_bSignalsInstalled = false;
}

int Network::MainLoop()
{
    Log(LOG_LEVEL_INFO, "Network is not available: waiting for a quit signal");
    for (;;)
    {
        struct pollfd wait = {s_QuitPipe[0], POLLIN, 0};
        const int ready = poll(&wait, 1, -1);
        // SA_RESTART does not cover poll: the signal that wrote the byte also interrupts the wait,
        // and the next round finds the pipe readable.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return 0;
        char byte;
        if (read(s_QuitPipe[0], &byte, 1) == 1)
            return 0;
    }
}

void Network::SendStatusNotification()
{
    ClearLastError();
}

void Network::SendProgressNotification(float fraction)
{
    m_fLastProgress.store(fraction);
    m_uiProgressCount.fetch_add(1);
}
