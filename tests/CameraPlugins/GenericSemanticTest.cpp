// Semantic generation of libcamctl_generic on feature-table cameras: records, flags, the semantic map,
// synthesised records, maxima and refusals.
#include <cmath>
#include <limits>

#include "CameraFixture.h"

namespace
{

using camtest::CameraFixture;
using camtest::HarnessLog;
using camtest::MonoTable;
using camtest::StartOptions;

// A missing `from` is recorded as a failure and the text comes back unchanged, so a test cannot
// quietly run on an unmodified table. The string has to match a table line character for
// character; edits to MonoTable must be carried over to the callers.
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Compares the finished records with a fixed list, then checks the map from semantic to record ID
// in the other direction, the enumerations that generation adds, the maximum data rate and the
// writes made during start.
TEST(GenericSemantic, MonoCameraGetsItsRecordsFlagsAndMap)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(MonoTable())) << HarnessLog::Dump();

    struct Row
    {
        const char* name;
        uint32_t semantic;
        uint32_t group;
        // Bits that must be set; further bits in the record are not looked at, so 0 means that the
        // flags go unchecked. Semantic and group, by contrast, are compared exactly.
        uint32_t flagsSet;
    };
    const Row rows[] = {
        {"DeviceVendorName", SEMANTIC_VENDOR, 0, 0},
        {"DeviceModelName", SEMANTIC_MODEL, 0, 0},
        {"DeviceSerialNumber", SEMANTIC_SERIAL, 0, 0},
        {"Width", SEMANTIC_WIDTH, SEMANTIC_GROUP_IMAGE, DPF_CLASS_FORMAT | DPF_DEFERRED},
        {"Height", SEMANTIC_HEIGHT, SEMANTIC_GROUP_IMAGE, DPF_CLASS_FORMAT | DPF_DEFERRED},
        {"OffsetX", SEMANTIC_OFFSET_X, 0, DPF_HIDDEN},
        {"ReverseX", SEMANTIC_REVERSE_X, 0, DPF_HIDDEN},
        {"PixelFormat", SEMANTIC_HW_PIXEL_FORMAT, 0, DPF_HIDDEN},
        {"PayloadSize", SEMANTIC_PAYLOAD_SIZE, 0, DPF_HIDDEN},
        {"AcquisitionMode", SEMANTIC_ACQUISITION_MODE, 0, DPF_HIDDEN},
        {"AcquisitionStart", SEMANTIC_ACQUISITION_START, 0, DPF_HIDDEN},
        {"AcquisitionFrameRate", SEMANTIC_FRAME_RATE, SEMANTIC_GROUP_TIMING, DPF_CLASS_FORMAT | DPF_DEFERRED},
        {"ExposureMode", SEMANTIC_EXPOSURE_MODE, 0, DPF_HIDDEN},
        {"ExposureTime", SEMANTIC_EXPOSURE, SEMANTIC_GROUP_TIMING, 0},
        {"Gain", SEMANTIC_GAIN, SEMANTIC_GROUP_ANALOG, 0},
        {"LensFocus", 0, SEMANTIC_GROUP_LENS, 0},
        {"ImageFormatControl", 0, 0, DPF_HIDDEN},
        {"AcquisitionControl", 0, 0, DPF_HIDDEN},
        {"_PIXEL_FORMAT_", SEMANTIC_PIXEL_FORMAT, SEMANTIC_GROUP_IMAGE, 0x10000009},
        {"_COMPONENT_SIZE_", SEMANTIC_COMPONENT_SIZE, SEMANTIC_GROUP_IMAGE, 0x10000001},
        {"_PIXEL_SIZE_", SEMANTIC_PIXEL_SIZE, SEMANTIC_GROUP_IMAGE, 0xA},
        {"_Width_alignment_", SEMANTIC_WIDTH_ALIGNMENT, 0, 0x1008},
        {"_Height_alignment_", SEMANTIC_HEIGHT_ALIGNMENT, 0, 0x1008},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const unsigned id = f.Id(row.name);
        const DEVICE_PARAMETER_DESC& record = f.Parameters()[id];
        EXPECT_EQ(record.semantic, row.semantic);
        EXPECT_EQ(record.semanticGroup, row.group);
        EXPECT_EQ(record.flags.load() & row.flagsSet, row.flagsSet);
        // Records with semantic 0 have no slot in the map. For the others the map has to lead back
        // to this very record, so a second record taking over the slot fails here.
        if (row.semantic)
        {
            EXPECT_EQ(f.SemanticId(row.semantic), id);
        }
    }
    // The mask test above can only prove bits set, so the cleared hidden bit needs its own check.
    // Two component sizes are on offer, which makes the choice visible.
    EXPECT_EQ(f.Record("_COMPONENT_SIZE_").flags.load() & DPF_HIDDEN, 0u);
    EXPECT_EQ(f.Record("Width").increment.AsInt64(), 16);
    EXPECT_EQ(f.Record("Height").increment.AsInt64(), 2);  // raised from the camera's 1
    EXPECT_EQ(f.Record("_Width_alignment_").value.AsInt64(), 16);
    EXPECT_EQ(f.Record("_Height_alignment_").value.AsInt64(), 2);
    EXPECT_EQ(f.Record("_Width_alignment_").children, std::vector<unsigned>{1});

    // One hidden family entry "Mono"; component sizes 8 and 12; the current format read back.
    const unsigned family = f.Id("_PIXEL_FORMAT_");
    EXPECT_EQ(f.EntryNames(family), std::vector<std::string>{"Mono"});
    EXPECT_EQ(f.Parameters()[f.Entry(family, "Mono")].value.AsInt64(), PIXEL_FORMAT_MONO);
    const unsigned sizes = f.Id("_COMPONENT_SIZE_");
    EXPECT_EQ(f.EntryNames(sizes), (std::vector<std::string>{"8 bits", "12 bits"}));
    // An enumeration record holds the record ID of its current entry, not the entry's number. The
    // number is in the entry's own value, as the family check above shows for PIXEL_FORMAT_MONO.
    EXPECT_EQ(f.Parameters()[sizes].value.AsInt64(), f.Entry(sizes, "8 bits"));
    EXPECT_EQ(f.Record("_PIXEL_SIZE_").value.AsInt64(), 8);
    const std::vector<unsigned>& rootChildren = f.Parameters()[0].children;
    for (const char* name : {"_PIXEL_FORMAT_", "_COMPONENT_SIZE_", "_PIXEL_SIZE_"})
        EXPECT_NE(std::find(rootChildren.begin(), rootChildren.end(), f.Id(name)), rootChildren.end()) << name;

    // Semantics without a record and numbers at or past SEMANTIC_COUNT must both give the invalid
    // ID, so callers can look up any number without a range check of their own.
    EXPECT_EQ(f.SemanticId(SEMANTIC_NONE), INVALID_PARAMETER_ID);
    EXPECT_EQ(f.SemanticId(SEMANTIC_RESOLUTION), INVALID_PARAMETER_ID);
    EXPECT_EQ(f.SemanticId(SEMANTIC_COUNT), INVALID_PARAMETER_ID);
    EXPECT_EQ(f.SemanticId(1000), INVALID_PARAMETER_ID);
    EXPECT_EQ(f.SemanticId(SEMANTIC_IP), INVALID_PARAMETER_ID);  // not GigE Vision

    // Sensor 2048 x 1536, 12 bits per pixel at most, 400 frames per second.
    EXPECT_EQ(f.Camera()->GetMaxDataRate(), uint64_t(2048) * 1536 * 12 / 8 * 400);
    // Initialisation: Continuous acquisition, Timed exposure (no trigger).
    const std::vector<std::string> writes = f.Writes();
    // The table starts with SingleFrame and TriggerWidth, so both writes are real changes.
    // Searching the log leaves the order and any other initial writes open.
    EXPECT_NE(std::find(writes.begin(), writes.end(), "SetEnum AcquisitionMode Continuous"), writes.end());
    EXPECT_NE(std::find(writes.begin(), writes.end(), "SetEnum ExposureMode Timed"), writes.end());
}

