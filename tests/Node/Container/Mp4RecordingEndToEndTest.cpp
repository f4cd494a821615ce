// Compressed recordings made by AcqNode end to end: one emulated camera through the camera stream
// plugin libstream_ref records 2 s as JPEG, H.264 and H.265 in MP4 files (recording-start through
// acqctl). ffprobe and ffmpeg judge each file against what the node recorded (the .meta header and
// the timestamp records), and the parameter sets that the container information points at, read
// back with the node's reader, parse with the project's parsers to ffprobe's profile and level. And a
// node started on one processor keeps every thread there while it records H.265.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <set>
#include <thread>

#include "FfmpegTools.h"
#include "MediaCommandsEndToEnd.h"
#include "Mp4TestSupport.h"
#include "ProcessorMask.h"
#include "Node/Storage/Read/StorageRead.h"
#include "codecinfo/H264Parser.h"

namespace
{

using namespace e2e;
using mp4test::Bytes;
using mp4test::CompactRecords;
using mp4test::RunTool;
using storagetest::ByTitle;
using storagetest::ReadDeviceHeader;
using storagetest::WrittenRecords;

struct CodecCase
{
    const char* title;
    const char* compression;  // acqctl's --compression
    const char* codecName;    // ffprobe's codec_name
    bool video;               // H.264 or H.265: parameter sets out of band, groups of pictures
    bool hevc;
    uint32_t keyFramePeriod;
};

void PrintTo(const CodecCase& c, std::ostream* out)
{
    *out << c.title;
}

const CodecCase kCodecCases[] = {
    {"jpeg", "jpeg", "mjpeg", false, false, 1},
    {"h264", "h264", "h264", true, false, 10},
    {"h265", "h265", "hevc", true, true, 10},
};

// ffprobe's profile name of an H.264 or H.265 sequence parameter set's profile.
std::string ProfileName(const H264SPS& sps)
{
    static const std::map<int, std::string> kNames = {{77, "Main"},        {88, "Extended"},
                                                      {100, "High"},       {110, "High 10"},
                                                      {122, "High 4:2:2"}, {244, "High 4:4:4 Predictive"}};
    if (sps.profile_idc == 66)
        return sps.constraint_set1_flag ? "Constrained Baseline" : "Baseline";
    const auto found = kNames.find(sps.profile_idc);
    return found == kNames.end() ? std::to_string(sps.profile_idc) : found->second;
}
std::string ProfileName(const H265SPS& sps)
{
    static const std::map<int, std::string> kNames = {
        {1, "Main"}, {2, "Main 10"}, {3, "Main Still Picture"}, {4, "Rext"}};
    const auto found = kNames.find(sps.general_profile_idc);
    return found == kNames.end() ? std::to_string(sps.general_profile_idc) : found->second;
}

// Profile name and level of the sequence parameter set in `sets` (Annex B), {"", 0} when it does not
// parse.
std::pair<std::string, int> ParsedProfileAndLevel(const Bytes& sets, bool hevc)
{
    H264Parser parser;
    parser.SetStream(sets.data(), static_cast<int64_t>(sets.size()));
    for (;;)
    {
        H264NALU avcUnit;
        H265NALU hevcUnit;
        if ((hevc ? parser.AdvanceToNextNALU265(&hevcUnit) : parser.AdvanceToNextNALU264(&avcUnit)) != H26X_PARSE_OK)
            return {"", 0};
        const bool sequenceSet =
            hevc ? hevcUnit.nal_unit_type == H265NALU::kSPS : avcUnit.nal_unit_type == H264NALU::kSPS;
        if (!sequenceSet)
            continue;
        int id = -1;
        if ((hevc ? parser.ParseSPS265(&id) : parser.ParseSPS264(&id)) != H26X_PARSE_OK)
            return {"", 0};
        if (hevc)
            return {ProfileName(*parser.GetSPS265(id)), parser.GetSPS265(id)->general_level_idc};
        return {ProfileName(*parser.GetSPS264(id)), parser.GetSPS264(id)->level_idc};
    }
}

// The time scales of the movie (mvhd) and of the track's media (mdhd), and the media's duration.
struct Durations
{
    uint64_t movieTimescale = 0;
    uint64_t timescale = 0;
    uint64_t duration = 0;
};

Durations ReadDurations(const Bytes& file)
{
    const mp4test::Box tree = mp4test::ParseTree(file.data(), file.size());
    const mp4test::Box* mvhd = tree.Find("moov/mvhd");
    const mp4test::Box* mdhd = tree.Find("moov/trak/mdia/mdhd");
    if (!mvhd || !mdhd)
        return {};
    const uint64_t movieTimescale = mvhd->U(mvhd->bytes[8] == 1 ? 28 : 20, 4);
    if (mdhd->bytes[8] == 1)
        return {movieTimescale, mdhd->U(28, 4), mdhd->U(32, 8)};
    return {movieTimescale, mdhd->U(20, 4), mdhd->U(24, 4)};
}

class Mp4Recording : public storagetest::MediaCommandsEndToEnd, public ::testing::WithParamInterface<CodecCase>
{
protected:
    void SetUp() override
    {
        if (!mp4test::ToolAvailable("ffmpeg") || !mp4test::ToolAvailable("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe judge these files; scripts/deps.sh installs them";
        if (!fs::exists(acqtest::OutputDir() / "libstream_ref.so"))
            GTEST_SKIP() << "the camera stream plugin libstream_ref is not built";
        SetUpMediaCluster(1, "CameraStreamPluginName = \"stream_ref\"\n");
    }

    // The parameter sets at the offsets of the container information, read back through the node's
    // reader, each behind a start code.
    Bytes ParameterSetsFromContainerInformation(bool hevc)
    {
        storagetest::OwnNodeGlobals globals;
        EXPECT_TRUE(globals.Ready()) << storagetest::LastErrorText();
        StorageRead reader;
        Buffer meta;
        const MEDIA_ID id = SceneId();
        if (!reader.OpenMedia(&id, g_Config.GetClusterTopology(), CAPTURE_DEVICE_TYPE__CAMERA, 1, &meta, false) ||
            !reader.OpenDataAndTSFiles(false))
        {
            ADD_FAILURE() << "the reader cannot open the recording: " << storagetest::LastErrorText();
            return {};
        }
        uint8_t raw[32];
        reader.GetContainerSpecificInfo(raw);
        MP4_CONTAINER_INFO info;
        std::memcpy(&info, raw, sizeof(info));
        std::vector<std::pair<uint64_t, uint32_t>> locations;
        // Copies of the packed fields.
        if (hevc)
            locations.push_back({uint64_t{info.VPSOffset}, uint32_t{info.VPSLength}});
        locations.push_back({uint64_t{info.SPSOffset}, uint32_t{info.SPSLength}});
        locations.push_back({uint64_t{info.PPSOffset}, uint32_t{info.PPSLength}});
        Bytes stream;
        for (const auto& [offset, length] : locations)
        {
            EXPECT_GT(length, 0u) << "parameter set at " << offset;
            Bytes set(length);
            if (length == 0 || !reader.ReadContainerData(offset, set.data(), length))
            {
                ADD_FAILURE() << "cannot read " << length << " bytes at " << offset << ": "
                              << storagetest::LastErrorText();
                return {};
            }
            stream.insert(stream.end(), {0, 0, 0, 1});
            stream.insert(stream.end(), set.begin(), set.end());
        }
        return stream;
    }
};

TEST_P(Mp4Recording, FileMatchesTheRecordedFramesForFfprobeAndFfmpeg)
{
    const CodecCase& c = GetParam();
    RecordWithNode(1, "30.0", 60, {"--compression", c.compression, "--level", "medium", "--container", "mp4"});
    ASSERT_FALSE(HasFatalFailure());
    const fs::path file = Scene(m_Disk) / "camera.data.1.mp4";
    ASSERT_TRUE(fs::exists(file)) << file;

    // What the node recorded: one record per frame, each frame at data start + its offset.
    const DEVICE_METADATA_HEADER header = ReadDeviceHeader(Scene(m_Disk) / "camera.meta.1");
    const std::vector<DATA_TS> records = WrittenRecords(Scene(m_Disk) / "camera.ts.1");
    const uint64_t frames = header.Frames;
    ASSERT_EQ(records.size(), frames);
    ASSERT_GT(frames, 2u * c.keyFramePeriod) << "too few frames to show the groups of pictures";
    std::map<uint64_t, uint64_t> recordedSizes;  // position in the file -> bytes
    for (const DATA_TS& record : records)
        recordedSizes[header.DataStart + record.GetDataOffset()] = record.FrameBytes;

    const mp4test::ToolRun stream =
        RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                 "stream=codec_name,profile,level,width,height,nb_frames,duration,time_base", "-of", "compact=p=0",
                 file.string()});
    ASSERT_EQ(stream.exitCode, 0) << stream.err;
    const auto streams = CompactRecords(stream.out);
    ASSERT_EQ(streams.size(), 1u) << stream.out;
    const auto& info = streams[0];
    EXPECT_EQ(info.at("codec_name"), c.codecName) << stream.out;
    EXPECT_EQ(info.at("width"), "640") << stream.out;
    EXPECT_EQ(info.at("height"), "480") << stream.out;
    EXPECT_EQ(info.at("nb_frames"), std::to_string(frames)) << stream.out;
    // The track's edit runs in the movie's time scale (milliseconds): ffprobe's duration is mdhd's to
    // that precision.
    const Durations durations = ReadDurations(mp4test::ReadBytes(file));
    ASSERT_GT(durations.timescale, 0u);
    ASSERT_GT(durations.movieTimescale, 0u);
    EXPECT_EQ(info.at("time_base"), "1/" + std::to_string(durations.timescale)) << stream.out;
    const double mdhdSeconds = double(durations.duration) / double(durations.timescale);
    EXPECT_NEAR(std::stod(info.at("duration")), mdhdSeconds, 1.0 / double(durations.movieTimescale)) << stream.out;
    EXPECT_GT(mdhdSeconds, 1.0) << "a recording of 60 frames at 30 fps";

