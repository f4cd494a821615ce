// Device-information files (camera[N].cfg, sensor[N].cfg and their EmuDef variants) and the
// opaque device map (DeviceMapInfo[EmuDef].cfgbin).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "ConfigLibInternal.h"
#include "ConfigLineReader.h"
#include "ConfigLineScanner.h"
#include "LogLib/Log.h"

using namespace ConfigLib;

namespace ConfigLib
{
CAPTURE_DEVICE_INFO_MAP g_DeviceNameAndPos[CAPTURE_DEVICE_TYPE__COUNT];
void* pMapInfo = nullptr;
uint32_t uiMapInfoSize = 0;
}  // namespace ConfigLib

namespace
{

// Longest name run accepted on reading; the stored name is cut to 63 characters.
constexpr size_t DEVICE_INFO_NAME_RUN_MAX = 64;

// Parses "<type word>#<hash>=<name>,<v0>,...,<v6>"; false for any line that does not yield
// the hash, the name and all seven values.
bool ParseDeviceInfoLine(uint32_t type, const char* line, uint32_t& hash, CAPTURE_DEVICE_INFO& info)
{
    ConfigLineScanner scanner(line);
    std::string name;
    if (!scanner.Literal(DeviceTypeWord(type, DEVICE_TYPE_WORD__SINGULAR_LOWER)) || !scanner.Literal("#") ||
        !scanner.Hex(hash) || scanner.Overflowed() || !scanner.Literal("=") || !scanner.Text(name, true) ||
        name.size() > DEVICE_INFO_NAME_RUN_MAX)
        return false;
    info = CAPTURE_DEVICE_INFO{};
    CopyCut(info.Name, sizeof(info.Name), name);
    for (uint32_t i = 0; i < CONFIG_DEVICE_INFO_VALUES; ++i)
    {
        if (!scanner.Literal(",") || !scanner.Float(info.Values[i]))
            return false;
    }
    return true;
}

std::string DeviceInfoFileName(uint32_t type, bool emulator)
{
    return std::string(DeviceTypeWord(type, DEVICE_TYPE_WORD__SINGULAR_LOWER)) +
           (emulator ? "EmuDef" : InstanceSuffix()) + ".cfg";
}

}  // namespace

unsigned ConfigLib_Load_DeviceInfo(CAPTURE_DEVICE_TYPE type, bool emulator)
{
    if (type >= CAPTURE_DEVICE_TYPE__COUNT)
        return RESULT_FAILED;
    CAPTURE_DEVICE_INFO_MAP& map = g_DeviceNameAndPos[type];
    map.clear();
    std::string path;
    if (!ConfigDirectory(path))
        return RESULT_FAILED;
    path += DeviceInfoFileName(type, emulator);
    ConfigLineReader reader(path, DEVICE_INFO_LINE_MAX);
    if (!reader.IsOpen() && reader.OpenError() == ENOENT)
        return RESULT_WARNING;  // optional: a node whose devices were never named has none
    if (!reader.IsOpen())
    {
        LogProblem("Config: Cannot open %s config file '%s'", DeviceTypeWord(type, DEVICE_TYPE_WORD__SINGULAR_LOWER),
                   path.c_str());
        return RESULT_FAILED;
    }
    auto applyLine = [&](const char* line) {
        uint32_t hash;
        CAPTURE_DEVICE_INFO info;
        if (ParseDeviceInfoLine(type, line, hash, info))
            map[hash] = info;  // a later line with the same hash replaces the earlier one
        return true;           // a line that does not parse is skipped
    };
    if (!ReadConfigLines(reader, path, DEVICE_INFO_LINE_MAX, applyLine, [] {}))
        return RESULT_FAILED;
    return RESULT_VALID;
}

