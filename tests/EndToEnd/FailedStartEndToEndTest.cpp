// A node that fails the start of work that the other node carries on: two nodes with one emulated
// camera each, driven by the real acqctl. acqctl says so at once, then waits for an export to end and
// stops an upload, an open playback or a recording (the manager rolls the last two back itself), and
// does not leave while the work still runs: right after each command the cluster is idle again.
// Node 2's exports go through the fake encoder, which connects only after 2 s, so that they run on well
// after node 1 failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>

#include "Export/ExportEndToEndSupport.h"

namespace
{

using namespace exporte2e;

class FailedStartEndToEnd : public RecordedExportEndToEndFixture
{
protected:
    void SetUp() override
    {
        m_EncoderDirectory = std::make_unique<acqtest::TempDir>("acq-fake-encoder");
        const fs::path program = m_EncoderDirectory->path() / "ffmpeg";
        fs::create_symlink(acqtest::OutputDir() / "FakeEncoder", program);
        acqtest::WriteFile(m_EncoderDirectory->path() / "ffmpeg.conf", "connect-delay = 2000\n");
        m_Encoder = std::make_unique<acqtest::ScopedEnv>("ACQ_FFMPEG", program.string());
        RecordedExportEndToEndFixture::SetUp();
    }

    void TearDown() override
    {
        RecordedExportEndToEndFixture::TearDown();
        m_Encoder.reset();
        m_EncoderDirectory.reset();
    }

    std::vector<std::string> CameraFormats() const override { return {"256, 256, 8, Mono", "256, 256, 8, Mono"}; }

    // acqctl with the arguments: its output, which must hold the texts in this order, and exit code 1;
    // the cluster is idle at once after it, and nothing is named as still running.
    std::string ExpectFailure(const std::vector<std::string>& arguments, const std::vector<std::string>& said)
    {
        int code = -1;
        const std::string out = Acqctl(arguments, &code);
        EXPECT_EQ(code, 1) << out;
        size_t at = 0;
        for (const std::string& text : said)
        {
            const size_t found = out.find(text, at);
            EXPECT_NE(found, std::string::npos) << text << "\n" << out;
            if (found != std::string::npos)
                at = found + text.size();
        }
        EXPECT_FALSE(Has(out, "may still run")) << out;
        EXPECT_TRUE(NodeIdle()) << Acqctl({"status"});
        return out;
    }

