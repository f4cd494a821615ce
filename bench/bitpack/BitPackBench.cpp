// Throughput of the packed-sample converters on one core, beside the scalar reference and
// memcpy of the same input bytes, measured in the same run. Prints Gpix/s (best of the runs)
// for a frame that stays in the cache and for one that does not.
#include "Common/bitpack/BitPackReference.h"
#include "Common/bitpack/bitpack.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace
{

// Returns the shortest single run, which interruptions by other work distort less than a mean. At
// least 5 runs are made even when they exceed the budget, and at most 10000: with 0.4 s, a run of
// 1 ms repeats about 400 times, one of 0.3 s just 5 times.
double BestSeconds(const std::function<void()>& run, double budgetSeconds)
{
    using Clock = std::chrono::steady_clock;
    double best = 1e30;
    const auto start = Clock::now();
    int runs = 0;
    while (runs < 5 || (std::chrono::duration<double>(Clock::now() - start).count() < budgetSeconds && runs < 10000))
    {
        const auto t0 = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
        ++runs;
    }
    return best;
}

struct Form
{
    const char* name;
    unsigned bytesPerTwoPixels;  // input bytes of two pixels
    void (*vector)(void*, unsigned);
    void (*reference)(void*, unsigned);
};

void Measure(const char* label, size_t pixels)
{
    const Form forms[] = {
        {"16to10", 4, _Pack16to10, BitPackReference_16to10},
        {"16to12", 4, _Pack16to12, BitPackReference_16to12},
        {"GEV10to10", 3, _PackGEV10to10, BitPackReference_GEV10to10},
        {"GEV12to12", 3, _PackGEV12to12, BitPackReference_GEV12to12},
    };
    std::printf("\n%s: %zu pixels\n", label, pixels);
    std::printf("%-10s %10s %12s %12s %12s %14s\n", "form", "in bytes", "AVX2 Gpix/s", "scalar", "memcpy",
                "AVX2/memcpy");
    // The fixed seed gives the same input bytes in each execution, so figures can be compared.
    std::mt19937 rng(5);
    for (const Form& f : forms)
    {
        // For 65536 pixels this is 131072 bytes at 4 bytes a pair and 98304 at 3. The pixel count
        // should be even, as the division drops an odd one.
        const size_t bytes = pixels / 2 * f.bytesPerTwoPixels;
        std::vector<uint8_t> buffer(bytes), target(bytes);
        // With bytes of 0 to 3, a 16-bit sample is at most 0x0303 = 771, which fits in 10 bits.
        for (auto& b : buffer)
            b = static_cast<uint8_t>(rng() & 0x03);
        // The limit is 16777216 pixels: 4096 x 3072 stays below it and gets 0.4 s per measurement,
        // 8192 x 8192 gets 1.5 s.
        const double budget = pixels > (1u << 24) ? 1.5 : 0.4;
        const double tVector = BestSeconds([&] { f.vector(buffer.data(), static_cast<unsigned>(bytes)); }, budget);
        const double tScalar = BestSeconds([&] { f.reference(buffer.data(), static_cast<unsigned>(bytes)); }, budget);
        const double tCopy = BestSeconds([&] { std::memcpy(target.data(), buffer.data(), bytes); }, budget);
        // Billions of pixels, so dividing by seconds gives Gpix/s: 65536 pixels in 10 microseconds
        // are about 6.55. The last column divides times instead, so lower is better there.
        const double gpix = 1e-9 * static_cast<double>(pixels);
        std::printf("%-10s %10zu %12.2f %12.2f %12.2f %14.2f\n", f.name, bytes, gpix / tVector, gpix / tScalar,
                    gpix / tCopy, tVector / tCopy);
    }
}

}  // namespace

int main()
{
    Measure("In cache", 64 * 1024);
    Measure("Frame 4096 x 3072", 4096 * 3072);
    Measure("Frame 8192 x 8192 (beyond any cache)", 8192 * 8192);
    std::printf("\nAVX2/memcpy is the time ratio (target: at most 2).\n");
    return 0;
}
