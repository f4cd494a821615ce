/*
 * Turns the words typed after a command into the bytes of its request body. The builders of a
 * switch or a number check the word count, then the word itself, and append only once the value is
 * accepted, so a refused word leaves body as it was. The raw builder appends byte by byte as it
 * reads, so after a false return its body may hold the start of a refused one.
 */
#include "tools/acqctl/AcqCtlBuilders.h"

#include "tools/acqctl/AcqCtlMedia.h"
#include "tools/acqctl/AcqCtlOptions.h"
#include "tools/acqctl/AcqCtlParams.h"

namespace
{

// The callers run this before they read arguments[0], so an empty list is never indexed. *error is
// written only on a mismatch, which AcqCtlBuildDebug relies on.
bool NeedArguments(const std::vector<std::string>& arguments, size_t count, std::string* error)
{
    if (arguments.size() == count)
        return true;
    *error = "expected " + std::to_string(count) + " argument(s)";
    return false;
}

void PutU32(uint32_t value, std::vector<uint8_t>* body)
{
    CtrlAppendRecord(value, body);
}

}  // namespace

bool AcqCtlBuildOnOff(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    if (!NeedArguments(arguments, 1, error))
        return false;
    // The match is exact, so "ON" or "1" is refused. Past this check, a word that is not "on" can
    // only be "off", which is why the line below tests just one of them.
    if (arguments[0] != "on" && arguments[0] != "off")
    {
        *error = "expected on or off";
        return false;
    }
    PutU32(arguments[0] == "on" ? 1 : 0, body);
    return true;
}

bool AcqCtlBuildDeviceType(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    if (!NeedArguments(arguments, 1, error))
        return false;
    uint32_t type;
    if (!AcqCtlParseDeviceType(arguments[0], &type))
    {
        *error = "expected a device type: camera, sensor or a number";
        return false;
    }
    PutU32(type, body);
    return true;
}

bool AcqCtlBuildLocation(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    if (!NeedArguments(arguments, 1, error))
        return false;
    uint32_t location;
    if (!AcqCtlParseLocation(arguments[0], &location))
    {
        *error = "expected a media location: recording, general or a number";
        return false;
    }
    PutU32(location, body);
    return true;
}

bool AcqCtlBuildDebug(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    // The braces zero the whole record, so fields other than logLevel go out as 0 and not as stray
    // stack bytes.
    CTRL_PACKET__SET_DEBUG_PARAMETERS packet{};
    uint32_t logLevel = 0;
    // The order matters: with a wrong word count the || stops before arguments[0] is read.
    if (!NeedArguments(arguments, 1, error) || !AcqCtlParseU32(arguments[0], &logLevel))
    {
        // Two failures meet here. A wrong count has already left its message, which is kept; a
        // word that does not parse gets this one. The caller must therefore pass an empty *error.
        if (error->empty())
            *error = "expected a log level";
        return false;
    }
    packet.logLevel = logLevel;
    CtrlAppendRecord(packet, body);
    return true;
}

bool AcqCtlBuildPath(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    if (!NeedArguments(arguments, 1, error))
        return false;
    if (!CtrlEncodePath(arguments[0], body))
    {
        *error = "path too long for its 2,048-byte field";
        return false;
    }
    return true;
}

// send <code> [hex body]: any request, for tests and for requests without a row of their own.
bool AcqCtlBuildRaw(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    // Only the number of words is checked here; the request code in arguments[0] is not parsed by
    // this builder.
    if (arguments.size() < 1 || arguments.size() > 2)
    {
        *error = "expected a request code and an optional body in hexadecimal";
        return false;
    }
    if (arguments.size() == 1)
        return true;
    const std::string& hex = arguments[1];
    // With an even length the inner loop can read hex[i + 1] without a bounds check.
    if (hex.size() % 2)
    {
        *error = "odd number of hexadecimal digits";
        return false;
    }
    for (size_t i = 0; i < hex.size(); i += 2)
    {
        unsigned value = 0;
        for (size_t j = i; j < i + 2; j++)
        {
            const char c = hex[j];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
            {
                *error = "not a hexadecimal body";
                return false;
            }
            // The first digit of a pair is the high half: "1f" gives 1, then 1 * 16 + 15 = 31.
            value = value * 16 + unsigned(digit);
        }
        body->push_back(uint8_t(value));
    }
    return true;
}
