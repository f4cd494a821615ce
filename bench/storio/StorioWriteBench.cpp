// Sequential unbuffered write throughput through libstorio, the way the recorder writes raw frames:
// one thread per file, one synchronous O_DIRECT write per frame-sized block from an aligned buffer.
//
// Usage: storio_write_bench <directory> <block bytes> <files> <bytes per file>
// Prints one line ending in "MiB/s=<figure>" (bench/storio/run.sh sets it beside fio and dd).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "storio/storio.h"
#include "sysport/sysport.h"

namespace
{

struct Job
{
    std::string path;
    uint64_t blocks = 0;
    bool ok = true;
    uint32_t error = 0;
};

void WriteFile(Job& job, const uint8_t* buffer, unsigned block)
{
    void* handle = strgOpenFileForWrite(job.path.data(), STRG_CREATE_ALWAYS, true);
    if (!handle)
    {
        job.ok = false;
        job.error = OS_GetLastError();
        return;
    }
    for (uint64_t i = 0; i < job.blocks && job.ok; ++i)
    {
        unsigned done = 0;
        if (!strgWriteFile(handle, buffer, block, &done) || done != block)
        {
            job.ok = false;
            job.error = OS_GetLastError();
        }
    }
    // The recorder closes its data files without a flush; fio and dd do not flush either.
    if (!strgCloseFile(handle, false) && job.ok)
    {
        job.ok = false;
        job.error = OS_GetLastError();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
    {
        std::fprintf(stderr, "usage: %s <directory> <block bytes> <files> <bytes per file>\n", argv[0]);
        return 2;
    }
    const std::string directory = argv[1];
    const unsigned block = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    const unsigned files = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    const uint64_t bytesPerFile = std::strtoull(argv[4], nullptr, 10);
    const unsigned sector = strgGetSectorSize(directory.c_str());
    if (sector == 0 || block == 0 || block % sector != 0 || files == 0 || bytesPerFile < block)
    {
        std::fprintf(stderr, "bad arguments: sector size %u, block %u, files %u, bytes per file %llu\n", sector, block,
                     files, static_cast<unsigned long long>(bytesPerFile));
        return 2;
    }
    uint8_t* buffer = static_cast<uint8_t*>(_aligned_malloc(block, sector));
    if (!buffer)
        return 1;
    for (unsigned i = 0; i < block; ++i)
        buffer[i] = static_cast<uint8_t>(i * 131 + 7);

    std::vector<Job> jobs(files);
    for (unsigned i = 0; i < files; ++i)
    {
        jobs[i].path = directory + "/storio_bench." + std::to_string(i);
        jobs[i].blocks = bytesPerFile / block;
    }
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (Job& job : jobs)
        threads.emplace_back(WriteFile, std::ref(job), buffer, block);
    for (auto& thread : threads)
        thread.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    uint64_t total = 0;
    bool ok = true;
    for (const Job& job : jobs)
    {
        total += job.blocks * block;
        if (!job.ok)
        {
            std::fprintf(stderr, "%s: write failed (%u)\n", job.path.c_str(), job.error);
            ok = false;
        }
        strgDeleteFile(job.path.data());
    }
    _aligned_free(buffer);
    if (!ok)
        return 1;
    std::printf("libstorio write: files=%u block=%u bytes=%llu seconds=%.3f MiB/s=%.1f\n", files, block,
                static_cast<unsigned long long>(total), seconds, total / seconds / (1 << 20));
    return 0;
}
