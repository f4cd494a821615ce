// The manager's line for a node that had nothing to stop, as the client reads it.
#include <gtest/gtest.h>

#include <string>

#include "Protocol/CtrlStopAnswer.h"

namespace
{

// The line stands among the node's texts joined by line feeds; only a whole line is it, and the rest
// keeps the other texts as they were.
TEST(CtrlStopAnswer, NothingToStopIsFoundAsAWholeLineAndTakenOut)
{
    const std::string line = CTRL_TEXT__NOTHING_TO_STOP;
    struct Case
    {
        std::string text;
        bool found;
        std::string rest;
    } const cases[] = {
        {"", false, ""},
        {line, true, ""},
        {"Storage full\n" + line, true, "Storage full"},
        {line + "\nNot responding", true, "Not responding"},
        {"Storage full\n" + line + "\nNot responding", true, "Storage full\nNot responding"},
        {"Storage full: " + line, false, "Storage full: " + line},
        {line + ".", false, line + "."},
    };
    for (const Case& c : cases)
    {
        std::string rest = "?";
        EXPECT_EQ(CtrlTakeNothingToStop(c.text, &rest), c.found) << c.text;
        EXPECT_EQ(rest, c.rest) << c.text;
        EXPECT_EQ(CtrlTakeNothingToStop(c.text, nullptr), c.found) << c.text;
    }
}

}  // namespace
