// A recording (JPEG in an MP4 file unless a case says otherwise) whose files are damaged one at a
// time (emptied, cut, overwritten with noise, a count or a frame size raised past what the files
// hold, an MP4 index moved or cut): every media request that meets the damage answers with its
// reason, none answers with a body the client cannot read, and the node stays up to answer the next.
// What the node reports is what it delivers: the media information counts the frames that playback
// plays (H.264 and H.265 ones ffmpeg's pictures of the recording), and its last timestamp and the
// scene's listed duration are those of the frames held. Parameter sets whole in form but wrong in
// content decode no frame: none is counted, and ffmpeg decodes none either. A first frame damaged with
// its sets whole counts none on a node that opened the same recording whole before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "MediaRecords.h"
#include "Node/Storage/Container/MediaContainer_MP4.h"
#include "RecordedScene.h"

#include "CompressedMediaEndToEnd.h"

namespace
{

using namespace e2e;
using storagetest::ByTitle;

enum class Damage
{
    Empty,
    Cut,                 // to `size` bytes
    Noise,               // the same size of pseudo-random bytes
    CutBeforeIndex,      // `size` bytes of frames cut out before the MP4 index, which stays whole
    FramesAdded,         // the metadata's frame count raised by `size` (0: set to 0, as before the finish)
    RecordPastData,      // timestamp record `size` names a frame that reaches past the data file
    IndexAfterPart,      // `size` % of the media data kept, the MP4 index moved up behind it
    IndexCut,            // the data file cut `size` bytes into its MP4 index (0: the index gone)
    SpsByteInverted,     // byte `size` of the first SPS in the MP4 index inverted, every box whole
    FirstFrameInverted,  // frame 0 inverted after its first `size` bytes, the sets whole
};

// Recordings other than the JPEG one in an MP4 file.
enum class Kind
{
    Jpeg,
    H264,
    H265,
    Raw,
};

bool Decoded(Kind kind)
{
    return kind == Kind::H264 || kind == Kind::H265;
}

// What a request answers: acqctl's exit code and a part of its output ("" for none).
struct Answer
{
    int code;
    const char* says;
};

struct DamageCase
{
    const char* title;
    const char* file;  // relative to the scene directory
    Damage damage;
    size_t size;
    Answer list, info, playback, exported;
    Kind kind = Kind::Jpeg;
    // Frames the media information reports after the damage: -1 as many as before it, kHeldBytes
    // those whose bytes (and those of every frame stored before them) are left.
    int frames = -1;
};

constexpr int kHeldBytes = -2;

void PrintTo(const DamageCase& c, std::ostream* out)
{
    *out << c.title;
}

constexpr Answer kOk{0, ""};
// Damage the client hears of as a warning (code 1): the rest of the request goes on.
constexpr char kTimestampsEmpty[] = "warning from node 1: Camera 1: Timestamp file is empty";
constexpr char kTimestampsInvalid[] = "warning from node 1: Camera 1: Invalid timestamp file";
constexpr char kIndexAfterCut[] = "warning from node 1: Camera 1: The MP4 index does not follow its media data";
constexpr char kCountsMore[] = "warning from node 1: Camera 1: The metadata counts ";
constexpr char kHolds10[] = "frames, the timestamp and data files hold 10";
constexpr char kNotRepaired[] = "warning from node 1: Camera 1: Recording was not finished and could not be repaired";
constexpr char kUndecodable[] = "warning from node 1: Camera 1: No frame can be decoded: ";
constexpr char kSetsDamaged[] = " parameter sets of the MP4 index are damaged: neither frame 0 nor frame ";
constexpr char kFirstFrameDamaged[] =
    "warning from node 1: Camera 1: No frame can be decoded: its first frame is damaged (";
constexpr Answer kCompressedExportRefused{1, "Camera 1: Export from compressed recordings are not supported"};
const DamageCase kDamageCases[] = {
    {"device map emptied",
     "DeviceMapInfo.cfgbin",
     Damage::Empty,
     0,
     kOk,
     {0, "DeviceMapInfo.cfgbin is damaged (0 bytes): not sent"},
     kOk,
     kOk},
    {"device map cut",
     "DeviceMapInfo.cfgbin",
     Damage::Cut,
     20,
     kOk,
     {0, "DeviceMapInfo.cfgbin is damaged (20 bytes): not sent"},
     kOk,
     kOk},
    {"device map noise",
     "DeviceMapInfo.cfgbin",
     Damage::Noise,
     0,
     kOk,
     {0, "DeviceMapInfo.cfgbin is damaged (40 bytes): not sent"},
     kOk,
     kOk},
    {"timestamp file emptied",
     "camera.ts.1",
     Damage::Empty,
     0,
     {0, kTimestampsEmpty},
     {0, kTimestampsEmpty},
     {0, kTimestampsEmpty},
     {1, "Camera 1: Timestamp file is empty"},
     Kind::Jpeg,
     0},
    {"timestamp file noise",
     "camera.ts.1",
     Damage::Noise,
     0,
     {0, kTimestampsInvalid},
     {0, kTimestampsInvalid},
     {0, kTimestampsInvalid},
     {1, "Camera 1: Invalid timestamp file"},
     Kind::Jpeg,
     0},
    {"device metadata emptied",
     "camera.meta.1",
     Damage::Empty,
     0,
     {0, "camera.meta.1 is corrupted"},
     {0, "Cannot read camera metadata file"},
     {0, "Camera 1: Cannot read metadata file (61): No data available"},
     {1, "Camera 1: Cannot read metadata file (61): No data available"}},
    {"device metadata noise",
     "camera.meta.1",
     Damage::Noise,
     0,
     {0, "camera.meta.1 is corrupted"},
     {0, "Cannot read camera metadata file"},
     {0, "Camera 1: Cannot read metadata file (22): Invalid argument"},
     {1, "Camera 1: Cannot read metadata file (22): Invalid argument"}},
    {"scene metadata cut", "scene.meta", Damage::Cut, 100, {0, "scene.meta is corrupted"}, kOk, kOk, kOk},
    {"recording metadata cut",
     "../record.meta",
     Damage::Cut,
     100,
     {0, "is not listed: "},
     {1, "Invalid recording metadata"},
     {1, "Invalid recording metadata"},
     {1, "Invalid recording metadata"}},
    {"recording metadata noise",
     "../record.meta",
     Damage::Noise,
     0,
     {0, "Invalid recording metadata"},
     {1, "Invalid recording metadata"},
     {1, "Invalid recording metadata"},
     {1, "Invalid recording metadata"}},
    {"media name emptied", "../../volume.meta", Damage::Empty, 0, {0, "is not listed: its name file"}, kOk, kOk, kOk},
    {"MP4 file emptied",
     "camera.data.1.mp4",
     Damage::Empty,
     0,
     {0, kIndexAfterCut},
     {0, kIndexAfterCut},
     {0, kIndexAfterCut},
     {0, kIndexAfterCut}},
    {"MP4 file cut in its frames",
     "camera.data.1.mp4",
     Damage::Cut,
     600,
     {0, kIndexAfterCut},
     {0, kIndexAfterCut},
     {0, kIndexAfterCut},
     {0, kIndexAfterCut}},
    {"MP4 media data cut before an intact index",
     "camera.data.1.mp4",
     Damage::CutBeforeIndex,
     20000,
     {0, kIndexAfterCut},
     {0, kIndexAfterCut},
     {0, kIndexAfterCut},
     {0, kIndexAfterCut}},
    {"device metadata counting 50 frames more, raw",
     "camera.meta.1",
     Damage::FramesAdded,
     50,
     {0, kCountsMore},
     {0, kCountsMore},
     {0, kCountsMore},
     {0, kCountsMore},
     Kind::Raw},
    {"device metadata counting 50 frames more, H.264",
     "camera.meta.1",
     Damage::FramesAdded,
     50,
     {0, kCountsMore},
     {0, kCountsMore},
     {0, kCountsMore},
     {1, "Camera 1: Export from compressed recordings are not supported"},
     Kind::H264},
    {"JPEG frame size past the data file",
     "camera.ts.1",
     Damage::RecordPastData,
     10,
     {0, kHolds10},
     {0, kHolds10},
     {0, kHolds10},
     {0, kHolds10},
     Kind::Jpeg,
     10},
    {"unfinished and not repairable",
     "camera.meta.1",
     Damage::FramesAdded,
     0,
     {0, kNotRepaired},
     {0, kNotRepaired},
     {0, kNotRepaired},
     {1, "Camera 1: Recording was not finished and could not be repaired"},
     Kind::Jpeg,
     0},
    {"H.264 MP4 with 40 % of its media data before its intact index",
     "camera.data.1.mp4",
     Damage::IndexAfterPart,
     40,
     {0, kIndexAfterCut},
     {0, kIndexAfterCut},
     {0, kIndexAfterCut},
     kCompressedExportRefused,
     Kind::H264,
     kHeldBytes},
    {"H.265 MP4 with 40 % of its media data before its intact index",
     "camera.data.1.mp4",
     Damage::IndexAfterPart,
     40,
     {0, kIndexAfterCut},
     {0, kIndexAfterCut},
     {0, kIndexAfterCut},
     kCompressedExportRefused,
     Kind::H265,
     kHeldBytes},
    {"H.264 MP4 without its index",
     "camera.data.1.mp4",
     Damage::IndexCut,
     0,
     {0, kUndecodable},
     {0, kUndecodable},
     {0, kUndecodable},
     kCompressedExportRefused,
     Kind::H264,
     0},
    {"H.264 MP4 cut in its parameter sets",
     "camera.data.1.mp4",
     Damage::IndexCut,
     545,
     {0, kUndecodable},
     {0, kUndecodable},
     {0, kUndecodable},
     kCompressedExportRefused,
     Kind::H264,
     0},
    {"H.265 MP4 cut in its parameter sets",
     "camera.data.1.mp4",
     Damage::IndexCut,
     565,
     {0, kUndecodable},
     {0, kUndecodable},
     {0, kUndecodable},
     kCompressedExportRefused,
     Kind::H265,
     0},
    // The first field after the level (the set's own number) and the number of the VPS it refers to:
    // the PPS and the frames find no SPS.
    {"H.264 MP4 with a byte of its SPS inverted",
     "camera.data.1.mp4",
     Damage::SpsByteInverted,
     4,
     {0, kSetsDamaged},
     {0, kSetsDamaged},
     {0, kSetsDamaged},
     kCompressedExportRefused,
     Kind::H264,
     0},
    {"H.265 MP4 with a byte of its SPS inverted",
     "camera.data.1.mp4",
     Damage::SpsByteInverted,
     2,
     {0, kSetsDamaged},
     {0, kSetsDamaged},
     {0, kSetsDamaged},
     kCompressedExportRefused,
     Kind::H265,
     0},
    // After the length of its first unit: the node has opened the recording whole just before, with
    // the same sets.
    {"H.264 MP4 with its first frame inverted after its first bytes",
     "camera.data.1.mp4",
     Damage::FirstFrameInverted,
     4,
     {0, kFirstFrameDamaged},
     {0, kFirstFrameDamaged},
     {0, kFirstFrameDamaged},
     kCompressedExportRefused,
     Kind::H264,
     0},
    {"H.265 MP4 with its first frame inverted after its first bytes",
     "camera.data.1.mp4",
     Damage::FirstFrameInverted,
     4,
     {0, kFirstFrameDamaged},
     {0, kFirstFrameDamaged},
     {0, kFirstFrameDamaged},
     kCompressedExportRefused,
     Kind::H265,
     0},
};

// A case's recording as it was: the frames media-info counted, their records, camera 1's metadata header
// and (decoded by ffmpeg) its pictures.
struct SceneAsRecorded
{
    int recorded = 0;
    std::vector<RecordedFrame> frames;
    DEVICE_METADATA_HEADER header{};
    std::vector<std::string> pictures;
};

// The one-node cluster the cases share, its camera powered on at 30 frames per second: each case
// records a scene of its own on it, damages one of that scene's files and puts the file back, so that
// no case sees another's damage.
class DamagedRecordingCluster : public storagetest::CompressedMediaEndToEnd
{
public:
    void TestBody() override {}

