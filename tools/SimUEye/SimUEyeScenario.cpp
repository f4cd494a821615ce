/*
 * Turns scenario text into a Scenario that the simulated machine can load. ParseScenario strips
 * each line, tracks the current section and passes every camera key to a handler that writes into
 * the camera added last. Once all lines are read, Complete fills the defaults that depend on
 * position or sensor and checks that the values fit together. Everything is built in a local
 * Scenario, so the caller's object changes only on success, while a failure leaves a reason in the
 * error string. Failure entries for the system and for cameras go through the same ParseFailure.
 */
#include "SimUEyeScenario.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <functional>
#include <sstream>

#include "FeatureTable.h"

#include "uEyeApi.h"

namespace simueye
{

namespace
{

struct ConverterName
{
    const char* name;
    int mode;
    int bits;
};
// Names are stored in lower case because the lookup compares exactly. Both lookups return 0 for
// "not found", so neither a mode nor a bit count here may be 0.
constexpr ConverterName kConverters[] = {
    {"mono8", IS_CM_MONO8, 8},      {"mono10", IS_CM_MONO10, 10},      {"mono12", IS_CM_MONO12, 12},
    {"raw8", IS_CM_SENSOR_RAW8, 8}, {"raw10", IS_CM_SENSOR_RAW10, 10}, {"raw12", IS_CM_SENSOR_RAW12, 12},
};

std::string Stripped(std::string_view text)
{
    // The cast matters: std::isspace is undefined for negative values, which a plain char can hold
    // for non-ASCII bytes.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return std::string(text);
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The comma-separated items of a value, each stripped; empty items are dropped.
std::vector<std::string> Items(const std::string& value)
{
    std::vector<std::string> items;
    size_t start = 0;
    // The bound includes size() so that text after the last comma gets its pass. For "a,b" start
    // goes 0, 2, 4: the second pass finds no comma, uses size 3 as the end, and 4 ends the loop.
    while (start <= value.size())
    {
        const size_t comma = std::min(value.find(',', start), value.size());
        std::string item = Stripped(std::string_view(value).substr(start, comma - start));
        if (!item.empty())
            items.push_back(std::move(item));
        start = comma + 1;
    }
    return items;
}

// A whole signed or unsigned integer, decimal or with a 0x prefix.
bool Integer(const std::string& text, int64_t low, int64_t high, int64_t* value)
{
    std::string_view digits(text);
    int base = 10;
    // The size test leaves a bare "0x" to the decimal branch, where parsing stops at the 'x' and
    // the text is refused.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    {
        digits.remove_prefix(2);
        base = 16;
    }
    int64_t parsed = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed, base);
    // Comparing the end pointer refuses trailing text: "12ms" parses as 12 but stops at the 'm'.
    // Overflow arrives as an error code, and the output stays untouched on every refusal.
    if (error != std::errc() || end != digits.data() + digits.size() || parsed < low || parsed > high)
        return false;
    *value = parsed;
    return true;
}

template <typename T>
bool IntegerInto(const std::string& text, int64_t low, int64_t high, T* value)
{
    // The range check runs on 64 bits before the cast, so callers must pass limits that fit T;
    // otherwise the cast could change the value.
    int64_t parsed = 0;
    if (!Integer(text, low, high, &parsed))
        return false;
    *value = static_cast<T>(parsed);
    return true;
}

bool Switch(const std::string& text, bool* value)
{
    const std::string word = Lower(text);
    if (word == "on" || word == "yes" || word == "true" || word == "1")
        *value = true;
    else if (word == "off" || word == "no" || word == "false" || word == "0")
        *value = false;
    else
        return false;
    return true;
}

bool Mac(const std::string& text, uint64_t* mac)
{
    // Bytes are shifted in from the left, so the first one written ends up highest: after "01:02"
    // the value is 0x0102.
    uint64_t value = 0;
    unsigned bytes = 0;
    std::istringstream stream(text);
    std::string byte;
    while (std::getline(stream, byte, ':'))
    {
        int64_t parsed = 0;
        // Exactly two characters are required, so "1" and "001" are both refused. The count rises
        // only for a well-formed byte, and a seventh one fails here before it can be shifted in.
        if (byte.size() != 2 || !Integer("0x" + byte, 0, 255, &parsed) || ++bytes > 6)
            return false;
        value = (value << 8) | uint64_t(parsed);
    }
    if (bytes != 6)
        return false;
    *mac = value;
    return true;
}

// "min, max, step, value" (all four) into a range.
bool Range(const std::string& text, int64_t low, int64_t high, ValueRange* range)
{
    const std::vector<std::string> items = Items(text);
    int64_t numbers[4] = {};
    if (items.size() != 4)
        return false;
    for (size_t i = 0; i < 4; ++i)
        if (!Integer(items[i], low, high, &numbers[i]))
            return false;
    // Requires minimum <= value <= maximum. With "10, 100, 1, 100" the value sits on the upper
    // limit and passes; "10, 100, 1, 120" is refused.
    if (numbers[0] > numbers[1] || numbers[3] < numbers[0] || numbers[3] > numbers[1])
        return false;
    *range = {numbers[0], numbers[1], numbers[2], numbers[3]};
    return true;
}

// Adds to the table instead of replacing it, so several "fail" lines accumulate and a repeated key
// takes the later entry. Entries ahead of a malformed one are already stored when this returns
// false; ParseScenario then drops its whole local result.
bool Failures(const std::string& text, FailureTable* table)
{
    for (const std::string& item : Items(text))
    {
        std::string key;
        Failure failure;
        if (!ParseFailure(item, &key, &failure))
            return false;
        (*table)[key] = failure;
    }
    return true;
}

using KeyHandler = std::function<bool(CameraProfile&, const std::string&)>;

// The map is built on the first call and shared afterwards. Its keys must be lower case because
// the parser lowers a key before the lookup. A handler may already have changed the profile when
// it returns false, which is acceptable only because the parse is then abandoned.
const std::map<std::string, KeyHandler>& CameraKeys()
{
    static const std::map<std::string, KeyHandler> keys = {
        {"interface",
         [](CameraProfile& c, const std::string& v) {
             // The flag is set before the word is checked: "usb" and an unknown word both clear
             // it, and the return value tells them apart.
             const std::string word = Lower(v);
             c.gige = word == "gige";
             return word == "gige" || word == "usb";
         }},
        {"device_id", [](CameraProfile& c, const std::string& v) { return IntegerInto(v, 1, 0x7FFF, &c.deviceId); }},
        {"camera_id", [](CameraProfile& c, const std::string& v) { return IntegerInto(v, 1, 0x7FFF, &c.cameraId); }},
        {"serial",
         [](CameraProfile& c, const std::string& v) {
             c.serial = v;
             return true;
         }},
        {"model",
         [](CameraProfile& c, const std::string& v) {
             c.model = v;
             return true;
         }},
        {"full_model",
         [](CameraProfile& c, const std::string& v) {
             c.fullModel = v;
             return true;
         }},
        {"mac", [](CameraProfile& c, const std::string& v) { return c.macGiven = Mac(v, &c.mac); }},
        {"in_use", [](CameraProfile& c, const std::string& v) { return Switch(v, &c.inUse); }},
        {"sensor",
         [](CameraProfile& c, const std::string& v) {
             const std::string word = Lower(v);
             c.bayer = word == "bayer";
             return word == "bayer" || word == "mono";
         }},
        {"bayer_start", [](CameraProfile& c, const std::string& v) { return IntegerInto(v, 0, 3, &c.bayerStart); }},
        {"width", [](CameraProfile& c, const std::string& v) { return IntegerInto(v, 1, 65535, &c.width); }},
        {"height", [](CameraProfile& c, const std::string& v) { return IntegerInto(v, 1, 65535, &c.height); }},
        {"width_step", [](CameraProfile& c, const std::string& v) { return IntegerInto(v, 1, 4096, &c.widthStep); }},
        {"height_step", [](CameraProfile& c, const std::string& v) { return IntegerInto(v, 1, 4096, &c.heightStep); }},
        {"converters",
         [](CameraProfile& c, const std::string& v) {
             // A later "converters" line replaces an earlier one. An empty value leaves the list
             // empty, which Complete reads as a request for the sensor's defaults.
             c.converters.clear();
             for (const std::string& name : Items(v))
             {
                 const int mode = ColorModeOfName(Lower(name));
                 if (mode == 0)
                     return false;
                 c.converters.push_back(mode);
             }
             return true;
         }},
        {"color_mode",
         [](CameraProfile& c, const std::string& v) { return (c.colorMode = ColorModeOfName(Lower(v))) != 0; }},
        {"master_gain", [](CameraProfile& c, const std::string& v) { return Switch(v, &c.masterGain); }},
        {"gain", [](CameraProfile& c, const std::string& v) { return IntegerInto(v, 0, 100, &c.gain); }},
        {"gamma", [](CameraProfile& c, const std::string& v) { return Switch(v, &c.gamma); }},
        {"color_temperature",
         [](CameraProfile& c, const std::string& v) {
             // The assignment is intended: a valid range both enables the feature and reports
             // success, so there is no separate on/off key for it.
             return c.colorTemperature = Range(v, 1, 100000, &c.temperature);
         }},
        {"test_images",
         [](CameraProfile& c, const std::string& v) { return IntegerInto(v, 0, 0xFFFFFFFF, &c.testImages); }},
        {"pixel_clock",
         [](CameraProfile& c, const std::string& v) {
             // "off" skips the range parsing and leaves the stored numbers as they were; any other
             // text has to be a full four-number range.
             c.pixelClockRange = Lower(v) != "off";
             return !c.pixelClockRange || Range(v, 1, 10000, &c.pixelClock);
         }},
        {"fps",
         [](CameraProfile& c, const std::string& v) {
             const std::string text = Stripped(v);
             const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), c.fps);
             // The whole text must be consumed, so "25fps" is refused although 25 was read. The
             // comparison with 0 turns away zero, negative numbers and NaN.
             return error == std::errc() && end == text.data() + text.size() && c.fps > 0;
         }},
        {"exposure", [](CameraProfile& c, const std::string& v) { return Switch(v, &c.exposure); }},
        {"blacklevel", [](CameraProfile& c, const std::string& v) { return Range(v, -100000, 100000, &c.blackLevel); }},
        {"lose_connection_after",
         [](CameraProfile& c, const std::string& v) { return IntegerInto(v, 1, INT64_MAX, &c.loseConnectionAfter); }},
        {"fail", [](CameraProfile& c, const std::string& v) { return Failures(v, &c.failures); }},
    };
    return keys;
}

