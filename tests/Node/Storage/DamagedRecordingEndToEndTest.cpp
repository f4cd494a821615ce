// A JPEG recording in an MP4 file whose files are damaged one at a time (emptied, cut, overwritten
// with noise): every media request that meets the damage answers with its reason, none answers with
// a body the client cannot read, and the node stays up to answer the next.
#include <gtest/gtest.h>

#include <random>

#include "CompressedMediaEndToEnd.h"

namespace {

using namespace e2e;
using storagetest::ByTitle;

enum class Damage
{
    Empty,
    Cut,     // to `size` bytes
    Noise,   // the same size of pseudo-random bytes
};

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
};

void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.title; }

constexpr Answer kOk{0, ""};
const DamageCase kDamageCases[] = {
    {"device map emptied", "DeviceMapInfo.cfgbin", Damage::Empty, 0, kOk, {0, "DeviceMapInfo.cfgbin is damaged (0 bytes): not sent"},
     kOk, kOk},
    {"device map cut", "DeviceMapInfo.cfgbin", Damage::Cut, 20, kOk,
     {0, "DeviceMapInfo.cfgbin is damaged (20 bytes): not sent"}, kOk, kOk},
    {"device map noise", "DeviceMapInfo.cfgbin", Damage::Noise, 0, kOk,
     {0, "DeviceMapInfo.cfgbin is damaged (40 bytes): not sent"}, kOk, kOk},
    {"timestamp file emptied", "camera.ts.1", Damage::Empty, 0, kOk, kOk, {0, "Camera 1: Timestamp file is empty"},
     {1, "Camera 1: Timestamp file is empty"}},
    {"timestamp file noise", "camera.ts.1", Damage::Noise, 0, kOk, kOk, {0, "Camera 1: Invalid timestamp file"},
     {1, "Camera 1: Invalid timestamp file"}},
    {"device metadata emptied", "camera.meta.1", Damage::Empty, 0, {0, "camera.meta.1 is corrupted"},
     {0, "Cannot read camera metadata file"}, {0, "Camera 1: Cannot read metadata file (61): No data available"},
     {1, "Camera 1: Cannot read metadata file (61): No data available"}},
    {"device metadata noise", "camera.meta.1", Damage::Noise, 0, {0, "camera.meta.1 is corrupted"},
     {0, "Cannot read camera metadata file"}, {0, "Camera 1: Cannot read metadata file (22): Invalid argument"},
     {1, "Camera 1: Cannot read metadata file (22): Invalid argument"}},
    {"scene metadata cut", "scene.meta", Damage::Cut, 100, {0, "scene.meta is corrupted"}, kOk, kOk, kOk},
    {"recording metadata cut", "../record.meta", Damage::Cut, 100, {0, "is not listed: "},
     {1, "Invalid recording metadata"}, {1, "Invalid recording metadata"}, {1, "Invalid recording metadata"}},
    {"recording metadata noise", "../record.meta", Damage::Noise, 0, {0, "Invalid recording metadata"},
     {1, "Invalid recording metadata"}, {1, "Invalid recording metadata"}, {1, "Invalid recording metadata"}},
    {"media name emptied", "../../volume.meta", Damage::Empty, 0, {0, "is not listed: its name file"}, kOk, kOk, kOk},
    {"MP4 file emptied", "camera.data.1.mp4", Damage::Empty, 0, {0, "camera.data.1.mp4 is corrupted"}, kOk, kOk,
     {1, "Camera 1: Cannot read media during playback (61)"}},
    {"MP4 file cut in its frames", "camera.data.1.mp4", Damage::Cut, 600, kOk, kOk, kOk,
     {1, "Camera 1: Cannot read media during playback (61)"}},
};

class DamagedRecording : public storagetest::CompressedMediaEndToEnd, public ::testing::WithParamInterface<DamageCase>
{
protected:
    void SetUp() override { SetUpCompressedCluster(true, "320, 256, 8, Mono"); }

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

TEST_P(DamagedRecording, EveryMediaRequestSaysWhyAndTheNodeStaysUp)
{
    const DamageCase& c = GetParam();
    RecordWithNode(1, "30.0", 1s, {"--compression", "jpeg", "--level", "medium", "--container", "mp4"});
    ASSERT_FALSE(HasFatalFailure());
    const fs::path file = Scene(m_Disk) / c.file;
    ASSERT_TRUE(fs::exists(file)) << file;
    const std::string original = acqtest::ReadFile(file);
    std::string damaged;
    switch (c.damage)
    {
    case Damage::Empty:
        break;
    case Damage::Cut:
        damaged = original.substr(0, c.size);
        break;
    case Damage::Noise:
    {
        std::mt19937 noise(47);
        damaged.resize(original.size());
        for (char& byte : damaged)
            byte = static_cast<char>(noise());
        break;
    }
    }
    acqtest::WriteFile(file, damaged);

    ExpectAnswer("media-list", {"media-list", "recording"}, c.list);
    ExpectAnswer("media-info", {"media-info", "recording", Id()}, c.info);
    ExpectAnswer("playback-start", {"playback-start", "recording", Id()}, c.playback);
    int code = -1;
    std::string out = Acqctl({"playback-stop"}, &code);
    EXPECT_EQ(code, 0) << out;
    const fs::path exported = NewDirectory("exported");
    ExpectAnswer("export", {"export", "recording", Id(), exported.string(), "0", "3600000000", "1", "png"}, c.exported);

    // Still up, IDLE, and whole again once the file is.
    EXPECT_TRUE(m_Node->Running());
    EXPECT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 1));
    acqtest::WriteFile(file, original);
    ExpectAnswer("media-info", {"media-info", "recording", Id()}, {0, "device 1: "});
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedRecording, ::testing::ValuesIn(kDamageCases), ByTitle());

}  // namespace
