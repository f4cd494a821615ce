// libFuzzer entry of the merger fuzz target (MergeFuzzTarget.h). Run for a bounded time, e.g.
//   bin/MergeFuzzer -max_total_time=120 -rss_limit_mb=4096 <corpus directory>
#include "MergeFuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RunMergeFuzzInput(data, size);
    return 0;
}
