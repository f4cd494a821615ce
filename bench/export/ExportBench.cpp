// How the export scales with the cores: exports of 2048 x 2048 Mono8 and BayerRG8 recordings to
// PNG, TIFF and JPEG (the node's direct pipeline), with one core and one worker (every thread of the
// process pinned to one core, as taskset -a does, and the node's CPU count 1) beside all cores and all
// workers (the node's CPU count the cores of this process). Each configuration runs in alternated
// pairs (the order flipped each pair). Of every export three figures: the set-up (from the request to
// the first file written), the steady rate (frames per second from the file at a quarter of the
// frames to the last) and the whole job's rate, and the rate of its first 64 files from the request (a 64-frame
// export's whole rate but for the job's end). Printed are the medians and the median per-pair ratios
// all / (cores x one) of the steady, the whole and the first-64 rates, with the load before and after
// each pair. Beside
// them, measured in the same run, what bounds a row: its stream alone (the export's conversion and
// encoding on frames in memory, no reading, no files) on one core and on all, whose ratio is what the
// cores give to that work; and for a row that moves many bytes, the export's bytes read and written
// per second against memcpy on all cores and fio writing the same files the same way (buffered, one
// job per core) into the export's directory.
// Goals: steady ratio 0.8 or more; whole-job ratio of a 64-frame export 0.6 or more.
//
//   export_bench [pairs [frames]]   pairs per configuration (default 3), frames per export (default
//                                   256); the figures on standard output, the node's log on standard
//                                   error
#include <poll.h>
#include <sys/inotify.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ExportTestSupport.h"
#include "PixelFormat.h"
#include "bench/BenchFigures.h"

namespace
{

using namespace exporttest;
using Clock = std::chrono::steady_clock;

// The figures' stream: the node's log writes to standard output, which main sends elsewhere.
std::FILE* g_figures = stdout;

uint32_t g_frames = 256;
constexpr uint32_t kSide = 2048;
constexpr double kSteadyGoal = 0.8;
constexpr double kWholeGoal = 0.6;  // of a 64-frame export
constexpr uint64_t kWholeFrames = 64;

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// When the export's files were closed after writing: the first, the quarter mark's (the steady rate
// is taken from there), the 64th and the last, seen through inotify on the frames directory (made
// before the export starts), on a thread of its own.
class FileWatch
{
public:
    FileWatch(const fs::path& directory, uint64_t quarter) : m_quarter(std::max<uint64_t>(1, quarter))
    {
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0 && inotify_add_watch(m_fd, directory.c_str(), IN_CLOSE_WRITE) >= 0)
            m_thread = std::thread([this] { Watch(); });
    }
    ~FileWatch()
    {
        Finish();
        if (m_fd >= 0)
            close(m_fd);
    }
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // Stops watching after the events already queued.
    void Finish()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    uint64_t Files() const { return m_files; }
    Clock::time_point First() const { return m_first; }
    Clock::time_point Last() const { return m_last; }
    // When the 64th file was closed (files below 64: never set).
    Clock::time_point AtWholeFrames() const { return m_atWholeFrames; }
    // When the quarter mark's file was closed, and which file that was.
    Clock::time_point AtQuarter() const { return m_atQuarter; }
    uint64_t Quarter() const { return m_quarter; }

private:
    void Watch()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;)
        {
            const bool stopping = m_stop.load();
            pollfd ready{m_fd, POLLIN, 0};
            poll(&ready, 1, stopping ? 0 : 20);
            const ssize_t got = read(m_fd, buffer, sizeof(buffer));
            const Clock::time_point now = Clock::now();
            for (ssize_t at = 0; got > 0 && at < got;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_CLOSE_WRITE)
                {
                    if (m_files++ == 0)
                        m_first = now;
                    if (m_files == kWholeFrames)
                        m_atWholeFrames = now;
                    if (m_files == m_quarter)
                        m_atQuarter = now;
                    m_last = now;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            if (stopping && got <= 0)
                return;
        }
    }
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    uint64_t m_files = 0;
    const uint64_t m_quarter;
    Clock::time_point m_first{}, m_last{}, m_atWholeFrames{}, m_atQuarter{};
};

