/*
 * Builds the paths of recordings and device files in the caller's buffer, which must hold Size
 * bytes. The functions that join or name paths hand their text to Format, which decides whether
 * the result fits. Device file names begin with the stem from the device type table, and the check
 * for an existing device builds its path the same way. The remaining functions inspect names and
 * keep no state.
 */
#include "Node/Storage/StoragePaths.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "ConfigLib/ConfigLib.h"

namespace StoragePaths
{

namespace
{

bool Format(char* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// vsnprintf returns the length the whole text needs, so a path of 2,047 characters fits and one of
// 2,048 is refused.
bool Format(char* out, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int length = vsnprintf(out, Size, format, arguments);
    va_end(arguments);
    if (length < 0 || static_cast<size_t>(length) >= Size)
    {
        out[0] = 0;
        return false;
    }
    return true;
}

// A type at or above the count falls back to entry 0, which keeps the name lookups within the
// known types.
uint32_t TypeIndex(CAPTURE_DEVICE_TYPE type)
{
    return type < CAPTURE_DEVICE_TYPE__COUNT ? static_cast<uint32_t>(type) : 0u;
}

}  // namespace

bool Join(char* out, const char* first, const char* second)
{
    return Format(out, "%s%s", first, second);
}

bool JoinName(char* out, const char* directory, const char* name)
{
    return Format(out, "%s/%s", directory, name);
}

bool AppendSeparator(char* path)
{
    const size_t length = strnlen(path, Size);
    if (length && path[length - 1] == '/')
        return true;
    // The slash and the terminator both need room: a path of 2,046 characters is the longest that
    // can take them.
    if (length + 1 >= Size)
        return false;
    path[length] = '/';
    path[length + 1] = 0;
    return true;
}

// A null GUID leaves its text and its separator empty: media and scene without a recording give
// base, media, '/', scene.
bool MediaPath(char* out, const char* base, const GUID* media, const GUID* recording, const GUID* scene)
{
    char texts[3][OS_GUID_TEXT_SIZE] = {};
    const GUID* guids[3] = {media, recording, scene};
    const char* separator[3] = {"", "", ""};
    bool first = true;
    for (int i = 0; i < 3; ++i)
    {
        if (!guids[i])
            continue;
        OS_GUIDToText(guids[i], texts[i], sizeof(texts[i]));
        separator[i] = first ? "" : "/";
        first = false;
    }
    return Format(out, "%s%s%s%s%s%s%s", base, separator[0], texts[0], separator[1], texts[1], separator[2], texts[2]);
}

bool DeviceFile(char* out, const char* scene, DEVICE_FILE file, CAPTURE_DEVICE_TYPE type, uint32_t globalID,
                const char* suffix)
{
    if (!scene || !scene[0])
    {
        // Without a scene directory the name would land in the root directory.
        out[0] = 0;
        return false;
    }
    const char* stem = Stem(type);
    switch (file)
    {
    case DEVICE_FILE__DATA:
    {
        const bool hasSuffix = suffix && suffix[0];
        return Format(out, "%s/%s.data.%u%s%s", scene, stem, globalID, hasSuffix ? "." : "", hasSuffix ? suffix : "");
    }
    case DEVICE_FILE__TIMESTAMPS: return Format(out, "%s/%s.ts.%u", scene, stem, globalID);
    case DEVICE_FILE__METADATA: return Format(out, "%s/%s.meta.%u", scene, stem, globalID);
    }
    // Reached only by a value outside the enumeration.
    out[0] = 0;
    return false;
}

bool DeviceFileExists(const char* scene, CAPTURE_DEVICE_TYPE type, uint32_t globalID)
{
    char path[Size];
    struct stat info;
    // A directory of that name does not count.
    return DeviceFile(path, scene, DEVICE_FILE__METADATA, type, globalID, nullptr) && stat(path, &info) == 0 &&
           S_ISREG(info.st_mode);
}

const char* Stem(CAPTURE_DEVICE_TYPE type)
{
    return g_DeviceTypeName[TypeIndex(type)][1];
}

const char* TypeWord(CAPTURE_DEVICE_TYPE type)
{
    return g_DeviceTypeName[TypeIndex(type)][0];
}

const char* LastComponent(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool IsOnlyDots(const char* name)
{
    // Without this an empty name would pass, as the loop would find no other character.
    if (!name[0])
        return false;
    for (; *name; ++name)
        if (*name != '.')
            return false;
    return true;
}

bool IsGuidName(const char* name)
{
    static constexpr size_t kLength = OS_GUID_TEXT_SIZE - 1;
    if (std::strlen(name) != kLength)
        return false;
    for (size_t i = 0; i < kLength; ++i)
    {
        // The dashes stand after 8, 4, 4 and 4 digits, hence at 8, 13, 18 and 23.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i])))
            return false;
    }
    return true;
}

}  // namespace StoragePaths
