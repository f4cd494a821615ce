/*
 * Lists the plugins that a local configuration record calls for, loads them and binds their
 * functions by name. StartPlugins builds the list, and OpenStartPlugin takes a kind and name from
 * it, using the name table of that kind to fill the entry points. ProbeStartPlugin does the same
 * and unloads again. A failure is recorded in OPENED_START_PLUGIN, from which
 * ReportStartPluginFailure picks the message.
 */
#include "Node/StartPlugins.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <unistd.h>

#include "CaptureHardware.h"
#include "Node/ErrorReport.h"
#include "Node/PluginName.h"
#include "StreamPlugin.h"

namespace
{

// The order must match the position enums in the header, because OpenStartPlugin stores each
// address at the index of its name.
constexpr const char* kCaptureHardwareEntryPoints[] = {CREATE_CAPTURE_HARDWARE_NAME, DESTROY_CAPTURE_HARDWARE_NAME};
constexpr const char* kStreamEntryPoints[] = {CREATE_STREAMER_NAME, DESTROY_STREAMER_NAME, CREATE_STREAM_NAME,
                                              CHECK_STREAM_PARAMETERS_NAME};
// The capture plugin that loads, in its factory, the GenTL producer that its entry names (CTI); the
// other capture plugins take no producer.
constexpr char kGenTLCapturePlugin[] = "grab_genicam";

// OpenStartPlugin fills the fixed entryPoints array without a bounds check, so a longer name table
// has to fail the build here.
static_assert(std::size(kStreamEntryPoints) <= StartPluginMaxEntryPoints &&
              std::size(kCaptureHardwareEntryPoints) <= StartPluginMaxEntryPoints);

}  // namespace

std::span<const char* const> StartPluginEntryPoints(START_PLUGIN_KIND kind)
{
    if (kind == START_PLUGIN__STREAM)
        return kStreamEntryPoints;
    return kCaptureHardwareEntryPoints;
}

// Names and entries are pointers into the record, not copies, so the record must outlive the list
// and stay unchanged while it is used. Two camera entries with the same plugin give two items.
std::vector<START_PLUGIN> StartPlugins(CONFIGURATION__LOCAL& local)
{
    std::vector<START_PLUGIN> plugins;
    for (uint32_t type = 0; type < CAPTURE_DEVICE_TYPE__COUNT; ++type)
        for (CONFIGURATION__CAPTURE_HARDWARE* entry : local.CaptureHardware[type])
            plugins.push_back({START_PLUGIN__CAPTURE_HARDWARE, type, entry->PluginName, entry});
    for (uint32_t type = 0; type < CAPTURE_DEVICE_TYPE__COUNT; ++type)
        if (local.StreamPluginName[type][0])
            plugins.push_back({START_PLUGIN__STREAM, type, local.StreamPluginName[type], nullptr});
    return plugins;
}

// When several entries share a device type, the earliest in the list is returned.
const START_PLUGIN* FindStartPlugin(const std::vector<START_PLUGIN>& plugins, START_PLUGIN_KIND kind, uint32_t type)
{
    for (const START_PLUGIN& plugin : plugins)
        if (plugin.kind == kind && plugin.type == type)
            return &plugin;
    return nullptr;
}

bool OpenStartPlugin(START_PLUGIN_KIND kind, const char* name, OPENED_START_PLUGIN* opened)
{
    *opened = OPENED_START_PLUGIN{};
    // Set ahead so that both early returns below carry it; later steps overwrite it.
    opened->failure = START_PLUGIN_FAILURE__NOT_LOADED;
    if (!BuildPluginPath(name, &opened->path))
    {
        opened->error = EINVAL;
        return false;
    }
    opened->library = OS_LoadLibrary(opened->path.c_str());
    if (!opened->library)
    {
        // The loader keeps its reason to itself: a file that cannot be read, or one that is no
        // loadable library (or whose dependencies do not load).
        opened->error = access(opened->path.c_str(), R_OK) != 0 ? static_cast<uint32_t>(errno) : ENOEXEC;
        return false;
    }
    const std::span<const char* const> names = StartPluginEntryPoints(kind);
    for (size_t i = 0; i < names.size(); ++i)
    {
        opened->entryPoints[i] = OS_GetProcAddress(opened->library, names[i]);
        if (!opened->entryPoints[i])
        {
            // Addresses bound before the missing one stay in entryPoints but no longer point into
            // a library held by this call, so they must not be used. The error field stays 0, as
            // it only explains a failed load.
            OS_UnloadLibrary(opened->library);
            opened->library = nullptr;
            opened->failure = START_PLUGIN_FAILURE__ENTRY_POINT;
            return false;
        }
    }
    opened->failure = START_PLUGIN_FAILURE__NONE;
    return true;
}

bool ProbeStartPlugin(START_PLUGIN_KIND kind, const char* name, OPENED_START_PLUGIN* opened)
{
    if (!OpenStartPlugin(kind, name, opened))
        return false;
    // After success opened still holds the path and the old entry point addresses; with the
    // library handle given up, the addresses must not be called.
    OS_UnloadLibrary(opened->library);
    opened->library = nullptr;
    return true;
}

void ReportStartPluginFailure(ERROR_CODE code, START_PLUGIN_KIND kind, const OPENED_START_PLUGIN& opened)
{
    const char* path = opened.path.c_str();
    const bool entryPoint = opened.failure == START_PLUGIN_FAILURE__ENTRY_POINT;
    if (kind == START_PLUGIN__STREAM)
    {
        if (entryPoint)
            ReportError(code, "Can't find streaming plugin %s entry point", path);
        else
            ReportError(code, "Can't load streaming plugin %s (%u)", path, opened.error);
    }
    else if (entryPoint)
        ReportError(code, "Can't find %s Plugin entry points", path);
    else
        ReportError(code, "Can't load Plugin module %s (%u)", path, opened.error);
}

void ReportCaptureHardwareCreateFailure(ERROR_CODE code, const std::string& path)
{
    ReportError(code, "Failed to initialize %s plugin (Create))", path.c_str());
}

const char* StartPluginProducer(const START_PLUGIN& plugin)
{
    // The kind and type tests come before the cast below, which is valid only for a camera entry;
    // stream items carry a null entry.
    if (plugin.kind != START_PLUGIN__CAPTURE_HARDWARE || plugin.type != CAPTURE_DEVICE_TYPE__CAMERA || !plugin.entry ||
        std::strcmp(plugin.name, kGenTLCapturePlugin) != 0)
        return nullptr;
    // Empty when the entry names none, which the plugin fails on too.
    return static_cast<const CONFIGURATION__CAPTURE_HARDWARE__CAMERA*>(plugin.entry)->CTI;
}