// Each row starts a fresh camera whose current format is the first one listed, since MonoTable
// takes it from the text before the first equals sign.
TEST(GenericSemantic, FamilyAndSizesFollowTheOfferedFormats)
{
    struct Row
    {
        const char* formats;
        // Compared in full. Bit 0x8 is set in the rows with a single family and clear in the row
        // that offers both Mono and Color.
        uint32_t familyFlags;
        std::vector<std::string> families;
        std::vector<std::string> sizes;
        unsigned maxPixelBits;
    };
    // Component sizes count significant bits per component, while maxPixelBits counts a whole
    // pixel. In the second row RGB8 takes 24 bits, but the Bayer formats before it have set the
    // cap of 16, so the 12 of BayerRG12 remains the maximum.
    const Row rows[] = {
        {"Mono8=0x01080001,Mono12=0x01100005", 0x10000009, {"Mono"}, {"8 bits", "12 bits"}, 12},
        {"BayerRG8=0x01080009,BayerRG12=0x01100011,RGB8=0x02180014", 0x10000009, {"Color"}, {"8 bits", "12 bits"}, 12},
        {"Mono8=0x01080001,BayerGB10=0x0110000E", 0x10000001, {"Mono", "Color"}, {"8 bits", "10 bits"}, 10},
        // A Bayer format caps the sizes that count at 16: RGB16 before it raised the maximum to 48.
        {"RGB16=0x02300033,BayerBG8=0x0108000B,RGBa8=0x02200016", 0x10000009, {"Color"}, {"8 bits", "16 bits"}, 48},
        // Mono14 decodes to its 14 significant bits.
        {"Mono14=0x01100025", 0x10000009, {"Mono"}, {"14 bits"}, 14},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.formats);
        CameraFixture f;
        ASSERT_TRUE(f.Start(MonoTable("", row.formats))) << HarnessLog::Dump();
        const unsigned family = f.Id("_PIXEL_FORMAT_");
        EXPECT_EQ(f.Parameters()[family].flags.load(), row.familyFlags);
        EXPECT_EQ(f.EntryNames(family), row.families);
        EXPECT_EQ(f.EntryNames(f.Id("_COMPONENT_SIZE_")), row.sizes);
        // With fewer than two sizes there is nothing to choose, so the record is hidden; the
        // Mono14 row covers this.
        EXPECT_EQ(f.Record("_COMPONENT_SIZE_").flags.Any(DPF_HIDDEN), row.sizes.size() < 2);
        // The cast comes first so that the whole product is 64 bits wide: the 48-bit row gives
        // 7549747200, which does not fit in 32 bits.
        EXPECT_EQ(f.Camera()->GetMaxDataRate(), uint64_t(2048) * 1536 * row.maxPixelBits / 8 * 400);
    }
}

