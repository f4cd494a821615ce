// Compressed recordings at the rate the node accepts: whether a camera that the processing estimate
// accepts for H.264 or H.265 records without losing frames, for every format a camera records in
// colour (and Mono and Bayer), on the node's own path: the test capture plugin's "steady" camera
// (frames on the clock, the processing benchmark's picture content, a frame lost when no buffer is
// free) through the capture manager, the camera's compression stream of libstream_ref and the
// recording writer.
//
//   compression_bench <directory> [--seconds S] [--formats Mono,RGBX,...] [--codecs h264,h265]
//                     [--levels 0,1,2] [--size WxH] [--cache CameraStreamPerf.bin] [--at-yuv420p-rate]
//       First the node's processing benchmark as at a node's first start (AcqNode i1 b, its time, its
//       peak resident memory and the encoders' lines it logs), or the cache file given. Then, per
//       format, codec and level, one recording of --seconds (30) at the highest frame rate whose
//       compression capability the node publishes as possible (1, not "over capacity"), by a camera
//       of --size (2048x2048, the benchmark's frames): the highest rate that the cell of the way the
//       encoder runs at that rate allows. With --at-yuv420p-rate each case is also
//       recorded at the rate the YUV420P measurement gives, which nodes before the measurement of
//       each path of colour accepted for every format of colour.
//   compression_bench record <directory> <program data> <format> <codec> <level> <width> <height>
//                     <seconds> <accepted|yuv420p>
//       One recording, in a process of its own (the node's globals are made once per process).
//
// Every line of figures starts with "figure:" and carries the machine's 1-minute load. A recording
// lost frames where lost > 0; lost-while-recording leaves out the frames the stop abandons (still
// queued for the encoder when the stop gives up waiting for it, counted lost too). The backlog is the
// frames the node holds (waiting for the encoder or the writer) out of the camera's pool: a recording
// that keeps up holds it level, one that does not grows it (backlog-growth-per-s, from the fifth
// second to the stop) until the pool runs dry. The encoder runs the way the camera's rate gives it
// (GetCompressionPacing: the library's pipeline, or one picture at a time with or without B-frames),
// each of which the processing benchmark measures. A rate below the steady camera's 1 fps is
// reported, not recorded.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "BenchNode.h"
#include "Common/CompressionPacing.h"
#include "Node/Capture/Camera.h"
#include "Node/Capture/Capture.h"
#include "Node/Globals.h"
#include "Node/Storage/Container/MediaContainer.h"
#include "Node/Streamer/PerformanceTable.h"
#include "Node/Streamer/Streamer.h"
#include "PixelFormat.h"
#include "TelemetryRecords.h"

