// emulator.cfg through the plugin: Init's result and the reader's messages per kind of line, the
// records the cameras take from it, and the sample configuration shipped with the plugin.
#include <gtest/gtest.h>

#include <filesystem>

#include "Copied.h"
#include "EmulatorTestSupport.h"
#include "Plugins/Simulated/EmulatorParameters.h"
#include "PixelFormat.h"

namespace
{

using acqtest::HarnessLog;
using emutest::EmulatorRig;

// The rig is created without WriteConfig, so there is no file to open. The last expectation shows
// that the plugin's loading line is logged even though Init then fails.
TEST(EmulatorConfig, MissingFileFailsInit)
{
    EmulatorRig rig;
    EXPECT_FALSE(rig.Create(1, 1));
    EXPECT_TRUE(HarnessLog::Contains("Config: Cannot open emulator config file", LOG_LEVEL_ERROR))
        << HarnessLog::Dump();
    EXPECT_TRUE(HarnessLog::Contains("emulator.cfg (2)", LOG_LEVEL_ERROR));
    EXPECT_TRUE(HarnessLog::Contains("Error loading emulator configuration", LOG_LEVEL_ERROR));
    EXPECT_TRUE(HarnessLog::Contains("Loading camera emulator", LOG_LEVEL_ALWAYS));
}

TEST(EmulatorConfig, LinesGiveResultAndMessage)
{
    // A null message and accepted == true go together: the loop below uses message alone to choose
    // between looking for a refusal text and requiring a log without errors.
    struct Case
    {
        const char* what;
        std::vector<std::string> lines;
        bool accepted;
        const char* message;  // logged at level 2 when refused
    };
    // Each refused case is built to fail for one reason. The bad camera numbers come with no
    // format line, yet the expected message is about the number, so the number has to be checked
    // before the format. 4096 and 4097 bracket the limit. The long line has 18 + 2,100 = 2,118
    // characters. Names match in any letter case, and plain yuv422 is known while plain yuv444 is
    // not.
    const Case cases[] = {
        {"empty file", {}, true, nullptr},
        {"comments and unknown keys are ignored", {"# comment", "Foo = 1", "", "   "}, true, nullptr},
        {"image before the images path",
         {"CameraImageFormat=1920,1080,8,Mono", "CameraImage1=a.bmp"},
         false,
         "Config: 'CameraImagesPath' should be specified before 'CameraImage'"},
        {"image before any format",
         {"CameraImagesPath=/data/img", "CameraImage3=a.bmp"},
         false,
         "Config: CameraImageFormat should be defined first"},
        {"camera 0", {"CameraImagesPath=/data", "CameraImage0=a.bmp"}, false, "Config: Invalid camera ID specified"},
        {"camera 4097",
         {"CameraImagesPath=/data", "CameraImage4097=a.bmp"},
         false,
         "Config: Invalid camera ID specified"},
        {"camera number beyond 32 bits",
         {"CameraImagesPath=/data", "CameraImage99999999999=a.bmp"},
         false,
         "Config: Invalid camera ID specified"},
        {"camera 4096 is the last one",
         {"CameraImagesPath=/data", "CameraImageFormat=1920,1080,8,mono", "CameraImage4096=a.bmp"},
         true,
         nullptr},
        {"unknown format name",
         {"CameraImageFormat=1920,1080,8,rgb"},
         false,
         "Config: Specified format for emulator image should be rg|gr|bg|gb|mono|yuv444|yuv422|yuv420"},
        {"packed yuv444 is not a known name",
         {"CameraImageFormat=1920,1080,8,yuv444"},
         false,
         "Config: Specified format for emulator image should be rg|gr|bg|gb|mono|yuv444|yuv422|yuv420"},
        {"a format line of another shape is ignored", {"CameraImageFormat=1920x1080"}, true, nullptr},
        {"every known name",
         {"CameraImageFormat=256,256,8,BayerRG", "CameraImageFormat=256,256,8,bayergr",
          "CameraImageFormat=256,256,8,BAYERBG", "CameraImageFormat=256,256,8,BayerGB",
          "CameraImageFormat=256,256,8,Mono", "CameraImageFormat=256,256,8,yuv420p",
          "CameraImageFormat=256,256,8,yuv422p", "CameraImageFormat=256,256,8,yuv444p",
          "CameraImageFormat=256,256,8,yuv422"},
         true,
         nullptr},
        {"a line longer than 2,047 characters", {"CameraImagesPath=/" + std::string(2100, 'a')}, false, "is too long"},
    };
    // A new rig per case keeps the cases apart. The check for no errors relies on the log starting
    // empty with the rig, since refused cases have just logged errors.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EmulatorRig rig;
        rig.WriteConfig(c.lines);
        // Create alone reads the configuration; no camera is initialized here. That is why
        // accepted cases can name a.bmp without writing it and still log no error.
        EXPECT_EQ(rig.Create(1, 1), c.accepted) << HarnessLog::Dump();
        if (c.message)
        {
            // Two messages are expected for a refusal: the reader's own reason, and the general
            // one that loading failed.
            EXPECT_TRUE(HarnessLog::Contains(c.message, LOG_LEVEL_ERROR)) << HarnessLog::Dump();
            EXPECT_TRUE(HarnessLog::Contains("Error loading emulator configuration", LOG_LEVEL_ERROR));
        }
        else
        {
            EXPECT_EQ(HarnessLog::Count("", LOG_LEVEL_ERROR), 0u) << HarnessLog::Dump();
        }
    }
}

