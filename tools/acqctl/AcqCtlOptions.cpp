/*
 * Reads the command line of acqctl and works out how long to wait for a reply. AcqCtlTakeOptions
 * splits "--opt=value" words, expands shortened long options through ExpandLongOption, stores the
 * client's own settings in AcqCtlOptions and leaves the other words in the argument list.
 * AcqCtlTakeClientOption then finds its option there by exact name, so it relies on that expansion
 * having run first. The number parsers check the values, and AcqCtlReplyWaitMs later uses the
 * time-out together with the flag telling whether the user gave it.
 */
#include "tools/acqctl/AcqCtlOptions.h"

#include <algorithm>
#include <cstring>

#include "Protocol/ActionTable.h"
#include "tools/acqctl/AcqCtlClient.h"

// Takes decimal digits only: a sign, a blank or empty text fails, and *value is written only on
// success.
bool AcqCtlParseU64(const std::string& text, uint64_t* value)
{
    // UINT64_MAX has 20 digits; leading zeros count towards this length too.
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t number = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = uint64_t(c - '0');
        // Tests before multiplying, as unsigned overflow would wrap unnoticed. With number
        // 1844674407370955161, digit 5 passes and gives UINT64_MAX, while digit 6 lowers the limit
        // to 1844674407370955160 and is refused.
        if (number > (UINT64_MAX - digit) / 10)
            return false;
        number = number * 10 + digit;
    }
    *value = number;
    return true;
}

bool AcqCtlParseU32(const std::string& text, uint32_t* value)
{
    uint64_t number = 0;
    if (text.size() > 10 || !AcqCtlParseU64(text, &number) || number > UINT32_MAX)
        return false;
    *value = uint32_t(number);
    return true;
}

// A time-out given by the user holds as it is, except for stop actions; otherwise the wait is the
// larger of the time-out and the action's bound plus the margin. With a bound of 20000 and a
// time-out of 10000, that is 35000 ms.
uint32_t AcqCtlReplyWaitMs(uint32_t request, const AcqCtlOptions& options)
{
    // Before a request the manager may run a node's handshake (at most its time-out); then the way to
    // the client and back.
    constexpr uint64_t kMarginMs = 15000;
    // The range check must come first, since it guards the table index; a request without a table
    // entry falls back to the plain time-out.
    const ACTION_DESC* action = CtrlIsRequest(request) ? request_to_action[request - CTRL_REQUEST__FIRST] : nullptr;
    if (!action)
        return options.timeoutMs;
    if (options.timeoutGiven && !(action->flags & ACTION_FLAG__STOP))
        return options.timeoutMs;
    const uint64_t bound = uint64_t(ActionReplyBoundMs(*action)) + kMarginMs;
    // The sum is made in 64 bits and capped, so a large bound cannot wrap to a short wait.
    return uint32_t(std::min<uint64_t>(std::max<uint64_t>(options.timeoutMs, bound), UINT32_MAX));
}

namespace
{

// Every long option: acqctl's own and those of its commands (recording, playback).
const char* const kLongOptions[] = {"--help",    "--version", "--verbose",     "--dry-run",     "--host",
                                    "--port",    "--id",      "--timeout-ms",  "--linger-ms",   "--for",
                                    "--save",    "--jpeg",    "--container",   "--compression", "--level",
                                    "--quality", "--bitrate", "--jpeg-option", "--mode",        "--triggered"};

// A long option by its full name or an unambiguous prefix of it (the table's name); null with the reason otherwise.
const char* ExpandLongOption(const std::string& word, std::string* error)
{
    std::vector<const char*> matches;
    for (const char* name : kLongOptions)
    {
        // An exact name wins at once; otherwise "--jpeg" would be ambiguous with "--jpeg-option".
        // "--ver" fits both "--version" and "--verbose" and is refused, while "--vers" is enough.
        if (word == name)
            return name;
        if (std::strncmp(name, word.c_str(), word.size()) == 0)
            matches.push_back(name);
    }
    if (matches.size() == 1)
        return matches[0];
    if (matches.empty())
    {
        *error = "unknown option " + word;
    }
    else
    {
        *error = "option " + word + " is ambiguous:";
        for (const char* match : matches)
            *error += std::string(" ") + match;
    }
    return nullptr;
}

}  // namespace

