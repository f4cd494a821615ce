// ExportBufferStore: the read buffers of an export, kept from one job to the next. The jobs of an
// export usually read frames of one size; a job that ends leaves its buffers here and the next one
// takes them already mapped, so that only the export's first job pays for fresh pages. The owner
// frees them when the export ends: a recording node needs its memory for capture.
//
// Buffers are page-aligned anonymous mappings whose pages are populated when they are made, outside
// any frame loop; their bytes are not cleared (a read fills them before anyone reads them).
//
// Threads: any thread; one lock guards the kept buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class ExportBufferStore
{
public:
    ExportBufferStore() = default;
    ~ExportBufferStore() { Clear(); }
    ExportBufferStore(const ExportBufferStore&) = delete;
    ExportBufferStore& operator=(const ExportBufferStore&) = delete;

    // A kept buffer of exactly `bytes`, or a new one; null when no memory is left.
    uint8_t* Take(size_t bytes);
    // Keeps the buffer (of `bytes`, as taken) for the next job.
    void Give(uint8_t* data, size_t bytes);
    // Frees every kept buffer.
    void Clear();
    size_t Kept() const;

    // A new populated buffer, and its release, for a job without a store.
    static uint8_t* Map(size_t bytes);
    static void Unmap(uint8_t* data, size_t bytes);

private:
    struct KEPT
    {
        uint8_t* data;
        size_t bytes;
    };
    mutable std::mutex m_lock;
    std::vector<KEPT> m_kept;
};
