/*
 * Recycles populated anonymous mappings between jobs. Give parks a buffer in the list, Take
 * removes one whose size matches exactly or maps a new one, and Clear unmaps what is parked. A
 * buffer that is out with a job is not in the list, so Clear leaves it alone and the job must
 * still give it back.
 */
#include "Node/Export/ExportBufferStore.h"

#include <sys/mman.h>

uint8_t* ExportBufferStore::Map(size_t bytes)
{
    // Populated in one call: a page fault per page, taken later by the reads, cost the reader a third
    // of its time.
    void* data =
        mmap(nullptr, bytes ? bytes : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return data == MAP_FAILED ? nullptr : static_cast<uint8_t*>(data);
}

void ExportBufferStore::Unmap(uint8_t* data, size_t bytes)
{
    if (data)
        munmap(data, bytes ? bytes : 1);
}

uint8_t* ExportBufferStore::Take(size_t bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (size_t i = 0; i < m_kept.size(); ++i)
            if (m_kept[i].bytes == bytes)
            {
                uint8_t* data = m_kept[i].data;
                // Order is of no account, so the last entry fills the gap.
                m_kept[i] = m_kept.back();
                m_kept.pop_back();
                return data;
            }
    }
    return Map(bytes);
}

void ExportBufferStore::Give(uint8_t* data, size_t bytes)
{
    if (!data)
        return;
    std::lock_guard<std::mutex> lock(m_lock);
    try
    {
        m_kept.push_back({data, bytes});
    }
    catch (...)
    {
        // The list could not grow: the buffer is released instead of leaked.
        Unmap(data, bytes);
    }
}

void ExportBufferStore::Clear()
{
    std::vector<KEPT> kept;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        kept.swap(m_kept);
    }
    // Unmapped outside the lock, so Take and Give need not wait.
    for (const KEPT& buffer : kept)
        Unmap(buffer.data, buffer.bytes);
}

size_t ExportBufferStore::Kept() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_kept.size();
}
