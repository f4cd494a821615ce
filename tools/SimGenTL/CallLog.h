// CallLog: one text line per producer call, appended to the file the scenario names (nothing when it
// names none). A line is "<Function> <arguments> -> <result>"; each is flushed as written, so a test
// can read the file while the producer is loaded or after it was unloaded.
//
// Threads: any caller thread; a mutex serialises the lines.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

class CallLog
{
public:
    CallLog() = default;
    ~CallLog() { Close(); }
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    // Opens `path` for appending (an empty path logs nothing). False when it cannot be opened.
    bool Open(const std::string& path);
    void Close();
    bool IsOpen();

    void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    std::mutex m_mutex;
    FILE* m_file = nullptr;
};
