// Raw recording through the node's own capture manager, devices, storage queue and writer, in one
// process. bench/recording/run.sh runs it and sets the figures beside fio's.
//
//   recording_bench writer <directory> <devices> <width> <height> <seconds>
//       libgrab_test cameras in flood mode (each buffer delivered again as soon as it is back), 8-bit
//       frames of width x height padded to the disk's sector size, written with direct I/O. Prints the
//       padded frame size, MiB/s written and the heap allocations per frame after a one-second
//       warm-up (counted by the allocation hooks below).
//   recording_bench framepath <directory> <cameras> <fps> <seconds>
//       emulated 1920 x 1080 8-bit cameras (libgrab_simulated) recording as a node records: the rate
//       set and applied through the capture manager's deferred apply (which chooses the frame
//       accumulation and reallocates the pool), the recording started and stopped by the capture
//       manager. Prints the start's latency, each camera's pool (frames, frame accumulation, depth in
//       seconds at the rate), one row per second of stream time with the frames lost in it (read back
//       from the recorded timestamps) beside the recording disk's writes per 0.5 s (/proc/diskstats)
//       and the fewest free buffers seen, and the totals.
//
// Each line of figures starts with "figure:"; failures go to stderr with exit code 1.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <vector>

#include "CtrlProtocol.h"
#include "LogLib/Log.h"
#include "MediaRecords.h"
#include "Node/Capture/Camera.h"
#include "Node/Capture/Capture.h"
#include "Node/Capture/Device.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Notify.h"
#include "Node/Storage/Storage.h"
#include "Protocol/CtrlCodec.h"
#include "TelemetryRecords.h"
#include "BenchNode.h"
#include "tests/support/ProcessIo.h"

// ---- Allocation counting: every heap allocation of the process ----
// The malloc family, the aligned family (posix_memalign, aligned_alloc, memalign, valloc, pvalloc) and
// aligned operator new are counted here; plain operator new reaches malloc. Each calls glibc's own
// entry, so nothing is counted twice.

namespace
{
std::atomic<uint64_t> g_allocations{0};

// The writer's data writes by frames per call (direct writes of whole padded frames; index 0: any
// other direct write), counted while g_writeMixFrame holds the padded frame size. The fio baseline
// takes this mix rather than one block: a run of frames is written with one call, and a mean of
// runs of 1 to 64 frames is not the work the writer did.
constexpr uint32_t kMixSlots = 65;
std::atomic<uint64_t> g_writeMixFrame{0};
std::atomic<uint64_t> g_writeMix[kMixSlots];
}  // namespace

// A sanitizer's runtime owns the allocator: the hooks would bypass it, so there they are left out
// and the allocations are not counted.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
namespace
{
void CountAllocation()
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);
extern "C" void* __libc_memalign(size_t alignment, size_t size);
extern "C" void* __libc_valloc(size_t size);
extern "C" void* __libc_pvalloc(size_t size);

extern "C" ssize_t __write(int descriptor, const void* data, size_t size);
extern "C" ssize_t write(int descriptor, const void* data, size_t size)
{
    const uint64_t frame = g_writeMixFrame.load(std::memory_order_relaxed);
    if (frame)
    {
        const int flags = fcntl(descriptor, F_GETFL);
        if (flags >= 0 && (flags & O_DIRECT))
        {
            const uint64_t frames = size % frame == 0 ? size / frame : 0;
            g_writeMix[frames < kMixSlots ? frames : 0].fetch_add(1, std::memory_order_relaxed);
        }
    }
    return __write(descriptor, data, size);
}

extern "C" void* malloc(size_t size)
{
    CountAllocation();
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size)
{
    CountAllocation();
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size)
{
    CountAllocation();
    return __libc_realloc(block, size);
}
extern "C" void* memalign(size_t alignment, size_t size)
{
    CountAllocation();
    return __libc_memalign(alignment, size);
}
extern "C" void* aligned_alloc(size_t alignment, size_t size)
{
    CountAllocation();
    return __libc_memalign(alignment, size);
}
extern "C" int posix_memalign(void** block, size_t alignment, size_t size)
{
    CountAllocation();
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* allocated = __libc_memalign(alignment, size);
    if (!allocated && size != 0)
        return ENOMEM;
    *block = allocated;
    return 0;
}
extern "C" void* valloc(size_t size)
{
    CountAllocation();
    return __libc_valloc(size);
}
extern "C" void* pvalloc(size_t size)
{
    CountAllocation();
    return __libc_pvalloc(size);
}
// The nothrow and array forms of aligned new call this one; glibc's free releases its blocks.
void* operator new(size_t size, std::align_val_t alignment)
{
    CountAllocation();
    void* block = __libc_memalign(static_cast<size_t>(alignment), size ? size : 1);
    if (!block)
        throw std::bad_alloc();
    return block;
}
#endif

