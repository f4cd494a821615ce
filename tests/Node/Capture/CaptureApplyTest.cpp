// The capture manager's deferred apply (reply 205, buffer reallocation only while idle, the buffer
// counts), its saved parameter sets (through a store double), the synchronisation of cameras at
// power-on and the compression capabilities, in process on libgrab_scripted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <tuple>

#include "CaptureTestSupport.h"
#include "Node/Capture/ParameterSetStore.h"
#include "Protocol/CtrlCodec.h"
#include "ScriptedTable.h"

namespace capturetest
{
namespace
{

constexpr CAPTURE_DEVICE_TYPE CAM = CAPTURE_DEVICE_TYPE__CAMERA;
constexpr uint32_t FrameRateID = scripted::BASIC_FRAME_RATE;
constexpr uint32_t WidthID = scripted::BASIC_WIDTH;

// Saved sets kept in memory by (name, type, device hash, table hash); every save is listed.
class SetStoreDouble : public ParameterSetStore
{
public:
    using Key = std::tuple<std::string, uint32_t, uint32_t, uint32_t>;

    bool Save(const char* setName, CAPTURE_DEVICE_TYPE type, uint32_t deviceHash, uint32_t listHash,
              std::vector<DEVICE_PARAMETER__SETTING>* settings) override
    {
        saves.push_back(Key{setName, type, deviceHash, listHash});
        sets[Key{setName, type, deviceHash, listHash}] = *settings;
        return !failSaves;
    }
    bool Load(const char* setName, CAPTURE_DEVICE_TYPE type, uint32_t deviceHash, uint32_t listHash,
              std::vector<DEVICE_PARAMETER__SETTING>* settings) override
    {
        loads.push_back(Key{setName, type, deviceHash, listHash});
        const auto found = sets.find(Key{setName, type, deviceHash, listHash});
        if (found == sets.end())
            return false;
        settings->insert(settings->end(), found->second.begin(), found->second.end());
        return true;
    }

    std::map<Key, std::vector<DEVICE_PARAMETER__SETTING>> sets;
    std::vector<Key> saves;
    std::vector<Key> loads;
    bool failSaves = false;
};

class CaptureApply : public CaptureFixture
{
protected:
    void TearDown() override
    {
        if (m_started && g_Capture.IsPowered())
            g_Capture.SetPowerState(false);
        g_Capture.SetParameterSetStore(nullptr);
        CaptureFixture::TearDown();
    }

    void PowerOn(uint32_t cameras, const std::vector<Section>& sections, const std::string& globalExtra = "")
    {
        ASSERT_TRUE(Configure(cameras, 0, sections, false, "", globalExtra));
        ASSERT_TRUE(Start()) << LastError();
        g_Capture.SetParameterSetStore(&store);
        ASSERT_TRUE(g_Capture.SetPowerState(true)) << LastError();
        ClearLastError();
    }

    static Device* Camera(uint32_t position) { return g_Capture.GetDevice(CAM, position); }
    static LongDouble Read(uint32_t position, uint32_t id)
    {
        DEVICE_PARAMETER__SETTING setting{id, LongDouble()};
        EXPECT_TRUE(Camera(position)->GetDeviceParameter(&setting, nullptr, false));
        return setting.value;
    }
    static double Value(uint32_t position, uint32_t id) { return Read(position, id).AsDouble(); }
    static int64_t Integer(uint32_t position, uint32_t id) { return Read(position, id).AsInt64(); }
    static bool Pending(uint32_t position, uint32_t id)
    {
        const Device::PARAMETER_STATE* state = Camera(position)->GetParameterState(id);
        return state && state->pending;
    }
    static void SetPending(uint32_t position, uint32_t id, LongDouble value)
    {
        DEVICE_PARAMETER__SETTING setting{id, value};
        ASSERT_TRUE(Camera(position)->SetDeviceParameter(&setting, true));
    }
    // The device mask with these global IDs.
    static std::vector<uint64_t> Mask(std::initializer_list<uint32_t> ids)
    {
        std::vector<uint64_t> mask(64, 0);
        for (uint32_t id : ids)
            mask[(id - 1) / 64] |= uint64_t(1) << ((id - 1) % 64);
        return mask;
    }
    // Applies and decodes the reply body.
    bool Apply(const std::vector<uint64_t>& mask, CtrlParameterExchange* reply, uint32_t* replySize = nullptr)
    {
        uint8_t* body = nullptr;
        uint32_t size = 0;
        const bool applied = g_Capture.ApplyDeferredDeviceParameters(CAM, mask.data(), &body, &size, false);
        if (body)
        {
            EXPECT_EQ(CtrlDecodeParameterExchange(body, size, reply), CTRL_DECODE__OK);
        }
        if (replySize)
            *replySize = size;
        std::free(body);
        return applied;
    }

