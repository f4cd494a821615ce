#include "tools/acqctl/AcqCtlProgressLine.h"

void AcqCtlProgressLine::Show(const std::string& text)
{
    if (text == m_last)
        return;
    if (!m_inPlace)
    {
        m_out << text << "\n" << std::flush;
        m_last = text;
        return;
    }
    // Blanks over what a longer previous text left on the line.
    const size_t clear = m_last.size() > text.size() ? m_last.size() - text.size() : 0;
    m_out << "\r" << text << std::string(clear, ' ') << std::string(clear, '\b') << std::flush;
    m_last = text;
    m_open = true;
}

void AcqCtlProgressLine::End()
{
    if (m_open)
        m_out << "\n" << std::flush;
    m_open = false;
    m_last.clear();
}