namespace
{

namespace fs = std::filesystem;
using bench::Clock;
using bench::Fail;
using bench::Seconds;

// Bytes the benchmark may write into `directory`: what is free there less RECORDING_BENCH_RESERVE_GIB
// (default 16 GiB), which stays free for whatever else uses the disk.
uint64_t WritableBytes(const fs::path& directory)
{
    const char* reserveText = std::getenv("RECORDING_BENCH_RESERVE_GIB");
    const uint64_t reserve = (reserveText ? std::strtoull(reserveText, nullptr, 10) : 16) << 30;
    std::error_code error;
    const uint64_t free = fs::space(directory, error).available;
    return error || free <= reserve ? 0 : free - reserve;
}

// Sectors written and discarded so far by the block device that holds a directory (/proc/diskstats,
// 512-byte sectors whatever the device's own sector size).
class DiskCounters
{
public:
    explicit DiskCounters(const fs::path& directory)
    {
        struct stat status
        {};
        if (stat(directory.c_str(), &status) == 0)
        {
            m_major = major(status.st_dev);
            m_minor = minor(status.st_dev);
        }
    }
    // False when the device has no line (a file system without one block device, such as tmpfs).
    bool Read(uint64_t* written, uint64_t* discarded) const
    {
        std::ifstream stats("/proc/diskstats");
        std::string line;
        while (std::getline(stats, line))
        {
            std::istringstream fields(line);
            unsigned major = 0, minor = 0;
            std::string name;
            uint64_t value[14] = {};
            fields >> major >> minor >> name;
            for (uint64_t& v : value)
                fields >> v;
            if (major != m_major || minor != m_minor)
                continue;
            *written = value[6];     // sectors written
            *discarded = value[12];  // sectors discarded (0 on kernels before 4.18)
            return true;
        }
        return false;
    }

private:
    unsigned m_major = ~0u;
    unsigned m_minor = ~0u;
};

// Write calls the process has made so far; 0 when unknown.
uint64_t WriteCalls()
{
    return acqtest::WriteCallsOf("/proc/self/io");
}

int Writer(const fs::path& directory, uint32_t devices, uint32_t width, uint32_t height, double seconds)
{
    bench::BENCH_NODE_SETUP setup;
    setup.cameras = devices;
    setup.plugin = "grab_test";
    setup.model = "flood";
    bench::Node node(directory, setup);
    node.SetPluginParameters(
        {{SEMANTIC_WIDTH, LongDouble::FromInt64(width)}, {SEMANTIC_HEIGHT, LongDouble::FromInt64(height)}});
    const uint32_t padded = node.devices[0]->GetPaddedFrameSize();
    node.StartDevices();

    // Ends early rather than fill the disk.
    const uint64_t budgetFrames = WritableBytes(directory) / padded;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Reading /proc allocates: the write calls are read outside the window the allocations are
    // counted in.
    const uint64_t callsBefore = WriteCalls();
    const uint64_t allocationsBefore = g_allocations.load();
    const uint64_t writtenBefore = node.Written();
    for (std::atomic<uint64_t>& count : g_writeMix)
        count = 0;
    g_writeMixFrame = padded;
    const auto start = Clock::now();
    while (Seconds(start) < seconds && node.Written() < budgetFrames)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t written = node.Written() - writtenBefore;
    const uint64_t allocations = g_allocations.load() - allocationsBefore;
    // The writer writes a run of frames that lie back to back in the pool with one call: its block
    // is the mean write, which the fio baseline takes (the timestamp and log writes make it a little
    // smaller than the data writes' own).
    const uint64_t calls = WriteCalls() - callsBefore;
    g_writeMixFrame = 0;
    const uint64_t meanWrite = calls ? written * padded / calls : padded;
    const double elapsed = Seconds(start);
    node.StopDevices();
    // After the allocations were counted. frames:calls of each run length written, for fio's
    // bssplit; empty where the hooks are left out.
    std::string mix;
    for (uint32_t frames = 1; frames < kMixSlots; ++frames)
        if (const uint64_t count = g_writeMix[frames].load())
            mix += (mix.empty() ? "" : ",") + std::to_string(frames) + ":" + std::to_string(count);

    std::printf("figure: devices=%u frame=%u frames=%" PRIu64 " seconds=%.2f MiB/s=%.1f allocations/frame=%.4f "
                "write-calls=%" PRIu64 " mean-write=%" PRIu64 " data-writes=%s other-direct-writes=%" PRIu64 "\n",
                devices, padded, written, elapsed, double(written) * padded / elapsed / 1048576.0,
                written ? double(allocations) / double(written) : 0.0, calls, meanWrite,
                mix.empty() ? "-" : mix.c_str(), g_writeMix[0].load());
    return 0;
}

// One 0.5 s sample of the frame path while it records.
struct Sample
{
    double seconds = 0;          // since the recording started
    uint64_t diskWritten = 0;    // sectors
    uint64_t diskDiscarded = 0;  // sectors
    uint32_t freeBuffers = 0;    // fewest buffers with the plugin over the cameras
};

// Lost frames per second of stream time of one camera, read from its timestamp file: each record is
// one frame whose timestamp is its frame number times the emulator's whole-microsecond step, so a
// gap in the numbers is frames the camera counted lost.
void AddLossesFromTimestamps(const fs::path& file, double fps, std::vector<uint64_t>* perSecond, uint64_t* records)
{
    std::ifstream in(file, std::ios::binary);
    const uint64_t step = static_cast<uint64_t>(1000000.0f / static_cast<float>(fps));
    DATA_TS record{};
    uint64_t expected = 0;
    while (in.read(reinterpret_cast<char*>(&record), sizeof(record)))
    {
        ++*records;
        const uint64_t number = step ? record.Timestamp / step : 0;
        for (uint64_t lost = expected; lost < number; ++lost)
        {
            const size_t second = static_cast<size_t>(double(lost) / fps);
            if (second >= perSecond->size())
                perSecond->resize(second + 1, 0);
            ++(*perSecond)[second];
        }
        expected = number + std::max<uint32_t>(record.GetFrames(), 1);
    }
}

int FramePath(const fs::path& directory, uint32_t cameras, double fps, double seconds)
{
    std::string emulator =
        "CameraImagesPath = \"" + std::string(ACQ_EMULATOR_IMAGES) + "/\"\nCameraImageFormat = 1920, 1080, 8, Mono\n";
    for (uint32_t i = 1; i <= cameras; ++i)
        emulator += "CameraImage" + std::to_string(i) + " = \"TestCard.bmp\"\n";
    bench::BENCH_NODE_SETUP setup;
    setup.cameras = cameras;
    setup.plugin = "grab_simulated";
    setup.model = "TestVendor";
    setup.configFiles["emulator.cfg"] = emulator;
    bench::Node node(directory, setup);
    node.ApplyFrameRate(fps);
    const DiskCounters disk(directory);

    for (Device* device : node.devices)
    {
        const auto* camera = dynamic_cast<Camera*>(device);
        const uint32_t frames = device->GetBufferCount();
        std::printf("figure: camera=%u pool-frames=%u frame-accumulation=%u frame=%u pool-seconds=%.3f\n",
                    device->GetGlobalDeviceID(), frames, camera ? camera->GetFrameAccumulation() : 0,
                    device->GetPaddedFrameSize(), frames / fps);
    }
    const uint32_t padded = node.devices[0]->GetPaddedFrameSize();
    const uint64_t budget = WritableBytes(directory);
    const double needed = cameras * fps * padded * seconds;
    if (needed > double(budget))
        Fail("not enough free space: " + std::to_string(seconds) + " s at " + std::to_string(fps) + " fps need " +
             std::to_string(uint64_t(needed / 1e9)) + " GB, " + std::to_string(budget / 1000000000) +
             " GB may be written (RECORDING_BENCH_RESERVE_GIB stays free)");

    const auto startCalled = Clock::now();
    MEDIA_FORMAT raw{};
    raw.compression.type = 1;
    node.StartRecording(raw);
    const double startSeconds = Seconds(startCalled);
    const auto start = Clock::now();

    // Samples every 0.5 s until the stop is asked for.
    std::vector<Sample> samples;
    std::atomic<bool> stop{false};
    std::thread sampler([&] {
        uint32_t fewestFree = ~0u;
        for (uint64_t n = 0; !stop.load(); ++n)
        {
            const auto due = start + std::chrono::milliseconds(500 * n);
            while (Clock::now() < due && !stop.load())
            {
                for (Device* device : node.devices)
                {
                    uint32_t free = 0;
                    device->GetTelemetry(&free, nullptr, nullptr, nullptr, nullptr);
                    fewestFree = std::min(fewestFree, free);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            Sample sample;
            sample.seconds = Seconds(start);
            disk.Read(&sample.diskWritten, &sample.diskDiscarded);
            sample.freeBuffers = fewestFree;
            fewestFree = ~0u;
            samples.push_back(sample);
        }
    });
    // Ends early when the recording stopped itself or would write more than the disk may take.
    while (Seconds(start) < seconds && g_pStatus->GetState() == RECORDING && node.Written() < budget / padded)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double elapsed = Seconds(start);
    stop = true;
    sampler.join();

    uint64_t totalDelivered = 0, totalLost = 0, totalWritten = 0;
    for (Device* device : node.devices)
    {
        uint64_t frames = 0, lost = 0, written = 0;
        device->GetTelemetry(nullptr, &frames, &lost, &written, nullptr);
        totalDelivered += frames;
        totalLost = TelemetryAddLostFrames(totalLost, lost);
        totalWritten += written;
    }
    const bool stoppedItself = !node.StopRecording();

    std::vector<uint64_t> lostPerSecond(static_cast<size_t>(elapsed) + 1, 0);
    uint64_t records = 0;
    for (const auto& [id, file] : node.TimestampFiles())
        AddLossesFromTimestamps(file, fps, &lostPerSecond, &records);
    node.DeleteRecording();

    std::printf("figure: start-seconds=%.3f (StartRecording of %u cameras, each pool of %u frames)\n", startSeconds,
                cameras, node.devices[0]->GetBufferCount());
    std::printf("second  lost  disk-MB/s[0-0.5)  disk-MB/s[0.5-1)  discard-MB/s  fewest-frames-with-plugin\n");
    for (size_t second = 0; second < lostPerSecond.size(); ++second)
    {
        // The last, partial second has no disk samples of its own: its losses are shown all the same.
        if (2 * second + 2 >= samples.size())
        {
            if (lostPerSecond[second] > 0)
                std::printf("%6zu %5" PRIu64 " %17s %17s %13s %20s\n", second, lostPerSecond[second], "-", "-", "-",
                            "-");
            continue;
        }
        const Sample& a = samples[2 * second];
        const Sample& b = samples[2 * second + 1];
        const Sample& c = samples[2 * second + 2];
        const auto rate = [](uint64_t from, uint64_t to, double secondsBetween) {
            return secondsBetween > 0 ? double(to - from) * 512.0 / secondsBetween / 1e6 : 0.0;
        };
        std::printf("%6zu %5" PRIu64 " %17.0f %17.0f %13.0f %20u\n", second, lostPerSecond[second],
                    rate(a.diskWritten, b.diskWritten, b.seconds - a.seconds),
                    rate(b.diskWritten, c.diskWritten, c.seconds - b.seconds),
                    rate(a.diskDiscarded, c.diskDiscarded, c.seconds - a.seconds),
                    std::min(b.freeBuffers, c.freeBuffers));
    }
    std::printf("figure: cameras=%u fps=%.0f frame=%u seconds=%.1f delivered=%" PRIu64 " lost=%s"
                " written=%" PRIu64 " records=%" PRIu64 " needed-MB/s=%.1f written-MB/s=%.1f%s\n",
                cameras, fps, padded, elapsed, totalDelivered, TelemetryLostFramesText(totalLost).c_str(), totalWritten,
                records, cameras * fps * padded / 1e6, double(totalWritten) * padded / elapsed / 1e6,
                stoppedItself ? " stopped-itself=1" : "");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "writer" && argc == 7)
        return Writer(argv[2], std::stoul(argv[3]), std::stoul(argv[4]), std::stoul(argv[5]), std::stod(argv[6]));
    if (mode == "framepath" && argc == 6)
        return FramePath(argv[2], std::stoul(argv[3]), std::stod(argv[4]), std::stod(argv[5]));
    std::fprintf(stderr,
                 "usage: %s writer <directory> <devices> <width> <height> <seconds>\n"
                 "       %s framepath <directory> <cameras> <fps> <seconds>\n",
                 argv[0], argv[0]);
    return 2;
}
