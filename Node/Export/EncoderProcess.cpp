#include "Node/Export/EncoderProcess.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "LogLib/Log.h"
#include "sysport/sysport.h"

namespace
{
// Polling step of the bounded waits: short at first, so a process that ends at once is seen at once.
uint32_t NextStep(uint32_t step)
{
    return step < 20 ? step * 2 : 20;
}

// The end of the standard error that is looked at for the error line, and the longest line kept.
constexpr size_t kErrorTail = 8192;
constexpr size_t kLongestLine = 256;

// The message of an encoder log line, without the "[component @ 0x...] " prefixes FFmpeg puts first.
std::string_view MessageOf(std::string_view line)
{
    while (!line.empty() && line.front() == '[')
    {
        const size_t close = line.find("] ");
        if (close == std::string_view::npos)
            break;
        line.remove_prefix(close + 2);
    }
    return line;
}

// "Error ..." in any case: how FFmpeg's own failure lines begin. A word "error" elsewhere (a file
// name, a statistic) says nothing.
bool SaysError(std::string_view line)
{
    const std::string_view message = MessageOf(line);
    constexpr std::string_view word = "error";
    if (message.size() < word.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(message[i])) != word[i])
            return false;
    return true;
}
}  // namespace

EncoderProcess::~EncoderProcess()
{
    End(0);
    CloseErrorOutput();
}

void EncoderProcess::CloseErrorOutput()
{
    if (m_iErrorOutput >= 0)
        close(m_iErrorOutput);
    m_iErrorOutput = -1;
}

bool EncoderProcess::Start(const std::vector<std::string>& arguments)
{
    if (Running() || arguments.empty() || arguments[0].empty())
    {
        OS_SetLastError(EINVAL);
        return false;
    }
    CloseErrorOutput();
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    char* emptyEnvironment[] = {nullptr};

    // The child's standard error only; this side's copy is closed in every other child.
    m_iErrorOutput = memfd_create("encoder-stderr", MFD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (m_iErrorOutput >= 0)
        posix_spawn_file_actions_adddup2(&actions, m_iErrorOutput, STDERR_FILENO);
    pid_t child = -1;
    // No search path: argv[0] is the program's path, as given.
    const int error = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), emptyEnvironment);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
    {
        CloseErrorOutput();
        OS_SetLastError(static_cast<uint32_t>(error));
        return false;
    }
    m_Pid = child;
    m_bReaped = false;
    m_iExitCode = 0;
    return true;
}

std::string EncoderProcess::LastErrorLine() const
{
    if (m_iErrorOutput < 0)
        return "";
    // fstat, not lseek: the offset is shared with the process, which may still be writing.
    struct stat status;
    if (fstat(m_iErrorOutput, &status) != 0 || status.st_size <= 0)
        return "";
    const off_t size = status.st_size;
    const off_t from = size > off_t(kErrorTail) ? size - off_t(kErrorTail) : 0;
    std::string text(static_cast<size_t>(size - from), '\0');
    const ssize_t got = pread(m_iErrorOutput, text.data(), text.size(), from);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return ErrorLineOf(text);
}

bool EncoderProcess::EndsWithSystemError(std::string_view line)
{
    // The errno values Linux defines; the C library names each one.
    for (int error = 1; error < 134; ++error)
    {
        const std::string_view text = std::strerror(error);
        if (line.size() >= text.size() && line.substr(line.size() - text.size()) == text &&
            text.rfind("Unknown error", 0) != 0)
            return true;
    }
    return false;
}

std::string EncoderProcess::ErrorLineOf(std::string_view text)
{
    // Progress lines end with '\r', the others with '\n': both end a line. The system's reason is
    // what a user can act on: the last line that names one wins, else the last "Error ..." line
    // (FFmpeg often follows the reason with a general "Error initializing output stream 0:0 --").
    std::string found;
    size_t end = text.size();
    for (;;)
    {
        const size_t separator = end == 0 ? std::string_view::npos : text.find_last_of("\r\n", end - 1);
        const size_t start = separator == std::string_view::npos ? 0 : separator + 1;
        // It would go into the node's log and error text: no control characters.
        std::string line(text.substr(start, end - start));
        for (char& c : line)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                c = ' ';
        const size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos)
        {
            line = line.substr(first, line.find_last_not_of(' ') - first + 1);
            const bool system = EndsWithSystemError(line);
            if (system || (found.empty() && SaysError(line)))
            {
                found = line.size() > kLongestLine ? line.substr(0, kLongestLine - 3) + "..." : line;
                if (system)
                    return found;
            }
        }
        if (separator == std::string_view::npos)
            return found;
        end = separator;
    }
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
