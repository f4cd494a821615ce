// The export: which path a request takes, and image sequences written from small recordings (made
// by the node's storage in this process) through the camera stream plugin, read back with libpng
// and libtiff.
#include <png.h>
#include <tiffio.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Node/Export/Export.h"
#include "Node/Export/ExportCamera.h"
#include "Node/Globals.h"
#include "Node/Streamer/Streamer.h"
#include "StorageTestSupport.h"

namespace
{
using namespace storagetest;
namespace fs = std::filesystem;

EXPORT_PARAMETERS Parameters(uint32_t container, float scale, uint8_t output = 1)
{
    EXPORT_PARAMETERS p{};
    p.Container = container;
    p.Compression.type = output;
    p.Scale = scale;
    return p;
}

IMAGE_FORMAT Recorded(uint8_t compression)
{
    IMAGE_FORMAT f{};
    f.PixelFormat = 1;
    f.Bits = 8;
    f.Compression = compression;
    f.Width = 64;
    f.Height = 64;
    f.FrameRate = 100.0f;
    return f;
}

TEST(ExportPathDecision, ChoosesDirectEncoderOrRefusal)
{
    using Path = ExportCamera::Path;
    struct Case
    {
        const char* what;
        uint8_t recorded;
        EXPORT_PARAMETERS parameters;
        uint32_t level;  // 0xFF: no level given
        Path expected;
    };
    const Case cases[] = {
        {"scale 1 png", 1, Parameters(EXPORT_CONTAINER_PNG, 1.0f), 0xFF, Path::Direct},
        {"scale 0.5 direct", 1, Parameters(EXPORT_CONTAINER_PNG, 0.5f), 0xFF, Path::Direct},
        {"scale 0.25 direct", 1, Parameters(EXPORT_CONTAINER_TIF, 0.25f), 0xFF, Path::Direct},
        {"scale 0.3 encoder", 1, Parameters(EXPORT_CONTAINER_PNG, 0.3f), 0xFF, Path::Encoder},
        {"scale 2.0 encoder", 1, Parameters(EXPORT_CONTAINER_PNG, 2.0f), 0xFF, Path::Encoder},
        {"scale 1/32 encoder", 1, Parameters(EXPORT_CONTAINER_PNG, 1.0f / 32), 0xFF, Path::Encoder},
        {"scale 0.5 at High encoder", 1, Parameters(EXPORT_CONTAINER_JPG, 0.5f, 3), 2, Path::Encoder},
        {"scale 1 at High direct", 1, Parameters(EXPORT_CONTAINER_JPG, 1.0f, 3), 2, Path::Direct},
        {"H.264 recording refused", 4, Parameters(EXPORT_CONTAINER_PNG, 1.0f), 0xFF, Path::Refused},
        {"H.265 recording refused", 5, Parameters(EXPORT_CONTAINER_MP4, 1.0f, 3), 0xFF, Path::Refused},
        {"LZW recording at 0.5 encoder", 2, Parameters(EXPORT_CONTAINER_PNG, 0.5f), 0xFF, Path::Encoder},
        {"JPEG recording at 0.5 encoder", 3, Parameters(EXPORT_CONTAINER_TIF, 0.5f), 0xFF, Path::Encoder},
        {"JPEG recording at 1 direct", 3, Parameters(EXPORT_CONTAINER_TIF, 1.0f), 0xFF, Path::Direct},
        {"y4m encoder", 1, Parameters(EXPORT_CONTAINER_Y4M, 1.0f), 0xFF, Path::Encoder},
        {"mkv encoder", 1, Parameters(EXPORT_CONTAINER_MKV, 1.0f, 3), 0xFF, Path::Encoder},
    };
    for (const Case& c : cases)
    {
        EXPORT_PARAMETERS p = c.parameters;
        if (c.level != 0xFF)
        {
            p.Compression.flags = 2;
            p.Compression.level = c.level;
        }
        EXPECT_EQ(ExportCamera::Decide(Recorded(c.recorded), p, false), c.expected) << c.what;
    }
    // An H.264 output goes to the encoder when the stream plugin refuses it, else stays direct.
    EXPORT_PARAMETERS h264 = Parameters(EXPORT_CONTAINER_MP4, 1.0f, 4);
    EXPECT_EQ(ExportCamera::Decide(Recorded(1), h264, true), Path::Encoder);
    EXPECT_EQ(ExportCamera::Decide(Recorded(1), h264, false), Path::Direct);
}

TEST(ExportNames, NumberWidthAndWhiteBalanceFactors)
{
    EXPECT_EQ(ExportCamera::NumberWidth(999), 3u);
    EXPECT_EQ(ExportCamera::NumberWidth(1000), 4u);
    EXPECT_EQ(ExportCamera::NumberWidth(9), 1u);
    EXPECT_FLOAT_EQ(ExportCamera::RatioFactor(127), 1.0f);
    EXPECT_FLOAT_EQ(ExportCamera::RatioFactor(0), 0.0f);
    EXPECT_FLOAT_EQ(ExportCamera::RatioFactor(-127), 1.0f);
    EXPECT_FLOAT_EQ(ExportCamera::RatioFactor(-64), 127.0f / 64.0f);
}

// A decoded image: size, samples per pixel, bits per sample and the rows back to back.
struct Image
{
    uint32_t width = 0, height = 0, samples = 0, bits = 0;
    bool extraSamples = false;
    std::vector<uint8_t> pixels;
};

bool ReadPng(const fs::path& path, Image* image)
{
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        return false;
    image->width = png.width;
    image->height = png.height;
    image->samples = PNG_IMAGE_PIXEL_CHANNELS(png.format);
    image->bits = (png.format & PNG_FORMAT_FLAG_LINEAR) ? 16 : 8;
    image->pixels.resize(PNG_IMAGE_SIZE(png));
    return png_image_finish_read(&png, nullptr, image->pixels.data(), 0, nullptr) != 0;
}

bool ReadTiff(const fs::path& path, Image* image)
{
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return false;
    uint16_t samples = 0, bits = 0, extraCount = 0;
    uint16_t* extra = nullptr;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &image->width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &image->height);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    image->extraSamples = TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) == 1 && extraCount > 0;
    image->samples = samples;
    image->bits = bits;
    image->pixels.resize(TIFFStripSize(tif));
    const bool read = TIFFReadEncodedStrip(tif, 0, image->pixels.data(), image->pixels.size()) > 0;
    TIFFClose(tif);
    return read;
}

