/*
 * Turns the words of a device-parameter command into the bytes of its request body, and parameter
 * values back into text. AcqCtlBuildCheckedParameters works from the lists of one device type: it
 * settles the devices, reads the values by each device's own parameter, and encodes one group per
 * device. The plain builders need no lists, so a value's spelling alone decides its type; the
 * checked path also hands them arguments that are too short or start with a bad type, for their
 * error message. Parsers and builders return false with the reason in *error where they take one.
 * Nothing is kept between calls, and what the lookups return points into the caller's lists.
 */
#include "tools/acqctl/AcqCtlParams.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tools/acqctl/AcqCtlText.h"

namespace
{

// Reads a whole unsigned number up to and including limit, in decimal or after 0x in hexadecimal;
// *value is written only on success. The sign is refused by hand because strtoull accepts one and
// wraps it: "-1" would come back as 2^64 - 1.
bool ParseNumber(const std::string& text, uint64_t limit, uint64_t* value)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    char* end = nullptr;
    errno = 0;
    // The base is chosen here rather than left to strtoull, so "010" is ten and not octal eight. A
    // bare "0x" is too short to count as hexadecimal; it is then read as decimal, stops at the x
    // and is refused.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const unsigned long long number = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    if (errno || *end || number > limit)
        return false;
    *value = number;
    return true;
}

// The words after the device, split at blanks and at '='; '=' is kept as a word of its own.
std::vector<std::string> Words(const std::vector<std::string>& arguments, size_t first)
{
    // The end of an argument ends a word too, so "12=5", "12= 5" and "12 = 5" all give the three
    // words 12, = and 5. A missing value gives no empty word: "12=" yields two words, which the
    // callers notice by the count.
    std::vector<std::string> words;
    for (size_t i = first; i < arguments.size(); i++)
    {
        std::string word;
        for (char c : arguments[i])
        {
            if (c == '=' || c == ' ' || c == '\t')
            {
                if (!word.empty())
                    words.push_back(word);
                word.clear();
                if (c == '=')
                    words.push_back("=");
            }
            else
            {
                word += c;
            }
        }
        if (!word.empty())
            words.push_back(word);
    }
    return words;
}

// Reads the device type and the device, and on success leaves exactly one group in an exchange
// that came in empty. AcqCtlBuildParamGet and AcqCtlBuildParamSet rely on that when they fill
// groups[0].
bool ParseHead(const std::vector<std::string>& arguments, CtrlParameterExchange* exchange, std::string* error)
{
    if (arguments.size() < 3)
    {
        *error = "expected a device type, a device (global ID or all) and parameters";
        return false;
    }
    if (!AcqCtlParseDeviceType(arguments[0], &exchange->deviceType))
    {
        *error = "expected a device type: camera, sensor or a number";
        return false;
    }
    CtrlParameterGroup group;
    uint64_t device = 0;
    // "all" becomes the single marker CTRL_ALL_DEVICES here, as no list is at hand to name the
    // devices; CheckedDevices expands the word instead.
    if (arguments[1] == "all")
        group.deviceId = CTRL_ALL_DEVICES;
    else if (ParseNumber(arguments[1], UINT32_MAX, &device))
        group.deviceId = uint32_t(device);
    else
    {
        *error = "expected a device: its global ID or all";
        return false;
    }
    exchange->groups.push_back(group);
    return true;
}

// Parameter IDs follow ParseNumber, so "0x10" names parameter 16, and an ID beyond 32 bits is
// refused rather than cut short.
bool ParseId(const std::string& text, uint32_t* id, std::string* error)
{
    uint64_t number = 0;
    if (!ParseNumber(text, UINT32_MAX, &number))
    {
        *error = "not a parameter ID: " + text;
        return false;
    }
    *id = uint32_t(number);
    return true;
}

// The word for messages. AcqCtlParseDeviceType lets any 32-bit number through as a type, so types
// other than these two need the general word.
const char* DeviceWord(uint32_t type)
{
    return type == CAPTURE_DEVICE_TYPE__CAMERA ? "camera" : type == CAPTURE_DEVICE_TYPE__SENSOR ? "sensor" : "device";
}

// The result points into lists and is good only while the caller keeps that vector unchanged. Null
// means the device has no list.
const CtrlParameterUpdate* FindList(const AcqCtlParameterLists& lists, uint32_t device)
{
    for (const CtrlParameterUpdate& list : lists)
        if (list.deviceId == device)
            return &list;
    return nullptr;
}