// A format line applies to the image lines after it; the camera takes its format from its record.
TEST(EmulatorConfig, CamerasTakeTheFormatOfTheirRecord)
{
    EmulatorRig rig;
    // The spaces around the equals signs and after the commas are part of the test, since the
    // other cases are written without them. None of the bitmaps is created: the format must reach
    // the camera even when its image can't be opened.
    rig.WriteConfig({
        "CameraImagesPath = \"@IMAGES@\"", "CameraImageFormat = 1920, 1080, 8, bayergr", "CameraImage1 = none1.bmp",
        "CameraImageFormat = 1024, 768, 10, Mono", "CameraImage2 = none2.bmp",
        "CameraImage2 = none3.bmp",  // a later line for the same camera replaces the earlier one
    });
    // Three cameras are started but two have records, so the third shows the defaults.
    ASSERT_TRUE(rig.Start(1, 3)) << HarnessLog::Dump();
    struct Expected
    {
        // Zero-based device index, one less than the number in the file: idx 0 is CameraImage1
        // because the rig starts at camera 1.
        unsigned idx;
        int64_t width, height, bits, family, color;
        double frameRate;
    };
    // Cameras with a record are expected at 10 frames per second, the one without at 30.
    // EP_PIXEL_FORMAT holds mono or colour and EP_COLOR the colour layout, which stays at Bayer RG
    // for the mono camera.
    for (const Expected& e : {Expected{0, 1920, 1080, 8, EP_COLOR, PIXEL_FORMAT_BAYER_GR, 10.0},
                              Expected{1, 1024, 768, 10, EP_MONO, PIXEL_FORMAT_BAYER_RG, 10.0},
                              Expected{2, 1920, 1080, 8, EP_COLOR, PIXEL_FORMAT_BAYER_RG, 30.0}})
    {
        SCOPED_TRACE(e.idx);
        auto& parameters = rig.Parameters(e.idx);
        EXPECT_EQ(parameters[EP_WIDTH].value.AsInt64(), e.width);
        EXPECT_EQ(parameters[EP_HEIGHT].value.AsInt64(), e.height);
        EXPECT_EQ(parameters[EP_BPP].value.AsInt64(), e.bits);
        EXPECT_EQ(parameters[EP_PIXEL_FORMAT].value.AsInt64(), e.family);
        EXPECT_EQ(parameters[EP_COLOR].value.AsInt64(), e.color);
        EXPECT_EQ(parameters[EP_FRAME_RATE].value.AsDouble(), e.frameRate);
    }
    // The record's exposure time (30,000 us) is what the camera reports.
    DEVICE_PARAMETER__SETTING exposure{EP_EXPOSURE, LongDouble()};
    // Asks the hardware for the value instead of reading the parameter table as the loop above
    // does.
    ASSERT_TRUE(rig.Hardware()->GetDeviceParameter(0, &exposure));
    EXPECT_EQ(exposure.value.AsDouble(), 30000.0);
    // The quote that closes the path is part of the search text, so the logged name has to end
    // there.
    EXPECT_TRUE(HarnessLog::Contains("/none1.bmp'")) << HarnessLog::Dump();
    EXPECT_TRUE(HarnessLog::Contains("/none3.bmp'"));
    // The replaced record must leave no trace: its file is not even tried.
    EXPECT_FALSE(HarnessLog::Contains("/none2.bmp'"));
    // A missing record is logged as an error, yet Start succeeded above, so it does not stop the
    // camera.
    EXPECT_TRUE(HarnessLog::Contains("Config: Camera 3 is not defined in the emulator config", LOG_LEVEL_ERROR));
}