// Feeds unusable limits to generation and checks the repaired record, together with the exposure
// limit derived from the resulting rate.
TEST(GenericSemantic, FrameRateLimitsAreRepaired)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row
    {
        double min, value, max;
        unsigned capability;
        double expectedMin, expectedMax, expectedValue;
    };
    // A missing maximum becomes the current value, and the minimum becomes 1 in each row. With a
    // trigger capability the value becomes 30, but not above the maximum: the third row has its
    // maximum of 20 below the value of 50 and ends at 20.
    const Row rows[] = {
        {nan, 50, nan, 0, 1, 50, 50},  {nan, 50, nan, 1, 1, 50, 30},
        {1, 50, 20, 1, 1, 20, 20},     {60, 50, 400, 0, 1, 400, 50},  // a minimum above the value is dropped
        {0.2, 50, 400, 2, 1, 400, 30},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << row.min << " " << row.value << " " << row.max << " cap " << row.capability);
        char line[200];
        // %g writes a NaN limit as text, so it reaches the record through the table like any other
        // number.
        std::snprintf(line, sizeof(line),
                      "float AcquisitionFrameRate category=AcquisitionControl value=%g min=%g max=%g", row.value,
                      row.min, row.max);
        std::string table = Replace(
            MonoTable(), "float AcquisitionFrameRate category=AcquisitionControl value=100 min=1 max=400", line);
        CameraFixture f;
        StartOptions options;
        options.capability = row.capability;
        // 7 contains each capability bit used in the rows, so the offer takes nothing away and
        // row.capability alone decides.
        options.offeredTriggers = 7;
        // The hook does nothing, yet each test here that calls f.Make() sets an afterGeneration
        // hook; keep one when copying this setup.
        options.afterGeneration = [](camtest::MakeCamera&) {};
        ASSERT_TRUE(f.Start(table, options)) << HarnessLog::Dump();
        const DEVICE_PARAMETER_DESC& rate = f.Record("AcquisitionFrameRate");
        EXPECT_EQ(rate.min.AsDouble(), row.expectedMin);
        EXPECT_EQ(rate.max.AsDouble(), row.expectedMax);
        EXPECT_EQ(rate.value.AsDouble(), row.expectedValue);
        // The limit follows the repaired rate, not the one in the table: 960000 / 50 = 19200,
        // 960000 / 30 = 32000 and 960000 / 20 = 48000.
        EXPECT_EQ(f.Make()->MaxExposure(), std::trunc(960000.0 / row.expectedValue));
        // A camera that can be triggered must keep its frame rate writable; rows with capability 0
        // leave this open.
        if (row.capability)
        {
            EXPECT_FALSE(rate.flags.Any(DPF_READ_ONLY));
        }
    }
}

