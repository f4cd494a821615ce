// Settings of libcamctl_generic on feature-table cameras: image size, frame rate with exposure, pixel
// format, white balance, plain writes and reads, with the exact messages and the writes the camera saw.
#include <cmath>
#include <limits>

#include "CameraFixture.h"

namespace
{

using camtest::CameraFixture;
using camtest::HarnessLog;
using camtest::MonoTable;
using camtest::StartOptions;
using camtest::WithLine;

using Writes = std::vector<std::string>;

// Wraps a value as an integer setting. Integer, boolean and command settings pass through here,
// and so do enumerations, whose value is the record ID of the chosen entry, as returned by
// f.Entry(), and not the entry's own number.
DEVICE_PARAMETER__SETTING Int(unsigned id, int64_t value)
{
    return DEVICE_PARAMETER__SETTING{id, LongDouble::FromInt64(value)};
}

// Wraps a floating-point value. Tests use it for rates, exposures and gains, including NaN, which
// an integer setting could not carry.
DEVICE_PARAMETER__SETTING Float(unsigned id, double value)
{
    return DEVICE_PARAMETER__SETTING{id, LongDouble(value)};
}

// Each row starts its own camera and sends one width with the odd height 601. The test then
// compares three views of the result: the settings handed back to the caller, the writes in the
// order the camera saw them, and the refreshed Width record.
TEST(GenericSettings, WidthIsAlignedCentredAndWrittenBack)
{
    struct Row
    {
        int64_t widthMax;
        int64_t requested;
        int64_t expectedWidth;
        // Half of what the width leaves of the 2048 sensor columns, even where widthMax is
        // smaller: (2048 - 1008) / 2 = 520 and (2048 - 992) / 2 = 528.
        int64_t expectedOffset;
    };
    // Widths are rounded up to the increment of 16, so 1000 gives 1008 and 17 gives 32. If the
    // result passes the camera's maximum, it drops to the next multiple that fits: with a maximum
    // of 1000, 1008 becomes 992. A width that is already a multiple, such as 992, stays as it is.
    for (const Row& row :
         {Row{2048, 1000, 1008, 520}, Row{1000, 1000, 992, 528}, Row{2048, 992, 992, 528}, Row{2048, 17, 32, 1008}})
    {
        SCOPED_TRACE(row.requested);
        CameraFixture f;
        // The current width is lowered from 1024 to 512 along with the maximum, because 1024 would
        // lie outside the range of the row whose maximum is 1000.
        const std::string table = WithLine(
            MonoTable(), "int Width category=ImageFormatControl value=1024 min=16 max=2048 inc=16",
            "int Width category=ImageFormatControl value=512 min=16 max=" + std::to_string(row.widthMax) + " inc=16");
        ASSERT_TRUE(f.Start(table)) << HarnessLog::Dump();
        // Starting the camera may write features too. Clearing the log here lets the comparison
        // below cover the writes of this request alone.
        f.Table().ClearWriteLog();
        std::vector<DEVICE_PARAMETER__SETTING> settings{Int(f.Id("Width"), row.requested), Int(f.Id("Height"), 601)};
        ASSERT_TRUE(f.Set(settings)) << HarnessLog::Dump();
        EXPECT_EQ(settings[0].value.AsInt64(), row.expectedWidth);
        EXPECT_EQ(settings[1].value.AsInt64(), 601);  // the height is not written back
        const Writes writes = f.Writes();
        // The order is part of the check. Each offset goes to 0 before its size is written and
        // gets the centred value only afterwards, so offset plus size stays within the sensor at
        // every step. The height 601 is rounded up to 602, and its offset (1536 - 602) / 2 = 467
        // is rounded down to 466.
        const Writes expected{"SetFloat ExposureTime 10",
                              "SetInt OffsetX 0",
                              "SetInt Width " + std::to_string(row.expectedWidth),
                              "SetInt OffsetX " + std::to_string(row.expectedOffset),
                              "SetInt OffsetY 0",
                              "SetInt Height 602",
                              "SetInt OffsetY 466"};
        EXPECT_EQ(writes, expected);
        EXPECT_EQ(f.Record("Width").value.AsInt64(), row.expectedWidth);  // refreshed by the update path
        EXPECT_EQ(f.Record("Width").max.AsInt64(), 2048);                 // the sensor maximum
    }
}

// Covers the requests that cannot be carried out as an image size: one setting only, a wrong
// second setting, and a width that the camera rejects. Unusable alignment records, by contrast,
// must not make a request fail.
TEST(GenericSettings, ImageSizeNeedsBothSettingsAndSurvivesABadAlignment)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(MonoTable())) << HarnessLog::Dump();
    std::vector<DEVICE_PARAMETER__SETTING> alone{Int(f.Id("Width"), 640)};
    EXPECT_FALSE(f.Set(alone));
    EXPECT_TRUE(HarnessLog::Contains("Camera 7: Invalid SetImageFormat request", LOG_LEVEL_ERROR));
    // Two settings are not enough by themselves: the second one has to be the height, so Width
    // with OffsetY is refused as well.
    std::vector<DEVICE_PARAMETER__SETTING> swapped{Int(f.Id("Width"), 640), Int(f.Id("OffsetY"), 10)};
    EXPECT_FALSE(f.Set(swapped));

    // An alignment of 0 or below counts as 1.
    for (int64_t alignment : {0, -16})
    {
        // The alignment is kept in a record of its own, which the test overwrites directly. With
        // an effective alignment of 1 the width 640 comes back unchanged.
        f.Record("_Width_alignment_").value.Store(LongDouble::FromInt64(alignment));
        std::vector<DEVICE_PARAMETER__SETTING> settings{Int(f.Id("Width"), 640), Int(f.Id("Height"), 480)};
        EXPECT_TRUE(f.Set(settings));
        EXPECT_EQ(settings[0].value.AsInt64(), 640);
    }
    // A width the camera refuses fails the request and leaves the height alone.
    f.Table().ClearWriteLog();
    std::vector<DEVICE_PARAMETER__SETTING> refused{Int(f.Id("Width"), 5000), Int(f.Id("Height"), 480)};
    // Puts back a usable alignment after the loop left -16 in the record. The width 5000 is then
    // rounded up to 313 * 16 = 5008, the number in the expected message.
    f.Record("_Width_alignment_").value.Store(LongDouble::FromInt64(16));
    // Raises only the record's maximum, while the camera's table keeps 2048. Otherwise the plugin
    // would limit the width itself, and the camera would get no value to refuse.
    f.Record("Width").max.Store(LongDouble::FromInt64(8192));
    EXPECT_FALSE(f.Set(refused));
    EXPECT_TRUE(HarnessLog::Contains("Camera 7: Failed to set Width to 5008", LOG_LEVEL_ERROR)) << HarnessLog::Dump();
    // Width is handled before Height, so a failed width has to end the request before any write to
    // the height.
    for (const std::string& write : f.Writes())
        EXPECT_EQ(write.find("Height"), std::string::npos) << write;
}

