// Frames per second of exports of 64 frames of 2048 x 2048 Mono8 and BayerRG8 (RGBA out) to PNG and
// TIFF, with the job's usage (the node's CPU count, which sets its stream workers and writers) at one
// core and at all cores, beside single-core libpng/libtiff encoding of the same pictures (read back
// from the one-core export) measured in the same run. The ratio all-core / (cores x one-core export)
// shows how the export scales; the target is 0.8 or more. On a machine busy with other work the
// all-core figure suffers most.
#include <png.h>
#include <tiffio.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "ExportTestSupport.h"
#include "PixelFormat.h"

namespace {

using namespace exporttest;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFrames = 64;
constexpr uint32_t kSide = 2048;

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// libpng with the export's settings (level 3, filtered, filters none/sub/up), one file per picture.
bool EncodePng(const Image& image, const fs::path& path)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool written = false;
    if (info && !setjmp(png_jmpbuf(png)))
    {
        png_init_io(png, file);
        png_set_IHDR(png, info, image.width, image.height, 8, image.samples == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGBA,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        png_set_compression_level(png, 3);
        png_set_compression_strategy(png, 1);
        png_set_filter(png, 0, PNG_FILTER_NONE | PNG_FILTER_SUB | PNG_FILTER_UP);
        const size_t row = size_t(image.width) * image.samples;
        for (uint32_t y = 0; y < image.height; ++y)
            png_write_row(png, image.pixels.data() + y * row);
        png_write_end(png, info);
        written = true;
    }
    png_destroy_write_struct(&png, info ? &info : nullptr);
    std::fclose(file);
    return written;
}

bool EncodeTiff(const Image& image, const fs::path& path)
{
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif)
        return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(image.samples));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, image.samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    if (image.samples == 4)
    {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, image.height);
    const tmsize_t size = static_cast<tmsize_t>(image.pixels.size());
    const bool written = TIFFWriteEncodedStrip(tif, 0, const_cast<uint8_t*>(image.pixels.data()), size) == size;
    TIFFClose(tif);
    return written;
}

class ExportBench : public ExportFixture
{
public:
    void TestBody() override {}

    // The whole run; false when the set-up or an export failed.
    bool Run()
    {
        SetUp();
        if (HasFatalFailure())
            return false;
        const uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
        std::printf("export of %u frames of %u x %u, %u cores; frames/s\n", kFrames, kSide, kSide, cores);
        std::printf("%-18s %10s %10s %8s %16s\n", "recording -> file", "1 core", "all cores", "ratio", "lib, 1 core");
        struct Format
        {
            const char* name;
            uint32_t pixelFormat;
        };
        bool ok = true;
        for (const Format format : {Format{"Mono8", PIXEL_FORMAT_MONO}, Format{"BayerRG8", PIXEL_FORMAT_BAYER_RG}})
        {
            DeviceDriver::Settings settings;
            settings.pixelFormat = format.pixelFormat;
            settings.width = settings.height = kSide;
            settings.paddedSize = kSide * kSide;
            Record(kFrames, settings);
            if (HasFatalFailure())
                return false;
            for (const uint32_t container : {uint32_t(EXPORT_CONTAINER_PNG), uint32_t(EXPORT_CONTAINER_TIF)})
                ok = Measure(format.name, container, cores) && ok;
        }
        TearDown();
        return ok;
    }

private:
    // Frames per second of one export of the recording with the node's CPU count set to `cores`.
    double ExportRate(uint32_t container, uint32_t cores)
    {
        const uint32_t saved = g_uiCPUCount;
        g_uiCPUCount = cores;
        const Clock::time_point start = Clock::now();
        RunExport(Parameters(container, 1.0f));
        const double seconds = Seconds(start);
        g_uiCPUCount = saved;
        return HasFailure() ? 0.0 : kFrames / seconds;
    }

    bool Measure(const char* format, uint32_t container, uint32_t cores)
    {
        const char* extension = ExportContainerName(container);
        const double one = ExportRate(container, 1);
        // The pictures as the export wrote them, encoded again by the library on this thread.
        std::vector<Image> pictures(kFrames);
        for (uint32_t f = 0; f < kFrames; ++f)
        {
            char name[16];
            std::snprintf(name, sizeof(name), "%02u.%s", f, extension);
            const bool read = container == EXPORT_CONTAINER_PNG ? ReadPng(Frames() / name, &pictures[f])
                                                                : ReadTiff(Frames() / name, &pictures[f]);
            if (!read)
            {
                std::printf("%s -> %s: cannot read back %s\n", format, extension, name);
                return false;
            }
        }
        const double all = ExportRate(container, cores);
        const fs::path reference = Dir("reference");
        const Clock::time_point start = Clock::now();
        for (uint32_t f = 0; f < kFrames; ++f)
        {
            const fs::path path = reference / (std::to_string(f) + "." + extension);
            if (!(container == EXPORT_CONTAINER_PNG ? EncodePng(pictures[f], path) : EncodeTiff(pictures[f], path)))
                return false;
        }
        const double library = kFrames / Seconds(start);
        char label[32];
        std::snprintf(label, sizeof(label), "%s -> %s", format, extension);
        std::printf("%-18s %10.1f %10.1f %8.2f %16.1f\n", label, one, all, one > 0 ? all / (cores * one) : 0.0, library);
        return one > 0 && all > 0;
    }
};

}  // namespace

int main()
{
    ExportBench bench;
    const bool ok = bench.Run();
    std::printf("target: ratio 0.8 or more\n");
    return ok ? 0 : 1;
}
