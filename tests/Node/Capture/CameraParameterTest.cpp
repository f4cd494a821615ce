// The camera's parameter side on a scripted fake plugin (TableHardware): increments, the table hash,
// the image format's limits, immediate and pending sets, the 302 body, the fixed list tree, the order
// of the deferred apply and the figures that follow from the image format.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "Common/crc.h"
#include "LogLib/Log.h"
#include "PixelFormat.h"
#include "Node/Config/ParamBuf.h"
#include "ParameterTestSupport.h"
#include "Protocol/CtrlCodec.h"
#include "CaptureTestSupport.h"

namespace capturetest
{
namespace
{

using namespace scripted;
constexpr CAPTURE_DEVICE_TYPE CAM = CAPTURE_DEVICE_TYPE__CAMERA;

// What the rows pin down: a usable step is kept, a missing or too fine one is replaced by a step
// derived from the maximum, and a maximum of 0 or below gives 1. Integer division shows at maximum
// 1, where 1 / 100 leaves 0. For floats 100 steps are kept and 1,000 are not, and a step covering
// more than half the range (60 of 100) is replaced while 50 stays. A maximum of 500 gives 10, not
// 5.
TEST(FixStep, RepairsUnusableIncrements)
{
    struct Case
    {
        const char* title;
        DEVICE_PARAMETER_DESC record;
        double expected;
    };
    const Case cases[] = {
        {"integer, maximum 1000", Int("I", 0, 0, 0, 1000, 0), 10},
        {"integer, maximum 1", Int("I", 0, 0, 0, 1, 0), 0},
        {"integer, maximum 0", Int("I", 0, 0, -10, 0, 0), 1},
        {"integer, maximum below 0", Int("I", 0, 0, -10, -5, -2), 1},
        {"integer with a step kept", Int("I", 0, 0, 0, 1000, 3), 3},
        {"float 0..100 in 1,000 steps", Float("F", 0, 0, 0, 100, 0.1), 1},
        {"float 0..500 without step", Float("F", 0, 0, 0, 500, 0), 10},
        {"float 0..1 without step", Float("F", 0, 0, 0, 1, 0), 0.01},
        {"float 0..100 in one step and a bit", Float("F", 0, 0, 0, 100, 60), 1},
        {"float 0..100 in two steps kept", Float("F", 0, 0, 0, 100, 50), 50},
        {"float 0..100 in 100 steps kept", Float("F", 0, 0, 0, 100, 1), 1},
        {"float, maximum 0", Float("F", 0, 0, -1, 0, 0), 1},
        {"float, maximum below 0", Float("F", 0, 0, -10, -2, 0), 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        // FixStep repairs the record in place, so it works on a copy and the table of cases stays
        // as written.
        DEVICE_PARAMETER_DESC record = c.record;
        Device::FixStep(&record, 100);
        // `expected` is a double for both types. Integer steps are cast back and compared exactly;
        // float steps such as 0.01 get the few-ulp tolerance of EXPECT_DOUBLE_EQ.
        if (record.type == DPT_INT)
            EXPECT_EQ(record.increment.AsInt64(), static_cast<int64_t>(c.expected));
        else
            EXPECT_DOUBLE_EQ(record.increment.AsDouble(), c.expected);
    }
}

TEST(CameraFigures, FrameAccumulation)
{
    struct Case
    {
        float frameRate;
        uint32_t frameSize;
        uint32_t expected;
    };
    // With small frames the rows agree with the rate divided by 60, rounded to the nearest integer
    // and at least 1: 100 / 60 = 1.67 gives 2, 1000 / 60 = 16.67 gives 17, 2000 / 60 = 33.3 gives
    // 33. With larger frames the buffer size takes over: 17 frames of 8 MiB would be 136 MiB, so 8
    // are left.
    const Case cases[] = {
        {0.0f, 4096, 1},
        {30.0f, 4096, 1},
        {100.0f, 4096, 2},
        {1000.0f, 4096, 17},
        {2000.0f, 4096, 33},     // 64 MiB per buffer: 8 frames of 8 MiB
        {1000.0f, 8u << 20, 8},  // a frame above 64 MiB: the floor b
        {1000.0f, 256u << 20, 2},
        // 16 x 256 MiB is 2^32: a 32-bit product would wrap to 0 and keep 16 frames (4 GiB).
        {960.0f, 256u << 20, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Camera::FrameAccumulationFor(c.frameRate, c.frameSize), c.expected)
            << c.frameRate << " fps, " << c.frameSize;
}

TEST(CameraFigures, PreviewPeriodAndRawRate)
{
    struct Case
    {
        float frameRate;
        uint32_t period;
        uint32_t tolerance;
    };
    // The period is 1000 / rate in whole milliseconds but not below 33, and the tolerance is a
    // tenth of it, rounded down: 25 fps gives 40 and 4. A rate of 1000 fps would give 1 ms and is
    // held at 33; a rate of 0 gets 33 as well instead of a division by zero.
    for (const Case& c :
         {Case{25.0f, 40, 4}, Case{30.0f, 33, 3}, Case{0.0f, 33, 3}, Case{10.0f, 100, 10}, Case{1000.0f, 33, 3}})
    {
        uint32_t period = 0, tolerance = 0;
        Camera::PreviewPeriodFor(c.frameRate, &period, &tolerance);
        EXPECT_EQ(period, c.period) << c.frameRate;
        EXPECT_EQ(tolerance, c.tolerance) << c.frameRate;
    }
    // 2000 x 4,194,304 bytes needs more than 32 bits. Below 1 fps the rate counts as 1, so 0.5 fps
    // of 1000 bytes gives 1000 and not 500.
    EXPECT_EQ(Camera::RawDataRate(2000.0f, 4u << 20), 8388608000ull);
    EXPECT_EQ(Camera::RawDataRate(0.5f, 1000), 1000ull);
}

// Builds cameras over scripted plugins on a configuration with one camera. The fixture owns both
// sides: a test gets references from Hardware and Make, may change the plugin's table between the
// two calls, and need not clean up. `shared` is declared first and so outlives the cameras that
// point to it.
class CameraParameters : public CaptureFixture
{
protected:
    void SetUp() override
    {
        CaptureFixture::SetUp();
        ASSERT_TRUE(Reconfigure(false));
    }
    void TearDown() override
    {
        // Cameras hold raw pointers to their hardware and so go first. Both are cleared here
        // because the members' own destructors run after the base TearDown, when what
        // CaptureFixture set up has already been taken down.
        cameras.clear();
        hardwares.clear();
        CaptureFixture::TearDown();
    }

    // A fake plugin that outlives the cameras made over it.
    TableHardware& Hardware(std::vector<DEVICE_PARAMETER_DESC> table)
    {
        // Held by unique_ptr so that the references handed out stay valid when the vector grows;
        // some tests keep three of them at once.
        hardwares.push_back(std::make_unique<TableHardware>(std::move(table)));
        return *hardwares.back();
    }

    bool Reconfigure(bool showAll)
    {
        WriteConfig("global.cfg", GlobalCfg(2, 0, false) + (showAll ? "ShowAllParameters = 1\n" : ""));
        WriteConfig("local.cfg", LocalCfg({{CAM, 1, 2, "Probe", "grab_scripted"}}));
        if (g_Config.LoadConfig() != 2)
            return false;
        // Takes topology and node ID from the configuration just loaded, so it must follow
        // LoadConfig. A test may call Reconfigure again, as ShowAllParametersListsTheRestOnce
        // does, once its earlier cameras are gone.
        g_pStatus->Configure(g_Config.GetClusterTopology(), g_Config.GetLocalNodeID());
        SetState(IDLE);
        return true;
    }

    // A camera over the hardware's table at position 0 (global ID 1); `initialised` is Init's answer.
    ProbeCamera& Make(TableHardware& hardware, bool* initialised = nullptr)
    {
        cameras.push_back(std::make_unique<ProbeCamera>(&hardware, &shared));
        const bool done = cameras.back()->Init();
        // A caller that passes a pointer judges the result itself; for the others a failed Init
        // fails the test with the last error. The camera is returned in both cases.
        if (initialised)
            *initialised = done;
        else
            EXPECT_TRUE(done) << LastError();
        return *cameras.back();
    }

    static DEVICE_PARAMETER__SETTING Setting(uint32_t id, LongDouble value)
    {
        return DEVICE_PARAMETER__SETTING{id, value};
    }
    // The status byte clients see: 1 while a parameter of this camera waits for the apply, 0 once
    // none does.
    static uint8_t DeferredByte() { return g_pStatus->GetDeviceFlag(CAM, 0, NODE_STATUS_DEVICE__DEFERRED); }
    size_t LogCount(const std::string& text)
    {
        // Reads the log file as it is at this moment. Lines still with the log's writer thread are
        // missed, so an exact count needs a LogShows on a later line first.
        const std::string log = Log();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }

    CAPTURE_SHARED shared;
    std::vector<std::unique_ptr<TableHardware>> hardwares;
    std::vector<std::unique_ptr<ProbeCamera>> cameras;
};

TEST_F(CameraParameters, HashFollowsTheInternalNames)
{
    TableHardware& first = Hardware(CameraTable());
    TableHardware& same = Hardware(CameraTable());
    std::vector<DEVICE_PARAMETER_DESC> reordered = CameraTable();
    // The same names in another order: the hash must depend on which ID carries which name, not
    // just on the set of names.
    std::swap(reordered[BASIC_WIDTH].name, reordered[BASIC_HEIGHT].name);
    TableHardware& swapped = Hardware(reordered);
    ProbeCamera& a = Make(first);
    ProbeCamera& b = Make(same);
    ProbeCamera& c = Make(swapped);

    // Rebuilds the hashed bytes by hand: each name in a slot of 256 bytes at its ID, so ID 2
    // starts at byte 512. The slots are filled with zeros first, since the bytes behind a name
    // enter the checksum too.
    std::vector<char> block(a.GetParameterCount() * 256, 0);
    for (uint32_t id = 0; id < a.GetParameterCount(); ++id)
        std::strcpy(&block[id * 256], first.table[id].name);
    EXPECT_EQ(a.GetParametersHash(), crc32(0xDEADBEEF, block.data(), static_cast<uint32_t>(block.size())));
    EXPECT_EQ(a.GetParametersHash(), b.GetParametersHash());
    EXPECT_NE(a.GetParametersHash(), c.GetParametersHash());

    // Init is not called on this one, and the hash stays 0 until it is.
    ProbeCamera bare(&first, &shared, 1);
    EXPECT_EQ(bare.GetParametersHash(), 0u);
}

TEST_F(CameraParameters, ImageFormatLimits)
{
    struct Case
    {
        const char* title;
        uint32_t id;
        LongDouble value;
        bool usable;
    };
    // Values on either side of a limit where the table has both: width 31 and 32, frame rate -1
    // and 0. A frame rate of 0 is accepted and means that no rate is set.
    const Case cases[] = {
        {"as built", BASIC_WIDTH, LongDouble::FromInt64(640), true},
        {"width 31", BASIC_WIDTH, LongDouble::FromInt64(31), false},
        {"width 32", BASIC_WIDTH, LongDouble::FromInt64(32), true},
        {"height 7", BASIC_HEIGHT, LongDouble::FromInt64(7), false},
        {"7 bits per component", BASIC_BITS, LongDouble::FromInt64(7), false},
        {"7 bits per pixel", BASIC_PIXEL_SIZE, LongDouble::FromInt64(7), false},
        {"pixel format 0", BASIC_MONO, LongDouble::FromInt64(0), false},
        {"frame rate -1", BASIC_FRAME_RATE, LongDouble(-1.0), false},
        {"frame rate 0", BASIC_FRAME_RATE, LongDouble(0.0), true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        TableHardware& hardware = Hardware(CameraTable());
        // Changed before Make, because Init is what reads and judges the values.
        hardware.table[c.id].value = c.value;
        bool initialised = false;
        ProbeCamera& camera = Make(hardware, &initialised);
        EXPECT_EQ(initialised, c.usable);
        if (!c.usable)
        {
            EXPECT_EQ(TakeLastError(), "Camera 1: Failed to initialize device parameters");
        }
        if (c.id == BASIC_FRAME_RATE)
        {
            EXPECT_EQ(camera.GetImageFormat().FrameRate, static_cast<float>(c.value.AsDouble()));
        }
    }

    TableHardware& unreadable = Hardware(CameraTable());
    unreadable.unreadable.insert(BASIC_FRAME_RATE);
    // Starts as the opposite of what is expected, so the check cannot pass on a variable that was
    // never written. The value itself is in range here; being unreadable is enough to fail Init.
    bool initialised = true;
    Make(unreadable, &initialised);
    EXPECT_FALSE(initialised);
    ClearLastError();

    // Every field as read; a camera without gamma parameter has gamma 1.0.
    TableHardware& hardware = Hardware(CameraTable(
        {Float("Gain", SEMANTIC_GAIN, 2.5, 0, 10, 0.5), Int("BlackLevel", SEMANTIC_BLACK_LEVEL, -12, -100, 100, 1),
         Float("S28", SEMANTIC_28, 28.0, 0, 100, 1), Float("S29", SEMANTIC_29, 29.0, 0, 100, 1),
         Float("S30", SEMANTIC_30, 30.0, 0, 100, 1)}));
    // Each field gets a value of its own where the table allows it, so two fields swapped in the
    // reading would show.
    const IMAGE_FORMAT format = Make(hardware).GetImageFormat();
    EXPECT_EQ(format.PixelFormat, 1u);
    EXPECT_EQ(format.Bits, 8u);
    EXPECT_EQ(format.PixelSize, 8u);
    EXPECT_EQ(format.Compression, 1);
    EXPECT_EQ(format.KeyFramePeriod, 1);
    EXPECT_EQ(format.Quality, 255);
    EXPECT_EQ(format.BitDepth, 8);
    EXPECT_EQ(format.Width, 640u);
    EXPECT_EQ(format.Height, 480u);
    EXPECT_EQ(format.FrameRate, 100.0f);
    EXPECT_EQ(format.Exposure, 5000.0f);
    EXPECT_EQ(format.Gain, 2.5f);
    EXPECT_EQ(format.BlackLevel, -12);
    EXPECT_EQ(format.Gamma, 1.0f);
    EXPECT_EQ(format.Semantic28, 28.0f);
    EXPECT_EQ(format.Semantic29, 29.0f);
    EXPECT_EQ(format.Semantic30, 30.0f);
}

TEST_F(CameraParameters, PendingSets)
{
    TableHardware& hardware = Hardware(CameraTable());
    ProbeCamera& camera = Make(hardware);
    // Starts from a known 0, so that the 1 read below can come only from the set.
    g_pStatus->SetDeviceFlag(CAM, 0, NODE_STATUS_DEVICE__DEFERRED, 0);

    // A deferred parameter waits for the apply.
    DEVICE_PARAMETER__SETTING rate = Setting(BASIC_FRAME_RATE, LongDouble(50.0));
    EXPECT_TRUE(camera.SetDeviceParameter(&rate, false));
    EXPECT_TRUE(camera.GetParameterState(BASIC_FRAME_RATE)->pending);
    EXPECT_EQ(DeferredByte(), 1);
    // The record is marked as stored at once, although nothing has been sent to the camera yet.
    EXPECT_TRUE(hardware.table[BASIC_FRAME_RATE].flags.load() & DPF_STORED);
    EXPECT_TRUE(hardware.sends.empty());
    EXPECT_TRUE(camera.IsBufferReallocationRequired());

    // The value the camera already holds (cached) is a void change; the byte stays while another waits.
    DEVICE_PARAMETER__SETTING width = Setting(BASIC_WIDTH, LongDouble());
    // Reads the value back as the camera object has it cached, so the set that follows asks for
    // what is already in force.
    ASSERT_TRUE(camera.GetDeviceParameter(&width, nullptr, true));
    EXPECT_TRUE(camera.SetDeviceParameter(&width, false));
    EXPECT_FALSE(camera.GetParameterState(BASIC_WIDTH)->pending);
    EXPECT_EQ(DeferredByte(), 1);
    // The last waiting one set back to the camera's value: nothing waits, the byte is cleared.
    DEVICE_PARAMETER__SETTING held = Setting(BASIC_FRAME_RATE, LongDouble());
    ASSERT_TRUE(camera.GetDeviceParameter(&held, nullptr, true));
    EXPECT_TRUE(camera.SetDeviceParameter(&held, false));
    EXPECT_FALSE(camera.GetParameterState(BASIC_FRAME_RATE)->pending);
    EXPECT_EQ(DeferredByte(), 0);
    EXPECT_FALSE(camera.IsBufferReallocationRequired());

    // A deferral asked of a parameter the camera takes at once: it waits and needs no new buffers.
    DEVICE_PARAMETER__SETTING exposure = Setting(ExposureID, LongDouble(2000.0));
    EXPECT_TRUE(camera.SetDeviceParameter(&exposure, true));
    EXPECT_TRUE(camera.GetParameterState(ExposureID)->pending);
    // The class kept with the waiting parameter decides about the buffers: this one waits like the
    // frame rate did, yet IsBufferReallocationRequired stays false.
    EXPECT_EQ(camera.GetParameterState(ExposureID)->reallocationClass, uint32_t(DPF_CLASS_NO_REALLOC));
    EXPECT_EQ(DeferredByte(), 1);
    EXPECT_FALSE(camera.IsBufferReallocationRequired());
    EXPECT_TRUE(hardware.sends.empty());

    DEVICE_PARAMETER__SETTING unknown = Setting(999, LongDouble());
    // An ID outside the table is refused with an error and changes no state.
    EXPECT_FALSE(camera.SetDeviceParameter(&unknown, false));
    EXPECT_EQ(TakeLastError(), "Camera 1: Invalid parameter ID (Set)");
}

TEST_F(CameraParameters, ImmediateSets)
{
    TableHardware& hardware = Hardware(CameraTable({Int("CameraWB", 0, 0, 0, 10, 1)}));
    // Places the extra parameter in the automatic white balance group, so the set at the end shows
    // that a camera's own control is sent on and not taken over by the node.
    hardware.table[FirstExtraID].semanticGroup = SEMANTIC_GROUP_WB_AUTO;
    ProbeCamera& camera = Make(hardware);

    // `reported` says whether the plugin announces the change itself. The image format has to
    // follow an accepted set either way, so the camera cannot rely on the announcement.
    struct Case
    {
        const char* title;
        bool reported;
        bool refused;
    };
    // Refused first: a refused set does not mark the parameter as changed by the user.
    for (const Case& c : {Case{"refused", false, true}, Case{"reported by the camera", true, false},
                          Case{"not reported", false, false}})
    {
        SCOPED_TRACE(c.title);
        hardware.sends.clear();
        hardware.reportChanges = c.reported;
        hardware.refuseSets = c.refused;
        const float before = camera.GetImageFormat().Exposure;
        // Measured from the current value, so each round asks for a real change: from 5000 the
        // refused round asks for 5100 and leaves 5000, the next asks for 5100 and gets it, the
        // last goes to 5200.
        DEVICE_PARAMETER__SETTING exposure = Setting(ExposureID, LongDouble(double(before) + 100.0));
        EXPECT_EQ(camera.SetDeviceParameter(&exposure, false), !c.refused);
        ASSERT_EQ(hardware.sends.size(), 1u);
        EXPECT_EQ(hardware.sends[0], std::vector<uint32_t>{ExposureID});
        // DPF_SETTING must be off again after the set, on the refused path as well; left on, the
        // record would look as if a set were still under way.
        EXPECT_FALSE(hardware.table[ExposureID].flags.load() & DPF_SETTING);
        EXPECT_EQ(camera.GetImageFormat().Exposure, c.refused ? before : before + 100.0f);
        EXPECT_EQ(bool(hardware.table[ExposureID].flags.load() & DPF_STORED), !c.refused);
        // What the camera holds is read back into the setting.
        EXPECT_EQ(exposure.value.AsDouble(), hardware.table[ExposureID].value.AsDouble());
        EXPECT_EQ(TakeLastError(), c.refused ? "Camera 1: Failed to set camera parameter 'ExposureTime'" : "");
    }

    // The camera's own automatic white balance goes to the camera.
    hardware.refuseSets = false;
    hardware.sends.clear();
    DEVICE_PARAMETER__SETTING balance = Setting(FirstExtraID, LongDouble::FromInt64(3));
    EXPECT_TRUE(camera.SetDeviceParameter(&balance, false));
    EXPECT_EQ(hardware.sends, std::vector<std::vector<uint32_t>>{{FirstExtraID}});
}

TEST_F(CameraParameters, UpdateBodyByteForByte)
{
    TableHardware& hardware = Hardware(CameraTable({Int("Secret", 0, 1, 0, 9, 1, DPF_HIDDEN)}));
    ProbeCamera& camera = Make(hardware);
    // Starts without room, so TakeParameterUpdate has to make the buffer fit the body.
    Buffer body(0);
    uint32_t size = 0;
    EXPECT_FALSE(camera.TakeParameterUpdate(body, &size));

    // Hidden changes are never reported; a changed parameter is listed once.
    std::vector<unsigned> ids = {FirstExtraID, ExposureID, ExposureID, 4000};
    // With notifications held, the changes are gathered for TakeParameterUpdate to fetch. Of the
    // four IDs one is hidden, one comes twice and 4000 is not in the table, which leaves a single
    // entry.
    camera.HoldNotifications();
    camera.ParameterUpdate(&ids);
    ASSERT_TRUE(camera.TakeParameterUpdate(body, &size));
    // Numbers are little-endian: the double 5000.0 is 0x40B3880000000000 and appears as
    // 000000000088b340. The name is written with its terminating zero.
    EXPECT_EQ(Hex(body.data, size),
              "00000000"  // device type
              "01000000"  // global ID
              "01000000"
              "00000000"
              "0a000000"
              "4578706f7375726554696d6500"  // "ExposureTime"
              "00"
              "02000000"
              "0e000000"
              "000000000088b340"  // 5000.0
              "0000000000002440"  // 10.0
              "0000000080842e41"  // 1,000,000.0
              "000000000088c340"  // 10,000.0: 100,000 steps were repaired to a hundredth of 10^6
              "02000000");
    // Taking the update empties it, so the same change is not sent twice.
    EXPECT_FALSE(camera.TakeParameterUpdate(body, &size));

    ids = {FirstExtraID};
    camera.ParameterUpdate(&ids);
    // With hidden changes alone there is no body at all, not one with zero entries.
    EXPECT_FALSE(camera.TakeParameterUpdate(body, &size));
}

// The outline of a list: "[group:setting,setting]" per group, nested groups inside.
std::string Outline(const std::vector<CtrlParamToken>& tokens)
{
    std::string text;
    // Tells whether the next setting is the first in its group and needs no comma. The end of a
    // nested group clears it, so a setting after that group gets one: group A, group B, x, end, y,
    // end becomes "[A:[B:x],y]".
    bool first = true;
    for (const CtrlParamToken& token : tokens)
    {
        if (token.kind == PARAM_TOKEN__GROUP)
        {
            text += "[" + token.name + ":";
            first = true;
        }
        else if (token.kind == PARAM_TOKEN__SETTING)
        {
            text += (first ? "" : ",") + token.name;
            first = false;
        }
        else
        {
            text += "]";
            first = false;
        }
    }
    return text;
}

// Adds to the parameter fixture a helper that encodes a camera's list and decodes it again, so the
// tests can compare tokens instead of bytes.
class CameraList : public CameraParameters
{
protected:
    // The camera's list decoded; `length` receives the bytes written after an 8-byte lead.
    std::vector<CtrlParamToken> List(ProbeCamera& camera, bool* written = nullptr)
    {
        // The length of 8 stands for bytes already in the buffer: GetParameterList must append
        // behind them and enlarge the 16 bytes as needed.
        Buffer buffer(16);
        uint32_t length = 8;
        const bool done = camera.GetParameterList(buffer, length);
        if (written)
            *written = done;
        std::vector<CtrlParamToken> tokens;
        uint64_t consumed = 0;
        if (!done)
        {
            // A refused list must leave the length as it was, so the caller's lead is still all
            // the buffer holds.
            EXPECT_EQ(length, 8u);
            return tokens;
        }
        EXPECT_EQ(CtrlDecodeParamList(buffer.data + 8, length - 8, &tokens, &consumed), CTRL_DECODE__OK);
        // The decoder has to use up exactly what was written; a difference would mean stray bytes
        // behind the end of the list.
        EXPECT_EQ(consumed, length - 8u);
        return tokens;
    }
};

TEST_F(CameraList, FixedTree)
{
    const std::string imageFormat = "[Image Format:Width,Height,Pixel format,Pixel precision]";
    struct Case
    {
        const char* title;
        bool bayer;
        bool gain;
        std::string expected;
    };
    // The node's auto-exposure and white balance sit in their groups; hidden records are left out.
    const std::string timing = "[Frame Rate and Exposure:Frame rate,Exposure time, \xC2\xB5s"
                               "[Auto exposure (Software):Auto exposure mode,Auto exposure target]]";
    const Case cases[] = {
        {"mono without gain", false, false, imageFormat + timing + "]"},
        {"mono with gain", false, true, imageFormat + timing + "[Sensitivity:Gain]]"},
        {"mono and Bayer", true, false,
         imageFormat + timing +
             "[Color correction:[White balance (Digital):White balance mode,Color temperature, K"
             "[Base tint correction:R-G Balance,B-G Balance]]]]"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        std::vector<DEVICE_PARAMETER_DESC> more;
        if (c.bayer)
            more.push_back(Entry("BayerRG", 2));
        if (c.gain)
            more.push_back(Float("Gain", SEMANTIC_GAIN, 1.0, 0.0, 24.0, 0.1));
        TableHardware& hardware = Hardware(CameraTable(more));
        // Makes the Bayer entry one of the values the pixel format offers. The current format
        // stays mono; offering a Bayer format is enough for the color groups to appear. Its ID is
        // FirstExtraID because it is pushed before any other extra record.
        if (c.bayer)
            hardware.table[BASIC_PIXEL_FORMAT].children.push_back(FirstExtraID);
        std::vector<CtrlParamToken> tokens = List(Make(hardware));
        EXPECT_EQ(Outline(tokens), c.expected);
        ASSERT_GE(tokens.size(), 2u);
        EXPECT_EQ(uint32_t(tokens[0].id), uint32_t(SEMANTIC_GROUP_IMAGE));
        EXPECT_EQ(tokens[0].flags, 0);
    }
}

TEST_F(CameraList, GroupFlagsAndPrivacy)
{
    TableHardware& hardware = Hardware(CameraTable());
    std::vector<CtrlParamToken> tokens = List(Make(hardware));
    for (const CtrlParamToken& token : tokens)
    {
        if (token.name == "Frame Rate and Exposure")
        {
            EXPECT_EQ(uint32_t(token.id), uint32_t(SEMANTIC_GROUP_TIMING));
            EXPECT_EQ(token.flags, 0x200);
        }
        if (token.name == "Frame rate")
        {
            EXPECT_EQ(token.flags & DPF_PRIVATE, 0);
        }
        if (token.kind == PARAM_TOKEN__SETTING && token.id == int32_t(ExposureID))
        {
            // DPF_PRIVATE separates the two settings of this group: the exposure time carries it,
            // the frame rate checked above does not.
            EXPECT_EQ(token.flags & DPF_PRIVATE, int32_t(DPF_PRIVATE));
        }
    }
    // The names given stay on the descriptors.
    EXPECT_STREQ(hardware.table[BASIC_BITS].displayName, "Pixel precision");
}

TEST_F(CameraList, ShowAllParametersListsTheRestOnce)
{
    for (const bool showAll : {false, true})
    {
        SCOPED_TRACE(showAll ? "on" : "off");
        ASSERT_TRUE(Reconfigure(showAll));
        // The group takes FirstExtraID and "Counter" the ID after it, which is the child the group
        // names.
        TableHardware& hardware =
            Hardware(CameraTable({Group("Extras", {FirstExtraID + 1}), Int("Counter", 0, 1, 0, 9, 1)}));
        std::vector<CtrlParamToken> tokens = List(Make(hardware));
        const std::string outline = Outline(tokens);
        // What the fixed tree leaves out goes into a group of its own, with the plugin's own
        // grouping kept inside it. With the option off, that group must be missing altogether.
        const std::string rest = "[Manufacturer specific:DeviceModelName,DeviceSerialNumber[Extras:Counter]]";
        EXPECT_EQ(outline.find(rest) != std::string::npos, showAll) << outline;
        // A parameter already placed in the fixed tree must not come back in the rest: a second
        // insert of the same ID fails.
        std::set<int32_t> listed;
        for (const CtrlParamToken& token : tokens)
            if (token.kind == PARAM_TOKEN__SETTING)
            {
                EXPECT_TRUE(listed.insert(token.id).second) << "listed twice: " << token.name;
            }
        // The camera goes before the next round loads another configuration under it.
        cameras.clear();
    }
}

TEST_F(CameraList, TableWithoutRootIsRefused)
{
    TableHardware& hardware = Hardware(CameraTable());
    // Record 0 has to be the root group. Init does not mind the change, as Make expects it to
    // succeed; only building the list refuses it.
    hardware.table[0].kind = DPK_PARAMETER;
    bool written = true;
    List(Make(hardware), &written);
    EXPECT_FALSE(written);
    EXPECT_EQ(TakeLastError(), "Camera 1: Invalid hw device parameter list - no root");
}

using CameraApply = CameraParameters;

// The sends run from pixel format and precision over size to frame rate and exposure, since what
// comes later depends on what was set before. A change starts the sequence at its own step and
// repeats all later ones: a new height sends width and height together, then frame rate and
// exposure, but no pixel format.
TEST_F(CameraApply, OrderOfSends)
{
    using Sends = std::vector<std::vector<uint32_t>>;
    constexpr uint32_t PF = BASIC_PIXEL_FORMAT, BITS = BASIC_BITS, W = BASIC_WIDTH, H = BASIC_HEIGHT,
                       FR = BASIC_FRAME_RATE, EXP = ExposureID, RES = FirstExtraID;
    // `sends` has one inner list per call to the plugin, `workList` the same IDs in one row.
    // `modeLine` marks the rows in which the image format was applied anew, with the log line and
    // a fresh frame accumulation.
    struct Case
    {
        const char* title;
        bool preset;
        uint32_t id;
        LongDouble value;
        bool deferral;
        const char* mode;  // the mode line's format, when one is written
        Sends sends;
        std::vector<uint32_t> workList;
        bool modeLine;
    };
    // With a resolution preset the preset is sent in place of width and height. A width set on
    // such a camera therefore sends nothing, and still it must not be left waiting after the
    // apply.
    const Case cases[] = {
        {"pixel format",
         false,
         PF,
         LongDouble::FromInt64(BASIC_MONO),
         false,
         "640 x 480",
         {{PF, BITS}, {W, H}, {FR, EXP}},
         {PF, BITS, W, H, FR, EXP},
         true},
        {"pixel format with a resolution preset",
         true,
         PF,
         LongDouble::FromInt64(BASIC_MONO),
         false,
         "640 x 480",
         {{PF, BITS}, {RES}, {FR, EXP}},
         {PF, BITS, RES, FR, EXP},
         true},
        {"height",
         false,
         H,
         LongDouble::FromInt64(240),
         false,
         "640 x 240",
         {{W, H}, {FR, EXP}},
         {W, H, FR, EXP},
         true},
        {"width with a resolution preset", true, W, LongDouble::FromInt64(320), false, "", {}, {}, false},
        {"frame rate", false, FR, LongDouble(100.0), false, "640 x 480", {{FR, EXP}}, {FR, EXP}, true},
        {"exposure needing no buffers", false, EXP, LongDouble(2000.0), true, "", {{EXP}}, {EXP}, false},
        {"nothing", false, INVALID_PARAMETER_ID, LongDouble(), false, "", {}, {}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        std::vector<DEVICE_PARAMETER_DESC> more;
        if (c.preset)
        {
            // The preset record takes FirstExtraID, which is RES, and its one entry the ID after
            // it; the preset's value is that entry's ID.
            more.push_back(
                Enum("Resolution", SEMANTIC_RESOLUTION, RES + 1, {RES + 1}, DPF_DEFERRED | DPF_CLASS_FORMAT));
            more.push_back(Entry("VGA", 1));
        }
        TableHardware& hardware = Hardware(CameraTable(more));
        ProbeCamera& camera = Make(hardware);
        // Set by hand so that the row with nothing pending also shows the apply clearing the byte.
        g_pStatus->SetDeviceFlag(CAM, 0, NODE_STATUS_DEVICE__DEFERRED, 1);
        if (c.id != INVALID_PARAMETER_ID)
        {
            DEVICE_PARAMETER__SETTING setting = Setting(c.id, c.value);
            ASSERT_TRUE(camera.SetDeviceParameter(&setting, c.deferral));
        }
        ::Log(LOG_LEVEL_ALWAYS, "before: %s", c.title);
        // Waits until the writer thread has got this far, so the count below includes the mode
        // lines of all earlier rounds.
        ASSERT_TRUE(LogShows(std::string("before: ") + c.title));
        const size_t modeLines = LogCount("Current mode is");
        EXPECT_TRUE(camera.ApplyDeferredParameters());
        // The log's writer thread keeps the order: once this line is written, so is the apply's.
        ::Log(LOG_LEVEL_ALWAYS, "after: %s", c.title);
        ASSERT_TRUE(LogShows(std::string("after: ") + c.title));
        EXPECT_EQ(hardware.sends, c.sends);
        EXPECT_EQ(camera.DeferredWorkList(), c.workList);
        // The plugin is asked about the frame accumulation once, with the 2 that follows from 100
        // fps, and only if the format was applied. Otherwise it is not asked and the accumulation
        // stays at 1.
        EXPECT_EQ(hardware.accumulationsAsked, c.modeLine ? std::vector<unsigned>{2} : std::vector<unsigned>{});
        if (c.modeLine)
        {
            EXPECT_TRUE(LogShows(std::string("Camera 1: Current mode is ") + c.mode +
                                 " x 8.8 bpp (Mono) @ 100.00 fps (FA = 2)"));
        }
        EXPECT_EQ(LogCount("Current mode is"), modeLines + (c.modeLine ? 1 : 0));
        EXPECT_EQ(DeferredByte(), 0);
        EXPECT_FALSE(camera.AnyParameterPending());
        EXPECT_EQ(camera.GetFrameAccumulation(), c.modeLine ? 2u : 1u);
        cameras.clear();
    }
}

TEST_F(CameraApply, PendingValuesReachTheCameraAndTheFormat)
{
    TableHardware& hardware = Hardware(CameraTable());
    ProbeCamera& camera = Make(hardware);
    DEVICE_PARAMETER__SETTING height = Setting(BASIC_HEIGHT, LongDouble::FromInt64(240));
    DEVICE_PARAMETER__SETTING rate = Setting(BASIC_FRAME_RATE, LongDouble(25.0));
    ASSERT_TRUE(camera.SetDeviceParameter(&height, false));
    ASSERT_TRUE(camera.SetDeviceParameter(&rate, false));
    // Not yet applied.
    EXPECT_EQ(camera.GetImageFormat().Height, 480u);
    EXPECT_TRUE(camera.ApplyDeferredParameters());
    // Both waiting values arrive with one apply. The width was sent along with the height and
    // keeps its 640.
    const IMAGE_FORMAT format = camera.GetImageFormat();
    EXPECT_EQ(format.Height, 240u);
    EXPECT_EQ(format.Width, 640u);
    EXPECT_EQ(format.FrameRate, 25.0f);
    EXPECT_EQ(hardware.table[BASIC_HEIGHT].value.AsInt64(), 240);
    // The derived figures follow the new rate: 1000 / 25 = 40 ms, a tenth of that as tolerance,
    // and an accumulation of 1 because 25 fps is below the rate at which frames are gathered.
    EXPECT_EQ(camera.GetPreviewPeriod(), 40u);
    EXPECT_EQ(camera.GetPreviewTolerance(), 4u);
    EXPECT_EQ(camera.GetFrameAccumulation(), 1u);
}

TEST_F(CameraApply, FrameAccumulationThePluginAnswers)
{
    struct Case
    {
        bool fails;
        unsigned answer;
        uint32_t expected;
    };
    // At 100 fps the camera proposes 2. An answer of 0 leaves the proposal in force, 5 replaces
    // it, and a failing call falls back to 1, not to the proposal.
    for (const Case& c : {Case{false, 0, 2}, Case{false, 5, 5}, Case{true, 0, 1}})
    {
        TableHardware& hardware = Hardware(CameraTable());
        hardware.accumulationFails = c.fails;
        hardware.pluginAccumulation = c.answer;
        ProbeCamera& camera = Make(hardware);
        DEVICE_PARAMETER__SETTING rate = Setting(BASIC_FRAME_RATE, LongDouble(100.0));
        ASSERT_TRUE(camera.SetDeviceParameter(&rate, false));
        camera.ApplyDeferredParameters();
        EXPECT_EQ(camera.GetFrameAccumulation(), c.expected) << c.fails << " " << c.answer;
        cameras.clear();
    }
}

TEST_F(CameraParameters, MetadataComparesTheDetectedRate)
{
    TableHardware& hardware = Hardware(CameraTable());
    ProbeCamera& camera = Make(hardware);
    ASSERT_FALSE(shared.clockDomains.empty());
    // One tick is a microsecond from here on, so the rate is 1,000,000 / interval: 9174 gives 109
    // fps, 9009 gives 111. Against the set 100 fps the first deviates by 9 % and passes silently,
    // the second by 11 % and is logged.
    shared.clockDomains[0].ticksPerSecond = 1000000;
    const std::string line = "Camera 1: Detected (";
    IMAGE_FORMAT out{};

    camera.SetMinimumInterval(9174);  // 109 fps
    camera.GetMetadata(&out);
    EXPECT_EQ(out.FrameRate, 100.0f);
    EXPECT_EQ(camera.GetMetadataSize(), 68u);
    EXPECT_EQ(LogCount(line), 0u);

    camera.SetMinimumInterval(9009);  // 111 fps
    camera.GetMetadata(&out);
    EXPECT_TRUE(LogShows("Camera 1: Detected (111.00) vs Set (100.00) Frame Rate"));
    EXPECT_EQ(LogCount(line), 1u);

    // No interval: nothing detected, nothing compared, nothing stored.
    for (const uint64_t none : {uint64_t(0), ~uint64_t(0)})
    {
        // With the set rate at 0 as well, a rate taken from either marker value would show up in
        // the metadata.
        camera.SetImageFrameRate(0.0f);
        camera.SetMinimumInterval(none);
        camera.GetMetadata(&out);
        EXPECT_EQ(out.FrameRate, 0.0f);
    }
    // Set rate 0: the detected one is kept and written.
    camera.SetMinimumInterval(10000);
    camera.GetMetadata(&out);
    // 1,000,000 / 10,000 = 100 fps. The rate goes into the camera's own format too, and no line is
    // logged because there is no set rate to compare it with.
    EXPECT_EQ(out.FrameRate, 100.0f);
    EXPECT_EQ(camera.GetImageFormat().FrameRate, 100.0f);
    EXPECT_EQ(LogCount(line), 1u);
}

TEST_F(CameraParameters, HostAddressesAndSizes)
{
    TableHardware& hardware = Hardware(CameraTable({Int("HostIP", SEMANTIC_IP_HOST, 0x0100007F, 0, 0xFFFFFFFF, 1)}));
    hardware.frameSize = 4u << 20;
    ProbeCamera& camera = Make(hardware);
    std::vector<uint32_t> addresses;
    camera.GetIPList(&addresses);
    // The second call must not add the address again: the list is extended, not replaced, so
    // several cameras can share it.
    camera.GetIPList(&addresses);
    EXPECT_EQ(addresses, std::vector<uint32_t>{0x0100007F});
    // An address of 0 means none and is left out; the one entry is from before.
    hardware.table[FirstExtraID].value = LongDouble::FromInt64(0);
    camera.GetIPList(&addresses);
    EXPECT_EQ(addresses.size(), 1u);

    uint64_t frames = 0, bytes = 0;
    // 2.5 s at 100 fps are 250 frames, each of the 4 MiB the plugin gives as frame size. Without a
    // rate the result is still one frame, as checked below, so a size derived from it does not
    // become 0.
    camera.GetFixedDurationMetrics(2.5f, &frames, &bytes);
    EXPECT_EQ(frames, 250u);
    EXPECT_EQ(bytes, 250u * (4u << 20));
    camera.SetImageFrameRate(0.0f);
    camera.GetFixedDurationMetrics(2.5f, &frames, &bytes);
    EXPECT_EQ(frames, 1u);

    camera.SetImageFrameRate(2000.0f);
    EXPECT_EQ(camera.GetCurrentDataRate(), 8388608000ull);
    char mode[128];
    camera.PrintImageFormat(mode, sizeof(mode));
    EXPECT_STREQ(mode, "640 x 480 x 8.8 bpp (Mono)");
}

TEST(PixelFormatLabels, NamesFamiliesAndFourCC)
{
    // Room for four characters and the terminating zero. The caller provides it because a FourCC
    // label is built at run time, while the other labels are fixed.
    char fourcc[5];
    struct Case
    {
        uint32_t format;
        const char* label;
    };
    // Neighbouring numbers can share a label, as 22 and 23 do, and numbers outside the table give
    // "Unknown". The last row is read as four characters, lowest byte first: 0x59, 0x55, 0x59,
    // 0x56 is "YUYV".
    for (const Case& c :
         {Case{0, "Unknown"}, Case{1, "Mono"}, Case{2, "Bayer-RG"}, Case{5, "Bayer-GB"}, Case{7, "RGB"},
          Case{9, "RGBX"}, Case{12, "YUV411"}, Case{14, "YUV422"}, Case{17, "YUV420P"}, Case{22, "YUV420SP"},
          Case{23, "YUV420SP"}, Case{24, "Unknown"}, Case{255, "Unknown"}, Case{0x56595559, "YUYV"}})
        EXPECT_STREQ(PixelFormatLabel(c.format, fourcc), c.label) << c.format;
}

}  // namespace
}  // namespace capturetest

namespace capturetest
{
namespace
{

// An inner holder letting go (an immediate set) does not send what an outer holder (a deferred apply,
// the auto-exposure) still holds.
TEST_F(CameraParameters, HoldsNest)
{
    TableHardware& hardware = Hardware(CameraTable());
    // Makes the plugin announce the change during the set, so there is something to hold back.
    hardware.reportChanges = true;
    ProbeCamera& camera = Make(hardware);
    camera.HoldNotifications();
    DEVICE_PARAMETER__SETTING exposure = Setting(ExposureID, LongDouble(1234.0));
    ASSERT_TRUE(camera.SetDeviceParameter(&exposure, false));
    Buffer body(0);
    uint32_t size = 0;
    // The change is still there to be taken after the set has released its own hold; had that
    // release sent it, the body would be empty.
    EXPECT_TRUE(camera.TakeParameterUpdate(body, &size));
    // Lets go of the outer hold. The change was taken before, so nothing is left to send or to
    // take.
    camera.ParameterUpdateCacheFlush();
    EXPECT_FALSE(camera.TakeParameterUpdate(body, &size));
}

// The plugin reports changes on its own thread and readers copy the image format on theirs while the
// control thread applies new formats: every copy is a whole format (ThreadSanitizer judges the rest).
TEST_F(CameraParameters, ConcurrentReportsAndFormatReaders)
{
    TableHardware& hardware = Hardware(CameraTable());
    ProbeCamera& camera = Make(hardware);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> torn{0}, copies{0};
    std::thread reader([&] {
        // A do/while, so at least one copy is made even if the loop below has finished before this
        // thread first runs; the check on `copies` relies on it.
        do
        {
            const IMAGE_FORMAT format = camera.GetImageFormat();
            // The control thread applies just these two sizes, so a mix such as 320 x 480 can come
            // only from a copy made halfway through an update.
            const bool whole =
                (format.Width == 640 && format.Height == 480) || (format.Width == 320 && format.Height == 240);
            torn += whole ? 0 : 1;
            copies++;
        } while (!stop);
    });
    std::thread plugin([&] {
        std::vector<unsigned> ids = {BASIC_WIDTH, BASIC_HEIGHT, ExposureID};
        while (!stop)
            camera.ParameterUpdate(&ids);
    });
    for (int i = 0; i < 200; ++i)
    {
        // The first round already changes the size, as the camera starts at 640 x 480. Width and
        // height are set one after the other but wait for the apply, so the half-changed pair must
        // not be visible to the reader.
        const bool small = i % 2 == 0;
        DEVICE_PARAMETER__SETTING size[2] = {Setting(BASIC_WIDTH, LongDouble::FromInt64(small ? 320 : 640)),
                                             Setting(BASIC_HEIGHT, LongDouble::FromInt64(small ? 240 : 480))};
        camera.SetDeviceParameter(&size[0], false);
        camera.SetDeviceParameter(&size[1], false);
        camera.ApplyDeferredParameters();
        // An immediate set in the same round, with a new value each time from 1000 to 1199, so
        // both ways of changing a parameter run against the two threads.
        DEVICE_PARAMETER__SETTING exposure = Setting(ExposureID, LongDouble(1000.0 + i));
        camera.SetDeviceParameter(&exposure, false);
        Buffer list(0);
        uint32_t length = 0;
        EXPECT_TRUE(camera.GetParameterList(list, length));
    }
    // Both threads use locals of this test by reference, so they are stopped and joined before the
    // counters are judged and the function returns.
    stop = true;
    reader.join();
    plugin.join();
    EXPECT_GT(copies.load(), 0u);
    EXPECT_EQ(torn.load(), 0u);
}

}  // namespace
}  // namespace capturetest
