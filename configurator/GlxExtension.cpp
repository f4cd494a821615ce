/*
 * Finds a name by substring search, then accepts only hits bounded as whole words.
 */
#include "configurator/GlxExtension.h"

#include <cstring>

bool HasExtension(const char* extensions, const char* name)
{
    if (!extensions || !name || !*name || std::strchr(name, ' '))
        return false;
    size_t length = std::strlen(name);
    for (const char* at = std::strstr(extensions, name); at; at = std::strstr(at + 1, name))
    {
        // The start is tested first, so at[-1] never reads before the string.
        bool startsWord = at == extensions || at[-1] == ' ';
        bool endsWord = at[length] == ' ' || at[length] == 0;
        if (startsWord && endsWord)
            return true;
    }
    return false;
}
