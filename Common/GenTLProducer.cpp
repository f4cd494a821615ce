/*
 * Turns a configured producer name into a loaded library and a table of its function pointers. The
 * load has the path checked first, opens the real path that comes back, then walks kEntryPoints
 * and stores each address at its field's offset. The probe runs that same load and drops the
 * library, so its verdict and message are those of a real load. A load that fails leaves the table
 * cleared and no library held.
 */
#include "Common/GenTLProducer.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "Common/ProducerPath.h"

namespace
{

// What a name that is not found means: only Required ends the load, the other two leave a null
// field that the caller must test before calling.
enum class Lookup
{
    Required,
    Optional,       // stored as found
    UnlessNoFlush,  // looked up only when DeviceOptions bit 0x4 is clear; optional
};

// One row ties an exported symbol to the offset of its field, so that a single loop can bind
// fields of different function types.
struct ENTRY_POINT_NAME
{
    const char* name;
    size_t offset;
    Lookup lookup;
};

// The one name serves as both symbol and field, so the two must be spelled alike; a name without a
// field in GTL_ENTRY_POINTS does not compile.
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
// A row added or dropped has to be matched here, which catches an accidental edit of the table.
static_assert(sizeof(kEntryPoints) / sizeof(kEntryPoints[0]) == 46);

#undef GTL_ENTRY

// Writes through `failure` without a test, so callers must pass a string.
void Fail(const char* configured, const std::string& reason, std::string* failure)
{
    *failure = std::string("Failed to load '") + configured + "' (" + reason + ")";
}

}  // namespace

OS_HANDLE GenTLProducerLoad(const char* configured, uint32_t deviceOptions, GTL_ENTRY_POINTS* entryPoints,
                            std::string* failure)
{
    // A std::string cannot be built from null, here or in Fail. The empty name is then refused by
    // the path check as "not a .cti file".
    if (!configured)
        configured = "";
    *entryPoints = GTL_ENTRY_POINTS{};
    std::string realPath;
    if (!GenTLProducerFind(configured, &realPath, failure))
        return nullptr;
    OS_HANDLE library = OS_LoadLibrary(realPath.c_str());
    if (!library)
    {
        // The loader keeps its reason to itself: a file that cannot be read, or one that is no
        // library it takes (an empty or a text file, or one whose dependencies do not load).
        Fail(configured, access(realPath.c_str(), R_OK) != 0 ? std::strerror(errno) : "not a loadable library",
             failure);
        return nullptr;
    }
    for (const ENTRY_POINT_NAME& entry : kEntryPoints)
    {
        // With the bit set the row is skipped even if the library exports the symbol, and the
        // field keeps the null it got from the clearing above.
        if (entry.lookup == Lookup::UnlessNoFlush && (deviceOptions & GTL_OPTION_NO_FLUSH_QUEUE))
            continue;
        void* address = OS_GetProcAddress(library, entry.name);
        if (!address && entry.lookup == Lookup::Required)
        {
            // Rows before the missing one are already bound and point into the library, so the
            // table is cleared together with the unload.
            OS_UnloadLibrary(library);
            *entryPoints = GTL_ENTRY_POINTS{};
            Fail(configured, std::string("no entry point ") + entry.name, failure);
            return nullptr;
        }
        // Copies the pointer's bytes because the fields have differing function types; this relies
        // on object and function pointers being of one size, as on POSIX systems. A missing
        // optional entry is stored as null.
        std::memcpy(reinterpret_cast<char*>(entryPoints) + entry.offset, &address, sizeof(address));
    }
    return library;
}

bool GenTLProducerProbe(const char* configured, uint32_t deviceOptions, std::string* failure)
{
    // Filled only so that the same entry points are checked; its pointers are dead after the
    // unload and are not handed out.
    GTL_ENTRY_POINTS entryPoints;
    OS_HANDLE library = GenTLProducerLoad(configured, deviceOptions, &entryPoints, failure);
    if (!library)
        return false;
    OS_UnloadLibrary(library);
    return true;
}

bool GenTLProducerFind(const char* configured, std::string* realPath, std::string* failure)
{
    if (!configured)
        configured = "";
    std::string reason;
    // The resolver gives a bare reason; Fail puts the configured name around it, so that a refused
    // path reads like any other load failure.
    if (ResolveProducerPath(configured, realPath, &reason))
        return true;
    Fail(configured, reason, failure);
    return false;
}
