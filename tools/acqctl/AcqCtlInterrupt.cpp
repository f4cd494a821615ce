#include "tools/acqctl/AcqCtlInterrupt.h"

#include <atomic>
#include <csignal>
#include <initializer_list>
#include <cstring>
#include <unistd.h>

namespace {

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

void OnInterrupt(int)
{
    const char* what = g_what.load();
    const char* stop = g_stop.load();
    if (!what || !stop) {
        // Nothing of ours to stop: end as an interrupted program does.
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
        return;
    }
    if (g_interrupts.fetch_add(1) == 0) {
        Write("\nacqctl: stopping ");
        Write(what);
        Write(" (Ctrl-C again leaves at once)\n");
        return;
    }
    char text[256];
    AcqCtlStillRunsText(what, "the cluster", stop, text, sizeof(text));
    Write("\nacqctl: left at once; ");
    Write(text);
    Write("\n");
    _exit(130);
}

}  // namespace

void AcqCtlCatchInterrupts()
{
    struct sigaction action{};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

void AcqCtlStillRunsText(const char* what, const char* where, const char* stop, char* text, size_t size)
{
    if (size == 0)
        return;
    text[0] = 0;
    for (const char* piece : {what, " may still run on ", where, " (acqctl status shows it): ", stop, " stops it"})
        Append(text, size, piece);
}

bool AcqCtlInterrupted() { return g_interrupts.load() > 0; }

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