// The update path decides by the access seen at start and not by the access reported later. A
// feature that was read-only at start keeps the bit, and one that was writable loses it again.
TEST(GenericSettings, ReadOnlyWidthStaysReadOnlyOnUpdates)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(WithLine(MonoTable("enum TestPattern value=Off entries=\"Off=0,Ramp=1\"\n"),
                                 "int Width category=ImageFormatControl value=1024",
                                 "int Width category=ImageFormatControl access=RO value=1024")))
        << HarnessLog::Dump();
    EXPECT_TRUE(f.Record("Width").flags.Any(DPF_READ_ONLY_AT_START));
    f.Table().SetIntLimits("Width", 16, 4096);  // the camera reports a change by itself
    EXPECT_TRUE(f.Record("Width").flags.Any(DPF_READ_ONLY));
    // The camera now reports a maximum of 4096, but the record stays at the sensor maximum of
    // 2048.
    EXPECT_EQ(f.Record("Width").max.AsInt64(), 2048);
    // Height and the test pattern were writable: an update clears a read-only bit the camera reports.
    f.Table().SetAccess("Height", FeatureAccess::RO);
    EXPECT_FALSE(f.Record("Height").flags.Any(DPF_READ_ONLY));
    f.Table().SetAccess("TestPattern", FeatureAccess::RO);
    EXPECT_FALSE(f.Record("TestPattern").flags.Any(DPF_READ_ONLY));
    EXPECT_EQ(f.Record("TestPattern").semanticGroup, uint32_t(SEMANTIC_GROUP_IMAGE));
}

// The longest exposure is 96 percent of the frame period in microseconds: 1000000 / 100 * 0.96 =
// 9600 at 100 fps, and 2400 at 400 fps. The rate is brought into the camera's range first, and the
// exposure is then limited by the rate that results, so 500 fps with 3000 becomes 400 fps with
// 2400.
TEST(GenericSettings, FrameRateCapsTheExposure)
{
    struct Row
    {
        double fps, exposure;
        double expectedFps, expectedMaxExposure, expectedExposure;
    };
    // NaN gives false in every ordered comparison, so a plain test for a rate below the minimum
    // would let it through. This row shows that it ends at 1 fps like 0 and -5.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Row rows[] = {
        {500, 3000, 400, 2400, 2400},
        {100, 3000, 100, 9600, 3000},
        // A rate of zero, below zero or NaN is raised to the minimum before anything divides by it.
        {0, 3000, 1, 960000, 3000},
        {-5, 3000, 1, 960000, 3000},
        {nan, 3000, 1, 960000, 3000},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.fps);
        CameraFixture f;
        ASSERT_TRUE(f.Start(MonoTable())) << HarnessLog::Dump();
        f.Table().ClearWriteLog();
        std::vector<DEVICE_PARAMETER__SETTING> settings{Float(f.Id("AcquisitionFrameRate"), row.fps),
                                                        Float(f.Id("ExposureTime"), row.exposure)};
        ASSERT_TRUE(f.Set(settings)) << HarnessLog::Dump();
        EXPECT_EQ(settings[0].value.AsDouble(), row.expectedFps);
        EXPECT_EQ(settings[1].value.AsDouble(), row.expectedExposure);
        EXPECT_EQ(f.Record("AcquisitionFrameRate").value.AsDouble(), row.expectedFps);
        EXPECT_EQ(f.Record("ExposureTime").value.AsDouble(), row.expectedExposure);
        EXPECT_EQ(f.Record("ExposureTime").max.AsDouble(), row.expectedMaxExposure);
        Writes expected;
        // Only the 400 fps row has a limit below 5000. There the exposure is cut to 2400 before
        // the rate is raised, so that it fits the shorter frame period, and it is written once
        // more after the rate. The other rows write the rate first.
        if (row.expectedMaxExposure < 5000)
            expected.push_back("SetFloat ExposureTime " + std::to_string(int(row.expectedMaxExposure)));
        expected.push_back("SetFloat AcquisitionFrameRate " + std::to_string(int(row.expectedFps)));
        expected.push_back("SetFloat ExposureTime " + std::to_string(int(row.expectedExposure)));
        EXPECT_EQ(f.Writes(), expected);
    }
}

