// AcqNode's benchmark mode ("AcqNode i1 b") as a process: the run with reduced constants, the cache
// it leaves, the second run that loads it, and the exit code when the front-end cannot start.
#include <gtest/gtest.h>

#include "../NodeTestSupport.h"
#include "StreamerTestSupport.h"

namespace streamertest {
namespace {

class BenchmarkMode : public ::testing::Test
{
protected:
    int RunNode(const std::string& output)
    {
        nodetest::NodeProcess node({"i1", "b"}, m_programData.path() / output);
        if (!node.Started())
            return -3;
        return node.WaitForExit(240s);
    }
    std::string NodeLog() const { return acqtest::ReadFile(m_programData.logDir() / "Log.txt"); }
    static size_t CountOf(const std::string& text, const std::string& what)
    {
        size_t count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++count;
        return count;
    }

    acqtest::TempProgramData m_programData;
    acqtest::ScopedEnv m_reduced{"ACQ_STREAM_BENCH", "64,2,1"};
};

TEST_F(BenchmarkMode, WritesTheCacheAndExits1ThenLoadsItOnTheNextRun)
{
    WriteNodeConfig(m_programData.configDir(), "stream_ref", 1);
    ASSERT_EQ(RunNode("first.out"), 1) << acqtest::ReadFile(m_programData.path() / "first.out");
    const std::filesystem::path cache = m_programData.configDir() / "CameraStreamPerf.bin";
    ASSERT_TRUE(std::filesystem::exists(cache));
    EXPECT_EQ(std::filesystem::file_size(cache), 33828u);
    std::string log = NodeLog();
    EXPECT_EQ(CountOf(log, "Benchmarking image processing performance..."), 1u) << log;
    for (const char* line : {"Loading stream_ref plugin", "BitPacker s1 b10: ", "Mono scaling s16 b8: ",
                             "JPEG YUV420P b8 : ", "H.265 BayerRG b8 Q=High : ", "Unloading streaming plugin for Camera devices",
                             "Graceful quit"})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    ASSERT_EQ(RunNode("second.out"), 1) << acqtest::ReadFile(m_programData.path() / "second.out");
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
