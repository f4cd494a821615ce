#include "Node/Storage/Read/StorageRead.h"

#include <cstdlib>
#include <unistd.h>

#include "ConfigLib/ConfigLib.h"
#include "LogLib/Log.h"

StorageRead::~StorageRead()
{
    std::free(m_pTimestamps);
    if (m_hDataFile >= 0)
        close(m_hDataFile);
    delete m_pTopology;
}

DATA_TS* StorageRead::ReadTS(const MEDIA_ID*, CAPTURE_DEVICE_TYPE type, uint32_t globalID, const ClusterTopology*,
                             uint64_t* count)
{
    if (count)
        *count = 0;
    Log(LOG_LEVEL_ERROR, "%s %u: Recording files are not available", g_DeviceTypeName[type < 2 ? static_cast<uint32_t>(type) : 0u][0], globalID);
    return nullptr;
}