// A rate changes the permitted exposure, so a request with the rate alone is turned down. The
// second half shows what remains in the records when the camera refuses the rate.
TEST(GenericSettings, FrameRateRequestsNeedTheExposure)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(MonoTable())) << HarnessLog::Dump();
    std::vector<DEVICE_PARAMETER__SETTING> alone{Float(f.Id("AcquisitionFrameRate"), 50)};
    EXPECT_FALSE(f.Set(alone));
    EXPECT_TRUE(HarnessLog::Contains("Camera 7: Invalid SetFrameRate request", LOG_LEVEL_ERROR));

    // A refused rate is logged with the feature's name; the records still follow the request.
    f.Table().SetRefused("AcquisitionFrameRate", true);
    std::vector<DEVICE_PARAMETER__SETTING> settings{Float(f.Id("AcquisitionFrameRate"), 50),
                                                    Float(f.Id("ExposureTime"), 30000)};
    EXPECT_FALSE(f.Set(settings));
    EXPECT_TRUE(HarnessLog::Contains("Camera 7: Failed to set AcquisitionFrameRate", LOG_LEVEL_ERROR));
    EXPECT_EQ(f.Record("AcquisitionFrameRate").value.AsDouble(), 50.0);
    // The limit is derived from the requested 50 fps although the camera refused it: 1000000 / 50
    // * 0.96 = 19200. The exposure of 30000 handed back to the caller is cut to the same number,
    // even though Set returns false.
    EXPECT_EQ(f.Record("ExposureTime").max.AsDouble(), 19200.0);
    EXPECT_EQ(settings[1].value.AsDouble(), 19200.0);
}

// With a grabber trigger, the camera's own rate is set 1 fps above the requested one, up to the
// camera's maximum. The camera is then ready again before the next trigger arrives.
TEST(GenericSettings, GrabberTriggeredRatesRunAheadOfTheTrigger)
{
    struct Row
    {
        double fps;
        const char* written;
    };
    // With the maximum at 100, a request for 99.5 would give 100.5 and is capped at 100. A request
    // for 100 stays there too, and 50 has room to become 51.
    for (const Row& row : {Row{99.5, "SetFloat AcquisitionFrameRate 100"},
                           Row{100, "SetFloat AcquisitionFrameRate 100"}, Row{50, "SetFloat AcquisitionFrameRate 51"}})
    {
        SCOPED_TRACE(row.fps);
        CameraFixture f;
        StartOptions options;
        options.capability = TRIGGER_GRABBER_1;
        options.offeredTriggers = 7;
        // Lowers the maximum rate to 100, so that the first two rows run into the cap.
        const std::string table = WithLine(MonoTable(), "value=100 min=1 max=400", "value=100 min=1 max=100");
        ASSERT_TRUE(f.Start(table, options)) << HarnessLog::Dump();
        f.Table().ClearWriteLog();
        std::vector<DEVICE_PARAMETER__SETTING> settings{Float(f.Id("AcquisitionFrameRate"), row.fps),
                                                        Float(f.Id("ExposureTime"), 1000)};
        EXPECT_TRUE(f.Set(settings));
        const Writes writes = f.Writes();
        ASSERT_FALSE(writes.empty());
        // Only the first write is compared, since the rate is written before the exposure here. An
        // exposure of 1000 is far below the limit at these rates and needs no lowering beforehand.
        EXPECT_EQ(writes[0], row.written);
        // The record keeps the requested rate; the update path does not overwrite a triggered rate.
        EXPECT_EQ(f.Record("AcquisitionFrameRate").value.AsDouble(), row.fps);
    }
}

// In pulse-width mode the length of the trigger pulse sets the exposure, so the plugin limits the
// value and returns it to the caller without touching the camera. Here ExposureTime is accepted on
// its own, without a frame rate beside it.
TEST(GenericSettings, PulseWidthExposureIsClampedButNotWritten)
{
    CameraFixture f;
    StartOptions options;
    options.capability = TRIGGER_PULSE_WIDTH;
    options.offeredTriggers = 7;
    ASSERT_TRUE(f.Start(MonoTable(), options)) << HarnessLog::Dump();
    EXPECT_EQ(f.Record("ExposureTime").max.AsDouble(), 9600.0);  // the max exposure at 100 fps
    f.Table().ClearWriteLog();
    std::vector<DEVICE_PARAMETER__SETTING> settings{Float(f.Id("ExposureTime"), 20000)};
    EXPECT_TRUE(f.Set(settings));
    EXPECT_EQ(settings[0].value.AsDouble(), 9600.0);
    EXPECT_TRUE(f.Table().WriteLog().empty());
}