    SetStoreDouble store;
};

TEST_F(CaptureApply, EmptyMaskAnswersTheHeadAndRecomputesTheCaps)
{
    PowerOn(2, {{CAM, 1, 2, "Pair", "grab_scripted"}});
    g_pStatus->SetCompression(0, 0, COMPRESSION_CAPABILITY__UNKNOWN);
    CtrlParameterExchange reply;
    uint32_t size = 0;
    ASSERT_TRUE(Apply(Mask({}), &reply, &size));
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(reply.deviceType, uint32_t(CAM));
    EXPECT_TRUE(reply.groups.empty());
    // Cameras without a compression estimate: nothing is possible.
    for (uint32_t row = 0; row < 3; ++row)
        for (uint32_t level = 0; level < 3; ++level)
            EXPECT_EQ(g_pStatus->GetCompression(row, level), 0) << row << " " << level;
    EXPECT_TRUE(LogShows("Compression caps (H265): 0 (0 %) / 0 (0 %) / 0 (0 %)"));
}

TEST_F(CaptureApply, PowerOnAppliesAndGivesBuffers)
{
    PowerOn(2, {{CAM, 1, 2, "Pair", "grab_scripted"}});
    EXPECT_TRUE(LogShows("Cameras: Setting initial parameters"));
    for (uint32_t position = 0; position < 2; ++position)
    {
        EXPECT_EQ(g_pStatus->GetDeviceFlag(CAM, position, NODE_STATUS_DEVICE__DEFERRED), 0) << position;
        EXPECT_GE(Camera(position)->GetBufferCount(), Capture::MinBufferCount) << position;
        EXPECT_FALSE(Camera(position)->AnyParameterPending()) << position;
    }
}

// A change that needs new buffers waits for IDLE; nothing is applied meanwhile, not even the devices
// whose changes need none. Once idle, the reply lists each applied device with the values it changed.
TEST_F(CaptureApply, ReallocationOnlyWhileIdle)
{
    PowerOn(2, {{CAM, 1, 2, "Pair", "grab_scripted"}});
    SetPending(0, WidthID, LongDouble::FromInt64(320));
    SetPending(1, FrameRateID, LongDouble(25.0));
    ASSERT_TRUE(Camera(0)->IsBufferReallocationRequired());

    SetState(PREVIEW);
    CtrlParameterExchange reply;
    EXPECT_FALSE(Apply(Mask({1, 2}), &reply));
    EXPECT_EQ(TakeLastError(), "Invalid request: System should be idle for this change");
    EXPECT_TRUE(Pending(0, WidthID));
    EXPECT_TRUE(Pending(1, FrameRateID));
    EXPECT_EQ(Integer(0, WidthID), 640);

    SetState(IDLE);
    ASSERT_TRUE(Apply(Mask({1, 2}), &reply)) << LastError();
    EXPECT_EQ(Integer(0, WidthID), 320);
    EXPECT_EQ(Value(1, FrameRateID), 25.0);
    ASSERT_EQ(reply.groups.size(), 2u);
    EXPECT_EQ(reply.groups[0].deviceId, 1u);
    bool widthListed = false;
    for (const DEVICE_PARAMETER__SETTING& setting : reply.groups[0].settings)
        widthListed |= setting.id == WidthID && setting.value.AsInt64() == 320;
    EXPECT_TRUE(widthListed);
    EXPECT_EQ(reply.groups[1].deviceId, 2u);
    EXPECT_GE(Camera(0)->GetBufferCount(), Capture::MinBufferCount);
    // The changed lists were emptied: a second apply has nothing to tell.
    ASSERT_TRUE(Apply(Mask({1, 2}), &reply));
    EXPECT_TRUE(reply.groups.empty());
}

// Only the selected devices are applied; a device not marked deferred is passed over.
TEST_F(CaptureApply, MaskSelectsDevices)
{
    PowerOn(2, {{CAM, 1, 2, "Pair", "grab_scripted"}});
    SetPending(0, FrameRateID, LongDouble(30.0));
    SetPending(1, FrameRateID, LongDouble(40.0));
    CtrlParameterExchange reply;
    ASSERT_TRUE(Apply(Mask({2}), &reply));
    ASSERT_EQ(reply.groups.size(), 1u);
    EXPECT_EQ(reply.groups[0].deviceId, 2u);
    EXPECT_TRUE(Pending(0, FrameRateID));
    EXPECT_EQ(Value(1, FrameRateID), 40.0);
}

// A frame of 0 bytes would size no buffer: the apply is refused instead of giving 16 empty ones.
// A frame of 0 bytes sizes no buffers: the power-on's reallocation refuses it, and without failed
// devices allowed the power-on fails with that reason and leaves no device.
TEST_F(CaptureApply, FrameSizeZeroRefusesTheReallocation)
{
    ASSERT_TRUE(Configure(1, 0, {{CAM, 1, 1, "Empty size=0", "grab_scripted"}}));
    ASSERT_TRUE(Start()) << LastError();
    EXPECT_FALSE(g_Capture.SetPowerState(true));
    EXPECT_EQ(TakeLastError(), "Camera 1: Frame size is 0 - capture buffers cannot be allocated");
    EXPECT_EQ(Camera(0), nullptr);
    EXPECT_FALSE(g_Capture.IsPowered());
}

TEST_F(CaptureApply, UnknownDeviceType)
{
    PowerOn(1, {{CAM, 1, 1, "One", "grab_scripted"}});
    const std::vector<uint64_t> mask = Mask({1});
    EXPECT_FALSE(g_Capture.ApplyDeferredDeviceParameters(static_cast<CAPTURE_DEVICE_TYPE>(7), mask.data(), nullptr,
                                                         nullptr, false));
    EXPECT_EQ(TakeLastError(), "Invalid request: Unknown device type (7)");
}

// Cameras of one model and one parameter table start with the first one's values; another table or
// no model name keeps the camera's own.
TEST_F(CaptureApply, SyncAtPowerOn)
{
    PowerOn(6, {{CAM, 1, 1, "First model=Alpha fps=50", "grab_scripted"},
                {CAM, 2, 2, "Same model=alpha fps=60", "grab_scripted"},
                {CAM, 3, 3, "OtherTable model=Alpha variant=1 fps=70", "grab_scripted"},
                {CAM, 4, 4, "OtherModel model=Beta fps=80", "grab_scripted"},
                {CAM, 5, 5, "NoModel model= fps=90", "grab_scripted"},
                {CAM, 6, 6, "NoModelToo model= fps=95", "grab_scripted"}});
    const double expected[] = {50, 50, 70, 80, 90, 95};
    for (uint32_t position = 0; position < 6; ++position)
    {
        EXPECT_EQ(Value(position, FrameRateID), expected[position]) << "camera " << position + 1;
        EXPECT_FALSE(Pending(position, FrameRateID)) << "camera " << position + 1;
    }
    EXPECT_EQ(LastError(), "");
}

TEST_F(CaptureApply, SaveAndLoadThroughTheStore)
{
    PowerOn(2, {{CAM, 1, 1, "First model=Alpha", "grab_scripted"}, {CAM, 2, 2, "Second model=Beta", "grab_scripted"}});
    ASSERT_TRUE(g_Capture.SaveParameters(CAM, "Day shift"));
    ASSERT_EQ(store.saves.size(), 2u);
    for (uint32_t position = 0; position < 2; ++position)
    {
        const SetStoreDouble::Key& key = store.saves[position];
        EXPECT_EQ(std::get<0>(key), "Day shift");
        EXPECT_EQ(std::get<2>(key), g_Config.GetDeviceIDHash(CAM, position));
        EXPECT_EQ(std::get<3>(key), Camera(position)->GetParametersHash());
    }
    // The saved values are the camera's current ones.
    bool rateSaved = false;
    for (const DEVICE_PARAMETER__SETTING& setting : store.sets.begin()->second)
        rateSaved |= setting.id == FrameRateID && setting.value.AsDouble() == 100.0;
    EXPECT_TRUE(rateSaved);

    // Camera 1's set now holds 30 fps; camera 2's set is gone (as if saved on another camera).
    for (auto& [key, settings] : store.sets)
        for (DEVICE_PARAMETER__SETTING& setting : settings)
            if (setting.id == FrameRateID)
                setting.value = LongDouble(30.0);
    store.sets.erase(
        SetStoreDouble::Key{"Day shift", CAM, g_Config.GetDeviceIDHash(CAM, 1), Camera(1)->GetParametersHash()});
    EXPECT_TRUE(g_Capture.LoadParameters(CAM, "Day shift", false));
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__DEVICE_FAILURE);
    EXPECT_EQ(TakeLastError(), "Camera 2: Failed to load saved settings");
    EXPECT_TRUE(Pending(0, FrameRateID));
    EXPECT_EQ(Value(0, FrameRateID), 100.0);
    CtrlParameterExchange reply;
    ASSERT_TRUE(Apply(Mask({1, 2}), &reply));
    EXPECT_EQ(Value(0, FrameRateID), 30.0);