// Removes both timing lines, so generation has to supply records under the same semantics and
// later code can rely on finding them.
TEST(GenericSemantic, CameraWithoutFrameRateOrExposureGetsSynthesisedRecords)
{
    std::string table =
        Replace(MonoTable(), "float AcquisitionFrameRate category=AcquisitionControl value=100 min=1 max=400\n", "");
    table = Replace(table, "float ExposureTime category=AcquisitionControl value=5000 min=10 max=1000000\n", "");
    CameraFixture f;
    StartOptions options;
    options.capability = 0;
    options.afterGeneration = [](camtest::MakeCamera&) {};
    ASSERT_TRUE(f.Start(table, options)) << HarnessLog::Dump();
    // Looked up by semantic because the table no longer holds a record with the standard name.
    const DEVICE_PARAMETER_DESC& rate = f.BySemantic(SEMANTIC_FRAME_RATE);
    EXPECT_STREQ(rate.name, "_FrameRate_");
    EXPECT_STREQ(rate.displayName, "Frame rate");
    EXPECT_STREQ(rate.description, "Frames per second");
    EXPECT_EQ(rate.flags.load(), 0x10000001u);
    EXPECT_EQ(rate.type, uint32_t(DPT_FLOAT));
    EXPECT_EQ(rate.value.AsDouble(), 30.0);
    EXPECT_EQ(rate.min.AsDouble(), 1.0);
    EXPECT_EQ(rate.max.AsDouble(), 100000.0);
    EXPECT_EQ(rate.semanticGroup, uint32_t(SEMANTIC_GROUP_TIMING));
    EXPECT_EQ(f.Make()->MaxFrameRate(), 100000.0);
    // Follows from the default rate: 960000 / 30 = 32000. The exposure record below takes the same
    // number as its maximum and as its value.
    EXPECT_EQ(f.Make()->MaxExposure(), 32000.0);

    const DEVICE_PARAMETER_DESC& exposure = f.BySemantic(SEMANTIC_EXPOSURE);
    EXPECT_STREQ(exposure.name, "_ExposureTime_");
    EXPECT_STREQ(exposure.displayName, "Exposure Time");
    EXPECT_EQ(exposure.value.AsDouble(), 32000.0);
    EXPECT_EQ(exposure.min.AsDouble(), 100.0);
    EXPECT_EQ(exposure.max.AsDouble(), 32000.0);
    EXPECT_EQ(exposure.increment.AsDouble(), 1000.0);
    // Neither is in the tree.
    EXPECT_EQ(std::count(f.Parameters()[0].children.begin(), f.Parameters()[0].children.end(),
                         f.SemanticId(SEMANTIC_FRAME_RATE)),
              0);
}

// Each row breaks one requirement of an otherwise complete table. Start has to return false and
// log the matching reason as an error, with the camera number in front.
TEST(GenericSemantic, RefusedCamerasNameTheReason)
{
    struct Row
    {
        std::string table;
        const char* message;
    };
    const std::string mono = MonoTable();
    // In the fourth row both the sensor width and the Width maximum shrink to 200, because the
    // Width maximum serves as a fallback for the sensor size. The format 0x7777 fails on the
    // maxima and not on the family, whereas entries marked NA count towards neither family.
    const Row rows[] = {
        {Replace(mono, "int Width category=ImageFormatControl value=1024 min=16 max=2048 inc=16\n", ""),
         "Camera 7: Camera width/height parameters are not found"},
        {Replace(mono, "enum PixelFormat", "enum PixelCoding"), "Camera 7: Camera pixel format parameter is not found"},
        {Replace(mono, "float AcquisitionFrameRate category=AcquisitionControl value=100 min=1 max=400",
                 "int AcquisitionFrameRate category=AcquisitionControl value=100 min=1 max=400"),
         "Camera 7: Camera frame rate parameter is not float"},
        {Replace(Replace(mono, "value=2048\n", "value=200\n"), "max=2048 inc=16", "max=200 inc=16"),
         "Camera 7: Cannot determine major maximum camera parameters"},
        {MonoTable("", "Mono8=0x01080001:NA,Mono12p=0x010C0047:NA"), "Camera 7: Not Mono and not Color camera"},
        {MonoTable("", "Weird=0x7777"), "Camera 7: Cannot determine major maximum camera parameters"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.message);
        CameraFixture f;
        EXPECT_FALSE(f.Start(row.table));
        EXPECT_TRUE(HarnessLog::Contains(row.message, LOG_LEVEL_ERROR)) << HarnessLog::Dump();
    }
}

