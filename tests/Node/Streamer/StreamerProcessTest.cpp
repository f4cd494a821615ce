// AcqNode's benchmark mode ("AcqNode i1 b") as a process: the run with reduced constants, the cache
// it leaves, the second run that loads it, and the exit code when the front-end cannot start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../support/ControlGroup.h"
#include "../NodeTestSupport.h"
#include "StreamerTestSupport.h"

namespace streamertest {
namespace {

// Runs "AcqNode i1 b" with standard output and error in `output`, inside `group` when one is given
// (the child joins it before the program starts); the exit code, -1 when it did not end in time (it
// is killed), -2 when a signal ended it.
int RunBenchmarkMode(const std::filesystem::path& output, const acqtest::ControlGroup* group = nullptr)
{
    const std::string program = (acqtest::OutputDir() / "AcqNode").string();
    const std::string procs = group ? group->ProcsFile() : std::string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("i1"), const_cast<char*>("b"), nullptr};
    // Between fork and exec only async-signal-safe calls.
    const pid_t pid = fork();
    if (pid < 0)
        return -3;
    if (pid == 0)
    {
        if (!procs.empty())
        {
            const int file = open(procs.c_str(), O_WRONLY);
            if (file < 0 || write(file, "0", 1) != 1)
                _exit(126);
            close(file);
        }
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0)
            _exit(126);
        execve(program.c_str(), argv, environ);
        _exit(127);
    }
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
    int RunNode(const std::string& name, const acqtest::ControlGroup* group = nullptr)
    {
        const std::filesystem::path output = m_programData.path() / name;
        const int code = RunBenchmarkMode(output, group);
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

// The first start in a control group whose limit is far below what the run wants (256 MiB per worker)
// and leaves little beside the encoders' own memory: the node sees the limit, keeps its buffer and
// its measurements within it, never reaches it, and finishes.
TEST_F(BenchmarkMode, FinishesWithinTheMemoryLimitOfItsControlGroup)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow memory is a multiple of what the node writes, beyond any small limit";
#endif
    constexpr uint64_t kLimit = 768ull << 20;
    acqtest::ControlGroup group(kLimit);
    if (!group.ok())
        GTEST_SKIP() << group.error();
    acqtest::ScopedEnv largerFrames("ACQ_STREAM_BENCH", "1024,1,256");
    WriteNodeConfig(m_programData.configDir(), "stream_ref", 1);
    ASSERT_EQ(RunNode("limited.out", &group), 1) << NodeLog();
    const std::string log = NodeLog();
    EXPECT_NE(log.find(", limited by the memory available ("), std::string::npos) << log;
    EXPECT_NE(log.find("H.265 BayerRG b8 Q=High : "), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists(m_programData.configDir() / "CameraStreamPerf.bin")) << log;
    EXPECT_EQ(group.OomKills(), 0u);
    EXPECT_EQ(group.LimitHits(), 0u) << "peak " << (group.PeakBytes() >> 20) << " MiB";
    EXPECT_LE(group.PeakBytes(), kLimit);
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
