// Frames per second and GB/s that libgrab_genicam delivers to a callback that counts them and hands
// each frame straight back, for a 2048 x 2048 camera of the producer stand-in (frames not filled),
// in Mono8 and in Mono12 (16-bit containers, packed in place), beside the bare work on the same pool:
// memcpy of a frame into, and _Pack16to12 in place over, the plugin's own buffers, in turn, on a
// thread of its own as the plugin's streaming thread is, for as long as a delivery is measured. Each
// delivery is timed only after its pool has gone round twice (every buffer's memory touched). Within
// a camera's run the delivery and its bare work alternate which goes first; the Mono8 and Mono12 runs
// alternate too (the order reversed each pair); printed are their medians and the median per-pair
// ratios, with the load. Goal: Mono12 delivery at least 0.8 of the bare packer. On a busy machine run
// it with a real-time priority (chrt -f 10), or the streaming thread's share of the processor decides
// the figure.
//
//   gentl_delivery_bench [pairs]    pairs, default 5
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Common/bitpack/bitpack.h"
#include "PluginHarness.h"
#include "TestSupport.h"
#include "bench/BenchFigures.h"

namespace
{

constexpr unsigned WIDTH = 2048;
constexpr unsigned HEIGHT = 2048;
constexpr double SECONDS = 3.0;
constexpr unsigned POOL = 16;

std::string Table(const char* format)
{
    return std::string(R"(category Root
category DeviceControl
string DeviceVendorName category=DeviceControl access=RO value="Sim"
string DeviceModelName category=DeviceControl access=RO value="Bench"
category ImageFormatControl
int SensorWidth category=ImageFormatControl access=RO value=2048
int SensorHeight category=ImageFormatControl access=RO value=2048
int Width category=ImageFormatControl min=16 max=2048 inc=16 value=2048
int Height category=ImageFormatControl min=2 max=2048 inc=2 value=2048
enum PixelFormat category=ImageFormatControl entries="Mono8=0x01080001,Mono12=0x01100005" value=)") +
           format + R"(
int PayloadSize category=ImageFormatControl access=RO value=0
category AcquisitionControl
enum AcquisitionMode category=AcquisitionControl value=Continuous entries="SingleFrame=0,Continuous=2"
command AcquisitionStart category=AcquisitionControl
command AcquisitionStop category=AcquisitionControl
float AcquisitionFrameRate category=AcquisitionControl min=1 max=1000000 value=100000
float ExposureTime category=AcquisitionControl value=5 min=1 max=1000000
)";
}

// Processor seconds of the calling thread or of the whole process.
double CpuSeconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Frames per second of wall time and per processor second.
struct Rate
{
    double wall = 0;
    double cpu = 0;
};

// Rates of `run` over the buffers, used in turn as the plugin uses its pool, on a thread of its own,
// for as long as a delivery is measured. Per processor second as well: on a busy machine a thread
// that never blocks gets a smaller share of a core than the streaming thread, which sleeps for every
// buffer and is favoured when it wakes, so the wall-time rates do not compare like for like there.
template <typename Run>
Rate BareRate(Run run, const std::vector<uint8_t*>& buffers, size_t bytes)
{
    Rate rate;
    std::thread streaming([&] {
        const auto t0 = std::chrono::steady_clock::now();
        const double cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        double elapsed = 0;
        uint64_t frames = 0;
        while (elapsed < SECONDS)
        {
            for (uint8_t* buffer : buffers)
                run(buffer, bytes);
            frames += buffers.size();
            elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        rate.wall = frames / elapsed;
        rate.cpu = frames / std::max(1e-9, CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0);
    });
    streaming.join();
    return rate;
}

struct Rates
{
    Rate delivered;  // 0 when the camera could not be run; per processor second of the whole process
    Rate bare;       // of the bare work over the same pool
};

// One camera's run: its delivery and the bare work over its pool, `bareFirst` deciding the order.
template <typename Run>
Rates Deliver(const char* format, Run bare, size_t bytes, bool bareFirst)
{
    acqtest::TempDir dir("acq-gentl-bench");
    acqtest::WriteFile(dir.path() / "cam.txt", Table(format));
    acqtest::WriteFile(dir.path() / "scenario.txt",
                       "interface IF0 tltype=GEV\ndevice CAM1 interface=IF0 features=cam.txt fill=0 nstimestamps=1\n");
    acqtest::ScopedEnv scenario("ACQ_SIMGENTL_SCENARIO", (dir.path() / "scenario.txt").string());
    acqtest::ScopedEnv search("GENICAM_GENTL64_PATH", acqtest::OutputDir().string());

    acqtest::CameraHardwareSetup setup;
    setup.name = "GenTL";
    setup.plugin = "grab_genicam";
    setup.cti = "libsimgentl.cti";
    setup.interfaceKind = "GEV";
    setup.linkSpeed = 1000;
    setup.cameras = {acqtest::CameraRecordEntry{"Bench", "camctl_generic", "", 0}};
    auto config = acqtest::MakeCameraHardwareConfig(setup);
    Rates rates;
    {
        acqtest::CaptureHarness harness;
        if (!harness.Load("grab_genicam") || !harness.Create(config.get()))
        {
            std::fprintf(stderr, "cannot create the plugin object: %s\n", harness.Error().c_str());
            return {};
        }
        CaptureHardware* hardware = harness.Hardware();
        // The whole pool held once: its buffers are the bare work's. The streaming thread waits for
        // a free buffer meanwhile.
        if (hardware->Init() && hardware->DetectDevices(1) == 1 && hardware->InitializeDevice(0) &&
            harness.Prepare(0, POOL, 4096, 1, nullptr, acqtest::CaptureHarness::HOLD_FOR_TEST) && harness.Start(0) &&
            harness.WaitForDelivered(0, POOL, 60000))
        {
            std::vector<uint8_t*> pool;
            for (FRAME_DESC* frame : harness.Held(0))
                pool.push_back(frame->data);
            if (bareFirst)
                rates.bare = BareRate(bare, pool, bytes);
            harness.ReturnAtOnce(0);
            harness.ReleaseAll(0);
            // Warm: the pool has gone round twice, so no buffer's first touch falls in the measurement.
            if (harness.WaitForDelivered(0, 3 * POOL, 60000))
            {
                const uint64_t first = harness.Delivered(0);
                const auto t0 = std::chrono::steady_clock::now();
                const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
                std::this_thread::sleep_for(std::chrono::duration<double>(SECONDS));
                const uint64_t frames = harness.Delivered(0) - first;
                rates.delivered.wall =
                    frames / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                rates.delivered.cpu = frames / std::max(1e-9, CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0);
            }
            harness.Stop(0);
            // Stopped, the pool is still the plugin's until its buffers are freed.
            if (!bareFirst)
                rates.bare = BareRate(bare, pool, bytes);
        }
        else
            std::fprintf(stderr, "cannot run the camera:\n%s\n", acqtest::HarnessLog::Dump().c_str());
        hardware->FreeBuffers(0);
        hardware->ShutdownDevice(0);
        hardware->CloseDevice(0);
        hardware->DeInit();
    }
    return rates;
}

}  // namespace

