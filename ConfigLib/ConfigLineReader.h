// Reads a configuration file line by line with a per-file length limit. A line longer than the
// limit is reported and skipped whole: reading its tail as a line of its own could turn part of a
// value into a key.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class ConfigLineReader
{
public:
    enum class Status
    {
        Line,     // a line is in Text(), without its line end
        TooLong,  // a line longer than the limit was skipped
        End,      // end of file
        Error,    // the file could not be read; errno tells why
    };

    // Opens the file for reading; IsOpen() is false and OpenError() holds errno when it cannot be.
    ConfigLineReader(const std::string& path, size_t maxLineLength);
    // Reads the lines of a text in memory (kept by the caller while the reader lives) the same way.
    ConfigLineReader(const char* text, size_t length, size_t maxLineLength);
    ~ConfigLineReader();
    ConfigLineReader(const ConfigLineReader&) = delete;
    ConfigLineReader& operator=(const ConfigLineReader&) = delete;

    bool IsOpen() const { return m_file != nullptr; }
    int OpenError() const { return m_openError; }

    Status Next();
    // The current line (modifiable, NUL-terminated; bytes after an embedded NUL are ignored).
    char* Text() { return m_line.data(); }
    // 1-based number of the line last returned.
    uint32_t LineNumber() const { return m_lineNumber; }
    int ReadError() const { return m_readError; }

private:
    FILE* m_file = nullptr;
    size_t m_maxLength;
    std::string m_line;
    uint32_t m_lineNumber = 0;
    int m_openError = 0;
    int m_readError = 0;
};