// Follows the maximum frame rate through the places that hold it: the camera, the
// AcquisitionFrameRate record and the camera object. The first half uses a camera that lowers its
// maximum during the resize. The second half feeds in reports by hand, after the resize has
// returned.
TEST(GenericSettings, ResizeTakesTheCamerasNewMaximumFrameRate)
{
    // 2048 x 1536 Mono8 at 400 fps needs 1258291200 bytes/s; the link carries 600 MB/s.
    CameraFixture f;
    ASSERT_TRUE(f.Start(
        WithLine(MonoTable("coupling bandwidth=600000000\n"), "value=100 min=1 max=400", "value=400 min=1 max=400")))
        << HarnessLog::Dump();
    std::vector<DEVICE_PARAMETER__SETTING> settings{Int(f.Id("Width"), 2048), Int(f.Id("Height"), 1536)};
    ASSERT_TRUE(f.Set(settings));
    // One byte per pixel makes 3145728 bytes a frame, so 600000000 / 3145728 gives about 190.73
    // fps, well below the 400 fps in effect before the resize.
    const double expected = 600000000.0 / (2048.0 * 1536.0);
    EXPECT_DOUBLE_EQ(f.Record("AcquisitionFrameRate").max.AsDouble(), expected);
    EXPECT_DOUBLE_EQ(f.Record("AcquisitionFrameRate").value.AsDouble(), expected);  // clamped by the camera
    EXPECT_EQ(f.Record("PayloadSize").value.AsInt64(), 2048 * 1536);
    EXPECT_DOUBLE_EQ(f.Record("ResultingFrameRate").value.AsDouble(), expected);

    // Smaller again: the camera's maximum rises and the record follows it; the rate stays where it
    // was until the node asks for another.
    std::vector<DEVICE_PARAMETER__SETTING> smaller{Int(f.Id("Width"), 256), Int(f.Id("Height"), 256)};
    ASSERT_TRUE(f.Set(smaller));
    // At 256 x 256 the link would allow about 9155 fps, so the feature's own maximum of 400
    // becomes the limit again.
    EXPECT_DOUBLE_EQ(f.Record("AcquisitionFrameRate").max.AsDouble(), 400.0);
    EXPECT_DOUBLE_EQ(f.Record("AcquisitionFrameRate").value.AsDouble(), expected);
    std::vector<DEVICE_PARAMETER__SETTING> fast{Float(f.Id("AcquisitionFrameRate"), 5000),
                                                Float(f.Id("ExposureTime"), 1000)};
    ASSERT_TRUE(f.Set(fast));
    EXPECT_EQ(fast[0].value.AsDouble(), 400.0);

    // Without coupling, no frame-rate update comes during the resize: the record and the object keep
    // their maximum until the camera reports one.
    CameraFixture plain;
    StartOptions options;
    options.afterGeneration = [](camtest::MakeCamera&) {};
    ASSERT_TRUE(plain.Start(MonoTable(), options)) << HarnessLog::Dump();
    // Kept constant as a template. Set may write an aligned width back into the vector it is
    // given, so each resize below works on a fresh copy.
    const std::vector<DEVICE_PARAMETER__SETTING> resize{Int(plain.Id("Width"), 512), Int(plain.Id("Height"), 512)};
    std::vector<DEVICE_PARAMETER__SETTING> request = resize;
    ASSERT_TRUE(plain.Set(request));
    EXPECT_EQ(plain.Make()->MaxFrameRate(), 400.0);
    EXPECT_EQ(plain.Record("AcquisitionFrameRate").max.AsDouble(), 400.0);

    // The report of a resize comes later (a plugin whose SDK reports on a thread of its own): the
    // object takes the camera's new maximum, lower or higher; the reports after it no longer change
    // it, and a report without a usable rate leaves the maximum known before.
    std::vector<unsigned> ids{plain.Id("AcquisitionFrameRate")};
    bool report = false;
    // The rows run on one camera and build on each other: each starts with the maximum that the
    // previous row left. For example, 1000 without a resize leaves the 250 of the first row in
    // place, while the same report after a resize is accepted. NaN, 0 and infinity then leave that
    // 1000 alone. Changing the order changes the expected values.
    struct Late
    {
        bool resized;  // a resize came before the report
        double reported;
        double expected;
    };
    for (const Late& late : {Late{true, 250.0, 250.0}, Late{false, 1000.0, 250.0}, Late{true, 1000.0, 1000.0},
                             Late{true, std::numeric_limits<double>::quiet_NaN(), 1000.0}, Late{true, 0.0, 1000.0},
                             Late{true, std::numeric_limits<double>::infinity(), 1000.0}, Late{true, 60.0, 60.0}})
    {
        SCOPED_TRACE(std::to_string(late.reported) + (late.resized ? " after a resize" : ""));
        if (late.resized)
        {
            request = resize;
            ASSERT_TRUE(plain.Set(request));
        }
        // Stands in for a camera report: the number is put into the record and the callback is run
        // by hand. When the report is not accepted, the callback also has to put the earlier
        // maximum back into the record, which the check of the record below relies on.
        plain.Record("AcquisitionFrameRate").max.Store(LongDouble(late.reported));
        plain.Camera()->ParamUpdateCallback(&ids, &report);
        EXPECT_EQ(plain.Make()->MaxFrameRate(), late.expected);
        EXPECT_EQ(plain.Record("AcquisitionFrameRate").max.AsDouble(), late.expected);
        // A lower maximum must pull the current rate down with it. This matters most in the last
        // row, where the maximum falls to 60.
        EXPECT_LE(plain.Record("AcquisitionFrameRate").value.AsDouble(), late.expected);
        EXPECT_FALSE(report);
    }
    // A request above the maximum is answered with it.
    std::vector<DEVICE_PARAMETER__SETTING> rate{Float(plain.Id("AcquisitionFrameRate"), 5000),
                                                Float(plain.Id("ExposureTime"), 1000)};
    ASSERT_TRUE(plain.Set(rate));
    // The camera's table still allows 400 fps. The 60 comes from the last accepted report, so the
    // request is limited by the maximum the plugin keeps.
    EXPECT_EQ(rate[0].value.AsDouble(), 60.0);
}

