// The device-parameter requests of the capture manager in process: reading and setting values
// (groups for one device or every device, walks that stop at the body's end), the lists of reply 206
// with a placeholder, on the scripted plugin, the emulator and libgrab_test.
#include <gtest/gtest.h>

#include "CaptureTestSupport.h"
#include "Node/Capture/Camera.h"
#include "ParameterTestSupport.h"
#include "Protocol/CtrlCodec.h"

namespace capturetest
{
namespace
{

// Encodes parameter requests into the bytes of a control packet, passes them to g_Capture, which
// writes its answers into the same bytes, and decodes these again as the reply. A set leaves most
// values pending on the device and raises its deferred flag, so a read that follows still gives
// the old value; parameters that apply at once show the new one. The requests need devices that
// are powered on, which PowerOn provides and TearDown undoes.
constexpr CAPTURE_DEVICE_TYPE CAM = CAPTURE_DEVICE_TYPE__CAMERA;
constexpr CAPTURE_DEVICE_TYPE SEN = CAPTURE_DEVICE_TYPE__SENSOR;
// The two IDs stand for the two kinds of parameter: the frame rate waits for the deferred apply,
// while Bursts takes effect during the request.
constexpr uint32_t EmulatorFrameRate = 9;
constexpr uint32_t EmulatorBursts = 19;

class CaptureParameters : public CaptureFixture
{
protected:
    // Powers off while the manager still runs, before the base class takes it down. This also
    // covers tests that a failing ASSERT ended early.
    void TearDown() override
    {
        if (m_started && g_Capture.IsPowered())
            g_Capture.SetPowerState(false);
        CaptureFixture::TearDown();
    }

    // A failing ASSERT here leaves only this helper, not the test that called it. The last error
    // is cleared at the end because an allowed device failure leaves a message even when power-on
    // succeeds.
    void PowerOn(uint32_t cameras, const Section& section, bool allowFailed = false)
    {
        ASSERT_TRUE(Configure(cameras, 0, {section}, allowFailed));
        ASSERT_TRUE(Start()) << LastError();
        ASSERT_TRUE(g_Capture.SetPowerState(true)) << LastError();
        ClearLastError();
    }

