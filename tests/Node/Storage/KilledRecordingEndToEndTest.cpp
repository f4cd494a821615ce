// A node killed (SIGKILL) while it records an emulated camera, raw or compressed through the camera
// stream plugin (JPEG, H.264, H.265 in MP4 files), then started again: it repairs the recording at its
// start and keeps every frame it had taken in a second before the kill. The kill comes a second after
// the node's telemetry counts 2.5 s of frames; the compressed kinds also at 10 fps and at 2 fps (5 s
// of frames), where an encoder that kept back a number of pictures rather than a quarter of a second
// of them would lose seconds. What a user would check judges it:
// the media list and information, playback and a PNG export through the node, rec-info, ffprobe and
// a silent ffmpeg decode of the MP4 file; and the node records again. A node stopped by SIGTERM or
// SIGINT instead closes its recording, which then needs no repair.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CompressedMediaEndToEnd.h"
#include "Copied.h"
#include "EmulatorTimecodeReader.h"
#include "Mp4TestSupport.h"
#include "Node/Storage/Read/StorageRead.h"

namespace
{

using namespace e2e;
using storagetest::ByTitle;
using storagetest::FrameBuffer;
using storagetest::ReadBytes;
using storagetest::ReadDeviceHeader;
using storagetest::WrittenRecords;

struct KillCase
{
    const char* title;
    std::vector<std::string> options;  // acqctl recording-start options
    const char* codec;                 // ffprobe's codec name; "" for raw frames
    bool exported;                     // the node exports it (it never exports H.264 or H.265 recordings)
    const char* frameRate;             // the camera's, as param-set takes it
    double secondsTaken;               // of frames the node has taken in a second before the kill
};

void PrintTo(const KillCase& c, std::ostream* out)
{
    *out << c.title;
}

const std::vector<std::string> kJpeg = {"--compression", "jpeg", "--level", "medium", "--container", "mp4"};
const std::vector<std::string> kH264 = {"--compression", "h264", "--level", "medium", "--container", "mp4"};
const std::vector<std::string> kH265 = {"--compression", "h265", "--level", "medium", "--container", "mp4"};
constexpr double kSecondsTaken = 2.5;
// Two frames a second: five seconds of them, ten frames to keep.
constexpr double kSlowSecondsTaken = 5.0;

const KillCase kKillCases[] = {
    {"raw", {}, "", true, "30.0", kSecondsTaken},
    {"jpeg", kJpeg, "mjpeg", true, "30.0", kSecondsTaken},
    {"h264", kH264, "h264", false, "30.0", kSecondsTaken},
    {"h265", kH265, "hevc", false, "30.0", kSecondsTaken},
    {"jpeg_10fps", kJpeg, "mjpeg", true, "10.0", kSecondsTaken},
    {"h264_10fps", kH264, "h264", false, "10.0", kSecondsTaken},
    {"h265_10fps", kH265, "hevc", false, "10.0", kSecondsTaken},
    {"jpeg_2fps", kJpeg, "mjpeg", true, "2.0", kSlowSecondsTaken},
    {"h264_2fps", kH264, "h264", false, "2.0", kSlowSecondsTaken},
    {"h265_2fps", kH265, "hevc", false, "2.0", kSlowSecondsTaken},
};

constexpr double kLoopFrameRate = 30.0;

// The frames that media-info counts for camera 1 ("N frames of S bytes").
uint64_t ListedFrames(const std::string& mediaInfo)
{
    std::smatch match;
    return std::regex_search(mediaInfo, match, std::regex("device 1: \"[^\"]*\", ([0-9]+) frames of"))
               ? std::stoull(match[1])
               : 0;
}

// Camera 1's frames taken in by the node as its latest periodic telemetry packet that acqctl stream
// printed counts them (the frames numbered less those lost); 0 before the first. The final packet,
// whose free buffers are "-", is left aside.
uint64_t TakenIn(const std::string& stream)
{
    static const std::regex camera("\n  camera 1: frames ([0-9]+), lost ([0-9]+), other [0-9]+, free buffers [0-9]+,");
    uint64_t taken = 0;
    for (std::sregex_iterator it(stream.begin(), stream.end(), camera), end; it != end; ++it)
    {
        const uint64_t numbered = std::stoull((*it)[1].str()), lost = std::stoull((*it)[2].str());
        taken = numbered > lost ? numbered - lost : 0;
    }
    return taken;
}

// The records name the camera's frames 0, 1, ... `taken` - 1 one after the other, then later frames
// only (the camera stamps frame n with n frame periods of its clock). Not every later frame need be
// there: an encoder with B-frames writes a picture before one shown ahead of it, which the kill may
// leave unwritten.
::testing::AssertionResult FramesFromTheFirstOn(const std::vector<DATA_TS>& records, uint64_t ticksPerSecond,
                                                double frameRate, uint64_t taken)
{
    const uint64_t step = static_cast<uint64_t>(static_cast<double>(ticksPerSecond) / frameRate);
    if (step == 0)
        return ::testing::AssertionFailure() << ticksPerSecond << " ticks a second at " << frameRate << " frames";
    for (size_t r = 0; r < records.size(); ++r)
    {
        const uint64_t timestamp = Copied(records[r].Timestamp), frame = timestamp / step;
        if (r < taken ? frame != r : frame < taken)
            return ::testing::AssertionFailure() << "record " << r << " of " << records.size() << " is frame " << frame
                                                 << " (timestamp " << timestamp << "), " << taken << " taken in";
    }
    return ::testing::AssertionSuccess();
}

// Files with the extension anywhere below the directory.
size_t CountFiles(const fs::path& directory, const std::string& extension)
{
    size_t count = 0;
    if (fs::exists(directory))
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory))
            count += entry.is_regular_file() && entry.path().extension() == extension;
    return count;
}