unsigned ConfigLib_Save_DeviceInfo(CAPTURE_DEVICE_TYPE type, const std::vector<CAPTURE_DEVICE_INFO>& records,
                                   const std::vector<uint32_t>& hashes)
{
    if (type >= CAPTURE_DEVICE_TYPE__COUNT)
    {
        errno = EINVAL;
        return 0;
    }
    size_t count = records.size() < hashes.size() ? records.size() : hashes.size();
    std::string text;
    for (size_t i = 0; i < count; ++i)
    {
        const CAPTURE_DEVICE_INFO& info = records[i];
        // The reader takes the name up to the first comma: a comma, quote or line end in a name
        // would make its line unreadable, so such a name is refused before anything is written.
        if (!CheckQuotedValue("device name", info.Name, sizeof(info.Name), false))
            return 0;
        AppendFormat(text, "%s#%8x = \"%s\", %f, %f, %f,   %f, %f, %f,   %f\n",
                     DeviceTypeWord(type, DEVICE_TYPE_WORD__SINGULAR), hashes[i], info.Name, info.Values[0],
                     info.Values[1], info.Values[2], info.Values[3], info.Values[4], info.Values[5], info.Values[6]);
    }
    std::string path;
    if (!ConfigDirectory(path))
        return 0;
    path += DeviceInfoFileName(type, false);
    switch (ReplaceFile(path, path + ".tmp", text.data(), text.size()))
    {
    case ConfigFileWriter::Result::Done: return 1;
    case ConfigFileWriter::Result::OpenFailed:
    {
        int error = errno;
        LogProblem("Config: Cannot open %s config file '%s'", DeviceTypeWord(type, DEVICE_TYPE_WORD__SINGULAR_LOWER),
                   path.c_str());
        errno = error;
        return 0;
    }
    default: return 0;
    }
}

CAPTURE_DEVICE_INFO_MAP* ConfigFile_GetStructPtr_DeviceInfo(CAPTURE_DEVICE_TYPE type)
{
    return type < CAPTURE_DEVICE_TYPE__COUNT ? &g_DeviceNameAndPos[type] : nullptr;
}

unsigned ConfigLib_Load_DeviceMap(bool emulator)
{
    std::string path;
    if (!ConfigDirectory(path))
        return RESULT_FAILED;
    path += emulator ? "DeviceMapInfoEmuDef.cfgbin" : "DeviceMapInfo.cfgbin";
    FILE* file = fopen(path.c_str(), "rbe");
    if (!file && errno == ENOENT)
        return RESULT_WARNING;  // optional: without it the recordings carry the empty device map
    if (!file)
    {
        LogProblem("Config: Cannot open Device Map info file '%s'", path.c_str());
        return 0;
    }
    free(pMapInfo);
    pMapInfo = nullptr;
    uiMapInfoSize = 0;

    struct stat info;
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode))
    {
        LogProblem("Config: Cannot open Device Map info file '%s'", path.c_str());
        fclose(file);
        return 0;
    }
    if (info.st_size <= 0)
    {
        fclose(file);
        return 0;  // an empty device map is no device map
    }
    if (static_cast<uint64_t>(info.st_size) > 0xFFFFFFFFull)
    {
        LogProblem("Config: Device Map info file '%s' is too big (%lld bytes)", path.c_str(),
                   static_cast<long long>(info.st_size));
        fclose(file);
        return 0;
    }
    size_t size = static_cast<size_t>(info.st_size);
    void* block = malloc(size);
    if (!block)
    {
        LogProblem("Config: Not enough memory for Device Map info file '%s' (%zu bytes)", path.c_str(), size);
        fclose(file);
        return 0;
    }
    size_t read = fread(block, 1, size, file);
    int error = ferror(file) ? errno : 0;
    fclose(file);
    if (read != size)
    {
        LogProblem("Config: Cannot read Device Map info file '%s' (%u)", path.c_str(), static_cast<unsigned>(error));
        free(block);
        return 0;
    }
    pMapInfo = block;
    uiMapInfoSize = static_cast<uint32_t>(size);
    return 2;
}

unsigned ConfigLib_Save_DeviceMap(const void* block, uint32_t size)
{
    if (!block && size != 0)
    {
        errno = EINVAL;
        return 0;
    }
    std::string directory;
    if (!ConfigDirectory(directory))
        return 0;
    // Instances on one machine share this file: each writes through a temporary file of its own.
    std::string path = directory + "DeviceMapInfo.cfgbin";
    switch (ReplaceFile(path, path + ".tmp" + InstanceSuffix(), block ? block : "", size))
    {
    case ConfigFileWriter::Result::Done: return 1;
    case ConfigFileWriter::Result::OpenFailed:
    {
        int error = errno;
        LogProblem("Config: Cannot open Device Map info file '%s'", path.c_str());
        errno = error;
        return 0;
    }
    default: return 0;
    }
}

void ConfigFile_GetStructPtr_DeviceMapInfo(void** block, unsigned* size)
{
    if (block)
        *block = pMapInfo;
    if (size)
        *size = uiMapInfoSize;
}
