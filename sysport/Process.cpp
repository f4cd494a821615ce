// Child processes (the handle is the child's process ID).
#include "CommandLine.h"
#include "SysportInternal.h"

#include <errno.h>
#include <limits.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

OS_HANDLE HandleOf(pid_t process)
{
    return reinterpret_cast<OS_HANDLE>(static_cast<intptr_t>(process));
}

// The process ID in a handle, or -1 for a handle that names no single child: 0 and negative
// values would make kill and waitpid act on whole process groups or on any child.
pid_t ChildOf(OS_HANDLE handle)
{
    intptr_t value = reinterpret_cast<intptr_t>(handle);
    return value > 0 && value <= INT_MAX ? static_cast<pid_t>(value) : -1;
}

int Failed(int error)
{
    os_error_set(static_cast<uint32_t>(error));
    return 0;
}

// Spawns argv[0] (no PATH search) with an empty environment, then checks at once whether the
// child has already ended: such a start counts as failed.
OS_HANDLE Spawn(char* const* argv)
{
    char* emptyEnvironment[] = {nullptr};
    pid_t child = 0;
    int error = posix_spawn(&child, argv[0], nullptr, nullptr, argv, emptyEnvironment);
    if (error != 0)
    {
        os_error_set(static_cast<uint32_t>(error));
        return nullptr;
    }
    pid_t checked;
    do
    {
        checked = waitpid(child, nullptr, WNOHANG);
    } while (checked < 0 && errno == EINTR);
    if (checked == 0)
        return HandleOf(child);
    // Ended already (and now reaped), or the check itself failed.
    os_error_set(checked < 0 ? static_cast<uint32_t>(errno) : static_cast<uint32_t>(ECHILD));
    return nullptr;
}

}  // namespace

extern "C"
{
    OS_HANDLE OS_CreateProcess(const char* commandLine)
    {
        if (!commandLine || !*commandLine)
            return nullptr;
        std::vector<std::string> arguments;
        try
        {
            if (!sysport::SplitCommandLine(commandLine, &arguments))
            {
                os_error_set(EINVAL);
                return nullptr;
            }
            if (arguments.empty())
                return nullptr;
            std::vector<char*> argv;
            argv.reserve(arguments.size() + 1);
            for (std::string& argument : arguments)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            return Spawn(argv.data());
        }
        catch (...)
        {
            os_error_set(ENOMEM);
            return nullptr;
        }
    }

    OS_HANDLE OS_CreateProcessArgv(const char* const* argv)
    {
        if (!argv || !argv[0] || !*argv[0])
        {
            os_error_set(EINVAL);
            return nullptr;
        }
        // posix_spawn does not write to the vector; its prototype merely predates const.
        return Spawn(const_cast<char* const*>(argv));
    }

    int OS_WaitForProcessToFinish(OS_HANDLE process, uint32_t milliseconds)
    {
        os_error_reset();
        pid_t child = ChildOf(process);
        if (child < 0)
            return Failed(ECHILD);
        if (milliseconds == OS_INFINITE)
        {
            pid_t ended;
            do
            {
                ended = waitpid(child, nullptr, 0);
            } while (ended < 0 && errno == EINTR);
            return ended == child ? 1 : Failed(errno);
        }
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;)
        {
            pid_t ended = waitpid(child, nullptr, WNOHANG);
            if (ended == child)
                return 1;
            if (ended < 0)
            {
                if (errno == EINTR)
                    continue;
                return Failed(errno);
            }
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            int64_t elapsed = static_cast<int64_t>(now.tv_sec - start.tv_sec) * 1000 +
                              static_cast<int64_t>(now.tv_nsec - start.tv_nsec) / 1000000;
            if (elapsed >= static_cast<int64_t>(milliseconds))
                return 0;
            int64_t remaining = static_cast<int64_t>(milliseconds) - elapsed;
            OS_Sleep(static_cast<uint32_t>(remaining < 100 ? remaining : 100));
        }
    }

    int OS_TerminateProcess(OS_HANDLE process)
    {
        os_error_reset();
        pid_t child = ChildOf(process);
        if (child < 0)
            return Failed(ESRCH);
        return kill(child, SIGKILL) == 0 ? 1 : Failed(errno);
    }

    int OS_CloseProcessHandle(OS_HANDLE)
    {
        os_error_reset();
        return 1;
    }

    int OS_SetPriorityClass(OS_HANDLE process, uint32_t priorityClass)
    {
        int niceness;
        switch (priorityClass)
        {
        case NORMAL_PRIORITY_CLASS: niceness = 0; break;
        case IDLE_PRIORITY_CLASS: niceness = 19; break;
        case HIGH_PRIORITY_CLASS: niceness = -13; break;
        case REALTIME_PRIORITY_CLASS: niceness = -20; break;
        case BELOW_NORMAL_PRIORITY_CLASS: niceness = 10; break;
        case ABOVE_NORMAL_PRIORITY_CLASS: niceness = -7; break;
        case PROCESS_MODE_BACKGROUND_BEGIN: niceness = 19; break;
        case PROCESS_MODE_BACKGROUND_END: niceness = 0; break;
        default: return 0;
        }
        // Handle 0 names the calling process, as it does for the system call.
        intptr_t value = reinterpret_cast<intptr_t>(process);
        if (value < 0 || value > INT_MAX)
            return Failed(ESRCH);
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(value), niceness) != 0)
            return Failed(errno);
        return 1;
    }

    OS_HANDLE OS_GetCurrentProcessHandle(void)
    {
        return HandleOf(getpid());
    }
    uint32_t OS_GetCurrentProcessID(void)
    {
        return static_cast<uint32_t>(getpid());
    }

}  // extern "C"
