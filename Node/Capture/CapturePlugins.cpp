// Capture: loading and unloading the capture-hardware plugins and the capture-processing plugin.
#include <cerrno>
#include <cstring>
#include <string>

#include "ConfigLib/ConfigLib.h"
#include "LogLib/Log.h"
#include "Node/Capture/Capture.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/PluginName.h"
#include "Node/StartPlugins.h"

// Loads the libraries that drive the capture hardware and the optional one that processes captured
// frames, and unloads them again. Each configured hardware entry is opened, created, initialised
// and checked against this node's device range before it is entered in two places: a list per
// type, which holds the object and its library for unloading, and a table by position, which only
// borrows the pointer. The processing plugin comes last, and its absence does not stop the node.
// An object is destroyed before its library is unloaded, since its code lives there.
bool Capture::IsSafePluginName(const char* name)
{
    return ::IsSafePluginName(name);
}

bool Capture::BuildPluginPath(const char* name, char* path, size_t size)
{
    // Emptied first so that the caller has a valid string after a failure too; size must therefore
    // be at least 1.
    path[0] = 0;
    std::string full;
    // The terminating zero needs a place as well: with a size of 16, a path of 15 characters fits
    // and one of 16 is refused.
    if (!::BuildPluginPath(name, &full) || full.size() >= size)
        return false;
    std::memcpy(path, full.c_str(), full.size() + 1);
    return true;
}

bool Capture::LoadPlugins()
{
    // The first hardware plugin that fails ends the loading. Those loaded before it stay in their
    // lists, where UnloadPlugins finds them.
    for (const START_PLUGIN& plugin : g_Config.GetStartPlugins())
        if (plugin.kind == START_PLUGIN__CAPTURE_HARDWARE &&
            !LoadHardwarePlugin(static_cast<CAPTURE_DEVICE_TYPE>(plugin.type), plugin.entry))
            return false;
    // Its failure is logged and does not change the result.
    LoadCaptureProcessingPlugin();
    return true;
}

bool Capture::LoadHardwarePlugin(CAPTURE_DEVICE_TYPE type, CONFIGURATION__CAPTURE_HARDWARE* entry)
{
    Log(LOG_LEVEL_ALWAYS, "Loading %s plugin for %s devices", entry->PluginName, g_DeviceTypeName[type][0]);
    OPENED_START_PLUGIN opened;
    if (!OpenStartPlugin(START_PLUGIN__CAPTURE_HARDWARE, entry->PluginName, &opened))
    {
        ReportStartPluginFailure(ERROR_CODE__CONFIG_FAILURE, START_PLUGIN__CAPTURE_HARDWARE, opened);
        return false;
    }
    // Points into opened, so it is valid only as long as that lives.
    const char* path = opened.path.c_str();
    OS_HANDLE library = opened.library;
    CAPTURE_HARDWARE_DESC desc;
    desc.library = library;
    desc.createEntry =
        reinterpret_cast<CREATE_CAPTURE_HARDWARE_FN>(opened.entryPoints[CAPTURE_HARDWARE_ENTRY_POINT__CREATE]);
    desc.destroyEntry =
        reinterpret_cast<DESTROY_CAPTURE_HARDWARE_FN>(opened.entryPoints[CAPTURE_HARDWARE_ENTRY_POINT__DESTROY]);
    desc.name = entry->Name;
    desc.hardware = desc.createEntry(type, entry, Log, g_Config.GetDebugOptions());
    if (!desc.hardware)
    {
        // No object was created, so only the library has to be given back.
        OS_UnloadLibrary(library);
        ReportCaptureHardwareCreateFailure(ERROR_CODE__CONFIG_FAILURE, opened.path);
        return false;
    }
    if (!desc.hardware->Init())
    {
        desc.destroyEntry(desc.hardware);
        OS_UnloadLibrary(library);
        ReportError(ERROR_CODE__CONFIG_FAILURE, "Failed to initialize %s plugin (Init)", path);
        return false;
    }

    // The configuration accepts only ranges inside this node's devices; positions outside the table
    // would still be refused here rather than written past it.
    const uint32_t nodeFirst = g_Config.GetGlobalDeviceID(type, 0);
    // Global IDs become table positions by subtracting the node's first ID: if that is 8, an entry
    // for 10 to 11 takes positions 2 and 3.
    const uint32_t first = entry->FirstDeviceID - nodeFirst;
    const uint32_t last = entry->LastDeviceID - nodeFirst;
    // The subtractions are unsigned, so an ID below the node's first wraps to a large number. The
    // first ID is compared directly for that reason; a last ID of 7 with a node start of 8 gives
    // 4294967295 and fails the MaxPositions test.
    if (nodeFirst == INVALID_PARAMETER_ID || entry->FirstDeviceID < nodeFirst || last < first || last >= MaxPositions)
    {
        desc.hardware->DeInit();
        desc.destroyEntry(desc.hardware);
        OS_UnloadLibrary(library);
        ReportError(ERROR_CODE__CONFIG_FAILURE, "Invalid configuration (%s %u-%u are not devices of this node)",
                    g_DeviceTypeName[type][3], entry->FirstDeviceID, entry->LastDeviceID);
        return false;
    }
    desc.firstPosition = first;
    desc.lastPosition = last;
    // Entered before the positions are claimed, so the overlap branch below has to take it out
    // again.
    m_hardwareLists[type].push_back(desc);

    for (uint32_t position = first; position <= last; ++position)
    {
        if (m_hardwareByPosition[type][position])
        {
            // Frees only what this entry has claimed so far. For positions 2 to 5 with 4 already
            // taken, 2 and 3 are cleared and 4 stays with its owner.
            for (uint32_t taken = first; taken < position; ++taken)
                m_hardwareByPosition[type][taken] = nullptr;
            m_hardwareLists[type].pop_back();
            desc.destroyEntry(desc.hardware);
            OS_UnloadLibrary(library);
            ReportError(ERROR_CODE__CONFIG_FAILURE, "Invalid configuration (overlaping camera ranges)");
            return false;
        }
        m_hardwareByPosition[type][position] = desc.hardware;
    }
    return true;
}

