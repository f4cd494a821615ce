// RecordMetadata: the image of record.meta (recording name, creation time, cluster layout) and the
// reading of one back into a ClusterTopology. The reading is the one rule for every reader of the
// recording tree (recording start, reader, media library): a record.meta may come from a disk that
// another machine wrote, so every count in it is checked before it sizes anything.
//
// Threads: none of its own; pure functions over the caller's memory.
#pragma once

#include <cstdint>
#include <memory>

#include "ClusterTopology.h"
#include "MediaRecords.h"

class RecordMetadata
{
public:
    static constexpr uint32_t HeadSize = sizeof(RECORD_METADATA);
    static constexpr uint32_t TypeSize = sizeof(RECORD_METADATA_DEVICE_TYPE);
    // One device type at least.
    static constexpr uint32_t MinimumSize = HeadSize + TypeSize;
    static constexpr uint32_t MaximumTypes = ClusterTopology::MaxDeviceTypes;
    // The largest file the node writes and the most any reader needs of a file.
    static constexpr uint32_t MaximumSize = HeadSize + MaximumTypes * TypeSize;

    // Fills out (MaximumSize bytes) with record.meta for the recording name, the creation time and
    // the cluster layout (none: node count 0, empty cluster name, no device type). Returns the bytes
    // of the image.
    static uint32_t Build(const char* recordingName, const MEDIA_CREATION_TIME& created,
                          const ClusterTopology* topology, uint8_t* out);

    // Reads a record.meta image of size bytes. Null when it is invalid: shorter than MinimumSize, a
    // node count above 64, a device-type count outside 1..2, fewer than 160 + 264 x types bytes, a
    // count above 64 devices on one node, or global device IDs beyond 4096. Counts of nodes beyond the
    // node count are not part of the layout and are ignored.
    static std::unique_ptr<ClusterTopology> ReadTopology(const void* data, uint64_t size);

    // Equal node count, device-type count, cluster name and device counts of every type and node.
    static bool SameLayout(const ClusterTopology& left, const ClusterTopology& right);

    // The local time now in the stored form.
    static MEDIA_CREATION_TIME Now();
};