    // Run by the first case, which reports why when it is false (skipped without the tools).
    bool Start()
    {
        if (!SetUpCompressedCluster(true, "320, 256, 8, Mono"))
            return false;
        StartOneNodeCluster();
        if (HasFatalFailure())
            return false;
        if (::testing::AssertionResult powered = PowerOnWithAcqctl({1}); !powered)
        {
            ADD_FAILURE() << powered.message();
            return false;
        }
        SetFrameRate("30.0");
        return !HasFatalFailure();
    }
    void Stop() { TearDown(); }
    std::string NodeLogTail() const { return e2e::Tail(NodeLog(1), 60); }

    void DamageAndRequest(const DamageCase& c);

private:
    // The steps of a case (defined with it).
    void RecordScene(const DamageCase& c, SceneAsRecorded* recording);
    int ExpectFramesCounted(const DamageCase& c, const SceneAsRecorded& recording, int held);
    void ExpectFramesPlayedAndExportAnswered(const DamageCase& c, const SceneAsRecorded& recording, int counted);

    // What media-info says of camera 1: its frame count (-1 when it lists none) and the timestamps of
    // its first and last frame.
    struct InfoLine
    {
        int frames = -1;
        uint64_t first = 0, last = 0;
    };
    InfoLine InfoReports()
    {
        const std::string out = Acqctl({"media-info", "recording", Id()});
        // "device 1: "<name>", <frames> frames of <size> bytes, timestamps <first> .. <last> at ..."
        const size_t device = out.find("device 1: \"");
        const size_t name = device == std::string::npos ? device : out.find("\", ", device + 11);
        InfoLine line;
        unsigned long long frames = 0, first = 0, last = 0;
        if (name != std::string::npos &&
            std::sscanf(out.c_str() + name + 3, "%llu frames of %*u bytes, timestamps %llu .. %llu", &frames, &first,
                        &last) == 3)
            line = {static_cast<int>(frames), first, last};
        return line;
    }
    int FramesInfoReports() { return InfoReports().frames; }

