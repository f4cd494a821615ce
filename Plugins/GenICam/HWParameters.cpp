// HWParameters: reading the description through the producer and building the node map.
#include "HWParameters.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "PluginGlobals.h"

namespace
{

// Bytes a ZIP archive starts with (a local file header), read little-endian.
constexpr uint32_t ZIP_LOCAL_HEADER = 0x04034B50;
constexpr size_t URL_SIZE = 256;
constexpr const char* DEFAULT_PORT_NAME = "Device";

// Put together byte by byte, so the result depends neither on the host's byte order nor on
// alignment. The bytes 50 4B 03 04 give 0x04034B50. The caller must provide four readable bytes.
uint32_t LittleEndian32(const unsigned char* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

}  // namespace

HWParameters::HWParameters(GTL_ENTRY_POINTS* entryPoints, void* port, const char* name,
                           std::vector<DEVICE_PARAMETER_DESC>* records, CHANGE_PROCEDURE change, void* context)
    : AccessPort(entryPoints, port, name), m_records(records), m_change(change), m_context(context)
{}

HWParameters::~HWParameters()
{
    // The map goes first: its callbacks point here.
    m_nodeMap.reset();
}

// Tries the port's URLs in order until one yields a node map. A URL that cannot be queried, parsed
// or read is skipped for the next one, while a size out of range ends the search at once.
bool HWParameters::LoadXML()
{
    uint32_t urlCount = 0;
    GC_ERROR error = m_entryPoints->GCGetNumPortURLs(m_port, &urlCount);
    if (error != GC_ERR_SUCCESS || urlCount == 0)
    {
        Log(LOG_LEVEL_ERROR, "%s: Unable to get device XML locations (%d)", m_ownerName, error);
        // One round is made even without a count, because GCGetPortURL below takes no index and
        // may still answer.
        urlCount = 1;
    }

    bool loaded = false;
    std::vector<unsigned char> xml;
    for (uint32_t i = 0; i < urlCount; ++i)
    {
        char url[URL_SIZE] = {};
        size_t size = sizeof(url);
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        error = m_entryPoints->GCGetPortURLInfo(m_port, i, URL_INFO_URL, &type, url, &size);
        if (error != GC_ERR_SUCCESS)
        {
            // The failed call may have changed the size, so the full buffer is offered again.
            size = sizeof(url);
            error = m_entryPoints->GCGetPortURL(m_port, url, &size);
        }
        if (error != GC_ERR_SUCCESS)
        {
            Log(LOG_LEVEL_ERROR, "%s: Failed to get neither URL info nor Port for XML", m_ownerName);
            continue;
        }
        url[sizeof(url) - 1] = 0;

        unsigned long long address = 0, length = 0;
        // Everything up to the first semicolon is skipped and both numbers are read as
        // hexadecimal: "Local:cam.xml;10000;2A00" gives address 0x10000 and length 0x2A00, which
        // is 10752 bytes.
        if (std::sscanf(url, "%*[^;];%llx;%llx", &address, &length) != 2)
        {
            Log(LOG_LEVEL_ERROR, "%s: Incorrect XML URL", m_ownerName);
            continue;
        }
        if (length < 2 || length > MAX_XML_SIZE)
        {
            Log(LOG_LEVEL_ERROR, "%s: Incorrect XML size", m_ownerName);
            return false;
        }
        try
        {
            xml.assign(length, 0);
        }
        catch (const std::bad_alloc&)
        {
            Log(LOG_LEVEL_ERROR, "%s: Out of memory allocatiing XML buffer", m_ownerName);
            continue;
        }
        size = length;
        error = m_entryPoints->GCReadPort(m_port, address, xml.data(), &size);
        // A short read counts as a failure too: the rest of the buffer would still be zeros.
        if (error != GC_ERR_SUCCESS || size != length)
        {
            Log(LOG_LEVEL_ERROR, "%s: Cannot read XML", m_ownerName);
            continue;
        }
        // Lengths of 2 and 3 pass the size check above, so the four bytes are looked at only when
        // they exist.
        const bool zipped = length >= 4 && LittleEndian32(xml.data()) == ZIP_LOCAL_HEADER;

        size = sizeof(m_portName);
        type = INFO_DATATYPE_UNKNOWN;
        // The name must be in place before ParseXML, which connects the node map to the port of
        // this name.
        std::memset(m_portName, 0, sizeof(m_portName));
        if (m_entryPoints->GCGetPortInfo(m_port, PORT_INFO_PORTNAME, &type, m_portName, &size) != GC_ERR_SUCCESS)
        {
            Log(LOG_LEVEL_ERROR, "%s: Cannot read device port info. Using default port name.", m_ownerName);
            std::snprintf(m_portName, sizeof(m_portName), "%s", DEFAULT_PORT_NAME);
        }
        m_portName[sizeof(m_portName) - 1] = 0;

        loaded = ParseXML(xml.data(), static_cast<unsigned>(length), zipped);
        if (loaded)
            break;
    }
    return loaded;
}

// Builds the new node map aside and installs it only after Connect succeeded, so a description
// that fails to parse or connect leaves the present map and its lookups untouched. A ZIP archive
// is passed on at full length, since its last bytes can be part of its structure.
bool HWParameters::ParseXML(void* data, unsigned size, bool zipped)
{
    const auto* bytes = static_cast<const char*>(data);
    size_t length = size;
    // A description read from a register area ends in padding: NULs, blanks, or bytes above 0x7F.
    if (!zipped)
        while (length > 0 && static_cast<signed char>(bytes[length - 1]) <= 32)
            --length;
    try
    {
        auto map = std::make_unique<GenApi::NodeMap>(this, bytes, length, zipped);
        if (!map->Connect(m_portName))
        {
            Log(LOG_LEVEL_ERROR, "%s: The XML has no port '%s'", m_ownerName, m_portName);
            return false;
        }
        // Both lookups hold nodes of the map about to be replaced, so they are emptied before it
        // goes.
        m_nodeToRecord.clear();
        m_recordToNode.clear();
        m_nodeMap = std::move(map);
    }
    catch (const GenApi::GenericException& error)
    {
        Log(LOG_LEVEL_ERROR, "%s: Cannot parse XML (%s)", m_ownerName, error.what());
        return false;
    }
    if (!m_records)
        return true;
    // The walk reads access modes and values, which RefreshRecord expects to happen under one hold
    // of this lock.
    std::lock_guard<std::recursive_mutex> lock(m_nodeMap->Lock());
    EnumParameters(m_nodeMap->GetNode("Root"), INVALID_PARAMETER_ID);
    return true;
}

GenApi::INode* HWParameters::GetNode(const char* name)
{
    return m_nodeMap ? m_nodeMap->GetNode(name) : nullptr;
}

GenApi::INode* HWParameters::GetNode(unsigned id)
{
    return m_recordToNode.at(id);
}

unsigned HWParameters::GetId(GenApi::INode* node) const
{
    auto known = m_nodeToRecord.find(node);
    return known != m_nodeToRecord.end() ? known->second : INVALID_PARAMETER_ID;
}
