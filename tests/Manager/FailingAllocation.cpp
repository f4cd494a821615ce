/*
 * Both wrappers consult one shared threshold, which the request that fails resets.
 */
#include "FailingAllocation.h"

#include <atomic>

namespace
{
std::atomic<size_t> g_failAtLeast{0};

bool FailNow(size_t size)
{
    size_t limit = g_failAtLeast.load();
    // Zero means disarmed; when threads race, only the one whose exchange clears the limit fails.
    return limit && size >= limit && g_failAtLeast.compare_exchange_strong(limit, 0);
}
}  // namespace

extern "C" void* __real_malloc(size_t size);
extern "C" void* __real_realloc(void* block, size_t size);

extern "C" void* __wrap_malloc(size_t size)
{
    return FailNow(size) ? nullptr : __real_malloc(size);
}
extern "C" void* __wrap_realloc(void* block, size_t size)
{
    // On failure the old block stays allocated and unchanged, as with a real realloc.
    return FailNow(size) ? nullptr : __real_realloc(block, size);
}

void FailNextAllocationOfAtLeast(size_t bytes)
{
    g_failAtLeast = bytes;
}
