#include "Node/Export/EncoderProcess.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "LogLib/Log.h"
#include "sysport/sysport.h"

namespace
{
// Polling step of the bounded waits: short at first, so a process that ends at once is seen at once.
uint32_t NextStep(uint32_t step)
{
    return step < 20 ? step * 2 : 20;
}
}  // namespace

EncoderProcess::~EncoderProcess()
{
    End(0);
}

bool EncoderProcess::Start(const std::vector<std::string>& arguments)
{
    if (Running() || arguments.empty())
    {
        OS_SetLastError(EINVAL);
        return false;
    }
    std::vector<const char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    OS_HANDLE process = OS_CreateProcessArgv(argv.data());
    if (!process)
        return false;
    m_Pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(process));
    m_bReaped = false;
    m_iExitCode = 0;
    return true;
}

bool EncoderProcess::Reap()
{
    if (!Running())
        return false;
    int status = 0;
    pid_t ended;
    do
        ended = waitpid(m_Pid, &status, WNOHANG);
    while (ended < 0 && errno == EINTR);
    if (ended == 0)
        return false;
    if (ended < 0)
        // Not our child any more (reaped elsewhere): nothing left to wait for.
        m_iExitCode = -1;
    else
        m_iExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
    m_Pid = -1;
    m_bReaped = true;
    return true;
}

bool EncoderProcess::Wait(uint32_t milliseconds)
{
    if (!Running())
        return m_bReaped;
    const uint64_t frequency = OS_QueryPerformanceFrequency();
    const uint64_t start = OS_QueryPerformanceCounter();
    uint32_t step = 1;
    while (!Reap())
    {
        const uint64_t elapsed = (OS_QueryPerformanceCounter() - start) * 1000 / frequency;
        if (elapsed >= milliseconds)
            return false;
        const uint64_t left = milliseconds - elapsed;
        OS_Sleep(static_cast<uint32_t>(left < step ? left : step));
        step = NextStep(step);
    }
    return true;
}

void EncoderProcess::End(uint32_t graceMilliseconds)
{
    if (!Running() || Reap())
        return;
    kill(m_Pid, SIGTERM);
    if (Wait(graceMilliseconds))
        return;
    kill(m_Pid, SIGKILL);
    // SIGKILL cannot be caught: the process ends; the wait is bounded all the same.
    if (!Wait(10000))
        Log(LOG_LEVEL_ERROR, "Encoder process %d did not end after SIGKILL", static_cast<int>(m_Pid));
}

bool EncoderProcess::ProcessOwnsSocket(pid_t pid, uint64_t inode)
{
    if (pid <= 0 || inode == 0)
        return false;
    char directory[64];
    std::snprintf(directory, sizeof(directory), "/proc/%d/fd", static_cast<int>(pid));
    DIR* fds = opendir(directory);
    if (!fds)
        return false;
    char wanted[48];
    std::snprintf(wanted, sizeof(wanted), "socket:[%llu]", static_cast<unsigned long long>(inode));
    bool found = false;
    while (dirent* entry = readdir(fds))
    {
        if (entry->d_name[0] == '.')
            continue;
        char link[sizeof(directory) + 256];
        std::snprintf(link, sizeof(link), "%s/%s", directory, entry->d_name);
        char target[64];
        const ssize_t length = readlink(link, target, sizeof(target) - 1);
        if (length <= 0)
            continue;
        target[length] = 0;
        if (std::strcmp(target, wanted) == 0)
        {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}
