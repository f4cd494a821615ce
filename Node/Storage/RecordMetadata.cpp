/*
 * Converts between a cluster layout and the flat image of record.meta: one head, then one
 * fixed-size record per device type. Build and ReadTopology copy each part through a local struct
 * with memcpy, so the byte buffer needs no alignment. ReadTopology rejects bad counts before it
 * uses them and hands out a topology only after every device count is accepted. SameLayout
 * compares two layouts, whether built or read back.
 */
#include "Node/Storage/RecordMetadata.h"

#include <cstring>
#include <ctime>

uint32_t RecordMetadata::Build(const char* recordingName, const MEDIA_CREATION_TIME& created,
                               const ClusterTopology* topology, uint8_t* out)
{
    // Clears the full MaximumSize whatever the layout, so out must be that large even when the
    // returned size is smaller.
    std::memset(out, 0, MaximumSize);
    // Starts zeroed because the name copies stop one byte short of their fields: the last byte
    // stays the terminator.
    RECORD_METADATA head{};
    if (recordingName)
        std::memcpy(head.Name, recordingName, strnlen(recordingName, sizeof(head.Name) - 1));
    head.Created = created;
    uint32_t types = 0;
    if (topology && topology->IsValid())
    {
        head.NodeCount = topology->GetNodeCount();
        const char* cluster = topology->GetClusterName();
        std::memcpy(head.ClusterName, cluster, strnlen(cluster, sizeof(head.ClusterName) - 1));
        types = static_cast<uint32_t>(topology->GetDeviceTypeCount());
        if (types > MaximumTypes)
            types = MaximumTypes;
    }
    head.DeviceTypeCount = types;
    std::memcpy(out, &head, sizeof(head));
    for (uint32_t t = 0; t < types; ++t)
    {
        RECORD_METADATA_DEVICE_TYPE record{};
        record.TypeIndex = t;
        for (uint32_t n = 0; n < ClusterTopology::NodeSlots; ++n)
            record.DeviceCount[n] = topology->GetDeviceCount(t, n);
        std::memcpy(out + HeadSize + t * TypeSize, &record, sizeof(record));
    }
    return HeadSize + types * TypeSize;
}

std::unique_ptr<ClusterTopology> RecordMetadata::ReadTopology(const void* data, uint64_t size)
{
    if (!data || size < MinimumSize)
        return nullptr;
    RECORD_METADATA head;
    std::memcpy(&head, data, sizeof(head));
    if (head.NodeCount > ClusterTopology::MaxNodes)
        return nullptr;
    // The type count sizes every later read: checked in 64 bits against what the file holds.
    if (head.DeviceTypeCount < 1 || head.DeviceTypeCount > MaximumTypes ||
        size < static_cast<uint64_t>(HeadSize) + static_cast<uint64_t>(head.DeviceTypeCount) * TypeSize)
        return nullptr;
    // The stored name may fill its whole field without a terminator; the constructor below takes
    // it as a C string.
    head.ClusterName[sizeof(head.ClusterName) - 1] = 0;

    // make_unique forwards references: the packed field is copied first.
    const uint32_t nodeCount = head.NodeCount;
    auto topology =
        std::make_unique<ClusterTopology>(nodeCount, head.ClusterName, static_cast<int32_t>(head.DeviceTypeCount));
    if (!topology->IsValid())
        return nullptr;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t t = 0; t < head.DeviceTypeCount; ++t)
    {
        RECORD_METADATA_DEVICE_TYPE record;
        std::memcpy(&record, bytes + HeadSize + t * TypeSize, sizeof(record));
        uint64_t lastID = 0;
        for (uint32_t n = 1; n <= head.NodeCount; ++n)
        {
            // Running total of the type's devices over the nodes: counts 2 and 3 give 2, then 5.
            // The sum is 64 bits wide so that large stored counts cannot wrap past the limit
            // check.
            lastID += record.DeviceCount[n];
            if (lastID >= ClusterTopology::DeviceSlots || !topology->SetDeviceCount(t, n, record.DeviceCount[n]))
                return nullptr;
        }
    }
    return topology;
}

bool RecordMetadata::SameLayout(const ClusterTopology& left, const ClusterTopology& right)
{
    if (left.GetNodeCount() != right.GetNodeCount() || left.GetDeviceTypeCount() != right.GetDeviceTypeCount() ||
        std::strcmp(left.GetClusterName(), right.GetClusterName()) != 0)
        return false;
    for (uint32_t t = 0; t < static_cast<uint32_t>(left.GetDeviceTypeCount()); ++t)
        for (uint32_t n = 0; n < ClusterTopology::NodeSlots; ++n)
            if (left.GetDeviceCount(t, n) != right.GetDeviceCount(t, n))
                return false;
    return true;
}

MEDIA_CREATION_TIME RecordMetadata::Now()
{
    const time_t now = time(nullptr);
    struct tm local
    {};
    localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0: 125 and 0 become 2025 and 1.
    return MEDIA_CREATION_TIME{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                               local.tm_hour,        local.tm_min,     local.tm_sec};
}
