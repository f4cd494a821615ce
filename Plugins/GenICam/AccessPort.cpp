/*
 * Passes the node map's register reads and writes to the producer's port functions and checks how
 * much was transferred.
 */
#include "AccessPort.h"

#include <cstdio>

AccessPort::AccessPort(GTL_ENTRY_POINTS* entryPoints, PORT_HANDLE port, const char* ownerName)
    : m_entryPoints(entryPoints), m_port(port)
{
    std::snprintf(m_ownerName, sizeof(m_ownerName), "%s", ownerName ? ownerName : "");
}

int AccessPort::Read(void* buffer, int64_t address, int64_t length)
{
    // A negative length would turn into a huge size_t in the cast below.
    if (length < 0 || !buffer)
        return GC_ERR_INVALID_PARAMETER;
    size_t size = static_cast<size_t>(length);
    const GC_ERROR result = m_entryPoints->GCReadPort(m_port, static_cast<uint64_t>(address), buffer, &size);
    if (result != GC_ERR_SUCCESS)
        return result;
    // The producer overwrites size with the bytes it moved, so a reported success with 2 of 4
    // bytes still ends as GC_ERR_IO.
    return size == static_cast<size_t>(length) ? GC_ERR_SUCCESS : GC_ERR_IO;
}

int AccessPort::Write(const void* buffer, int64_t address, int64_t length)
{
    if (length < 0 || !buffer)
        return GC_ERR_INVALID_PARAMETER;
    size_t size = static_cast<size_t>(length);
    const GC_ERROR result = m_entryPoints->GCWritePort(m_port, static_cast<uint64_t>(address), buffer, &size);
    if (result != GC_ERR_SUCCESS)
        return result;
    return size == static_cast<size_t>(length) ? GC_ERR_SUCCESS : GC_ERR_IO;
}
