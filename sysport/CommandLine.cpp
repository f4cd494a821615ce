// Command-line splitting for OS_CreateProcess.
#include "CommandLine.h"

namespace sysport
{

// Only spaces separate arguments, and quotes keep spaces inside one: run "a b" \"c gives run, a b
// and \"c, the backslash staying in place. An empty pair of quotes adds no argument. On false,
// arguments may already hold those split before the error.
bool SplitCommandLine(const std::string& line, std::vector<std::string>* arguments)
{
    arguments->clear();
    std::string current;
    const size_t length = line.size();
    size_t i = 0;
    // The bounds test comes before line[at + 1], so a lone backslash at the end is an ordinary
    // character.
    auto escapedQuoteAt = [&](size_t at) { return line[at] == '\\' && at + 1 < length && line[at + 1] == '"'; };
    while (i < length)
    {
        char c = line[i];
        if (c == ' ')
        {
            if (!current.empty())
                arguments->push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next
            // argument.
            current.clear();
            ++i;
        }
        else if (escapedQuoteAt(i))
        {
            current += "\\\"";
            i += 2;
        }
        else if (c == '"')
        {
            if (!current.empty())
                return false;  // quote inside an unquoted argument
            std::string quoted;
            ++i;
            for (;;)
            {
                if (i >= length)
                    return false;  // quote not closed
                if (escapedQuoteAt(i))
                {
                    quoted += "\\\"";
                    i += 2;
                }
                else if (line[i] == '"')
                {
                    ++i;
                    break;
                }
                else
                {
                    quoted += line[i++];
                }
            }
            // The closing quote ends the argument even without a space after it: "a"b gives a and
            // b.
            if (!quoted.empty())
                arguments->push_back(std::move(quoted));
        }
        else
        {
            current += c;
            ++i;
        }
    }
    if (!current.empty())
        arguments->push_back(std::move(current));
    return true;
}

}  // namespace sysport