namespace
{

namespace fs = std::filesystem;
using bench::Clock;
using bench::Fail;
using bench::Seconds;

constexpr uint32_t kLevelGiven = 2;
constexpr const char* kLevelNames[3] = {"Low", "Medium", "High"};
// Below the accepted rate by this share, so that rounding keeps the capability "possible".
constexpr double kRateMargin = 1e-4;
// The steady camera's slowest rate (its table's minimum; the test plugin paces no slower).
constexpr double kSlowestRate = 1.0;

// The formats a recording is compressed from, with their bits per pixel at 8 bits a sample.
struct RECORDED_FORMAT
{
    uint32_t pixelFormat;
    uint32_t bitsPerPixel;
};
constexpr RECORDED_FORMAT kFormats[] = {
    {PIXEL_FORMAT_MONO, 8},     {PIXEL_FORMAT_BAYER_RG, 8},  {PIXEL_FORMAT_RGB, 24},    {PIXEL_FORMAT_BGR, 24},
    {PIXEL_FORMAT_RGBX, 32},    {PIXEL_FORMAT_BGRX, 32},     {PIXEL_FORMAT_YUV411, 12}, {PIXEL_FORMAT_YUV411_R, 12},
    {PIXEL_FORMAT_YUV422, 16},  {PIXEL_FORMAT_YUV422_R, 16}, {PIXEL_FORMAT_YUV444, 24}, {PIXEL_FORMAT_YUV420P, 12},
    {PIXEL_FORMAT_YUV422P, 16}, {PIXEL_FORMAT_YUV444P, 24},  {PIXEL_FORMAT_NV12, 12},   {PIXEL_FORMAT_NV21, 12},
};

const RECORDED_FORMAT* FindFormat(const std::string& name)
{
    for (const RECORDED_FORMAT& format : kFormats)
        if (name == PixelFormatName(format.pixelFormat))
            return &format;
    return nullptr;
}

std::vector<std::string> Split(const std::string& text)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

// The steady camera's feature table: the format's image at 8 bits a sample, as camctl_test reads it.
std::string FeatureTable(const RECORDED_FORMAT& format, uint32_t width, uint32_t height)
{
    const uint64_t payload = uint64_t(width) * height * format.bitsPerPixel / 8;
    std::ostringstream table;
    table << "category Root\n"
          << "string DeviceVendorName category=Root access=RO value=\"TestVendor Inc\"\n"
          << "string DeviceModelName category=Root access=RO value=\"Steady\"\n"
          << "int Width category=Root access=RO value=" << width << "\n"
          << "int Height category=Root access=RO value=" << height << "\n"
          << "int PayloadSize category=Root access=RO value=" << payload << "\n"
          << "int _PIXEL_FORMAT_ category=Root access=RO value=" << format.pixelFormat << "\n"
          << "int _PIXEL_SIZE_ category=Root access=RO value=" << format.bitsPerPixel << "\n"
          << "int _COMPONENT_SIZE_ category=Root access=RO value=8\n"
          << "float AcquisitionFrameRate category=Root value=10 min=1 max=100000\n"
          << "float ExposureTime category=Root value=1000 min=1 max=1000000\n"
          << "enum AcquisitionMode category=Root value=Continuous entries=\"Continuous=0,SingleFrame=1\"\n";
    return table.str();
}

COMPRESSION_SETTINGS Settings(uint8_t type, uint32_t level)
{
    COMPRESSION_SETTINGS settings{};
    settings.type = type;
    settings.flags = kLevelGiven;
    settings.level = level;
    return settings;
}

// The camera's compression load at its current rate, and whether it counts against a GPU (the
// plugin's self-threaded encoders) or the processors.
float Load(Camera* camera, const COMPRESSION_SETTINGS& settings, bool* gpu)
{
    COMPRESSION_SETTINGS probe = settings;
    return camera->GetCompressionPerf(&probe, gpu);
}

// The frames the node holds out of the camera's pool.
uint32_t Backlog(Device* device)
{
    const int32_t withPlugin = device->GetBuffersWithPlugin();
    return device->GetBufferCount() > uint32_t(std::max(withPlugin, 0)) ? device->GetBufferCount() - withPlugin : 0;
}

// The highest rate accepted for a self-threaded encoder, whose cell is the whole estimate: the rate
// decides how the encoder runs, and so the estimate (PerformanceTable::CodecWay), so it is the
// highest that its own way's cell allows, searched down from the fastest way's in steps of a
// thousandth.
double HighestAcceptedRate(const PerformanceTable& table, const RECORDED_FORMAT& format, uint8_t type, uint32_t level,
                           uint32_t width, uint32_t height, double capacity)
{
    const double pixels = double(width) * height;
    const auto rateOf = [&](uint32_t way) {
        const uint64_t cell =
            table.Get(PerformanceTable::CodecBase + type, PerformanceTable::CodecCell(format.pixelFormat, level, way));
        return capacity * double(cell) / pixels * (1.0 - kRateMargin);
    };
    const auto wayAt = [&](double rate) {
        return PerformanceTable::CodecWay(type, static_cast<float>(rate), g_uiCPUCount);
    };
    double fps = 0.0;
    for (uint32_t way = 0; way < COMPRESSION_WAY_COUNT; ++way)
        fps = std::max(fps, rateOf(way));
    while (fps >= kSlowestRate && fps > rateOf(wayAt(fps)))
        fps *= 0.999;
    return fps;
}

// What the backlog did while the camera recorded.
struct BACKLOG_TRACE
{
    uint32_t peak = 0;
    uint32_t atFive = 0;  // at the fifth second
    uint32_t atStop = 0;
    std::string everyFive;  // every fifth second, comma-separated
    double elapsed = 0;     // seconds from the start of the watch to its end
};

// Watches the backlog for `seconds` or until the node stops recording by itself.
BACKLOG_TRACE WatchBacklog(Camera* camera, double seconds)
{
    BACKLOG_TRACE trace;
    const auto start = Clock::now();
    // The backlog from the fifth second on (the encoder's own pipeline filled by then): its growth
    // per second says whether the encoder keeps up, whatever the pool leaves it to fall behind.
    for (uint32_t second = 1; Seconds(start) < seconds && g_pStatus->GetState() == RECORDING; ++second)
    {
        // Sampled often: the backlog moves by a group of pictures at a time.
        while (Seconds(start) < second && g_pStatus->GetState() == RECORDING)
        {
            trace.peak = std::max(trace.peak, Backlog(camera));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (second == 5)
            trace.atFive = Backlog(camera);
        if (second % 5 == 0)
            trace.everyFive += (trace.everyFive.empty() ? "" : ",") + std::to_string(Backlog(camera));
    }
    trace.atStop = Backlog(camera);
    trace.elapsed = Seconds(start);
    return trace;
}

int Record(const fs::path& directory, const fs::path& programData, const RECORDED_FORMAT& format, uint8_t type,
           uint32_t level, uint32_t width, uint32_t height, double seconds, bool atYuv420pRate)
{
    bench::BENCH_NODE_SETUP setup;
    setup.plugin = "grab_test";
    setup.model = "steady";
    setup.streamPlugin = "stream_ref";
    setup.programData = programData;
    setup.configFiles["TestCameras/steady.features"] = FeatureTable(format, width, height);
    bench::Node node(directory, setup);
    auto* camera = dynamic_cast<Camera*>(node.devices[0]);
    if (!camera)
        Fail("the camera is a placeholder");
    const PerformanceTable* table = g_Streamer.GetPerformanceTable();
    if (!table)
        Fail("no performance table");

    const COMPRESSION_SETTINGS settings = Settings(type, level);
    bool gpu = false;
    const double rateBefore = camera->GetImageFormat().FrameRate;
    const double loadBefore = Load(camera, settings, &gpu);
    if (!(loadBefore > 0.0))
        Fail(std::string("no estimate for ") + PixelFormatName(format.pixelFormat));
    // The capability turns "over capacity" beyond one GPU, or beyond the processors.
    const double capacity = gpu ? 1.0 : double(g_uiCPUCount);
    double fps = gpu ? HighestAcceptedRate(*table, format, type, level, width, height, capacity)
                     : capacity / (loadBefore / rateBefore) * (1.0 - kRateMargin);
    const uint64_t yuv =
        table->Get(PerformanceTable::CodecBase + type, PerformanceTable::CodecCell(PIXEL_FORMAT_YUV420P, level));
    const double yuvFps = yuv ? capacity * double(yuv) / (double(width) * height) * (1.0 - kRateMargin) : 0.0;
    if (atYuv420pRate)
        fps = yuvFps;
    const char* name = PixelFormatName(format.pixelFormat);
    const char* codec = type == COMPRESSION_TYPE_H264 ? "H.264" : "H.265";
    if (fps < kSlowestRate)
    {
        std::printf("figure: format=%s codec=%s level=%s size=%ux%u rate=%s fps=%.2f not recorded: below the "
                    "camera's %.0f fps machine-load=%.1f\n",
                    name, codec, kLevelNames[level], width, height, atYuv420pRate ? "yuv420p" : "accepted", fps,
                    kSlowestRate, bench::Load());
        return 0;
    }
    // camctl_test takes the rate only with its exposure (a pair), and the node sends a parameter of
    // its own alone: the rate goes to the camera directly, the node reads it and computes its
    // compression capabilities again, as its deferred apply does.
    const double exposure = camera->GetImageFormat().Exposure;
    node.SetPluginParameters({{SEMANTIC_FRAME_RATE, LongDouble(fps)}, {SEMANTIC_EXPOSURE, LongDouble(exposure)}});
    if (!camera->ReadMainParameters())
        Fail("the camera's format is not readable");
    g_Capture.UpdateCompressionCaps(CAPTURE_DEVICE_TYPE__CAMERA);
    fps = camera->GetImageFormat().FrameRate;
    const double load = Load(camera, settings, &gpu);
    const uint8_t capability = g_pStatus->GetCompression(type - COMPRESSION_TYPE_JPEG, level);
    constexpr const char* kWayNames[COMPRESSION_WAY_COUNT] = {"library-pipeline", "picture-at-a-time-with-b-frames",
                                                              "picture-at-a-time"};
    const uint32_t way = PerformanceTable::CodecWay(type, static_cast<float>(fps), g_uiCPUCount);
    std::printf("figure: format=%s codec=%s level=%s size=%ux%u rate=%s fps=%.2f load=%.3f capability=%u "
                "yuv420p-fps=%.2f encoder=%s pool-frames=%u frame-accumulation=%u machine-load=%.1f\n",
                name, codec, kLevelNames[level], width, height, atYuv420pRate ? "yuv420p" : "accepted", fps, load,
                capability, yuvFps, kWayNames[way], camera->GetBufferCount(), camera->GetFrameAccumulation(),
                bench::Load());
    std::fflush(stdout);

    MEDIA_FORMAT media{};
    media.compression = settings;
    node.StartRecording(media);
    const BACKLOG_TRACE backlog = WatchBacklog(camera, seconds);
    // Frames lost while recording, apart from those the stop abandons (still queued for the encoder
    // when the stop gives up waiting for it).
    uint64_t lostWhileRecording = 0;
    camera->GetTelemetry(nullptr, nullptr, &lostWhileRecording, nullptr, nullptr);
    const bool stoppedItself = !node.StopRecording();
    uint64_t delivered = 0, lost = 0, written = 0;
    camera->GetTelemetry(nullptr, &delivered, &lost, &written, nullptr);
    node.DeleteRecording();
    const double growth =
        backlog.elapsed > 5.0 ? (double(backlog.atStop) - double(backlog.atFive)) / (backlog.elapsed - 5.0) : 0.0;
    std::printf("figure: format=%s codec=%s level=%s rate=%s fps=%.2f seconds=%.1f delivered=%" PRIu64
                " written=%" PRIu64 " lost-while-recording=%s lost=%s backlog-every-5s=%s backlog-at-stop=%u "
                "peak-backlog=%u backlog-growth-per-s=%.2f pool-frames=%u machine-load=%.1f%s\n",
                name, codec, kLevelNames[level], atYuv420pRate ? "yuv420p" : "accepted", fps, backlog.elapsed,
                delivered, written, TelemetryLostFramesText(lostWhileRecording).c_str(),
                TelemetryLostFramesText(lost).c_str(), backlog.everyFive.c_str(), backlog.atStop, backlog.peak, growth,
                camera->GetBufferCount(), bench::Load(), stoppedItself ? " stopped-itself=1" : "");
    return 0;
}

// Runs a program to its end with ACQ_PROGRAM_DATA set, its output into `output`; the exit code (-1
// when it did not end normally) and its peak resident memory in kB.
int Run(const std::vector<std::string>& arguments, const fs::path& programData, const fs::path& output,
        long* peakKilobytes)
{
    const pid_t pid = fork();
    if (pid < 0)
        Fail("fork failed");
    if (pid == 0)
    {
        setenv("ACQ_PROGRAM_DATA", programData.c_str(), 1);
        if (!output.empty() && !std::freopen(output.c_str(), "w", stdout))
            _exit(126);
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage
    {};
    if (wait4(pid, &status, 0, &usage) != pid)
        return -1;
    if (peakKilobytes)
        *peakKilobytes = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Lines(const fs::path& file, const std::string& prefix)
{
    std::ifstream in(file);
    std::string lines;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            lines += "  " + line + "\n";
    return lines;
}

int Main(int argc, char** argv)
{
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path directory = argv[1];
    double seconds = 30;
    std::vector<std::string> formats, codecs = {"h264", "h265"}, levels = {"0", "1", "2"};
    for (const RECORDED_FORMAT& format : kFormats)
        formats.push_back(PixelFormatName(format.pixelFormat));
    uint32_t width = 2048, height = 2048;
    fs::path cache;
    bool atYuv420pRate = false;
    for (int i = 2; i < argc; ++i)
    {
        const std::string option = argv[i];
        const bool valued = i + 1 < argc;
        if (option == "--seconds" && valued)
            seconds = std::stod(argv[++i]);
        else if (option == "--formats" && valued)
            formats = Split(argv[++i]);
        else if (option == "--codecs" && valued)
            codecs = Split(argv[++i]);
        else if (option == "--levels" && valued)
            levels = Split(argv[++i]);
        else if (option == "--size" && valued && std::sscanf(argv[i + 1], "%ux%u", &width, &height) == 2)
            ++i;
        else if (option == "--cache" && valued)
            cache = argv[++i];
        else if (option == "--at-yuv420p-rate")
            atYuv420pRate = true;
        else
            Fail("unknown option " + option);
    }
    for (const std::string& format : formats)
        if (!FindFormat(format))
            Fail("unknown format " + format);

    fs::create_directories(directory);
    const fs::path work = directory / ("compression-bench." + std::to_string(getpid()));
    const fs::path programData = work / "program-data";
    const fs::path config = programData / "Velt/Config/Server";
    fs::create_directories(config);
    fs::create_directories(programData / "Velt/Log/Server");
    std::printf("machine: nproc %u, load %.1f, directory %s\n", std::thread::hardware_concurrency(), bench::Load(),
                work.c_str());
    if (!cache.empty())
    {
        fs::copy_file(cache, config / "CameraStreamPerf.bin");
        std::printf("figure: benchmark=cache file %s\n", cache.c_str());
    }
    else
    {
        // The node's first start: the processing benchmark in its own process, as AcqNode runs it.
        bench::WriteText(config / "global.cfg",
                         "ClusterName = \"Bench\"\nNodeCount = 1\nCamerasConnectedToNode1 = 0\n");
        bench::WriteText(config / "local.cfg", "NodeID = 1\nCameraStreamPluginName = \"stream_ref\"\n");
        const double loadBefore = bench::Load();
        const auto start = Clock::now();
        long peak = 0;
        const fs::path output = work / "benchmark.out";
        const int code = Run({(self.parent_path() / "AcqNode").string(), "i1", "b"}, programData, output, &peak);
        std::printf("figure: benchmark=AcqNode i1 b exit=%d seconds=%.1f peak-resident-kB=%ld machine-load=%.1f-%.1f\n",
                    code, Seconds(start), peak, loadBefore, bench::Load());
        std::printf("%s", Lines(output, "H.26").c_str());
        if (code != 1 || !fs::exists(config / "CameraStreamPerf.bin"))
            Fail("the processing benchmark did not finish");
    }
    std::fflush(stdout);

    int failures = 0;
    for (const std::string& format : formats)
        for (const std::string& codec : codecs)
            for (const std::string& level : levels)
                for (const bool yuvRate : {false, true})
                {
                    if (yuvRate && !atYuv420pRate)
                        continue;
                    const std::vector<std::string> arguments = {self.string(),
                                                                "record",
                                                                (work / "case").string(),
                                                                programData.string(),
                                                                format,
                                                                codec,
                                                                level,
                                                                std::to_string(width),
                                                                std::to_string(height),
                                                                std::to_string(seconds),
                                                                yuvRate ? "yuv420p" : "accepted"};
                    if (Run(arguments, programData, "", nullptr) != 0)
                    {
                        std::printf("figure: format=%s codec=%s level=%s failed\n", format.c_str(), codec.c_str(),
                                    level.c_str());
                        ++failures;
                    }
                    std::fflush(stdout);
                }
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 11 && std::string(argv[1]) == "record")
    {
        const RECORDED_FORMAT* format = FindFormat(argv[4]);
        const std::string codec = argv[5];
        const uint32_t level = static_cast<uint32_t>(std::stoul(argv[6]));
        if (!format || (codec != "h264" && codec != "h265") || level > 2)
            Fail("bad case");
        return Record(argv[2], argv[3], *format, codec == "h264" ? COMPRESSION_TYPE_H264 : COMPRESSION_TYPE_H265, level,
                      static_cast<uint32_t>(std::stoul(argv[7])), static_cast<uint32_t>(std::stoul(argv[8])),
                      std::stod(argv[9]), std::string(argv[10]) == "yuv420p");
    }
    if (argc >= 2 && argv[1][0] != '-')
        return Main(argc, argv);
    std::fprintf(stderr,
                 "usage: %s <directory> [--seconds S] [--formats Mono,RGBX,...] [--codecs h264,h265] [--levels 0,1,2]\n"
                 "       [--size WxH] [--cache CameraStreamPerf.bin] [--at-yuv420p-rate]\n",
                 argv[0]);
    return 2;
}