class ExportFixture : public StorageFixture
{
protected:
    void SetUp() override
    {
        m_Bench = std::make_unique<acqtest::ScopedEnv>("ACQ_STREAM_BENCH", "64,2,1");
        StorageFixture::SetUp();
        OpenTestLog();
        Cluster cluster = Disks(1, 1);
        LoadCluster(cluster);
        std::string local = acqtest::ReadFile(ConfigDir() / "local.cfg") + "CameraStreamPluginName = \"stream_ref\"\n";
        WriteConfig("local.cfg", local);
        ASSERT_GE(g_Config.LoadConfig(), 1);
        ASSERT_TRUE(g_Storage.Init());
        ASSERT_TRUE(g_Streamer.Init()) << LastErrorText();
        ASSERT_TRUE(g_Streamer.IsStreamerReady(0, OS_INFINITE));
        ASSERT_TRUE(g_Export.Init());
        m_Export = Dir("export");
    }
    void TearDown() override
    {
        g_Export.DeInit();
        g_Streamer.DeInit();
        g_Storage.DeInit();
        const std::string log = CloseTestLog();
        if (HasFailure())
            std::printf("%s\n", log.c_str());
        StorageFixture::TearDown();
        m_Bench.reset();
    }

    void Record(uint32_t frames)
    {
        ASSERT_TRUE(CreateRecording(500)) << LastErrorText();
        DeviceDriver::Settings settings;
        settings.buffered = true;
        DeviceDriver device(settings);
        ASSERT_TRUE(device.Prepare(m_Media, m_Recording, m_Scene)) << LastErrorText();
        for (uint32_t i = 0; i < frames; ++i)
            ASSERT_TRUE(device.Store()) << LastErrorText();
        ASSERT_TRUE(device.Finish()) << LastErrorText();
        ASSERT_TRUE(g_Storage.Recording_UpdateMetadata(frames * 10));
    }

