/*
 * Appends formatted lines to an optional log file; Write drops its line while no file is open, so
 * callers need no check of their own.
 */
#include "CallLog.h"

#include <cstdarg>

bool CallLog::Open(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
    // An empty path closes the previous log and counts as success.
    if (path.empty())
        return true;
    m_file = std::fopen(path.c_str(), "a");
    return m_file != nullptr;
}

void CallLog::Close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
}

bool CallLog::IsOpen()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_file != nullptr;
}

void CallLog::Write(const char* format, ...)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_file)
        return;
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(m_file, format, arguments);
    va_end(arguments);
    std::fputc('\n', m_file);
    std::fflush(m_file);
}