// Defaults that depend on the camera's position and sensor, and the consistency of what was given.
bool Complete(CameraProfile& camera, unsigned position, std::string* error)
{
    // Zero can stand for "not given" because the handlers accept IDs from 1 up. The camera at
    // position 0 therefore gets ID 1 by default.
    if (camera.deviceId == 0)
        camera.deviceId = position + 1;
    if (camera.cameraId == 0)
        camera.cameraId = position + 1;
    // The position is appended as text, not added: position 2 gives "410300002".
    if (camera.serial.empty())
        camera.serial = "41030000" + std::to_string(position);
    if (camera.fullModel.empty())
        camera.fullModel = camera.model;
    // A USB camera loses even a MAC that was given. Deciding it here makes the order of the
    // "interface" and "mac" lines irrelevant.
    if (!camera.gige)
        camera.mac = 0;
    else if (!camera.macGiven)
        camera.mac = 0x000730000000ull + position + 1;
    // This waits until all keys are read because the sensor line may come after the others. Raw
    // modes go in front for a Bayer sensor, so its default colour mode becomes raw8, while a mono
    // sensor gets mono8.
    if (camera.converters.empty())
    {
        camera.converters = {IS_CM_MONO8, IS_CM_MONO10, IS_CM_MONO12};
        if (camera.bayer)
            camera.converters.insert(camera.converters.begin(),
                                     {IS_CM_SENSOR_RAW8, IS_CM_SENSOR_RAW10, IS_CM_SENSOR_RAW12});
    }
    // Must follow the converter defaults: front() needs a list that is not empty.
    if (camera.colorMode == 0)
        camera.colorMode = camera.converters.front();
    if (std::find(camera.converters.begin(), camera.converters.end(), camera.colorMode) == camera.converters.end())
    {
        *error = "color_mode is not one of the converters";
        return false;
    }
    // The steps cannot be zero here, since the handlers accept 1 and up and the defaults are 8 and
    // 2. A width of 1280 passes with step 8; 1284 leaves 4 and is refused.
    if (camera.width % camera.widthStep != 0 || camera.height % camera.heightStep != 0)
    {
        *error = "the sensor size is not a multiple of its steps";
        return false;
    }
    return true;
}

}  // namespace

