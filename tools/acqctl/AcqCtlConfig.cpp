/*
 * Builds the request bodies for setting pushes, text pushes and device info from command-line
 * words, and turns a body of per-node configuration lists into printable text. The three builders
 * work alike: they check the arguments one by one, stop at the first bad one with a message in
 * *error, and call the packet encoder only once all are accepted. The formatter goes the other way
 * and walks the received bytes with a position that is checked against the size. No state is kept
 * between calls.
 */
#include "tools/acqctl/AcqCtlConfig.h"

#include <cinttypes>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/acqctl/AcqCtlText.h"
#include "tools/acqctl/AcqCtlParams.h"

namespace
{

// Keeps empty parts: "a,,b" gives three, "a," gives "a" and an empty one, and an empty text gives
// one empty part. The <= in the loop is what yields the last of these. ParseGroup relies on it, so
// that a stray comma is refused instead of skipped.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size())
    {
        size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The number is range-checked as a 64-bit integer before it is narrowed; otherwise 4294967296
// would turn into 0 and address the cluster-wide group. *value is written only on success.
bool ParseU32(const std::string& text, uint32_t* value)
{
    LongDouble cell;
    if (text.empty() || text.find_first_of(".eEn") != std::string::npos || !AcqCtlParseParameterValue(text, &cell) ||
        cell.AsInt64() < 0 || cell.AsInt64() > int64_t(UINT32_MAX))
        return false;
    *value = uint32_t(cell.AsInt64());
    return true;
}

// For "0:5=1" the node is 0 and the one setting has ID 5 and value 1. "2:" is accepted as a group
// without settings. After a failure the group may be partly filled, so the caller must drop it.
bool ParseGroup(const std::string& argument, CtrlConfigGroup* group, std::string* error)
{
    const size_t colon = argument.find(':');
    if (colon == std::string::npos || !ParseU32(argument.substr(0, colon), &group->nodeId))
    {
        *error = "expected <node>:<id>[=<value>],... in " + argument;
        return false;
    }
    const std::string settings = argument.substr(colon + 1);
    if (settings.empty())
        return true;
    for (const std::string& item : Split(settings, ','))
    {
        const size_t equals = item.find('=');
        DEVICE_PARAMETER__SETTING setting{};
        LongDouble value;
        uint32_t id = 0;
        // Without "=" the position is npos, so substr takes the whole item as the ID and the value
        // stays as constructed.
        if (!ParseU32(item.substr(0, equals), &id) ||
            (equals != std::string::npos && !AcqCtlParseParameterValue(item.substr(equals + 1), &value)))
        {
            *error = "expected <id>[=<value>] in " + item;
            return false;
        }
        setting.id = id;
        setting.value = value;
        group->settings.push_back(setting);
    }
    return true;
}

std::string Flags(int32_t flags)
{
    std::string text;
    if (flags & DPF_READ_ONLY)
        text += " (disabled)";
    if (flags & DPF_HIDDEN)
        text += " (hidden)";
    return text;
}

// Depth starts at 2, so top-level lines are indented by 4 blanks and the contents of a group by 6.
// A token that is neither group nor setting closes a group; the check against 2 keeps surplus ones
// from driving the unsigned depth below its start.
std::string Tree(const std::vector<CtrlParamToken>& tokens)
{
    std::string text;
    size_t depth = 2;
    for (const CtrlParamToken& token : tokens)
    {
        const std::string indent(2 * depth, ' ');
        if (token.kind == PARAM_TOKEN__GROUP)
        {
            text += AcqCtlText("%s%s", indent.c_str(), token.name.c_str()) +
                    (token.id ? AcqCtlText(" [0x%x]", uint32_t(token.id)) : std::string()) + Flags(token.flags) + "\n";
            depth++;
        }
        else if (token.kind == PARAM_TOKEN__SETTING)
        {
            text += AcqCtlText("%s0x%x \"%s\"", indent.c_str(), uint32_t(token.id), token.name.c_str()) +
                    Flags(token.flags);
            for (const auto& entry : token.entries)
                text += AcqCtlText(" %d:\"%s\"", entry.first, entry.second.c_str());
            text += "\n";
        }
        else if (depth > 2)
        {
            depth--;
        }
    }
    return text;
}

}  // namespace

bool AcqCtlBuildConfigPush(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    if (arguments.empty())
    {
        *error = "expected one or more groups <node>:<id>[=<value>],...";
        return false;
    }
    // Groups are encoded in the order of the arguments; nothing here sorts them or looks for a
    // node given twice.
    std::vector<CtrlConfigGroup> groups;
    for (const std::string& argument : arguments)
    {
        CtrlConfigGroup group;
        if (!ParseGroup(argument, &group, error))
            return false;
        groups.push_back(group);
    }
    if (!CtrlEncodeConfigPushBin(groups, body))
    {
        *error = "too many settings";
        return false;
    }
    return true;
}

bool AcqCtlBuildConfigPushText(const std::vector<std::string>& arguments, std::vector<uint8_t>* body,
                               std::string* error)
{
    if (arguments.empty())
    {
        *error = "expected <global file|-> [<node>:<local file>]...";
        return false;
    }
    // A text ends at its NUL on the wire: one inside a file would cut it there.
    auto read = [&](const std::string& path, std::string* text) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
        {
            *error = "cannot read " + path;
            return false;
        }
        text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (text->find('\0') != std::string::npos)
        {
            *error = path + " holds a NUL byte";
            return false;
        }
        return true;
    };
    CtrlConfigPushText packet;
    // "-" leaves the global text empty, so local files can be pushed alone.
    if (arguments[0] != "-" && !read(arguments[0], &packet.globalText))
        return false;
    for (size_t i = 1; i < arguments.size(); i++)
    {
        // Only the first colon separates, so the file's path may contain further ones.
        const size_t colon = arguments[i].find(':');
        uint32_t node = 0;
        std::string text;
        if (colon == std::string::npos || !ParseU32(arguments[i].substr(0, colon), &node))
        {
            *error = "expected <node>:<local file> in " + arguments[i];
            return false;
        }
        if (!read(arguments[i].substr(colon + 1), &text))
            return false;
        packet.localTexts.emplace_back(node, text);
    }
    if (!CtrlEncodeConfigPushText(packet, body))
    {
        *error = "cannot encode the texts";
        return false;
    }
    return true;
}