    // The scene's line in media-list ("" when it is not listed).
    std::string ListedScene()
    {
        const std::string out = Acqctl({"media-list", "recording"});
        const size_t id = out.find("  id " + Id() + "\n");
        if (id == std::string::npos)
            return "";
        const size_t start = out.rfind('\n', id);
        return out.substr(start == std::string::npos ? 0 : start + 1,
                          id - (start == std::string::npos ? 0 : start + 1));
    }

    // Plays camera 1's whole recording, each frame saved in `directory`: the frames played (`said`:
    // what acqctl said).
    int PlayEveryFrame(const fs::path& directory, std::string* said)
    {
        int code = -1;
        const std::string out = Acqctl({"playback", "--save", directory.string(), "1,0,-,0"}, &code);
        *said = out;
        EXPECT_EQ(code, 0) << out;
        // The summary after the frames: "request 1: <n> frames of camera 1".
        const size_t line = out.rfind("request 1: ");
        unsigned frames = 0;
        EXPECT_TRUE(line != std::string::npos && std::sscanf(out.c_str() + line, "request 1: %u frames", &frames) == 1)
            << out;
        return static_cast<int>(frames);
    }

    // ffmpeg's pictures of an H.264/H.265 MP4 file, in display order, as playback sends them (of a
    // damaged file: those it decodes, however it ends).
    std::vector<std::string> FfmpegPictures(const fs::path& file, bool whole = true)
    {
        const mp4test::ToolRun run =
            mp4test::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-fps_mode", "passthrough",
                              "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
        if (whole)
        {
            EXPECT_EQ(run.exitCode, 0) << file << ": " << run.err;
        }
        constexpr size_t kPicture = 320 * 256 * 3 / 2;
        std::vector<std::string> pictures;
        for (size_t at = 0; at + kPicture <= run.out.size(); at += kPicture)
            pictures.push_back(run.out.substr(at, kPicture));
        return pictures;
    }