TEST(EmulatorConfig, UnquotedPathsAreLowerCasedQuotedOnesKept)
{
    EmulatorRig rig;
    // The images path applies to the image lines after it, so the two cameras use different
    // directories. The first path has no final slash and the second has one; the expected names
    // below contain exactly one separator either way.
    rig.WriteConfig({
        "CameraImageFormat=1920,1080,8,Mono",
        "CameraImagesPath=/Images",
        "CameraImage1=Cam1.BMP",
        "CameraImagesPath=\"/My Images/\"",
        "CameraImage2=\"Cam 2.BMP\"",
    });
    // Neither image exists. The test reads the resulting paths from the errors about opening them,
    // which do not make Start fail.
    ASSERT_TRUE(rig.Start(1, 2)) << HarnessLog::Dump();
    EXPECT_TRUE(HarnessLog::Contains("CameraEmulator, Camera 1: Can't open image '/images/cam1.bmp'", LOG_LEVEL_ERROR))
        << HarnessLog::Dump();
    EXPECT_TRUE(
        HarnessLog::Contains("CameraEmulator, Camera 2: Can't open image '/My Images/Cam 2.BMP'", LOG_LEVEL_ERROR));
}

TEST(EmulatorConfig, RecordsOfAnEarlierReadingDoNotSurvive)
{
    EmulatorRig rig;
    rig.WriteConfig({"CameraImagesPath=/x", "CameraImageFormat=1024,768,8,Mono", "CameraImage1=a.bmp"});
    ASSERT_TRUE(rig.Start(1, 1));
    EXPECT_EQ(rig.Parameters(0)[EP_WIDTH].value.AsInt64(), 1024);
    // The second file keeps the path but drops the format and the image line. If the first
    // reading's record were kept, the width would still be 1024 instead of the default 1920.
    rig.WriteConfig({"CameraImagesPath=/x"});
    ASSERT_TRUE(rig.Start(1, 1));
    EXPECT_EQ(rig.Parameters(0)[EP_WIDTH].value.AsInt64(), 1920);
    EXPECT_TRUE(HarnessLog::Contains("Config: Camera 1 is not defined in the emulator config"));
}

TEST(EmulatorConfig, ConfiguredFormatIsChecked)
{
    struct Case
    {
        const char* format;
        bool accepted;
        // 14 and 16 bits are accepted but reduced to 12, so this can differ from the format text.
        int64_t bits;  // in effect when accepted
    };
    // The refused sizes sit just outside the accepted ones: 240 and 8208 are 16 below 256 and 16
    // above 8192, 254 is 2 below 256, and 1081 is odd. 1000 is within the range but is not a
    // multiple of 16. The depths 9 and 0 are refused, not rounded.
    for (const Case& c :
         {Case{"256,256,8,mono", true, 8}, Case{"8192,8192,8,mono", true, 8}, Case{"1920,1080,14,mono", true, 12},
          Case{"1920,1080,16,mono", true, 12}, Case{"1920,1080,10,mono", true, 10}, Case{"1000,1080,8,mono", false, 0},
          Case{"240,1080,8,mono", false, 0}, Case{"8208,1080,8,mono", false, 0}, Case{"1920,1081,8,mono", false, 0},
          Case{"1920,254,8,mono", false, 0}, Case{"1920,1080,9,mono", false, 0}, Case{"1920,1080,0,mono", false, 0}})
    {
        SCOPED_TRACE(c.format);
        EmulatorRig rig;
        // The image name is left empty because the format reaches the camera through a record, and
        // a record needs an image line.
        rig.WriteConfig({"CameraImagesPath=/x", std::string("CameraImageFormat=") + c.format, "CameraImage1="});
        // Create must succeed even for the bad formats: the reader accepts the numbers, and the
        // check comes with InitializeDevice. Detection has to run first so that device 0 exists.
        ASSERT_TRUE(rig.Create(1, 1));
        ASSERT_EQ(rig.Hardware()->DetectDevices(1), 1u);
        EXPECT_EQ(rig.Hardware()->InitializeDevice(0), c.accepted) << HarnessLog::Dump();
        // A refused depth gives the same message as a refused size.
        if (c.accepted)
            EXPECT_EQ(rig.Parameters(0)[EP_BPP].value.AsInt64(), c.bits);
        else
            EXPECT_TRUE(HarnessLog::Contains("Specified image size for emulator should be in", LOG_LEVEL_ERROR));
    }
}

