// AcqNode's benchmark mode ("AcqNode i1 b") as a process: the run with reduced constants, the cache
// it leaves, the second run that loads it, and the exit code when the front-end cannot start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../NodeTestSupport.h"
#include "StreamerTestSupport.h"

namespace streamertest {
namespace {

// Runs "AcqNode i1 b" with standard output and error in `output`; the exit code, -1 when it did not
// end in time (it is killed), -2 when a signal ended it.
int RunBenchmarkMode(const std::filesystem::path& output)
{
    const std::string program = (acqtest::OutputDir() / "AcqNode").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("i1"), const_cast<char*>("b"), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -3;
    int status = 0;
    const bool ended = nodetest::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 300s);
    if (!ended)
    {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

class BenchmarkMode : public ::testing::Test
{
protected:
    // The exit code; the program's output must hold no sanitizer finding.
    int RunNode(const std::string& name)
    {
        const std::filesystem::path output = m_programData.path() / name;
        const int code = RunBenchmarkMode(output);
        const std::string text = acqtest::ReadFile(output);
        for (const char* finding : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                    "runtime error:"})
            EXPECT_EQ(text.find(finding), std::string::npos) << text;
        return code;
    }
    std::string NodeLog() const { return acqtest::ReadFile(m_programData.logDir() / "Log.txt"); }
    static size_t CountOf(const std::string& text, const std::string& what)
    {
        size_t count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++count;
        return count;
    }

    // libx265 leaks a few blocks of every encoder it opens, and the node unloads it before it ends,
    // so LeakSanitizer cannot name the library in a suppression: leak checks of the program are off
    // here (the same code runs in this test process, where they are on).
    static std::string WithoutLeakCheck()
    {
        const char* current = std::getenv("ASAN_OPTIONS");
        return (current && current[0] ? std::string(current) + ":" : "") + "detect_leaks=0";
    }

    acqtest::TempProgramData m_programData;
    acqtest::ScopedEnv m_reduced{"ACQ_STREAM_BENCH", "64,2,1"};
    acqtest::ScopedEnv m_leaks{"ASAN_OPTIONS", WithoutLeakCheck()};
};

TEST_F(BenchmarkMode, WritesTheCacheAndExits1ThenLoadsItOnTheNextRun)
{
    WriteNodeConfig(m_programData.configDir(), "stream_ref", 1);
    ASSERT_EQ(RunNode("first.out"), 1);
    const std::filesystem::path cache = m_programData.configDir() / "CameraStreamPerf.bin";
    ASSERT_TRUE(std::filesystem::exists(cache));
    EXPECT_EQ(std::filesystem::file_size(cache), 33828u);
    std::string log = NodeLog();
    EXPECT_EQ(CountOf(log, "Benchmarking image processing performance..."), 1u) << log;
    for (const char* line : {"Loading stream_ref plugin", "BitPacker s1 b10: ", "Mono scaling s16 b8: ",
                             "JPEG YUV420P b8 : ", "H.265 BayerRG b8 Q=High : ", "Unloading streaming plugin for Camera devices",
                             "Graceful quit"})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    ASSERT_EQ(RunNode("second.out"), 1);
    log = NodeLog();
    EXPECT_EQ(CountOf(log, "Benchmarking image processing performance..."), 1u) << "the cache was used";
    EXPECT_EQ(CountOf(log, "Graceful quit"), 2u);
}

TEST_F(BenchmarkMode, ExitsZeroWhenTheFrontEndCannotStart)
{
    WriteNodeConfig(m_programData.configDir(), "../x", 1);
    EXPECT_EQ(RunNode("refused.out"), 0);
    EXPECT_NE(NodeLog().find("Can't load streaming plugin "), std::string::npos) << NodeLog();
    EXPECT_FALSE(std::filesystem::exists(m_programData.configDir() / "CameraStreamPerf.bin"));
}

}  // namespace
}  // namespace streamertest
