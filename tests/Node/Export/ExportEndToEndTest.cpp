// Export end to end: AcqHub and AcqNode in a private network namespace with the camera stream plugin
// libstream_ref, driven by the real acqctl. The recording of two cameras (one second at 100 frames per
// second, 64 x 64 Mono12) is written beforehand by this process through the node's own writer, on the
// node's recording disk; the exported files are read back with libpng and libtiff.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <stdexcept>

#include "Export/ExportTestSupport.h"
#include "Throttle.h"
#include "ExportEndToEndSupport.h"

namespace
{

using namespace exporte2e;
using exporttest::Image;
using exporttest::ReadPng;
using exporttest::ReadTiff;

constexpr uint32_t kCameras = 2;

// kCameras cameras of one format: `bits` in whole bytes.
std::vector<DeviceDriver::Settings> SameCameras(uint32_t width, uint32_t height, uint32_t bits)
{
    DeviceDriver::Settings settings;
    settings.width = width;
    settings.height = height;
    settings.bits = bits;
    settings.pixelSize = (bits + 7) / 8 * 8;
    settings.paddedSize = width * height * (settings.pixelSize / 8);
    return std::vector<DeviceDriver::Settings>(kCameras, settings);
}

class ExportEndToEnd : public ExportEndToEndFixture
{
protected:
    // Both cameras 12 bits in 16.
    std::vector<DeviceDriver::Settings> RecordedCameras() const override { return SameCameras(64, 64, 12); }
};

TEST_F(ExportEndToEnd, AcqctlExportsBothCamerasToHalfSizePngAndToTiffAskedForSixteenBits)
{
    RunExport({"png", "scale=0.5"});
    for (uint32_t camera = 1; camera <= kCameras; ++camera)
    {
        SCOPED_TRACE(camera);
        EXPECT_EQ(FileNames(Frames(camera)), ExpectedNames("png"));
        for (const char* name : {"000.png", "099.png"})
        {
            Image shape;
            ASSERT_TRUE(ReadPng(Frames(camera) / name, &shape)) << name;
            EXPECT_EQ(shape.width, 32u);
            EXPECT_EQ(shape.height, 32u);
            EXPECT_EQ(shape.samples, 1u);
        }
    }
    EXPECT_TRUE(NodeLogShows(1, "Export finished"));

    // A fixed rate of a quarter of the recorded one: every fourth frame (acqctl's count checked against
    // the files written).
    RunExport({"png", "scale=0.5", "fps=25"});

    RunExport({"tif", "bits=16"});
    for (uint32_t camera = 1; camera <= kCameras; ++camera)
    {
        SCOPED_TRACE(camera);
        const std::vector<std::string> names = FileNames(Frames(camera));
        const std::vector<std::string> tiffs = ExpectedNames("tif");
        EXPECT_TRUE(std::includes(names.begin(), names.end(), tiffs.begin(), tiffs.end()));
        Image shape;
        ASSERT_TRUE(ReadTiff(Frames(camera) / "099.tif", &shape));
        EXPECT_EQ(shape.width, 64u);
        EXPECT_EQ(shape.height, 64u);
        EXPECT_EQ(shape.samples, 1u);
        // 16 bits asked of a 12-bit recording: written 16-bit.
        EXPECT_EQ(shape.bits, 16u);
    }
    EXPECT_TRUE(NodeIdle());
}

TEST_F(ExportEndToEnd, ExportStopAndRefusedRequestsLeaveTheNodeIdle)
{
    int code = -1;
    // Outside an export the stop changes nothing.
    std::string out = Acqctl({"export-stop"}, &code);
    EXPECT_TRUE(NodeLogShows(1, "Ignoring - not exporting")) << out;
    EXPECT_TRUE(NodeIdle());

    // A recording the node does not have: the export starts and ends with nothing to do, and says why.
    out = Acqctl({"export", "recording", GuidText(MakeGuid(9)) + "/0/0", m_Root.string(), "0", "1000", "all", "png"},
                 &code);
    EXPECT_EQ(code, 1) << out;
    EXPECT_TRUE(Has(out, "Cannot open recording metadata file")) << out;
    EXPECT_TRUE(NodeLogShows(1, "Nothing to export (RecordedTopology is NULL)"));
    EXPECT_TRUE(NodeIdle());

    // A root that is not there: refused in words, and nothing is made.
    const fs::path missing = m_Root / "not-made";
    out = Acqctl({"export", "recording", Id(), missing.string(), "0", "1000000", "1-2", "png"}, &code);
    EXPECT_EQ(code, 1) << out;
    EXPECT_TRUE(Has(out, "Cannot export to " + missing.string() +
                             ": the export root does not exist (it must be an existing directory)"))
        << out;
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(NodeIdle());

    // The node writes no mkv file (its refusal of the container: FFMpegExportTest): acqctl refuses it
    // before anything is sent.
    const size_t exports = CountOf(NodeLog(1), "Export finished");
    out =
        Acqctl({"export", "recording", Id(), m_Root.string(), "0", "1000000", "1-2", "mkv", "compression=h264"}, &code);
    EXPECT_EQ(code, 2) << out;
    EXPECT_TRUE(Has(out, "mkv files are not exported: image sequences are")) << out;
    EXPECT_EQ(CountOf(NodeLog(1), "Export finished"), exports);
    EXPECT_TRUE(NodeIdle());
}

// Camera 1's folder of the sequence is a small disk of its own (a tmpfs in a mount namespace that the
// node shares with the test), which fills after a few pictures.
class FullFolderExportEndToEnd : public ExportEndToEnd
{
protected:
    void BeforeNodeStarts() override { m_Tmpfs = std::make_unique<storagetest::PrivateTmpfs>(Frames(1), "size=16k"); }
    void TearDown() override
    {
        ExportEndToEnd::TearDown();
        m_Tmpfs.reset();
    }
    std::unique_ptr<storagetest::PrivateTmpfs> m_Tmpfs;
};

// Camera 1's write error stops the node's export before camera 2, queued behind it, starts: acqctl says
// camera 1's reason and names camera 2 as not exported, each once.
TEST_F(FullFolderExportEndToEnd, CameraGivenUpAfterAnotherCamerasFailureIsNamedOnce)
{
    if (!m_Tmpfs->Mounted())
        GTEST_SKIP() << "a small folder " << m_Tmpfs->Reason();
    int code = -1;
    const std::string out = Acqctl({"export", "recording", Id(), m_Root.string(), "0", "1000000", "1-2", "png"}, &code);
    EXPECT_EQ(code, 1) << out;
    const std::string failed = "Camera 1: Error writing output file (28): No space left on device";
    const std::string givenUp = "Camera 2: Not exported: the export stopped when camera 1 failed";
    EXPECT_EQ(CountOf(out, failed), 1u) << out;
    EXPECT_EQ(CountOf(out, givenUp), 1u) << out;
    EXPECT_TRUE(Has(out, "acqctl: export failed after ")) << out;
    EXPECT_TRUE(FileNames(Frames(2)).empty()) << out;
    EXPECT_TRUE(NodeIdle());
}

// Two cameras of 640 x 480, whose pictures take a while to write: camera 2 waits in the node's queue
// while camera 1 is exported (a picture export takes every core).
class QueuedExportEndToEnd : public ExportEndToEndFixture
{
protected:
    std::vector<DeviceDriver::Settings> RecordedCameras() const override { return SameCameras(640, 480, 8); }
    ClusterProcess& Node()
    {
        for (const auto& process : m_Processes)
            if (process->Name() == "AcqNode")
                return *process;
        throw std::runtime_error("no node");
    }
};

// The node's end (SIGTERM) while camera 1 is exported: the node stops its export before anything else,
// as export-stop does (its log shows the export's end before any plugin is unloaded), starts no further
// camera (no job of camera 2, not even one without a frame to write) and names camera 2 as not
// exported; acqctl says so and the export fails. The node is held the moment camera 1's first picture is there and signalled while
// held, so that camera 1 has most of its pictures still to write when it goes on.
TEST_F(QueuedExportEndToEnd, NodeEndedDuringAnExportStartsNoFurtherCameraAndNamesIt)
{
    ClusterProcess& node = Node();
    std::optional<acqtest::Throttle> slowed(std::in_place, node.Pid(), 2ms);
    ClusterProcess& run = StartAcqctl({"export", "recording", Id(), m_Root.string(), "0", "1000000", "1-2", "png"});
    const bool writing =
        WaitUntil([&] { return !FileNames(Frames(1)).empty() || run.State() != "running"; }, 60s * kSlowdown);
    slowed->Hold();
    const size_t logged = NodeLog(1).size();
    node.Signal(SIGTERM);
    node.Signal(SIGCONT);
    slowed.reset();
    ASSERT_TRUE(writing && run.State() == "running") << run.Output();
    EXPECT_EQ(node.WaitForExit(kExitWait), 10) << Tail(NodeLog(1), 20);
    const int code = run.WaitForExit(60s * kSlowdown);
    const std::string out = run.Output();
    EXPECT_EQ(code, ACQCTL_EXIT__REQUEST_FAILED) << out;
    EXPECT_TRUE(Has(out, "error from node 1: Camera 2: Not exported: the node is ending\n")) << out;
    EXPECT_TRUE(Has(out, "Export stopped: the node is ending")) << out;
    EXPECT_FALSE(Has(out, "export finished")) << out;
    // The export ended (its job thread joined) before any other part of the node ended: the capture's
    // end unloads its camera plugins, the last end the streaming plugin.
    const std::string ending = NodeLog(1).substr(logged);
    EXPECT_TRUE(Has(ending, "SIGTERM received")) << ending;
    const size_t exportEnd = ending.find("Export finished");
    EXPECT_TRUE(exportEnd != std::string::npos && exportEnd < ending.find("Unloading ")) << ending;
    // Camera 2 was never started: a job started with no frame to write would leave no file either.
    EXPECT_FALSE(Has(ending, "Exporting cameras 2 ")) << ending;
    EXPECT_FALSE(Has(ending, "Exported Camera 2:")) << ending;
    EXPECT_LT(FileNames(Frames(1)).size(), size_t(kFrames)) << "camera 1 was exported whole before the end";
    EXPECT_TRUE(FileNames(Frames(2)).empty());
}

}  // namespace