    std::unique_ptr<acqtest::TempDir> m_EncoderDirectory;
    std::unique_ptr<acqtest::ScopedEnv> m_Encoder;
};

// Node 1's recording disk is gone: every start fails on node 1 alone.
TEST_F(FailedStartEndToEnd, AcqctlWaitsForOrStopsWhatTheOtherNodeCarriesOn)
{
    const fs::path general = NewDirectory("general");
    int code = -1;
    const std::string set = Acqctl({"path-set", general.string()}, &code);
    ASSERT_EQ(code, 0) << set;
    const fs::path disk = m_Disks[0];
    const fs::path moved = disk.string() + ".away";
    fs::rename(disk, moved);

    // An export is waited for: node 2 exports its camera through the encoder (scale 0.3).
    ExpectFailure(
        {"export", "recording", Id(), m_Root.string(), "0", std::to_string(m_ullLastUs), "all", "png", "scale=0.3"},
        {"error from node 1: ",
         "acqctl: export failed on node 1 while node 2 carries it on: waiting for its end (Ctrl-C stops it)\n",
         "node 2: IDLE", "acqctl: export failed after ", " s (node 1); node 2 ran its part to the end\n"});
    EXPECT_TRUE(fs::exists(Frames(2) / RecordedNames(2, "png").front())) << Tail(NodeLog(2), 40);
    EXPECT_TRUE(NodeLogShows(2, "Exported Camera 2: ")) << Tail(NodeLog(2), 40);

    // An open playback is stopped.
    ExpectFailure(
        {"playback-start", "recording", Id()},
        {"error from node 1: ", "acqctl: playback-start failed on node 1 while node 2 carries it on: stopping it\n",
         "acqctl: playback-start failed (node 1); stopped on node 2: the recordings stay as they are\n"});

    // An upload and a recording: the manager's rollback stops node 2's part before it answers.
    ExpectFailure({"upload", "recording", Id()},
                  {"error from node 1: ", "acqctl: upload failed after ", " s (node 1)\n"});
    const std::string out = ExpectFailure({"recording-start", "Media", "Take", "Lost", "--for", "3"},
                                          {"error from node 1: ", "acqctl: the recording did not start\n"});
    EXPECT_FALSE(Has(out, "recorded ")) << out;
    fs::rename(moved, disk);
}

// No general storage is set (as in the walkthrough's configuration): every node refuses the upload at
// its start with the reason, and acqctl names no part as run to the end or as a copy removed.
TEST_F(FailedStartEndToEnd, UploadWithoutGeneralStorageIsRefusedWithTheReason)
{
    const std::string out =
        ExpectFailure({"upload", "recording", Id()},
                      {"Cannot start upload - no general storage is set", "acqctl: upload failed after "});
    for (const std::string node : {"1", "2"})
        EXPECT_TRUE(Has(out, "error from node " + node + ": Cannot start upload - no general storage is set")) << out;
    EXPECT_FALSE(Has(out, "to the end")) << out;
    EXPECT_FALSE(Has(out, "removed")) << out;
    for (uint32_t node : {1u, 2u})
        EXPECT_FALSE(Has(NodeLog(node), "Upload finished")) << Tail(NodeLog(node), 20);
}

// An export of node 2's camera alone. Node 1 holds none of its cameras and is not held in EXPORT: a
// stop sent while it would have been (it once read the stop only 5 s after the start) is answered at
// once, and the export with it. When node 2 fails its camera, acqctl says that node 1 had no camera
// of the export instead of counting it among the nodes that ran their part.
TEST_F(FailedStartEndToEnd, NodeWithoutACameraOfTheExportIsNotHeldAndSaidToHaveNone)
{
    const std::string last = std::to_string(m_ullLastUs);
    const size_t starts = CountOf(NodeLog(1), "Ctrl: MEDIA_EXPORT_START");
    const size_t clients = CountOf(ManagerLog(), "Client: Lost connection");
    ClusterProcess& run = StartAcqctl({"export", "recording", Id(), m_Root.string(), "0", last, "2", "png"});
    ASSERT_TRUE(WaitUntil([&] { return CountOf(NodeLog(1), "Ctrl: MEDIA_EXPORT_START") > starts; }, 30s * kSlowdown))
        << run.Output() << Tail(NodeLog(1), 20);
    const auto signalled = std::chrono::steady_clock::now();
    run.Signal(SIGTERM);  // acqctl stops the work it started: EXPORT_STOP
    const int code = run.WaitForExit(90s * kSlowdown);
    const auto took = std::chrono::steady_clock::now() - signalled;
    WaitUntil([&] { return CountOf(ManagerLog(), "Client: Lost connection") > clients; }, 10s * kSlowdown);
    const std::string out = run.Output();
    // Stopped, or done before the stop came: either way at once, well before the 5 s a held node took.
    EXPECT_TRUE(code == ACQCTL_EXIT__INTERRUPTED || code == ACQCTL_EXIT__OK) << out;
    EXPECT_LT(took, std::min<std::chrono::milliseconds>(3s * kSlowdown, 4500ms)) << out;
    EXPECT_FALSE(Has(NodeLog(1), "Exporting cameras")) << Tail(NodeLog(1), 20);
    EXPECT_TRUE(NodeIdle()) << Acqctl({"status"});

    // Node 2's recording disk is gone: its camera fails; node 1 had none to export.
    const fs::path disk = m_Disks[1];
    const fs::path moved = disk.string() + ".away";
    fs::rename(disk, moved);
    const std::string failed = ExpectFailure(
        {"export", "recording", Id(), m_Root.string(), "0", last, "2", "png"},
        {"error from node 2: ", "acqctl: export failed after ", " s (node 2); node 1 had no camera of the export\n"});
    EXPECT_FALSE(Has(failed, "node 1 ran its part")) << failed;
    fs::rename(moved, disk);
}

}  // namespace
