// PerformanceTable: the camera stream plugin's measured throughput, and the estimate of seconds per
// frame made from it.
//
// Layout (33,808 bytes, the same in memory and in the cache file CameraStreamPerf.bin; in memory the
// fastest measurements follow it):
//   4,224 little-endian u64 entries in 16 sub-tables of 264: input pixels per second of one worker,
//   0 = not measured;
//   16 GPU flags, one byte per compression type: the plugin ran that output type self-threaded; the
//   last (there is no compression type 15) holds the table's revision instead.
// Sub-tables: 0 unpacking [level * 25 + depth], 1 mono scaling, 2 YUV planing, 3 low- and 4
// high-quality debayering [level * 25 + scale * 5 + depth], 5 + t codec of compression type t
// [pixel format * 11 + way * 3 + quality]: way 0 JPEG and the video encoders in the library's own
// pipeline, 1 and 2 the video encoders one picture at a time with and without B-frames
// (COMPRESSION_WAY). Level = log2 of the workers, scale = log2 of the scale factor, depth =
// (bits - 8) / 2.
// The video encoders' cells hold the rate of the whole path a camera's frames take to them (the
// plugin's debayering or conversion to the encoder's own input included). YUV420P, the encoders' own
// input, is measured at each quality of both; with H.264 also Mono and BayerRG at each quality and
// each path of colour (ColourPaths) at ColourLevels. FillUnmeasured adds a path's time beyond
// YUV420P's there, with a margin (a factor, or the spread of its own measurements where that is
// larger), to YUV420P's in the cells not measured, and a path of colour's in all of its cells.
// A camera's rate decides how its encoder runs (Common/CompressionPacing.h): fast cameras get the
// library's own pipeline (frame threads, look-ahead, B-frames), slower ones a picture at a time,
// which codes fewer pixels a second. Every way is measured on YUV420P at each quality; the other
// formats' cells of the slower ways add their path's time measured one picture at a time with the
// same codec (each codec measures Mono, BayerRG and each path of colour so, at ColourQuality). A
// level's constant quantiser codes a picture alike at any rate, so one measurement of a way holds for
// its rates.
// Cache file: u32 node version, the 16-byte machine identifier, u32 processor count (of the node's
// affinity mask, which the encoder cells were measured with), the table (33,832 bytes). A file of
// another version, machine, processor count or revision is measured again.
// Beside the table, and not in the file: the fastest of the measurements of each encoder cell, whose
// spread from the slowest widens a path's margin beyond its way's when the run fills the table.
//
// Threads: the benchmark thread writes cells while estimates read them from any thread; every cell
// and flag is read and written atomically (relaxed), so a reader sees each cell old or new.
#pragma once

#include <cstdint>
#include <string>

#include "ImageFormat.h"
#include "PixelFormat.h"
#include "StreamPlugin.h"

class PerformanceTable
{
public:
    static constexpr uint32_t EntriesPerSubTable = 264;
    static constexpr uint32_t SubTables = 16;
    static constexpr uint32_t Entries = EntriesPerSubTable * SubTables;
    static constexpr uint32_t GpuFlags = 16;
    // The flag byte that holds the revision of what the benchmark measures. Revision 1 measures the
    // video encoders on YUV420P, from which the formats of colour are estimated; tables of earlier
    // nodes (0 there) hold no such estimates.
    static constexpr uint32_t RevisionFlag = GpuFlags - 1;
    // Revision 2 measures the encoders on the path of each format of colour and with the camera's
    // debayering; the estimates of revision 1 took YUV420P's rate for every format of colour.
    // Revision 3 measures the encoders one picture at a time as well, and the encoders code every
    // rate alike; revision 2 estimated every camera from the library's pipeline at 1,000 fps, which
    // slower cameras do not get.
    // Revision 4 measures the encoders at a constant quantiser per level (revision 3 measured a rate
    // factor, which codes finer and costs more at some ways than others) and keeps the slower of two
    // measurements of each encoder cell.
    // Revision 5 measures H.264 on each path of colour at Low as well, and counts a path's time
    // beyond YUV420P's with a margin (one factor for every path), in every cell of a path of colour.
    // Revision 6 stores the processor count the table was measured with, widens a path's margin to
    // the spread of its own measurements where that is larger than the factor's, and never counts a
    // path of colour's time below its conversion's, measured one picture at a time.
    // Revision 7 measures H.265 one picture at a time on each path too, and counts a path's time one
    // picture at a time with the codec's own measurement and a margin of its own (OneAtATimePathMargin),
    // added to the encoder's cell with its own spread (OneAtATimeCellSpreads).
    static constexpr uint8_t Revision = 7;
    static constexpr uint32_t TableBytes = Entries * 8 + GpuFlags;
    static constexpr uint32_t MachineIdentifierBytes = 16;
    static constexpr uint32_t CacheFileBytes = 4 + MachineIdentifierBytes + 4 + TableBytes;
    static constexpr uint32_t MeasuredLevels = 4;  // 1, 2, 4 and 8 workers
    static constexpr uint32_t Scales = 5;          // 1, 2, 4, 8, 16
    static constexpr uint32_t Depths = 5;          // 8, 10, 12, 14, 16 bits

