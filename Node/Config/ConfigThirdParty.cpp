// Config: where the capture-hardware plugins and GenTL producers of the catalogue are found on this
// machine. Plugins lie beside the program ("lib" + name + ".so"); producers in the producer
// directories of the environment: GENICAM_GENTL64_PATH, BGAPI2_SDK_PATH (each directory followed by
// "/Bin") and Path, each split at ':', searched in this order.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/Config/CorrectSlashes.h"
#include "Node/Config/ProducerCheck.h"
#include "sysport/sysport.h"

namespace
{

struct ProducerVariable
{
    const char* name;
    const char* suffix;
};
constexpr ProducerVariable kProducerVariables[] = {
    {"GENICAM_GENTL64_PATH", ""},
    {"BGAPI2_SDK_PATH", "/Bin"},
    {"Path", ""},
};

bool IsReadableFile(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), R_OK) == 0;
}

}  // namespace

bool Config::FindProducerFile(const char* name, std::string* path, const char* caller)
{
    for (const ProducerVariable& variable : kProducerVariables)
    {
        const char* value = std::getenv(variable.name);
        if (!value)
            continue;
        try
        {
            const std::string directories(value);
            size_t start = 0;
            while (start <= directories.size())
            {
                size_t end = directories.find(':', start);
                if (end == std::string::npos)
                    end = directories.size();
                // An empty item names no directory (it would make "/<name>" a candidate).
                if (end > start)
                {
                    std::string candidate = directories.substr(start, end - start) + variable.suffix + "/" + name;
                    if (IsReadableFile(candidate))
                    {
                        *path = std::move(candidate);
                        return true;
                    }
                }
                start = end + 1;
            }
        }
        catch (const std::bad_alloc&)
        {
            Log(LOG_LEVEL_ERROR, "Out of memory in %s()", caller);
        }
    }
    return false;
}

void Config::AddThirdPartyModulePath(CONFIGURATION__LOCAL* local)
{
    if (!local)
        return;
    for (CONFIGURATION__CAPTURE_HARDWARE* hardware : local->CaptureHardware[CAPTURE_DEVICE_TYPE__CAMERA])
    {
        auto* entry = static_cast<CONFIGURATION__CAPTURE_HARDWARE__CAMERA*>(hardware);
        if (!entry->CTI[0])
            continue;
        std::string path;
        if (!FindProducerFile(entry->CTI, &path, "AddThirdPartyModulePath") || path.size() >= sizeof(entry->CTI))
        {
            Log(LOG_LEVEL_ERROR, "Cannot find selected camera software components (%s)", entry->CTI);
            continue;
        }
        std::memcpy(entry->CTI, path.c_str(), path.size() + 1);
        CorrectSlashes(entry->CTI);
    }
}

bool Config::CheckThirdPartyModuleExist(const char* name, bool producer)
{
    if (!name || !name[0])
        return false;
    if (producer)
    {
        // Installed means the capture plugin would load it (the rule a pushed configuration is judged
        // by). DeviceOptions changes no judgement: the one entry point it spares is optional.
        std::string failure;
        return ProducerCheck(name, 0, &failure) == PRODUCER_CHECK__LOADS;
    }
    // Installed means the start would load it: a push of a configuration that names it is taken.
    OPENED_START_PLUGIN opened;
    return ProbeStartPlugin(START_PLUGIN__CAPTURE_HARDWARE, name, &opened);
}