// Peels the text from the right: count, then code, then command, until the call name remains.
// "Call:0x10=5*2" yields remaining 2, code 5 and the key "Call:16". The outputs are written only
// after every part has parsed.
bool ParseFailure(const std::string& text, std::string* key, Failure* failure)
{
    std::string rest = Stripped(text);
    Failure parsed;
    if (const size_t star = rest.find('*'); star != std::string::npos)
    {
        // A count must be at least 1, so the unlimited marker -1 can only come from leaving the
        // count out.
        if (!IntegerInto(Stripped(rest.substr(star + 1)), 1, INT32_MAX, &parsed.remaining))
            return false;
        rest.resize(star);
    }
    if (const size_t equals = rest.find('='); equals != std::string::npos)
    {
        if (!IntegerInto(Stripped(rest.substr(equals + 1)), INT32_MIN, INT32_MAX, &parsed.code))
            return false;
        rest.resize(equals);
    }
    rest = Stripped(rest);
    const size_t colon = rest.find(':');
    const std::string call = Stripped(rest.substr(0, colon));
    // The name may hold letters only; an empty name, a digit or an underscore makes the entry
    // malformed.
    if (call.empty() || !std::all_of(call.begin(), call.end(), [](unsigned char c) { return std::isalpha(c); }))
        return false;
    std::string command;
    if (colon != std::string::npos)
    {
        int64_t number = 0;
        if (!Integer(Stripped(rest.substr(colon + 1)), 0, INT32_MAX, &number))
            return false;
        // The number is written back in decimal so that hexadecimal and decimal spellings of one
        // command share a key. Lookups have to build their keys the same way.
        command = ":" + std::to_string(number);
    }
    *key = call + command;
    *failure = parsed;
    return true;
}

