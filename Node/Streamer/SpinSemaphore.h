// SpinSemaphore: a counting semaphore for the hand-offs of a processing stream, where a count is
// usually released a few microseconds after a thread starts to wait for it. The waiter spins a
// little before it sleeps, so such a hand-off costs no system call on either side; a release calls
// the kernel only when a thread really sleeps (a sysport semaphore holds the
// sleepers).
//
// Threads: any thread may Wait and Release; Create and Destroy belong to the owner while no thread
// waits. The count is one atomic: above 0 the counts free, below 0 minus the number of sleepers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <immintrin.h>

#include "sysport/sysport.h"

class SpinSemaphore
{
public:
    // Checks of the count before a waiter sleeps: about two microseconds of pause instructions.
    static constexpr uint32_t SpinChecks = 64;

    SpinSemaphore() = default;
    ~SpinSemaphore() { Destroy(); }
    SpinSemaphore(const SpinSemaphore&) = delete;
    SpinSemaphore& operator=(const SpinSemaphore&) = delete;

    // False when the OS semaphore cannot be made (the OS error is left for the caller).
    bool Create(uint32_t count)
    {
        m_count.store(static_cast<int32_t>(count));
        m_sleepers = OS_CreateSemaphore(0, 0x7FFFFFFF);
        return m_sleepers != nullptr;
    }
    void Destroy()
    {
        if (m_sleepers)
            OS_DestroySemaphore(m_sleepers);
        m_sleepers = nullptr;
    }
    bool IsCreated() const { return m_sleepers != nullptr; }

    bool TryWait()
    {
        int32_t count = m_count.load(std::memory_order_relaxed);
        while (count > 0)
        {
            if (m_count.compare_exchange_weak(count, count - 1, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        }
        return false;
    }

    void Wait()
    {
        for (uint32_t i = 0; i < SpinChecks; ++i)
        {
            if (TryWait())
                return;
            _mm_pause();
        }
        if (m_count.fetch_sub(1, std::memory_order_acquire) > 0)
            return;
        // The count is taken: only a release ends this sleep (a signal's early return waits again).
        while (!OS_WaitForSemaphore(m_sleepers))
        {}
    }

    void Release(uint32_t n)
    {
        const int32_t before = m_count.fetch_add(static_cast<int32_t>(n), std::memory_order_release);
        if (before < 0)
            OS_ReleaseSemaphore(m_sleepers, static_cast<uint32_t>(std::min<int64_t>(-int64_t(before), n)));
    }

private:
    std::atomic<int32_t> m_count{0};
    OS_HANDLE m_sleepers = nullptr;
};
