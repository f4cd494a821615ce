#include "tools/acqctl/AcqCtlProgressLine.h"

#include <cctype>

namespace
{

std::string Words(const std::string& text)
{
    // Each run of digits (a figure) as one mark, so that only the wording and the count of figures tell.
    std::string words;
    for (size_t i = 0; i < text.size(); i++)
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            words += text[i];
        else if (i == 0 || !std::isdigit(static_cast<unsigned char>(text[i - 1])))
            words += '#';
    return words;
}

}  // namespace

void AcqCtlProgressLine::Show(const std::string& text)
{
    if (!m_inPlace)
    {
        if (text != m_last)
        {
            m_last = text;
            m_held = true;
            // New words are news: written at once, whatever the time since the last line.
            m_newWords = Words(text) != m_writtenWords;
        }
        Flush();
        return;
    }
    if (text == m_last)
        return;
    // Blanks over what a longer previous text left on the line.
    const size_t clear = m_last.size() > text.size() ? m_last.size() - text.size() : 0;
    m_out << "\r" << text << std::string(clear, ' ') << std::string(clear, '\b') << std::flush;
    m_last = text;
    m_open = true;
}

void AcqCtlProgressLine::Flush()
{
    const Clock::time_point now = Clock::now();
    if (!m_held || !(m_newWords || m_due == Clock::time_point{} || now >= m_due))
        return;
    Write();
    // On a grid from the first line, so that a line comes in every second of a long run ("recording
    // 7."), however late in its second a pass wrote the one before.
    if (m_due == Clock::time_point{})
        m_due = now + m_interval;
    while (m_due <= now)
        m_due += m_interval;
}

void AcqCtlProgressLine::Write()
{
    m_out << m_last << "\n" << std::flush;
    m_writtenWords = Words(m_last);
    m_held = false;
    m_newWords = false;
}

void AcqCtlProgressLine::End()
{
    if (m_held)
        Write();
    if (m_open)
        m_out << "\n" << std::flush;
    m_open = false;
    m_last.clear();
}
