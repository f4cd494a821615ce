/*
 * Decides which configuration record belongs to a detected device, by substring search in its
 * identification text or by comparing MAC addresses. Text matching works on lower-cased,
 * length-limited local copies, so the configuration strings are never modified. The record search
 * uses the pattern test for records that carry patterns and treats empty pattern fields according
 * to the chosen variant. The MAC filters are independent of that search and compare only the low
 * 48 bits.
 */
#include "CameraConfig.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

// Copies at most size - 1 characters and always terminates, so size must be at least 1. A null
// text gives an empty string.
void LowerCopy(const char* text, char* out, unsigned size)
{
    unsigned n = 0;
    if (text)
        for (; n + 1 < size && text[n]; ++n)
            out[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[n])));
    out[n] = 0;
}

// True when every record names the same make: model, camera plugin and vendor patterns. The node
// gives each camera of an entry its own record, so one CameraModel line for several cameras makes
// such a set.
bool OneMake(const std::vector<CONFIGURATION__CAPTURE_DEVICE__CAMERA*>& records)
{
    // front() needs a non-empty vector, which FindCameraConfig checks first. A lone non-null
    // record is compared with itself and passes; a null record makes the answer false.
    const CONFIGURATION__CAPTURE_DEVICE__CAMERA* first = records.front();
    for (const CONFIGURATION__CAPTURE_DEVICE__CAMERA* record : records)
        if (!first || !record || std::strncmp(record->Model, first->Model, sizeof(record->Model)) != 0 ||
            std::strncmp(record->PluginName, first->PluginName, sizeof(record->PluginName)) != 0 ||
            std::strncmp(record->VendorPatterns, first->VendorPatterns, sizeof(record->VendorPatterns)) != 0)
            return false;
    return true;
}

}  // namespace

bool CameraPatternMatches(const char* patterns, const char* identification)
{
    char haystack[CAMERA_IDENTIFICATION_MAX + 1];
    char list[CONFIG_NAME_SIZE + 1];
    LowerCopy(identification, haystack, sizeof(haystack));
    LowerCopy(patterns, list, sizeof(list));

    // Splits the local copy in place by overwriting each comma with a terminator. With "acme,,cam"
    // and "Camera Works", "acme" is not found, the empty piece is skipped and "cam" matches.
    // Spaces around commas are not trimmed and count as part of the pattern.
    char* cursor = list;
    while (*cursor)
    {
        char* end = std::strchr(cursor, ',');
        if (end)
            *end = 0;
        if (*cursor && std::strstr(haystack, cursor))
            return true;
        if (!end)
            break;
        cursor = end + 1;
    }
    return false;
}

CONFIGURATION__CAPTURE_DEVICE__CAMERA* FindCameraConfig(const CONFIGURATION__CAPTURE_HARDWARE__CAMERA* entry,
                                                        const char* identification, CameraConfigMatch variant)
{
    if (!entry || entry->Cameras.empty())
        return nullptr;
    // Records of one make stand for a single record: otherwise an entry of several cameras of a make
    // without vendor patterns (the generic camera) would find no record for any of them.
    if (variant == CameraConfigMatch::SingleRecordShortcut && OneMake(entry->Cameras))
        return entry->Cameras[0];

    CONFIGURATION__CAPTURE_DEVICE__CAMERA* fallback = nullptr;
    for (CONFIGURATION__CAPTURE_DEVICE__CAMERA* record : entry->Cameras)
    {
        if (!record)
            continue;
        if (record->VendorPatterns[0] == 0)
        {
            // A later record with an empty field replaces an earlier one, and the loop goes on
            // because a real pattern match further down still wins.
            if (variant == CameraConfigMatch::EmptyPatternFallback)
                fallback = record;
            continue;
        }
        if (CameraPatternMatches(record->VendorPatterns, identification))
            return record;
    }
    return fallback;
}

bool MacAllowListPasses(const CONFIGURATION__CAPTURE_HARDWARE__CAMERA* entry, uint64_t deviceMac)
{
    if (!entry)
        return true;
    // Tells an empty list from a list without a hit. If the records hold only zero MACs, every
    // device passes; one non-zero MAC is enough to refuse all devices that are not listed.
    bool listed = false;
    for (const CONFIGURATION__CAPTURE_DEVICE__CAMERA* record : entry->Cameras)
    {
        if (!record || (record->MAC & MAC_ADDRESS_MASK) == 0)
            continue;
        listed = true;
        if ((record->MAC & MAC_ADDRESS_MASK) == (deviceMac & MAC_ADDRESS_MASK))
            return true;
    }
    return !listed;
}

bool MacRecordPasses(const CONFIGURATION__CAPTURE_DEVICE__CAMERA* record, uint64_t deviceMac)
{
    if (!record || (record->MAC & MAC_ADDRESS_MASK) == 0)
        return true;
    return (record->MAC & MAC_ADDRESS_MASK) == (deviceMac & MAC_ADDRESS_MASK);
}

void FormatMacAddress(uint64_t mac, char* buffer, unsigned size)
{
    if (!buffer || size == 0)
        return;
    // Each byte is shifted down and masked, highest first: for 0x001122334455 the shift by 32
    // leaves 0x0011, printed as "11". A shorter buffer gets truncated but terminated text.
    std::snprintf(buffer, size, "%02X:%02X:%02X:%02X:%02X:%02X", unsigned(mac >> 40) & 0xFF, unsigned(mac >> 32) & 0xFF,
                  unsigned(mac >> 24) & 0xFF, unsigned(mac >> 16) & 0xFF, unsigned(mac >> 8) & 0xFF,
                  unsigned(mac) & 0xFF);
}
