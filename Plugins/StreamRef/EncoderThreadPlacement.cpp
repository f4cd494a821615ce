// Where the encoders' threads run: inside the processors the node had when it loaded the plugin.
//
// libx265 places the threads it starts itself: each one, as it begins, asks libnuma to run it on every
// processor of its memory node (numa_run_on_node_mask), whatever the process's affinity mask is. A
// node started on a few processors (taskset, to keep the others free for other work) would spread its
// encoding onto all of them. The plugin defines that call: libx265, loaded behind the plugin, finds it
// before libnuma's (the plugin comes first in the search order of what it loads, as long as the
// program itself does not load libnuma), and each thread that asks is placed on the mask read when
// the plugin was loaded. libx264 leaves its threads where they are created, inside the mask already.
//
// Threads: the mask is read once, by the loading thread while the library's constructors run, and
// only read afterwards, from the encoders' threads.
#include <cerrno>
#include <cstddef>
#include <sched.h>

namespace
{

struct NodeAffinity
{
    cpu_set_t* set = nullptr;  // null when the mask could not be read: threads stay where they start
    size_t size = 0;

    NodeAffinity()
    {
        // The kernel's set may be larger than cpu_set_t: grow until sched_getaffinity takes it.
        for (int processors = 1024; processors <= (1 << 20); processors *= 2)
        {
            cpu_set_t* candidate = CPU_ALLOC(processors);
            if (!candidate)
                return;
            const size_t bytes = CPU_ALLOC_SIZE(processors);
            CPU_ZERO_S(bytes, candidate);
            if (sched_getaffinity(0, bytes, candidate) == 0)
            {
                set = candidate;
                size = bytes;
                return;
            }
            CPU_FREE(candidate);
            if (errno != EINVAL)
                return;
        }
    }
    ~NodeAffinity() { CPU_FREE(set); }
    NodeAffinity(const NodeAffinity&) = delete;
    NodeAffinity& operator=(const NodeAffinity&) = delete;
};

const NodeAffinity g_nodeAffinity;

}  // namespace

struct bitmask;

// libnuma's call, as libx265 makes it for each thread it starts (the memory nodes it names are all
// of the machine's or one of them): the calling thread runs on the node's processors instead. 0, or
// -1 with errno set, as libnuma answers.
extern "C" __attribute__((visibility("default"))) int numa_run_on_node_mask(struct bitmask*)
{
    if (!g_nodeAffinity.set)
        return 0;
    return sched_setaffinity(0, g_nodeAffinity.size, g_nodeAffinity.set) == 0 ? 0 : -1;
}
