// CTI: one loaded GenTL producer file, shared by every plugin object whose hardware entry names the
// same producer path. It holds the library, its table of entry points, the transport-layer handle,
// a count of the plugin objects using it and the open interfaces per transport-layer type, each list
// with its own count of users. The last user closes what it opened.
//
// The registry of producers (g_CTI, by the path string exactly as configured) and of plugin objects
// (g_Obj2CTIMap) lives with the factory exports (GenICamPlugin.cpp).
//
// Threads: the factory functions and the plugin objects' Init, DeInit and DetectDevices run on the
// node's control thread one at a time; the registry, the counts and the interface lists rely on that
// and take no lock. Camera operations and their threads only read the entry-point table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Common/GenTLProducer.h"
#include "ConfigurationRecords.h"
#include "GenTLApi.h"
#include "sysport/sysport.h"

// At most this many interfaces of one type are opened.
inline constexpr unsigned GTL_MAX_INTERFACES = 16;
// Size of the interface-type buffers that OpenInterface may overwrite with "Mixed".
inline constexpr unsigned GTL_INTERFACE_TYPE_SIZE = 32;
inline constexpr const char* GTL_MIXED_INTERFACE = "Mixed";

struct CTI_Interfaces
{
    std::vector<void*> handles;  // IF_HANDLE
    uint32_t references = 0;
};

class CTI
{
public:
    explicit CTI(const CONFIGURATION__CAPTURE_HARDWARE__CAMERA* record);
    // Unloads the library when loaded; the interface lists are freed without closing a handle.
    ~CTI();
    CTI(const CTI&) = delete;
    CTI& operator=(const CTI&) = delete;

    // Loads the library and binds its entry points (GenTLProducerLoad). False, with the loader's
    // "Failed to load '%s' (%s)" logged, when the path is refused, the file does not load or a
    // required entry point is missing.
    bool Load(const char* path);
    // Opens the producer for one more user: GCInitLib and TLOpen for the first one.
    bool Init();
    // One user less; the last one closes the transport layer and the library. Returns the users left.
    uint32_t DeInit();

    // Fills `handles` with the open interfaces of `type` (empty on failure). `type` points to a buffer
    // of GTL_INTERFACE_TYPE_SIZE bytes: when no interface of that type exists it is changed to "Mixed"
    // and the producer's "Mixed" interfaces are taken instead.
    void OpenInterface(char* type, std::vector<void*>* handles);
    // One user of the type's list less; the last one closes its interfaces.
    void CloseInterface(const char* type);

    GTL_ENTRY_POINTS* EntryPoints() { return &m_entryPoints; }
    TL_HANDLE TransportLayer() const { return m_transportLayer; }
    uint32_t References() const { return m_references; }

private:
    // Opens, among the first `count` interfaces, those whose transport-layer type equals `type` (case-insensitive), at
    // most 16; false after an error, with every interface it opened closed again.
    bool ScanInterfaces(uint32_t count, const char* type, std::vector<void*>* opened);
    // Adds a user to an existing list and copies its handles; false when there is none.
    bool ShareList(const char* type, std::vector<void*>* handles);
    void CloseHandles(const std::vector<void*>& handles);

    uint32_t m_deviceOptions;
    OS_HANDLE m_library = nullptr;
    GTL_ENTRY_POINTS m_entryPoints{};
    TL_HANDLE m_transportLayer = nullptr;
    uint32_t m_references = 0;
    std::map<std::string, CTI_Interfaces> m_interfaces;
};
