// glibc runs POSIX aio on worker threads that ThreadSanitizer does not see being created; a worker
// that starts another worker (a program reading several files at once) crashes inside the
// sanitizer's allocator. Under ThreadSanitizer a program therefore allows a single worker that
// never retires; other builds keep glibc's defaults.
#pragma once

#include <aio.h>

namespace storio
{

// Call before the program's first asynchronous request.
inline void UseOneAioWorkerUnderThreadSanitizer()
{
#if defined(__SANITIZE_THREAD__)
    aioinit tuning = {};
    tuning.aio_threads = 1;
    tuning.aio_num = 64;
    tuning.aio_idle_time = 3600;
    aio_init(&tuning);
#endif
}

}  // namespace storio