// Sorts a copy of the IDs, so that a message reads "1, 3, 7" whatever the order of the lists.
std::string ListedDevices(const AcqCtlParameterLists& lists)
{
    std::vector<uint32_t> devices;
    for (const CtrlParameterUpdate& list : lists)
        devices.push_back(list.deviceId);
    std::sort(devices.begin(), devices.end());
    std::string text;
    for (uint32_t device : devices)
        text += (text.empty() ? "" : ", ") + std::to_string(device);
    return text;
}

// The device of the command, or every listed device for "all"; a device the lists lack is refused.
bool CheckedDevices(uint32_t type, const std::string& word, const AcqCtlParameterLists& lists,
                    std::vector<uint32_t>* devices, std::string* error)
{
    // This has to come before "all" is looked at: with no lists, "all" would succeed with no
    // devices, and the request would be built without a single group.
    if (lists.empty())
    {
        *error = std::string("the cluster has no ") + DeviceWord(type);
        return false;
    }
    if (word == "all")
    {
        // The devices are appended in the order of the lists, which becomes the order of the
        // groups in the request.
        for (const CtrlParameterUpdate& list : lists)
            devices->push_back(list.deviceId);
        return true;
    }
    uint64_t device = 0;
    if (!ParseNumber(word, UINT32_MAX, &device))
    {
        *error = "expected a device: its global ID or all";
        return false;
    }
    if (!FindList(lists, uint32_t(device)))
    {
        *error = std::string("no ") + DeviceWord(type) + " " + word + " in the cluster (" + DeviceWord(type) +
                 "s: " + ListedDevices(lists) + ")";
        return false;
    }
    devices->push_back(uint32_t(device));
    return true;
}

// The <id>=<value> pairs of param-set (ids alone for param-get) as words: id, "=", value.
bool SplitPairs(const std::vector<std::string>& words, bool set, std::string* error)
{
    // Only the count is checked here. "5=1 6" makes four words and is refused, while "5 1 6" makes
    // three and passes; the caller looks for the "=" itself once it walks the triples. The
    // multiple of three is what lets it read words[i + 1] and words[i + 2] without a bounds check.
    if (set && (words.empty() || words.size() % 3))
    {
        *error = "expected <id>=<value> pairs";
        return false;
    }
    if (!set && words.empty())
    {
        *error = "expected parameter IDs";
        return false;
    }
    return true;
}

// Reads a signed whole number in two attempts. The integer reading goes first because a double
// holds integers exactly only up to 2^53, so large values would lose their last digits; the second
// attempt serves only text that the first could not read to its end or fit.
bool ParseWhole(const std::string& text, int64_t* value)
{
    if (text.empty())
        return false;
    const bool hex = text.find("0x") != std::string::npos || text.find("0X") != std::string::npos;
    char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    if (!*end && errno != ERANGE)
    {
        *value = number;
        return true;
    }
    // 2.0 or 2e3 name a whole number too.
    errno = 0;
    const double real = std::strtod(text.c_str(), &end);
    // The bound keeps the cast to int64_t defined, as the largest int64_t is about 9.22e18. "2e3"
    // passes as 2000 and "2.5" fails against its floor. "9223372036854775808", which overflowed
    // the integer reading, arrives here as about 9.22e18 and is refused.
    if (*end || errno == ERANGE || !std::isfinite(real) || real != std::floor(real) || std::fabs(real) >= 9.0e18)
        return false;
    *value = int64_t(real);
    return true;
}

// Always returns false, so that a caller can set the message and refuse in one return statement.
bool ValueTypeError(const CtrlParamToken& parameter, const std::string& text, const std::string& takes,
                    std::string* error)
{
    *error = AcqCtlText("parameter %d \"%s\" takes %s, not %s", parameter.id, parameter.name.c_str(), takes.c_str(),
                        text.c_str());
    return false;
}

}  // namespace

// The ID alone is not enough: tokens of other kinds are passed over, even with the same number.
// The pointer leads into lists, as with FindList.
const CtrlParamToken* AcqCtlFindParameter(const AcqCtlParameterLists& lists, uint32_t device, uint32_t id)
{
    const CtrlParameterUpdate* list = FindList(lists, device);
    if (!list)
        return nullptr;
    for (const CtrlParamToken& token : list->tokens)
        if (token.kind == PARAM_TOKEN__SETTING && uint32_t(token.id) == id)
            return &token;
    return nullptr;
}

