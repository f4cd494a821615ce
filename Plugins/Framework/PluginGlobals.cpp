#include "PluginGlobals.h"

#include <cstdarg>
#include <cstdio>

#include "sysport/sysport.h"

namespace
{
// Lines logged before the factory ran go nowhere instead of through a null pointer.
void DiscardLog(LOG_LEVEL, const char*, ...) {}
}  // namespace

ACQ_PLUGIN_EXPORT LOG_FUNCTION Log = DiscardLog;
ACQ_PLUGIN_EXPORT unsigned g_uiDebugOptions = 0;

void PluginSetHost(LOG_FUNCTION log, unsigned debugOptions)
{
    Log = log ? log : DiscardLog;
    g_uiDebugOptions = debugOptions;
}

void PluginContractBreak(const char* format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    Log(LOG_LEVEL_ERROR, "%s", text);
#ifndef NDEBUG
    OS_DebugBreak();
#endif
}
