/*
 * Measures the average time per sample of repeated activities, one slot for each. Start stores a
 * counter value, StopAndAccumulate adds the time since then and the sample count to one packed
 * word, and QueryAndReset takes that word out and converts it. Slot numbers out of range are
 * ignored.
 */
#include "Common/Timing.h"

#include "sysport/sysport.h"

namespace
{
constexpr uint64_t kTickMask = (1ull << 48) - 1;
constexpr int kSampleShift = 48;
}  // namespace

Timing::Timing(uint32_t slots)
    : m_ullFrequency(OS_QueryPerformanceFrequency()), m_uiSlots(slots), m_pSlots(new Slot[slots ? slots : 1])
{}

Timing::~Timing()
{
    delete[] m_pSlots;
}

void Timing::Start(uint32_t slot)
{
    if (slot >= m_uiSlots)
        return;
    m_pSlots[slot].start.store(OS_QueryPerformanceCounter(), std::memory_order_relaxed);
}

void Timing::StopAndAccumulate(uint32_t slot, uint32_t samples)
{
    if (slot >= m_uiSlots)
        return;
    Slot& s = m_pSlots[slot];
    // The mask keeps a single difference out of the sample bits above.
    uint64_t ticks = (OS_QueryPerformanceCounter() - s.start.load(std::memory_order_relaxed)) & kTickMask;
    s.accumulator.fetch_add(ticks + (static_cast<uint64_t>(samples) << kSampleShift), std::memory_order_relaxed);
}

float Timing::QueryAndReset(uint32_t slot, uint64_t* samples)
{
    if (samples)
        *samples = 0;
    if (slot >= m_uiSlots)
        return 0.0f;
    // Reading and clearing in one step loses no addition that arrives in between.
    const uint64_t accumulator = m_pSlots[slot].accumulator.exchange(0, std::memory_order_relaxed);
    if (samples)
        *samples = accumulator >> kSampleShift;
    return AverageMicroseconds(accumulator, m_ullFrequency);
}

float Timing::AverageMicroseconds(uint64_t accumulator, uint64_t frequency)
{
    uint64_t samples = accumulator >> kSampleShift;
    uint64_t ticks = accumulator & kTickMask;
    // No samples: 0 rather than NaN or infinity, so a reader can always average or print it.
    if (samples == 0 || frequency == 0)
        return 0.0f;
    // For example, 3,000 ticks over 2 samples at 1,000,000 ticks per second give 1,500
    // microseconds.
    return static_cast<float>(static_cast<double>(ticks) / static_cast<double>(samples) /
                              static_cast<double>(frequency) * 1000000.0);
}

void Timing::Reset()
{
    for (uint32_t i = 0; i < m_uiSlots; ++i)
    {
        m_pSlots[i].accumulator.store(0, std::memory_order_relaxed);
        m_pSlots[i].start.store(0, std::memory_order_relaxed);
    }
}