    // A store that cannot write fails the save.
    store.failSaves = true;
    EXPECT_FALSE(g_Capture.SaveParameters(CAM, "Night"));
}

// Power-off keeps the last used settings; a power-on loads them (quietly) when the configuration says so.
TEST_F(CaptureApply, LastUsedSettingsAcrossPower)
{
    PowerOn(1, {{CAM, 1, 1, "One", "grab_scripted"}}, "LoadLastUsedConfiguration = 1\n");
    ASSERT_TRUE(g_Capture.SetPowerState(false)) << LastError();
    ASSERT_EQ(store.saves.size(), 1u);
    EXPECT_EQ(std::get<0>(store.saves[0]), "-LastUsedSettings-");
    for (auto& [key, settings] : store.sets)
        for (DEVICE_PARAMETER__SETTING& setting : settings)
            if (setting.id == FrameRateID)
                setting.value = LongDouble(12.0);

    ASSERT_TRUE(g_Capture.SetPowerState(true)) << LastError();
    EXPECT_EQ(Value(0, FrameRateID), 12.0);
    EXPECT_EQ(LastError(), "");
}

TEST_F(CaptureApply, CompressionCapsBytesAndLogLine)
{
    ASSERT_TRUE(Configure(1, 0, {{CAM, 1, 1, "One", "grab_scripted"}}));
    struct Case
    {
        const char* name;
        double cpu;
        double gpu;
        uint8_t byte;
    };
    // Two cameras at 5.0 on the processors of an 8-processor node: over capacity.
    const Case cases[] = {{"two cameras at 5.0", 10.0, 0.0, 2},
                          {"fits", 7.5, 0.0, 1},
                          {"none", 0.0, 0.0, 0},
                          {"one GPU", 0.0, 0.9, 1},
                          {"GPU over", 0.0, 1.5, 2}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Capture::COMPRESSION_LOADS loads{};
        loads.cpu[0][0] = c.cpu;
        loads.gpu[1][2] = c.gpu;
        Capture::PublishCompressionCaps(loads, 8);
        EXPECT_EQ(g_pStatus->GetCompression(0, 0), c.cpu > 0 ? c.byte : 0);
        EXPECT_EQ(g_pStatus->GetCompression(1, 2), c.gpu > 0 ? c.byte : 0);
    }
    EXPECT_TRUE(LogShows("Compression caps (JPEG): 2 (1000 %) / 0 (0 %) / 0 (0 %)"));
    EXPECT_TRUE(LogShows("Compression caps (H264): 0 (0 %) / 0 (0 %) / 2 (150 %)"));
}

TEST(CapturePositionMask, OneBitPerPositionUpToAllOnes)
{
    EXPECT_EQ(PositionMask(0), 0u);
    EXPECT_EQ(PositionMask(1), 1u);
    EXPECT_EQ(PositionMask(3), 7u);
    EXPECT_EQ(PositionMask(63), 0x7FFFFFFFFFFFFFFFull);
    EXPECT_EQ(PositionMask(64), ~uint64_t(0));
}

}  // namespace
}  // namespace capturetest
