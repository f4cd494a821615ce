// Export test tools: the export parameters of a request, images read back with libpng and libtiff,
// and ExportFixture: the node's storage, stream front-end (with libstream_ref) and export in this
// process over a temporary program-data directory, with small recordings written by the node's writer.
//
// Threads: the test thread drives; the export's threads run inside the node's code.
#pragma once

#include <png.h>
#include <tiffio.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Node/Export/Export.h"
#include "Node/Export/ExportTypes.h"
#include "Node/Globals.h"
#include "Node/Streamer/Streamer.h"
#include "StorageTestSupport.h"

namespace exporttest
{
using namespace storagetest;
namespace fs = std::filesystem;

// A recorded frame f of the driver's pattern (the u64 f repeated over the padded size).
inline std::vector<uint8_t> PatternFrame(uint64_t f, uint32_t bytes)
{
    std::vector<uint8_t> frame(bytes);
    for (size_t i = 0; i + sizeof(f) <= frame.size(); i += sizeof(f))
        std::memcpy(frame.data() + i, &f, sizeof(f));
    return frame;
}

// A synchronous stream of the camera stream plugin (the caller's thread runs it and Process hands
// back the output), set up with `format` and `parameters`, which the plugin may write to; null when
// it cannot be set up. Give it back with MTStream::Destroy.
inline std::unique_ptr<MTStream> SynchronousStream(IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* parameters)
{
    MT_STREAM_CONFIGURATION configuration{};
    configuration.Format = format;
    configuration.Parameters = parameters;
    configuration.TimestampFrequency = 1000000;
    configuration.QueueDepth = 1;
    configuration.OutputBuffers = 1;
    std::unique_ptr<MTStream> stream(g_Streamer.CreateStream(0));
    if (stream && !stream->Init(&configuration))
        MTStream::Destroy(stream);
    return stream;
}

// The node's CPU count for the object's life (a job's usage, stream and writer count follow it).
class CpuCount
{
public:
    explicit CpuCount(uint32_t count) : m_Old(g_uiCPUCount) { g_uiCPUCount = count; }
    ~CpuCount() { g_uiCPUCount = m_Old; }
    CpuCount(const CpuCount&) = delete;
    CpuCount& operator=(const CpuCount&) = delete;

private:
    uint32_t m_Old;
};

inline EXPORT_PARAMETERS Parameters(uint32_t container, float scale, uint8_t output = 1)
{
    EXPORT_PARAMETERS p{};
    p.Container = container;
    p.Compression.type = output;
    p.Scale = scale;
    return p;
}

// A decoded image: size, samples per pixel, bits per sample and the rows back to back.
struct Image
{
    uint32_t width = 0, height = 0, samples = 0, bits = 0;
    bool extraSamples = false;
    std::vector<uint8_t> pixels;
};

inline bool ReadPng(const fs::path& path, Image* image)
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

inline bool ReadTiff(const fs::path& path, Image* image)
{
    // "c": the one strip as written (libtiff would otherwise cut a large one into virtual strips).
    TIFF* tif = TIFFOpen(path.c_str(), "rc");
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
        m_Bench = std::make_unique<acqtest::ScopedEnv>("ACQ_STREAM_BENCH", acqtest::kReducedBenchmark);
        StorageFixture::SetUp();
        OpenTestLog();
        Cluster cluster = Disks(1, 10);
        cluster.sensors = m_uiSensors;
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

    void Record(uint32_t frames, DeviceDriver::Settings settings = {})
    {
        ASSERT_TRUE(CreateRecording(m_uiSeed++)) << LastErrorText();
        ASSERT_NO_FATAL_FAILURE(RecordDevice(frames, settings));
        ASSERT_TRUE(g_Storage.Recording_UpdateMetadata(frames * 10));
    }
    // Stores `frames` frames of one more camera into the recording made last.
    void RecordDevice(uint32_t frames, DeviceDriver::Settings settings)
    {
        settings.buffered = true;
        DeviceDriver device(settings);
        ASSERT_TRUE(device.Prepare(m_Media, m_Recording, m_Scene)) << LastErrorText();
        for (uint32_t i = 0; i < frames; ++i)
            ASSERT_TRUE(device.Store()) << LastErrorText();
        ASSERT_TRUE(device.Finish()) << LastErrorText();
    }

    // Starts an export of the recording's cameras of the mask (bits of cameras 1-64) from IDLE.
    void StartExport(const EXPORT_PARAMETERS& parameters, uint64_t cameras = 1, uint64_t last = 0xFFFFFFFFFFFFull,
                     uint64_t first = 0)
    {
        EXPORT_DEVICES_DESC desc{};
        desc.deviceType = 0;
        std::memcpy(desc.deviceMask, &cameras, sizeof(cameras));  // word 0 of the packed, unaligned mask
        std::memcpy(desc.exportParameters, &parameters, sizeof(parameters));
        const MEDIA_ID id{MEDIA_LOCATION__RECORDING_STORAGE, m_Media, m_Recording, m_Scene};
        SetState(IDLE);
        ASSERT_TRUE(g_Export.Start(&id, first, last, m_Export.c_str(), 0, &desc, 1));
    }
    // Runs an export of the whole recording for camera 1 and waits for it to end.
    void RunExport(const EXPORT_PARAMETERS& parameters)
    {
        StartExport(parameters);
        ASSERT_TRUE(g_Export.WaitForJobThread(60000));
        EXPECT_EQ(g_pStatus->GetState(), IDLE);
    }

    // The node's log so far (the status notifications take the error text along).
    std::string LogSoFar()
    {
        const std::string text = CloseTestLog();
        OpenTestLog();
        return text;
    }

    fs::path Scene() const { return m_Export / "Take" / "Scene"; }
    fs::path Frames() const { return m_Export / "Take" / "Scene" / "Frames" / "Cam"; }

    std::unique_ptr<acqtest::ScopedEnv> m_Bench;
    uint32_t m_uiSensors = 0;  // sensors of the node, besides its ten cameras
    fs::path m_Export;
    uint32_t m_uiSeed = 500;  // each recording of a test its own IDs
};

}  // namespace exporttest
