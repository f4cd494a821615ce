#include "Node/ErrorReport.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "LogLib/Log.h"
#include "Node/Globals.h"
#include "sysport/sysport.h"

namespace
{

// Appends "\n" (when the text is not empty) and the message, keeping at most max - 1 characters.
void AppendMessage(char* text, const char* message)
{
    size_t length = std::strlen(text);
    const size_t limit = g_uiErrorTextMaxLength - 1;
    if (length > 0 && length < limit)
        text[length++] = '\n';
    const size_t room = limit > length ? limit - length : 0;
    const size_t add = strnlen(message, room);
    std::memcpy(text + length, message, add);
    text[length + add] = 0;
}

// Set on threads that work on by themselves (KeepReportsOfThisThread).
thread_local bool t_bKeepsReports = false;
// Guarded by the error lock: the reports of such threads that no packet has carried yet, their code,
// and a count of the reports kept, which tells a packet's mark from a later report.
std::string g_KeptReports;
uint32_t g_KeptCode = ERROR_CODE__NONE;
uint64_t g_ullKeptCount = 0;

}  // namespace

ErrorLock::ErrorLock()
{
    OS_EnterGuardedCodeSection(&g_gsErrorSync);
}

ErrorLock::~ErrorLock()
{
    OS_LeaveGuardedCodeSection(&g_gsErrorSync);
}

void ReportError(ERROR_CODE code, const char* format, ...)
{
    if (g_bDontSetAnyErrors)
        return;

    ErrorLock lock;
    // Before InitGlobals (or after DeinitGlobals) there is no text to keep: log only.
    char fallback[512];
    char* message = g_szLastErrorText_tmp ? g_szLastErrorText_tmp : fallback;
    const size_t size = g_szLastErrorText_tmp ? g_uiErrorTextMaxLength : sizeof(fallback);

    va_list args;
    va_start(args, format);
    const int formatted = std::vsnprintf(message, size, format, args);
    va_end(args);
    if (formatted < 0)
        message[0] = 0;

    if (formatted >= 0 && g_szLastErrorText)
        AppendMessage(g_szLastErrorText, message);

    Log(LOG_LEVEL_ERROR, "%s", message);

    if (t_bKeepsReports && formatted >= 0 && g_KeptReports.size() < g_uiErrorTextMaxLength)
    {
        if (!g_KeptReports.empty())
            g_KeptReports += '\n';
        g_KeptReports += message;
        g_KeptCode = code;
        ++g_ullKeptCount;
    }
    g_LastErrorCode = code;
    if (code >= ERROR_CODE__INIT_FAILURE && g_pStatus)
    {
        g_pStatus->SetError(code, g_szLastErrorText ? g_szLastErrorText : message);
        g_pStatus->SetState(ERROR);
    }
}

void ReportTolerated(const char* format, ...)
{
    if (g_bDontSetAnyErrors)
        return;
    char message[4096];
    va_list args;
    va_start(args, format);
    const int formatted = std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    if (formatted < 0)
        message[0] = 0;
    ErrorLock lock;
    const ERROR_CODE code = g_LastErrorCode > ERROR_CODE__DEVICE_FAILURE ? static_cast<ERROR_CODE>(g_LastErrorCode)
                                                                         : ERROR_CODE__DEVICE_FAILURE;
    ReportError(code, "%s", message);
}

void ReportNote(const char* text)
{
    if (g_bDontSetAnyErrors)
        return;
    ErrorLock lock;
    if (g_szLastErrorText)
        AppendMessage(g_szLastErrorText, text);
    Log(LOG_LEVEL_INFO, "%s", text);
}

void ClearLastError()
{
    ErrorLock lock;
    if (g_szLastErrorText)
        g_szLastErrorText[0] = 0;
    g_LastErrorCode = ERROR_CODE__NONE;
    g_KeptReports.clear();
    g_KeptCode = ERROR_CODE__NONE;
}

void ClearLastErrorForRequest()
{
    ErrorLock lock;
    if (g_szLastErrorText)
    {
        g_szLastErrorText[0] = 0;
        AppendMessage(g_szLastErrorText, g_KeptReports.c_str());
    }
    g_LastErrorCode = g_KeptReports.empty() ? ERROR_CODE__NONE : g_KeptCode;
}

void KeepReportsOfThisThread()
{
    t_bKeepsReports = true;
}

uint32_t CopyLastErrorToSend(char* text, uint32_t size, ERROR_CODE* code, uint64_t* mark)
{
    ErrorLock lock;
    *mark = g_ullKeptCount;
    return CopyLastError(text, size, code);
}

void ReportsCarried(uint64_t mark)
{
    ErrorLock lock;
    // A report kept after the copy was not carried: all stay, and go with the next packet.
    if (mark != g_ullKeptCount)
        return;
    g_KeptReports.clear();
    g_KeptCode = ERROR_CODE__NONE;
}

ERROR_CODE GetLastErrorCode()
{
    ErrorLock lock;
    return static_cast<ERROR_CODE>(g_LastErrorCode);
}

void SetLastErrorCode(ERROR_CODE code)
{
    if (g_bDontSetAnyErrors)
        return;
    ErrorLock lock;
    g_LastErrorCode = code;
}

uint32_t CopyLastError(char* text, uint32_t size, ERROR_CODE* code)
{
    ErrorLock lock;
    uint32_t length = 0;
    if (text && size)
    {
        const char* source = g_szLastErrorText ? g_szLastErrorText : "";
        length = static_cast<uint32_t>(strnlen(source, size - 1));
        std::memcpy(text, source, length);
        text[length] = 0;
    }
    if (code)
        *code = static_cast<ERROR_CODE>(g_LastErrorCode);
    return length;
}