// The expected rate is the one of the unchanged camera, since Width still has its maximum of 2048.
// Taken at face value, 0 would give a rate of zero and 40000 one almost twenty times too high.
TEST(GenericSemantic, SensorSizeBeyondBeliefFallsBackToTheWidthMaximum)
{
    for (const char* sensor : {"0", "40000"})
    {
        SCOPED_TRACE(sensor);
        CameraFixture f;
        ASSERT_TRUE(
            f.Start(Replace(MonoTable(), "int SensorWidth category=ImageFormatControl access=RO value=2048",
                            std::string("int SensorWidth category=ImageFormatControl access=RO value=") + sensor)))
            << HarnessLog::Dump();
        EXPECT_EQ(f.Camera()->GetMaxDataRate(), uint64_t(2048) * 1536 * 12 / 8 * 400);
    }
}

TEST(GenericSemantic, GainSelectorKindsGiveWhiteBalanceRecords)
{
    struct Row
    {
        const char* entries;
        std::vector<std::string> names;  // red, green, blue record names ("" when absent)
        // Entry the selector is put back to once the colours have been read.
        const char* restore;
    };
    // Analog colours win over digital ones as a set: in the first row green stays absent although
    // DigitalGreen exists. The third row has no analog colour and so uses the digital ones, but
    // still restores AnalogAll. Without any "All" entry the first one listed, Tap1, is restored.
    const Row rows[] = {
        {"AnalogAll=0,AnalogRed=1,AnalogBlue=2,DigitalRed=3,DigitalGreen=4,DigitalBlue=5",
         {"AnalogRed", "", "AnalogBlue"},
         "AnalogAll"},
        {"All=0,Red=1,Green=2,Blue=3", {"Red", "Green", "Blue"}, "All"},
        {"DigitalRed=0,DigitalGreen=1,DigitalBlue=2,AnalogAll=3",
         {"DigitalRed", "DigitalGreen", "DigitalBlue"},
         "AnalogAll"},
        {"Tap1=0,Tap2=1", {"", "", ""}, "Tap1"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.entries);
        CameraFixture f;
        StartOptions options;
        options.afterGeneration = [](camtest::MakeCamera&) {};
        const std::string extra =
            std::string("enum GainSelector category=AnalogControl entries=\"") + row.entries + "\"\n";
        ASSERT_TRUE(f.Start(MonoTable(extra), options)) << HarnessLog::Dump();
        // Same order as Row::names, so one index serves both.
        const unsigned semantics[] = {SEMANTIC_WB_RED, SEMANTIC_WB_GREEN, SEMANTIC_WB_BLUE};
        for (unsigned c = 0; c < 3; ++c)
        {
            const unsigned id = f.SemanticId(semantics[c]);
            if (row.names[c].empty())
            {
                EXPECT_EQ(id, INVALID_PARAMETER_ID) << c;
                continue;
            }
            ASSERT_NE(id, INVALID_PARAMETER_ID) << c;
            const DEVICE_PARAMETER_DESC& record = f.Parameters()[id];
            // The record takes its name from the selector entry, such as AnalogRed, while the
            // display name is the plain colour.
            EXPECT_EQ(row.names[c], record.name);
            EXPECT_STREQ(record.displayName, c == 0 ? "Red" : c == 1 ? "Green" : "Blue");
            EXPECT_EQ(record.flags.load(), uint32_t(DPF_HIDDEN));
            EXPECT_EQ(record.type, uint32_t(DPT_FLOAT));
            EXPECT_EQ(record.min.AsDouble(), 0.0);  // the camera's Gain limits
            EXPECT_EQ(record.max.AsDouble(), 24.0);
            EXPECT_EQ(record.value.AsDouble(), 1.0);
            // This is 0.05 in single precision widened to double. The comparison is exact, so a
            // plain 0.05 would fail here.
            EXPECT_EQ(record.increment.AsDouble(), 0.05000000074505806);
        }
        EXPECT_STREQ(f.Parameters()[f.Make()->RestoreEntry()].name, row.restore);
        if (!row.names[0].empty())
        {
            // A colour's gain is reached by moving the selector, so the last write has to move it
            // back; otherwise a later write to Gain would change a single colour. The row without
            // colour records is left out.
            EXPECT_EQ(f.Writes().back(), std::string("SetEnum GainSelector ") + row.restore);
        }
    }
}