// The client asks for a family and a component size, and the plugin picks a camera format that
// matches both. It tries packed layouts first and moves on to the next candidate if the camera
// refuses one. Each row checks the camera's selected entry and then reads the request back.
TEST(GenericSettings, PixelFormatRoutesPreferPackedLayouts)
{
    struct Row
    {
        const char* formats;
        const char* family;
        const char* size;
        const char* refusedEntry;
        const char* selected;
        // Bits per component and not per stored pixel: the unpacked Mono10 reads 10 here just like
        // Mono10p, although it takes up two bytes in memory.
        int64_t pixelBits;
    };
    const Row rows[] = {
        {"Mono8=0x01080001,Mono10=0x01100003,Mono10p=0x010A0046", "Mono", "10 bits", "", "Mono10p", 10},
        {"Mono8=0x01080001,Mono10=0x01100003,Mono10p=0x010A0046", "Mono", "10 bits", "Mono10p", "Mono10", 10},
        {"Mono8=0x01080001,BayerRG8=0x01080009,RGB8=0x02180014", "Color", "8 bits", "", "BayerRG8", 8},
        {"Mono8=0x01080001,Mono12Packed=0x010C0006,Mono12=0x01100005", "Mono", "12 bits", "", "Mono12Packed", 12},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::string(row.formats) + " refused " + row.refusedEntry);
        CameraFixture f;
        ASSERT_TRUE(f.Start(MonoTable("", row.formats))) << HarnessLog::Dump();
        if (row.refusedEntry[0])
            f.Table().SetEntryRefused("PixelFormat", row.refusedEntry, true);
        const unsigned family = f.Id("_PIXEL_FORMAT_");
        const unsigned size = f.Id("_COMPONENT_SIZE_");
        // Both values are record IDs of enumeration entries. The same ID indexes Parameters(),
        // where the entry's own value is kept.
        std::vector<DEVICE_PARAMETER__SETTING> settings{Int(family, f.Entry(family, row.family)),
                                                        Int(size, f.Entry(size, row.size))};
        ASSERT_TRUE(f.Set(settings)) << HarnessLog::Dump();
        // Looks at the camera's side and not at the records: the snapshot holds the index of the
        // selected entry, which is turned into its name.
        EXPECT_EQ(f.Table()
                      .Snapshot(f.Table().Find("PixelFormat"))
                      .entries[f.Table().Snapshot(f.Table().Find("PixelFormat")).entry]
                      .name,
                  row.selected);
        LongDouble value;
        ASSERT_TRUE(f.Get(size, &value));
        EXPECT_EQ(value.AsInt64(), f.Entry(size, row.size));
        ASSERT_TRUE(f.Get(f.Id("_PIXEL_SIZE_"), &value));
        EXPECT_EQ(value.AsInt64(), row.pixelBits);
        ASSERT_TRUE(f.Get(family, &value));
        EXPECT_EQ(value.AsInt64(), f.Entry(family, row.family));
        if (std::string(row.family) == "Color")
        {
            // Both BayerRG8 and RGB8 would fit Color at 8 bits. The Color entry has to carry the
            // Bayer layout that was chosen, since the family alone does not tell it.
            EXPECT_EQ(f.Parameters()[f.Entry(family, "Color")].value.AsInt64(), PIXEL_FORMAT_BAYER_RG);
        }
    }
}