// Bytes per second that memcpy moves (counted once) on `threads` threads, each copying frames of
// `bytes` for a quarter of a second from 16 frames of its own to 16 others in turn, as an export
// goes round its 16 read buffers: from memory, not from the caches.
double MemcpyBytesPerSecond(uint32_t threads, size_t bytes)
{
    constexpr size_t kFrames = 16;
    std::vector<std::thread> copiers;
    std::vector<double> rates(threads);
    for (uint32_t t = 0; t < threads; ++t)
        copiers.emplace_back([&, t] {
            std::vector<uint8_t> from(kFrames * bytes, 0x5A), to(kFrames * bytes, 0);
            const Clock::time_point start = Clock::now();
            uint64_t copies = 0;
            while (Seconds(start) < 0.25)
            {
                const size_t frame = copies % kFrames;
                std::memcpy(to.data() + frame * bytes, from.data() + (kFrames - 1 - frame) * bytes, bytes);
                ++copies;
            }
            rates[t] = static_cast<double>(copies) * bytes / Seconds(start);
        });
    for (std::thread& copier : copiers)
        copier.join();
    double sum = 0;
    for (double rate : rates)
        sum += rate;
    return sum;
}

// True when an executable `name` lies in a folder of PATH: without fio its column must say so rather
// than show a rate of 0.
bool OnPath(const char* name)
{
    const char* path = std::getenv("PATH");
    for (std::string rest = path ? path : ""; !rest.empty();)
    {
        const size_t colon = rest.find(':');
        const std::string folder = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        if (!folder.empty() && access((fs::path(folder) / name).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

const bool g_fioInstalled = OnPath("fio");

// fio writing `files` files of `bytes` each as the export's writers do (buffered psync writes of
// whole files, one job per core), into `directory`, over and over for two seconds (a few files would
// measure fio's start); bytes per second, 0 when fio failed.
double FioBytesPerSecond(const fs::path& directory, uint32_t jobs, uint64_t files, uint64_t bytes)
{
    fs::create_directories(directory);
    sync();
    const uint64_t perJob = std::max<uint64_t>(1, files / jobs);
    const uint64_t block = std::min<uint64_t>(bytes, 1 << 20);
    char command[1024];
    std::snprintf(command, sizeof(command),
                  "fio --name=export --directory=%s --rw=write --bs=%llu --filesize=%llu --nrfiles=%llu "
                  "--file_service_type=sequential --numjobs=%u --ioengine=psync --fallocate=none --end_fsync=0 "
                  "--time_based --runtime=2 "
                  "--group_reporting --output-format=json 2>/dev/null",
                  directory.c_str(), static_cast<unsigned long long>(block), static_cast<unsigned long long>(bytes),
                  static_cast<unsigned long long>(perJob), jobs);
    std::string output;
    if (std::FILE* pipe = popen(command, "r"))
    {
        char chunk[4096];
        size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0)
            output.append(chunk, got);
        pclose(pipe);
    }
    fs::remove_all(directory);
    // The write section's figures (not the job option "rw" : "write").
    const size_t write = output.find("\"write\" : {");
    const size_t field = write == std::string::npos ? write : output.find("\"bw_bytes\"", write);
    if (field == std::string::npos)
        return 0;
    const size_t colon = output.find(':', field);
    return colon == std::string::npos ? 0 : std::strtod(output.c_str() + colon + 1, nullptr);
}

// The row's stream alone: per thread a synchronous stream with the export's parameters, fed from
// memory with frames filled as the recording's, no reading and no files. Run on one thread pinned to
// `core` and on one thread per core (`threads`), each for half a second after one frame of
// warm-up; frames per second of all threads together, 0 when the stream was refused. What all cores
// give to a row's conversion and encoding beside one core bounds what its export can reach.
double StreamFramesPerSecond(const IMAGE_FORMAT& format, const CAMERA_STREAM_PARAMETERS& parameters, uint32_t threads,
                             int core)
{
    std::atomic<uint32_t> ready{0};
    std::atomic<bool> go{false}, refused{false};
    std::vector<uint64_t> counts(threads, 0);
    std::vector<double> seconds(threads, 0);
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            if (core >= 0)
            {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(core, &one);
                sched_setaffinity(0, sizeof(one), &one);
            }
            IMAGE_FORMAT ownFormat = format;
            CAMERA_STREAM_PARAMETERS ownParameters = parameters;
            std::unique_ptr<MTStream> stream = SynchronousStream(&ownFormat, &ownParameters);
            const bool usable = stream != nullptr;
            // Frames as the recording's.
            const uint32_t bytes = format.Width * format.Height * format.PixelSize / 8;
            std::vector<std::uint8_t> frames[4];
            for (uint64_t f = 0; f < std::size(frames); ++f)
                frames[f] = PatternFrame(f, bytes);
            auto process = [&](uint64_t number) {
                FRAME_DESC input;
                input.data = frames[number % std::size(frames)].data();
                input.frameSize = input.paddedFrameSize = bytes;
                input.framesInBuffer = 1;
                input.frameNumber = number;
                input.timestamp = number * 10000;
                FRAME_DESC* output = nullptr;
                const bool processed = stream->Process(&input, &output);
                if (output)
                    stream->ReleaseOutput(output);
                return processed;
            };
            if (!usable || !process(0))
                refused = true;
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            const Clock::time_point start = Clock::now();
            uint64_t number = 1;
            while (!refused.load() && Seconds(start) < 0.5)
                if (!process(number++))
                    refused = true;
            seconds[t] = Seconds(start);
            counts[t] = number - 1;
            MTStream::Destroy(stream);
        });
    while (ready.load() < threads)
        std::this_thread::yield();
    go = true;
    for (std::thread& worker : workers)
        worker.join();
    if (refused.load())
        return 0;
    double rate = 0;
    for (uint32_t t = 0; t < threads; ++t)
        rate += seconds[t] > 0 ? counts[t] / seconds[t] : 0;
    return rate;
}

// Every thread of the process on one core while it lives (threads started meanwhile inherit it), as
// taskset -a -c <core> does; the process's own mask again afterwards.
class OneCore
{
public:
    explicit OneCore(int core)
    {
        sched_getaffinity(0, sizeof(m_saved), &m_saved);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        ForEachThread([&](pid_t tid) { sched_setaffinity(tid, sizeof(one), &one); });
    }
    ~OneCore()
    {
        ForEachThread([&](pid_t tid) { sched_setaffinity(tid, sizeof(m_saved), &m_saved); });
    }
    OneCore(const OneCore&) = delete;
    OneCore& operator=(const OneCore&) = delete;

private:
    template <typename Visit>
    static void ForEachThread(Visit visit)
    {
        for (const auto& entry : fs::directory_iterator("/proc/self/task"))
            visit(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    cpu_set_t m_saved;
};

// One export's figures; all 0 when it failed.
struct Timed
{
    double setup = 0;   // seconds from the request to the first file written
    double steady = 0;  // frames per second from the file at a quarter of the frames to the last
    double whole = 0;   // frames per second of the whole job
    // Frames per second of the job's first 64 frames from the request (its set-up included): a
    // 64-frame export's whole rate but for the job's end (the writers joined, the files closed).
    double first64 = 0;
};

class ExportBench : public ExportFixture
{
public:
    void TestBody() override {}

    // The whole run; false when the set-up or an export failed.
    bool Run(int pairs)
    {
        cpu_set_t allowed;
        sched_getaffinity(0, sizeof(allowed), &allowed);
        m_cores = static_cast<uint32_t>(CPU_COUNT(&allowed));
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
            if (CPU_ISSET(cpu, &allowed))
            {
                m_core = cpu;
                break;
            }
        SetUp();
        if (HasFatalFailure())
            return false;
        std::fprintf(g_figures,
                     "export of %u frames of %u x %u; %u cores (one-core runs on core %d); %d alternated pairs each\n",
                     g_frames, kSide, kSide, m_cores, m_core, pairs);
        m_memcpy = MemcpyBytesPerSecond(m_cores, size_t(kSide) * kSide);
        std::fprintf(
            g_figures,
            "memcpy on all cores (%u threads, 4 MiB frames, 64 MiB each way per thread): %.2f GB/s, load %.2f\n",
            m_cores, m_memcpy * 1e-9, bench::Load());
        // The cores need not be equal (a virtual machine's may share theirs with other work): the
        // stream of Mono8 -> JPEG alone on each core in turn.
        {
            IMAGE_FORMAT format;
            CAMERA_STREAM_PARAMETERS parameters;
            StreamOf(PIXEL_FORMAT_MONO, EXPORT_CONTAINER_JPG, &format, &parameters);
            std::fprintf(g_figures, "Mono8 -> jpg stream alone, frames/s on each core:");
            double sum = 0, pinned = 0;
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                if (CPU_ISSET(cpu, &allowed))
                {
                    const double rate = StreamFramesPerSecond(format, parameters, 1, cpu);
                    std::fprintf(g_figures, " %d:%.0f", cpu, rate);
                    sum += rate;
                    pinned = cpu == m_core ? rate : pinned;
                }
            // Above 1: the one-core runs' core is slower than the cores' mean, and cores x one core
            // understates what all cores can do.
            std::fprintf(g_figures, "; their sum over cores x core %d: %.2f, load %.2f\n", m_core,
                         pinned > 0 ? sum / (m_cores * pinned) : 0.0, bench::Load());
        }
        std::fprintf(g_figures, "%-16s %9s %9s %9s %9s %9s %7s %7s %7s %7s %7s %9s %7s %7s %9s %9s %7s %11s\n",
                     "recording -> file", "1c setup", "all setup", "1c fps", "cores x 1c", "all fps", "steady", "range",
                     "whole", "range", "64 whole", "stream 1c", "stream", "/stream", "MB/s r+w", "fio MB/s", "/memcpy",
                     "load b/a");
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
            Record(g_frames, settings);
            if (HasFatalFailure())
                return false;
            for (const uint32_t container :
                 {uint32_t(EXPORT_CONTAINER_PNG), uint32_t(EXPORT_CONTAINER_TIF), uint32_t(EXPORT_CONTAINER_JPG)})
                ok = Measure(format.name, format.pixelFormat, container, pairs) && ok;
        }
        TearDown();
        return ok;
    }

private:
    static EXPORT_PARAMETERS ParametersOf(uint32_t container)
    {
        if (container != EXPORT_CONTAINER_JPG)
            return Parameters(container, 1.0f);
        EXPORT_PARAMETERS jpeg = Parameters(container, 1.0f, 3);
        jpeg.Compression.flags = 2;  // quality level
        jpeg.Compression.level = 1;  // medium
        return jpeg;
    }

    // The stream the export sets up for a 2048 x 2048 recording of `pixelFormat` to `container`.
    static void StreamOf(uint32_t pixelFormat, uint32_t container, IMAGE_FORMAT* format,
                         CAMERA_STREAM_PARAMETERS* parameters)
    {
        *format = IMAGE_FORMAT{};
        format->PixelFormat = pixelFormat;
        format->Bits = 8;
        format->PixelSize = 8;
        format->Compression = 1;
        format->KeyFramePeriod = 1;
        format->Width = format->Height = kSide;
        format->FrameRate = 100.0f;
        *parameters = CAMERA_STREAM_PARAMETERS{};
        parameters->OutputWidth = parameters->RegionWidth = kSide;
        parameters->OutputHeight = parameters->RegionHeight = kSide;
        parameters->Compression.Option = 8;
        parameters->RedGain = parameters->BlueGain = 1.0f;
        parameters->DebayerQuality = 1;
        parameters->Compression.Type = STREAM_OUTPUT_UNCOMPRESSED;
        if (container == EXPORT_CONTAINER_JPG)
        {
            // Medium quality, as ParametersOf asks.
            parameters->Compression.Type = STREAM_OUTPUT_JPEG;
            parameters->Compression.QualityClass = 1;
            parameters->Compression.Quality = 0.7f;
            parameters->Compression.Flags = 1;
            parameters->Compression.Level = 1;
        }
    }

    // One export with the node's CPU count set to `cores`.
    Timed TimeExport(uint32_t container, uint32_t cores)
    {
        // A fresh output directory: every run writes the same files anew, and none waits for the
        // write-back of what the one before left dirty (the disk writes far slower than the page
        // cache takes).
        fs::remove_all(Scene());
        fs::create_directories(Frames());
        sync();
        const uint32_t saved = g_uiCPUCount;
        g_uiCPUCount = cores;
        FileWatch watch(Frames(), g_frames / 4);
        const Clock::time_point start = Clock::now();
        RunExport(ParametersOf(container));
        const Clock::time_point end = Clock::now();
        watch.Finish();
        g_uiCPUCount = saved;
        if (HasFailure() || watch.Files() < g_frames)
        {
            std::fprintf(g_figures, "  %llu files seen of %u\n", static_cast<unsigned long long>(watch.Files()),
                         g_frames);
            return {};
        }
        Timed timed;
        timed.setup = std::chrono::duration<double>(watch.First() - start).count();
        // Steady: from the quarter mark's file to the last, so that the first frames' ramp (the
        // workers' first pictures, the first files of a directory) stays out of it: at 256 frames a
        // fast row ran its whole steady window in a quarter of a second, the ramp a good part of it.
        const double steadySeconds = std::chrono::duration<double>(watch.Last() - watch.AtQuarter()).count();
        timed.steady = steadySeconds > 0 ? (g_frames - watch.Quarter()) / steadySeconds : 0;
        timed.whole = g_frames / std::chrono::duration<double>(end - start).count();
        if (watch.Files() >= kWholeFrames)
            timed.first64 = kWholeFrames / std::chrono::duration<double>(watch.AtWholeFrames() - start).count();
        return timed;
    }

    Timed OneCoreExport(uint32_t container)
    {
        OneCore pinned(m_core);
        return TimeExport(container, 1);
    }

    // The bytes of the files the last export wrote.
    uint64_t OutputBytes()
    {
        uint64_t bytes = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(Frames(), error))
            bytes += entry.file_size(error);
        return bytes;
    }

    bool Measure(const char* format, uint32_t pixelFormat, uint32_t container, int pairs)
    {
        std::vector<double> oneSetup, allSetup, one, all, steadyRatios, wholeRatios, first64Ratios, loadsBefore,
            loadsAfter, streamOne, streamRatios, ofStream;
        IMAGE_FORMAT streamFormat;
        CAMERA_STREAM_PARAMETERS streamParameters;
        StreamOf(pixelFormat, container, &streamFormat, &streamParameters);
        uint64_t outputBytes = 0;
        for (int pair = 0; pair < pairs; ++pair)
        {
            Timed a, o;
            loadsBefore.push_back(bench::Load());
            if (pair % 2 == 0)
            {
                o = OneCoreExport(container);
                a = TimeExport(container, m_cores);
                outputBytes = OutputBytes();
            }
            else
            {
                a = TimeExport(container, m_cores);
                outputBytes = OutputBytes();
                o = OneCoreExport(container);
            }
            // The stream alone on one core and on all, in the order of this pair's exports.
            double streamSingle = 0, streamAll = 0;
            for (int run = 0; run < 2; ++run)
            {
                if ((run == 0) == (pair % 2 == 0))
                    streamSingle = StreamFramesPerSecond(streamFormat, streamParameters, 1, m_core);
                else
                    streamAll = StreamFramesPerSecond(streamFormat, streamParameters, m_cores, -1);
            }
            loadsAfter.push_back(bench::Load());
            if (streamSingle > 0 && streamAll > 0)
            {
                const double streamRatio = streamAll / (m_cores * streamSingle);
                streamOne.push_back(streamSingle);
                streamRatios.push_back(streamRatio);
                if (o.steady > 0 && a.steady > 0)
                    ofStream.push_back(a.steady / (m_cores * o.steady) / streamRatio);
            }
            if (o.steady <= 0 || a.steady <= 0)
            {
                std::fprintf(g_figures, "%s -> %s: export failed\n", format, ExportContainerName(container));
                return false;
            }
            oneSetup.push_back(o.setup);
            allSetup.push_back(a.setup);
            one.push_back(o.steady);
            all.push_back(a.steady);
            steadyRatios.push_back(a.steady / (m_cores * o.steady));
            wholeRatios.push_back(a.whole / (m_cores * o.whole));
            if (a.first64 > 0 && o.first64 > 0)
                first64Ratios.push_back(a.first64 / (m_cores * o.first64));
        }
        // What the fastest rows meet: bytes read (the recording) and written (the files) per second at
        // all cores, beside fio writing as many files of the same size the same way.
        const double perFrame = double(kSide) * kSide + double(outputBytes) / g_frames;
        const double moved = bench::Median(all) * perFrame;
        const uint64_t fileBytes = std::max<uint64_t>(4096, outputBytes / g_frames);
        // "missing": fio is not installed; "failed": it ran and gave no figure.
        char fio[16] = "missing";
        if (g_fioInstalled)
        {
            const double rate = FioBytesPerSecond(m_Export / "fio", m_cores, g_frames, fileBytes);
            if (rate > 0)
                std::snprintf(fio, sizeof(fio), "%.0f", rate * 1e-6);
            else
                std::snprintf(fio, sizeof(fio), "failed");
        }
        char label[32];
        std::snprintf(label, sizeof(label), "%s -> %s", format, ExportContainerName(container));
        auto range = [](const std::vector<double>& values, char* text, size_t size) {
            std::snprintf(text, size, "%.2f-%.2f", *std::min_element(values.begin(), values.end()),
                          *std::max_element(values.begin(), values.end()));
            return text;
        };
        char steadyRange[32], wholeRange[32], first64[16] = "-";  // "-": fewer than 64 frames
        if (!first64Ratios.empty())
            std::snprintf(first64, sizeof(first64), "%.2f", bench::Median(first64Ratios));
        char streamFps[16] = "-", streamRatio[16] = "-", steadyOfStream[16] = "-";  // "-": stream refused
        if (!streamRatios.empty())
        {
            std::snprintf(streamFps, sizeof(streamFps), "%.1f", bench::Median(streamOne));
            std::snprintf(streamRatio, sizeof(streamRatio), "%.2f", bench::Median(streamRatios));
        }
        if (!ofStream.empty())
            std::snprintf(steadyOfStream, sizeof(steadyOfStream), "%.2f", bench::Median(ofStream));
        std::fprintf(g_figures,
                     "%-16s %9.3f %9.3f %9.1f %9.1f %9.1f %7.2f %7s %7.2f %7s %7s %9s %7s %7s %9.0f %9s %7.4f "
                     "%5.1f/%-5.1f\n",
                     label, bench::Median(oneSetup), bench::Median(allSetup), bench::Median(one),
                     m_cores * bench::Median(one), bench::Median(all), bench::Median(steadyRatios),
                     range(steadyRatios, steadyRange, sizeof(steadyRange)), bench::Median(wholeRatios),
                     range(wholeRatios, wholeRange, sizeof(wholeRange)), first64, streamFps, streamRatio,
                     steadyOfStream, moved * 1e-6, fio, m_memcpy > 0 ? moved / m_memcpy : 0.0,
                     bench::Median(loadsBefore), bench::Median(loadsAfter));
        std::fflush(g_figures);
        return true;
    }

    uint32_t m_cores = 1;
    int m_core = 0;
    double m_memcpy = 0;  // bytes per second of memcpy on all cores, measured at the start
};

}  // namespace