// Each type has its own reading and its own wording for the refusal. *value is written only when
// the text is accepted.
bool AcqCtlParseTypedValue(const CtrlParamToken& parameter, const std::string& text, LongDouble* value,
                           std::string* error)
{
    // A deferred parameter's range is the camera's to apply, with the values pending beside it (an image
    // size for a frame rate): its own rule clamps, and the apply shows the value taken.
    const bool ranged = !(uint32_t(parameter.flags) & DPF_DEFERRED);
    switch (parameter.valueType)
    {
    case DPT_FLOAT:
    {
        const double minimum = parameter.minimum.AsDouble();
        // Setting the maximum to the minimum switches the range off for a deferred parameter, in
        // the check and in the message alike, since both ask for maximum > minimum. A list that
        // gives equal bounds is treated the same way, as having no range. With 0 and 100 the
        // message says "a decimal in 0..100", otherwise just "a decimal".
        const double maximum = ranged ? parameter.maximum.AsDouble() : minimum;
        const std::string takes =
            maximum > minimum ? AcqCtlText("a decimal in %g..%g", minimum, maximum) : std::string("a decimal");
        char* end = nullptr;
        errno = 0;
        // Empty text is caught separately because strtod would read it as 0 with nothing left
        // over. In that case end stays null, so the test below must ask text.empty() before it
        // looks at *end.
        const double number = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
        if (text.empty() || *end || errno == ERANGE || !std::isfinite(number) ||
            (maximum > minimum && (number < minimum || number > maximum)))
            return ValueTypeError(parameter, text, takes, error);
        *value = LongDouble(number);
        return true;
    }
    case DPT_BOOL:
    {
        // -1 stands for anything that is no boolean, including text that is no number, so the one
        // test below refuses both "maybe" and "2". "1.0" is accepted, as ParseWhole takes it for
        // 1.
        int64_t number = -1;
        if (text == "true" || text == "on")
            number = 1;
        else if (text == "false" || text == "off")
            number = 0;
        else if (!ParseWhole(text, &number))
            number = -1;
        if (number != 0 && number != 1)
            return ValueTypeError(parameter, text, "a boolean: 0 or 1", error);
        *value = LongDouble::FromInt64(number);
        return true;
    }
    case DPT_ENUM:
    {
        // Collects the entries passed over while searching, so that a refusal can list every
        // choice. Only an entry's ID is matched, not its name: for an entry 12 "Mono", "12" is
        // accepted and "Mono" is refused.
        std::string entries;
        for (const auto& entry : parameter.entries)
        {
            int64_t number = -1;
            if (ParseWhole(text, &number) && number == entry.first)
            {
                *value = LongDouble::FromInt64(entry.first);
                return true;
            }
            entries += AcqCtlText("%s%d \"%s\"", entries.empty() ? "" : ", ", entry.first, entry.second.c_str());
        }
        return ValueTypeError(parameter, text, "one of its entries (" + entries + ")", error);
    }
    case DPT_INT:
    case DPT_MAC:
    case DPT_IPV4:
    {
        const int64_t minimum = parameter.minimum.AsInt64(), maximum = parameter.maximum.AsInt64();
        const bool limited = ranged && parameter.valueType == DPT_INT && maximum > minimum;
        const std::string takes =
            limited ? AcqCtlText("an integer in %" PRId64 "..%" PRId64, minimum, maximum) : std::string("an integer");
        int64_t number = 0;
        if (!ParseWhole(text, &number) || (limited && (number < minimum || number > maximum)))
            return ValueTypeError(parameter, text, takes, error);
        *value = LongDouble::FromInt64(number);
        return true;
    }
    // For the remaining types the spelling decides between integer and double, as for a parameter
    // without a list entry.
    default:
        if (!AcqCtlParseParameterValue(text, value))
            return ValueTypeError(parameter, text, "a number", error);
        return true;
    }
}