    static std::vector<uint8_t> Body(CAPTURE_DEVICE_TYPE type, const std::vector<CtrlParameterGroup>& groups)
    {
        std::vector<uint8_t> body;
        EXPECT_TRUE(CtrlEncodeParameterExchange(CtrlParameterExchange{type, groups}, &body));
        return body;
    }
    // The result points into the vector's memory, so it is valid only until the vector is resized
    // or destroyed. The vector isn't const because the answers are written through this pointer.
    static CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE* Exchange(std::vector<uint8_t>& body)
    {
        return reinterpret_cast<CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE*>(body.data());
    }
    // Sets or reads, and decodes the body as the reply carries it.
    CtrlParameterExchange Run(bool set, std::vector<uint8_t> body, bool* result = nullptr)
    {
        const uint32_t size = static_cast<uint32_t>(body.size());
        const bool done = set ? g_Capture.SetDeviceParameters(Exchange(body), size)
                              : g_Capture.GetDeviceParameters(Exchange(body), size);
        if (result)
            *result = done;
        CtrlParameterExchange reply;
        CtrlDecodeParameterExchange(body.data(), body.size(), &reply);
        return reply;
    }
    // An empty result means either a refused request or a type without devices; tests that need to
    // tell them apart look at the last error. The raw bytes are cut to the size the call reported,
    // not to the buffer's size.
    std::vector<CtrlParameterUpdate> Lists(CAPTURE_DEVICE_TYPE type, std::vector<uint8_t>* raw = nullptr)
    {
        Buffer buffer(4u << 20);
        uint32_t size = 0;
        std::vector<CtrlParameterUpdate> lists;
        if (!g_Capture.GetDeviceParameterList(type, buffer, &size))
            return lists;
        EXPECT_EQ(CtrlDecodeParameterLists(buffer.data, size, &lists), CTRL_DECODE__OK);
        if (raw)
            raw->assign(buffer.data, buffer.data + size);
        return lists;
    }
    static bool HasGroup(const CtrlParameterUpdate& list, const std::string& name)
    {
        for (const CtrlParamToken& token : list.tokens)
            if (token.kind == PARAM_TOKEN__GROUP && token.name == name)
                return true;
        return false;
    }
    // Needs a device at the position, since the pointer isn't checked. An ID that the device
    // doesn't know counts as not pending.
    static bool Pending(uint32_t position, uint32_t id)
    {
        const Device::PARAMETER_STATE* state = g_Capture.GetDevice(CAM, position)->GetParameterState(id);
        return state && state->pending;
    }
};

TEST_F(CaptureParameters, DevicesOff)
{
    ASSERT_TRUE(Configure(2, 0, {{CAM, 1, 2, "Cams", "grab_scripted"}}));
    ASSERT_TRUE(Start());
    const std::vector<uint8_t> body =
        Body(CAM, {{CTRL_ALL_DEVICES, {{scripted::BASIC_WIDTH, LongDouble::FromInt64(320)}}}});
    // Starts as true, so that a false afterwards can only come from the request.
    bool result = true;
    Run(true, body, &result);
    EXPECT_FALSE(result);
    EXPECT_EQ(TakeLastError(), "Cannot set device parameters - devices are off");
    Run(false, body, &result);
    EXPECT_FALSE(result);
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
    EXPECT_EQ(TakeLastError(), "Cannot get device parameters - devices are off");
}

TEST_F(CaptureParameters, ListsWithAPlaceholder)
{
    PowerOn(3, {CAM, 1, 3, "Rig detect=2", "grab_scripted"}, true);
    std::vector<uint8_t> raw;
    const std::vector<CtrlParameterUpdate> lists = Lists(CAM, &raw);
    ASSERT_EQ(lists.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(lists[i].deviceType, 0u);
        EXPECT_EQ(lists[i].deviceId, i + 1);
    }
    EXPECT_TRUE(HasGroup(lists[0], "Image Format"));
    // The placeholder: its device head and one end token.
    ASSERT_GE(raw.size(), 12u);
    // Three little-endian 32-bit values: type 0, device ID 3 and the end token 2. The placeholder
    // keeps its place in the reply, so a client still gets one list for each configured camera.
    EXPECT_EQ(Hex(raw.data() + raw.size() - 12, 12), "00000000"
                                                     "03000000"
                                                     "02000000");

    // No sensors: no list and no message; an unknown type is refused.
    EXPECT_TRUE(Lists(SEN).empty());
    EXPECT_EQ(TakeLastError(), "");
    Buffer buffer(64);
    // Starts at a value other than 0 to show that a refused request resets the size, so a caller
    // can't send leftover bytes.
    uint32_t size = 99;
    EXPECT_FALSE(g_Capture.GetDeviceParameterList(static_cast<CAPTURE_DEVICE_TYPE>(7), buffer, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(TakeLastError(), "Invalid request: Unknown device type (7)");
}

TEST_F(CaptureParameters, GroupsForEveryDeviceAndOne)
{
    PowerOn(3, {CAM, 1, 3, "Rig", "grab_scripted"});
    using namespace scripted;
    // Every camera takes the first group's settings; the next group is read right after them.
    bool result = false;
    Run(true,
        Body(CAM,
             {{CTRL_ALL_DEVICES, {{BASIC_WIDTH, LongDouble::FromInt64(320)}, {BASIC_FRAME_RATE, LongDouble(50.0)}}},
              {2, {{BASIC_HEIGHT, LongDouble::FromInt64(240)}}}}),
        &result);
    EXPECT_TRUE(result);
    for (uint32_t p = 0; p < 3; ++p)
    {
        EXPECT_TRUE(Pending(p, BASIC_WIDTH)) << p;
        EXPECT_TRUE(Pending(p, BASIC_FRAME_RATE)) << p;
        // The second group names device 2, so only position 1 may have a pending height, while the
        // first group reached all three cameras.
        EXPECT_EQ(Pending(p, BASIC_HEIGHT), p == 1) << p;
        EXPECT_EQ(g_pStatus->GetDeviceFlag(CAM, p, NODE_STATUS_DEVICE__DEFERRED), 1) << p;
    }
    // Pending values are not the camera's yet.
    const CtrlParameterExchange read = Run(false, Body(CAM, {{1, {{BASIC_WIDTH, LongDouble()}}}}));
    ASSERT_EQ(read.groups.size(), 1u);
    EXPECT_EQ(read.groups[0].settings[0].value.AsInt64(), 640);

    // An unreadable parameter leaves its value and the request goes on.
    const CtrlParameterExchange partly =
        Run(false, Body(CAM, {{1, {{4000, LongDouble::FromInt64(-7)}, {BASIC_HEIGHT, LongDouble()}}}}), &result);
    EXPECT_TRUE(result);
    ASSERT_EQ(partly.groups.size(), 1u);
    EXPECT_EQ(partly.groups[0].settings[0].value.AsInt64(), -7);
    EXPECT_EQ(partly.groups[0].settings[1].value.AsInt64(), 480);
    EXPECT_TRUE(LogShows("Camera 1: Cannot get parameter 4000 (Capture)"));
}

// The group count may promise more than the body holds: the walk ends at the body's end.
TEST_F(CaptureParameters, WalkStopsAtTheBodysEnd)
{
    PowerOn(2, {CAM, 1, 2, "Rig", "grab_scripted"});
    using namespace scripted;
    struct Case
    {
        const char* title;
        uint32_t groupCount;
        uint32_t cut;  // bytes taken off the end
    };
    // A body starts with the type and, at offset 4, the group count. Group 1 follows with its
    // device ID at 8, its setting count at 12, the first setting's ID at 16 and its value at 20.
    // The cases falsify one of the counts or cut off the last value.
    for (const Case& c : {Case{"more groups announced", 40, 0}, Case{"last group cut short", 2, 4},
                          Case{"settings announced beyond the end", 1, 0}})
    {
        SCOPED_TRACE(c.title);
        std::vector<uint8_t> body =
            Body(CAM, {{1, {{BASIC_HEIGHT, LongDouble()}}}, {2, {{BASIC_WIDTH, LongDouble()}}}});
        std::memcpy(body.data() + 4, &c.groupCount, 4);
        // This case is picked by its title, so the two strings have to be changed together.
        if (std::string(c.title) == "settings announced beyond the end")
        {
            const uint32_t count = 1000000;
            std::memcpy(body.data() + 12, &count, 4);
        }
        body.erase(body.end() - c.cut, body.end());
        const uint32_t size = static_cast<uint32_t>(body.size());
        // A copy of exactly the body's size, so that reading past it is caught by the sanitizers.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
        std::memcpy(exact.get(), body.data(), size);
        // Running into the end isn't an error: what was complete has been answered, and the
        // request still succeeds.
        EXPECT_TRUE(g_Capture.GetDeviceParameters(
            reinterpret_cast<CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE*>(exact.get()), size));
        LongDouble first;
        std::memcpy(&first, exact.get() + 8 + 8 + 4, sizeof(first));
        // In the first two cases the first group is complete, and its height is read as 480. In
        // the third it announces 1000000 settings, far more than can fit, so none of them is read
        // and the 0 that was sent stays.
        EXPECT_EQ(first.AsInt64(), c.groupCount == 1 ? 0 : 480);
    }
}

TEST_F(CaptureParameters, NoDeviceOfTheType)
{
    PowerOn(1, {CAM, 1, 1, "Rig", "grab_scripted"});
    bool result = true;
    Run(true, Body(SEN, {{CTRL_ALL_DEVICES, {{1, LongDouble()}}}}), &result);
    EXPECT_FALSE(result);
    // A set for a type without devices explains itself in a message. The read below fails with the
    // error code alone and leaves the text empty.
    EXPECT_EQ(TakeLastError(), "Ignoring request to set Sensor parameters - no sensor");
    Run(false, Body(SEN, {{CTRL_ALL_DEVICES, {{1, LongDouble()}}}}), &result);
    EXPECT_FALSE(result);
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
    EXPECT_EQ(TakeLastError(), "");
}

TEST_F(CaptureParameters, EmulatorCameras)
{
    // Has to be written before PowerOn, because the emulator plugin fails in Init without this
    // file.
    WriteConfig("emulator.cfg", "CameraImageFormat = 640, 480, 8, Mono\n");
    PowerOn(2, {CAM, 1, 2, "Software Emulator", "grab_simulated"});
    const std::vector<CtrlParameterUpdate> lists = Lists(CAM);
    ASSERT_EQ(lists.size(), 2u);
    for (const CtrlParameterUpdate& list : lists)
    {
        EXPECT_TRUE(HasGroup(list, "Image Format"));
        EXPECT_TRUE(HasGroup(list, "Frame Rate and Exposure"));
        EXPECT_TRUE(HasGroup(list, "Color correction"));
        EXPECT_FALSE(HasGroup(list, "Sensitivity"));
    }

    // Bursts is applied at once: camera 2 alone; a read for every camera leaves the last camera's value.
    bool result = false;
    Run(true, Body(CAM, {{2, {{EmulatorBursts, LongDouble::FromInt64(1)}}}}), &result);
    EXPECT_TRUE(result);
    EXPECT_FALSE(Pending(1, EmulatorBursts));
    // Sends 9, a value neither camera has, so the 0 and the 1 expected here and below must have
    // been written by the manager. In the read for all devices both cameras write to the same
    // place, first 0 and then 1.
    CtrlParameterExchange read = Run(false, Body(CAM, {{1, {{EmulatorBursts, LongDouble::FromInt64(9)}}}}));
    EXPECT_EQ(read.groups[0].settings[0].value.AsInt64(), 0);
    read = Run(false, Body(CAM, {{CTRL_ALL_DEVICES, {{EmulatorBursts, LongDouble::FromInt64(9)}}}}));
    EXPECT_EQ(read.groups[0].settings[0].value.AsInt64(), 1);

    // The frame rate waits for the deferred apply.
    g_pStatus->SetDeviceFlag(CAM, 0, NODE_STATUS_DEVICE__DEFERRED, 0);
    const double before =
        Run(false, Body(CAM, {{1, {{EmulatorFrameRate, LongDouble()}}}})).groups[0].settings[0].value.AsDouble();
    // Adds 5 to the current rate so that the new value surely differs; otherwise the unchanged
    // read below would prove nothing.
    Run(true, Body(CAM, {{1, {{EmulatorFrameRate, LongDouble(before + 5.0)}}}}), &result);
    EXPECT_TRUE(result);
    EXPECT_TRUE(Pending(0, EmulatorFrameRate));
    EXPECT_EQ(g_pStatus->GetDeviceFlag(CAM, 0, NODE_STATUS_DEVICE__DEFERRED), 1);
    read = Run(false, Body(CAM, {{1, {{EmulatorFrameRate, LongDouble()}}}}));
    EXPECT_EQ(read.groups[0].settings[0].value.AsDouble(), before);
    EXPECT_EQ(TakeLastError(), "");
}

TEST_F(CaptureParameters, TestGrabberCameras)
{
    PowerOn(2, {CAM, 1, 2, "Test Grabber", "grab_test"});
    const std::vector<CtrlParameterUpdate> lists = Lists(CAM);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_TRUE(HasGroup(lists[0], "Image Format"));
    Device* device = g_Capture.GetDevice(CAM, 0);
    IMAGE_FORMAT format{};
    device->GetMainParameters(&format);
    EXPECT_GE(format.Width, 32u);
    // The width's ID belongs to the plugin, so it is looked up by meaning instead of being written
    // here as a number. The value read through the request must then match the format that the
    // device reports directly.
    const uint32_t widthID = device->GetSemanticMap()[SEMANTIC_WIDTH];
    const CtrlParameterExchange read = Run(false, Body(CAM, {{1, {{widthID, LongDouble()}}}}));
    ASSERT_EQ(read.groups.size(), 1u);
    EXPECT_EQ(read.groups[0].settings[0].value.AsInt64(), int64_t(format.Width));
    // Every setting listed has a unique ID.
    std::set<int32_t> ids;
    for (const CtrlParamToken& token : lists[0].tokens)
        if (token.kind == PARAM_TOKEN__SETTING)
        {
            EXPECT_TRUE(ids.insert(token.id).second) << token.name;
        }
}

}  // namespace
}  // namespace capturetest