// The sample configuration shipped with the plugin loads and its image is read.
TEST(EmulatorConfig, ShippedSampleLoads)
{
    EmulatorRig rig;
    const std::filesystem::path sample = acqtest::SourceDir() / "Plugins/Simulated/config";
    std::string text = acqtest::ReadFile(sample / "emulator.cfg");
    const std::string installed = "/etc/Velt/Config/Server/EmulatorImages/";
    const size_t at = text.find(installed);
    // Stops here if the sample no longer names the installed directory, because replace() with
    // npos as position would throw.
    ASSERT_NE(at, std::string::npos);
    // The sample names the directory used on an installed system; the copy under test points to
    // the source tree instead.
    text.replace(at, installed.size(), (sample / "EmulatorImages").string() + "/");
    std::vector<std::string> lines;
    // Splits at newlines and keeps a last line that has none. For "a\nb" the passes take start 0,
    // end 1 and start 2, end 3; start then becomes 4 and the loop ends. A final newline adds no
    // empty line.
    for (size_t start = 0, end; start < text.size(); start = end + 1)
    {
        end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
    }
    rig.WriteConfig(lines);
    ASSERT_TRUE(rig.Start(1, 4)) << HarnessLog::Dump();
    // An undefined camera or an unreadable image would log an error, so a count of zero covers the
    // records and images of all four cameras.
    EXPECT_EQ(HarnessLog::Count("", LOG_LEVEL_ERROR), 0u) << HarnessLog::Dump();
    // "00000000" is the serial number of a camera without an image, so any other text shows that
    // the bitmap was read.
    EXPECT_NE(std::string(rig.Parameters(0)[EP_SERIAL].description), "00000000");
    EXPECT_EQ(rig.Parameters(2)[EP_PIXEL_FORMAT].value.AsInt64(), EP_MONO);
}

TEST(EmulatorConfig, DetectionMakesTheExpectedCameras)
{
    EmulatorRig rig;
    rig.WriteConfig({});
    ASSERT_TRUE(rig.Create(5, 3));
    // The count passed to DetectDevices decides the result, not the 3 given to Create: 0 gives
    // none, and 70 is cut to 64 further down.
    EXPECT_EQ(rig.Hardware()->DetectDevices(0), 0u);
    EXPECT_EQ(rig.Hardware()->DetectDevices(3), 3u);
    // Numbering starts at the first argument of Create, so three cameras from 5 are 5, 6 and 7.
    for (const char* line :
         {"Camera 5 on emulation device", "Camera 6 on emulation device", "Camera 7 on emulation device"})
        EXPECT_TRUE(HarnessLog::Contains(line, LOG_LEVEL_ALWAYS)) << line;
    // The table holds 64 cameras.
    EXPECT_EQ(rig.Hardware()->DetectDevices(70), 64u);
    // Reaching the limit is reported as an error although the call still returns the 64 cameras
    // that fit.
    EXPECT_TRUE(HarnessLog::Contains("64 out of 70 cameras detected.", LOG_LEVEL_ERROR));
}

}  // namespace