// The table offers colours through both selectors, which shows that the balance ratio takes
// precedence. The selector's own entries then act as the colour records and carry the value and
// limits of BalanceRatio.
TEST(GenericSemantic, BalanceRatioSelectorEntriesCarryTheColours)
{
    CameraFixture f;
    const std::string extra = "enum BalanceRatioSelector category=AnalogControl entries=\"Red=0,Green=1,Blue=2\"\n"
                              "float BalanceRatio category=AnalogControl value=1.5 min=0.25 max=4\n"
                              "enum GainSelector category=AnalogControl entries=\"All=0,Red=1,Blue=2\"\n";
    ASSERT_TRUE(f.Start(MonoTable(extra))) << HarnessLog::Dump();
    const unsigned selector = f.Id("BalanceRatioSelector");
    EXPECT_EQ(f.SemanticId(SEMANTIC_BALANCE_RATIO_SELECTOR), selector);
    EXPECT_EQ(f.SemanticId(SEMANTIC_BALANCE_RATIO), f.Id("BalanceRatio"));
    const char* colours[] = {"Red", "Green", "Blue"};
    for (unsigned c = 0; c < 3; ++c)
    {
        const unsigned entry = f.Entry(selector, colours[c]);
        // Relies on the red, green and blue semantics being consecutive numbers in this order.
        EXPECT_EQ(f.SemanticId(SEMANTIC_WB_RED + c), entry);
        EXPECT_EQ(f.Parameters()[entry].min.AsDouble(), 0.25);
        EXPECT_EQ(f.Parameters()[entry].max.AsDouble(), 4.0);
        EXPECT_EQ(f.Parameters()[entry].value.AsDouble(), 1.5);
        // A double-precision 0.05 here, unlike the single-precision step of the gain records.
        EXPECT_EQ(f.Parameters()[entry].increment.AsDouble(), 0.05);
    }
    // By ratio: no gain records are synthesised.
    for (const DEVICE_PARAMETER_DESC& record : f.Parameters())
        EXPECT_FALSE(record.kind == DPK_PARAMETER && record.semantic == SEMANTIC_WB_RED) << record.name;

    std::vector<DEVICE_PARAMETER__SETTING> settings{{f.Entry(selector, "Green"), LongDouble(2.0)}};
    // Dropping the writes made during start allows an exact comparison. Setting the Green entry
    // must become two writes with the selector first; in the reverse order the ratio would go to
    // whichever colour was selected before.
    f.Table().ClearWriteLog();
    EXPECT_TRUE(f.Set(settings));
    EXPECT_EQ(f.Writes(), (std::vector<std::string>{"SetEnum BalanceRatioSelector Green", "SetFloat BalanceRatio 2"}));
}

// Only the interface type differs from the plain mono camera, for which the address semantic is
// expected to be invalid.
TEST(GenericSemantic, GigEVisionCamerasGetAddressRecords)
{
    CameraFixture f;
    StartOptions options;
    options.interfaceType = CAMERA_INTERFACE_GEV;
    ASSERT_TRUE(f.Start(MonoTable(), options)) << HarnessLog::Dump();
    EXPECT_STREQ(f.BySemantic(SEMANTIC_IP).name, "_IP_");
    EXPECT_STREQ(f.BySemantic(SEMANTIC_IP_HOST).name, "_IPHOST_");
    EXPECT_EQ(f.BySemantic(SEMANTIC_IP).flags.load(), 0xAu);
}

