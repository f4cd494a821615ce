#include "Node/Streamer/PerformanceTable.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "Common/CompressionPacing.h"
#include "PixelFormat.h"

namespace
{

constexpr uint32_t kLargestScale = 16;
constexpr uint32_t kHighestLevel = 4;  // asked for 12 or more concurrent streams; never measured
constexpr uint32_t kQualitiesPerFormat = 11;
constexpr uint32_t kQualityLevels = 3;  // Low, Medium, High
static_assert(COMPRESSION_WAY_COUNT * PerformanceTable::QualitiesPerWay <= kQualitiesPerFormat);
static_assert(kQualityLevels == PerformanceTable::QualitiesPerWay);

// The format whose measurement stands for `format`'s path to the video encoders: BayerRG for every
// Bayer order, a path's measured format for its twin, else the format itself.
uint32_t MeasuredPathOf(uint32_t format)
{
    if (PixelFormatIsBayer(format))
        return PIXEL_FORMAT_BAYER_RG;
    for (const PerformanceTable::COLOUR_PATH& path : PerformanceTable::ColourPaths)
        if (path.twin == format)
            return path.measured;
    return format;
}

// A time per pixel added to a rate.
uint64_t WithExtraTime(uint64_t rate, double extra)
{
    return static_cast<uint64_t>(std::llround(1.0 / (1.0 / static_cast<double>(rate) + extra)));
}

bool IsPackedYuv(uint32_t format)
{
    return format >= PIXEL_FORMAT_YUV420 && format <= PIXEL_FORMAT_YUV444;
}

bool IsPlanarYuvOrFourCC(uint32_t format)
{
    return (format >= PIXEL_FORMAT_YUV420P && format <= PIXEL_FORMAT_YUV444P) || format >= PIXEL_FORMAT_FOURCC_FIRST;
}

uint32_t FloorLog2(uint32_t value)
{
    return 31u - static_cast<uint32_t>(__builtin_clz(value));
}

struct FileCloser
{
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool ReadHexIdentifier(const char* path, uint8_t* identifier)
{
    File file(std::fopen(path, "r"));
    if (!file)
        return false;
    char text[2 * PerformanceTable::MachineIdentifierBytes];
    if (std::fread(text, 1, sizeof(text), file.get()) != sizeof(text))
        return false;
    uint8_t bytes[PerformanceTable::MachineIdentifierBytes];
    for (uint32_t i = 0; i < PerformanceTable::MachineIdentifierBytes; ++i)
    {
        const int high = HexDigit(text[2 * i]), low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    std::memcpy(identifier, bytes, sizeof(bytes));
    return true;
}

}  // namespace

uint32_t RoundedLog2(uint32_t value)
{
    return static_cast<uint32_t>(std::lround(std::log2(static_cast<double>(std::max(value, 1u)))));
}

void ReadMachineIdentifier(uint8_t* identifier)
{
    if (ReadHexIdentifier("/etc/machine-id", identifier) || ReadHexIdentifier("/var/lib/dbus/machine-id", identifier))
        return;
    std::memset(identifier, 0, PerformanceTable::MachineIdentifierBytes);
}

PerformanceTable::PerformanceTable() : m_block(static_cast<uint8_t*>(std::calloc(1, TableBytes + Entries * 8)))
{
    if (m_block)
        Flags()[RevisionFlag] = Revision;
}

PerformanceTable::~PerformanceTable()
{
    std::free(m_block);
}

uint64_t PerformanceTable::Get(uint32_t subTable, uint32_t cell) const
{
    if (!m_block || subTable >= SubTables || cell >= EntriesPerSubTable)
        return 0;
    return std::atomic_ref<uint64_t>(Cells()[subTable * EntriesPerSubTable + cell]).load(std::memory_order_relaxed);
}

void PerformanceTable::Set(uint32_t subTable, uint32_t cell, uint64_t value)
{
    if (!m_block || subTable >= SubTables || cell >= EntriesPerSubTable)
        return;
    std::atomic_ref<uint64_t>(Cells()[subTable * EntriesPerSubTable + cell]).store(value, std::memory_order_relaxed);
}

bool PerformanceTable::GpuFlag(uint32_t compressionType) const
{
    if (!m_block || compressionType >= RevisionFlag)
        return false;
    return std::atomic_ref<uint8_t>(Flags()[compressionType]).load(std::memory_order_relaxed) != 0;
}

void PerformanceTable::SetGpuFlag(uint32_t compressionType)
{
    if (m_block && compressionType < RevisionFlag)
        std::atomic_ref<uint8_t>(Flags()[compressionType]).store(1, std::memory_order_relaxed);
}

void PerformanceTable::Copy(uint32_t subTable, uint32_t from, uint32_t to)
{
    Set(subTable, to, Get(subTable, from));
}

uint64_t PerformanceTable::Fastest(uint32_t subTable, uint32_t cell) const
{
    if (!m_block || subTable >= SubTables || cell >= EntriesPerSubTable)
        return 0;
    const uint64_t fastest =
        std::atomic_ref<uint64_t>(FastestCells()[subTable * EntriesPerSubTable + cell]).load(std::memory_order_relaxed);
    return std::max(fastest, Get(subTable, cell));
}

void PerformanceTable::SetFastest(uint32_t subTable, uint32_t cell, uint64_t value)
{
    if (!m_block || subTable >= SubTables || cell >= EntriesPerSubTable)
        return;
    std::atomic_ref<uint64_t>(FastestCells()[subTable * EntriesPerSubTable + cell])
        .store(value, std::memory_order_relaxed);
}

bool PerformanceTable::PathTimeOf(uint32_t subTable, uint32_t pathCell, uint32_t yuvCell, PATH_TIME* time) const
{
    const uint64_t path = Get(subTable, pathCell), yuv = Get(subTable, yuvCell);
    if (path == 0 || yuv == 0)
        return false;
    const auto per = [](uint64_t rate) { return 1.0 / static_cast<double>(rate); };
    time->beyond = per(path) - per(yuv);
    time->spread = per(path) - per(Fastest(subTable, pathCell)) + per(yuv) - per(Fastest(subTable, yuvCell));
    return true;
}

double PerformanceTable::PATH_TIME::Counted(double floor, double margin) const
{
    const double base = std::max({beyond, floor, 0.0});
    return std::max(base * margin, base + spread);
}

void PerformanceTable::FillUnmeasured()
{
    FillProcessingAndJpeg();
    FillMonoAndBayerH265();
    FillColourPaths();
    for (uint32_t type : {STREAM_OUTPUT_H264, STREAM_OUTPUT_H265})
        for (uint32_t quality = 0; quality < kQualityLevels; ++quality)
            for (uint32_t bayer = PIXEL_FORMAT_BAYER_GR; bayer <= PIXEL_FORMAT_BAYER_GB; ++bayer)
                Copy(CodecBase + type, CodecCell(PIXEL_FORMAT_BAYER_RG, quality), CodecCell(bayer, quality));
    FillOneAtATime();
}

void PerformanceTable::FillProcessingAndJpeg()
{
    // High-quality debayering is measured at scale 1 with 8 bits only.
    const uint32_t deepest = Depths - 1;
    for (uint32_t level = 0; level < MeasuredLevels; ++level)
    {
        const uint32_t measured = ProcessingCell(level, 0, 0);
        Copy(DebayerHigh, measured, ProcessingCell(level, 0, deepest));
        for (uint32_t scale = 1; scale < Scales; ++scale)
        {
            Copy(DebayerHigh, measured, ProcessingCell(level, scale, 0));
            Copy(DebayerHigh, measured, ProcessingCell(level, scale, deepest));
        }
    }
    // JPEG codes the picture that the stages make: packed and semi-planar YUV become the planar layout
    // of their chroma (their planing is a stage of its own in the estimate), packed 4:1:1 becomes RGBX.
    const uint32_t jpeg = CodecBase + STREAM_OUTPUT_JPEG;
    for (uint32_t bayer = PIXEL_FORMAT_BAYER_RG; bayer <= PIXEL_FORMAT_BAYER_GB; ++bayer)
        Copy(jpeg, CodecCell(PIXEL_FORMAT_YUV444P, 0), CodecCell(bayer, 0));
    for (uint32_t rgb :
         {PIXEL_FORMAT_RGB, PIXEL_FORMAT_BGR, PIXEL_FORMAT_BGRX, PIXEL_FORMAT_YUV411, PIXEL_FORMAT_YUV411_R})
        Copy(jpeg, CodecCell(PIXEL_FORMAT_RGBX, 0), CodecCell(rgb, 0));
    for (uint32_t yuv : {PIXEL_FORMAT_YUV422, PIXEL_FORMAT_YUV422_R})
        Copy(jpeg, CodecCell(PIXEL_FORMAT_YUV422P, 0), CodecCell(yuv, 0));
    Copy(jpeg, CodecCell(PIXEL_FORMAT_YUV444P, 0), CodecCell(PIXEL_FORMAT_YUV444, 0));
    for (uint32_t yuv : {PIXEL_FORMAT_NV12, PIXEL_FORMAT_NV21})
        Copy(jpeg, CodecCell(PIXEL_FORMAT_YUV420P, 0), CodecCell(yuv, 0));
}

void PerformanceTable::SetPath(uint32_t type, const COLOUR_PATH& path, uint32_t quality, uint64_t rate)
{
    Set(CodecBase + type, CodecCell(path.measured, quality), rate);
    if (path.twin != 0)
        Set(CodecBase + type, CodecCell(path.twin, quality), rate);
}

// A path hands the encoders the picture YUV420P hands them, after its own work (debayering or
// conversion on the stream's one thread, before the picture goes in): its time per pixel beyond
// YUV420P's, measured with H.264, is added to YUV420P's in the cells not measured.
void PerformanceTable::FillMonoAndBayerH265()
{
    // Mono and Bayer: H.264 measured at each level, H.265 with the path's time at ColourQuality.
    const uint32_t h264 = CodecBase + STREAM_OUTPUT_H264;
    for (uint32_t pixelFormat : {PIXEL_FORMAT_MONO, PIXEL_FORMAT_BAYER_RG})
    {
        // No time added where YUV420P was not measured with H.264.
        PATH_TIME time{};
        PathTimeOf(h264, CodecCell(pixelFormat, ColourQuality), CodecCell(PIXEL_FORMAT_YUV420P, ColourQuality), &time);
        const bool measured = Get(h264, CodecCell(pixelFormat, ColourQuality)) != 0;
        for (uint32_t quality = 0; quality < kQualityLevels; ++quality)
        {
            const uint64_t yuv = Get(CodecBase + STREAM_OUTPUT_H265, CodecCell(PIXEL_FORMAT_YUV420P, quality));
            SetPath(STREAM_OUTPUT_H265, COLOUR_PATH{pixelFormat, 0}, quality,
                    measured && yuv != 0 ? WithExtraTime(yuv, time.Counted(0.0, PipelinePathMargin)) : 0);
        }
    }
}

// A path of colour: every cell, measured or not, is YUV420P's with the path's time added; at a level
// where H.264 measured the path, the time measured there, else the largest measured. Its conversion
// costs at least what it measured one picture at a time, where the conversion and the encoder's work
// follow each other: a path measured faster than YUV420P in the pipeline still counts that.
void PerformanceTable::FillColourPaths()
{
    const uint32_t h264 = CodecBase + STREAM_OUTPUT_H264;
    for (const COLOUR_PATH& path : ColourPaths)
    {
        PATH_TIME conversion{};
        const double floor =
            PathTimeOf(h264, CodecCell(path.measured, ColourQuality, COMPRESSION_WAY_ONE_AT_A_TIME),
                       CodecCell(PIXEL_FORMAT_YUV420P, ColourQuality, COMPRESSION_WAY_ONE_AT_A_TIME), &conversion)
                ? std::max(conversion.beyond, 0.0)
                : 0.0;
        double counted[kQualityLevels] = {-1.0, -1.0, -1.0};
        double largest = -1.0;
        for (uint32_t quality : ColourLevels)
        {
            PATH_TIME time{};
            if (PathTimeOf(h264, CodecCell(path.measured, quality), CodecCell(PIXEL_FORMAT_YUV420P, quality), &time))
                largest = std::max(largest, counted[quality] = time.Counted(floor, PipelinePathMargin));
        }
        for (uint32_t type : {STREAM_OUTPUT_H264, STREAM_OUTPUT_H265})
            for (uint32_t quality = 0; quality < kQualityLevels; ++quality)
            {
                const uint64_t yuv = Get(CodecBase + type, CodecCell(PIXEL_FORMAT_YUV420P, quality));
                const double own = type == STREAM_OUTPUT_H264 && counted[quality] >= 0.0 ? counted[quality] : largest;
                SetPath(type, path, quality, largest >= 0.0 && yuv != 0 ? WithExtraTime(yuv, own) : 0);
            }
    }
}

// One picture at a time: YUV420P measured in each way, each other format with its path's time added
// as measured one picture at a time with the same codec (without B-frames at ColourQuality, where the
// path's work and the encoder's follow each other; in the library's pipeline they overlap, and the
// path's time there would be too little). With H.265 the path counts at least its time with H.264:
// the conversion is the same work, and a path that H.265 measured faster than YUV420P measured the
// encoder coding its picture faster, not a conversion that costs nothing. A cell measured faster
// than the library's pipeline measured a quiet moment, not the encoder: it takes the pipeline's rate.
// A path not measured one picture at a time with the codec has no such estimate.
void PerformanceTable::FillOneAtATime()
{
    constexpr uint32_t kTypes[] = {STREAM_OUTPUT_H264, STREAM_OUTPUT_H265};
    // Read before the cells they were measured in are filled; measured[t][f] false: no estimate.
    PATH_TIME time[2][PIXEL_FORMAT_COUNT] = {};
    bool measured[2][PIXEL_FORMAT_COUNT] = {};
    for (uint32_t t = 0; t < 2; ++t)
    {
        for (uint32_t pixelFormat = 0; pixelFormat < PIXEL_FORMAT_COUNT; ++pixelFormat)
            measured[t][pixelFormat] = PathTimeOf(
                CodecBase + kTypes[t],
                CodecCell(MeasuredPathOf(pixelFormat), ColourQuality, COMPRESSION_WAY_ONE_AT_A_TIME),
                CodecCell(PIXEL_FORMAT_YUV420P, ColourQuality, COMPRESSION_WAY_ONE_AT_A_TIME), &time[t][pixelFormat]);
        // YUV420P takes no path, and its cells already keep the slower of their measurements.
        time[t][PIXEL_FORMAT_YUV420P] = PATH_TIME{};
    }
    for (uint32_t t = 0; t < 2; ++t)
    {
        const uint32_t video = CodecBase + kTypes[t];
        for (uint32_t way : {COMPRESSION_WAY_ONE_AT_A_TIME_WITH_B_FRAMES, COMPRESSION_WAY_ONE_AT_A_TIME})
            for (uint32_t quality = 0; quality < kQualityLevels; ++quality)
            {
                const uint32_t yuvCell = CodecCell(PIXEL_FORMAT_YUV420P, quality, way);
                const uint64_t yuvOneAtATime = Get(video, yuvCell);
                // The encoder's own cell counts what its measurements varied OneAtATimeCellSpreads
                // times more: a recording may meet the slower phase of the machine for longer than the
                // slower measurement did.
                const double cellSpread =
                    yuvOneAtATime != 0 ? OneAtATimeCellSpreads * (1.0 / static_cast<double>(yuvOneAtATime) -
                                                                  1.0 / static_cast<double>(Fastest(video, yuvCell)))
                                       : 0.0;
                for (uint32_t pixelFormat = 0; pixelFormat < PIXEL_FORMAT_COUNT; ++pixelFormat)
                {
                    const uint64_t pipeline = Get(video, CodecCell(pixelFormat, quality));
                    uint64_t rate = 0;
                    if (pipeline != 0 && yuvOneAtATime != 0 && measured[t][pixelFormat])
                    {
                        const double floor = t == 1 && measured[0][pixelFormat] ? time[0][pixelFormat].beyond : 0.0;
                        const double extra =
                            time[t][pixelFormat].Counted(floor, OneAtATimePathMargin(kTypes[t], quality));
                        rate = std::min(pipeline, WithExtraTime(yuvOneAtATime, cellSpread + extra));
                    }
                    Set(video, CodecCell(pixelFormat, quality, way), rate);
                }
            }
    }
}

double PerformanceTable::OneAtATimePathMargin(uint32_t outputType, uint32_t quality)
{
    return outputType == STREAM_OUTPUT_H265 && quality != ColourQuality ? PipelinePathMargin : MeasuredPathMargin;
}

uint32_t PerformanceTable::CodecWay(uint32_t outputType, float frameRate, uint32_t cpuCount)
{
    if (outputType != STREAM_OUTPUT_H264 && outputType != STREAM_OUTPUT_H265)
        return COMPRESSION_WAY_LIBRARY_PIPELINE;
    return GetCompressionWay(GetCompressionPacing(static_cast<uint8_t>(outputType), frameRate, cpuCount));
}

float PerformanceTable::Estimate(const IMAGE_FORMAT& format, const CAMERA_STREAM_PARAMETERS& request, uint32_t streams,
                                 uint32_t cpuCount, bool* gpu) const
{
    if (!m_block)
        return 0.0f;
    const uint32_t outputType = request.Compression.Type;
    if (format.Compression != STREAM_OUTPUT_UNCOMPRESSED)
        return format.Compression == outputType ? std::numeric_limits<float>::min() : 0.0f;
    // An output width of 0 would divide by zero: no estimate.
    if (request.OutputWidth == 0)
        return 0.0f;
    const uint32_t scale = format.Width / request.OutputWidth;
    if (scale == 0 || scale > kLargestScale || format.Bits < 8 || format.Bits > 16)
        return 0.0f;

    const double pixels = static_cast<double>(format.Width) * format.Height;
    uint32_t concurrent = std::min(streams, cpuCount);
    if (concurrent == 0)
        concurrent = 1;
    const uint32_t level = std::min(kHighestLevel, RoundedLog2(concurrent));
    const uint32_t scaleIndex = FloorLog2(scale);
    uint32_t depth = (format.Bits - 8) / 2;
    const uint32_t pixelFormat = format.PixelFormat;
    const bool onGpu = GpuFlag(outputType);

    double seconds = 0.0;
    bool measured = true;
    auto addStage = [&](uint32_t subTable, uint32_t cell) {
        const uint64_t rate = Get(subTable, cell);
        measured = measured && rate != 0;
        if (rate != 0)
            seconds += pixels / static_cast<double>(rate);
    };
    // The GPU pipeline of a self-threaded output type does the processing stages itself.
    if (!onGpu)
    {
        if (IsPackedYuv(pixelFormat))
        {
            addStage(YuvPlaning, ProcessingCell(level, scaleIndex, depth));
        }
        else
        {
            if (format.Bits > 8)
            {
                addStage(Unpacking, UnpackingCell(level, depth));
                depth = 0;
            }
            if (PixelFormatIsBayer(pixelFormat))
                addStage(request.DebayerQuality == 1 ? DebayerHigh : DebayerLow,
                         ProcessingCell(level, scaleIndex, depth));
            else if (scale != 1)
                addStage(IsPlanarYuvOrFourCC(pixelFormat) ? YuvPlaning : MonoScaling,
                         ProcessingCell(level, scaleIndex, depth));
        }
    }

    if (outputType == STREAM_OUTPUT_JPEG || outputType == STREAM_OUTPUT_H264 || outputType == STREAM_OUTPUT_H265)
    {
        const uint32_t codecFormat =
            pixelFormat >= PIXEL_FORMAT_FOURCC_FIRST ? uint32_t(PIXEL_FORMAT_YUV420P) : pixelFormat;
        const uint32_t quality = outputType == STREAM_OUTPUT_JPEG ? 0 : request.Compression.Level;
        // Other formats and qualities would read the cells of a neighbouring row or another way of
        // running the encoder.
        if (codecFormat >= PIXEL_FORMAT_COUNT || quality >= kQualityLevels)
            return 0.0f;
        const uint64_t rate = Get(CodecBase + outputType,
                                  CodecCell(codecFormat, quality, CodecWay(outputType, format.FrameRate, cpuCount)));
        if (rate == 0)
            return 0.0f;
        double term;
        if (outputType == STREAM_OUTPUT_JPEG)
        {
            term = pixels / (static_cast<double>(scale) * scale) / static_cast<double>(rate);
        }
        else
        {
            const double e = PixelFormatIsBayer(pixelFormat) ? 1.0 : 1.0 / scale;
            term = pixels * e * e / static_cast<double>(rate);
        }
        if (term == 0.0)
            return 0.0f;
        seconds += term;
    }

    if (!measured || !std::isfinite(seconds))
        return 0.0f;
    if (gpu)
        *gpu = onGpu;
    return static_cast<float>(seconds);
}

bool PerformanceTable::Load(const std::string& path, uint32_t version, const uint8_t* identifier, uint32_t cpuCount)
{
    if (!m_block)
        return false;
    File file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return false;
    uint32_t storedVersion = 0, storedCpuCount = 0;
    uint8_t storedIdentifier[MachineIdentifierBytes];
    if (std::fread(&storedVersion, sizeof(storedVersion), 1, file.get()) != 1 || storedVersion != version ||
        std::fread(storedIdentifier, sizeof(storedIdentifier), 1, file.get()) != 1 ||
        std::memcmp(storedIdentifier, identifier, MachineIdentifierBytes) != 0 ||
        std::fread(&storedCpuCount, sizeof(storedCpuCount), 1, file.get()) != 1 || storedCpuCount != cpuCount)
        return false;
    std::unique_ptr<uint8_t[]> table(new (std::nothrow) uint8_t[TableBytes]);
    if (!table || std::fread(table.get(), TableBytes, 1, file.get()) != 1 ||
        table[Entries * 8 + RevisionFlag] != Revision)
        return false;
    std::memcpy(m_block, table.get(), TableBytes);
    return true;
}

bool PerformanceTable::Save(const std::string& path, uint32_t version, const uint8_t* identifier,
                            uint32_t cpuCount) const
{
    if (!m_block)
        return false;
    File file(std::fopen(path.c_str(), "wb"));
    if (!file)
        return false;
    std::unique_ptr<uint8_t[]> table(new (std::nothrow) uint8_t[TableBytes]);
    if (!table)
        return false;
    for (uint32_t i = 0; i < Entries; ++i)
    {
        const uint64_t value = Get(i / EntriesPerSubTable, i % EntriesPerSubTable);
        std::memcpy(table.get() + i * 8, &value, sizeof(value));
    }
    for (uint32_t type = 0; type < RevisionFlag; ++type)
        table[Entries * 8 + type] = GpuFlag(type) ? 1 : 0;
    table[Entries * 8 + RevisionFlag] = Revision;
    return std::fwrite(&version, sizeof(version), 1, file.get()) == 1 &&
           std::fwrite(identifier, MachineIdentifierBytes, 1, file.get()) == 1 &&
           std::fwrite(&cpuCount, sizeof(cpuCount), 1, file.get()) == 1 &&
           std::fwrite(table.get(), TableBytes, 1, file.get()) == 1 && std::fflush(file.get()) == 0;
}
