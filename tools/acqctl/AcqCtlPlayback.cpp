/*
 * Turns playback entries typed as words into the body of a request, and such a body back into
 * readable lines. AcqCtlBuildPlaybackRequests takes --jpeg out of the words, parses the rest in
 * order with ParseEntry and appends one fixed-size record per entry. The describer walks the body
 * in steps of that same record size. Both directions share the flag table and the layout of the
 * flags word, flag bits in the low half and the period in the high half, so they have to change
 * together.
 */
#include "tools/acqctl/AcqCtlPlayback.h"

#include <cinttypes>
#include <cstring>
#include <sstream>

#include "tools/acqctl/AcqCtlText.h"
#include "tools/acqctl/AcqCtlOptions.h"
#include "tools/acqctl/AcqCtlStream.h"

namespace
{

constexpr uint32_t kPeriodShift = 16;
constexpr uint32_t kPeriodMax = 0xFFFF;

struct FlagName
{
    const char* name;
    uint32_t bit;
};
constexpr uint32_t kCreate = 0x8;
constexpr FlagName kFlagNames[] = {
    {"back", 0x1},    {"forward", 0x2},  {"cancel", 0x4},  {"create", kCreate},
    {"update", 0x10}, {"nearest", 0x20}, {"single", 0x40},
};

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    // std::getline yields no empty field after a last separator, so it is added here: "back+"
    // gives "back" and "", and the empty word is then refused as an unknown flag.
    if (!text.empty() && text.back() == separator)
        parts.push_back("");
    return parts;
}

// A number is tried before the names and taken as the bits themselves; otherwise the words are
// ORed, so "back+nearest" gives 0x1 | 0x20 = 0x21. When the result is false, *flags may hold the
// bits of the words before the unknown one.
bool ParseFlags(const std::string& text, uint32_t* flags)
{
    uint64_t number = 0;
    if (AcqCtlParseU64(text, &number))
    {
        if (number > kPeriodMax)
            return false;  // the period has a field of its own
        *flags = uint32_t(number);
        return true;
    }
    *flags = 0;
    if (text == "-")
        return true;
    for (const std::string& word : Split(text, '+'))
    {
        bool known = false;
        for (const FlagName& name : kFlagNames)
            if (word == name.name)
            {
                *flags |= name.bit;
                known = true;
            }
        if (!known)
            return false;
    }
    return true;
}

bool ParseEntry(const std::string& text, uint64_t position, CTRL_PACKET__PLAYBACK_REQUEST* entry, std::string* error)
{
    std::string rest = text;
    entry->deviceType = 0;
    if (rest.rfind("sensor:", 0) == 0)
    {
        entry->deviceType = 1;
        rest.erase(0, 7);
    }
    else if (rest.rfind("camera:", 0) == 0)
    {
        rest.erase(0, 7);
    }
    const std::vector<std::string> fields = Split(rest, ',');
    uint64_t device = 0, start = 0, end = UINT64_MAX, step = 0, period = 0, id = position;
    // Without flags the request creates the camera's display stream: a device without one ends every
    // request at once, with its end packet only.
    uint32_t flags = kCreate;
    // The count is tested first, so the short-circuit keeps the indexing within the fields given.
    // An optional field that is absent keeps its default from above; "-" as end leaves UINT64_MAX,
    // which the describer prints as "end".
    const bool ok = fields.size() >= 4 && fields.size() <= 7 && AcqCtlParseU64(fields[0], &device) &&
                    device <= UINT32_MAX && AcqCtlParseU64(fields[1], &start) &&
                    (fields[2] == "-" || AcqCtlParseU64(fields[2], &end)) && AcqCtlParseU64(fields[3], &step) &&
                    (fields.size() < 5 || ParseFlags(fields[4], &flags)) &&
                    (fields.size() < 6 || (AcqCtlParseU64(fields[5], &period) && period <= kPeriodMax)) &&
                    (fields.size() < 7 || AcqCtlParseU64(fields[6], &id));
    if (!ok)
    {
        *error = "entry \"" + text +
                 "\": expected [sensor:]<device>,<start>,<end|->,<step>[,<flags>[,<period ms 0..65535>[,<id>]]]";
        return false;
    }
    entry->deviceNumber = uint32_t(device);
    entry->requestId = id;
    entry->start = start;
    entry->end = end;
    entry->step = step;
    // The period is at most 0xFFFF, so the shift loses nothing: flag back with 40 ms gives 0x1 |
    // 0x280000 = 0x280001.
    entry->flags = flags | uint32_t(period << kPeriodShift);
    entry->parameters.scale = 1;
    // Uncompressed 8-bit pictures (unless --jpeg): 02 00 00 08, so every frame's format word has a
    // low byte other than the end packet's 1.
    AcqCtlSetRawOutput(&entry->parameters);
    return true;
}

}  // namespace

bool AcqCtlBuildPlaybackRequests(const std::vector<std::string>& words, std::vector<uint8_t>* body, std::string* error)
{
    std::vector<std::string> arguments;
    bool jpeg = false;
    for (const std::string& word : words)
    {
        if (word == "--jpeg")
            jpeg = true;
        else
            arguments.push_back(word);
    }
    if (arguments.empty() || arguments.size() > CTRL_PLAYBACK_REQUESTS_MAX)
    {
        *error = "expected 1 to " + std::to_string(CTRL_PLAYBACK_REQUESTS_MAX) + " entries";
        return false;
    }
    // Positions count from 1 and skip --jpeg, which was taken out above. Entries are appended as
    // they are parsed: when a later one is refused, the body already holds those before it.
    for (size_t i = 0; i < arguments.size(); i++)
    {
        CTRL_PACKET__PLAYBACK_REQUEST entry{};
        if (!ParseEntry(arguments[i], i + 1, &entry, error))
            return false;
        if (jpeg)
            AcqCtlSetJpegOutput(&entry.parameters);
        CtrlAppendRecord(entry, body);
    }
    return true;
}

std::string AcqCtlDescribePlaybackRequests(const std::vector<uint8_t>& body)
{
    std::string text;
    for (size_t at = 0; at + sizeof(CTRL_PACKET__PLAYBACK_REQUEST) <= body.size();
         at += sizeof(CTRL_PACKET__PLAYBACK_REQUEST))
    {
        CTRL_PACKET__PLAYBACK_REQUEST entry;
        std::memcpy(&entry, body.data() + at, sizeof(entry));
        std::string flags;
        // Bits without a name are not shown: 0x81 reads as "back", 0x80 alone as "-".
        for (const FlagName& name : kFlagNames)
            if (entry.flags & name.bit)
                flags += (flags.empty() ? "" : "+") + std::string(name.name);
        const uint64_t requestId = entry.requestId, start = entry.start, end = entry.end, step = entry.step;
        text += AcqCtlText("request %" PRIu64 ": %s %u [%" PRIu64 ", %s) step %" PRIu64 " flags %s period %u ms\n",
                           requestId, entry.deviceType == 1 ? "sensor" : "camera", entry.deviceNumber, start,
                           end == UINT64_MAX ? "end" : std::to_string(end).c_str(), step,
                           flags.empty() ? "-" : flags.c_str(), entry.flags >> kPeriodShift);
    }
    return text;
}