// All three trigger bits are offered, yet external synchronisation has to bring the negotiated
// modes down to 0.
TEST(GenericSemantic, ExternalSyncLocksAndHidesTheFrameRate)
{
    CameraFixture f;
    StartOptions options;
    options.syncMode = SYNC_EXTERNAL_CAMERA;
    options.offeredTriggers = 7;
    ASSERT_TRUE(f.Start(MonoTable(), options)) << HarnessLog::Dump();
    EXPECT_EQ(f.plugin.TriggerModes(), 0u);
    // Both bits of the mask are required together; other flags may be set as well.
    EXPECT_EQ(f.Record("AcquisitionFrameRate").flags.load() & 0x2004u, 0x2004u);
}

TEST(GenericSemantic, NegotiationNarrowsTheCapability)
{
    struct Row
    {
        unsigned capability, requested;
        CAMERA_SYNC_MODE mode;
        unsigned expected;
    };
    // External synchronisation gives 0 whatever the capability. Otherwise the result is the common
    // bits: 3 and 7 give 3, 0 and 7 give 0.
    for (const Row& row : {Row{7, 7, SYNC_EXTERNAL_CAMERA, 0}, Row{3, 7, SYNC_NONE, 3}, Row{0, 7, SYNC_NONE, 0}})
    {
        std::vector<DEVICE_PARAMETER_DESC> none;
        // Negotiation works without a table, so the object is built directly on an empty record
        // vector. The vector is declared first because the camera holds its address and has to be
        // destroyed before it.
        camtest::MakeCamera camera(1, nullptr, &none, nullptr, row.capability);
        EXPECT_EQ(camera.NegotiateTriggerMode(row.requested, row.mode), row.expected);
    }
    std::vector<DEVICE_PARAMETER_DESC> none;
    camtest::MakeCamera camera(1, nullptr, &none, nullptr, 3);
    EXPECT_EQ(camera.NegotiateTriggerMode(7, SYNC_NONE), 3u);
    EXPECT_EQ(camera.NegotiateTriggerMode(4, SYNC_NONE), 0u);  // a second negotiation only narrows
}

// Covers the two hooks around generation: seeds placed before it take the place of the lookup by
// standard name, and changes made after it have to keep the tree and the map consistent.
TEST(GenericSemantic, MakesSeedSlotsAndMoveRecords)
{
    // An older camera: frame rate, exposure and balance ratio under other names, seeded by the make.
    std::string table = Replace(MonoTable(), "float AcquisitionFrameRate ", "float AcquisitionFrameRateAbs ");
    table = Replace(table, "float ExposureTime ", "float ExposureTimeAbs ");
    table += "enum BalanceRatioSelector category=AnalogControl entries=\"Red=0,Blue=2\"\n"
             "float BalanceRatioAbs category=AnalogControl value=1.25 min=0.5 max=3\n"
             "float Unclaimed category=AnalogControl value=0\n";
    CameraFixture f;
    StartOptions options;
    // The table's records already exist when this hook runs, so f.Id can find them; the records
    // added by generation do not.
    options.beforeGeneration = [&f](camtest::MakeCamera& camera) {
        camera.Seed(SEMANTIC_FRAME_RATE, f.Id("AcquisitionFrameRateAbs"));
        camera.Seed(SEMANTIC_EXPOSURE, f.Id("ExposureTimeAbs"));
        camera.Seed(SEMANTIC_BALANCE_RATIO, f.Id("BalanceRatioAbs"));
        camera.Seed(SEMANTIC_28, f.Id("Unclaimed"));
    };
    options.afterGeneration = [&f](camtest::MakeCamera& camera) {
        camera.MoveToNewParent(f.Id("Gain"), 0);
        camera.UpdateSemanticMapping();
    };
    ASSERT_TRUE(f.Start(table, options)) << HarnessLog::Dump();
    EXPECT_EQ(f.SemanticId(SEMANTIC_FRAME_RATE), f.Id("AcquisitionFrameRateAbs"));
    EXPECT_EQ(f.Record("AcquisitionFrameRateAbs").semanticGroup, uint32_t(SEMANTIC_GROUP_TIMING));
    EXPECT_EQ(f.SemanticId(SEMANTIC_EXPOSURE), f.Id("ExposureTimeAbs"));
    EXPECT_EQ(f.SemanticId(SEMANTIC_BALANCE_RATIO), f.Id("BalanceRatioAbs"));
    EXPECT_EQ(f.SemanticId(SEMANTIC_28), f.Id("Unclaimed"));  // kept though no record claims it
    // 400 is the maximum of the seeded record; a synthesised frame rate would give 100000.
    EXPECT_EQ(f.Make()->MaxFrameRate(), 400.0);
    // A seeded slot counts as filled, so no substitute may appear beside it.
    for (const DEVICE_PARAMETER_DESC& record : f.Parameters())
    {
        EXPECT_STRNE(record.name, "_FrameRate_");
        EXPECT_STRNE(record.name, "_ExposureTime_");
    }
    const unsigned red = f.SemanticId(SEMANTIC_WB_RED);
    EXPECT_EQ(f.Parameters()[red].value.AsDouble(), 1.25);  // read through the seeded ratio

    const unsigned gain = f.Id("Gain");
    const unsigned analog = f.Id("AnalogControl");
    // A move has to change three places: the record's parent, the old parent's child list and the
    // new parent's, where the record goes to the end.
    EXPECT_EQ(f.Parameters()[gain].parent, 0u);
    EXPECT_EQ(std::count(f.Parameters()[analog].children.begin(), f.Parameters()[analog].children.end(), gain), 0);
    EXPECT_EQ(f.Parameters()[0].children.back(), gain);
}

