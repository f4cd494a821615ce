// Private to libsysport: splitting of a command line into program arguments.
#pragma once

#include <string>
#include <vector>

namespace sysport
{

// Splits at blanks (0x20 only). A double quote opens a quoted argument only at the start of
// an argument and runs to the next double quote, blanks kept; an empty quoted argument adds
// nothing. A backslash directly followed by a double quote stays as those two characters and
// neither opens nor closes quotes. A double quote inside an unquoted argument or a quote left
// open makes the whole line malformed: false.
bool SplitCommandLine(const std::string& line, std::vector<std::string>* arguments);

}  // namespace sysport
