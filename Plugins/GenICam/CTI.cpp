#include "CTI.h"

#include <strings.h>

#include <cstddef>
#include <cstring>

#include "PluginGlobals.h"
#include "Common/ProducerPath.h"

namespace {

enum class Lookup
{
    Required,
    Optional,       // stored as found
    UnlessNoFlush,  // looked up only when DeviceOptions bit 0x4 is clear; optional
};

struct ENTRY_POINT_NAME
{
    const char* name;
    size_t offset;
    Lookup lookup;
};

#define GTL_ENTRY(name, lookup)                                 \
    {                                                           \
#name, offsetof(GTL_ENTRY_POINTS, name), Lookup::lookup \
    }

// The 46 names the loader looks up, in table order; GCGetLastError, TLGetInfo and DSGetBufferID are
// never filled.
constexpr ENTRY_POINT_NAME kEntryPoints[] = {
    GTL_ENTRY(GCGetInfo, Optional),
    GTL_ENTRY(GCInitLib, Required),
    GTL_ENTRY(GCCloseLib, Required),
    GTL_ENTRY(GCReadPort, Required),
    GTL_ENTRY(GCWritePort, Required),
    GTL_ENTRY(GCGetPortURL, Required),
    GTL_ENTRY(GCGetPortInfo, Required),
    GTL_ENTRY(GCRegisterEvent, Required),
    GTL_ENTRY(GCUnregisterEvent, Required),
    GTL_ENTRY(EventGetData, Required),
    GTL_ENTRY(EventGetDataInfo, Required),
    GTL_ENTRY(EventGetInfo, Required),
    GTL_ENTRY(EventFlush, Required),
    GTL_ENTRY(EventKill, Required),
    GTL_ENTRY(TLOpen, Required),
    GTL_ENTRY(TLClose, Required),
    GTL_ENTRY(TLGetNumInterfaces, Required),
    GTL_ENTRY(TLGetInterfaceID, Required),
    GTL_ENTRY(TLGetInterfaceInfo, Required),
    GTL_ENTRY(TLOpenInterface, Required),
    GTL_ENTRY(TLUpdateInterfaceList, Required),
    GTL_ENTRY(IFClose, Required),
    GTL_ENTRY(IFGetInfo, Required),
    GTL_ENTRY(IFGetNumDevices, Required),
    GTL_ENTRY(IFGetDeviceID, Required),
    GTL_ENTRY(IFUpdateDeviceList, Required),
    GTL_ENTRY(IFGetDeviceInfo, Required),
    GTL_ENTRY(IFOpenDevice, Required),
    GTL_ENTRY(DevGetPort, Required),
    GTL_ENTRY(DevGetNumDataStreams, Required),
    GTL_ENTRY(DevGetDataStreamID, Required),
    GTL_ENTRY(DevOpenDataStream, Required),
    GTL_ENTRY(DevGetInfo, Required),
    GTL_ENTRY(DevClose, Required),
    GTL_ENTRY(DSAnnounceBuffer, Required),
    GTL_ENTRY(DSAllocAndAnnounceBuffer, Required),
    GTL_ENTRY(DSFlushQueue, UnlessNoFlush),
    GTL_ENTRY(DSStartAcquisition, Required),
    GTL_ENTRY(DSStopAcquisition, Required),
    GTL_ENTRY(DSGetInfo, Optional),
    GTL_ENTRY(DSClose, Required),
    GTL_ENTRY(DSRevokeBuffer, Optional),
    GTL_ENTRY(DSQueueBuffer, Required),
    GTL_ENTRY(DSGetBufferInfo, Required),
    GTL_ENTRY(GCGetNumPortURLs, Required),
    GTL_ENTRY(GCGetPortURLInfo, Required),
};
static_assert(sizeof(kEntryPoints) / sizeof(kEntryPoints[0]) == 46);

#undef GTL_ENTRY

// A producer may fill the whole buffer without a terminator.
void Terminate(char* buffer, size_t size)
{
    buffer[size - 1] = 0;
}

}  // namespace

