// Timing: lock-free accumulating time counters, one per slot.
// A slot's accumulator holds the summed ticks in bits 0-47 and the summed sample count in bits
// 48-63, so one atomic addition records a duration together with its samples. Readers empty each
// slot with one atomic exchange (about once a second: the tick field wraps after 2^48 ticks and
// the sample field after 65,535 samples per interval).
//
// Threads: Start and StopAndAccumulate of one slot run on the thread of the measured activity;
// QueryAndReset and Reset may run on any other thread at the same time. No lock.
#pragma once

#include <atomic>
#include <cstdint>

class Timing
{
public:
    explicit Timing(uint32_t slots);
    ~Timing();
    Timing(const Timing&) = delete;
    Timing& operator=(const Timing&) = delete;

    // Stores the current performance counter as the slot's start.
    void Start(uint32_t slot);
    // Adds (now - start) and `samples` to the slot.
    void StopAndAccumulate(uint32_t slot, uint32_t samples);
    // Average microseconds per sample since the last query, and empties the slot.
    // 0 when the slot has no samples; `samples` (when given) receives their number, so that a
    // reader can tell an empty slot from a short duration.
    float QueryAndReset(uint32_t slot, uint64_t* samples = nullptr);
    // Empties every slot and clears every start.
    void Reset();

    uint32_t SlotCount() const { return m_uiSlots; }

    // Microseconds per sample of an accumulator value at `frequency` ticks per second; 0 without
    // samples. The arithmetic of QueryAndReset.
    static float AverageMicroseconds(uint64_t accumulator, uint64_t frequency);

private:
    struct Slot
    {
        std::atomic<uint64_t> accumulator{0};
        std::atomic<uint64_t> start{0};
    };

    uint64_t m_ullFrequency;
    uint32_t m_uiSlots;
    Slot* m_pSlots;
};
