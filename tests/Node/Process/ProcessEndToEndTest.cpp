// Post-processing end to end: AcqHub and AcqNode in a private network namespace, local.cfg naming
// the test plugin by its path, driven by the real acqctl. The recording of two cameras (one second at
// 100 frames per second) is written beforehand by this process through the node's own writer, on the
// node's recording disk.
#include <gtest/gtest.h>

#include "ClusterFixture.h"
#include "Process/ProcessEndToEndSupport.h"
#include "Storage/StorageTestSupport.h"

namespace
{

using namespace e2e;
using storagetest::DeviceDriver;
using storagetest::GuidText;
using storagetest::MakeGuid;

constexpr uint32_t kFrames = 100;

class ProcessEndToEnd : public processe2e::OneNodeProcessCluster
{
protected:
    // The local.cfg line that names the post-processing plugin.
    virtual std::string PluginLine() const { return processe2e::PluginSetting(); }

    void SetUp() override
    {
        if (!SetUpProcessCluster(PluginLine()))
            return;
        Record();
        if (HasFatalFailure())
            return;
        StartManager();
        m_pNode = &StartNode(1);
        ASSERT_TRUE(ManagerLogShows("Cluster state: IDLE [ IDLE ]", kClusterWait)) << "the cluster did not become IDLE";
    }

    // One second of both cameras at 100 frames per second (microsecond ticks).
    void Record()
    {
        m_Media = MakeGuid(200);
        m_Recording = MakeGuid(201);
        m_Scene = MakeGuid(202);
        DeviceDriver::Settings settings;
        settings.interval = 10000;
        storagetest::RecordWithOwnGlobals(m_Media, m_Recording, m_Scene, kCameras, kFrames, settings,
                                          [] { ASSERT_TRUE(g_Storage.Recording_UpdateMetadata(1000000)); });
    }

    std::string Id() const { return GuidText(m_Media) + "/" + GuidText(m_Recording) + "/" + GuidText(m_Scene); }
    fs::path Scene() const { return m_Disk / GuidText(m_Media) / GuidText(m_Recording) / GuidText(m_Scene); }

    bool NodeIdle()
    {
        int code = -1;
        return Has(Acqctl({"status"}, &code), "node 1: IDLE");
    }

    // acqctl process with the plugin's words, left while the job starts (the manager serves one client
    // at a time): its output.
    std::string StartJob(const std::string& words)
    {
        int code = -1;
        return Acqctl({"process", "recording", Id(), m_Output.string(), words}, &code, 1500);
    }