void Capture::LoadCaptureProcessingPlugin()
{
    // Cleared first, so that each early return below leaves it off.
    g_pStatus->SetFlag(NODE_STATUS_FLAG__CAPTURE_PROCESSOR_LOADED, false);
    char name[PathSize];
    g_Config.GetCaptureProcessingPluginName(name);
    // An empty name means that no processing plugin is configured, which is not an error.
    if (name[0] == 0)
        return;

    char path[PathSize];
    OS_HANDLE library = nullptr;
    // The code logged when the name does not give a usable path and no load is tried.
    uint32_t error = EINVAL;
    if (BuildPluginPath(name, path, sizeof(path)))
    {
        library = OS_LoadLibrary(path);
        // Read straight after the load, before another call can change it.
        error = OS_GetLastError();
    }
    if (library)
    {
        auto create =
            reinterpret_cast<CREATE_CAPTURE_PROCESSOR_FN>(OS_GetProcAddress(library, CREATE_CAPTURE_PROCESSOR_NAME));
        // Stored before the entry point is tested, so UnloadPlugins also releases a library that
        // stays loaded without a processor.
        m_captureProcessingLibrary = library;
        if (!create)
            return;  // stays loaded without a processor
        CaptureProcessor* processor = create(Log, ReleaseCaptureBuffer_Processing);
        if (processor)
        {
            // The processor is in place before the flag announces it.
            m_shared.captureProcessor = processor;
            g_pStatus->SetFlag(NODE_STATUS_FLAG__CAPTURE_PROCESSOR_LOADED, true);
            return;
        }
        OS_UnloadLibrary(library);
        m_captureProcessingLibrary = nullptr;
        // The library itself loaded, so no system error belongs to this failure and the log shows
        // 0.
        error = 0;
    }
    Log(LOG_LEVEL_ERROR, "Failed to load Capture Processing plugin '%s' (%d)", name, static_cast<int>(error));
}

void Capture::UnloadPlugins()
{
    for (uint32_t t = 0; t < CAPTURE_DEVICE_TYPE__COUNT; ++t)
    {
        for (CAPTURE_HARDWARE_DESC& desc : m_hardwareLists[t])
        {
            if (desc.hardware)
            {
                // The order matters: de-initialise, destroy, then unload, because the first two
                // run code inside the library.
                desc.hardware->DeInit();
                if (desc.destroyEntry)
                    desc.destroyEntry(desc.hardware);
            }
            if (desc.library)
            {
                OS_UnloadLibrary(desc.library);
                Log(LOG_LEVEL_ALWAYS, "Unloading %s plugin for %s devices", desc.name, g_DeviceTypeName[t][0]);
            }
        }
        m_hardwareLists[t].clear();
    }
    // The table borrowed its pointers from the objects destroyed above, so none may stay behind.
    std::memset(m_hardwareByPosition, 0, sizeof(m_hardwareByPosition));

    if (m_captureProcessingLibrary)
    {
        // The destroy function is looked up only now, while the library is still loaded.
        auto destroy = reinterpret_cast<DESTROY_CAPTURE_PROCESSOR_FN>(
            OS_GetProcAddress(m_captureProcessingLibrary, DESTROY_CAPTURE_PROCESSOR_NAME));
        if (destroy)
            destroy(m_shared.captureProcessor.load());
        // Cleared before the library goes, so the shared pointer does not outlast the code behind
        // it.
        m_shared.captureProcessor = nullptr;
        OS_UnloadLibrary(m_captureProcessingLibrary);
        m_captureProcessingLibrary = nullptr;
    }
    // Unlike loading, unloading also works when there is no status object.
    if (g_pStatus)
        g_pStatus->SetFlag(NODE_STATUS_FLAG__CAPTURE_PROCESSOR_LOADED, false);
}