    // Sub-tables.
    static constexpr uint32_t Unpacking = 0;
    static constexpr uint32_t MonoScaling = 1;
    static constexpr uint32_t YuvPlaning = 2;
    static constexpr uint32_t DebayerLow = 3;
    static constexpr uint32_t DebayerHigh = 4;
    static constexpr uint32_t CodecBase = 5;  // + compression type

    // The paths that formats of colour take to the video encoders, one measured format each; its
    // twin (0: none) stores the same samples in another order and takes the same path.
    struct COLOUR_PATH
    {
        uint32_t measured;
        uint32_t twin;
    };
    static constexpr COLOUR_PATH ColourPaths[] = {
        {PIXEL_FORMAT_RGB, PIXEL_FORMAT_BGR},
        {PIXEL_FORMAT_RGBX, PIXEL_FORMAT_BGRX},
        {PIXEL_FORMAT_YUV411, PIXEL_FORMAT_YUV411_R},
        {PIXEL_FORMAT_YUV422, PIXEL_FORMAT_YUV422_R},
        {PIXEL_FORMAT_YUV444, 0},
        {PIXEL_FORMAT_YUV422P, 0},
        {PIXEL_FORMAT_YUV444P, 0},
        {PIXEL_FORMAT_NV12, PIXEL_FORMAT_NV21},
    };
    static constexpr uint32_t ColourPathCount = sizeof(ColourPaths) / sizeof(ColourPaths[0]);
    // The quality level (Medium) at which H.264 is measured on each path of colour in every way.
    static constexpr uint32_t ColourQuality = 1;
    // The levels at which H.264 is measured on each path of colour in the library's pipeline: Low too,
    // where the path's conversion, which the stream's one thread does before the pipeline takes the
    // picture, bounds the rate most.
    static constexpr uint32_t ColourLevels[] = {0, ColourQuality};
    // A path's time per pixel beyond YUV420P's counts at least this many times wherever it is added to
    // YUV420P's in the library's pipeline. It is the difference of two measurements, each of which
    // varies by some per cent between runs, and so varies by much more; and the path's conversion,
    // which the stream's one thread does before the pipeline takes the picture, costs more beside the
    // encoder's threads in a recording than it measured. In quiet recordings at the rates that the time
    // as measured gave, the pipeline's paths needed up to 1.47 times it (YUV444; docs/benchmarks.md).
    static constexpr double PipelinePathMargin = 1.6;
    // One picture at a time the path's work and the encoder's follow each other on the stream's
    // thread, and its time is measured so with each codec: it counts at least this many times at the
    // levels where that time holds. In quiet recordings at the rates that the time as measured gave,
    // these paths needed up to 1.35 times it (BayerRG at High with B-frames, the encoder's cell with
    // its spread counted twice; docs/benchmarks.md).
    static constexpr double MeasuredPathMargin = 1.45;
    // The margin of a path's time one picture at a time in the cells of `outputType` at `quality`:
    // MeasuredPathMargin, and PipelinePathMargin at H.265's levels other than ColourQuality, where
    // libx265's own work makes the path cost more the finer the level (NV12 at High needed 1.5 times
    // what it needed at Medium; docs/benchmarks.md).
    static double OneAtATimePathMargin(uint32_t outputType, uint32_t quality);
    // One picture at a time, the encoder's cell on YUV420P, to which every format's path is added,
    // counts the spread of its own two measurements this many times beyond the slower one. Counted
    // once, a quiet recording at the rate it gave fell 0.5 % short (YUV444, H.264 at Low with
    // B-frames); counted twice, every case held (docs/benchmarks.md).
    static constexpr double OneAtATimeCellSpreads = 2.0;
    // A path's time per pixel beyond YUV420P's is the difference of two cells, each the slower of its
    // measurements, so it can be off by what either varied: the spread of both (each cell's slower
    // measurement's time less its faster one's). The time counted is the larger of its way's margin
    // times it and it plus that spread, so a path that varied more than the margin allows gets its own
    // spread, and none gets less than its way's margin. A path measured faster than YUV420P counts no
    // time below 0 (its spread alone), and a path of colour none below its conversion's as measured
    // one picture at a time.
    struct PATH_TIME
    {
        double beyond;  // seconds per pixel beyond YUV420P's (the slower measurements); may be negative
        double spread;  // both cells' spread, seconds per pixel
        // The time counted: base = max(beyond, floor, 0), then max(base x margin, base + spread), with
        // the margin of the cells filled with it (PipelinePathMargin, OneAtATimePathMargin).
        double Counted(double floor, double margin) const;
    };

    PerformanceTable();  // zero-filled; Valid() is false when the block could not be allocated
    ~PerformanceTable();
    PerformanceTable(const PerformanceTable&) = delete;
    PerformanceTable& operator=(const PerformanceTable&) = delete;

    bool Valid() const { return m_block != nullptr; }
    const uint8_t* Bytes() const { return m_block; }