std::string AcqCtlParameterValueText(const CtrlParamToken* parameter, const LongDouble& value)
{
    if (!parameter)
    {
        // A parameter the lists do not show (hidden): small integers have the bits of no normal double.
        const int exponent = int((value.Bits() >> 52) & 0x7FF);
        if (exponent == 0 || exponent == 0x7FF)
            return AcqCtlText("%" PRId64, value.AsInt64());
        return AcqCtlText("%g", value.AsDouble());
    }
    switch (parameter->valueType)
    {
    case DPT_FLOAT: return AcqCtlText("%g", value.AsDouble());
    // A value that matches no entry still shows, as its bare number.
    case DPT_ENUM:
        for (const auto& entry : parameter->entries)
            if (entry.first == value.AsInt64())
                return AcqCtlText("%d \"%s\"", entry.first, entry.second.c_str());
        return AcqCtlText("%" PRId64, value.AsInt64());
    default: return AcqCtlText("%" PRId64, value.AsInt64());
    }
}

bool AcqCtlBuildCheckedParameters(uint32_t request, const std::vector<std::string>& arguments,
                                  const AcqCtlParameterLists& lists, std::vector<uint8_t>* body, std::string* error)
{
    // Cleared before any check, so that a refusal leaves nothing of an earlier request in the
    // body.
    body->clear();
    uint32_t type = CAPTURE_DEVICE_TYPE__CAMERA;
    if (request == CTRL_REQUEST__MEDIA_PARAMETERS_SAVE)
    {
        // A bad type goes straight to the builder, which fails on the same test and words the
        // error. Otherwise the message about empty lists would name a camera the user never asked
        // for. With a lone set name the type stays camera.
        if (arguments.size() == 2 && !AcqCtlParseDeviceType(arguments[0], &type))
            return AcqCtlBuildParameterSetName(arguments, body, error);
        if (lists.empty())
        {
            *error = std::string("the cluster has no ") + DeviceWord(type) + ": there is nothing to save";
            return false;
        }
        return AcqCtlBuildParameterSetName(arguments, body, error);
    }
    // Neither builder can succeed here, since both refuse a short line or a bad type; they are
    // called for their message. AcqCtlBuildParamSet serves param-get as well, because the error
    // comes from ParseHead, which both share.
    if (arguments.size() < 2 || !AcqCtlParseDeviceType(arguments[0], &type))
        return request == CTRL_REQUEST__DEVICE_PARAMETERS_APPLY_DEFERRED ? AcqCtlBuildApply(arguments, body, error)
                                                                         : AcqCtlBuildParamSet(arguments, body, error);
    if (request == CTRL_REQUEST__DEVICE_PARAMETERS_APPLY_DEFERRED)
    {
        // The devices found are dropped: this loop only refuses those that are not listed. The
        // body is then built from the arguments again, so "all" sets the whole mask rather than
        // the listed devices.
        for (size_t i = 1; i < arguments.size(); i++)
        {
            std::vector<uint32_t> devices;
            if (!CheckedDevices(type, arguments[i], lists, &devices, error))
                return false;
        }
        return AcqCtlBuildApply(arguments, body, error);
    }
    const bool set = request == CTRL_REQUEST__DEVICE_PARAMETERS_SET;
    // With only a type and a device the builder fails in ParseHead, which says what is expected.
    if (arguments.size() < 3)
        return set ? AcqCtlBuildParamSet(arguments, body, error) : AcqCtlBuildParamGet(arguments, body, error);
    std::vector<uint32_t> devices;
    if (!CheckedDevices(type, arguments[1], lists, &devices, error))
        return false;
    const std::vector<std::string> words = Words(arguments, 2);
    if (!SplitPairs(words, set, error))
        return false;
    CtrlParameterExchange exchange;
    exchange.deviceType = type;
    // The words are read anew for each device, because the same ID may have another type or range
    // on another one. With devices 3 and 7 listed, "all 5=1" gives two groups, and one refusal by
    // either device stops the whole request.
    for (uint32_t device : devices)
    {
        CtrlParameterGroup group;
        group.deviceId = device;
        for (size_t i = 0; i < words.size(); i += set ? 3 : 1)
        {
            DEVICE_PARAMETER__SETTING setting{0, LongDouble()};
            uint32_t id = 0;
            if (!ParseId(words[i], &id, error))
                return false;
            setting.id = id;
            if (set)
            {
                const CtrlParamToken* parameter = AcqCtlFindParameter(lists, device, id);
                LongDouble value;
                // Catches triples with the right count but the wrong shape, such as "5 1 6", which
                // SplitPairs lets through.
                if (words[i + 1] != "=")
                {
                    *error = "expected <id>=<value>, not " + words[i] + " " + words[i + 1] + " " + words[i + 2];
                    return false;
                }
                // A parameter the list does not show (hidden) takes the value as written.
                if (parameter ? !AcqCtlParseTypedValue(*parameter, words[i + 2], &value, error)
                              : !AcqCtlParseParameterValue(words[i + 2], &value))
                {
                    // AcqCtlParseParameterValue gives no message, so one is written here;
                    // AcqCtlParseTypedValue has already set its own. Both then get the device in
                    // front, as in "camera 3: not a value: abc", because with "all" the same value
                    // may suit one device and not another.
                    if (!parameter)
                        *error = "not a value: " + words[i + 2];
                    *error = std::string(DeviceWord(type)) + " " + std::to_string(device) + ": " + *error;
                    return false;
                }
                setting.value = value;
            }
            // Settings keep the order of the command line, and an ID given twice is sent twice.
            group.settings.push_back(setting);
        }
        exchange.groups.push_back(group);
    }
    // When the encoder refuses, the comma expression sets the message and yields false.
    return CtrlEncodeParameterExchange(exchange, body) || (*error = "too many parameters", false);
}

