// ClusterTopology: the cluster layout (nodes, devices per node and type, global device IDs) that the
// node builds from its configuration and the manager builds the same way from global.cfg.
//
// Global device IDs are 1-based and contiguous per type, node 1's devices first. The three tables are
// one allocation: device counts [type][65] (element 0 the total over all nodes), first device IDs
// [type][65] and node of device [type][4097]; entries that do not exist read 0xFFFFFFFF.
//
// Threads: none of its own. A topology is built on one thread and only read once it is published.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

class ClusterTopology
{
public:
    static constexpr uint32_t MaxNodes = 64;
    static constexpr uint32_t NodeSlots = MaxNodes + 1;
    static constexpr uint32_t DeviceSlots = 4097;
    static constexpr uint32_t MaxDeviceTypes = 2;
    static constexpr uint32_t NoID = 0xFFFFFFFF;

    // Node counts above 64 and type counts outside 1..2 are cut to the nearest valid value; the
    // configuration library already refuses such files.
    ClusterTopology(uint32_t nodeCount, const char* clusterName, int32_t deviceTypeCount = 2)
    {
        m_uiNodeCount = nodeCount > MaxNodes ? MaxNodes : nodeCount;
        std::memset(m_szClusterName, 0, sizeof(m_szClusterName));
        if (clusterName)
            std::memcpy(m_szClusterName, clusterName, strnlen(clusterName, sizeof(m_szClusterName) - 1));
        if (deviceTypeCount < 1)
            deviceTypeCount = 1;
        if (deviceTypeCount > static_cast<int32_t>(MaxDeviceTypes))
            deviceTypeCount = MaxDeviceTypes;
        m_iDeviceTypeCount = deviceTypeCount;
        AllocateTables();
    }
    ~ClusterTopology() { std::free(m_pTables); }

    ClusterTopology(const ClusterTopology& other)
        : m_uiNodeCount(other.m_uiNodeCount), m_iDeviceTypeCount(other.m_iDeviceTypeCount)
    {
        std::memcpy(m_szClusterName, other.m_szClusterName, sizeof(m_szClusterName));
        AllocateTables();
        if (m_pTables && other.m_pTables)
            std::memcpy(m_pTables, other.m_pTables, TableBytes());
    }
    ClusterTopology& operator=(const ClusterTopology&) = delete;

    // False when the tables could not be allocated; such a topology reports no devices.
    bool IsValid() const { return m_pTables != nullptr; }

    uint32_t GetNodeCount() const { return m_uiNodeCount; }
    const char* GetClusterName() const { return m_szClusterName; }
    int32_t GetDeviceTypeCount() const { return m_iDeviceTypeCount; }

    // Devices of the type on node n (1..node count), or the cluster total for n = 0; 0 out of range.
    uint32_t GetDeviceCount(uint32_t type, uint32_t node) const
    {
        if (!m_pDeviceCounts || type >= static_cast<uint32_t>(m_iDeviceTypeCount) || node > m_uiNodeCount)
            return 0;
        return m_pDeviceCounts[type * NodeSlots + node];
    }

    // Global ID of the first device of the type on node n; 0xFFFFFFFF for n = 0 or out of range.
    uint32_t GetFirstDeviceID(uint32_t type, uint32_t node) const
    {
        if (!m_pFirstDeviceIDs || type >= static_cast<uint32_t>(m_iDeviceTypeCount) || node >= NodeSlots)
            return NoID;
        return m_pFirstDeviceIDs[type * NodeSlots + node];
    }

    // NodeID holding global device g of the type; 0xFFFFFFFF when there is no such device.
    uint32_t GetNodeOfDevice(uint32_t type, uint32_t globalID) const
    {
        if (!m_pNodeOfDevice || type >= static_cast<uint32_t>(m_iDeviceTypeCount) || globalID >= DeviceSlots)
            return NoID;
        return m_pNodeOfDevice[type * DeviceSlots + globalID];
    }

    // Sets the devices of the type on node n (1..node count) and recomputes totals, first IDs and the
    // node-of-device table of every type. Out-of-range arguments change nothing and give false.
    bool SetDeviceCount(uint32_t type, uint32_t node, uint32_t count)
    {
        if (!m_pTables || type >= static_cast<uint32_t>(m_iDeviceTypeCount) || node == 0 || node > m_uiNodeCount ||
            count > MaxNodes)
            return false;
        m_pDeviceCounts[type * NodeSlots + node] = count;
        Recompute();
        return true;
    }

private:
    size_t TableBytes() const
    {
        return sizeof(uint32_t) * static_cast<size_t>(m_iDeviceTypeCount) * (2 * NodeSlots + DeviceSlots);
    }

    void AllocateTables()
    {
        m_pTables = static_cast<uint32_t*>(std::malloc(TableBytes()));
        if (!m_pTables)
        {
            m_pDeviceCounts = m_pFirstDeviceIDs = m_pNodeOfDevice = nullptr;
            return;
        }
        const size_t types = static_cast<size_t>(m_iDeviceTypeCount);
        m_pDeviceCounts = m_pTables;
        m_pFirstDeviceIDs = m_pDeviceCounts + types * NodeSlots;
        m_pNodeOfDevice = m_pFirstDeviceIDs + types * NodeSlots;
        std::memset(m_pDeviceCounts, 0, sizeof(uint32_t) * types * NodeSlots);
        std::memset(m_pFirstDeviceIDs, 0xFF, sizeof(uint32_t) * types * NodeSlots);
        std::memset(m_pNodeOfDevice, 0xFF, sizeof(uint32_t) * types * DeviceSlots);
    }

    void Recompute()
    {
        for (uint32_t t = 0; t < static_cast<uint32_t>(m_iDeviceTypeCount); ++t)
        {
            uint32_t* counts = m_pDeviceCounts + t * NodeSlots;
            uint32_t* first = m_pFirstDeviceIDs + t * NodeSlots;
            uint32_t* nodeOf = m_pNodeOfDevice + t * DeviceSlots;
            std::memset(nodeOf, 0xFF, sizeof(uint32_t) * DeviceSlots);
            uint32_t total = 0;
            uint32_t next = 1;
            for (uint32_t n = 1; n <= m_uiNodeCount; ++n)
            {
                first[n] = next;
                for (uint32_t d = 0; d < counts[n] && next + d < DeviceSlots; ++d)
                    nodeOf[next + d] = n;
                next += counts[n];
                total += counts[n];
            }
            counts[0] = total;
        }
    }

    uint32_t m_uiNodeCount = 0;
    char m_szClusterName[64];
    int32_t m_iDeviceTypeCount = 2;
    uint32_t* m_pTables = nullptr;  // the one block holding the three tables below
    uint32_t* m_pDeviceCounts = nullptr;
    uint32_t* m_pFirstDeviceIDs = nullptr;
    uint32_t* m_pNodeOfDevice = nullptr;
};
