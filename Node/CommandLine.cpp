#include "Node/CommandLine.h"

#include <cctype>

namespace {

// Decimal digits at the start of text; stops at the first other character, saturates at 2^32 - 1.
uint32_t ParseDecimal(const char* text)
{
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
    {
        value = value * 10 + static_cast<uint64_t>(*text - '0');
        if (value > 0xFFFFFFFFull)
            return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(value);
}

char FirstLower(const char* argument)
{
    return argument ? static_cast<char>(std::tolower(static_cast<unsigned char>(argument[0]))) : 0;
}

}  // namespace

NODE_COMMAND_LINE ParseCommandLine(int argc, const char* const* argv)
{
    NODE_COMMAND_LINE result;
    if (!argv)
        return result;
    for (int i = 1; i < argc; ++i)
        if (FirstLower(argv[i]) == 'i')
            result.instance = ParseDecimal(argv[i] + 1);
    if (argc > 1)
        result.benchmark = FirstLower(argv[argc - 1]) == 'b';
    return result;
}