class KilledRecordingBase : public storagetest::CompressedMediaEndToEnd
{
protected:
    // Kills the node and waits for it to end.
    void KillNode()
    {
        m_Node->Signal(SIGKILL);
        EXPECT_EQ(m_Node->WaitForExit(kExitWait), -2 - SIGKILL);
    }

    // acqctl stream reading the node's data stream, where the node's telemetry comes once a second
    // while it records; the node's end (kill or signal) ends it.
    e2e::ClusterProcess& ReadTelemetry() { return StartAcqctlStream({"1", "0", std::to_string(600 * kSlowdown)}); }

    // Waits (bounded) until the node's telemetry counts `minimum` frames of camera 1 taken in, then
    // lets a second pass: whatever comes next (the kill, the signal) comes at least a second after
    // the node took the count. The frames the node kept are judged by its own count rather than by
    // the frame rate times the time: on a busy machine the camera and the node run late and fewer
    // frames come than the clock would say, though none is lost. The count taken.
    uint64_t TakenInASecondAgo(e2e::ClusterProcess& telemetry, uint64_t minimum)
    {
        uint64_t taken = 0;
        EXPECT_TRUE(e2e::WaitUntil([&] { return (taken = TakenIn(telemetry.Output())) >= minimum; }, 60s * kSlowdown))
            << "the node took in " << taken << " frames, not " << minimum << ":\n"
            << telemetry.Output();
        // The second the promise leaves the node, not a wait for anything.
        std::this_thread::sleep_for(1s);
        return taken;
    }

    // The one-node cluster, its camera powered on at 30 frames per second, recording with the
    // acqctl recording-start options: the recording becomes the scene under test.
    void StartRecordingAt30(const std::vector<std::string>& options)
    {
        StartOneNodeCluster();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(PowerOnWithAcqctl({1}));
        SetFrameRate("30.0");
        ASSERT_FALSE(HasFatalFailure());
        int code = 0;
        std::string out;
        const std::string ids = StartRecordingWithAcqctl(options, &code, &out);
        ASSERT_EQ(code, 0) << out;
        ASSERT_FALSE(ids.empty()) << out;
        SetScene(ids);
    }

