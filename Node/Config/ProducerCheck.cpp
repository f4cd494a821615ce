#include "Node/Config/ProducerCheck.h"

#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "Common/GenTLProducer.h"
#include "Common/StopSignal.h"
#include "ConfigurationRecords.h"
#include "Node/RequestLoop.h"
#include "sysport/sysport.h"

extern char** environ;

namespace
{

// The verdict the helper writes to its descriptor 3: '+' (loaded and bound) or '-' and the loader's
// failure text. A helper that ends without one was ended by the producer.
constexpr size_t kLongestVerdict = 4096;

std::string Failed(const char* configured, const std::string& reason)
{
    return std::string("Failed to load '") + configured + "' (" + reason + ")";
}

std::string ReadVerdict(int descriptor)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0 || status.st_size <= 0)
        return "";
    std::string verdict(static_cast<size_t>(status.st_size) < kLongestVerdict ? static_cast<size_t>(status.st_size)
                                                                              : kLongestVerdict,
                        '\0');
    const ssize_t got = pread(descriptor, verdict.data(), verdict.size(), 0);
    verdict.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return verdict;
}

// One check under way: its process and the descriptor its verdict is written to.
struct RunningCheck
{
    pid_t child = -1;
    int verdict = -1;
    int status = 0;
    bool ended = false;
};

// Starts the check of one producer. PRODUCER_CHECK__LOADS when it runs (its verdict is to come), the
// verdict otherwise, with *failure saying why.
PRODUCER_CHECK StartCheck(const char* configured, uint32_t deviceOptions, RunningCheck* check, std::string* failure)
{
    // A file that the loader would not even look at needs no process to say so.
    std::string realPath;
    if (!GenTLProducerFind(configured, &realPath, failure))
        return PRODUCER_CHECK__REFUSED;

    char directory[CONFIG_PATH_SIZE];
    OS_GetExePath(directory, sizeof(directory));
    const std::string program = std::string(directory) + PRODUCER_CHECK_PROGRAM;
    const std::string options = std::to_string(deviceOptions);
    // The name as configured: the helper looks it up as the plugin does, in the same environment.
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(configured),
                          const_cast<char*>(options.c_str()), nullptr};

    const int verdict = memfd_create("producer-check", MFD_CLOEXEC);
    if (verdict < 0)
    {
        *failure = Failed(configured, std::string("the check cannot be started: ") + std::strerror(errno));
        return PRODUCER_CHECK__FAILED;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, verdict, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t child = -1;
    // The node's environment: the producer directories, and what the producer itself may need.
    const int error = posix_spawn(&child, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
    {
        close(verdict);
        *failure = Failed(configured, "the check cannot be started: " + program + ": " + std::strerror(error));
        return PRODUCER_CHECK__FAILED;
    }
    check->child = child;
    check->verdict = verdict;
    return PRODUCER_CHECK__LOADS;
}

enum class Waited
{
    Ended,
    TimeLimit,
    StopSignal,
    Lost,  // waitpid failed (errno)
};

// Waits for every check to end, up to one time limit for all of them or a stop signal. Short steps
// at first: a producer usually loads at once. Each look is an advance of the node's request loop: the
// wait is bounded.
Waited WaitForChecks(std::vector<RunningCheck>& checks, int* lost)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PRODUCER_CHECK_TIME_LIMIT_MS);
    uint32_t step = 1;
    for (;;)
    {
        bool running = false;
        for (RunningCheck& check : checks)
        {
            if (check.child < 0 || check.ended)
                continue;
            const pid_t ended = waitpid(check.child, &check.status, WNOHANG);
            if (ended == check.child)
                check.ended = true;
            else if (ended < 0 && errno != EINTR)
            {
                *lost = errno;
                return Waited::Lost;
            }
            else
                running = true;
        }
        if (!running)
            return Waited::Ended;
        RequestLoopAdvanced();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return Waited::TimeLimit;
        if (StopSignalWait(static_cast<uint32_t>(left < step ? left : step)))
            return Waited::StopSignal;
        step = step < 50 ? step * 2 : 50;
    }
}

// The verdict of one check that was started, its process reaped (ended by the time limit, a stop
// signal or a lost wait when it had not ended by itself).
PRODUCER_CHECK JudgeCheck(const char* configured, RunningCheck& check, Waited waited, int lost, std::string* failure)
{
    if (!check.ended)
    {
        // The group is the child's until it is reaped: nothing else can carry its number.
        kill(-check.child, SIGKILL);
        while (waitpid(check.child, nullptr, 0) < 0 && errno == EINTR)
        {}
        close(check.verdict);
        if (waited == Waited::TimeLimit)
            *failure =
                Failed(configured, "did not load within " + std::to_string(PRODUCER_CHECK_TIME_LIMIT_MS / 1000) + " s");
        else if (waited == Waited::StopSignal)
            *failure = Failed(configured, std::string("the check was abandoned: ") + StopSignalName() + " received");
        else
            *failure = Failed(configured, std::string("the check was lost: ") + std::strerror(lost));
        return PRODUCER_CHECK__FAILED;
    }
    const std::string answer = ReadVerdict(check.verdict);
    close(check.verdict);
    const int status = check.status;
    if (WIFSIGNALED(status))
    {
        *failure = Failed(configured, "ended the check with signal " + std::to_string(WTERMSIG(status)));
        return PRODUCER_CHECK__FAILED;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code != 0 || answer.empty())
    {
        *failure = Failed(configured, "ended the check with exit code " + std::to_string(code));
        return PRODUCER_CHECK__FAILED;
    }
    if (answer == "+")
        return PRODUCER_CHECK__LOADS;
    if (answer[0] == '-' && answer.size() > 1)
    {
        *failure = answer.substr(1);
        return PRODUCER_CHECK__REFUSED;
    }
    *failure = Failed(configured, "the check gave no verdict");
    return PRODUCER_CHECK__FAILED;
}

}  // namespace

std::vector<PRODUCER_CHECK> ProducerChecks(const std::vector<PRODUCER_CHECK_REQUEST>& producers,
                                           std::vector<std::string>* failures)
{
    std::vector<PRODUCER_CHECK> outcomes(producers.size(), PRODUCER_CHECK__LOADS);
    failures->assign(producers.size(), std::string());
    std::vector<RunningCheck> checks(producers.size());
    for (size_t i = 0; i < producers.size(); ++i)
        outcomes[i] = StartCheck(producers[i].configured ? producers[i].configured : "", producers[i].deviceOptions,
                                 &checks[i], &(*failures)[i]);
    int lost = 0;
    const Waited waited = WaitForChecks(checks, &lost);
    for (size_t i = 0; i < producers.size(); ++i)
        if (checks[i].child >= 0)
            outcomes[i] = JudgeCheck(producers[i].configured ? producers[i].configured : "", checks[i], waited, lost,
                                     &(*failures)[i]);
    return outcomes;
}

PRODUCER_CHECK ProducerCheck(const char* configured, uint32_t deviceOptions, std::string* failure)
{
    std::vector<std::string> failures;
    const PRODUCER_CHECK outcome = ProducerChecks({{configured, deviceOptions}}, &failures).front();
    *failure = failures.front();
    return outcome;
}