    // Runs acqctl and checks its answer: the exit code, what it says, and a body it could read.
    void ExpectAnswer(const char* request, const std::vector<std::string>& arguments, const Answer& expected)
    {
        SCOPED_TRACE(request);
        int code = -1;
        const std::string out = Acqctl(arguments, &code);
        EXPECT_EQ(code, expected.code) << out;
        EXPECT_TRUE(Has(out, expected.says)) << expected.says << "\n" << out;
        EXPECT_FALSE(Has(out, "body not readable")) << out;
        EXPECT_FALSE(Has(out, "acqctl: the reply to")) << out;
    }
};

// The frames of a compressed recording left when only the first `kept` bytes of its media data are:
// from frame 0 up to the first frame not held, a frame being held when its bytes and those of every
// frame stored before it are there (a frame may depend on any frame stored before it).
int HeldFrames(std::vector<RecordedFrame> frames, uint64_t kept)
{
    std::vector<bool> held(frames.size());
    std::sort(frames.begin(), frames.end(),
              [](const RecordedFrame& a, const RecordedFrame& b) { return a.offset < b.offset; });
    for (const RecordedFrame& frame : frames)
    {
        if (frame.offset + frame.bytes > kept || frame.number >= held.size())
            break;
        held[frame.number] = true;
    }
    int count = 0;
    while (count < static_cast<int>(held.size()) && held[count])
        ++count;
    return count;
}

// A duration as media-list prints it.
std::string DurationText(uint64_t first, uint64_t last, uint64_t ticksPerSecond)
{
    const uint64_t microseconds =
        ticksPerSecond && last >= first ? uint64_t((unsigned __int128)(last - first) * 1000000u / ticksPerSecond) : 0;
    char text[64];
    std::snprintf(text, sizeof(text), "duration %.6f s", double(microseconds) / 1e6);
    return text;
}

// Records the case's scene with acqctl and reads it as it was.
void DamagedRecordingCluster::RecordScene(const DamageCase& c, SceneAsRecorded* recording)
{
    std::vector<std::string> options;
    if (c.kind != Kind::Raw)
        options = {"--compression", c.kind == Kind::H264 ? "h264" : c.kind == Kind::H265 ? "h265" : "jpeg",
                   "--level",       "medium",
                   "--container",   "mp4"};
    std::string failure;
    const std::string ids = RecordWithAcqctl(CamerasOn(m_Disk, 1), 30, options, 1, &failure);
    ASSERT_FALSE(ids.empty()) << failure;
    SetScene(ids);
    const fs::path file = Scene(m_Disk) / c.file;
    ASSERT_TRUE(fs::exists(file)) << file;
    const int recorded = FramesInfoReports();
    recording->recorded = recorded;
    ASSERT_GT(recorded, 10);
    const RecordedScene scene(Scene(m_Disk));
    recording->frames = scene.Frames(1);
    ASSERT_EQ(recording->frames.size(), size_t(recorded));
    const std::string metadata = acqtest::ReadFile(Scene(m_Disk) / "camera.meta.1");
    ASSERT_GE(metadata.size(), sizeof(DEVICE_METADATA_HEADER));
    std::memcpy(&recording->header, metadata.data(), sizeof(recording->header));
    recording->pictures = Decoded(c.kind) ? FfmpegPictures(scene.DataFile(1)) : std::vector<std::string>();
    ASSERT_EQ(recording->pictures.size(), Decoded(c.kind) ? size_t(recorded) : 0u);
}

// The case's damage done to the file's bytes `original`, and the frames the damaged file holds (`held`:
// the case's count unless the damage decides it).
void DamageBytes(const DamageCase& c, const std::string& original, const SceneAsRecorded& recording,
                 std::string* damagedBytes, int* heldFrames)
{
    const DEVICE_METADATA_HEADER& header = recording.header;
    std::string& damaged = *damagedBytes;
    int& held = *heldFrames;
    damaged = original;
    held = c.frames;
    switch (c.damage)
    {
    case Damage::Empty: damaged.clear(); break;
    case Damage::Cut: damaged = original.substr(0, c.size); break;
    case Damage::Noise:
    {
        std::mt19937 noise(47);
        for (char& byte : damaged)
            byte = static_cast<char>(noise());
        break;
    }
    case Damage::CutBeforeIndex:
    {
        const size_t index = original.rfind("moov");
        ASSERT_TRUE(index != std::string::npos && index >= 4 + c.size) << original.size();
        damaged.erase(index - 4 - c.size, c.size);
        break;
    }
    case Damage::FramesAdded:
    {
        ASSERT_GE(original.size(), sizeof(DEVICE_METADATA_HEADER));
        uint64_t frames = 0;
        std::memcpy(&frames, original.data() + offsetof(DEVICE_METADATA_HEADER, Frames), sizeof(frames));
        frames = c.size ? frames + c.size : 0;
        std::memcpy(damaged.data() + offsetof(DEVICE_METADATA_HEADER, Frames), &frames, sizeof(frames));
        break;
    }
    case Damage::RecordPastData:
    {
        ASSERT_GT(original.size(), (c.size + 1) * sizeof(DATA_TS));
        const uint32_t bytes = 0x7FFFFFFF;
        std::memcpy(damaged.data() + c.size * sizeof(DATA_TS) + offsetof(DATA_TS, FrameBytes), &bytes, sizeof(bytes));
        break;
    }
    case Damage::IndexAfterPart:
    case Damage::IndexCut:
    {
        const size_t index = original.rfind("moov");
        const uint64_t dataStart = header.DataStart;
        ASSERT_TRUE(index != std::string::npos && index >= 4 + dataStart) << original.size();
        const uint64_t media = index - 4 - dataStart;
        const uint64_t kept = media * c.size / 100;
        if (c.damage == Damage::IndexCut)
        {
            damaged = original.substr(0, index - 4 + c.size);
            break;
        }
        damaged = original.substr(0, dataStart + kept) + original.substr(index - 4);
        held = HeldFrames(recording.frames, kept);
        ASSERT_GT(held, 0);
        ASSERT_LT(held, recording.recorded);
        break;
    }
    case Damage::SpsByteInverted:
    {
        // Where the writer put the sets in the index, as the metadata records it.
        MP4_CONTAINER_INFO sets;
        static_assert(sizeof(sets) <= sizeof(header.ContainerInfo));
        std::memcpy(&sets, header.ContainerInfo, sizeof(sets));
        const uint64_t at = sets.SPSOffset + c.size;
        ASSERT_LT(c.size, uint64_t(sets.SPSLength));
        ASSERT_LT(at, original.size());
        ASSERT_GT(at, original.rfind("moov")) << "the SPS lies in the index";
        damaged[at] = static_cast<char>(~damaged[at]);
        break;
    }
    case Damage::FirstFrameInverted:
    {
        const uint64_t at = header.DataStart + recording.frames[0].offset;
        ASSERT_LE(at + recording.frames[0].bytes, original.size());
        for (uint64_t i = at + c.size; i < at + recording.frames[0].bytes; ++i)
            damaged[i] = static_cast<char>(~damaged[i]);
        break;
    }
    }
}

// What media-list and media-info answer of the damaged scene; returns the frames media-info counts.
int DamagedRecordingCluster::ExpectFramesCounted(const DamageCase& c, const SceneAsRecorded& recording, int held)
{
    const std::vector<RecordedFrame>& frames = recording.frames;
    ExpectAnswer("media-list", {"media-list", "recording"}, c.list);
    ExpectAnswer("media-info", {"media-info", "recording", Id()}, c.info);
    // The frames media-info counts are those the files hold.
    const InfoLine info = InfoReports();
    const int expected = held >= 0 ? held : c.damage == Damage::FramesAdded ? recording.recorded : -1;
    if (expected >= 0)
    {
        EXPECT_EQ(info.frames, expected);
    }
    else if (c.damage == Damage::CutBeforeIndex)
    {
        EXPECT_LT(info.frames, recording.recorded);
    }
    // Its timestamps, and the duration media-list gives a damaged scene, are those of the frames held.
    const int counted = std::max(info.frames, 0);
    if (counted > 0)
    {
        EXPECT_EQ(info.first, frames[0].timestamp);
        EXPECT_EQ(info.last, frames[counted - 1].timestamp);
    }
    const std::string listed = ListedScene();
    if (Has(listed, "(incomplete or damaged)"))
    {
        EXPECT_TRUE(Has(listed, DurationText(frames[0].timestamp, counted ? frames[counted - 1].timestamp : 0,
                                             recording.header.TicksPerSecond)))
            << counted << " frames held: " << listed;
    }
    else if (!listed.empty())
    {
        EXPECT_TRUE(Has(listed, ListedDuration())) << listed;
    }

    return counted;
}

void DamagedRecordingCluster::ExpectFramesPlayedAndExportAnswered(const DamageCase& c, const SceneAsRecorded& recording,
                                                                  int counted)
{
    const std::vector<std::string>& pictures = recording.pictures;
    // Playback delivers every frame counted, and nothing else: the decoded ones are ffmpeg's pictures
    // of the recording.
    ExpectAnswer("playback-start", {"playback-start", "recording", Id()}, c.playback);
    const fs::path played = NewDirectory("played-" + m_Ids[2]);
    std::string said;
    const int playedFrames = PlayEveryFrame(played, &said);
    EXPECT_EQ(playedFrames, counted) << said << NodeLogTail();
    for (int f = 0; f < playedFrames && f < static_cast<int>(pictures.size()); ++f)
    {
        char name[64];
        std::snprintf(name, sizeof(name), "0-1-1-%08d.bin", f);
        EXPECT_TRUE(acqtest::ReadFile(played / name) == pictures[f]) << "frame " << f << " differs from ffmpeg's";
    }
    int code = -1;
    std::string out = Acqctl({"playback-stop"}, &code);
    EXPECT_EQ(code, 0) << out;
    const fs::path exported = NewDirectory("exported-" + m_Ids[2]);
    ExpectAnswer("export", {"export", "recording", Id(), exported.string(), "0", "3600000000", "1", "png"}, c.exported);
}

void DamagedRecordingCluster::DamageAndRequest(const DamageCase& c)
{
    SceneAsRecorded recording;
    ASSERT_NO_FATAL_FAILURE(RecordScene(c, &recording));
    const fs::path file = Scene(m_Disk) / c.file;
    const std::string original = acqtest::ReadFile(file);
    std::string damaged;
    int held = 0;
    ASSERT_NO_FATAL_FAILURE(DamageBytes(c, original, recording, &damaged, &held));
    acqtest::WriteFile(file, damaged);
    if (c.damage == Damage::SpsByteInverted)
    {
        EXPECT_EQ(FfmpegPictures(file, false).size(), 0u) << "ffmpeg decodes the damaged file";
    }
    // The file whole again however the case ends.
    const struct Restore
    {
        const fs::path& file;
        const std::string& original;
        ~Restore() { acqtest::WriteFile(file, original); }
    } restore{file, original};

    const int counted = ExpectFramesCounted(c, recording, held);
    ExpectFramesPlayedAndExportAnswered(c, recording, counted);

    // Still up, IDLE, and whole again once the file is.
    EXPECT_TRUE(m_Node->Running());
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 1));
    acqtest::WriteFile(file, original);
    ExpectAnswer("media-info", {"media-info", "recording", Id()}, {0, "device 1: "});
}