// Options of acqctl itself, anywhere on the line ("--" ends them): taken out of the arguments.
// "--opt=value" of any option (acqctl's or a command's) becomes "--opt" "value".
bool AcqCtlTakeOptions(std::vector<std::string>* arguments, AcqCtlOptions* options, bool* help, bool* version,
                       std::ostream& err)
{
    std::vector<std::string> split;
    bool ended = false;
    for (const std::string& argument : *arguments)
    {
        // Only the first equals sign splits: "--save=a=b" gives "--save" and "a=b". Words without
        // leading dashes, such as key=value, stay whole.
        const size_t equals = argument.find('=');
        if (!ended && argument.rfind("--", 0) == 0 && argument.size() > 2 && equals != std::string::npos)
        {
            split.push_back(argument.substr(0, equals));
            split.push_back(argument.substr(equals + 1));
        }
        else
        {
            split.push_back(argument);
        }
        ended = ended || argument == "--";
    }
    std::vector<std::string> rest;
    for (size_t i = 0; i < split.size(); i++)
    {
        if (split[i] == "--")
        {
            // The words after "--" are copied unchanged and the "--" itself is dropped.
            rest.insert(rest.end(), split.begin() + long(i) + 1, split.end());
            break;
        }
        std::string error;
        const char* longOption = nullptr;
        // Words with a single dash skip the expansion, so "-v" or a negative number does not fail
        // as an unknown option.
        if (split[i].rfind("--", 0) == 0 && !(longOption = ExpandLongOption(split[i], &error)))
        {
            err << "acqctl: " << error << "; acqctl --help lists the options\n";
            return false;
        }
        const std::string option = longOption ? longOption : split[i];
        if (option == "-h" || option == "--help")
            *help = true;
        else if (option == "--version")
            *version = true;
        else if (option == "-v" || option == "--verbose")
            options->verbose = true;
        else if (option == "--dry-run")
            options->dryRun = true;
        else if (option == "--host" || option == "--port" || option == "--id" || option == "--timeout-ms" ||
                 option == "--linger-ms")
        {
            if (i + 1 >= split.size())
            {
                err << "acqctl: " << option << " needs a value\n";
                return false;
            }
            // Takes the next word whatever it looks like, and moves the index so that the loop
            // does not read it as an option.
            const std::string& value = split[++i];
            uint32_t number = 0;
            sockaddr_in address;
            // Each branch joins the name with the check of its value, so a bad value of any of
            // these options falls through to the one error message below. The parsed address is
            // only a check; the text is what is kept.
            if (option == "--host" && AcqCtlParseAddress(value, 0, &address))
                options->host = value;
            else if (option == "--port" && AcqCtlParseU32(value, &number) && number >= 1 && number <= 65535)
                options->port = uint16_t(number);
            else if (option == "--id" && AcqCtlParseU32(value, &number))
                options->requestId = number;
            else if (option == "--timeout-ms" && AcqCtlParseU32(value, &number))
            {
                options->timeoutMs = number;
                options->timeoutGiven = true;
            }
            else if (option == "--linger-ms" && AcqCtlParseU32(value, &number))
                options->lingerMs = number;
            else
            {
                err << "acqctl: " << option << ": bad value " << value
                    << (option == "--host" ? " (an IPv4 address)" : " (a number)") << "\n";
                return false;
            }
        }
        else
        {
            // Stores the full name, so a command given "--sa" sees "--save".
            rest.push_back(option);
        }
    }
    *arguments = std::move(rest);
    return true;
}

// Takes "<option> <value>" out of the arguments when present: the options of acqctl's own work
// (--for of recording-start, --save of playback), which no request carries.
bool AcqCtlTakeClientOption(std::vector<std::string>* arguments, const char* option, std::string* value, bool* given,
                            std::ostream& err)
{
    // Removes the first occurrence only. An absent option also returns true, with *value and
    // *given untouched, so the caller must set *given to false beforehand.
    for (size_t i = 0; i < arguments->size(); i++)
    {
        if ((*arguments)[i] != option)
            continue;
        if (i + 1 >= arguments->size())
        {
            err << "acqctl: " << option << " needs a value\n";
            return false;
        }
        *value = (*arguments)[i + 1];
        *given = true;
        // Erases the option and its value together: "a --for 10 b" becomes "a b".
        arguments->erase(arguments->begin() + long(i), arguments->begin() + long(i) + 2);
        return true;
    }
    return true;
}