TEST(GenericSemantic, DumpsFollowTheDebugOptions)
{
    CameraFixture f;
    StartOptions options;
    options.debugOptions = 0x3;
    ASSERT_TRUE(f.Start(MonoTable(), options)) << HarnessLog::Dump();
    // One byte, the plus-minus sign in Latin-1. It is a separate string because a hex escape takes
    // in all hex digits that follow, so "\xB1" and "16" cannot share one literal.
    const std::string plus = "\xB1";
    EXPECT_TRUE(HarnessLog::Contains("Camera 7: Dumping parameters", LOG_LEVEL_INFO));
    // Fragments of dump lines. They fix the format: the current entry is marked with an asterisk,
    // floats have two decimals and missing integer limits print as infinities.
    const char* expected[] = {
        "Width ('Width') = 1024 [16; 2048; " /* increment before raising */,
        "PixelFormat ('PixelFormat') :",
        "  Mono8 ('Mono8')  *",
        "  Mono12p ('Mono12p')  ",
        "DeviceVendorName ('DeviceVendorName') = 'Velt Test'",
        "AcquisitionStart ('AcquisitionStart') <EXEC> ",
        "PayloadSize ('PayloadSize') = 786432 [-inf; +inf; ",
        "ExposureTime ('ExposureTime') = 5000.00 [10.00; 1000000.00; ",
        // The update path dumps with the camera prefix (option 0x2): initialisation changed these.
        "Camera 7: AcquisitionMode  = Continuous ",
        "Camera 7: ExposureMode  = Timed ",
    };
    for (const char* line : expected)
        EXPECT_TRUE(HarnessLog::Contains(line, LOG_LEVEL_ALWAYS)) << line << "\n" << HarnessLog::Dump();
    EXPECT_TRUE(HarnessLog::Contains("Width ('Width') = 1024 [16; 2048; " + plus + "16] ", LOG_LEVEL_ALWAYS));
    EXPECT_TRUE(
        HarnessLog::Contains("SensorWidth ('SensorWidth') = 2048 [-inf; +inf; " + plus + "0]  [RO]", LOG_LEVEL_ALWAYS))
        << HarnessLog::Dump();

    // Clears the dumps written during start, so that only the update below can satisfy the last
    // check.
    HarnessLog::Clear();
    std::vector<DEVICE_PARAMETER__SETTING> settings{{f.Id("Width"), LongDouble::FromInt64(1000)},
                                                    {f.Id("Height"), LongDouble::FromInt64(600)}};
    ASSERT_TRUE(f.Set(settings));
    // The dump shows the value as applied, not as requested: 1000 lies halfway between 992 and
    // 1008, the nearest multiples of 16, and ends up at 1008.
    EXPECT_TRUE(HarnessLog::Contains("Camera 7: Width ('Width') = 1008 [16; 2048; " + plus + "16] ", LOG_LEVEL_ALWAYS))
        << HarnessLog::Dump();
}

}  // namespace