    // Runs an export of the whole recording for camera 1 and waits for it to end.
    void RunExport(const EXPORT_PARAMETERS& parameters)
    {
        EXPORT_DEVICES_DESC desc{};
        desc.deviceType = 0;
        desc.deviceMask[0] = 1;
        std::memcpy(desc.exportParameters, &parameters, sizeof(parameters));
        const MEDIA_ID id{MEDIA_LOCATION__RECORDING_STORAGE, m_Media, m_Recording, m_Scene};
        ASSERT_TRUE(g_Export.Start(&id, 0, 0xFFFFFFFFFFFFull, m_Export.c_str(), 0, &desc, 1));
        ASSERT_TRUE(g_Export.WaitForJobThread(60000));
        EXPECT_EQ(g_pStatus->GetState(), IDLE);
    }

    fs::path Frames() const { return m_Export / "Take" / "Scene" / "Frames" / "Cam"; }

    std::unique_ptr<acqtest::ScopedEnv> m_Bench;
    fs::path m_Export;
};

// The recorded frame f: the u64 f repeated over its 4,096 bytes (64 x 64 Mono8).
std::vector<uint8_t> RecordedFrame(uint64_t f)
{
    std::vector<uint8_t> frame(4096);
    for (size_t i = 0; i < frame.size(); i += sizeof(f))
        std::memcpy(frame.data() + i, &f, sizeof(f));
    return frame;
}

TEST_F(ExportFixture, Mono8ToPngAndTiffHoldsEveryRecordedFrame)
{
    Record(12);
    SetState(IDLE);
    RunExport(Parameters(EXPORT_CONTAINER_PNG, 1.0f));
    for (uint64_t f = 0; f < 12; ++f)
    {
        char name[16];
        std::snprintf(name, sizeof(name), "%02llu.png", static_cast<unsigned long long>(f));
        Image image;
        ASSERT_TRUE(ReadPng(Frames() / name, &image)) << name << "\n" << LastErrorText();
        EXPECT_EQ(image.width, 64u);
        EXPECT_EQ(image.height, 64u);
        EXPECT_EQ(image.samples, 1u);
        EXPECT_EQ(image.pixels, RecordedFrame(f)) << name;
    }

    SetState(IDLE);
    RunExport(Parameters(EXPORT_CONTAINER_TIF, 1.0f));
    Image image;
    ASSERT_TRUE(ReadTiff(Frames() / "11.tif", &image)) << LastErrorText();
    EXPECT_EQ(image.samples, 1u);
    EXPECT_EQ(image.bits, 8u);
    EXPECT_FALSE(image.extraSamples);
    EXPECT_EQ(image.pixels, RecordedFrame(11));

    // 16 bits asked of an 8-bit recording: written 8-bit; half size.
    EXPORT_PARAMETERS half = Parameters(EXPORT_CONTAINER_TIF, 0.5f);
    half.Compression.jpegOption = 16;
    SetState(IDLE);
    RunExport(half);
    ASSERT_TRUE(ReadTiff(Frames() / "00.tif", &image)) << LastErrorText();
    EXPECT_EQ(image.width, 32u);
    EXPECT_EQ(image.height, 32u);
    EXPECT_EQ(image.bits, 8u);
}
}  // namespace