// Covers cameras whose pixel format cannot be set through PixelFormat. The rows compare the sizes
// offered to the client and the exact writes, which differ with the way PixelCoding names its
// entries.
TEST(GenericSettings, PixelCodingRoutes)
{
    // Without PixelFormat, PixelCoding is written from the lists of the size; with a read-only
    // PixelFormat, PixelCoding from the by-name lists and then the PixelSize entry of that size.
    const std::string noFormat = "enum PixelCoding category=ImageFormatControl value=Mono8 "
                                 "entries=\"Mono8=0x01080001,Mono12=0x01100005\"\n"
                                 "enum PixelSize category=ImageFormatControl value=Bpp8 entries=\"Bpp8=8,Bpp12=12\"\n";
    // Here the coding names carry no bit depth, so one write cannot describe the format and
    // PixelSize has to follow. Bpp16 is present in the table, yet the expected size list has only
    // 8 and 12 bits.
    const std::string readOnlyFormat =
        "enum PixelCoding category=ImageFormatControl value=Mono "
        "entries=\"Mono=1,BayerRG=2\"\n"
        "enum PixelSize category=ImageFormatControl value=Bpp8 entries=\"Bpp8=8,Bpp12=12,Bpp16=16\"\n";
    struct Row
    {
        std::string table;
        const char* family;
        const char* size;
        Writes writes;
        std::vector<std::string> sizes;
    };
    const std::string mono = MonoTable();
    const size_t formatLine = mono.find("enum PixelFormat");
    // Cuts the PixelFormat line out of the table, from its first character through its line break,
    // and appends the two replacement features at the end.
    const std::string withoutFormat =
        mono.substr(0, formatLine) + mono.substr(mono.find('\n', formatLine) + 1) + noFormat;
    const std::string roFormat = WithLine(mono, "enum PixelFormat category=ImageFormatControl",
                                          "enum PixelFormat category=ImageFormatControl access=RO") +
                                 readOnlyFormat;
    // In the first row Mono12 already states the depth, so PixelSize is not written although the
    // camera has it. In the other two the coding is written before the size, even for 8 bits.
    const Row rows[] = {
        {withoutFormat, "Mono", "12 bits", {"SetEnum PixelCoding Mono12"}, {"8 bits", "12 bits"}},
        {roFormat, "Mono", "12 bits", {"SetEnum PixelCoding Mono", "SetEnum PixelSize Bpp12"}, {"8 bits", "12 bits"}},
        {roFormat, "Color", "8 bits", {"SetEnum PixelCoding BayerRG", "SetEnum PixelSize Bpp8"}, {"8 bits", "12 bits"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.writes.front() + " " + row.size);
        CameraFixture f;
        ASSERT_TRUE(f.Start(row.table)) << HarnessLog::Dump();
        const unsigned family = f.Id("_PIXEL_FORMAT_");
        const unsigned size = f.Id("_COMPONENT_SIZE_");
        EXPECT_EQ(f.EntryNames(size), row.sizes);
        f.Table().ClearWriteLog();
        std::vector<DEVICE_PARAMETER__SETTING> settings{Int(family, f.Entry(family, row.family)),
                                                        Int(size, f.Entry(size, row.size))};
        EXPECT_TRUE(f.Set(settings)) << HarnessLog::Dump();
        EXPECT_EQ(f.Writes(), row.writes);
    }
}

TEST(GenericSettings, DisabledFormatsAreSkipped)
{
    CameraFixture f;
    StartOptions options;
    // Runs during Start and marks each packed 10-bit mono format as disabled. The camera itself
    // would still accept Mono10p, so the choice of Mono10 below comes from the flag and not from a
    // refusal.
    options.afterGeneration = [](camtest::MakeCamera& camera) {
        for (GenericCamera::_Available_PF_& available : camera.FormatLists(10)->mono)
            available.disabled = available.packed;
    };
    ASSERT_TRUE(f.Start(MonoTable("", "Mono8=0x01080001,Mono10=0x01100003,Mono10p=0x010A0046"), options))
        << HarnessLog::Dump();
    const unsigned family = f.Id("_PIXEL_FORMAT_");
    const unsigned size = f.Id("_COMPONENT_SIZE_");
    f.Table().ClearWriteLog();
    std::vector<DEVICE_PARAMETER__SETTING> settings{Int(family, f.Entry(family, "Mono")),
                                                    Int(size, f.Entry(size, "10 bits"))};
    ASSERT_TRUE(f.Set(settings));
    EXPECT_EQ(f.Writes(), Writes{"SetEnum PixelFormat Mono10"});
}

// Malformed requests must fail with their own message and before anything reaches the camera. The
// count has to be exactly two: three settings are refused with the same text as one.
TEST(GenericSettings, PixelFormatRequestsAreChecked)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(MonoTable())) << HarnessLog::Dump();
    const unsigned family = f.Id("_PIXEL_FORMAT_");
    const unsigned size = f.Id("_COMPONENT_SIZE_");
    const unsigned mono = f.Entry(family, "Mono");
    const unsigned bits8 = f.Entry(size, "8 bits");
    struct Row
    {
        std::vector<DEVICE_PARAMETER__SETTING> settings;
        const char* message;
    };
    // The values are 64-bit, so they must be checked before they are narrowed to a record ID. Cut
    // to 32 bits, 1 << 40 would turn into 0, the ID of the Root category.
    const Row rows[] = {
        {{Int(family, mono)}, "Camera 7: Failed to set Format (Param count < 2)"},
        {{Int(family, mono), Int(size, bits8), Int(size, bits8)}, "Camera 7: Failed to set Format (Param count < 2)"},
        // Record IDs from the client that are no entries of the enumeration: a command, another list's entry.
        {{Int(family, f.Id("AcquisitionStart")), Int(size, bits8)}, "Camera 7: Invalid value for '_PIXEL_FORMAT_'"},
        {{Int(family, mono), Int(size, mono)}, "Camera 7: Invalid value for '_COMPONENT_SIZE_'"},
        {{Int(family, mono), Int(size, -1)}, "Camera 7: Invalid value for '_COMPONENT_SIZE_'"},
        {{Int(family, mono), Int(size, int64_t(1) << 40)}, "Camera 7: Invalid value for '_COMPONENT_SIZE_'"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.message);
        // Several rows expect the same text, so a message left over from an earlier row would make
        // a later check pass.
        HarnessLog::Clear();
        f.Table().ClearWriteLog();
        std::vector<DEVICE_PARAMETER__SETTING> settings = row.settings;
        EXPECT_FALSE(f.Set(settings));
        EXPECT_TRUE(HarnessLog::Contains(row.message, LOG_LEVEL_ERROR)) << HarnessLog::Dump();
        EXPECT_TRUE(f.Writes().empty());
    }
    // An entry with a size above 64 bits is refused too.
    f.Parameters()[bits8].value.Store(LongDouble::FromInt64(65));
    std::vector<DEVICE_PARAMETER__SETTING> oversized{Int(family, mono), Int(size, bits8)};
    EXPECT_FALSE(f.Set(oversized));
}

