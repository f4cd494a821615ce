// Exports through the real encoder (the build's link <program directory>/ffmpeg to the system's
// FFmpeg), judged by ffprobe: Y4M files, image sequences and H.264 MP4 files at a scale the stream
// plugin cannot make, of Mono8 and BayerRG8 recordings; and an export root full of characters that a
// command line would have split or parsed, which must receive the files and be the only place that
// does; and exports onto a full disk, which fail with the system's reason and leave nothing behind.
#include <gtest/gtest.h>

#include <dirent.h>

#include <set>

#include "EncoderTestSupport.h"
#include "EncoderToolsSupport.h"

namespace
{
using namespace encodertest;
using namespace std::chrono_literals;

constexpr uint32_t kFrames = 20;
constexpr uint32_t kWidth = 160;
constexpr uint32_t kHeight = 120;
// Scale 0.3 of 160 x 120: no 1/2^n factor, so only the encoder makes it.
constexpr uint32_t kScaledWidth = 48;
constexpr uint32_t kScaledHeight = 36;

// Child processes of this process (every thread's), by ID.
std::set<std::string> ChildProcesses()
{
    std::set<std::string> children;
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
    {
        std::istringstream ids(acqtest::ReadFile(task.path() / "children"));
        std::string id;
        while (ids >> id)
            children.insert(id);
    }
    return children;
}

// Every regular file below a directory.
std::set<std::string> FilesBelow(const fs::path& directory)
{
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        if (entry.is_regular_file())
            files.insert(entry.path().string());
    return files;
}

class RealEncoderExport : public EncoderExportFixture
{
protected:
    void SetUp() override
    {
        EncoderExportFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(RealEncoderInstalled());
    }

    void Record(uint32_t pixelFormat)
    {
        DeviceDriver::Settings settings;
        settings.pixelFormat = pixelFormat;
        settings.width = kWidth;
        settings.height = kHeight;
        settings.paddedSize = kWidth * kHeight;
        EncoderExportFixture::Record(kFrames, settings);
    }