// True is not proof of a valid command line: malformed arguments pass too, so
// AcqCtlBuildParameterSetName still has to run and refuse them. The name is the last argument,
// whether or not a type stands before it.
bool AcqCtlCheckSetName(const std::vector<std::string>& arguments, const std::vector<std::string>& saved,
                        std::string* error)
{
    uint32_t type = CAPTURE_DEVICE_TYPE__CAMERA;
    if (arguments.empty() || (arguments.size() == 2 && !AcqCtlParseDeviceType(arguments[0], &type)))
        return true;  // the body builder says what is wrong
    if (std::find(saved.begin(), saved.end(), arguments.back()) != saved.end())
        return true;
    std::string names;
    for (const std::string& name : saved)
        names += (names.empty() ? "" : ", ") + name;
    *error = "no saved " + std::string(DeviceWord(type)) + " set \"" + arguments.back() + "\" (" +
             (names.empty() ? std::string("none saved") : "saved: " + names) + ")";
    return false;
}

// A number is taken as it is, without a check that such a type exists. On failure *type keeps its
// value, so a default set by the caller survives.
bool AcqCtlParseDeviceType(const std::string& text, uint32_t* type)
{
    if (text == "camera" || text == "cameras")
        *type = CAPTURE_DEVICE_TYPE__CAMERA;
    else if (text == "sensor" || text == "sensors")
        *type = CAPTURE_DEVICE_TYPE__SENSOR;
    else
    {
        uint64_t number = 0;
        if (!ParseNumber(text, UINT32_MAX, &number))
            return false;
        *type = uint32_t(number);
    }
    return true;
}

// The spelling alone decides the type: "5" becomes an integer cell and "5.0" a double, which are
// different bits.
bool AcqCtlParseParameterValue(const std::string& text, LongDouble* value)
{
    if (text.empty())
        return false;
    const bool hex = text.find("0x") != std::string::npos || text.find("0X") != std::string::npos;
    // Hexadecimal is ruled out first, because its digits include E: "0x1E" is 30 and no exponent.
    // The letter n is what catches "inf" and "nan".
    const bool real = !hex && text.find_first_of(".eEnN") != std::string::npos;
    char* end = nullptr;
    errno = 0;
    if (real)
    {
        const double number = std::strtod(text.c_str(), &end);
        // Only overflow is refused, as with "1e999". A number too small for a double passes as the
        // tiny value or zero that strtod returns, and a written "inf" passes because it raises no
        // ERANGE.
        if (*end || (errno == ERANGE && std::isinf(number)))
            return false;
        *value = LongDouble(number);
        return true;
    }
    // The reading is signed, so "0xFFFFFFFFFFFFFFFF" overflows and is refused; all bits set has to
    // be written as -1.
    const long long number = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    if (*end || errno == ERANGE)
        return false;
    *value = LongDouble::FromInt64(number);
    return true;
}

