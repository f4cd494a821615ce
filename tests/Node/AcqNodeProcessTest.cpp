// End-to-end runs of the real AcqNode in a temporary program-data directory.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "Node/SingleInstance.h"
#include "NodeTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nodetest::NodeProcess;
using nodetest::WaitUntil;

constexpr auto kStartTime = 20s;
constexpr auto kExitTime = 20s;
constexpr const char* kWaitingLine = "Network is not available: waiting for a quit signal";

class NodeProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_ProgramData = std::make_unique<acqtest::TempProgramData>();
        ASSERT_TRUE(fs::exists(acqtest::OutputDir() / "AcqNode")) << "AcqNode not built";
    }

    void WriteConfig(const std::string& name, const std::string& text)
    {
        acqtest::WriteFile(m_ProgramData->configDir() / name, text);
    }
    // A one-node cluster without devices.
    void WriteSingleNode(const std::string& localName = "local.cfg", const std::string& localExtra = "")
    {
        WriteConfig("global.cfg", "ClusterName = \"Proc\"\nNodeCount = 1\nLogLevelNode = 0\n");
        WriteConfig(localName, "NodeID = 1\n" + localExtra);
    }
    std::string Log(const char* name = "Log.txt") const { return acqtest::ReadFile(m_ProgramData->logDir() / name); }
    fs::path Output(const std::string& name) const { return m_ProgramData->path() / name; }
    bool LogHas(const std::string& text, const char* name = "Log.txt") const
    {
        return Log(name).find(text) != std::string::npos;
    }

    std::unique_ptr<acqtest::TempProgramData> m_ProgramData;
};

TEST_F(NodeProcessTest, QuitsGracefullyWithExitCode10)
{
    WriteSingleNode();
    NodeProcess node({}, Output("out.txt"));
    ASSERT_TRUE(node.Started());
    ASSERT_TRUE(WaitUntil([&] { return LogHas(kWaitingLine); }, kStartTime)) << Log();
    EXPECT_TRUE(fs::exists(m_ProgramData->path() / "Velt/node_lock"));
    node.Signal(SIGTERM);
    EXPECT_EQ(node.WaitForExit(kExitTime), 10);
    const std::string log = Log();
    EXPECT_NE(log.find("Loading configuration"), std::string::npos);
    EXPECT_NE(log.find("Graceful quit"), std::string::npos);
    EXPECT_EQ(log.find("ERROR: Configuration is incorrect"), std::string::npos) << log;
    EXPECT_NE(acqtest::ReadFile(Output("out.txt")).find("AcqNode"), std::string::npos);
}

TEST_F(NodeProcessTest, SecondInstanceExitsWith10)
{
    WriteSingleNode();
    NodeProcess first({}, Output("first.txt"));
    ASSERT_TRUE(WaitUntil([&] { return LogHas(kWaitingLine); }, kStartTime)) << Log();

    // "i1" shares the lock of instance 0.
    for (const char* argument : {"", "i1"})
    {
        NodeProcess second(argument[0] ? std::vector<std::string>{argument} : std::vector<std::string>{},
                           Output("second.txt"));
        EXPECT_EQ(second.WaitForExit(kExitTime), 10) << argument;
        const std::string out = acqtest::ReadFile(Output("second.txt"));
        EXPECT_NE(out.find("Another instance is running\n"), std::string::npos) << out;
    }

    first.Signal(SIGTERM);
    EXPECT_EQ(first.WaitForExit(kExitTime), 10);
}

TEST_F(NodeProcessTest, InstanceTwoHasItsOwnLockFile)
{
    // This process holds instance 2's lock; instance 2 is refused, instance 0 is not.
    ASSERT_TRUE(SingleInstanceEnter(2));
    EXPECT_EQ(fs::path(szLockFileFullPath), m_ProgramData->path() / "Velt/node_lock2");

    NodeProcess refused({"i2"}, Output("refused.txt"));
    EXPECT_EQ(refused.WaitForExit(kExitTime), 10);
    EXPECT_NE(acqtest::ReadFile(Output("refused.txt")).find("Another instance is running\n"), std::string::npos);

    WriteSingleNode();
    NodeProcess other({}, Output("other.txt"));
    EXPECT_TRUE(WaitUntil([&] { return LogHas(kWaitingLine); }, kStartTime)) << Log();
    other.Signal(SIGTERM);
    EXPECT_EQ(other.WaitForExit(kExitTime), 10);
    SingleInstanceLeave();
}

TEST_F(NodeProcessTest, InstanceThreeUsesItsOwnFiles)
{
    WriteSingleNode("local3.cfg");
    NodeProcess node({"I3"}, Output("out.txt"));
    ASSERT_TRUE(WaitUntil([&] { return LogHas(kWaitingLine, "Log3.txt"); }, kStartTime)) << Log("Log3.txt");
    EXPECT_TRUE(fs::exists(m_ProgramData->path() / "Velt/node_lock3"));
    node.Signal(SIGINT);
    EXPECT_EQ(node.WaitForExit(kExitTime), 10);
    EXPECT_TRUE(LogHas("Graceful quit", "Log3.txt"));
}

TEST_F(NodeProcessTest, NodeIDAboveTheNodeCountEndsWith10)
{
    WriteConfig("global.cfg", "ClusterName = \"Proc\"\nNodeCount = 1\n");
    WriteConfig("local.cfg", "NodeID = 2\n");
    NodeProcess node({}, Output("out.txt"));
    EXPECT_EQ(node.WaitForExit(kExitTime), 10);
    const std::string log = Log();
    EXPECT_NE(log.find("ERROR: Config: Invalid 'NodeID'"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR: Cannot load configuration"), std::string::npos) << log;
}

TEST_F(NodeProcessTest, ConfigurationWithErrorsKeepsTheNodeUp)
{
    WriteSingleNode("local.cfg", "RecordingStorage20 = \"/x\"\n");
    NodeProcess node({}, Output("out.txt"));
    ASSERT_TRUE(WaitUntil([&] { return LogHas(kWaitingLine); }, kStartTime)) << Log();
    EXPECT_TRUE(LogHas("ERROR: Configuration is incorrect"));
    node.Signal(SIGTERM);
    EXPECT_EQ(node.WaitForExit(kExitTime), 10);
}

TEST_F(NodeProcessTest, BenchmarkModeEndsWith1)
{
    WriteSingleNode();
    NodeProcess node({"i0", "b"}, Output("out.txt"));
    EXPECT_EQ(node.WaitForExit(kExitTime), 1);
    EXPECT_TRUE(LogHas("Graceful quit"));
}

}  // namespace