    // Starts the node again: IDLE, the recording repaired at its start (logged once), listed whole.
    void RestartRepairs(const std::string& killed)
    {
        StartNode(1);
        ASSERT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 1)) << "the restarted node did not report IDLE";
        ASSERT_TRUE(NodeLogShows(1, "was not finished: repaired, ")) << NodeLog(1);
        const std::string log = NodeLog(1);
        const std::string repaired = "Camera 1: Recording " + Scene(m_Disk).string() + " was not finished: repaired, ";
        EXPECT_EQ(CountOf(log, repaired), 1u) << log;
        EXPECT_EQ(CountOf(log, "cannot be repaired"), 0u) << log;
        int code = 0;
        std::string out = Acqctl({"media-list", "recording"}, &code);
        EXPECT_EQ(code, 0) << out;
        EXPECT_TRUE(Has(out, "flags 0x00000000  id " + killed)) << out;
        EXPECT_EQ(CountOf(out, "flags 0x80000000"), 0u) << out;
        out = Acqctl({"rec-info", Scene(m_Disk).string()}, &code);
        EXPECT_EQ(code, 0) << out;
        EXPECT_TRUE(Has(out, "1 device(s), all checks passed")) << out;
    }

    // Reads camera 1's recording with the node's reader in this process, frame after frame, to its
    // end; `check` judges each (its place in the reading and the bytes read). The frames read.
    uint64_t ReadWithTheNodesReader(uint64_t frames, uint32_t frameSize,
                                    const std::function<void(uint64_t, const FRAME_DESC&)>& check)
    {
        storagetest::OwnNodeGlobals globals;
        StorageRead reader;
        Buffer meta;
        const MEDIA_ID id = SceneId();
        if (!globals.Ready() ||
            !reader.OpenMedia(&id, g_Config.GetClusterTopology(), CAPTURE_DEVICE_TYPE__CAMERA, 1, &meta, false) ||
            !reader.OpenDataAndTSFiles(false) || reader.RequestRange(0, ~0ull, 0, false, false, false) != 1)
        {
            ADD_FAILURE() << "the recording cannot be read: " << storagetest::LastErrorText();
            return 0;
        }
        EXPECT_FALSE(reader.IsUnfinished());
        FrameBuffer buffer(frameSize);
        uint64_t read = 0;
        int result = 1;
        for (; read <= frames; ++read)
        {
            FRAME_DESC frame;
            frame.data = buffer.data();
            frame.framesInBuffer = 1;
            frame.paddedFrameSize = frameSize;
            result = reader.ReadNextFrame(&frame, 0, nullptr, nullptr, nullptr);
            if (result != 1)
                break;
            if (!reader.WaitTillFrameReady(0))
            {
                ADD_FAILURE() << "frame " << read << ": " << storagetest::LastErrorText();
                break;
            }
            check(read, frame);
        }
        EXPECT_EQ(result, 0) << "the reading ends with the recording";
        return read;
    }

    // Plays the whole recording of camera 1 through the node to acqctl stream: the frames it delivered.
    size_t FramesPlayed(uint64_t frames, uint64_t lastTimestamp)
    {
        constexpr uint64_t kRequest = 47;
        ClusterProcess& stream = StartAcqctlStream({"1", std::to_string(frames + 1), "120"});
        int code = -1;
        std::string out = Acqctl({"playback-start", "recording", Id()}, &code);
        EXPECT_EQ(code, 0) << out;
        // Paced, so that the client's stream keeps up with the display stream; a paced frame is skipped
        // once the client lags four periods behind, so the period leaves room for a busy machine.
        const std::string period = std::to_string(50 * kSlowdown);
        out = Acqctl({"playback", "1,0," + std::to_string(lastTimestamp + 1) + ",0,create," + period + "," +
                                      std::to_string(kRequest)},
                     &code);
        EXPECT_EQ(code, 0) << out;
        EXPECT_EQ(stream.WaitForExit(120s), 0) << stream.Output();
        size_t played = 0;
        bool ended = false;
        std::istringstream lines(stream.Output());
        for (std::string line; std::getline(lines, line);)
        {
            if (line.find("frame type 0 device 1 stream " + std::to_string(kRequest) + " ") != 0)
                continue;
            if (line.find("(end of request)") != std::string::npos)
                ended = true;
            else
                ++played;
        }
        EXPECT_TRUE(ended) << stream.Output();
        out = Acqctl({"playback-stop"}, &code);
        EXPECT_EQ(code, 0) << out;
        return played;
    }
};

class KilledRecording : public KilledRecordingBase, public ::testing::WithParamInterface<KillCase>
{
protected:
    void SetUp() override { SetUpCompressedCluster(Compressed(), "320, 256, 8, Mono"); }

    bool Compressed() const { return GetParam().codec[0] != 0; }
    fs::path DataFile() const { return Scene(m_Disk) / (Compressed() ? "camera.data.1.mp4" : "camera.data.1"); }
};