    // Y4M at scale 1, PNG and MP4 H.264 at scale 0.3; each file judged by ffprobe.
    void ExportEveryKind(bool colour)
    {
        RunExport(Parameters(EXPORT_CONTAINER_Y4M, 1.0f));
        EXPECT_FLOAT_EQ(g_Export.MeanProgress(), 1.0f);
        const fs::path y4m = Scene() / "Cam.y4m";
        std::string probe = ProbeVideo(y4m);
        EXPECT_NE(probe.find("codec_name=rawvideo|width=160|height=120"), std::string::npos) << probe;
        EXPECT_NE(probe.find(colour ? "pix_fmt=yuv420p" : "pix_fmt=gray"), std::string::npos) << probe;
        EXPECT_NE(probe.find("nb_read_frames=20"), std::string::npos) << probe;
        const std::string header = acqtest::ReadFile(y4m).substr(0, 64);
        EXPECT_EQ(header.rfind("YUV4MPEG2 W160 H120 F100:1 ", 0), 0u) << header;
        EXPECT_NE(header.find(colour ? " C420" : " Cmono"), std::string::npos) << header;

        RunExport(Parameters(EXPORT_CONTAINER_PNG, 0.3f));
        std::set<std::string> expected;
        for (uint32_t f = 0; f < kFrames; ++f)
        {
            char name[16];
            std::snprintf(name, sizeof(name), "%02u.png", f);
            expected.insert((Frames() / name).string());
        }
        EXPECT_EQ(FilesBelow(Frames()), expected);
        probe = ProbeVideo(Frames() / "19.png");
        EXPECT_NE(probe.find("codec_name=png|width=48|height=36"), std::string::npos) << probe;
        EXPECT_NE(probe.find(colour ? "pix_fmt=rgba" : "pix_fmt=gray"), std::string::npos) << probe;

        RunExport(Parameters(EXPORT_CONTAINER_MP4, 0.3f, 4, 2));
        probe = ProbeVideo(Scene() / "Cam.mp4");
        EXPECT_NE(probe.find("codec_name=h264|width=48|height=36"), std::string::npos) << probe;
        EXPECT_NE(probe.find("nb_read_frames=20"), std::string::npos) << probe;

        const std::string log = NewLogLines();
        EXPECT_EQ(log.find("ERROR: Camera"), std::string::npos) << log;
        EXPECT_EQ(CountOf(log, "Exported Camera 1: 20 frames"), 3u) << log;
        EXPECT_TRUE(ChildProcesses().empty());
    }
};

TEST_F(RealEncoderExport, Mono8RecordingInEveryEncoderFormat)
{
    Record(PIXEL_FORMAT_MONO);
    ExportEveryKind(false);
}

TEST_F(RealEncoderExport, BayerRG8RecordingInEveryEncoderFormat)
{
    Record(PIXEL_FORMAT_BAYER_RG);
    ExportEveryKind(true);
}

TEST_F(RealEncoderExport, HostileExportRootGetsTheFilesAndNothingElseDoes)
{
    Record(PIXEL_FORMAT_MONO);
    const std::set<std::string> before = FilesBelow(Root());
    m_Export = Root() / "-y \"q\" 'a b' 100%d a:b -i x";
    fs::create_directories(m_Export);
    RunExport(Parameters(EXPORT_CONTAINER_PNG, 0.3f));
    RunExport(Parameters(EXPORT_CONTAINER_MP4, 0.3f, 4));
    std::set<std::string> added;
    for (const std::string& file : FilesBelow(Root()))
        if (!before.count(file))
            added.insert(file);
    // The log may have grown; everything else new is below the root.
    for (const std::string& file : added)
    {
        if (file.find("/Velt/Log/") == std::string::npos)
        {
            EXPECT_EQ(file.rfind(m_Export.string() + "/Take/Scene/", 0), 0u) << file;
        }
    }
    EXPECT_TRUE(added.count((Frames() / "00.png").string())) << NewLogLines();
    EXPECT_TRUE(added.count((Frames() / "19.png").string()));
    const std::string probe = ProbeVideo(Scene() / "Cam.mp4");
    EXPECT_NE(probe.find("codec_name=h264|width=48|height=36"), std::string::npos) << probe;
}
TEST_F(RealEncoderExport, FullDiskFailsWithTheSystemsReasonAndLeavesNoFile)
{
    Record(PIXEL_FORMAT_MONO);
    // FFmpeg exits with 0 when it cannot write the end of a video file, and with 1 when a picture
    // does not fit; a disk full from the start fails the container's first write.
    struct Case
    {
        const char* what;
        EXPORT_PARAMETERS parameters;
        const char* size;  // of the export root's tmpfs
        bool full;         // filled before the export
        const char* extension;
    };
    const Case cases[] = {
        {"Y4M cut in its frames", Parameters(EXPORT_CONTAINER_Y4M, 1.0f), "size=64k", false, ".y4m"},
        {"PNG sequence", Parameters(EXPORT_CONTAINER_PNG, 0.3f), "size=16k", false, ".png"},
        {"H.264 MP4 on a full disk", Parameters(EXPORT_CONTAINER_MP4, 0.3f, 4), "size=4k", true, ".mp4"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        PrivateTmpfs tmpfs(m_Export, c.size);
        if (!tmpfs.Mounted())
            GTEST_SKIP() << tmpfs.Reason();
        if (c.full)
            acqtest::WriteFile(m_Export / "filler", std::string(4096, 'f'));
        RunExport(c.parameters);
        EXPECT_TRUE(g_Export.IsAborted());
        const std::string log = NewLogLines();
        const size_t failed = log.find("Camera 1: FFMPEG failed (");
        ASSERT_NE(failed, std::string::npos) << log;
        const std::string line = log.substr(failed, log.find('\n', failed) - failed);
        EXPECT_NE(line.find(": No space left on device"), std::string::npos) << log;
        for (const auto& entry : fs::recursive_directory_iterator(m_Export))
            EXPECT_NE(entry.path().extension(), c.extension) << entry.path();
        EXPECT_TRUE(ChildProcesses().empty());
    }
}

// An H.264 export through the encoder stopped while it runs, by EXPORT_STOP or by the node's end (its
// de-initialisation, as on SIGTERM): the file of the frames sent plays whole (ffprobe counts them,
// ffmpeg decodes them without a word), holds as many as the node counts, and the camera queued
// behind it is not started. The node's end is reported as such.
TEST_F(RealEncoderExport, StoppedExportKeepsAFileThatPlaysAndStartsNoOtherCamera)
{
    // Frames of 800 x 600, fed faster than the encoder codes them whole at its slowest preset (scaled
    // down, an idle machine codes them all before the stop comes): the connection is full when the
    // stop comes, and a frame is on its way. Two cameras, one encoder job at a time.
    constexpr uint32_t frameCount = 300;
    DeviceDriver::Settings settings;
    settings.width = 800;
    settings.height = 600;
    settings.paddedSize = 800 * 600;
    EncoderExportFixture::Record(frameCount, settings);
    settings.localIndex = 1;
    settings.numberedName = true;
    RecordDevice(5, settings);
    exporttest::CpuCount cores(8);
    g_Export.SetBudgetForTest(2, 0);
    for (const bool nodeEnds : {false, true})
    {
        SCOPED_TRACE(nodeEnds ? "the node's end" : "EXPORT_STOP");
        fs::remove_all(m_Export);
        fs::create_directories(m_Export);
        NewLogLines();
        StartExport(Parameters(EXPORT_CONTAINER_MP4, 1.0f, 4, 2), {}, 0x3);
        // The encoder has begun to write camera 1's file: it is coding (progress is reported only
        // every half second, after the end on a fast machine).
        const fs::path video = Scene() / "Cam.mp4";
        const auto begun = [&] {
            std::error_code error;
            return fs::file_size(video, error) > 0 && !error;
        };
        const auto deadline = std::chrono::steady_clock::now() + acqtest::Scaled(30s);
        while (!begun() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(begun()) << NewLogLines();
        if (nodeEnds)
        {
            g_Export.DeInit();
            ASSERT_TRUE(g_Export.Init());
        }
        else
        {
            g_Export.Stop();
        }
        ASSERT_TRUE(g_Export.WaitForJobThread(0));
        const std::string log = NewLogLines();
        const std::string exported = "Exported Camera 1: ";
        const size_t line = log.find(exported);
        ASSERT_NE(line, std::string::npos) << log;
        const std::string frames =
            log.substr(line + exported.size(), log.find(' ', line + exported.size()) - line - exported.size());
        EXPECT_NE(frames, "0") << log;
        EXPECT_NE(frames, std::to_string(frameCount)) << "the stop came after the end\n" << log;
        const std::string probe = ProbeVideo(video);
        EXPECT_NE(probe.find(Shape("h264", 800, 600)), std::string::npos) << probe << "\n" << log;
        EXPECT_NE(probe.find("nb_read_frames=" + frames), std::string::npos) << probe;
        const mp4test::ToolRun decoded =
            mp4test::RunTool({"ffmpeg", "-v", "error", "-i", "file:" + video.string(), "-f", "null", "-"});
        EXPECT_EQ(decoded.exitCode, 0) << decoded.err;
        EXPECT_EQ(decoded.err, "");
        EXPECT_FALSE(fs::exists(Scene() / "Cam2.mp4")) << log;
        EXPECT_EQ(log.find("Exporting cameras 2"), std::string::npos) << log;
        // Camera 2 is named only where the node's end stopped it: a client that stopped the export knows.
        EXPECT_EQ(CountOf(log, "ERROR: Camera"), nodeEnds ? 1u : 0u) << log;
        EXPECT_EQ(CountOf(log, "Camera 2: Not exported: the node is ending"), nodeEnds ? 1u : 0u) << log;
        EXPECT_EQ(log.find("Export stopped: the node is ending") != std::string::npos, nodeEnds) << log;
        EXPECT_TRUE(ChildProcesses().empty());
    }
    g_Export.SetBudgetForTest(0xFFFFFFFF, 0xFFFFFFFF);
}
}  // namespace
