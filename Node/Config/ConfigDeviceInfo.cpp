// Config: device names and stored values set by the client (request 141) and read back (reply 211),
// with the client's opaque device map.
#include <cstdlib>
#include <cstring>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"

namespace
{

constexpr uint32_t kRecordSize = sizeof(CTRL_PACKET__DEVICE_INFO_RECORD);
constexpr uint32_t kMapHeaderSize = sizeof(DEVICE_MAP_BLOCK_HEADER);
static_assert(kMapHeaderSize == CONFIG_MAP_INFO_STUB_SIZE);

// A name the device-information files can hold: the node keeps at most 63 characters, and the file
// line quotes the name and ends it at a comma, so a quote, a line break or a comma would make the
// line unreadable, and an empty name is not read back either.
bool IsStorableName(const char (&name)[CONFIG_NAME_SIZE])
{
    const size_t length = strnlen(name, CONFIG_NAME_SIZE - 1);
    return length > 0 && !std::memchr(name, '"', length) && !std::memchr(name, '\r', length) &&
           !std::memchr(name, '\n', length) && !std::memchr(name, ',', length);
}

}  // namespace

bool Config::SetDevicesInfo(const void* body, uint32_t size)
{
    // The whole body is checked before anything is applied: a refused request changes nothing.
    const uint8_t* bytes = static_cast<const uint8_t*>(body);
    uint32_t count = 0;
    if (bytes && size >= sizeof(count))
        std::memcpy(&count, bytes, sizeof(count));
    const uint64_t recordsEnd = sizeof(count) + uint64_t(count) * kRecordSize;
    if (!bytes || size < sizeof(count) || recordsEnd > size)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Invalid number of device info structures");
        return false;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        CTRL_PACKET__DEVICE_INFO_RECORD record;
        std::memcpy(&record, bytes + sizeof(count) + uint64_t(i) * kRecordSize, sizeof(record));
        if (!IsStorableName(record.info.Name))
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Invalid device name in device info structures");
            return false;
        }
    }

    for (uint32_t i = 0; i < count; ++i)
    {
        CTRL_PACKET__DEVICE_INFO_RECORD record;
        std::memcpy(&record, bytes + sizeof(count) + uint64_t(i) * kRecordSize, sizeof(record));
        const uint32_t type = record.deviceType;
        if (!IsDeviceOnThisNode(type, record.deviceId))
            continue;
        const uint32_t index = GetLocalDeviceID(type, record.deviceId);
        if (index >= m_DeviceInfo[type].size())
            continue;
        CAPTURE_DEVICE_INFO& device = m_DeviceInfo[type][index];
        std::memset(device.Name, 0, sizeof(device.Name));
        std::memcpy(device.Name, record.info.Name, strnlen(record.info.Name, sizeof(device.Name) - 1));
        std::memcpy(device.Values, record.info.Values, sizeof(device.Values));
        if (CAPTURE_DEVICE_INFO_MAP* map = m_pDeviceInfoMap[type])
        {
            auto found = map->find(m_DeviceIDHash[type][index]);
            if (found != map->end())
                found->second = device;
        }
    }

    // The device-map block after the records, kept whole when its header and payload lie in the body.
    const uint64_t available = size - recordsEnd;
    DEVICE_MAP_BLOCK_HEADER header;
    if (available >= kMapHeaderSize)
    {
        std::memcpy(&header, bytes + recordsEnd, sizeof(header));
        const uint64_t blockSize = uint64_t(kMapHeaderSize) + header.payloadSize;
        void* block = blockSize <= available ? std::malloc(blockSize) : nullptr;
        if (block)
        {
            std::memcpy(block, bytes + recordsEnd, blockSize);
            ReleaseDeviceMap();
            m_pDeviceMap = block;
            m_uiDeviceMapSize = static_cast<uint32_t>(blockSize);
            m_bDeviceMapAllocated = true;
        }
        else if (blockSize <= available)
            Log(LOG_LEVEL_ERROR, "Out of memory for the device map (%llu bytes)",
                static_cast<unsigned long long>(blockSize));
    }
    DeviceInfo_SaveToConfig();
    return true;
}

bool Config::GetAllDevicesInfo(Buffer& buffer, uint32_t* size)
{
    const uint32_t count = static_cast<uint32_t>(m_DeviceInfo[0].size() + m_DeviceInfo[1].size());
    const void* map = m_pDeviceMap ? m_pDeviceMap : g_MapInfoStub;
    const uint32_t mapSize = m_pDeviceMap ? m_uiDeviceMapSize : CONFIG_MAP_INFO_STUB_SIZE;
    const uint64_t total = sizeof(count) + uint64_t(count) * kRecordSize + (count ? mapSize : 0);
    if (!buffer.Grow(total) || !buffer.data)
        return false;
    uint8_t* out = reinterpret_cast<uint8_t*>(buffer.data);
    std::memcpy(out, &count, sizeof(count));
    uint64_t at = sizeof(count);
    // Cameras in local index order, then sensors.
    for (uint32_t type = 0; type < 2; ++type)
    {
        for (uint32_t index = 0; index < m_DeviceInfo[type].size(); ++index)
        {
            CTRL_PACKET__DEVICE_INFO_RECORD record{};
            record.deviceType = type;
            record.deviceId = GetGlobalDeviceID(type, index);
            record.info = m_DeviceInfo[type][index];
            std::memcpy(out + at, &record, sizeof(record));
            at += sizeof(record);
        }
    }
    if (count)
        std::memcpy(out + at, map, mapSize);
    if (size)
        *size = static_cast<uint32_t>(total);
    return true;
}