    GUID m_Media{};
    GUID m_Recording{};
    GUID m_Scene{};
    ClusterProcess* m_pNode = nullptr;
};

TEST_F(ProcessEndToEnd, AcqctlProcessRunsThePluginOverTheRecordingToItsEnd)
{
    int code = -1;
    const std::string out = Acqctl({"process", "recording", Id(), m_Output.string(), "100", "199"}, &code);
    EXPECT_EQ(code, 0) << out;
    processe2e::ExpectJobRanToItsEnd(out, 1);

    std::string expected = "first 100 last 199 devices 2\n";
    for (uint32_t camera = 1; camera <= kCameras; ++camera)
        expected += processe2e::ReadLines(camera, false, Scene());
    EXPECT_EQ(acqtest::ReadFile(m_Output / "crc32.txt"), expected);
    EXPECT_TRUE(NodeLogShows(1, "Loading Post Processing plugin"));
    EXPECT_TRUE(NodeLogShows(1, "Post processing stopped"));
    EXPECT_TRUE(NodeIdle());
}

TEST_F(ProcessEndToEnd, ProcessStopEndsASlowJobWithoutAResult)
{
    int code = -1;
    // acqctl leaves while the job runs (the manager serves one client at a time).
    std::string out = Acqctl({"process", "recording", Id(), m_Output.string(), "slow"}, &code, 1500);
    EXPECT_EQ(code, ACQCTL_EXIT__NO_ANSWER) << out;
    EXPECT_TRUE(Has(out, "still running")) << out;
    EXPECT_TRUE(Has(Acqctl({"status"}, &code), "node 1: PROCESS"));

    out = Acqctl({"process-stop"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(WaitUntil([&] { return NodeIdle(); }, 20s));
    EXPECT_TRUE(NodeLogShows(1, "Test post processor: stop requested"));
    EXPECT_FALSE(fs::exists(m_Output / "crc32.txt"));

    // Outside a job the stop finds nothing to stop and changes nothing.
    out = Acqctl({"process-stop"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(NodeLogShows(1, "Ignoring - not processing")) << out;
    EXPECT_TRUE(NodeIdle());
}

// The plugin's Start never returns: the job is answered at once, a new client is served while it
// hangs, the job is abandoned with the reason at the deadline, the node runs another job and quits.
TEST_F(ProcessEndToEnd, PluginHangingInStartLeavesTheClusterServingAndIsAbandoned)
{
    std::string out = StartJob("hang-in-start");
    EXPECT_TRUE(Has(out, "cluster status\n")) << out;
    EXPECT_TRUE(Has(out, "state PROCESS")) << out;
    EXPECT_TRUE(NodeLogShows(1, "Test post processor: hanging in Start, as asked"));

    int code = -1;
    out = Acqctl({"status"}, &code, 5000);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "node 1: PROCESS")) << out;

    EXPECT_TRUE(NodeLogShows(1, "Post processing plugin is not responding", 30s));
    EXPECT_TRUE(WaitUntil([&] { return NodeIdle(); }, 30s));

    out = Acqctl({"process", "recording", Id(), m_Output.string()}, &code);
    EXPECT_EQ(code, 0) << out;
    processe2e::ExpectJobRanToItsEnd(out, 1);

    out = Acqctl({"quit"}, &code, 10000);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(m_pNode->WaitForExit(kExitWait), 10);
}

TEST_F(ProcessEndToEnd, QuitWhileThePluginHangsInStartIsAnsweredAndTheNodeEnds)
{
    StartJob("hang-in-start");
    EXPECT_TRUE(NodeLogShows(1, "Test post processor: hanging in Start, as asked"));
    int code = -1;
    const std::string out = Acqctl({"quit"}, &code, 10000);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(m_pNode->WaitForExit(kExitWait), 10);
    EXPECT_TRUE(NodeLogShows(1, "Graceful quit"));
}

// The plugin runs inside the node: its crash ends the node (by design). The manager reports the node
// gone and goes on; the node started again joins the cluster with its recording intact.
TEST_F(ProcessEndToEnd, PluginCrashTakesTheNodeDownAndTheClusterGoesOn)
{
    const std::string data = acqtest::ReadFile(Scene() / "camera.data.1");
    StartJob("crash-in-start");
    // The log's last lines die with the process: its end by the signal is what tells.
    EXPECT_EQ(m_pNode->WaitForExit(kExitWait), -2 - SIGABRT) << m_pNode->State();
    EXPECT_TRUE(NodesReportWithAcqctl("OFFLINE", kClusterWait, 1));

    m_pNode = &StartNode(1);
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 1));
    EXPECT_EQ(acqtest::ReadFile(Scene() / "camera.data.1"), data);
    int code = -1;
    const std::string out = Acqctl({"process", "recording", Id(), m_Output.string()}, &code);
    EXPECT_EQ(code, 0) << out;
    processe2e::ExpectJobRanToItsEnd(out, 1);
}

// The plugin named by a plain name, as a configuration push allows: loaded from beside AcqNode as the
// node's other plugins are ("lib" + name + ".so").
class PluginByNameProcessEndToEnd : public ProcessEndToEnd
{
protected:
    std::string PluginLine() const override { return "PostProcessPluginName = \"postproc_test\"\n"; }
};

TEST_F(PluginByNameProcessEndToEnd, PluginNamedByItsNameLoadsAndRuns)
{
    int code = -1;
    EXPECT_TRUE(Has(Acqctl({"status"}, &code), "post processor available"));
    const std::string out = Acqctl({"process", "recording", Id(), m_Output.string(), "100", "199"}, &code);
    EXPECT_EQ(code, 0) << out;
    processe2e::ExpectJobRanToItsEnd(out, 1);
    EXPECT_FALSE(Has(NodeLog(1), "Failed to load")) << Tail(NodeLog(1), 20);
}

// A name with no plugin beside AcqNode: the start fails with the loader's reason, and nothing is left to
// roll back.
class MissingPluginProcessEndToEnd : public ProcessEndToEnd
{
protected:
    std::string PluginLine() const override { return "PostProcessPluginName = \"postproc_nothere\"\n"; }
};

TEST_F(MissingPluginProcessEndToEnd, StartFailsWithTheLoadersReason)
{
    const std::string library = (acqtest::OutputDir() / "libpostproc_nothere.so").string();
    int code = -1;
    const std::string out = Acqctl({"process", "recording", Id(), m_Output.string()}, &code);
    EXPECT_EQ(code, 1) << out;
    EXPECT_TRUE(Has(out, "Failed to load post processing plugin 'postproc_nothere': " + library +
                             ": cannot open shared object file: No such file or directory"))
        << out;
    for (const char* said : {"(0)", "Rollback failed", "may still run"})
        EXPECT_FALSE(Has(out, said)) << said << "\n" << out;
    EXPECT_TRUE(NodeLogShows(1, "Failed to load Post Processing plugin 'postproc_nothere': " + library));
    EXPECT_TRUE(NodeIdle());
}

}  // namespace
