// Exports through the outside encoder with the fake encoder in its place: the frames it receives, a
// local connection that is not the encoder's, and encoders that die, fail, hang or never connect.
// Every path must leave the node IDLE and the encoder ended and reaped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "Capture/RefStreamHooks.h"
#include "EncoderTestSupport.h"

namespace
{
using namespace encodertest;
using namespace std::chrono_literals;

class FakeEncoderExport : public EncoderExportFixture
{
protected:
    void SetUp() override
    {
        EncoderExportFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        FFMPEG_EXPORT_TIMINGS& timings = FFMpegExport::Timings();
        timings.ConnectMs = 3000;
        timings.FinishMs = 2000;
        timings.StopFinishMs = 500;
        timings.TerminateMs = 500;
    }
};

TEST_F(FakeEncoderExport, EncoderReceivesEveryFrameInOrder)
{
    UseFakeEncoder();
    Record(20);
    // Y4M is only made by the encoder.
    RunExport(Parameters(EXPORT_CONTAINER_Y4M, 1.0f));
    FakeReport report = Report();
    ASSERT_TRUE(report.connected) << NewLogLines();
    EXPECT_EQ(report.bytes, 20u * 4096);
    EXPECT_EQ(report.hash, RecordedHash(20));
    EXPECT_EQ(acqtest::ReadFile(Scene() / "Cam.y4m"), RecordedHash(20) + "\n");
    EXPECT_FLOAT_EQ(g_Export.MeanProgress(), 1.0f);
    EXPECT_TRUE(ProcessGone(report.pid));
    ASSERT_GE(report.arguments.size(), 13u);
    EXPECT_EQ(report.arguments[11], "-i");
    EXPECT_EQ(report.arguments[12], "tcp://127.0.0.1:5560");
    EXPECT_EQ(report.arguments.back(), "file:" + (Scene() / "Cam.y4m").string());

    // An image sequence at scale 0.3: numbered from the first recorded frame, two digits.
    UseFakeEncoder();
    RunExport(Parameters(EXPORT_CONTAINER_PNG, 0.3f));
    report = Report();
    EXPECT_EQ(report.hash, RecordedHash(20));
    EXPECT_EQ(acqtest::ReadFile(Frames() / "00.png"), RecordedHash(20) + "\n");
    EXPECT_TRUE(ProcessGone(report.pid));
    const std::string log = NewLogLines();
    EXPECT_EQ(CountOf(log, "Exported Camera 1: 20 frames"), 2u) << log;
    EXPECT_EQ(log.find("ERROR: Camera"), std::string::npos) << log;
}

TEST_F(FakeEncoderExport, LocalConnectionOtherThanTheEncoderIsRefused)
{
    // The encoder connects late; another local process gets to the port first.
    UseFakeEncoder("connect-delay = 1500\n");
    Record(20);
    bool refused = false;
    RunExport(Parameters(EXPORT_CONTAINER_Y4M, 1.0f), [&] {
        sockaddr_in port{};
        port.sin_family = AF_INET;
        port.sin_port = htons(5560);
        port.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int rogue = -1;
        for (int attempt = 0; attempt < 100 && rogue < 0; ++attempt)
        {
            rogue = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(rogue, reinterpret_cast<sockaddr*>(&port), sizeof(port)) != 0)
            {
                close(rogue);
                rogue = -1;
                std::this_thread::sleep_for(10ms);
            }
        }
        ASSERT_GE(rogue, 0) << "the export port never listened";
        // The node closes it without sending a byte.
        pollfd wait{rogue, POLLIN, 0};
        char byte = 0;
        refused = poll(&wait, 1, 1000) == 1 && recv(rogue, &byte, 1, 0) == 0;
        close(rogue);
    });
    EXPECT_TRUE(refused);
    const FakeReport report = Report();
    EXPECT_EQ(report.hash, RecordedHash(20));
    EXPECT_TRUE(ProcessGone(report.pid));
    const std::string log = NewLogLines();
    EXPECT_NE(log.find("Camera 1: Refused a connection to the export port from 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("Exported Camera 1: 20 frames"), std::string::npos) << log;
}

TEST_F(FakeEncoderExport, EncoderFailuresAreReportedAndTheEncoderIsReaped)
{
    struct Case
    {
        const char* what;
        const char* settings;
        std::vector<const char*> logged;  // in the node's log
        bool aborted;                     // a running job failed: the export's abort flag
    };
    const Case cases[] = {
        {"dies after two frames",
         "die-after = 8192\n",
         {"Camera 1: Failed to send data to the export tool. Connection lost"},
         true},
        {"exits with 3", "exit = 3\n", {"Camera 1: FFMPEG failed (3)"}, true},
        {"hangs after the end of its input",
         "hang = kill\n",
         {"Camera 1: Failed to terminate FFMPEG", "Camera 1: FFMPEG failed (-9)"},
         true},
        {"never connects",
         "connect = no\n",
         {"Camera 1: Failed to connect to FFMPEG", "Exporting cameras 1 failed"},
         false},
    };
    FFMpegExport::Timings().ConnectMs = 1000;
    FFMpegExport::Timings().FinishMs = 1000;
    Record(300);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        UseFakeEncoder(c.settings);
        const auto start = std::chrono::steady_clock::now();
        RunExport(Parameters(EXPORT_CONTAINER_Y4M, 1.0f));
        EXPECT_LT(std::chrono::steady_clock::now() - start, acqtest::Scaled(20s));
        EXPECT_EQ(g_Export.IsAborted(), c.aborted);
        const FakeReport report = Report();
        EXPECT_TRUE(ProcessGone(report.pid)) << report.pid;
        const std::string log = NewLogLines();
        for (const char* line : c.logged)
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST_F(FakeEncoderExport, FailedEncoderSaysWhyAndLeavesNothingItWrote)
{
    // The fake writes its output file (a video file, or the sequence's first picture) and then logs.
    struct Case
    {
        const char* what;
        uint32_t container;
        float scale;
        const char* settings;
        const char* reported;  // nullptr: the export succeeds
        const char* output;    // the file the fake wrote, in the scene's directory
    };
    const Case cases[] = {
        {"exits with 1 after progress and an error line", EXPORT_CONTAINER_PNG, 0.3f,
         "exit = 1\nstderr = frame=    1 fps=0.0\\rframe=   20 fps=0.0\\r"
         "[image2 @ 0x5] Error opening output files: Invalid argument\\nConversion failed!\\n",
         "Camera 1: FFMPEG failed (1): [image2 @ 0x5] Error opening output files: Invalid argument",
         "Frames/Cam/00.png"},
        {"exits with 0 but could not close its file", EXPORT_CONTAINER_Y4M, 1.0f,
         "stderr = frame=   20 fps=0.0\\rError closing file file:Cam.y4m: No space left on device\\n",
         "Camera 1: FFMPEG failed (0): Error closing file file:Cam.y4m: No space left on device", "Cam.y4m"},
        {"exits with 0 after a warning", EXPORT_CONTAINER_Y4M, 1.0f,
         "stderr = [swscaler @ 0x7] deprecated pixel format used, make sure you did set range correctly\\n", nullptr,
         "Cam.y4m"},
    };
    Record(20);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_Export);
        // An earlier export's pictures: the one the fake overwrites goes with the failure, the other stays.
        fs::create_directories(Frames());
        acqtest::WriteFile(Frames() / "00.png", "earlier");
        acqtest::WriteFile(Frames() / "07.png", "earlier");
        UseFakeEncoder(c.settings);
        RunExport(Parameters(c.container, c.scale));
        const std::string log = NewLogLines();
        EXPECT_EQ(g_Export.IsAborted(), c.reported != nullptr);
        EXPECT_TRUE(ProcessGone(Report().pid));
        const fs::path output = Scene() / c.output;
        if (c.reported)
        {
            EXPECT_NE(log.find(c.reported), std::string::npos) << log;
            EXPECT_FALSE(fs::exists(output)) << output;
        }
        else
        {
            EXPECT_EQ(log.find("FFMPEG failed"), std::string::npos) << log;
            EXPECT_EQ(acqtest::ReadFile(output), RecordedHash(20) + "\n");
        }
        EXPECT_EQ(acqtest::ReadFile(Frames() / "07.png"), "earlier");
    }
}

TEST_F(FakeEncoderExport, StartFailuresLeaveNothingRunning)
{
    Record(5);
    // No encoder program.
    UseEncoder((Root() / "no-such-encoder").string());
    RunExport(Parameters(EXPORT_CONTAINER_Y4M, 1.0f));
    std::string log = NewLogLines();
    EXPECT_NE(log.find("Camera 1: Failed to start FFMPEG (2)"), std::string::npos) << log;

    // mkv goes to the encoder, which has no row for it.
    UseFakeEncoder();
    RunExport(Parameters(EXPORT_CONTAINER_MKV, 1.0f, 4));
    log = NewLogLines();
    EXPECT_NE(log.find("Camera 1: Unknown export format (6 / 4)"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(Root() / "encoder" / "ffmpeg.report"));

    EXPECT_EQ(g_pStatus->GetState(), IDLE);
}

// A socket that listens on 127.0.0.1:port inside the namespace's thread; closed at the end of the scope.
class HeldPort
{
public:
    explicit HeldPort(uint16_t port)
    {
        m_Socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_Held =
            bind(m_Socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(m_Socket, 1) == 0;
    }
    ~HeldPort() { close(m_Socket); }
    bool Held() const { return m_Held; }

private:
    int m_Socket = -1;
    bool m_Held = false;
};

// The slot's port where it is free; where another socket holds it (another node of the machine), a
// port the system gives, which the encoder is told; where there is none, a failure that names the port
// and the system's reason.
TEST_F(FakeEncoderExport, TakenSlotPortGivesTheEncoderAnotherPort)
{
    m_Namespace->Run([&] {
        FFMpegExport listener;
        uint16_t port = 0;
        ASSERT_TRUE(listener.Listen(1, 3, &port));
        EXPECT_EQ(port, 5563);
        listener.End();
    });

    UseFakeEncoder();
    Record(20);
    std::unique_ptr<HeldPort> held;
    m_Namespace->Run([&] { held = std::make_unique<HeldPort>(5560); });
    ASSERT_TRUE(held->Held());
    RunExport(Parameters(EXPORT_CONTAINER_Y4M, 1.0f));
    const FakeReport report = Report();
    ASSERT_GE(report.arguments.size(), 13u);
    const std::string input = report.arguments[12];
    ASSERT_EQ(input.rfind("tcp://127.0.0.1:", 0), 0u) << input;
    const unsigned port = unsigned(std::atoi(input.c_str() + 16));
    EXPECT_NE(port, 5560u) << input;
    EXPECT_NE(port, 0u) << input;
    EXPECT_EQ(report.hash, RecordedHash(20));
    EXPECT_EQ(acqtest::ReadFile(Scene() / "Cam.y4m"), RecordedHash(20) + "\n");
    std::string log = NewLogLines();
    EXPECT_NE(log.find("Camera 1: Export port 5560 is in use; the encoder connects to 127.0.0.1:" +
                       std::to_string(port) + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Exported Camera 1: 20 frames"), std::string::npos) << log;

    // The system has no other port to give: the only one of its range is the one held.
    UseFakeEncoder();
    const fs::path range = "/proc/sys/net/ipv4/ip_local_port_range";
    m_Namespace->Run([&] { acqtest::WriteFile(range, "5560 5560\n"); });
    RunExport(Parameters(EXPORT_CONTAINER_Y4M, 1.0f));
    m_Namespace->Run([&] { held.reset(); });
    log = NewLogLines();
    EXPECT_NE(log.find("Camera 1: Network connectiong to the export module cannot be established (127.0.0.1:5560: "
                       "Address already in use; no other port: Address already in use)"),
              std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(Root() / "encoder" / "ffmpeg.report"));
    EXPECT_EQ(g_pStatus->GetState(), IDLE);

    // A recorded format the encoder has no input for: refused before the encoder starts, and named.
    DeviceDriver::Settings yuv444;
    yuv444.pixelFormat = PIXEL_FORMAT_YUV444;
    yuv444.pixelSize = 24;
    yuv444.paddedSize = 64 * 64 * 3;
    Record(5, yuv444);
    // An H.264 MP4 file at a scale that the stream plugin does not make (0.3) needs the encoder too.
    for (const EXPORT_PARAMETERS& parameters :
         {Parameters(EXPORT_CONTAINER_Y4M, 1.0f), Parameters(EXPORT_CONTAINER_MP4, 0.3f, STREAM_OUTPUT_H264, 1)})
    {
        SCOPED_TRACE(ExportContainerName(parameters.Container));
        RunExport(parameters);
        log = NewLogLines();
        EXPECT_NE(log.find("Camera 1: Recordings with unknown pixel format: YUV444 (15)"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(Root() / "encoder" / "ffmpeg.report"));
        EXPECT_EQ(g_pStatus->GetState(), IDLE);
    }
    // At scale 1 the plugin's encoder makes it (it codes packed 4:4:4 as YUV420P), without the encoder.
    RunExport(Parameters(EXPORT_CONTAINER_MP4, 1.0f, STREAM_OUTPUT_H264, 1));
    log = NewLogLines();
    EXPECT_EQ(log.find("unknown pixel format"), std::string::npos) << log;
    EXPECT_NE(log.find("Exported Camera 1: 5 frames"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(Root() / "encoder" / "ffmpeg.report"));
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
}

TEST_F(FakeEncoderExport, FrameOfAnotherSizeThanTheEncoderReadsStopsTheExport)
{
    // RGB is raw "rgb24" for the encoder (3 bytes a pixel); the stream plugin's frames come out short.
    capturetest::RefHooks hooks;
    ASSERT_TRUE(hooks.SetShortOutput(4096));
    UseFakeEncoder();
    DeviceDriver::Settings rgb;
    rgb.pixelFormat = PIXEL_FORMAT_RGB;
    rgb.paddedSize = 64 * 64 * 3;
    Record(10, rgb);
    RunExport(Parameters(EXPORT_CONTAINER_Y4M, 1.0f));
    const FakeReport report = Report();
    EXPECT_EQ(report.bytes, 0u);
    EXPECT_TRUE(ProcessGone(report.pid));
    const std::string log = NewLogLines();
    EXPECT_NE(log.find("Camera 1: The stream delivered a frame of 8192 bytes, the export tool reads 12288"),
              std::string::npos)
        << log;
}

TEST_F(FakeEncoderExport, StopEndsTheEncoder)
{
    // An encoder that never ends by itself: the stop must end it.
    UseFakeEncoder("hang = kill\nconnect-delay = 200\n");
    Record(50);
    FakeReport report;
    StartExport(Parameters(EXPORT_CONTAINER_Y4M, 1.0f));
    nodetest::WaitUntil([&] { return Report().connected; }, 5s);
    report = Report();
    ASSERT_TRUE(report.connected);
    const auto start = std::chrono::steady_clock::now();
    g_Export.Stop();
    ASSERT_TRUE(g_Export.WaitForJobThread(20000 * acqtest::kSlowdown));
    EXPECT_LT(std::chrono::steady_clock::now() - start, acqtest::Scaled(10s));
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
    EXPECT_TRUE(ProcessGone(report.pid));
    // The encoder was killed after it had written its file: a file it may not have finished goes.
    EXPECT_FALSE(fs::exists(Scene() / "Cam.y4m"));
}

// A stop while the encoder, slower than the feed, still reads: the feed ends on a frame's edge, the
// frames the encoder took are its output, which stays, and the node counts them; nothing failed.
TEST_F(FakeEncoderExport, StopEndsTheFeedOnAFramesEdgeAndKeepsTheOutput)
{
    FFMpegExport::Timings().StopFinishMs = acqtest::Scaled(10000);
    // Frames of 1 MiB, larger than what the connection holds at once, read at some 6 MB/s.
    UseFakeEncoder("read-pause = 10\n");
    DeviceDriver::Settings large;
    large.width = 1024;
    large.height = 1024;
    large.paddedSize = 1024 * 1024;
    Record(200, large);
    StartExport(Parameters(EXPORT_CONTAINER_Y4M, 1.0f));
    // Under way: the encoder reads, and the first progress came.
    ASSERT_TRUE(
        nodetest::WaitUntil([&] { return Report().connected && g_Export.MeanProgress() > 0.0f; }, acqtest::Scaled(30s)))
        << NewLogLines();
    g_Export.Stop();
    ASSERT_TRUE(g_Export.WaitForJobThread(0));
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
    const FakeReport report = Report();
    EXPECT_TRUE(ProcessGone(report.pid));
    const std::string log = NewLogLines();
    EXPECT_EQ(report.bytes % large.paddedSize, 0u) << report.bytes << " bytes: a frame cut off\n" << log;
    const uint64_t frames = report.bytes / large.paddedSize;
    EXPECT_GT(frames, 0u);
    EXPECT_LT(frames, 200u) << "the stop came after the end";
    EXPECT_EQ(report.hash, RecordedHash(static_cast<uint32_t>(frames)));
    EXPECT_EQ(acqtest::ReadFile(Scene() / "Cam.y4m"), report.hash + "\n") << "the stopped export's output stays";
    EXPECT_NE(log.find("Exported Camera 1: " + std::to_string(frames) + " frames"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR: Camera"), std::string::npos) << log;
    EXPECT_FALSE(g_Export.IsAborted());
}

// A stop while a camera's encoder has not connected yet ends that wait at once: the start is given up
// (no error), the camera queued behind it does not start, and no output of either is left.
TEST_F(FakeEncoderExport, StopWhileTheEncoderConnectsStartsNothingAndLeavesNoFile)
{
    const uint32_t delay = acqtest::Scaled(4000);
    UseFakeEncoder("connect-delay = " + std::to_string(delay) + "\n");
    FFMpegExport::Timings().ConnectMs = 3 * delay;
    // Two cameras, one encoder job at a time.
    exporttest::CpuCount cores(8);
    g_Export.SetBudgetForTest(2, 0);
    Record(20);
    RecordDevice(20, [] {
        DeviceDriver::Settings second;
        second.localIndex = 1;
        second.numberedName = true;
        return second;
    }());
    StartExport(Parameters(EXPORT_CONTAINER_Y4M, 1.0f), {}, 0x3);
    ASSERT_TRUE(nodetest::WaitUntil([&] { return Report().pid > 0; }, acqtest::Scaled(30s))) << NewLogLines();
    const auto start = std::chrono::steady_clock::now();
    g_Export.Stop();
    const auto took = std::chrono::steady_clock::now() - start;
    g_Export.SetBudgetForTest(0xFFFFFFFF, 0xFFFFFFFF);
    ASSERT_TRUE(g_Export.WaitForJobThread(0));
    EXPECT_LT(took, std::chrono::milliseconds(delay / 2)) << "the stop waited for the encoder to connect";
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
    const FakeReport report = Report();
    EXPECT_FALSE(report.connected);
    EXPECT_TRUE(ProcessGone(report.pid));
    const std::string log = NewLogLines();
    EXPECT_EQ(log.find("Exporting cameras"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR: Camera"), std::string::npos) << log;
    for (const auto& entry : fs::recursive_directory_iterator(m_Export))
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}
}  // namespace