// The comparison is case-sensitive, so callers lower the name first, as the camera key handlers
// do.
int ColorModeOfName(const std::string& name)
{
    for (const ConverterName& converter : kConverters)
        if (name == converter.name)
            return converter.mode;
    return 0;
}

int ColorModeBits(int mode)
{
    for (const ConverterName& converter : kConverters)
        if (mode == converter.mode)
            return converter.bits;
    return 0;
}

bool ParseScenario(const std::string& text, const std::string& source, Scenario* scenario, std::string* error)
{
    Scenario parsed;
    enum class Section
    {
        None,
        System,
        Camera
    } section = Section::None;
    std::istringstream lines(text);
    std::string line;
    unsigned number = 0;
    // Always returns false so that callers can write "return refuse(...)". The line number is
    // captured by reference and is thus the current one.
    auto refuse = [&](const std::string& reason) {
        *error = source + ":" + std::to_string(number) + ": " + reason;
        return false;
    };
    while (std::getline(lines, line))
    {
        ++number;
        // A '#' starts a comment anywhere in the line, so no value can contain one. Stripping also
        // removes the carriage return of a CRLF file.
        line = Stripped(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        // Section names match exactly, unlike keys: "[Camera]" falls through to the search for '='
        // and is refused there.
        if (line == "[system]")
        {
            section = Section::System;
            continue;
        }
        if (line == "[camera]")
        {
            // System keeps a fixed array of MAX_CAMERAS slots, and its refresh loop visits no more
            // than that.
            if (parsed.cameras.size() >= MAX_CAMERAS)
                return refuse("more than " + std::to_string(MAX_CAMERAS) + " cameras");
            parsed.cameras.emplace_back();
            section = Section::Camera;
            continue;
        }
        // Only the first '=' splits the line, so "fail = Call=5*2" keeps "Call=5*2" as its value.
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            return refuse("expected 'key = value' or a section, got '" + line + "'");
        const std::string key = Lower(Stripped(line.substr(0, equals)));
        const std::string value = Stripped(line.substr(equals + 1));
        if (section == Section::System)
        {
            if (key != "fail" || !Failures(value, &parsed.systemFailures))
                return refuse("invalid key or value '" + key + "' in [system]");
            continue;
        }
        if (section != Section::Camera)
            return refuse("'" + key + "' outside a section");
        const auto handler = CameraKeys().find(key);
        if (handler == CameraKeys().end())
            return refuse("unknown key '" + key + "' in [camera]");
        if (!handler->second(parsed.cameras.back(), value))
            return refuse("invalid value '" + value + "' for " + key);
    }
    // Runs after the last line because keys may come in any order. Its errors name the camera
    // position instead of a line, as they can involve several keys. Text without a camera section
    // is valid and gives an empty list.
    for (unsigned position = 0; position < parsed.cameras.size(); ++position)
    {
        std::string reason;
        if (!Complete(parsed.cameras[position], position, &reason))
        {
            *error = source + ": camera " + std::to_string(position) + ": " + reason;
            return false;
        }
    }
    *scenario = std::move(parsed);
    return true;
}

bool LoadScenario(const std::string& path, Scenario* scenario, std::string* error)
{
    std::string text;
    if (!ReadTableFile(path, &text))
    {
        *error = "cannot read " + path;
        return false;
    }
    return ParseScenario(text, path, scenario, error);
}

}  // namespace simueye