    static uint32_t UnpackingCell(uint32_t level, uint32_t depth) { return level * 25 + depth; }
    static uint32_t ProcessingCell(uint32_t level, uint32_t scale, uint32_t depth)
    {
        return level * 25 + scale * 5 + depth;
    }
    static uint32_t CodecCell(uint32_t pixelFormat, uint32_t quality) { return pixelFormat * 11 + quality; }
    // The cell of a video encoder at `quality` (0-2) run in `way` (COMPRESSION_WAY).
    static constexpr uint32_t QualitiesPerWay = 3;
    static uint32_t CodecCell(uint32_t pixelFormat, uint32_t quality, uint32_t way)
    {
        return CodecCell(pixelFormat, way * QualitiesPerWay + quality);
    }
    // The way an encoder of `outputType` runs for a camera of `frameRate` on `cpuCount` processors:
    // what the estimate reads and the benchmark measures (GetCompressionWay); JPEG's is 0.
    static uint32_t CodecWay(uint32_t outputType, float frameRate, uint32_t cpuCount);

    uint64_t Get(uint32_t subTable, uint32_t cell) const;
    void Set(uint32_t subTable, uint32_t cell, uint64_t value);
    bool GpuFlag(uint32_t compressionType) const;
    void SetGpuFlag(uint32_t compressionType);

    // The fastest of a cell's measurements (the cell itself keeps the slowest), for the run's margins
    // only: not stored. Fastest gives the cell's value where no other was set.
    uint64_t Fastest(uint32_t subTable, uint32_t cell) const;
    void SetFastest(uint32_t subTable, uint32_t cell, uint64_t value);

    // Fills the cells the benchmark does not measure from measured ones: the high-quality debayering
    // at other scales and depths, JPEG of the layouts the stages make, and the video encoders' cells
    // of each path. A path's time per pixel beyond YUV420P's, wherever it is added to YUV420P's,
    // counts as PATH_TIME::Counted (its way's margin times, or with its own spread where that is
    // larger). Mono's and Bayer's cells with H.265 add their H.264 time at ColourQuality. Every cell of
    // a path of colour, measured or not, adds its time measured with H.264 at that level where it was
    // (ColourLevels), else the largest measured, and never less than its conversion's measured one
    // picture at a time. The other Bayer orders take BayerRG's rates, a twin its path's. A path the
    // plugin refused (its cells 0) gets no estimate.
    // In each way one picture at a time, every format but YUV420P adds its path's time measured one
    // picture at a time with the same codec (without B-frames at ColourQuality; with H.265 at least its
    // time with H.264), with its margin (OneAtATimePathMargin), to YUV420P's measured in that way, codec
    // and quality, whose own spread counts OneAtATimeCellSpreads times (YUV420P's cells count that
    // alone); no such cell is faster than the same format's in the library's pipeline, and a path not
    // measured so has none.
    void FillUnmeasured();

    // Seconds per frame of one stream for input F and request P with `streams` streams at once on
    // `cpuCount` processors; 0 = no estimate. A video encoder's cells are those of the way it runs at
    // F's frame rate (CodecWay). The smallest normal float for a pass-through of a
    // compressed input. *gpu (when given) receives the GPU flag of P's output type.
    float Estimate(const IMAGE_FORMAT& format, const CAMERA_STREAM_PARAMETERS& request, uint32_t streams,
                   uint32_t cpuCount, bool* gpu) const;

    // Reads the cache file; true (and the table replaced) only when version, identifier and processor
    // count match and the whole table is there, of this revision.
    bool Load(const std::string& path, uint32_t version, const uint8_t* identifier, uint32_t cpuCount);
    // Writes the cache file from scratch, for a table measured on `cpuCount` processors.
    bool Save(const std::string& path, uint32_t version, const uint8_t* identifier, uint32_t cpuCount) const;

private:
    uint64_t* Cells() const { return reinterpret_cast<uint64_t*>(m_block); }
    uint8_t* Flags() const { return m_block + Entries * 8; }
    uint64_t* FastestCells() const { return reinterpret_cast<uint64_t*>(m_block + TableBytes); }
    void Copy(uint32_t subTable, uint32_t from, uint32_t to);
    // The time of the path in `pathCell` beyond YUV420P's in `yuvCell`, both of `subTable`; false when
    // either was not measured.
    bool PathTimeOf(uint32_t subTable, uint32_t pathCell, uint32_t yuvCell, PATH_TIME* time) const;
    void SetPath(uint32_t type, const COLOUR_PATH& path, uint32_t quality, uint64_t rate);
    // The steps of FillUnmeasured.
    void FillProcessingAndJpeg();
    void FillMonoAndBayerH265();
    void FillColourPaths();
    void FillOneAtATime();

    uint8_t* m_block;  // the table (TableBytes), then the fastest measurements (Entries cells)
};

// The 16 bytes that /etc/machine-id spells in hex (or /var/lib/dbus/machine-id); zeros when neither
// can be read. Stable across restarts of the same machine.
void ReadMachineIdentifier(uint8_t* identifier);

// log2(value) rounded to the nearest integer, halves away from zero; value >= 1.
uint32_t RoundedLog2(uint32_t value);
