// Helpers of the tool tests: a loopback listener on an ephemeral port that plays the manager or a
// node, and a runner for the tool programs with a bounded wait.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Common/Socket.h"
#include "Protocol/CtrlFraming.h"
#include "TestSupport.h"

extern char** environ;

namespace tooltest
{

// TCP listener on 127.0.0.1 with a port chosen by the system.
class LoopbackListener
{
public:
    LoopbackListener()
    {
        sockaddr_in address{};
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (m_listener.Create(&address, IPPROTO_TCP, SOCKET_MODE_LISTEN) != 1)
            return;
        sockaddr_in bound{};
        socklen_t length = sizeof(bound);
        getsockname(m_listener.m_Socket, reinterpret_cast<sockaddr*>(&bound), &length);
        m_port = ntohs(bound.sin_port);
    }
    ~LoopbackListener() { m_listener.Close(); }
    uint16_t Port() const { return m_port; }

    // Waits up to timeoutMs for one connection.
    bool Accept(Socket* connection, int timeoutMs = acqtest::Scaled(10000))
    {
        pollfd ready{m_listener.m_Socket, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) != 1)
            return false;
        return m_listener.Accept(connection) == 1;
    }

private:
    Socket m_listener;
    uint16_t m_port = 0;
};

// A port on 127.0.0.1 that refuses connections for the object's life: bound, never listening, and
// without SO_REUSEADDR, so that no other test can take it meanwhile (a closed listener's port could be
// handed out again at once).
class RefusingPort
{
public:
    RefusingPort()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~RefusingPort()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uint16_t Port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Reads one whole reply or notification, waiting up to timeoutMs for it to begin.
inline bool ReadResponse(Socket& socket, CtrlResponse* response, uint32_t timeoutMs = acqtest::Scaled(5000))
{
    return CtrlReceiveResponse(socket, CTRL_LIMITS__CLIENT, response, timeoutMs) == 1;
}

// A program of the build run with arguments; its standard output and error are collected. The run
// is bounded: a program still running after timeoutMs is killed (exit code -1).
struct ProgramRun
{
    int exitCode = -1;
    std::string output;
};

// The output of a run as it comes, for a test that acts once the program has said something.
class LiveOutput
{
public:
    void Append(const char* data, size_t size)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text.append(data, size);
    }
    bool Has(const std::string& part) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text.find(part) != std::string::npos;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_text;
};

// started: the program's process id, set as soon as it runs (for a signal from another thread);
// live: its output as it comes.
inline ProgramRun RunProgram(const std::string& name, const std::vector<std::string>& arguments,
                             int timeoutMs = acqtest::Scaled(30000), std::atomic<pid_t>* started = nullptr,
                             LiveOutput* live = nullptr)
{
    ProgramRun run;
    int pipes[2];
    if (pipe(pipes) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipes[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipes[0]);
    const std::string path = (acqtest::OutputDir() / name).string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started && spawned == 0)
        started->store(pid);
    close(pipes[1]);
    if (spawned != 0)
    {
        close(pipes[0]);
        run.output = "cannot start " + path;
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char chunk[4096];
    while (true)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd ready{pipes[0], POLLIN, 0};
        if (poll(&ready, 1, int(left.count())) <= 0)
            break;
        const ssize_t got = read(pipes[0], chunk, sizeof(chunk));
        if (got <= 0)
            break;
        run.output.append(chunk, size_t(got));
        if (live)
            live->Append(chunk, size_t(got));
    }
    close(pipes[0]);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; i++)
    {
        if (std::chrono::steady_clock::now() >= deadline)
            kill(pid, SIGKILL);
        usleep(20000);
    }
    if (waitpid(pid, &status, WNOHANG) == 0)
    {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return run;
    }
    if (WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    return run;
}

}  // namespace tooltest
