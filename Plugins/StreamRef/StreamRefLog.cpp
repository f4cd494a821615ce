/*
 * Formats log lines and hands them to a function kept in an atomic pointer.
 */
#include "StreamRefLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace
{
std::atomic<LOG_FUNCTION> g_log{nullptr};
}

void SetStreamLog(LOG_FUNCTION log)
{
    g_log.store(log);
}

void StreamLog(LOG_LEVEL level, const char* format, ...)
{
    // Loaded once, so a concurrent SetStreamLog(nullptr) cannot slip between the test and the
    // call.
    const LOG_FUNCTION log = g_log.load();
    if (!log)
        return;
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    log(level, "%s", text);
}
