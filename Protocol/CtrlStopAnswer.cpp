#include "Protocol/CtrlStopAnswer.h"

#include <algorithm>
#include <vector>

bool CtrlTakeNothingToStop(const std::string& text, std::string* rest)
{
    // The manager joins a node's texts with line feeds: the line stands alone among them.
    std::vector<std::string> lines;
    for (size_t start = 0;;)
    {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    const auto line = std::find(lines.begin(), lines.end(), CTRL_TEXT__NOTHING_TO_STOP);
    if (rest)
        *rest = text;
    if (line == lines.end())
        return false;
    lines.erase(line);
    if (rest)
    {
        rest->clear();
        for (size_t i = 0; i < lines.size(); i++)
            *rest += (i ? "\n" : "") + lines[i];
    }
    return true;
}