CTI::CTI(const CONFIGURATION__CAPTURE_HARDWARE__CAMERA* record) : m_deviceOptions(record ? record->DeviceOptions : 0) {}

CTI::~CTI()
{
    if (m_library)
        OS_UnloadLibrary(m_library);
}

bool CTI::Load(const char* path)
{
    Log(LOG_LEVEL_ALWAYS, "Loading '%s'", path ? path : "");
    std::string realPath, reason;
    if (!ResolveProducerPath(path, &realPath, &reason))
    {
        Log(LOG_LEVEL_ERROR, "Failed to load '%s' (%s)", path ? path : "", reason.c_str());
        return false;
    }
    m_library = OS_LoadLibrary(realPath.c_str());
    if (!m_library)
    {
        Log(LOG_LEVEL_ERROR, "Failed to load '%s'", path);
        return false;
    }
    for (const ENTRY_POINT_NAME& entry : kEntryPoints)
    {
        void** position = reinterpret_cast<void**>(reinterpret_cast<char*>(&m_entryPoints) + entry.offset);
        if (entry.lookup == Lookup::UnlessNoFlush && (m_deviceOptions & GTL_OPTION_NO_FLUSH_QUEUE))
            continue;
        *position = OS_GetProcAddress(m_library, entry.name);
        if (!*position && entry.lookup == Lookup::Required)
            return false;
    }
    return true;
}

bool CTI::Init()
{
    if (m_references > 0)
    {
        ++m_references;
        return true;
    }
    GC_ERROR error = m_entryPoints.GCInitLib();
    if (error != GC_ERR_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Failed to initialize GTL OEM library (%d)", error);
        return false;
    }
    if (m_entryPoints.GCGetInfo)
    {
        static const struct
        {
            TL_INFO_CMD command;
            const char* format;
            const char* unknown;
        } kInfo[] = {{TL_INFO_VENDOR, "GTL Vendor: %s", "GTL Vendor: Unknown"},
                     {TL_INFO_MODEL, "GTL Model: %s", "GTL Model: Unknown"},
                     {TL_INFO_TLTYPE, "GTL Info: %s", "GTL Info: Unknown"}};
        for (const auto& info : kInfo)
        {
            char text[GTL_INFO_BUFFER_SIZE] = {};
            size_t size = sizeof(text);
            INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
            if (m_entryPoints.GCGetInfo(info.command, &type, text, &size) == GC_ERR_SUCCESS &&
                type == INFO_DATATYPE_STRING)
            {
                Terminate(text, sizeof(text));
                Log(LOG_LEVEL_ALWAYS, info.format, text);
            }
            else
                Log(LOG_LEVEL_ALWAYS, "%s", info.unknown);
        }
    }
    error = m_entryPoints.TLOpen(&m_transportLayer);
    if (error != GC_ERR_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Unable to open GTL (%d)", error);
        m_transportLayer = nullptr;
        m_entryPoints.GCCloseLib();
        return false;
    }
    m_references = 1;
    return true;
}

uint32_t CTI::DeInit()
{
    if (m_references == 0)
    {
        PluginContractBreak("CTI::DeInit reference count == 0");
        return 0;
    }
    if (--m_references > 0)
        return m_references;
    if (m_transportLayer)
        m_entryPoints.TLClose(m_transportLayer);
    m_transportLayer = nullptr;
    if (m_entryPoints.GCCloseLib)
        m_entryPoints.GCCloseLib();
    return 0;
}

bool CTI::ShareList(const char* type, std::vector<void*>* handles)
{
    auto list = m_interfaces.find(type);
    if (list == m_interfaces.end())
        return false;
    ++list->second.references;
    *handles = list->second.handles;
    return true;
}