class DamagedRecording : public ::testing::TestWithParam<DamageCase>
{
protected:
    void SetUp() override
    {
        if (!s_Cluster)
        {
            s_Cluster = std::make_unique<DamagedRecordingCluster>();
            s_Ready = s_Cluster->Start();
            s_Skipped = IsSkipped();
            if (!s_Ready && !s_Skipped && !HasFailure())
                ADD_FAILURE() << "the cluster did not start";
            return;
        }
        if (s_Skipped)
            GTEST_SKIP() << "skipped with the first case";
        ASSERT_TRUE(s_Ready) << "the cluster did not start (the first case says why)";
    }
    void TearDown() override
    {
        if (HasFailure() && s_Cluster)
            std::cout << "--- node log\n" << s_Cluster->NodeLogTail() << std::endl;
    }
    static void TearDownTestSuite()
    {
        if (s_Cluster)
            s_Cluster->Stop();
        s_Cluster.reset();
    }

    static inline std::unique_ptr<DamagedRecordingCluster> s_Cluster;
    static inline bool s_Ready = false;
    static inline bool s_Skipped = false;
};

TEST_P(DamagedRecording, EveryMediaRequestSaysWhyAndTheNodeStaysUp)
{
    if (s_Ready)
        s_Cluster->DamageAndRequest(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedRecording, ::testing::ValuesIn(kDamageCases), ByTitle());

}  // namespace