TEST_P(KilledRecording, RestartRepairsItAndKeepsTheFramesUpToASecondBeforeTheKill)
{
    const KillCase& c = GetParam();
    const double frameRate = std::stod(c.frameRate);
    // A finished recording first: the restart leaves it as it is.
    RecordWithNode(1, c.frameRate, static_cast<size_t>(frameRate), c.options);
    ASSERT_FALSE(HasFatalFailure());
    const std::string earlier = Id();

    int code = 0;
    std::string out;
    const std::string killed = StartRecordingWithAcqctl(c.options, &code, &out);
    ASSERT_EQ(code, 0) << out;
    ASSERT_FALSE(killed.empty()) << out;
    SetScene(killed);
    e2e::ClusterProcess& telemetry = ReadTelemetry();
    const uint64_t taken = TakenInASecondAgo(telemetry, static_cast<uint64_t>(std::ceil(frameRate * c.secondsTaken)));
    KillNode();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(taken, static_cast<uint64_t>(2 * frameRate)) << "two seconds of frames to keep at the least";

    // Restarted: the killed recording repaired, the earlier one left as it was.
    RestartRepairs(killed);
    ASSERT_FALSE(HasFatalFailure());
    out = Acqctl({"media-list", "recording"}, &code);
    EXPECT_TRUE(Has(out, "flags 0x00000000  id " + earlier)) << out;

    // The files as a finished recording's: metadata of 332 + 68 bytes counting every record, the data
    // file ending with the last whole frame (or the MP4 index).
    const DEVICE_METADATA_HEADER header = ReadDeviceHeader(Scene(m_Disk) / "camera.meta.1");
    const std::vector<DATA_TS> records = WrittenRecords(Scene(m_Disk) / "camera.ts.1");
    const uint64_t frames = header.Frames;
    EXPECT_GE(frames, taken) << "frames taken in up to a second before the kill are lost";
    EXPECT_EQ(records.size(), frames);
    EXPECT_TRUE(FramesFromTheFirstOn(records, header.TicksPerSecond, frameRate, taken));
    EXPECT_EQ(fs::file_size(Scene(m_Disk) / "camera.meta.1"), 332u + 68u);
    EXPECT_EQ(fs::file_size(Scene(m_Disk) / "camera.ts.1"), frames * sizeof(DATA_TS));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(Copied(header.FirstTimestamp), Copied(records.front().Timestamp));
    EXPECT_EQ(Copied(header.LastTimestamp), Copied(records.back().Timestamp));
    out = Acqctl({"media-info", "recording", Id()}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(ListedFrames(out), frames) << out;

    if (Compressed())
    {
        ExpectWholeMp4(DataFile(), c.codec, frames);
        uint32_t largest = 0;
        for (const DATA_TS& record : records)
            largest = std::max<uint32_t>(largest, Copied(record.FrameBytes));
        EXPECT_EQ(Copied(header.FrameSize), largest);
        EXPECT_GT(uint64_t{header.DataStart}, 0u);
        const mp4test::ToolRun decode =
            mp4test::RunTool({"ffmpeg", "-v", "error", "-i", DataFile().string(), "-f", "null", "-"});
        EXPECT_EQ(decode.exitCode, 0);
        EXPECT_EQ(decode.out + decode.err, "");
    }
    else
    {
        EXPECT_EQ(fs::file_size(DataFile()), frames * header.FrameSize);
        // The node's reader in this process delivers every frame with the bytes of its place.
        const std::vector<uint8_t> data = ReadBytes(DataFile());
        const uint32_t frameSize = header.FrameSize;
        const uint64_t read = ReadWithTheNodesReader(frames, frameSize, [&](uint64_t k, const FRAME_DESC& frame) {
            ASSERT_LT(k, frames);
            EXPECT_EQ(frame.frameNumber, k);
            EXPECT_EQ(frame.timestamp, Copied(records[k].Timestamp));
            const uint64_t at = frame.frameNumber * frameSize;
            ASSERT_LE(at + frameSize, data.size());
            EXPECT_TRUE(std::equal(frame.data, frame.data + frameSize, data.begin() + static_cast<ptrdiff_t>(at)))
                << "frame " << k;
        });
        EXPECT_EQ(read, frames);
    }

    // Through the node: playback delivers every frame, an export to PNG writes one picture each (or
    // is refused as for any recording of its kind).
    EXPECT_EQ(FramesPlayed(frames, header.LastTimestamp), frames);
    const fs::path exported = NewDirectory("exported");
    out = Acqctl({"export", "recording", Id(), exported.string(), "0", "3600000000", "1", "png"}, &code);
    if (c.exported)
    {
        EXPECT_EQ(code, 0) << out;
        EXPECT_TRUE(Has(out, "progress 100.0%")) << out;
        EXPECT_EQ(CountFiles(exported, ".png"), frames) << out;
    }
    else
    {
        EXPECT_EQ(code, 1) << out;
        EXPECT_TRUE(Has(out, "Camera 1: Export from compressed recordings are not supported in this version")) << out;
    }

    // And it records again.
    ASSERT_TRUE(PowerOnWithAcqctl({1}));
    std::string failure;
    const std::string next = RecordWithAcqctl(CamerasOn(m_Disk, 1), 10, c.options, 1, &failure);
    ASSERT_FALSE(next.empty()) << failure;
    out = Acqctl({"rec-info", (m_Disk / next).string()}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "1 device(s), all checks passed")) << out;
}