// Settings without special handling go straight to the camera by type. Out-of-range numbers are
// not clamped here as they are for width, rate or exposure: 11 for a maximum of 10 is passed on
// and the camera's refusal is reported.
TEST(GenericSettings, PlainWritesAndTheirMessages)
{
    const std::string extra = "bool BoolFeature category=Root value=0\n"
                              "int IntFeature category=Root value=5 min=0 max=10\n"
                              "float FloatFeature category=Root value=1 min=0 max=2\n"
                              "command Fire category=Root\n"
                              "string Label category=Root value=\"x\"\n";
    CameraFixture f;
    ASSERT_TRUE(f.Start(MonoTable(extra))) << HarnessLog::Dump();
    const unsigned mode = f.Id("AcquisitionMode");
    struct Row
    {
        DEVICE_PARAMETER__SETTING setting;
        const char* refuse;  // feature refused before the write ("" none)
        bool result;
        const char* write;    // accepted write ("" none)
        const char* message;  // error line ("" none)
    };
    // The messages depend on the type: floats appear with two decimals, so 2.5 reads 2.50, and an
    // enumeration shows the entry's name instead of its record ID. A command runs even with the
    // value 0. Writing a string fails without an error line.
    const Row rows[] = {
        {Int(f.Id("BoolFeature"), 1), "", true, "SetBool BoolFeature 1", ""},
        {Int(f.Id("BoolFeature"), 1), "BoolFeature", false, "", "Camera 7: Failed to set 'BoolFeature' to 1"},
        {Int(f.Id("IntFeature"), 7), "", true, "SetInt IntFeature 7", ""},
        {Int(f.Id("IntFeature"), 11), "", false, "", "Camera 7: Failed to set 'IntFeature' to 11"},
        {Float(f.Id("FloatFeature"), 1.5), "", true, "SetFloat FloatFeature 1.5", ""},
        {Float(f.Id("FloatFeature"), 2.5), "", false, "", "Camera 7: Failed to set 'FloatFeature' to 2.50"},
        {Int(mode, f.Entry(mode, "SingleFrame")), "", true, "SetEnum AcquisitionMode SingleFrame", ""},
        {Int(mode, f.Entry(mode, "SingleFrame")), "AcquisitionMode", false, "",
         "Camera 7: Failed to set 'AcquisitionMode' to 'SingleFrame'"},
        // The value names a record that is no entry of the enumeration: refused, nothing written.
        {Int(mode, f.Id("Fire")), "", false, "", "Camera 7: Invalid value for 'AcquisitionMode'"},
        {Int(mode, 999999), "", false, "", "Camera 7: Invalid value for 'AcquisitionMode'"},
        {Int(mode, -1), "", false, "", "Camera 7: Invalid value for 'AcquisitionMode'"},
        {Int(f.Id("Fire"), 0), "", true, "Execute Fire", ""},
        {Int(f.Id("Fire"), 0), "Fire", false, "", "Camera 7: Failed to execute 'Fire'"},
        {Int(f.Id("Label"), 0), "", false, "", ""},
        // A category record has type 0 as the capture plugin builds it: a refused boolean write.
        {Int(0, 0), "", false, "", "Camera 7: Failed to set 'Root' to 0"},
        {Int(100000, 0), "", false, "", "Camera 7: Invalid parameter ID 100000"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << static_cast<uint32_t>(row.setting.id) << " " << row.message << row.write);
        HarnessLog::Clear();
        f.Table().ClearWriteLog();
        // All rows share one camera, so a refusal is switched on for a single request and taken
        // back right after it. Otherwise the next row for the same feature would fail as well.
        if (row.refuse[0])
            f.Table().SetRefused(row.refuse, true);
        std::vector<DEVICE_PARAMETER__SETTING> settings{row.setting};
        EXPECT_EQ(f.Set(settings), row.result);
        if (row.refuse[0])
            f.Table().SetRefused(row.refuse, false);
        EXPECT_EQ(f.Writes(), row.write[0] ? Writes{row.write} : Writes{});
        if (row.message[0])
        {
            EXPECT_TRUE(HarnessLog::Contains(row.message, LOG_LEVEL_ERROR)) << HarnessLog::Dump();
        }
        else
        {
            EXPECT_FALSE(HarnessLog::Contains("", LOG_LEVEL_ERROR)) << HarnessLog::Dump();
        }
    }
    // No settings at all reads nothing.
    EXPECT_FALSE(f.Camera()->SetDeviceParameters(nullptr, 0));
    DEVICE_PARAMETER__SETTING one = Int(f.Id("IntFeature"), 3);
    EXPECT_FALSE(f.Camera()->SetDeviceParameters(&one, 0));
}

// Integers, booleans, floats and enumerations can be read, and an enumeration yields the record ID
// of its current entry. Commands and strings have no number to return, so reading them fails. The
// last row uses the size of the parameter list as ID, the first one past its end.
TEST(GenericSettings, ReadsByType)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(MonoTable("command Fire category=Root\n"))) << HarnessLog::Dump();
    struct Row
    {
        unsigned id;
        bool result;
        LongDouble value;
    };
    const unsigned mode = f.Id("AcquisitionMode");
    const Row rows[] = {
        {f.Id("Width"), true, LongDouble::FromInt64(1024)},
        {f.Id("ReverseX"), true, LongDouble::FromInt64(0)},
        {f.Id("Gain"), true, LongDouble(1.0)},
        {mode, true, LongDouble::FromInt64(f.Entry(mode, "Continuous"))},
        {f.Id("Fire"), false, LongDouble()},
        {f.Id("DeviceVendorName"), false, LongDouble()},
        {uint32_t(f.Parameters().size()), false, LongDouble()},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.id);
        LongDouble value;
        EXPECT_EQ(f.Get(row.id, &value), row.result);
        if (row.result)
        {
            EXPECT_TRUE(value.SameBits(row.value));
        }
    }
    EXPECT_FALSE(f.Camera()->GetDeviceParameter(nullptr));
}

