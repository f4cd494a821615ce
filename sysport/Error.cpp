// Per-thread last error.
#include "SysportInternal.h"

#include <errno.h>

namespace
{
// Constant-initialised TLS: usable before any static initialiser of another module runs.
thread_local uint32_t t_lastError = 0;
}  // namespace

extern "C"
{
    uint32_t OS_GetLastError(void)
    {
        return t_lastError;
    }
    void OS_SetLastError(uint32_t value)
    {
        t_lastError = value;
    }
    void os_error_set(uint32_t value)
    {
        t_lastError = value;
    }
    void os_error_reset(void)
    {
        t_lastError = 0;
    }
    uint32_t OS_GetLastNetError(void)
    {
        return static_cast<uint32_t>(errno);
    }
    uint32_t OS_GetNIXNetError(void)
    {
        return static_cast<uint32_t>(errno);
    }

}  // extern "C"
