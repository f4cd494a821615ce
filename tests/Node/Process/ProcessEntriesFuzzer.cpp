// libFuzzer entry of the PROCESS_START entries fuzz target (ProcessEntriesFuzzTarget.h). Run for a
// bounded time, e.g.
//   bin/ProcessEntriesFuzzer -max_total_time=120 -rss_limit_mb=4096 <corpus directory>
#include "ProcessEntriesFuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RunProcessEntriesFuzzInput(data, size);
    return 0;
}