bool AcqCtlBuildDeviceInfoSet(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    CtrlDeviceInfo packet;
    CTRL_PACKET__DEVICE_INFO_RECORD record{};
    uint32_t deviceType = 0, deviceId = 0;
    if (arguments.size() < 3 || arguments.size() > 3 + CONFIG_DEVICE_INFO_VALUES ||
        !AcqCtlParseDeviceType(arguments[0], &deviceType) || !ParseU32(arguments[1], &deviceId) ||
        arguments[2].empty() || arguments[2].size() >= sizeof(record.info.Name))
    {
        *error = "expected camera|sensor <device> <name (1 to 63 characters)> [up to seven values]";
        return false;
    }
    record.deviceType = deviceType;
    record.deviceId = deviceId;
    // No terminator is copied: the record starts zeroed and the name was checked to be shorter
    // than its field, so a zero byte always follows it.
    std::memcpy(record.info.Name, arguments[2].data(), arguments[2].size());
    for (size_t i = 3; i < arguments.size(); i++)
    {
        LongDouble value;
        if (!AcqCtlParseParameterValue(arguments[i], &value))
        {
            *error = "not a value: " + arguments[i];
            return false;
        }
        const bool isDouble = arguments[i].find_first_of(".eEn") != std::string::npos;
        // The field is a float, so integers above 2^24 are rounded: 16777217 is stored as
        // 16777216.
        record.info.Values[i - 3] = isDouble ? float(value.AsDouble()) : float(value.AsInt64());
    }
    packet.records.push_back(record);
    if (!CtrlEncodeDeviceInfo(packet, body))
    {
        *error = "cannot encode the record";
        return false;
    }
    return true;
}

// Each node's part is a 4-byte NodeID, a parameter list, a 4-byte count and that many 12-byte
// values (4 for the ID, 8 for the value). Text is appended, so after a false result it still holds
// the nodes read before the damage. An empty body is valid and adds nothing.
bool AcqCtlFormatConfigLists(const uint8_t* body, uint64_t size, std::string* text)
{
    uint64_t at = 0;
    while (at + 4 <= size)
    {
        uint32_t node;
        // Numbers are copied out with memcpy because a list may end at an unaligned position.
        std::memcpy(&node, body + at, 4);
        at += 4;
        std::vector<CtrlParamToken> tokens;
        uint64_t consumed = 0;
        // A node that could not make its list sends its NodeID alone.
        if (at == size || CtrlDecodeParamList(body + at, size - at, &tokens, &consumed) != CTRL_DECODE__OK)
        {
            *text += AcqCtlText("  node %u: no configuration list\n", node);
            if (at == size)
                return true;
            return false;
        }
        at += consumed;
        uint32_t count = 0;
        if (at + 4 > size)
            return false;
        std::memcpy(&count, body + at, 4);
        at += 4;
        // The product is formed in 64 bits: in 32 bits a count of 0x40000000 times 12 would wrap
        // to 0, pass the check and let the loop read past the body.
        if (uint64_t(count) * 12 > size - at)
            return false;
        *text += AcqCtlText("  node %u settings:\n", node) + Tree(tokens) +
                 AcqCtlText("  node %u values (%u):\n", node, count);
        for (uint32_t i = 0; i < count; i++, at += 12)
        {
            uint32_t id;
            LongDouble value;
            std::memcpy(&id, body + at, 4);
            std::memcpy(&value, body + at + 4, 8);
            // The memory share is a double; every other value an integer.
            *text += id == 0x300 ? AcqCtlText("    0x%x = %g\n", id, value.AsDouble())
                                 : AcqCtlText("    0x%x = %" PRId64 "\n", id, value.AsInt64());
        }
    }
    // One to three bytes left over end the loop as well, and make the result false.
    return at == size;
}
