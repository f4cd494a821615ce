/*
 * Compacts a path in place in one pass; the output never overtakes the input, so no unread
 * character is overwritten.
 */
#include "Node/Config/CorrectSlashes.h"

void CorrectSlashes(char* path)
{
    if (!path)
        return;
    char* out = path;
    bool lastWasSeparator = false;
    for (const char* in = path; *in; ++in)
    {
        const bool separator = *in == '/' || *in == '\\';
        if (separator && lastWasSeparator)
            continue;
        *out++ = separator ? '/' : *in;
        lastWasSeparator = separator;
    }
    *out = 0;
}