bool AcqCtlBuildApply(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    CTRL_PACKET__DEVICE_PARAMETERS_APPLY_DEFERRED packet{};
    // Parsed into a local and copied afterwards, since a field of the packed record may not be
    // aligned for the pointer that AcqCtlParseDeviceType takes.
    uint32_t deviceType = 0;
    if (arguments.size() < 2 || !AcqCtlParseDeviceType(arguments[0], &deviceType))
    {
        *error = "expected a device type and devices (global IDs or all)";
        return false;
    }
    packet.deviceType = deviceType;
    for (size_t i = 1; i < arguments.size(); i++)
    {
        uint64_t device = 0;
        // The record is packed: its mask is written as bytes, never through references to its words.
        if (arguments[i] == "all")
        {
            std::memset(packet.deviceMask, 0xFF, sizeof(packet.deviceMask));
        }
        else if (ParseNumber(arguments[i], 64 * 64, &device) && device >= 1)
        {
            // Devices add up in the one mask over the loop. 0 passes ParseNumber and is turned
            // away by the test for at least 1, while 4097 is already over its limit.
            CtrlDeviceMaskSet(packet.deviceMask, uint32_t(device));
        }
        else
        {
            *error = "not a device (1 to 4096 or all): " + arguments[i];
            return false;
        }
    }
    CtrlAppendRecord(packet, body);
    return true;
}

bool AcqCtlBuildParameterSetName(const std::vector<std::string>& arguments, std::vector<uint8_t>* body,
                                 std::string* error)
{
    CTRL_PACKET__DEVICE_PARAMETERS_SET_NAME packet{};
    uint32_t deviceType = CAPTURE_DEVICE_TYPE__CAMERA;
    if (arguments.empty() || arguments.size() > 2 ||
        (arguments.size() == 2 && !AcqCtlParseDeviceType(arguments[0], &deviceType)))
    {
        *error = "expected [camera|sensor] <set name>";
        return false;
    }
    packet.deviceType = deviceType;
    const std::string& name = arguments.back();
    // A name as long as the field is refused too, because one byte has to stay for the terminating
    // zero.
    if (name.empty() || name.size() >= sizeof(packet.name))
    {
        *error = "a set name has 1 to " + std::to_string(sizeof(packet.name) - 1) + " characters";
        return false;
    }
    // Copies the characters without a terminator; the zero after them comes from the packet's
    // initialisation with {}.
    std::memcpy(packet.name, name.data(), name.size());
    CtrlAppendRecord(packet, body);
    return true;
}

bool AcqCtlBuildParamGet(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    CtrlParameterExchange exchange;
    if (!ParseHead(arguments, &exchange, error))
        return false;
    // A "=" is a word of its own and no number, so "5=1" given to param-get is refused as not a
    // parameter ID.
    for (const std::string& word : Words(arguments, 2))
    {
        uint32_t id = 0;
        if (!ParseId(word, &id, error))
            return false;
        // A get carries the same records as a set, with a default value in the place that
        // param-set fills.
        const DEVICE_PARAMETER__SETTING setting{id, LongDouble()};
        exchange.groups[0].settings.push_back(setting);
    }
    return CtrlEncodeParameterExchange(exchange, body) || (*error = "too many parameters", false);
}

bool AcqCtlBuildParamSet(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    CtrlParameterExchange exchange;
    if (!ParseHead(arguments, &exchange, error))
        return false;
    const std::vector<std::string> words = Words(arguments, 2);
    // The same count rule as in SplitPairs, and for the same reason: the loop below reads three
    // words at a time.
    if (words.empty() || words.size() % 3)
    {
        *error = "expected <id>=<value> pairs";
        return false;
    }
    for (size_t i = 0; i < words.size(); i += 3)
    {
        DEVICE_PARAMETER__SETTING setting{0, LongDouble()};
        uint32_t id = 0;
        if (!ParseId(words[i], &id, error))
            return false;
        setting.id = id;
        LongDouble value;
        if (words[i + 1] != "=" || !AcqCtlParseParameterValue(words[i + 2], &value))
        {
            *error = "expected <id>=<value>, not " + words[i] + " " + words[i + 1] + " " + words[i + 2];
            return false;
        }
        setting.value = value;
        exchange.groups[0].settings.push_back(setting);
    }
    return CtrlEncodeParameterExchange(exchange, body) || (*error = "too many parameters", false);
}
