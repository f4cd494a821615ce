#include "tools/acqctl/AcqCtlParams.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace
{

bool ParseNumber(const std::string& text, uint64_t limit, uint64_t* value)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    char* end = nullptr;
    errno = 0;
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

}  // namespace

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

bool AcqCtlParseParameterValue(const std::string& text, LongDouble* value)
{
    if (text.empty())
        return false;
    const bool hex = text.find("0x") != std::string::npos || text.find("0X") != std::string::npos;
    const bool real = !hex && text.find_first_of(".eEnN") != std::string::npos;
    char* end = nullptr;
    errno = 0;
    if (real)
    {
        const double number = std::strtod(text.c_str(), &end);
        if (*end || (errno == ERANGE && std::isinf(number)))
            return false;
        *value = LongDouble(number);
        return true;
    }
    const long long number = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    if (*end || errno == ERANGE)
        return false;
    *value = LongDouble::FromInt64(number);
    return true;
}

bool AcqCtlBuildParamGet(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    CtrlParameterExchange exchange;
    if (!ParseHead(arguments, &exchange, error))
        return false;
    for (const std::string& word : Words(arguments, 2))
    {
        uint32_t id = 0;
        if (!ParseId(word, &id, error))
            return false;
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
