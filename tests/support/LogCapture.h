// What a test's process logs, captured by pointing the Log function pointer at CaptureLog (the
// messages are kept in memory, in order, with their levels). Restore the saved pointer when done.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "LogLib/Log.h"

namespace acqtest
{

struct LoggedMessage
{
    LOG_LEVEL level;
    std::string text;
};

inline std::vector<LoggedMessage>& CapturedMessages()
{
    static std::vector<LoggedMessage> messages;
    return messages;
}

inline void CaptureLog(LOG_LEVEL level, const char* format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    CapturedMessages().push_back({level, text});
}

// The texts captured at one level, in order.
inline std::vector<std::string> CapturedTexts(LOG_LEVEL level)
{
    std::vector<std::string> texts;
    for (const LoggedMessage& message : CapturedMessages())
        if (message.level == level)
            texts.push_back(message.text);
    return texts;
}

}  // namespace acqtest
