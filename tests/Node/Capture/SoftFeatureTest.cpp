// The camera's software features on scripted cameras (TableHardware): the auto-exposure's records,
// grid, targets, timing figures, mode swap and learnt limits; the white balance's records, modes,
// gains written to a camera with gain parameters, and the image-format bytes; the ratio byte.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "CaptureTestSupport.h"
#include "Common/ColorTemp.h"
#include "Node/Capture/AutoExposure.h"
#include "Node/Capture/WhiteBalance.h"
#include "ParameterTestSupport.h"
#include "PixelFormat.h"
#include "WhiteBalanceBytes.h"

namespace capturetest
{
namespace
{

using namespace scripted;
constexpr CAPTURE_DEVICE_TYPE CAM = CAPTURE_DEVICE_TYPE__CAMERA;

// A scripted camera whose plugin also answers GetParameterID, as real plugins do.
class SemanticHardware : public TableHardware
{
public:
    using TableHardware::TableHardware;
    // The index of the first matching record in the table is its parameter ID, so the scan must
    // run in table order. The kind test passes over group and entry records, so an ID found here
    // can be handed on as a settable parameter. The device index is ignored because one scripted
    // camera has one table.
    unsigned GetParameterID(unsigned, DEVICE_PARAMETER_SEMANTIC semantic) override
    {
        for (unsigned id = 0; id < table.size(); ++id)
            if (table[id].semantic == static_cast<uint32_t>(semantic) && table[id].kind == DPK_PARAMETER)
                return id;
        return INVALID_PARAMETER_ID;
    }
    // Each setting is noted before the base class decides, so a refused set leaves its value in
    // the list too. Tests that count or compare values therefore clear the list first.
    bool SetDeviceParameters(unsigned index, DEVICE_PARAMETER__SETTING* settings, unsigned count) override
    {
        for (unsigned i = 0; i < count; ++i)
            values.push_back(settings[i]);
        return TableHardware::SetDeviceParameters(index, settings, count);
    }
    // Values handed to the plugin, in order of arrival and flattened over calls. The IDs grouped
    // by call are in the base class's sends, so the two together show what was sent and in which
    // portions.
    std::vector<DEVICE_PARAMETER__SETTING> values;
};

// A table of a camera: size, pixel format entries, depth, frame rate, and more records.
struct CameraShape
{
    int64_t width = 640;
    int64_t height = 480;
    // Goes into the value of the pixel format parameter unchanged, so a test may name a format
    // that the auto-exposure or the white balance cannot serve.
    int64_t pixelFormat = PIXEL_FORMAT_MONO;
    int64_t bits = 8;
    double frameRate = 100.0;
    // Records placed after the basic ones. Their order matters: the first gets the ID
    // FirstExtraID, the second FirstExtraID + 1 and so on, and tests address them by these IDs.
    std::vector<DEVICE_PARAMETER_DESC> more;
};

// Starts from the standard scripted table and overwrites the values of the basic records by their
// BASIC_ index. The extra records go in through CameraTable, so those indexes stay the same
// however many a shape adds.
std::vector<DEVICE_PARAMETER_DESC> TableOf(const CameraShape& shape)
{
    std::vector<DEVICE_PARAMETER_DESC> table = CameraTable(shape.more);
    table[BASIC_WIDTH].value = LongDouble::FromInt64(shape.width);
    // The ranges of width, height and depth are widened along with the values, so that shapes such
    // as 2048 x 2048 or a 9-bit depth lie within their parameter's own maximum.
    table[BASIC_WIDTH].max = LongDouble::FromInt64(8192);
    table[BASIC_HEIGHT].value = LongDouble::FromInt64(shape.height);
    table[BASIC_HEIGHT].max = LongDouble::FromInt64(8192);
    table[BASIC_MONO].value = LongDouble::FromInt64(shape.pixelFormat);
    table[BASIC_BITS].value = LongDouble::FromInt64(shape.bits);
    table[BASIC_BITS].max = LongDouble::FromInt64(16);
    // The pixel size follows the depth, so a 9-bit shape also reports 9 bits per pixel, as if
    // packed, and not a 16-bit container.
    table[BASIC_PIXEL_SIZE].value = LongDouble::FromInt64(shape.bits);
    table[BASIC_FRAME_RATE].value = LongDouble(shape.frameRate);
    return table;
}

// Owns the scripted hardware and the cameras built on it. A test shapes the hardware's table
// first, then calls Make, whose Init builds the camera from that table. Later changes of a flag
// are made in the camera's own table instead.
class SoftFeatures : public CaptureFixture
{
protected:
    void SetUp() override
    {
        CaptureFixture::SetUp();
        WriteConfig("global.cfg", GlobalCfg(1, 0, false));
        WriteConfig("local.cfg", LocalCfg({{CAM, 1, 1, "Probe", "grab_scripted"}}));
        // Both files must be on disk before the load, and the load must succeed before the next
        // line takes the topology and the local node's ID from it.
        ASSERT_EQ(g_Config.LoadConfig(), 2);
        g_pStatus->Configure(g_Config.GetClusterTopology(), g_Config.GetLocalNodeID());
        SetState(IDLE);
    }
    void TearDown() override
    {
        // Cameras go before hardware: each camera was built with a plain pointer to its hardware
        // and may still use it while it is being destroyed.
        cameras.clear();
        hardwares.clear();
        CaptureFixture::TearDown();
    }

