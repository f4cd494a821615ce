#include "ConfigLineReader.h"

#include <cerrno>

ConfigLineReader::ConfigLineReader(const std::string& path, size_t maxLineLength) : m_maxLength(maxLineLength)
{
    m_file = fopen(path.c_str(), "re");
    if (!m_file)
        m_openError = errno;
    m_line.reserve(maxLineLength + 2);
}

ConfigLineReader::ConfigLineReader(const char* text, size_t length, size_t maxLineLength) : m_maxLength(maxLineLength)
{
    // An empty text has no lines: no stream is needed for it.
    if (length)
    {
        m_file = fmemopen(const_cast<char*>(text), length, "r");
        if (!m_file)
            m_openError = errno;
    }
    m_line.reserve(maxLineLength + 2);
}

ConfigLineReader::~ConfigLineReader()
{
    if (m_file)
        fclose(m_file);
}

ConfigLineReader::Status ConfigLineReader::Next()
{
    if (!m_file || m_readError)
        return Status::End;
    m_line.clear();
    bool tooLong = false;
    bool sawAny = false;
    int c;
    errno = 0;
    while ((c = getc(m_file)) != EOF)
    {
        sawAny = true;
        if (c == '\n')
            break;
        // One byte more than the limit is kept, for the CR of a CR LF line end.
        if (m_line.size() <= m_maxLength)
            m_line.push_back(static_cast<char>(c));
        else
            tooLong = true;  // keep reading to the line end, storing nothing more
    }
    if (c == EOF && ferror(m_file))
    {
        m_readError = errno ? errno : EIO;
        return Status::Error;
    }
    if (!sawAny)
        return Status::End;
    ++m_lineNumber;
    // A line written on another system may end in CR LF.
    if (!tooLong && !m_line.empty() && m_line.back() == '\r')
        m_line.pop_back();
    if (m_line.size() > m_maxLength)
        tooLong = true;
    return tooLong ? Status::TooLong : Status::Line;
}