INSTANTIATE_TEST_SUITE_P(Formats, KilledRecording, ::testing::ValuesIn(kKillCases), ByTitle());

// A node stopped by SIGTERM or SIGINT while it records, as a service manager or a user's Ctrl-C stops
// it: it closes the recording as a stop does and ends as QUIT does ("Graceful quit", exit code 10);
// started again, it repairs nothing. The files are a finished recording's, with every frame taken in
// up to a second before the signal.
struct SignalCase
{
    const char* title;
    std::vector<std::string> options;  // acqctl recording-start options
    const char* codec;                 // ffprobe's codec name; "" for raw frames
    int signal;
};

void PrintTo(const SignalCase& c, std::ostream* out)
{
    *out << c.title;
}

const SignalCase kSignalCases[] = {
    {"raw_sigterm", {}, "", SIGTERM},
    {"jpeg_sigint", kJpeg, "mjpeg", SIGINT},
    {"h265_sigterm", kH265, "hevc", SIGTERM},
};

class SignalledRecording : public KilledRecordingBase, public ::testing::WithParamInterface<SignalCase>
{
protected:
    void SetUp() override { SetUpCompressedCluster(GetParam().codec[0] != 0, "320, 256, 8, Mono"); }
};

TEST_P(SignalledRecording, EndsTheNodeAsQuitDoesAndNeedsNoRepair)
{
    const SignalCase& c = GetParam();
    const bool compressed = c.codec[0] != 0;
    constexpr double kFrameRate = 30.0;
    StartRecordingAt30(c.options);
    ASSERT_FALSE(HasFatalFailure());
    e2e::ClusterProcess& telemetry = ReadTelemetry();
    const uint64_t taken = TakenInASecondAgo(telemetry, static_cast<uint64_t>(kFrameRate * kSecondsTaken));
    ASSERT_FALSE(HasFatalFailure());
    m_Node->Signal(c.signal);
    EXPECT_EQ(m_Node->WaitForExit(kExitWait * kSlowdown), 10) << m_Node->Output();
    EXPECT_TRUE(NodeLogShows(1, "Graceful quit")) << NodeLog(1);

    // The files as the stop left them: metadata counting every record, the data file ending with the
    // last whole frame (or the MP4 index).
    const fs::path scene = Scene(m_Disk);
    const fs::path data = scene / (compressed ? "camera.data.1.mp4" : "camera.data.1");
    const DEVICE_METADATA_HEADER header = ReadDeviceHeader(scene / "camera.meta.1");
    const std::vector<DATA_TS> records = WrittenRecords(scene / "camera.ts.1");
    const uint64_t frames = header.Frames;
    EXPECT_GE(frames, taken) << "frames taken in up to a second before the signal are lost";
    EXPECT_EQ(records.size(), frames);
    EXPECT_TRUE(FramesFromTheFirstOn(records, header.TicksPerSecond, kFrameRate, taken));
    EXPECT_EQ(fs::file_size(scene / "camera.ts.1"), frames * sizeof(DATA_TS));
    if (compressed)
        ExpectWholeMp4(data, c.codec, frames);
    else
        EXPECT_EQ(fs::file_size(data), frames * header.FrameSize);

    // Started again: nothing to repair, the recording listed as finished and whole.
    int code = 0;
    StartNode(1);
    ASSERT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 1)) << "the restarted node did not report IDLE";
    EXPECT_EQ(CountOf(NodeLog(1), "was not finished"), 0u) << NodeLog(1);
    std::string out = Acqctl({"media-list", "recording"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "flags 0x00000000  id " + Id())) << out;
    out = Acqctl({"media-info", "recording", Id()}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(ListedFrames(out), frames) << out;
    out = Acqctl({"rec-info", scene.string()}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "1 device(s), all checks passed")) << out;
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalledRecording, ::testing::ValuesIn(kSignalCases), ByTitle());

