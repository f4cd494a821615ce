// How the export scales with the cores: frames per second of exports of 64 frames of 2048 x 2048
// Mono8 and BayerRG8 recordings to PNG, TIFF and JPEG (the node's direct pipeline), with one core
// and one worker (every thread of the process pinned to one core, as taskset -a does, and the node's
// CPU count 1) beside all cores and all workers (the node's CPU count the cores of this process).
// Each configuration runs in alternated pairs (the order flipped each pair); printed are the medians
// of both rates and the median per-pair ratio all / (cores x one), goal 0.8 or more, with the load.
//
//   export_bench [pairs]     pairs per configuration, default 3; the figures on standard output, the
//                            node's log on standard error
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ExportTestSupport.h"
#include "PixelFormat.h"
#include "bench/BenchFigures.h"

namespace {

using namespace exporttest;
using Clock = std::chrono::steady_clock;

// The figures' stream: the node's log writes to standard output, which main sends elsewhere.
std::FILE* g_figures = stdout;

constexpr uint32_t kFrames = 64;
constexpr uint32_t kSide = 2048;

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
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
                     kFrames, kSide, kSide, m_cores, m_core, pairs);
        std::fprintf(g_figures, "%-20s %12s %12s %8s %14s %6s\n", "recording -> file", "1 core fps", "all fps", "ratio",
                     "ratio range", "load");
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
            for (const uint32_t container :
                 {uint32_t(EXPORT_CONTAINER_PNG), uint32_t(EXPORT_CONTAINER_TIF), uint32_t(EXPORT_CONTAINER_JPG)})
                ok = Measure(format.name, container, pairs) && ok;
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

    // Frames per second of one export with the node's CPU count set to `cores`; 0 when it failed.
    double ExportRate(uint32_t container, uint32_t cores)
    {
        // A fresh output directory: every run writes the same files anew.
        fs::remove_all(Scene());
        const uint32_t saved = g_uiCPUCount;
        g_uiCPUCount = cores;
        const Clock::time_point start = Clock::now();
        RunExport(ParametersOf(container));
        const double seconds = Seconds(start);
        g_uiCPUCount = saved;
        return HasFailure() ? 0.0 : kFrames / seconds;
    }

    double OneCoreRate(uint32_t container)
    {
        OneCore pinned(m_core);
        return ExportRate(container, 1);
    }

    bool Measure(const char* format, uint32_t container, int pairs)
    {
        std::vector<double> one, all, ratios, loads;
        for (int pair = 0; pair < pairs; ++pair)
        {
            double a = 0, o = 0;
            loads.push_back(bench::Load());
            if (pair % 2 == 0)
            {
                o = OneCoreRate(container);
                a = ExportRate(container, m_cores);
            }
            else
            {
                a = ExportRate(container, m_cores);
                o = OneCoreRate(container);
            }
            if (o <= 0 || a <= 0)
            {
                std::fprintf(g_figures, "%s -> %s: export failed\n", format, ExportContainerName(container));
                return false;
            }
            one.push_back(o);
            all.push_back(a);
            ratios.push_back(a / (m_cores * o));
        }
        char label[32];
        std::snprintf(label, sizeof(label), "%s -> %s", format, ExportContainerName(container));
        char range[32];
        std::snprintf(range, sizeof(range), "%.2f-%.2f", *std::min_element(ratios.begin(), ratios.end()),
                      *std::max_element(ratios.begin(), ratios.end()));
        std::fprintf(g_figures, "%-20s %12.1f %12.1f %8.2f %14s %6.2f\n", label, bench::Median(one), bench::Median(all),
                     bench::Median(ratios), range, bench::Median(loads));
        std::fflush(g_figures);
        return true;
    }

    uint32_t m_cores = 1;
    int m_core = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // Standard output carries the figures only; the node's log lines (also in its log file) go to
    // standard error.
    const int figures = dup(STDOUT_FILENO);
    if (figures >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0)
        g_figures = fdopen(figures, "w");
    if (!g_figures)
        g_figures = stderr;
    ExportBench bench;
    const bool ok = bench.Run(pairs);
    std::fprintf(g_figures, "medians of alternated pairs; ratio = median of the per-pair all / (cores x one core)\n");
    std::fprintf(g_figures, "goal: ratio 0.8 or more\n");
    return ok ? 0 : 1;
}