    // Packets in file order: the recorded sizes at the recorded positions, a key frame opening each
    // group of pictures (frames 1, 11, 21, ... counted from 1).
    const mp4test::ToolRun packets = RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                              "packet=pos,size,flags", "-of", "compact=p=0", file.string()});
    ASSERT_EQ(packets.exitCode, 0) << packets.err;
    std::map<uint64_t, uint64_t> packetSizes;
    std::vector<size_t> keyFrames, expectedKeyFrames;
    const auto list = CompactRecords(packets.out);
    for (size_t k = 0; k < list.size(); ++k)
    {
        packetSizes[std::stoull(list[k].at("pos"))] = std::stoull(list[k].at("size"));
        if (list[k].at("flags").find('K') != std::string::npos)
            keyFrames.push_back(k + 1);
        if (k % c.keyFramePeriod == 0)
            expectedKeyFrames.push_back(k + 1);
    }
    EXPECT_EQ(list.size(), frames);
    EXPECT_EQ(packetSizes, recordedSizes);
    EXPECT_EQ(keyFrames, expectedKeyFrames);

    const mp4test::ToolRun decode = RunTool({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"});
    EXPECT_EQ(decode.exitCode, 0);
    EXPECT_EQ(decode.out + decode.err, "");

    if (!c.video)
    {
        uint8_t zero[32] = {};
        EXPECT_EQ(std::memcmp(header.ContainerInfo, zero, sizeof(MP4_CONTAINER_INFO)), 0)
            << "JPEG has no parameter sets";
        return;
    }
    const Bytes sets = ParameterSetsFromContainerInformation(c.hevc);
    ASSERT_FALSE(sets.empty());
    const auto [profile, level] = ParsedProfileAndLevel(sets, c.hevc);
    EXPECT_EQ(profile, info.at("profile")) << stream.out;
    EXPECT_EQ(std::to_string(level), info.at("level")) << stream.out;
}

// A thread's status file, as much of it as could be read: empty once the thread has ended.
std::string ReadThreadStatus(const std::string& path)
{
    std::string text;
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return text;
    char chunk[4096];
    for (size_t got; (got = std::fread(chunk, 1, sizeof(chunk), file)) > 0;)
        text.append(chunk, got);
    std::fclose(file);
    return text;
}

// The processors each thread of process `pid` may run on, as /proc lists them ("3", "0-7"), by
// thread: "<name> <thread id>: <list>" for every thread whose list is not `expected`.
void FindThreadsOutside(pid_t pid, const std::string& expected, std::set<std::string>* outside)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = opendir(tasks.c_str());
    if (!directory)
        return;
    while (const dirent* entry = readdir(directory))
    {
        if (entry->d_name[0] == '.')
            continue;
        const std::string status = ReadThreadStatus(tasks + "/" + entry->d_name + "/status");
        std::string name, list;
        size_t at = status.find("Name:\t");
        if (at != std::string::npos)
            name = status.substr(at + 6, status.find('\n', at) - at - 6);
        at = status.find("Cpus_allowed_list:\t");
        if (at == std::string::npos)
            continue;  // the thread ended while it was read
        list = status.substr(at + 19, status.find('\n', at) - at - 19);
        if (list != expected)
            outside->insert(name + " " + entry->d_name + ": " + list);
    }
    closedir(directory);
}

