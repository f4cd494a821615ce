// The values that a configuration text gives to the keys that decide where it belongs and what it
// makes a program load, read with the line rules of the files.
#include <cerrno>
#include <cstring>
#include <new>

#include "ConfigLibInternal.h"
#include "ConfigLineReader.h"
#include "ConfigLineScanner.h"
#include "LogLib/Log.h"

using namespace ConfigLib;

namespace
{

// The camera plugin of a CameraModel line as the loader takes it (up to a comma, or for a range the
// rest of the line), with whatever follows it up to a MAC: the loader refuses a line whose plugin
// is followed by anything else, and the checks here must see it.
bool ScanCameraModelPlugin(const char* line, std::string& plugin)
{
    ConfigLineScanner scanner(line);
    if (!scanner.Literal("cameramodel"))
        return false;
    uint32_t a = 0, b = 0;
    bool range = false;
    if (!scanner.Literal("="))
    {
        if (!scanner.Unsigned(a))
            return false;
        if (!scanner.Literal("="))
        {
            if (!scanner.Literal("-") || !scanner.Unsigned(b) || !scanner.Literal("="))
                return false;
            range = true;
        }
    }
    std::string model;
    scanner.Text(model, true);
    if (!scanner.Literal(",") || !scanner.Text(plugin, !range))
        return false;
    if (!range && scanner.Peek() == ',' && std::strncmp(scanner.Rest(), ",mac=", 5) != 0)
    {
        const char* rest = scanner.Rest();
        const char* mac = std::strstr(rest, ",mac=");
        plugin.append(rest, mac ? static_cast<size_t>(mac - rest) : std::strlen(rest));
    }
    return true;
}

bool ScanRestOfLine(const char* line, const char* key, std::string& value)
{
    ConfigLineScanner scanner(line);
    return scanner.Literal(key) && scanner.Text(value, false);
}

void ScanLine(const char* line, CONFIG_TEXT_VALUES& values)
{
    std::string text;
    uint32_t number;
    ConfigLineScanner scanner(line);
    if (scanner.Literal("nodeid=") && scanner.Unsigned(number))
        values.nodeIDs.push_back(number);
    if (ScanRestOfLine(line, "clustername=", text))
    {
        char name[CONFIG_NAME_SIZE];
        CopyCut(name, sizeof(name), text);
        values.clusterNames.push_back(name);
    }
    for (uint32_t type = 0; type < CAPTURE_DEVICE_TYPE__COUNT; ++type)
    {
        const std::string key =
            std::string(DeviceTypeWord(type, DEVICE_TYPE_WORD__SINGULAR_LOWER)) + "streampluginname=";
        if (ScanRestOfLine(line, key.c_str(), text))
            values.pluginNames.push_back(text);
    }
    for (const char* key : {"captureprocesspluginname=", "postprocesspluginname="})
        if (ScanRestOfLine(line, key, text))
            values.pluginNames.push_back(text);

    std::string name;
    scanner = ConfigLineScanner(line);
    if (scanner.Literal("capturedevice=") && scanner.Text(name, true) && scanner.Literal(",") &&
        scanner.Text(text, false))
        values.pluginNames.push_back(text);
    if (ScanCameraModelPlugin(line, text))
        values.pluginNames.push_back(text);
    scanner = ConfigLineScanner(line);
    if (scanner.Literal("cti=") && scanner.Text(text, true))
        values.producers.push_back(text);
}

}  // namespace

bool ConfigLib_Scan_Text(const char* text, bool local, CONFIG_TEXT_VALUES* values)
{
    if (!text || !values)
    {
        errno = EINVAL;
        return false;
    }
    *values = CONFIG_TEXT_VALUES{};
    const size_t maxLength = local ? LOCAL_LINE_MAX : GLOBAL_LINE_MAX;
    const char* label = local ? "pushed local configuration" : "pushed global configuration";
    try
    {
        ConfigLineReader reader(text, std::strlen(text), maxLength);
        if (std::strlen(text) && !reader.IsOpen())
        {
            errno = reader.OpenError();
            return false;
        }
        return ReadConfigLines(
            reader, label, maxLength,
            [&](const char* line) {
                ScanLine(line, *values);
                return true;
            },
            [] {});
    }
    catch (const std::bad_alloc&)
    {
        LogProblem("Config: Not enough memory to read the %s", label);
        errno = ENOMEM;
        return false;
    }
}

namespace
{

// Keeps the note of a load that ran out of memory, unless even that cannot be had.
void NoteOutOfMemory(const char* what)
{
    try
    {
        LogProblem("Config: Not enough memory to load the %s", what);
    }
    catch (const std::bad_alloc&)
    {}
}

// Runs load over the lines of the text, or of the file `fileName` when the text is null, with the
// library's messages going to *messages (or the log).
template <typename Load>
unsigned LoadTextOrFile(const char* text, const char* fileName, size_t maxLength, const char* label,
                        std::string* messages, Load load)
{
    ProblemCollector collector(messages);
    try
    {
        if (text)
        {
            const size_t length = std::strlen(text);
            ConfigLineReader reader(text, length, maxLength);
            if (length && !reader.IsOpen())
            {
                LogProblem("Config: Cannot read the %s (%u)", label, static_cast<unsigned>(reader.OpenError()));
                return RESULT_FAILED;
            }
            return load(reader, label);
        }
        std::string path;
        if (!ConfigDirectory(path))
            return RESULT_FAILED;
        path += fileName;
        ConfigLineReader reader(path, maxLength);
        if (!reader.IsOpen())
        {
            LogProblem("Config: Cannot open config file '%s' (%u)", path.c_str(),
                       static_cast<unsigned>(reader.OpenError()));
            return RESULT_FAILED;
        }
        return load(reader, path);
    }
    catch (const std::bad_alloc&)
    {
        NoteOutOfMemory(label);
        return RESULT_FAILED;
    }
}

}  // namespace

unsigned ConfigLib_Load_Global_Text(const char* text, CONFIGURATION__GLOBAL* record, std::string* messages)
{
    if (!record)
        return RESULT_FAILED;
    return LoadTextOrFile(
        text, "global.cfg", GLOBAL_LINE_MAX, "pushed global configuration", messages,
        [&](ConfigLineReader& reader, const std::string& name) { return LoadGlobalLines(reader, name, *record); });
}

unsigned ConfigLib_Load_Local_Text(const char* text, const CONFIGURATION__GLOBAL* global, CONFIGURATION__LOCAL* record,
                                   std::string* messages)
{
    if (!global || !record)
        return RESULT_FAILED;
    const std::string fileName = "local" + InstanceSuffix() + ".cfg";
    return LoadTextOrFile(text, fileName.c_str(), LOCAL_LINE_MAX, "pushed local configuration", messages,
                          [&](ConfigLineReader& reader, const std::string& name) {
                              return LoadLocalLines(reader, name, *global, *record);
                          });
}
