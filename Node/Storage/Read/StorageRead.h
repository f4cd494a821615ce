// StorageRead: the recording reader of one device (timestamp records, frame data with seeking).
// Declared with its final interface; reading fails (logged) until the recording reader is built.
// Each device holds one reader as a member.
//
// Threads: used by one device thread at a time.
#pragma once

#include <cstdint>

#include "CaptureDeviceType.h"
#include "ClusterTopology.h"
#include "CtrlProtocol.h"
#include "MediaRecords.h"

class StorageRead
{
public:
    StorageRead() = default;
    // Frees the timestamp array it holds, closes its data file and frees its cluster topology.
    ~StorageRead();
    StorageRead(const StorageRead&) = delete;
    StorageRead& operator=(const StorageRead&) = delete;

    // Array of DATA_TS allocated with malloc (the caller or the container frees it) and its record
    // count; null (count 0) when the file cannot be read or is empty. Failures are log lines only.
    DATA_TS* ReadTS(const MEDIA_ID* id, CAPTURE_DEVICE_TYPE type, uint32_t globalID, const ClusterTopology* topology,
                    uint64_t* count);

private:
    DATA_TS* m_pTimestamps = nullptr;
    int m_hDataFile = -1;
    ClusterTopology* m_pTopology = nullptr;
};
