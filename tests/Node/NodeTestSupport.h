// Fixtures of the node tests: a temporary program-data directory with the node's globals
// initialised, configuration file writers, and a child-process runner for the real AcqNode.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

#include "LogLib/Log.h"
#include "NetNamespace.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Notify.h"
#include "TestSupport.h"

namespace nodetest
{

// Keeps the last error of every status notification, as a client reads it from notification 301.
class StatusCatcher final : public NotifySink
{
public:
    void SendStatus() override
    {
        char text[1024] = {};
        ERROR_CODE code = ERROR_CODE__NONE;
        CopyLastError(text, sizeof(text), &code);
        std::lock_guard<std::mutex> lock(m_lock);
        m_statuses.emplace_back(code, text);
    }
    void SendProgress(float) override {}
    void SendParameterUpdate(const void*, uint32_t) override {}
    void SendStream(const NETWORK_STREAM_PACKET_DESC* packet) override
    {
        if (packet->callback)
            packet->callback(packet->context, packet->frame);
    }
    std::vector<std::pair<ERROR_CODE, std::string>> Statuses()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_statuses;
    }

private:
    std::mutex m_lock;
    std::vector<std::pair<ERROR_CODE, std::string>> m_statuses;
};

// Temporary program data, node globals for instance `instance`; the log is opened on request.
class NodeFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_ProgramData = std::make_unique<acqtest::TempProgramData>();
        InitGlobals(0);
    }
    void TearDown() override
    {
        if (m_bLogOpen)
            CloseLog();
        DeinitGlobals();
        m_ProgramData.reset();
    }

    void OpenTestLog()
    {
        ASSERT_EQ(OpenLog("/Velt/Log/Server/", 0), 1);
        m_bLogOpen = true;
    }
    // Closes the log (draining it) and returns the log file's text.
    std::string CloseTestLog()
    {
        if (m_bLogOpen)
            CloseLog();
        m_bLogOpen = false;
        return acqtest::ReadFile(m_ProgramData->logDir() / "Log.txt");
    }

    std::filesystem::path ConfigDir() const { return m_ProgramData->configDir(); }
    std::filesystem::path ProgramData() const { return m_ProgramData->path(); }
    void WriteConfig(const std::string& name, const std::string& text) { acqtest::WriteFile(ConfigDir() / name, text); }

    std::unique_ptr<acqtest::TempProgramData> m_ProgramData;
    bool m_bLogOpen = false;
};

// The real AcqNode as a child process with its standard output (and with withStandardError its
// standard error, where the sanitizers report) in a file. The destructor ends a child still running
// with SIGTERM (the node's normal end, so that the sanitizers' checks at exit run), kills it when it
// does not end within 30 s (scaled), which fails the test, and reaps it; an exit code other than 10 fails the
// test too. A node that reaches its network must run in a private network namespace
// (netnsPath, e.g. NetNamespace::path()): it looks for its manager by broadcast.
class NodeProcess
{
public:
    NodeProcess(const std::vector<std::string>& arguments, const std::filesystem::path& outputFile,
                const std::string& netnsPath = "", bool withStandardError = false)
    {
        // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
        const std::string program = (acqtest::OutputDir() / "AcqNode").string();
        const std::string output = outputFile.string();
        std::vector<std::string> copies(arguments);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (std::string& argument : copies)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int netns = netnsPath.empty() ? -1 : open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (!netnsPath.empty() && netns < 0)
            return;
        m_Pid = fork();
        if (m_Pid == 0)
        {
            if (netns >= 0 && setns(netns, CLONE_NEWNET) != 0)
                _exit(127);
            const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || (withStandardError && dup2(fd, STDERR_FILENO) < 0))
                _exit(127);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        if (netns >= 0)
            close(netns);
    }
    // A node the test did not wait for must end as it does normally (exit code 10): a crash while it
    // ends, or an end of its own during the test, fails the test.
    ~NodeProcess()
    {
        if (m_Pid <= 0 || m_bReaped)
            return;
        const int status = acqtest::NetNamespace::StopProcess(m_Pid, acqtest::Scaled(30000));
        if (acqtest::NetNamespace::Killed(status))
            ADD_FAILURE() << "AcqNode did not end within " << acqtest::Scaled(30) << " s of SIGTERM";
        // -1: a test reaped it itself and judged its end.
        else if (status != -1 && (!WIFEXITED(status) || WEXITSTATUS(status) != 10))
            ADD_FAILURE() << "AcqNode did not end with exit code 10 after SIGTERM (wait status " << status << ")";
    }
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    bool Started() const { return m_Pid > 0; }
    void Signal(int signal) const
    {
        if (m_Pid > 0 && !m_bReaped)
            kill(m_Pid, signal);
    }

    // Exit code, -1 when the child did not end within the time (`timeout` scaled by the tests' slowdown;
    // it keeps running), -2 when it ended by a signal.
    int WaitForExit(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + acqtest::Scaled(timeout);
        while (std::chrono::steady_clock::now() < deadline)
        {
            int status = 0;
            const pid_t done = waitpid(m_Pid, &status, WNOHANG);
            if (done == m_Pid)
            {
                m_bReaped = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    pid_t m_Pid = -1;
    bool m_bReaped = false;
};

// Waits until the predicate holds or the time is over: `timeout` is the base deadline, scaled by the
// tests' slowdown (acqtest::kSlowdown).
template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + acqtest::Scaled(timeout);
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}

}  // namespace nodetest
