// Private to libsysport (and its tests): counting the processors of the calling thread's affinity
// set, whatever the set's size. The query is a parameter so that the tests can hand in synthetic
// sets of machines larger than the one they run on.
#pragma once

#include <errno.h>
#include <sched.h>
#include <stdint.h>

namespace sysport
{

// query(size in bytes, set) fills the set like sched_getaffinity and returns 0, or the error number.
// The set grows while the kernel's is larger (EINVAL). Every allowed processor counts, numbered 0 to
// beyond 1,023 alike. Result the count, or 0 with *error set.
template <typename Query>
uint32_t CountAffinityProcessors(const Query& query, int* error)
{
    *error = 0;
    for (int processors = 1024; processors <= (1 << 20); processors *= 2)
    {
        cpu_set_t* set = CPU_ALLOC(processors);
        if (!set)
        {
            *error = ENOMEM;
            return 0;
        }
        const size_t size = CPU_ALLOC_SIZE(processors);
        CPU_ZERO_S(size, set);
        const int result = query(size, set);
        const int count = result == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (result == 0)
            return count > 0 ? static_cast<uint32_t>(count) : 1u;
        // EINVAL: the kernel's set is larger than ours; try again with a larger one.
        if (result != EINVAL)
        {
            *error = result;
            return 0;
        }
    }
    *error = EINVAL;
    return 0;
}

}  // namespace sysport