int main(int argc, char** argv)
{
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const size_t mono8 = size_t(WIDTH) * HEIGHT;
    const size_t mono12 = mono8 * 2;
    std::vector<uint8_t> source(mono8, 0x5A);
    auto copy = [&](uint8_t* to, size_t bytes) { std::memcpy(to, source.data(), bytes); };
    auto pack = [](uint8_t* data, size_t bytes) { _Pack16to12(data, static_cast<unsigned>(bytes)); };

    // Frames per second of each measurement, per pair.
    enum
    {
        DELIVER8,
        COPY8,
        DELIVER12,
        PACK12,
        KINDS
    };
    std::vector<double> rates[KINDS], cpuRates[KINDS];
    std::vector<double> ratio12, cpuRatio12, loads;
    for (int pair = 0; pair < pairs; ++pair)
    {
        loads.push_back(bench::Load());
        const bool bareFirst = pair % 2 != 0;
        Rates mono8Rates, mono12Rates;
        if (pair % 2 == 0)
        {
            mono8Rates = Deliver("Mono8", copy, mono8, bareFirst);
            mono12Rates = Deliver("Mono12", pack, mono12, bareFirst);
        }
        else
        {
            mono12Rates = Deliver("Mono12", pack, mono12, bareFirst);
            mono8Rates = Deliver("Mono8", copy, mono8, bareFirst);
        }
        if (mono8Rates.delivered.wall <= 0 || mono12Rates.delivered.wall <= 0)
            return 1;
        const Rate rate[KINDS] = {mono8Rates.delivered, mono8Rates.bare, mono12Rates.delivered, mono12Rates.bare};
        for (int kind = 0; kind < KINDS; ++kind)
        {
            rates[kind].push_back(rate[kind].wall);
            cpuRates[kind].push_back(rate[kind].cpu);
        }
        ratio12.push_back(rate[DELIVER12].wall / rate[PACK12].wall);
        cpuRatio12.push_back(rate[DELIVER12].cpu / rate[PACK12].cpu);
        std::printf("pair %d (%s first): Mono12 delivered / packer %.2f per wall second, %.2f per processor second, "
                    "load %.2f\n",
                    pair + 1, pair % 2 == 0 ? "Mono8, delivery" : "Mono12, bare work", ratio12.back(),
                    cpuRatio12.back(), loads.back());
    }

    const double gb = 1e-9;
    std::printf("%ux%u frames, %u buffers (the bare work over the plugin's pool, on a thread of its own), "
                "stand-in fill off; medians of %d alternated pairs; GB/s over the producer's bytes per frame\n",
                WIDTH, HEIGHT, POOL, pairs);
    std::printf("%-28s %12s %10s %14s\n", "", "frames/s", "GB/s", "frames/cpu-s");
    const auto row = [&](const char* name, int kind, size_t bytes) {
        const double rate = bench::Median(rates[kind]);
        std::printf("%-28s %12.1f %10.2f %14.1f\n", name, rate, rate * bytes * gb, bench::Median(cpuRates[kind]));
    };
    row("Mono8 delivered", DELIVER8, mono8);
    row("memcpy into the Mono8 pool", COPY8, mono8);
    row("Mono12 delivered (packed)", DELIVER12, mono12);
    row("_Pack16to12 over the pool", PACK12, mono12);
    std::printf("Mono12 delivery / bare packer: %.2f per wall second, %.2f per processor second (of all the "
                "process's threads against the packer's; median per-pair ratios; goal at least 0.80), load %.2f\n",
                bench::Median(ratio12), bench::Median(cpuRatio12), bench::Median(loads));
    return 0;
}