    // The returned reference stays valid when more hardware is added, because the vector holds
    // pointers and moves those, not the objects. This lets a test keep the hardware of one camera
    // while it makes another.
    SemanticHardware& Hardware(const CameraShape& shape)
    {
        hardwares.push_back(std::make_unique<SemanticHardware>(TableOf(shape)));
        return *hardwares.back();
    }
    // A failed Init is reported but the camera is still returned, so a test that depends on a
    // feature must check for it itself. The camera lives until TearDown, also when it was made
    // inside a loop.
    ProbeCamera& Make(SemanticHardware& hardware)
    {
        cameras.push_back(std::make_unique<ProbeCamera>(&hardware, &shared));
        EXPECT_TRUE(cameras.back()->Init()) << LastError();
        return *cameras.back();
    }
    // Sets a node-held parameter as the client does; enumerations by their entry's offset.
    static bool Set(ProbeCamera& camera, uint32_t id, LongDouble value)
    {
        DEVICE_PARAMETER__SETTING setting{id, value};
        return camera.SetDeviceParameter(&setting, false);
    }
    static uint32_t Flags(ProbeCamera& camera, uint32_t id) { return camera.Table()[id].flags.load(); }
    // Float records and the others keep their number in different forms, so the record's type
    // decides how it is read. Enumerations come back as the ID of the chosen entry, for example n
    // + 2 for Off.
    static double Value(ProbeCamera& camera, uint32_t id)
    {
        const DEVICE_PARAMETER_DESC& record = camera.Table()[id];
        return record.type == DPT_FLOAT ? record.value.AsDouble() : double(record.value.AsInt64());
    }

