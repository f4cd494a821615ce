// The progress of a long operation as one line: rewritten in place when standard output is a
// terminal. Elsewhere (a pipe, a file) one line per change, but a change of the figures alone at most
// once a second, so that a reader that takes the output only after the run does not fill its pipe and
// hold acqctl; a change of the words is written at once, and the latest figures always before any
// other output and at the end.
//
// Threads: used by one thread; writes to the stream it was given.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

class AcqCtlProgressLine
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kLineInterval = std::chrono::seconds(1);

    AcqCtlProgressLine(std::ostream& out, bool inPlace, Clock::duration interval = kLineInterval)
        : m_out(out), m_inPlace(inPlace), m_interval(interval)
    {}
    ~AcqCtlProgressLine() { End(); }
    AcqCtlProgressLine(const AcqCtlProgressLine&) = delete;
    AcqCtlProgressLine& operator=(const AcqCtlProgressLine&) = delete;

    // Shows the text; the same text again shows nothing (but a line held back, once its time came).
    void Show(const std::string& text);
    // Writes a line held back once its time came; called between reads, when no new text may come.
    void Flush();
    // Ends a line rewritten in place, or writes the line held back, before other output or at the end.
    void End();

private:
    void Write();

    std::ostream& m_out;
    bool m_inPlace;
    Clock::duration m_interval;
    bool m_open = false;
    std::string m_last;
    // Not in place: the words (the text with each figure as one mark) of the last line written, when
    // the next line whose figures alone changed is due, whether m_last waits to be written and
    // whether its words are new.
    std::string m_writtenWords;
    Clock::time_point m_due{};
    bool m_held = false;
    bool m_newWords = false;
};