void CTI::CloseHandles(const std::vector<void*>& handles)
{
    for (void* handle : handles)
        m_entryPoints.IFClose(handle);
}

bool CTI::ScanInterfaces(uint32_t count, const char* type, std::vector<void*>* opened)
{
    GC_ERROR error = GC_ERR_SUCCESS;
    for (uint32_t i = 0; i < count && opened->size() < GTL_MAX_INTERFACES; ++i)
    {
        char id[GTL_INFO_BUFFER_SIZE] = {};
        size_t size = sizeof(id);
        error = m_entryPoints.TLGetInterfaceID(m_transportLayer, i, id, &size);
        if (error != GC_ERR_SUCCESS)
        {
            Log(LOG_LEVEL_ERROR, "GTL %u: Unable to get interface ID (%d)", i, error);
            break;
        }
        Terminate(id, sizeof(id));
        Log(LOG_LEVEL_INFO, "GTL %u: InterfaceType = %s", i, id);

        char tlType[GTL_INFO_BUFFER_SIZE] = {};
        size = sizeof(tlType);
        INFO_DATATYPE dataType = INFO_DATATYPE_UNKNOWN;
        error = m_entryPoints.TLGetInterfaceInfo(m_transportLayer, id, INTERFACE_INFO_TLTYPE, &dataType, tlType, &size);
        if (error != GC_ERR_SUCCESS)
        {
            Log(LOG_LEVEL_ERROR, "GTL %u: Unable to get info (%d)", i, error);
            break;
        }
        Terminate(tlType, sizeof(tlType));
        if (strcasecmp(tlType, type) != 0)
            continue;

        IF_HANDLE handle = nullptr;
        error = m_entryPoints.TLOpenInterface(m_transportLayer, id, &handle);
        if (error != GC_ERR_SUCCESS)
        {
            Log(LOG_LEVEL_ERROR, "GTL %u: Unable to open interface (%d)", i, error);
            break;
        }
        opened->push_back(handle);
    }
    if (error == GC_ERR_SUCCESS)
        return true;
    CloseHandles(*opened);
    opened->clear();
    return false;
}

void CTI::OpenInterface(char* type, std::vector<void*>* handles)
{
    handles->clear();
    if (ShareList(type, handles))
        return;

    bool8_t changed = 0;
    GC_ERROR error = m_entryPoints.TLUpdateInterfaceList(m_transportLayer, &changed, GENTL_INFINITE);
    if (error != GC_ERR_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Unable to get interface list (%d)", error);
        return;
    }
    uint32_t count = 0;
    error = m_entryPoints.TLGetNumInterfaces(m_transportLayer, &count);
    if (error != GC_ERR_SUCCESS)
    {
        Log(LOG_LEVEL_ERROR, "Unable to get interfaces (%d)", error);
        return;
    }

    char requested[GTL_INTERFACE_TYPE_SIZE];
    std::strncpy(requested, type, sizeof(requested) - 1);
    requested[sizeof(requested) - 1] = 0;

    std::vector<void*> opened;
    if (!ScanInterfaces(count, type, &opened))
        return;
    if (opened.empty() && strcasecmp(type, GTL_MIXED_INTERFACE) != 0)
    {
        std::strcpy(type, GTL_MIXED_INTERFACE);
        if (ShareList(type, handles))
            return;
        if (!ScanInterfaces(count, type, &opened))
            return;
    }
    if (opened.empty())
    {
        Log(LOG_LEVEL_ERROR, "No %s interface found", requested);
        return;
    }
    CTI_Interfaces& list = m_interfaces[type];
    list.handles = opened;
    list.references = 1;
    *handles = opened;
}

void CTI::CloseInterface(const char* type)
{
    auto list = m_interfaces.find(type);
    if (list == m_interfaces.end())
        return;
    if (list->second.references > 0 && --list->second.references > 0)
        return;
    CloseHandles(list->second.handles);
    m_interfaces.erase(list);
}