int main(int argc, char** argv)
{
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    g_frames = argc > 2 ? static_cast<uint32_t>(std::clamp(std::atoi(argv[2]), 2, 100000)) : 256;
    // Standard output carries the figures only; the node's log lines (also in its log file) go to
    // standard error.
    const int figures = dup(STDOUT_FILENO);
    if (figures >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0)
        g_figures = fdopen(figures, "w");
    if (!g_figures)
        g_figures = stderr;
    if (!g_fioInstalled)
        std::fprintf(g_figures,
                     "fio is not installed, so the fio column says \"missing\": install it (sudo apt-get install "
                     "fio, as the bench scripts do through scripts/deps.sh) and run again for that figure\n");
    ExportBench bench;
    const bool ok = bench.Run(pairs);
    std::fprintf(
        g_figures,
        "setup: seconds from the request to the first file written; fps: steady frames per second (from the "
        "file at a quarter of the frames to the last);\nsteady, whole: median per-pair all / (cores x one core) of the steady and the whole "
        "job's rates;\n64 whole: the same of the first 64 files from the request (set-up included, the "
        "job's end not);\nstream 1c: frames per second of the row's stream alone (the export's conversion and encoding in "
        "memory, no reading, no files) on one core; stream: its all / (cores x one core), what the cores give "
        "to that work;\n/stream: steady over stream, per pair (1: the export scales as its stream does);\n"
        "MB/s r+w: bytes read and written per second at all cores; fio: buffered writes of "
        "as many files of the output's size, one job per core (\"missing\": fio not installed, \"failed\": it gave no "
        "figure); /memcpy: MB/s r+w over memcpy on all cores; "
        "load before/after the pairs\n");
    std::fprintf(g_figures,
                 "goals: steady %.1f or more; whole job of a 64-frame export %.1f or more (\"64 whole\", or \"whole\" "
                 "of export_bench %d 64)\n",
                 kSteadyGoal, kWholeGoal, 3);
    return ok ? 0 : 1;
}
