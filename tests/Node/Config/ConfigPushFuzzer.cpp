// libFuzzer entry of the setting-push and device-information fuzz target (ConfigPushFuzzTarget.h).
// Run for a bounded time, e.g.
//   bin/ConfigPushFuzzer -max_total_time=120 -rss_limit_mb=4096 <corpus directory>
#include "ConfigPushFuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool prepared = (PrepareConfigPushFuzzing(), true);
    (void)prepared;
    RunConfigPushFuzzInput(data, size);
    return 0;
}