class PinnedNodeRecording : public storagetest::MediaCommandsEndToEnd
{
protected:
    void SetUp() override
    {
        if (!fs::exists(acqtest::OutputDir() / "libstream_ref.so"))
            GTEST_SKIP() << "the camera stream plugin libstream_ref is not built";
        SetUpMediaCluster(1, "CameraStreamPluginName = \"stream_ref\"\n");
    }
};

// libx265 places the threads of its pool on every processor of the machine's memory node unless the
// plugin keeps them on the node's: a node started on one processor records H.265 while each of its
// threads is read, again and again, from its first to its last frame.
TEST_F(PinnedNodeRecording, EveryThreadOfTheNodeStaysOnItsProcessorWhileItRecordsH265)
{
    const acqtest::ProcessorMasks masks;
    ASSERT_GE(masks.first, 0);
    if (masks.count < 2)
        GTEST_SKIP() << "one processor: no mask smaller than the machine";
    const int processor = masks.first;
    {
        // The node takes the mask of the thread that starts it.
        const acqtest::ScopedAffinity affinity(masks.one);
        ASSERT_TRUE(affinity.ok());
        StartOneNodeCluster();
    }
    ASSERT_FALSE(HasFatalFailure());
    const pid_t node = m_Node->Pid();
    // Reads every thread's placement until stopped, also when an assertion ends the test early.
    struct PlacementReader
    {
        std::atomic<bool> done{false};
        std::set<std::string> outside;
        std::thread thread;
        void Stop()
        {
            done.store(true);
            if (thread.joinable())
                thread.join();
        }
        ~PlacementReader() { Stop(); }
    } reader;
    reader.thread = std::thread([&reader, node, processor] {
        while (!reader.done.load())
        {
            FindThreadsOutside(node, std::to_string(processor), &reader.outside);
            std::this_thread::sleep_for(2ms);
        }
    });
    ASSERT_TRUE(PowerOnWithAcqctl({1}));
    SetFrameRate("30.0");
    ASSERT_FALSE(HasFatalFailure());
    std::string failure;
    const std::string ids = RecordWithAcqctl(CamerasOn(m_Disk, 1), 60, {"--compression", "h265"}, 1, &failure);
    ASSERT_FALSE(ids.empty()) << failure;
    SetScene(ids);
    EXPECT_TRUE(fs::exists(Scene(m_Disk) / "camera.meta.1"));
    reader.Stop();
    const std::set<std::string>& outside = reader.outside;
    std::string listed;
    for (const std::string& thread : outside)
        listed += "\n  " + thread;
    EXPECT_TRUE(outside.empty()) << "threads of the node beyond processor " << processor << ":" << listed;
}

INSTANTIATE_TEST_SUITE_P(Codecs, Mp4Recording, ::testing::ValuesIn(kCodecCases), ByTitle());

}  // namespace
