// Affinity masks for tests that run programs or encoders on fewer processors than the machine has.
#pragma once

#include <sched.h>

namespace acqtest
{

// The calling thread's mask, and the first processor of it alone.
struct ProcessorMasks
{
    cpu_set_t whole;
    cpu_set_t one;
    int first = -1;  // the processor of `one`; -1 when the mask could not be read
    int count = 0;   // processors of `whole`

    ProcessorMasks()
    {
        CPU_ZERO(&whole);
        CPU_ZERO(&one);
        if (sched_getaffinity(0, sizeof(whole), &whole) != 0)
            return;
        count = CPU_COUNT(&whole);
        for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu)
            if (CPU_ISSET(cpu, &whole))
                first = cpu;
        if (first >= 0)
            CPU_SET(first, &one);
    }
};

// Runs the calling thread on `mask` until the object ends, then on the mask it had; the programs it
// starts meanwhile take `mask`. ok() is false when the mask could not be set.
class ScopedAffinity
{
public:
    explicit ScopedAffinity(const cpu_set_t& mask)
    {
        m_saved = sched_getaffinity(0, sizeof(m_before), &m_before) == 0;
        m_ok = m_saved && sched_setaffinity(0, sizeof(mask), &mask) == 0;
    }
    ~ScopedAffinity()
    {
        if (m_saved)
            sched_setaffinity(0, sizeof(m_before), &m_before);
    }
    ScopedAffinity(const ScopedAffinity&) = delete;
    ScopedAffinity& operator=(const ScopedAffinity&) = delete;
    bool ok() const { return m_ok; }

private:
    cpu_set_t m_before;
    bool m_saved = false;
    bool m_ok = false;
};

}  // namespace acqtest
