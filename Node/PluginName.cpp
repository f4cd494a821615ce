#include "Node/PluginName.h"

bool IsSafePluginName(const char* name)
{
    if (!name || !name[0] || name[0] == '.')
        return false;
    for (const char* c = name; *c; ++c)
    {
        const bool allowed = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
                             *c == '_' || *c == '.' || *c == '-';
        if (!allowed)
            return false;
    }
    return true;
}
