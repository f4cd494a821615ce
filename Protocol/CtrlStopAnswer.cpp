#include "Protocol/CtrlStopAnswer.h"

#include <algorithm>
#include <string_view>

bool CtrlTakeNothingToStop(const std::string& text, std::string* rest)
{
    // The manager joins a node's texts with line feeds: the line stands alone among them.
    const std::string_view line = CTRL_TEXT__NOTHING_TO_STOP;
    for (size_t start = 0; start <= text.size();)
    {
        const size_t end = std::min(text.find('\n', start), text.size());
        if (std::string_view(text).substr(start, end - start) == line)
        {
            // The line goes with the line feed that joins it to the text before it, else to the one after.
            if (rest)
                *rest = start > 0 ? text.substr(0, start - 1) + text.substr(end)
                                  : text.substr(std::min(end + 1, text.size()));
            return true;
        }
        start = end + 1;
    }
    if (rest)
        *rest = text;
    return false;
}