// The red balance has no feature of its own: it is the Gain feature while GainSelector points to
// Red. Each access therefore selects Red, does its work and returns the selector to All, so that
// later uses of Gain do not act on the red channel alone.
TEST(GenericSettings, WhiteBalanceByGainClampsAndRestoresTheSelector)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(MonoTable("enum GainSelector category=AnalogControl entries=\"All=0,Red=1,Green=2,Blue=3\"\n")))
        << HarnessLog::Dump();
    const unsigned red = f.SemanticId(SEMANTIC_WB_RED);
    f.Table().ClearWriteLog();
    std::vector<DEVICE_PARAMETER__SETTING> settings{Float(red, 30)};
    EXPECT_TRUE(f.Set(settings));
    EXPECT_EQ(settings[0].value.AsDouble(), 24.0);  // the Gain maximum
    EXPECT_EQ(f.Writes(), (Writes{"SetEnum GainSelector Red", "SetFloat Gain 24", "SetEnum GainSelector All"}));
    EXPECT_EQ(f.Parameters()[red].value.AsDouble(), 24.0);

    f.Table().ClearWriteLog();
    LongDouble value;
    ASSERT_TRUE(f.Get(red, &value));
    EXPECT_EQ(value.AsDouble(), 24.0);
    // Reading moves the selector too, so even a read causes two writes on the camera, though none
    // to Gain.
    EXPECT_EQ(f.Writes(), (Writes{"SetEnum GainSelector Red", "SetEnum GainSelector All"}));

    // With Gain refused, the selector can still be moved, but the request as a whole has to report
    // failure.
    f.Table().SetRefused("Gain", true);
    EXPECT_FALSE(f.Set(settings));
}

// The maximum data rate comes from the link entry if the camera has no frame rate feature and the
// entry is usable. Otherwise it is computed from the full sensor size, 12 bits per pixel and a
// frame rate.
TEST(GenericSettings, CoaXPressLinkConfiguration)
{
    const std::string link =
        "enum CxpLinkConfiguration category=Root value=Four entries=\"Four=0x40048,One=0x10028,Nine=0x90048,None=0x48\"\n";
    const std::string noRate = WithLine(
        MonoTable(link), "float AcquisitionFrameRate category=AcquisitionControl value=100 min=1 max=400\n", "");
    struct Row
    {
        std::string table;
        const char* entry;
        uint64_t rate;
    };
    // The fallback: 2048 * 1536 * 12 / 8 = 4718592 bytes a frame, times 100000 frames. The first
    // factor is widened to 64 bits because the product, 471859200000, does not fit in 32.
    const uint64_t sensor30 = uint64_t(2048) * 1536 * 12 / 8 * 100000;
    // Four links give 4 * 655360000 = 2621440000, while the entries Nine and None end at the
    // sensor figure. In the last row the camera's own maximum of 400 fps gives 4718592 * 400 =
    // 1887436800, even though the link entry is again Four.
    const Row rows[] = {
        {noRate, "Four", uint64_t(4) * 655360000},
        {noRate, "One", 131072000},
        {noRate, "Nine", sensor30},
        {noRate, "None", sensor30},
        {MonoTable(link), "Four", uint64_t(2048) * 1536 * 12 / 8 * 400},  // the camera has its own frame rate
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.entry);
        CameraFixture f;
        StartOptions options;
        options.interfaceType = CAMERA_INTERFACE_CXP;
        ASSERT_TRUE(f.Start(row.table, options)) << HarnessLog::Dump();
        const unsigned config = f.Id("CxpLinkConfiguration");
        EXPECT_EQ(f.SemanticId(SEMANTIC_LINK_CONFIGURATION), config);
        EXPECT_TRUE(f.Parameters()[config].flags.Any(DPF_DEFERRED));
        // Changes the entry on the camera and not through a request, so the data rate has to
        // follow what the camera reports.
        ASSERT_TRUE(f.Table().SetEnum("CxpLinkConfiguration", row.entry));
        EXPECT_EQ(f.Camera()->GetMaxDataRate(), row.rate);

        // Asking for the entry in effect writes nothing.
        f.Table().ClearWriteLog();
        std::vector<DEVICE_PARAMETER__SETTING> settings{Int(config, f.Entry(config, row.entry))};
        EXPECT_TRUE(f.Set(settings));
        EXPECT_TRUE(f.Writes().empty());
    }
}

TEST(GenericSettings, FaultsInsideOperationsAreCaughtAndLogged)
{
    CameraFixture f;
    ASSERT_TRUE(f.Start(MonoTable())) << HarnessLog::Dump();
    // A valid ID comes first and one far beyond the parameter list second, so the fault occurs in
    // the middle of the work. The callback must keep it from reaching the caller, log it and leave
    // the report flag false. A null list must not throw either.
    std::vector<unsigned> ids{f.Id("Width"), 5000000};
    bool report = false;
    EXPECT_NO_THROW(f.Camera()->ParamUpdateCallback(&ids, &report));
    EXPECT_TRUE(HarnessLog::Contains("Camera 7: ParamUpdateCallback failed", LOG_LEVEL_ERROR)) << HarnessLog::Dump();
    EXPECT_FALSE(report);
    EXPECT_NO_THROW(f.Camera()->ParamUpdateCallback(nullptr, &report));
}

}  // namespace