// Loop recordings of a camera wide enough for the emulator's timecode line at 30 frames per second.
class KilledLoopRecording : public KilledRecordingBase
{
protected:
    static constexpr unsigned kWidth = 768;
    static constexpr unsigned kHeight = 256;
    void SetUp() override { SetUpCompressedCluster(false, "768, 256, 8, Mono"); }
};

// A loop recording with a ring of 2 s, waiting for its trigger, killed a second after the node has
// taken in 3 s of frames (the ring has wrapped), then started again: the node repairs it at its start
// and keeps the ring as it was on the disk a second before the kill: the frames of the ring then,
// oldest first, each record on the data of the frame it names (the timecode each picture shows says
// which), the newest no older than the last the node had taken in a second before the kill.
TEST_F(KilledLoopRecording, RestartKeepsTheRingUpToASecondBeforeTheKill)
{
    constexpr uint64_t kRingFrames = 60;
    StartRecordingAt30({"--triggered", "2", "0.5"});
    ASSERT_FALSE(HasFatalFailure());
    const std::string killed = Id();
    e2e::ClusterProcess& telemetry = ReadTelemetry();
    const uint64_t taken = TakenInASecondAgo(telemetry, static_cast<uint64_t>(3 * kLoopFrameRate));
    KillNode();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(taken, kRingFrames) << "the ring has wrapped";

    RestartRepairs(killed);
    ASSERT_FALSE(HasFatalFailure());

    const DEVICE_METADATA_HEADER header = ReadDeviceHeader(Scene(m_Disk) / "camera.meta.1");
    const std::vector<DATA_TS> records = storagetest::ReadRecords(Scene(m_Disk) / "camera.ts.1");
    const std::vector<uint8_t> data = ReadBytes(Scene(m_Disk) / "camera.data.1");
    const uint64_t frames = header.Frames, ticksPerSecond = header.TicksPerSecond, frameSize = header.FrameSize;
    ASSERT_EQ(frameSize, kWidth * kHeight);
    ASSERT_EQ(records.size(), frames);
    ASSERT_FALSE(records.empty());
    // At most the frames written in the last second are missing of the ring.
    EXPECT_LE(frames, kRingFrames);
    EXPECT_GE(frames + 31, kRingFrames);
    EXPECT_EQ(fs::file_size(Scene(m_Disk) / "camera.meta.1"), 332u + 68u);
    const uint64_t step = ticksPerSecond / 30;
    ASSERT_GT(step, 0u);
    const uint64_t first = records.front().Timestamp / step;
    EXPECT_GE(records.back().Timestamp / step + 1, taken) << "frames taken in up to a second before the kill are lost";
    for (size_t r = 0; r < records.size(); ++r)
    {
        SCOPED_TRACE("record " + std::to_string(r));
        const DATA_TS& record = records[r];
        EXPECT_EQ(record.Timestamp / step, first + r) << "the ring's frames follow each other";
        EXPECT_EQ(record.GetDataOffset(), record.GetFrameIndex() * frameSize);
        ASSERT_LE(record.GetDataOffset() + frameSize, data.size());
        EXPECT_EQ(acqtest::ShownEmulatorTimecode(data.data() + record.GetDataOffset(), kWidth, kHeight, 30.0f),
                  acqtest::EmulatorTimecode(first + r, 30.0f));
    }
    int code = 0;
    std::string out = Acqctl({"media-info", "recording", Id()}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(ListedFrames(out), frames) << out;

    // The node's reader in this process delivers each frame with the picture of its record.
    const uint64_t read =
        ReadWithTheNodesReader(frames, static_cast<uint32_t>(frameSize), [&](uint64_t k, const FRAME_DESC& frame) {
            ASSERT_LT(k, frames);
            EXPECT_EQ(frame.timestamp, Copied(records[k].Timestamp));
            EXPECT_EQ(acqtest::ShownEmulatorTimecode(frame.data, kWidth, kHeight, 30.0f),
                      acqtest::EmulatorTimecode(first + k, 30.0f))
                << "frame " << k;
        });
    EXPECT_EQ(read, frames);

    // Playback through the node delivers every frame.
    EXPECT_EQ(FramesPlayed(frames, header.LastTimestamp), frames);
}

}  // namespace