    CAPTURE_SHARED shared;
    // Declared before the cameras, so that also by the order of member destruction the cameras go
    // first.
    std::vector<std::unique_ptr<SemanticHardware>> hardwares;
    std::vector<std::unique_ptr<ProbeCamera>> cameras;
};

// ---- Auto-exposure ----

TEST(AutoExposureGrid, SamplingGrids)
{
    struct Case
    {
        const char* title;
        uint32_t pixelFormat, bits, width, height;
        bool usable;
        // The expected column counts are the bytes of a row divided by the column step, less one.
        // For 12 bits and 4096 pixels: 4096 x 12 / 8 = 6144 bytes, 6144 / 18 = 341, so 340
        // columns. Rows follow the same pattern: 3000 / 15 = 200, so 199.
        AutoExposure::GRID expected;  // columns, rows, samples, column step, byte offset, row step
    };
    const Case cases[] = {
        {"Mono 8, 2048 x 2048", PIXEL_FORMAT_MONO, 8, 2048, 2048, true, {255, 291, 74205, 8, 0, 7}},
        {"12-bit packed 4096 x 3000", PIXEL_FORMAT_BAYER_RG, 12, 4096, 3000, true, {340, 199, 67660, 18, 2, 15}},
        {"10-bit packed 1920 x 1080", PIXEL_FORMAT_MONO, 10, 1920, 1080, true, {239, 153, 239 * 153, 10, 4, 7}},
        {"14-bit packed 640 x 480", PIXEL_FORMAT_BAYER_GB, 14, 640, 480, true, {159, 159, 159 * 159, 7, 6, 3}},
        {"16-bit words 640 x 480", PIXEL_FORMAT_MONO, 16, 640, 480, true, {212, 159, 212 * 159, 6, 1, 3}},
        // Shorter than one row step: one row, not an unsigned wrap.
        {"Mono 8, 64 x 2", PIXEL_FORMAT_MONO, 8, 64, 2, true, {20, 1, 20, 3, 0, 3}},
        {"RGB", PIXEL_FORMAT_RGB, 8, 640, 480, false, {}},
        {"9 bits", PIXEL_FORMAT_MONO, 9, 640, 480, false, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        AutoExposure::GRID grid;
        // The grid is computed from the format figures alone, without a camera. A format that
        // cannot be sampled is answered with false, and its grid is then not looked at.
        ASSERT_EQ(AutoExposure::ComputeGrid(c.pixelFormat, c.bits, c.width, c.height, &grid), c.usable);
        if (!c.usable)
            continue;
        EXPECT_EQ(grid.columns, c.expected.columns);
        EXPECT_EQ(grid.rows, c.expected.rows);
        EXPECT_EQ(grid.samples, c.expected.samples);
        EXPECT_EQ(grid.columnStep, c.expected.columnStep);
        EXPECT_EQ(grid.byteOffset, c.expected.byteOffset);
        EXPECT_EQ(grid.rowStep, c.expected.rowStep);
    }
}

TEST_F(SoftFeatures, AutoExposureRecordsFollowTheTable)
{
    SemanticHardware& hardware = Hardware({});
    const uint32_t before = static_cast<uint32_t>(hardware.table.size());
    ProbeCamera& camera = Make(hardware);
    AutoExposure* autoExposure = camera.GetAutoExposure();
    ASSERT_NE(autoExposure, nullptr);
    // Record IDs are positions in the camera's table. The software records are appended behind the
    // plugin's, so the first one has the size of the plugin's table as its ID, taken before the
    // camera was made.
    const uint32_t n = autoExposure->FirstRecordID();
    EXPECT_EQ(n, before);
    struct Row
    {
        uint32_t offset;
        uint32_t kind;
        const char* name;
        uint32_t flags;
        uint32_t semantic;
    };
    const Row rows[] = {
        {0, DPK_GROUP, "Auto exposure (Software)", 0x1000, 0},
        {1, DPK_PARAMETER, "Auto exposure mode", 0x1000, SEMANTIC_SW_AE_MODE},
        {2, DPK_ENTRY, "Off", 0, 0},
        {3, DPK_ENTRY, "Average gray", 0, 0},
        {4, DPK_ENTRY, "Best contrast", 0, 0},
        {5, DPK_PARAMETER, "Auto exposure target", 0x1004, SEMANTIC_SW_AE_TARGET},
        {6, DPK_PARAMETER, "Averaging time, s", 0x100C, SEMANTIC_SW_AE_AVERAGING},
        {7, DPK_PARAMETER, "Response step time, s", 0x100C, SEMANTIC_SW_AE_STEP_TIME},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const DEVICE_PARAMETER_DESC& record = camera.Table()[n + row.offset];
        EXPECT_EQ(record.kind, row.kind);
        EXPECT_STREQ(record.displayName, row.name);
        EXPECT_STREQ(record.name, "");
        // The private flag is masked out, so the comparison covers the remaining flags and holds
        // whether or not a record carries it.
        EXPECT_EQ(record.flags.load() & ~uint32_t(DPF_PRIVATE), row.flags);
        EXPECT_EQ(record.semantic, row.semantic);
    }
    // The group lists the mode's entries beside the parameters, and the mode lists them again as
    // its own children. An entry therefore appears under both, and a walk over the table has to
    // expect that.
    EXPECT_EQ(camera.Table()[n].children, (std::vector<unsigned>{n + 1, n + 2, n + 3, n + 4, n + 5, n + 6, n + 7}));
    EXPECT_EQ(camera.Table()[n + 1].children, (std::vector<unsigned>{n + 2, n + 3, n + 4}));
    EXPECT_EQ(Value(camera, n + 1), n + 2);
    EXPECT_EQ(camera.Map()[SEMANTIC_SW_AE_MODE], n + 1);
    EXPECT_EQ(camera.Map()[SEMANTIC_SW_AE_STEP_TIME], n + 7);

    // A camera whose exposure cannot be written shows the mode read-only.
    CameraShape readOnly;
    SemanticHardware& locked = Hardware(readOnly);
    // The flag is set before Make, so that the camera already finds a read-only exposure when its
    // Init creates the software records. The mode then carries 0x1002 where the writable camera
    // has 0x1000.
    locked.table[ExposureID].flags |= DPF_READ_ONLY;
    ProbeCamera& other = Make(locked);
    EXPECT_EQ(Flags(other, other.GetAutoExposure()->FirstRecordID() + 1) & ~uint32_t(DPF_PRIVATE), 0x1002u);
}

TEST_F(SoftFeatures, AutoExposureTargetsAndTimingFigures)
{
    struct Case
    {
        const char* title;
        CameraShape shape;
        uint32_t samples;
        // Zero in graySum means that these four figures are not checked for the case. For 74205
        // samples of at most 63 they follow from the defaults: 74205 x 63 x 0.5 = 2337457 and a
        // tenth of it, 233745; a hundredth of the samples, 742, and four fifths of that, 593.
        int32_t graySum, grayTolerance, whiteCount, whiteTolerance;
        uint32_t ringLength, stepTime;
        float maximumExposure;
    };
    const Case cases[] = {
        {"Mono 8, 2048 x 2048 at 100 fps",
         {2048, 2048, PIXEL_FORMAT_MONO, 8, 100.0, {}},
         74205,
         2337457,
         233745,
         742,
         593,
         20,
         100,
         10000.0f},
        // External sync reads 0 fps: the 30 ms sampling rate stands in (ring 60, not infinite).
        {"frame rate 0", {640, 480, PIXEL_FORMAT_MONO, 8, 0.0, {}}, 212 * 159, 0, 0, 0, 0, 60, 100, 1000000.0f},
        {"1 fps", {640, 480, PIXEL_FORMAT_MONO, 8, 1.0, {}}, 212 * 159, 0, 0, 0, 0, 2000, 2000, 1000000.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        ProbeCamera& camera = Make(Hardware(c.shape));
        AutoExposure* autoExposure = camera.GetAutoExposure();
        ASSERT_TRUE(autoExposure->Init());
        EXPECT_EQ(autoExposure->GetGrid().samples, c.samples);
        if (c.graySum)
        {
            EXPECT_EQ(autoExposure->GetGraySum(), c.graySum);
            EXPECT_EQ(autoExposure->GetGrayTolerance(), c.grayTolerance);
            EXPECT_EQ(autoExposure->GetWhitePointCount(), c.whiteCount);
            EXPECT_EQ(autoExposure->GetWhitePointTolerance(), c.whiteTolerance);
        }
        // The expected lengths are twice the frame period in milliseconds: 10 ms at 100 fps gives
        // 20, 1000 ms at 1 fps gives 2000, and the substitute period of 30 ms gives 60.
        EXPECT_EQ(autoExposure->GetRingLength(), c.ringLength);
        // The step time in these cases is the ring length but at least 100: 20 and 60 both become
        // 100, while 2000 stays 2000.
        EXPECT_EQ(autoExposure->GetStepTime(), c.stepTime);
        // Five steps, but no less than 1000 ms. A step time of 100 gives 500 and so 1000; a step
        // time of 2000 gives 10000.
        EXPECT_EQ(autoExposure->GetReferencePeriod(), std::max<uint32_t>(1000, 5 * c.stepTime));
        EXPECT_EQ(autoExposure->GetMinimumExposure(), 10.0f);
        // One frame period limits the exposure: 1,000,000 µs / 100 fps = 10,000 µs. A rate of 0
        // must not lead to a division by zero, and the case expects the same 1,000,000 µs as 1
        // fps.
        EXPECT_EQ(autoExposure->GetMaximumExposure(), c.maximumExposure);
        autoExposure->DeInit();
    }

    // At 5,000 µs with 100 ms steps against a 1,000 ms reference: steps of 250 µs.
    ProbeCamera& camera = Make(Hardware({}));
    AutoExposure* autoExposure = camera.GetAutoExposure();
    ASSERT_TRUE(autoExposure->Init());
    EXPECT_EQ(autoExposure->GetExposure(), 5000.0f);
    // The argument gives the direction, and the size comes from the present exposure: 250 is a
    // twentieth of 5,000. The exposure itself does not move until the step is applied by
    // AdjustOnce.
    autoExposure->SetExposureStep(1.0f);
    EXPECT_EQ(autoExposure->GetStep(), 250.0f);
    autoExposure->SetExposureStep(-1.0f);
    EXPECT_EQ(autoExposure->GetStep(), -250.0f);
    autoExposure->DeInit();
}

TEST_F(SoftFeatures, AutoExposureModesAndTargets)
{
    ProbeCamera& camera = Make(Hardware({}));
    AutoExposure* autoExposure = camera.GetAutoExposure();
    const uint32_t n = autoExposure->FirstRecordID();
    const uint32_t mode = n + AutoExposure::RECORD_MODE, target = n + AutoExposure::RECORD_TARGET;
    ASSERT_TRUE(autoExposure->Init());

    // Off to Average gray through the client's parameter: the exposure locked, the target open.
    ASSERT_TRUE(Set(camera, mode, LongDouble::FromInt64(n + AutoExposure::RECORD_ENTRY_AVERAGE_GRAY)));
    EXPECT_EQ(autoExposure->GetMode(), AUTOEXPOSURE_MODE__AVERAGE_GRAY);
    EXPECT_TRUE(autoExposure->IsActive());
    EXPECT_EQ(Value(camera, mode), n + 3);
    EXPECT_TRUE(Flags(camera, mode) & DPF_STORED);
    // While the auto-exposure drives the exposure the client may not write it, or the two would
    // work against each other. The target is the opposite: it is open as long as a mode uses it.
    EXPECT_TRUE(Flags(camera, ExposureID) & DPF_LOCKED);
    EXPECT_FALSE(Flags(camera, target) & DPF_LOCKED);
    EXPECT_EQ(Value(camera, target), 50.0);
    EXPECT_EQ(camera.Table()[target].min.AsDouble(), 20.0);
    EXPECT_EQ(camera.Table()[target].max.AsDouble(), 80.0);
    EXPECT_EQ(camera.Table()[target].increment.AsDouble(), 10.0);
    EXPECT_STREQ(camera.Table()[target].description, "Average overall exposure in %");

    // A target of 95 % is kept at 0.8; 40 % gives 0.4.
    ASSERT_TRUE(Set(camera, target, LongDouble(95.0)));
    EXPECT_EQ(autoExposure->GetGrayLevel(), 0.8f);
    EXPECT_EQ(Value(camera, target), 80.0);
    ASSERT_TRUE(Set(camera, target, LongDouble(40.0)));
    EXPECT_EQ(autoExposure->GetGrayLevel(), 0.4f);

    // Best contrast: 50 % of saturated samples is kept at 20 %.
    ASSERT_TRUE(autoExposure->SetMode(AUTOEXPOSURE_MODE__BEST_CONTRAST));
    // The one target record serves both modes, so a change of mode must also change its range and
    // increment: 20 to 80 by 10 for the average gray, up to 20 by 0.5 here.
    EXPECT_EQ(camera.Table()[target].max.AsDouble(), 20.0);
    EXPECT_EQ(camera.Table()[target].increment.AsDouble(), 0.5);
    // SetTarget takes a fraction, unlike the client's parameter, and applies it to the current
    // mode. Here it changes the white point and leaves the gray level alone.
    autoExposure->SetTarget(0.5f);
    EXPECT_EQ(autoExposure->GetWhitePoint(), 0.2f);
    EXPECT_EQ(Value(camera, target), 20.0);

    // Back to Off: the exposure writable again, the target locked and 0.
    ASSERT_TRUE(autoExposure->SetMode(AUTOEXPOSURE_MODE__OFF));
    EXPECT_FALSE(Flags(camera, ExposureID) & DPF_LOCKED);
    EXPECT_TRUE(Flags(camera, target) & DPF_LOCKED);
    EXPECT_EQ(Value(camera, target), 0.0);
    EXPECT_EQ(Value(camera, mode), n + 2);

    // A mode set before a start survives it: Init accepts the exposure it locked itself.
    ASSERT_TRUE(autoExposure->SetMode(AUTOEXPOSURE_MODE__AVERAGE_GRAY));
    autoExposure->DeInit();
    // The exposure still carries the lock from the mode, since DeInit does not switch the mode
    // off. An Init that took every locked exposure for an unusable one would drop the feature at
    // the second start.
    EXPECT_TRUE(autoExposure->Init());
    EXPECT_TRUE(autoExposure->IsActive());
    autoExposure->DeInit();

    // An entry the table does not have.
    EXPECT_FALSE(Set(camera, mode, LongDouble::FromInt64(100000)));
    EXPECT_EQ(TakeLastError(), "Camera 1: Invalid parameter ID in SetSoftFeatureParameter() or feature not available");
}

// Drives the auto-exposure from the test's own thread: the mode is left at Off and AdjustOnce is
// called by hand, so each refusal happens at a known point. A single refusal may be passing and
// just cancels the step; the second in a row is taken as the camera's real limit.
TEST_F(SoftFeatures, TwoRefusalsInARowMoveTheLimits)
{
    SemanticHardware& hardware = Hardware({});
    ProbeCamera& camera = Make(hardware);
    AutoExposure* autoExposure = camera.GetAutoExposure();
    ASSERT_TRUE(autoExposure->Init());
    const float maximum = autoExposure->GetMaximumExposure();
    const float minimum = autoExposure->GetMinimumExposure();

    // One accepted step moves the exposure and the image format.
    autoExposure->SetExposureStep(1.0f);
    autoExposure->AdjustOnce();
    // 5000 + 250 = 5250. The same value must show up in the auto-exposure, in the camera's image
    // format and in the plugin's table, because later calculations and the frames' description
    // rely on them agreeing.
    EXPECT_EQ(autoExposure->GetExposure(), 5250.0f);
    EXPECT_EQ(camera.GetImageFormat().Exposure, 5250.0f);
    EXPECT_EQ(hardware.table[ExposureID].value.AsDouble(), 5250.0);

    hardware.refuseSets = true;
    for (const float direction : {1.0f, -1.0f})
    {
        SCOPED_TRACE(direction > 0 ? "raising" : "lowering");
        autoExposure->SetExposureStep(direction);
        autoExposure->AdjustOnce();
        // The refused step is cleared, so it is not repeated until a new evaluation sets one. That
        // is why the direction has to be given again before the second attempt.
        EXPECT_EQ(autoExposure->GetStep(), 0.0f);
        // On the lowering pass this also shows that the count of refusals starts afresh: the two
        // from the raising pass must not make the first refusal downwards move the minimum.
        EXPECT_EQ(direction > 0 ? autoExposure->GetMaximumExposure() : autoExposure->GetMinimumExposure(),
                  direction > 0 ? maximum : minimum);
        autoExposure->SetExposureStep(direction);
        autoExposure->AdjustOnce();
        if (direction > 0)
            EXPECT_EQ(autoExposure->GetMaximumExposure(), 5250.0f);
        else
            EXPECT_EQ(autoExposure->GetMinimumExposure(), 5250.0f);
        EXPECT_EQ(autoExposure->GetExposure(), 5250.0f);
    }
    autoExposure->DeInit();
}

TEST_F(SoftFeatures, CamerasTheAutoExposureCannotServeDropIt)
{
    struct Case
    {
        const char* title;
        int64_t pixelFormat;
        int64_t bits;
        bool exposureReadOnly;
    };
    const Case cases[] = {
        {"RGB", PIXEL_FORMAT_RGB, 8, false},
        {"9 bits per sample", PIXEL_FORMAT_MONO, 9, false},
        {"read-only exposure", PIXEL_FORMAT_MONO, 8, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        SemanticHardware& hardware = Hardware({640, 480, c.pixelFormat, c.bits, 100.0, {}});
        if (c.exposureReadOnly)
            hardware.table[ExposureID].flags |= DPF_READ_ONLY;
        ProbeCamera& camera = Make(hardware);
        // The ID is read before the start because the feature object is gone afterwards, while the
        // records and their IDs remain in the table.
        const uint32_t mode = camera.Map()[SEMANTIC_SW_AE_MODE];
        ASSERT_TRUE(camera.AllocateBuffers(4));
        // Losing the auto-exposure does not fail the start: the camera runs on without it. Code
        // that keeps a pointer to the feature has to fetch it again after this call, as it may now
        // be null.
        EXPECT_TRUE(camera.PrepareToStart());
        EXPECT_EQ(camera.GetAutoExposure(), nullptr);
        // The records stay; a set finds no feature.
        EXPECT_STREQ(camera.Table()[mode].displayName, "Auto exposure mode");
        // The mode's ID plus 2 is the entry for Average gray, a valid choice, so the refusal comes
        // from the absent feature and not from a wrong value.
        EXPECT_FALSE(Set(camera, mode, LongDouble::FromInt64(mode + 2)));
        EXPECT_EQ(TakeLastError(),
                  "Camera 1: Invalid parameter ID in SetSoftFeatureParameter() or feature not available");
        camera.StopCleanup();
    }
}

// A camera whose parameter sets wait while the test holds them: a thread of the node can be kept
// inside one. Threads: the holder's state is under its own lock.
class HeldSetHardware : public SemanticHardware
{
public:
    using SemanticHardware::SemanticHardware;
    // The entry is counted and announced before the wait, so the test can see a set that is still
    // held. The lock is released before the base class is called; what follows in the set does not
    // block Hold or WaitForASet. The hold applies to whichever thread comes here, so the test must
    // not set parameters itself meanwhile.
    bool SetDeviceParameters(unsigned index, DEVICE_PARAMETER__SETTING* settings, unsigned count) override
    {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            ++m_entered;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return !m_held; });
        }
        return SemanticHardware::SetDeviceParameters(index, settings, count);
    }
    void Hold(bool held)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_held = held;
        m_changed.notify_all();
    }
    bool WaitForASet(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // The count is not reset, so any set made earlier would satisfy this at once. It tells of
        // the adjust thread's step only when no set has passed through this hardware before.
        return m_changed.wait_for(lock, timeout, [&] { return m_entered > 0; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_held = false;
    uint32_t m_entered = 0;
};

// The threads of this process, by /proc/self/task.
size_t ThreadCount()
{
    size_t count = 0;
    // The kernel keeps one directory per thread there, the calling thread included. The figure is
    // a snapshot, so it is useful for comparison with an earlier one.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        count += entry.is_directory() ? 1 : 0;
    return count;
}

// The scheduler state of a thread of this process ('R', 'S', ...), '?' when it cannot be read.
char ThreadState(pid_t thread)
{
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string stat;
    std::getline(file, stat);
    // The line reads like "123 (name) S 1", and the name may itself contain spaces or brackets.
    // The last closing bracket therefore marks its end, and the state stands two characters
    // further on. An unreadable file leaves the string empty, which leads to '?'.
    const size_t name = stat.rfind(')');
    return name != std::string::npos && name + 2 < stat.size() ? stat[name + 2] : '?';
}

// The auto-exposure's threads are ended (as the camera's end does) while its adjust thread is inside
// a parameter set, and the set ends only after the end was signalled (the evaluate thread is gone and
// the ending thread waits for the adjust thread): the adjust thread's own reset of its event after
// that step must not cost it the stop.
TEST_F(SoftFeatures, AutoExposureEndsWhileItsAdjustThreadFinishesAStep)
{
    // Built directly, as Hardware() makes the plain type. The fixture still owns it, which keeps
    // the usual order of destruction.
    hardwares.push_back(std::make_unique<HeldSetHardware>(TableOf({})));
    auto& hardware = static_cast<HeldSetHardware&>(*hardwares.back());
    AutoExposure* autoExposure = Make(hardware).GetAutoExposure();
    ASSERT_NE(autoExposure, nullptr);
    ASSERT_TRUE(autoExposure->Init());
    ASSERT_TRUE(autoExposure->SetMode(AUTOEXPOSURE_MODE__AVERAGE_GRAY));
    ASSERT_TRUE(autoExposure->IsActive());

    // A black frame: the evaluation asks for a longer exposure, and the adjust thread sets it.
    hardware.Hold(true);
    // The sum over a frame of zeros is 0, well below any gray target, so the evaluation must raise
    // the exposure. The pixels and the descriptor are locals and have to outlive their use by the
    // evaluate thread.
    std::vector<uint8_t> black(640 * 480, 0);
    FRAME_DESC frame;
    frame.data = black.data();
    frame.frameSize = static_cast<uint32_t>(black.size());
    ASSERT_EQ(autoExposure->ProcessFrame(&frame), 1);
    if (!hardware.WaitForASet(acqtest::Scaled(std::chrono::milliseconds(10000))))
    {
        // The hold is lifted before the test gives up; otherwise the adjust thread would stay in
        // the set and the camera's destruction in TearDown would wait for it.
        hardware.Hold(false);
        FAIL() << "the adjust thread made no step";
    }

    // Counted while the evaluate and adjust threads are both running. With 5 threads now, the
    // ending thread makes 6, and the end of the evaluate thread brings the count back to 5.
    const size_t threadsBefore = ThreadCount();
    std::atomic<pid_t> endingThread{0};
    std::atomic<bool> ended{false};
    // As the camera's end does it (the camera itself stays whole: its adjust thread is still in a call).
    std::thread ending([&] {
        // The kernel's thread ID is needed because it names the directory under /proc/self/task;
        // the ID of std::thread does not.
        endingThread.store(static_cast<pid_t>(syscall(SYS_gettid)));
        autoExposure->DeInit();
        autoExposure->TerminateThreads();
        ended.store(true);
    });
    const bool signalled = nodetest::WaitUntil(
        [&] {
            // The count alone would also match before the ending thread exists, so its ID must be
            // known first. State 'S' then means that it sleeps, which after the evaluate thread's
            // exit is its wait for the adjust thread.
            return endingThread.load() != 0 && ThreadCount() == threadsBefore &&
                   ThreadState(endingThread.load()) == 'S';
        },
        acqtest::Scaled(std::chrono::milliseconds(10000)));
    // Released whether or not the wait succeeded. The check after it does not leave the test
    // either: returning with the ending thread unjoined would terminate the process from the
    // destructor of std::thread.
    hardware.Hold(false);
    EXPECT_TRUE(signalled) << "the ending thread was not seen waiting for the adjust thread";
    if (!nodetest::WaitUntil([&] { return ended.load(); }, acqtest::Scaled(std::chrono::milliseconds(10000))))
    {
        // Nothing can wake the adjust thread now: the process cannot go on cleanly.
        ADD_FAILURE() << "the camera's end waits for its adjust thread for good";
        // _Exit does not flush the C streams, so the failure message would be lost without this. A
        // join or a normal return would hang on the stuck thread instead of ending the test.
        std::fflush(nullptr);
        std::_Exit(1);
    }
    ending.join();
    // Once the threads have ended nobody may still hold the frame, though its evaluation was cut
    // short by the stop; a bit left here would be a buffer that does not go back to its plugin.
    EXPECT_EQ(frame.holderMask.load(), 0u);
}

// ---- White balance ----

// A Bayer camera; with gains, red, green and blue gain parameters from 1 to 8.
CameraShape Bayer(bool gains)
{
    CameraShape shape;
    shape.pixelFormat = PIXEL_FORMAT_BAYER_RG;
    if (gains)
        shape.more = {Float("GainRed", SEMANTIC_WB_RED, 1.0, 1.0, 8.0, 0.01),
                      Float("GainGreen", SEMANTIC_WB_GREEN, 1.0, 1.0, 8.0, 0.01),
                      Float("GainBlue", SEMANTIC_WB_BLUE, 1.0, 1.0, 8.0, 0.01)};
    return shape;
}
constexpr uint32_t RedGainID = FirstExtraID, GreenGainID = FirstExtraID + 1, BlueGainID = FirstExtraID + 2;

TEST_F(SoftFeatures, WhiteBalanceRecords)
{
    for (const bool gains : {false, true})
    {
        SCOPED_TRACE(gains ? "analog" : "digital");
        ProbeCamera& camera = Make(Hardware(Bayer(gains)));
        WhiteBalance* balance = camera.GetWhiteBalance();
        ASSERT_NE(balance, nullptr);
        const uint32_t n = balance->FirstRecordID();
        // The white balance's records come directly behind those of the auto-exposure, so a record
        // added to the latter shifts all IDs here.
        EXPECT_EQ(n, camera.GetAutoExposure()->FirstRecordID() + AutoExposure::RECORD_COUNT);
        EXPECT_EQ(balance->HasHardwareGains(), gains);
        const auto& table = camera.Table();
        EXPECT_STREQ(table[n].displayName, gains ? "White balance (Analog)" : "White balance (Digital)");
        EXPECT_STREQ(table[n].description,
                     gains ? "White Balancing using in-camera hardware" : "White Balancing using software processing");
        const char* names[] = {"White balance mode",   "Off",         "Manual",
                               "Color temperature, K", "Auto adjust", "Base tint correction",
                               "R-G Balance",          "B-G Balance"};
        const uint32_t flags[] = {0x1000, 0, 0, 0x1004, 0x1018, 0x1000, 0x1004, 0x1004};
        for (uint32_t k = 0; k < 8; ++k)
        {
            EXPECT_STREQ(table[n + 1 + k].displayName, names[k]);
            EXPECT_EQ(table[n + 1 + k].flags.load() & ~uint32_t(DPF_PRIVATE), flags[k]) << names[k];
        }
        // The two balance records are missing from this list because they hang under the tint
        // correction, n + 6. The mode's entries, in contrast, are direct children of the group.
        EXPECT_EQ(table[n].children, (std::vector<unsigned>{n + 1, n + 2, n + 3, n + 4, n + 5, n + 6}));
        EXPECT_EQ(table[n + 6].children, (std::vector<unsigned>{n + 7, n + 8}));
        // With gain parameters the range is that of the camera's own gains, 1 to 8; without them
        // it is the fixed digital range of 0.5 to 3.
        EXPECT_EQ(table[n + 7].min.AsDouble(), gains ? 1.0 : 0.5);
        EXPECT_EQ(table[n + 8].max.AsDouble(), gains ? 8.0 : 3.0);
        // The analog increment passes through a float on its way, and 0.05f widened to double is
        // not equal to 0.05. The exact comparison therefore needs a different constant for each
        // kind.
        EXPECT_EQ(table[n + 7].increment.AsDouble(), gains ? double(0.05f) : 0.05);
        // Semantics do not follow the order of the records: the fifth one belongs to "Auto adjust"
        // at n + 5, behind both balances.
        const uint32_t mapped[] = {n + 1, n + 4, n + 7, n + 8, n + 5};  // semantics 35 to 39
        for (uint32_t semantic = SEMANTIC_SW_WB_MODE; semantic <= SEMANTIC_SW_WB_39; ++semantic)
            EXPECT_EQ(camera.Map()[semantic], mapped[semantic - SEMANTIC_SW_WB_MODE]) << semantic;
    }
}

TEST_F(SoftFeatures, MonoCamerasHaveNoWhiteBalance)
{
    ProbeCamera& camera = Make(Hardware({}));
    WhiteBalance* balance = camera.GetWhiteBalance();
    const uint32_t mode = balance->FirstRecordID() + WhiteBalance::RECORD_MODE;
    // The object exists for a mono camera as well, since its records are in the table, but it
    // refuses to leave Off. The mode is locked for the client only from Init on, as the two flag
    // checks around it show.
    EXPECT_FALSE(balance->SetMode(WHITEBALANCE_MODE__MANUAL));
    EXPECT_EQ(balance->GetMode(), WHITEBALANCE_MODE__OFF);
    EXPECT_FALSE(Flags(camera, mode) & DPF_LOCKED);
    EXPECT_TRUE(balance->Init());
    EXPECT_TRUE(Flags(camera, mode) & DPF_LOCKED);

    // A Bayer camera's mode is open again at its start.
    ProbeCamera& bayer = Make(Hardware(Bayer(false)));
    const uint32_t bayerMode = bayer.GetWhiteBalance()->FirstRecordID() + WhiteBalance::RECORD_MODE;
    // Stands for a lock left behind by an earlier start, which Init has to take back.
    bayer.Table()[bayerMode].flags |= DPF_LOCKED;
    EXPECT_TRUE(bayer.GetWhiteBalance()->Init());
    EXPECT_FALSE(Flags(bayer, bayerMode) & DPF_LOCKED);
}

TEST_F(SoftFeatures, AnalogGainsRaisedTogether)
{
    SemanticHardware& hardware = Hardware(Bayer(true));
    ProbeCamera& camera = Make(hardware);
    WhiteBalance* balance = camera.GetWhiteBalance();
    // Drops what the camera's creation sent, so that the lists hold the gains of the mode change
    // alone.
    hardware.sends.clear();
    hardware.values.clear();
    ASSERT_TRUE(balance->SetMode(WHITEBALANCE_MODE__MANUAL));

    float c[3];
    CalcWBCoefficients(6500, c);
    double red = double(c[0]) / c[1], green = 1.0, blue = double(c[2]) / c[1];
    // The coefficients are first taken relative to green. The gains cannot go below 1, so all
    // three are multiplied by one factor that lifts the smallest to 1 and keeps their ratios. For
    // instance red 0.8, green 1 and blue 1.6 give a factor of 1.25 and become 1, 1.25 and 2.
    const double scale = std::max(1.0 / red, 1.0 / blue);
    ASSERT_GT(scale, 1.0) << "one gain at 6,500 K falls below the minimum of 1";
    red *= scale;
    green *= scale;
    blue *= scale;
    // Three separate calls, in this order, instead of one call with three settings. This is what
    // allows the sequence to stop after a refused gain.
    ASSERT_EQ(hardware.sends, (std::vector<std::vector<uint32_t>>{{RedGainID}, {GreenGainID}, {BlueGainID}}));
    ASSERT_EQ(hardware.values.size(), 3u);
    EXPECT_NEAR(hardware.values[0].value.AsDouble(), red, 1e-6);
    EXPECT_NEAR(hardware.values[1].value.AsDouble(), green, 1e-6);
    EXPECT_NEAR(hardware.values[2].value.AsDouble(), blue, 1e-6);
    EXPECT_GE(std::min(hardware.values[0].value.AsDouble(), hardware.values[2].value.AsDouble()), 1.0 - 1e-9);

    // Analog: the format shows the temperature alone.
    const WHITE_BALANCE_STATE state = WhiteBalanceBytesRead(camera.GetImageFormat().WhiteBalance);
    EXPECT_EQ(state.temperature, 6500u);
    EXPECT_FALSE(state.digital);
    // 127 is the stored form of a ratio of 1: the camera has already applied the gains, so the
    // format must not ask a reader to apply them again.
    EXPECT_EQ(camera.GetImageFormat().WhiteBalance[2], 127);

    // A refused gain stops the sequence and is logged once.
    hardware.refuseSets = true;
    hardware.sends.clear();
    balance->SetK(5000, true);
    // The first gain was attempted and refused, and green and blue were not sent after it.
    EXPECT_EQ(hardware.sends.size(), 1u);
    EXPECT_TRUE(LogShows("Camera 1: Failed to set camera R/B gain parameters"));
}

TEST_F(SoftFeatures, ManualSettingsAndTheFormatBytes)
{
    ProbeCamera& camera = Make(Hardware(Bayer(false)));
    WhiteBalance* balance = camera.GetWhiteBalance();
    const uint32_t n = balance->FirstRecordID();
    const uint32_t temperature = n + WhiteBalance::RECORD_TEMPERATURE, red = n + WhiteBalance::RECORD_RED,
                   blue = n + WhiteBalance::RECORD_BLUE, mode = n + WhiteBalance::RECORD_MODE;

    // Off: ratios other than 1 are ignored, 1 is shown.
    EXPECT_TRUE(Set(camera, red, LongDouble(2.0)));
    EXPECT_EQ(Value(camera, red), 1.0);
    // Puts a wrong value into the record by hand; without it, the following set to 1 could not be
    // told apart from one that does nothing.
    camera.Table()[red].value = LongDouble(1.5);
    EXPECT_TRUE(Set(camera, red, LongDouble(1.0)));
    EXPECT_EQ(Value(camera, red), 1.0);

    ASSERT_TRUE(Set(camera, mode, LongDouble::FromInt64(n + WhiteBalance::RECORD_ENTRY_MANUAL)));
    EXPECT_EQ(balance->GetMode(), WHITEBALANCE_MODE__MANUAL);
    for (uint32_t id : {temperature, red, blue})
        EXPECT_FALSE(Flags(camera, id) & DPF_LOCKED);
    EXPECT_EQ(Value(camera, temperature), 6500.0);

    // Above the range: 9,900 K; ratios clamped to 0.5 to 3.
    EXPECT_TRUE(Set(camera, temperature, LongDouble::FromInt64(12000)));
    EXPECT_EQ(Value(camera, temperature), 9900.0);
    EXPECT_TRUE(Set(camera, red, LongDouble(2.0)));
    EXPECT_TRUE(Set(camera, blue, LongDouble(0.25)));
    EXPECT_EQ(Value(camera, blue), 0.5);
    WHITE_BALANCE_STATE state = WhiteBalanceBytesRead(camera.GetImageFormat().WhiteBalance);
    EXPECT_EQ(state.temperature, 9900u);
    EXPECT_TRUE(state.digital);
    // The bytes are unsigned, and the cast brings back the sign that marks a ratio above 1. 127 /
    // 2 = 63.5 is rounded away from zero to 64.
    EXPECT_EQ(int8_t(camera.GetImageFormat().WhiteBalance[2]), -64);  // 2.0: -round(127 / 2)
    EXPECT_EQ(int8_t(camera.GetImageFormat().WhiteBalance[3]), 64);   // 0.5: round(127 x 0.5)

    // Manual -> Off -> Manual restores the temperature and both ratios.
    ASSERT_TRUE(balance->SetMode(WHITEBALANCE_MODE__OFF));
    // Off shows, locked and within its range, the temperature a return to Manual takes.
    EXPECT_EQ(Value(camera, temperature), 9900.0);
    EXPECT_EQ(Value(camera, red), 1.0);
    EXPECT_TRUE(Flags(camera, temperature) & DPF_LOCKED);
    state = WhiteBalanceBytesRead(camera.GetImageFormat().WhiteBalance);
    // In Off the node has no temperature of its own to state and this camera has no such
    // parameter, so the format holds 0 even though the locked record still shows 9900.
    EXPECT_EQ(state.temperature, 0u);
    EXPECT_FALSE(state.digital);
    EXPECT_EQ(camera.GetImageFormat().WhiteBalance[2], 127);
    ASSERT_TRUE(balance->SetMode(WHITEBALANCE_MODE__MANUAL));
    EXPECT_EQ(Value(camera, temperature), 9900.0);
    // The ratio 2 was kept aside while the record showed 1 in Off, so the restored value does not
    // come from the record.
    EXPECT_EQ(Value(camera, red), 2.0);
    EXPECT_EQ(Value(camera, blue), 0.5);
    EXPECT_EQ(balance->GetTemperature(), 9900u);
}

TEST_F(SoftFeatures, TheCamerasOwnWhiteBalanceSwitchesTheNodesOff)
{
    CameraShape shape = Bayer(false);
    shape.more.push_back(Int("WhiteBalanceAuto", 0, 0, 0, 2, 1));
    shape.more.push_back(Int("ColorTemperature", SEMANTIC_COLOR_TEMPERATURE, 4000, 2000, 10000, 100));
    SemanticHardware& hardware = Hardware(shape);
    // The group is set before Make so that the camera knows the parameter's role from its Init on.
    // That group, and not the name, ties it to the white balance here.
    hardware.table[FirstExtraID].semanticGroup = SEMANTIC_GROUP_WB_AUTO;
    ProbeCamera& camera = Make(hardware);
    WhiteBalance* balance = camera.GetWhiteBalance();
    ASSERT_TRUE(balance->SetMode(WHITEBALANCE_MODE__MANUAL));
    hardware.sends.clear();
    EXPECT_TRUE(Set(camera, FirstExtraID, LongDouble::FromInt64(1)));
    EXPECT_EQ(balance->GetMode(), WHITEBALANCE_MODE__OFF);
    // One send, the client's own: switching the digital white balance off has nothing to write to
    // a camera without gain parameters.
    EXPECT_EQ(hardware.sends, (std::vector<std::vector<uint32_t>>{{FirstExtraID}}));
    // Off: the format shows the camera's own temperature.
    EXPECT_TRUE(Set(camera, FirstExtraID + 1, LongDouble::FromInt64(5600)));
    EXPECT_EQ(WhiteBalanceBytesRead(camera.GetImageFormat().WhiteBalance).temperature, 5600u);
}

TEST(WhiteBalanceBytes, RatioByteRoundTrip)
{
    struct Case
    {
        float ratio;
        int8_t stored;
        float decoded;
    };
    // Ratios up to 1 are stored as round(127 x ratio), larger ones as -round(127 / ratio): 3 gives
    // -42 and decodes to 127 / 42, about 3.02. The largest that can be stored is 127 / 32 =
    // 3.96875; 4, negative numbers and NaN are stored as a ratio of 1.
    const Case cases[] = {
        {1.0f, 127, 1.0f},        {0.5f, 64, 64.0f / 127},     {0.0f, 0, 0.0f},           {2.0f, -64, 127.0f / 64},
        {3.0f, -42, 127.0f / 42}, {1.01f, -126, 127.0f / 126}, {3.96875f, -32, 3.96875f}, {4.0f, 127, 1.0f},
        {-1.0f, 127, 1.0f},       {std::nanf(""), 127, 1.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.ratio);
        EXPECT_EQ(WhiteBalanceRatioToByte(c.ratio), c.stored);
        EXPECT_FLOAT_EQ(WhiteBalanceRatioFromByte(c.stored), c.decoded);
    }
    // Every byte the encoder can write decodes to a ratio that encodes to the same byte.
    for (int stored = -127; stored <= 127; ++stored)
    {
        if ((stored > -32 && stored < 0) || stored == -127)
            continue;  // above 3.96875: never written; -127 is 1.0, written as 127
        // For example 64 decodes to 64 / 127, and 127 times that is 64 again, so repeated storing
        // does not let a ratio drift.
        EXPECT_EQ(WhiteBalanceRatioToByte(WhiteBalanceRatioFromByte(int8_t(stored))), stored) << stored;
    }

    uint8_t bytes[4];
    WhiteBalanceBytesWrite(bytes, 6500, true, 2.0f, 0.5f);
    // The temperature takes the low 15 bits, low byte first, and the top bit marks digital gains:
    // 6500 is 0x1964, with the mark 0x9964, so the bytes are 0x64 and 0x99.
    EXPECT_EQ(bytes[0] | (bytes[1] << 8), 6500 | 0x8000);
    const WHITE_BALANCE_STATE state = WhiteBalanceBytesRead(bytes);
    EXPECT_EQ(state.temperature, 6500u);
    EXPECT_TRUE(state.digital);
    // The tolerances cover the rounding of the stored byte: 2.0 returns as 127 / 64 = 1.984, and
    // 0.5 as 64 / 127 = 0.504.
    EXPECT_NEAR(state.red, 2.0f, 0.02f);
    EXPECT_NEAR(state.blue, 0.5f, 0.01f);
}

}  // namespace
}  // namespace capturetest
