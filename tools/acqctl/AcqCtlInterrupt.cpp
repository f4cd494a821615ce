#include "tools/acqctl/AcqCtlInterrupt.h"

#include <atomic>
#include <csignal>
#include <initializer_list>
#include <cstring>
#include <unistd.h>

namespace
{

std::atomic<int> g_interrupts{0};
std::atomic<const char*> g_what{nullptr};
std::atomic<const char*> g_stop{nullptr};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<const char*>::is_always_lock_free,
              "the signal handler may use only lock-free atomics");

void Write(const char* text)
{
    // Best effort: nothing better can be done in a signal handler when the standard error is gone.
    const ssize_t written = write(STDERR_FILENO, text, std::strlen(text));
    (void)written;
}

// Appends `piece` to the NUL-terminated text within size.
void Append(char* text, size_t size, const char* piece)
{
    size_t at = std::strlen(text);
    while (*piece && at + 1 < size)
        text[at++] = *piece++;
    text[at] = 0;
}

void OnInterrupt(int signal)
{
    const char* what = g_what.load();
    const char* stop = g_stop.load();
    if (!what)
    {
        // Nothing of ours to stop: end as a program ended by this signal does.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    if (g_interrupts.fetch_add(1) == 0)
    {
        Write("\nacqctl: stopping ");
        Write(what);
        Write(signal == SIGTERM ? " (SIGTERM again leaves at once)\n" : " (Ctrl-C again leaves at once)\n");
        return;
    }
    Write("\nacqctl: left at once");
    if (stop)
    {
        char text[256];
        AcqCtlStillRunsText(what, "the cluster", stop, text, sizeof(text));
        Write("; ");
        Write(text);
    }
    Write("\n");
    _exit(130);
}

}  // namespace

void AcqCtlCatchInterrupts()
{
    struct sigaction action
    {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // A service manager or a test that ends acqctl asks as a user's Ctrl-C does.
    for (const int signal : {SIGINT, SIGTERM})
        sigaction(signal, &action, nullptr);
}

void AcqCtlStillRunsText(const char* what, const char* where, const char* stop, char* text, size_t size)
{
    if (size == 0)
        return;
    text[0] = 0;
    for (const char* piece : {what, " may still run on ", where, " (acqctl status shows it): ", stop, " stops it"})
        Append(text, size, piece);
}

bool AcqCtlInterrupted()
{
    return g_interrupts.load() > 0;
}

AcqCtlInterruptScope::AcqCtlInterruptScope(const char* what, const char* stop)
{
    g_interrupts.store(0);
    g_stop.store(stop);
    g_what.store(what);
}

AcqCtlInterruptScope::~AcqCtlInterruptScope()
{
    g_what.store(nullptr);
    g_stop.store(nullptr);
}
