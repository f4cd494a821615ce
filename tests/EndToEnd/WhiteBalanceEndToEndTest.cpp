// The white balance of a Bayer camera end to end: AcqHub and AcqNode with an emulated BayerRG camera
// and the camera stream plugin libstream_ref, driven by the real acqctl. The client sets the manual
// white balance; each recording made afterwards carries the setting in bytes 36 to 39 of its image
// format, as acqctl rec-info prints it and as the camera's metadata file holds it.
#include <gtest/gtest.h>

#include "ClusterFixture.h"
#include "ImageFormat.h"
#include "ListedSettings.h"
#include "MediaRecords.h"
#include "WhiteBalanceBytes.h"

namespace e2e
{
namespace
{

// The IDs of the white-balance records of a param-list output.
struct WhiteBalanceIDs
{
    std::string mode, manual, temperature, red, blue;
};

std::optional<WhiteBalanceIDs> FindWhiteBalanceIDs(const std::string& list)
{
    const std::map<std::string, ListedSetting> settings = ParseSettings(list);
    const auto id = [&](const std::string& name) -> std::string {
        const auto setting = settings.find(name);
        return setting == settings.end() ? "" : std::to_string(setting->second.id);
    };
    std::string manual;
    if (const auto mode = settings.find("White balance mode"); mode != settings.end())
        if (const auto entry = mode->second.entries.find("Manual"); entry != mode->second.entries.end())
            manual = std::to_string(entry->second);
    const WhiteBalanceIDs ids{id("White balance mode"), manual, id("Color temperature, K"), id("R-G Balance"),
                              id("B-G Balance")};
    for (const std::string* value : {&ids.mode, &ids.manual, &ids.temperature, &ids.red, &ids.blue})
        if (value->empty() || value->find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
    return ids;
}

class WhiteBalanceEndToEnd : public ClusterTest
{
protected:
    void SetUp() override
    {
        SetUpClusterWithAcqctl();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_disk = OneNodeRecordingCluster(1, "", "CameraStreamPluginName = \"stream_ref\"\n", "640, 480, 8, BayerRG");
    }

    // The four white-balance bytes of the recorded image format of camera 1 (empty when the
    // metadata file is not header + image format).
    std::vector<uint8_t> RecordedWhiteBalance(const std::string& ids) const
    {
        const std::string meta = acqtest::ReadFile(m_disk / ids / "camera.meta.1");
        if (meta.size() != sizeof(DEVICE_METADATA_HEADER) + sizeof(IMAGE_FORMAT))
            return {};
        const size_t at = sizeof(DEVICE_METADATA_HEADER) + offsetof(IMAGE_FORMAT, WhiteBalance);
        return std::vector<uint8_t>(meta.begin() + at, meta.begin() + at + 4);
    }

    fs::path m_disk;
};

}  // namespace

TEST_F(WhiteBalanceEndToEnd, ManualSettingTravelsWithEachRecording)
{
    StartManager();
    StartNode(1);
    ASSERT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, 1)) << "node 1 did not become IDLE";
    ASSERT_TRUE(PowerOnWithAcqctl({1}));

    int code = 0;
    std::string out = Acqctl({"param-list", "camera"}, &code);
    ASSERT_EQ(code, 0) << out;
    EXPECT_TRUE(Has(out, "\"White balance (Digital)\"")) << out;  // the emulator has no gains of its own
    const std::optional<WhiteBalanceIDs> ids = FindWhiteBalanceIDs(out);
    ASSERT_TRUE(ids) << out;

    // Manual at 4,200 K with both tint ratios off neutral: one above 1, one below.
    out = Acqctl({"param-set", "camera", "1", ids->mode + "=" + ids->manual}, &code);
    ASSERT_EQ(code, 0) << out;
    out =
        Acqctl({"param-set", "camera", "1", ids->temperature + "=4200", ids->red + "=0.8", ids->blue + "=1.25"}, &code);
    ASSERT_EQ(code, 0) << out;
    out = Acqctl({"param-get", "camera", "1", ids->temperature}, &code);
    EXPECT_TRUE(Has(out, "device 1: " + ids->temperature + "=4200\n")) << out;

    struct Step
    {
        uint32_t temperature;  // set before the recording (0: left as it is)
        const char* recInfo;
    };
    // 0.8 is stored as 102/127 = 0.803, 1.25 as 127/102 = 1.245.
    const Step steps[] = {
        {0, "white balance 4200 K (digital), R-G 0.803, B-G 1.245"},
        {7300, "white balance 7300 K (digital), R-G 0.803, B-G 1.245"},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.recInfo);
        if (step.temperature)
        {
            out =
                Acqctl({"param-set", "camera", "1", ids->temperature + "=" + std::to_string(step.temperature)}, &code);
            ASSERT_EQ(code, 0) << out;
        }
        std::string failure;
        const std::string scene = RecordWithAcqctl(CamerasOn(m_disk, 1), 3, {}, 1, &failure);
        ASSERT_FALSE(scene.empty()) << failure;

        out = Acqctl({"rec-info", (m_disk / scene).string()}, &code);
        EXPECT_EQ(code, 0) << out;
        EXPECT_TRUE(Has(out, "1 device(s), all checks passed")) << out;
        EXPECT_TRUE(Has(out, "640 x 480, pixel format 2, 8 bits")) << out;  // BayerRG
        EXPECT_TRUE(Has(out, step.recInfo)) << out;

        uint8_t expected[4];
        WhiteBalanceBytesWrite(expected, step.temperature ? step.temperature : 4200, true, 0.8f, 1.25f);
        EXPECT_EQ(RecordedWhiteBalance(scene), std::vector<uint8_t>(expected, expected + 4));
    }

    out = Acqctl({"power", "off"}, &code);
    EXPECT_EQ(code, 0) << out;
}

}  // namespace e2e
