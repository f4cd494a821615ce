// The progress of a long operation as one line: rewritten in place when standard output is a
// terminal, else one line per change, so that a log or a test reads every step.
//
// Threads: used by one thread; writes to the stream it was given.
#pragma once

#include <ostream>
#include <string>

class AcqCtlProgressLine
{
public:
    AcqCtlProgressLine(std::ostream& out, bool inPlace) : m_out(out), m_inPlace(inPlace) {}
    ~AcqCtlProgressLine() { End(); }
    AcqCtlProgressLine(const AcqCtlProgressLine&) = delete;
    AcqCtlProgressLine& operator=(const AcqCtlProgressLine&) = delete;

    // Shows the text; the same text again shows nothing.
    void Show(const std::string& text);
    // Ends a line rewritten in place, before other output or at the end.
    void End();

private:
    std::ostream& m_out;
    bool m_inPlace;
    bool m_open = false;
    std::string m_last;
};
