/*
 * Shares one GenTL producer between several users, counting them for the opened transport layer
 * and again for each interface list. Load must come first because it fills the entry points the
 * other calls go through; Init then supplies the transport-layer handle that OpenInterface works
 * on. OpenInterface hands out an existing list or scans the producer for a new one. DeInit leaves
 * the interface lists alone, so a user's CloseInterface belongs before its DeInit.
 */
#include "CTI.h"

#include <strings.h>

#include <cstddef>
#include <cstring>

#include "PluginGlobals.h"
#include "Common/GenTLProducer.h"

namespace
{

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
    std::string failure;
    m_library = GenTLProducerLoad(path, m_deviceOptions, &m_entryPoints, &failure);
    if (!m_library)
    {
        Log(LOG_LEVEL_ERROR, "%s", failure.c_str());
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
            // Carries the capacity in and the written length out, so each query starts with a
            // fresh value.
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
        // No user is counted yet, so DeInit would not undo GCInitLib; it has to happen here.
        m_entryPoints.GCCloseLib();
        return false;
    }
    m_references = 1;
    return true;
}

uint32_t CTI::DeInit()
{
    // Decrementing an unsigned count of 0 would wrap to 4294967295 and leave the producer open.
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
    // The limit applies to opened interfaces, not examined ones: entries of another type use up
    // none of the 16 places.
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
        // The ID query has overwritten size with its own length, so the full capacity is set
        // again.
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
    // Finding no match also counts as success, with an empty list; that is what lets OpenInterface
    // tell "none of this type" from a producer error and go on to the Mixed scan.
    if (error == GC_ERR_SUCCESS)
        return true;
    CloseHandles(*opened);
    opened->clear();
    return false;
}

void CTI::OpenInterface(char* type, std::vector<void*>* handles)
{
    handles->clear();
    // An open list is reused without asking the producer again, so interfaces that appear later
    // stay unseen until the last user has closed the list.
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

    // Keeps the requested type for the final error message, since type may be overwritten below.
    char requested[GTL_INTERFACE_TYPE_SIZE];
    std::strncpy(requested, type, sizeof(requested) - 1);
    requested[sizeof(requested) - 1] = 0;

    std::vector<void*> opened;
    if (!ScanInterfaces(count, type, &opened))
        return;
    if (opened.empty() && strcasecmp(type, GTL_MIXED_INTERFACE) != 0)
    {
        // The caller's buffer now names the key under which the list is stored, and CloseInterface
        // needs that same key to find it.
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
    // A count of 2 drops to 1 and returns with the interfaces still open; a count of 1 drops to 0
    // and falls through to closing them. The first test keeps the unsigned count from wrapping.
    if (list->second.references > 0 && --list->second.references > 0)
        return;
    CloseHandles(list->second.handles);
    m_interfaces.erase(list);
}
