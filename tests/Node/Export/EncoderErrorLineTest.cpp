// The line of an encoder's standard error that says why it failed: FFmpeg's progress lines (ended by
// '\r'), its statistics and summaries say nothing; a line that ends with a system error's text says
// most, an "Error ..." line less. The line goes into the node's error text: bounded and without
// control characters.
#include <gtest/gtest.h>

#include <string>

#include "Node/Export/EncoderProcess.h"

namespace
{
// Feeds whole standard-error texts to ErrorLineOf and compares the single line it picks. The rows
// fix the ranking: a line ending in a system error's text beats a later general error line, and
// between lines of equal rank the last one wins.
TEST(EncoderErrorLine, LastLineThatReportsAnError)
{
    // 14 + 400 + 25 = 439 characters, well over the 256 allowed. The system error's text stands at
    // the very end, so the cut removes it from the result.
    const std::string longLine = "Error writing " + std::string(400, 'x') + ": No space left on device";
    struct Case
    {
        const char* what;
        std::string text;
        // The exact result expected; empty means that no line of the text reports an error.
        std::string line;
    };
    // Both '\r' and '\n' end a line here, and "\r\n" leaves no stray '\r' in the result. In the
    // control character row ESC turns into a second blank after "opening", while the blank left by
    // DEL at the end is trimmed. The over-long row keeps 253 characters and adds "...", which
    // makes exactly 256.
    const Case cases[] = {
        {"nothing written", "", ""},
        {"progress and summary only",
         "frame=    1 fps=0.0 q=0.0 size=N/A\rframe=   20 fps=0.0 q=-0.0 Lsize=N/A speed=108x    \n"
         "video:4kB audio:0kB muxing overhead: unknown\n",
         ""},
        {"a file name or a statistic that holds the word",
         "Output #0, image2, to 'file:/exports/error runs/%02d.png':\n[libx264 @ 0x1] mean error 0.3\n", ""},
        {"after CR-separated progress, before the summary",
         "frame=    1 fps=0.0 size=N/A\rav_interleaved_write_frame(): No space left on device\n"
         "    Last message repeated 2 times\nframe=    7 fps=0.0 Lsize=N/A\nConversion failed!\n",
         "av_interleaved_write_frame(): No space left on device"},
        {"the last of two wins",
         "Error writing trailer of file:a.y4m: No space left on device\r\nframe=   20\r\n"
         "Error closing file file:a.y4m: Input/output error\n",
         "Error closing file file:a.y4m: Input/output error"},
        {"the system's reason before a general error line",
         "Could not write header for output file #0 (incorrect codec parameters ?): No space left on device\n"
         "Error initializing output stream 0:0 -- \nConversion failed!\n",
         "Could not write header for output file #0 (incorrect codec parameters ?): No space left on device"},
        {"the last error line when none names a system error",
         "Error parsing options\nUnrecognized option 'x'.\nError splitting the argument list: Option not found\n",
         "Error splitting the argument list: Option not found"},
        {"behind component prefixes, with blanks around",
         "  [out#0/mp4 @ 0x5] [mp4 @ 0x6] error: cannot write moov  \n",
         "[out#0/mp4 @ 0x5] [mp4 @ 0x6] error: cannot write moov"},
        {"without a line end", "[tcp @ 0x2] Connection to tcp://127.0.0.1:5560 failed: Connection refused",
         "[tcp @ 0x2] Connection to tcp://127.0.0.1:5560 failed: Connection refused"},
        {"control characters blanked", "Error opening \x1b[0;31mx\x7f\n", "Error opening  [0;31mx"},
        {"over-long line cut", longLine + "\n", longLine.substr(0, 253) + "..."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string line = EncoderProcess::ErrorLineOf(c.text);
        EXPECT_EQ(line, c.line);
        // Checked for each row, so the bound includes the three dots of a cut line.
        EXPECT_LE(line.size(), 256u);
    }
}

// The text must close the line: the same words followed by "!" do not count. Nor does "Unknown
// error 200", the C library's wording for a number it has no message for, nor an empty line.
TEST(EncoderErrorLine, SystemErrorAtTheEnd)
{
    EXPECT_TRUE(EncoderProcess::EndsWithSystemError("Error closing file file:a.mp4: No space left on device"));
    EXPECT_TRUE(EncoderProcess::EndsWithSystemError("av_interleaved_write_frame(): Broken pipe"));
    EXPECT_FALSE(EncoderProcess::EndsWithSystemError("Error opening output files: No space left on device!"));
    EXPECT_FALSE(EncoderProcess::EndsWithSystemError("Conversion failed!"));
    EXPECT_FALSE(EncoderProcess::EndsWithSystemError("Unknown error 200"));
    EXPECT_FALSE(EncoderProcess::EndsWithSystemError(""));
}
}  // namespace
