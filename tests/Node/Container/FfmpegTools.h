// Runs ffmpeg and ffprobe for the tests that let them judge the files: no shell, bounded waits,
// standard output and error collected separately.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

// Starts a command-line tool as a child process, gathers what it prints, and turns that text into
// values a test can compare. RunTool does the process work: it wires two pipes and /dev/null to
// the child, drains both pipes under one deadline, then reaps the child and fills a ToolRun. The
// parsers work only on the collected text: Lines splits it, and CompactRecords and FrameHashes
// build on those lines.
extern char** environ;

namespace mp4test
{

struct ToolRun
{
    int exitCode = -1;  // -1: not started, killed or ended by a signal
    std::string out;
    std::string err;
};

// Reads the monotonic clock, so setting the wall clock cannot shift a deadline; 12 s and
// 345,678,901 ns give 12345.
inline int64_t MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Runs a program found on PATH; one that is still running after timeoutMs is killed.
inline ToolRun RunTool(const std::vector<std::string>& arguments, int timeoutMs = 180000)
{
    ToolRun run;
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the pipe descriptors themselves out of the child; the copies that dup2
    // makes on 1 and 2 do not inherit the flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return run;
    if (pipe2(errPipe, O_CLOEXEC) != 0)
    {
        close(outPipe[0]);
        close(outPipe[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    // The array ends with a null pointer, as exec requires; the other entries point into
    // `arguments`, which outlives the spawn.
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends: while one stays open, read never reports end of file
    // and the loop below would run to the deadline.
    close(outPipe[1]);
    close(errPipe[1]);
    if (spawned != 0)
    {
        close(outPipe[0]);
        close(errPipe[0]);
        // posix_spawnp returns the error number itself, so errno is not consulted.
        run.err = std::string("cannot start ") + arguments[0] + ": " + std::strerror(spawned);
        return run;
    }
    const int64_t deadline = MonotonicMs() + timeoutMs;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    bool timedOut = false;
    // Both pipes are drained together, because a child blocked on a full error pipe would never
    // finish its output. poll skips an entry whose fd is -1.
    while (fds[0].fd >= 0 || fds[1].fd >= 0)
    {
        const int64_t left = deadline - MonotonicMs();
        if (left <= 0)
        {
            timedOut = true;
            break;
        }
        if (poll(fds, 2, int(left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i)
        {
            // A hang-up can arrive with data still buffered, so reading goes on until read returns
            // 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
            const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0)
            {
                sinks[i]->append(buffer, size_t(n));
            }
            else if (n == 0 || errno != EINTR)
            {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (const pollfd& fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    if (timedOut)
        kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child, so no zombie remains; a signal only restarts the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {}
    if (timedOut)
        run.err += "\n(killed after " + std::to_string(timeoutMs) + " ms)";
    else if (WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    return run;
}

inline bool ToolAvailable(const char* name)
{
    return RunTool({name, "-version"}, 30000).exitCode == 0;
}

// Empty lines are dropped, so callers may look at line[0].
inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// ffprobe's "compact" output with the prefix left out: one record per line, key=value fields
// separated by '|'.
inline std::vector<std::map<std::string, std::string>> CompactRecords(const std::string& text)
{
    std::vector<std::map<std::string, std::string>> records;
    for (const std::string& line : Lines(text))
    {
        std::map<std::string, std::string> record;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|'))
        {
            // Splits at the first '=', so a value may contain more of them; a field without one is
            // skipped. "pts=40|flags=K__" gives two entries.
            const size_t equals = field.find('=');
            if (equals != std::string::npos)
                record[field.substr(0, equals)] = field.substr(equals + 1);
        }
        records.push_back(record);
    }
    return records;
}

// The MD5 column of ffmpeg's framemd5 output (one line per frame or packet, comments left out).
inline std::vector<std::string> FrameHashes(const std::string& framemd5)
{
    std::vector<std::string> hashes;
    for (const std::string& line : Lines(framemd5))
    {
        if (line[0] == '#')
            continue;
        // The hash follows the last comma: "0, 0, 0, 1, 115200, ab12" leaves " ab12", then "ab12"
        // once the padding is erased.
        const size_t comma = line.rfind(',');
        std::string hash = line.substr(comma == std::string::npos ? 0 : comma + 1);
        hash.erase(0, hash.find_first_not_of(' '));
        hashes.push_back(hash);
    }
    return hashes;
}

}  // namespace mp4test
