// NodeStatus: the node's status record (g_pStatus), from which the status bodies are built (the
// manager reads those bodies into a NodeStatusRecord per node).
//
// The leading fields lie back to back as in the status body: the state (bytes 0-3), the nine flag
// bytes and the nine compression-capability bytes (bytes 4-21), then the two storage summaries
// (bytes 22-45). GetHead copies bytes 0-21 into the wire head.
//
// Threads and locks:
// - State, status bytes and the per-device flag bytes are written without a lock by any thread
//   (capture, storage, playback, export, the dispatcher) and read by whoever builds a status body;
//   each is an atomic so that readers see a whole current value.
// - The storage summaries are refreshed by the storage side on the threads that send status and
//   progress; m_SummaryLock keeps each summary whole. Taken alone, never with another lock.
// - The error code and error text belong to the node's error lock (g_gsErrorSync on the node): call
//   SetError, GetErrorCode and GetErrorText only while holding it.
// - Configure rebuilds the device table; it runs only while no other thread uses the table (the
//   node's service loop between passes).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "ClusterTopology.h"
#include "Common/Buffer.h"
#include "CtrlProtocol.h"

// Index of a status byte (byte 4 + index of the record).
enum NODE_STATUS_FLAG : uint32_t
{
    NODE_STATUS_FLAG__POWERED = 0,
    NODE_STATUS_FLAG__CLOCK_ACTIVE = 1,
    NODE_STATUS_FLAG__WAITING_FOR_TRIGGER = 2,
    NODE_STATUS_FLAG__TRIGGERED_RECORDING = 3,
    NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE = 4,
    NODE_STATUS_FLAG__RECORDING_STORAGE_FULL = 5,
    NODE_STATUS_FLAG__GENERAL_STORAGE_FULL = 6,
    NODE_STATUS_FLAG__CAPTURE_PROCESSOR_LOADED = 7,
    NODE_STATUS_FLAG__POST_PROCESSOR_AVAILABLE = 8,
    NODE_STATUS_FLAG__COUNT = 9,
};

// Per-device flag arrays of the device table, one byte per device in local order.
enum NODE_STATUS_DEVICE_FLAG : uint32_t
{
    NODE_STATUS_DEVICE__RUNNING = 0,
    NODE_STATUS_DEVICE__STREAMING = 1,
    NODE_STATUS_DEVICE__DEFERRED = 2,
    NODE_STATUS_DEVICE__PLACEHOLDER = 3,
    NODE_STATUS_DEVICE__COUNT = 4,
};

class NodeStatus
{
public:
    NodeStatus() : m_ErrorText(256)
    {
        for (auto& byte : m_StatusBytes)
            byte.store(0, std::memory_order_relaxed);
        for (uint32_t i = NODE_STATUS_FLAG__COUNT; i < NODE_STATUS_BYTES; ++i)
            m_StatusBytes[i].store(COMPRESSION_CAPABILITY__UNKNOWN, std::memory_order_relaxed);
        m_Summary[0] = {MEDIA_LOCATION__RECORDING_STORAGE, 0.0f, 0.0f};
        m_Summary[1] = {MEDIA_LOCATION__GENERAL_STORAGE, 0.0f, 0.0f};
        if (m_ErrorText.data)
            m_ErrorText.data[0] = 0;
    }
    NodeStatus(const NodeStatus&) = delete;
    NodeStatus& operator=(const NodeStatus&) = delete;

    // ---- State and status bytes ----
    GENERAL_STATE GetState() const { return static_cast<GENERAL_STATE>(m_State.load(std::memory_order_acquire)); }
    void SetState(GENERAL_STATE state) { m_State.store(state, std::memory_order_release); }

    bool GetFlag(NODE_STATUS_FLAG flag) const
    {
        return flag < NODE_STATUS_FLAG__COUNT && m_StatusBytes[flag].load(std::memory_order_acquire) != 0;
    }
    void SetFlag(NODE_STATUS_FLAG flag, bool value)
    {
        if (flag < NODE_STATUS_FLAG__COUNT)
            m_StatusBytes[flag].store(value ? 1 : 0, std::memory_order_release);
    }

    // Compression capability: row 0 JPEG, 1 H.264, 2 H.265; column quality 0 Low, 1 Medium, 2 High.
    uint8_t GetCompression(uint32_t row, uint32_t column) const
    {
        if (row >= 3 || column >= 3)
            return COMPRESSION_CAPABILITY__UNKNOWN;
        return m_StatusBytes[NODE_STATUS_FLAG__COUNT + row * 3 + column].load(std::memory_order_acquire);
    }
    void SetCompression(uint32_t row, uint32_t column, uint8_t value)
    {
        if (row < 3 && column < 3)
            m_StatusBytes[NODE_STATUS_FLAG__COUNT + row * 3 + column].store(value, std::memory_order_release);
    }

    // Bytes 0-21 of the record as the status body carries them.
    void GetHead(NODE_STATUS_HEAD* head) const
    {
        uint8_t bytes[NODE_STATUS_BYTES];
        for (uint32_t i = 0; i < NODE_STATUS_BYTES; ++i)
            bytes[i] = m_StatusBytes[i].load(std::memory_order_acquire);
        const uint32_t state = m_State.load(std::memory_order_acquire);
        std::memcpy(reinterpret_cast<uint8_t*>(head), &state, sizeof(state));
        std::memcpy(reinterpret_cast<uint8_t*>(head) + sizeof(state), bytes, sizeof(bytes));
    }

    // ---- Storage summaries (index = MEDIA_LOCATION) ----
    STORAGE_SUMMARY GetSummary(uint32_t location) const
    {
        std::lock_guard<std::mutex> guard(m_SummaryLock);
        return m_Summary[location < 2 ? location : 1];
    }
    void SetSummary(uint32_t location, float freeFraction, float remainingSeconds)
    {
        if (location >= 2)
            return;
        std::lock_guard<std::mutex> guard(m_SummaryLock);
        m_Summary[location].freeFraction = freeFraction;
        m_Summary[location].remainingSeconds = remainingSeconds;
    }

    // ---- Error fields (caller holds the node's error lock) ----
    // Sets the status error code and copies the text (empty when none is given).
    void SetError(ERROR_CODE code, const char* text)
    {
        m_uiErrorCode = code;
        const size_t length = text ? std::strlen(text) : 0;
        if (m_ErrorText.Grow(static_cast<uint64_t>(length) + 1) && m_ErrorText.data)
        {
            if (length)
                std::memcpy(m_ErrorText.data, text, length);
            m_ErrorText.data[length] = 0;
        }
        else if (m_ErrorText.data)
        {
            // Keep whatever prefix fits rather than a stale text.
            const size_t kept = m_ErrorText.size ? m_ErrorText.size - 1 : 0;
            std::memcpy(m_ErrorText.data, text, kept);
            m_ErrorText.data[kept] = 0;
        }
    }
    ERROR_CODE GetErrorCode() const { return static_cast<ERROR_CODE>(m_uiErrorCode); }
    const char* GetErrorText() const { return m_ErrorText.data ? m_ErrorText.data : ""; }

    // ---- Device table ----
    // Builds the per-type device table for this NodeID: per type the topology's device count of the
    // node (0 when the node lies outside the topology) and four zeroed flag arrays. No topology: no
    // types and NodeID 0.
    void Configure(const ClusterTopology* topology, uint32_t nodeId)
    {
        m_Devices.clear();
        if (!topology)
        {
            m_uiDeviceTypeCount = 0;
            m_uiNodeID = 0;
            return;
        }
        m_uiNodeID = nodeId;
        m_uiDeviceTypeCount = static_cast<uint32_t>(topology->GetDeviceTypeCount());
        for (uint32_t t = 0; t < m_uiDeviceTypeCount; ++t)
        {
            const uint32_t count = nodeId <= topology->GetNodeCount() ? topology->GetDeviceCount(t, nodeId) : 0;
            m_Devices.emplace_back(count);
        }
    }

    uint32_t GetNodeID() const { return m_uiNodeID; }
    uint32_t GetDeviceTypeCount() const { return m_uiDeviceTypeCount; }
    uint32_t GetDeviceCount(uint32_t type) const { return type < m_Devices.size() ? m_Devices[type].count : 0; }

    uint8_t GetDeviceFlag(uint32_t type, uint32_t index, NODE_STATUS_DEVICE_FLAG flag) const
    {
        if (type >= m_Devices.size() || index >= m_Devices[type].count || flag >= NODE_STATUS_DEVICE__COUNT)
            return 0;
        return m_Devices[type].flags[flag][index].load(std::memory_order_acquire);
    }
    void SetDeviceFlag(uint32_t type, uint32_t index, NODE_STATUS_DEVICE_FLAG flag, uint8_t value)
    {
        if (type < m_Devices.size() && index < m_Devices[type].count && flag < NODE_STATUS_DEVICE__COUNT)
            m_Devices[type].flags[flag][index].store(value, std::memory_order_release);
    }
    // Zeroes all four flag arrays of the type (devices powered off).
    void ClearDeviceFlags(uint32_t type)
    {
        if (type >= m_Devices.size())
            return;
        for (auto& array : m_Devices[type].flags)
            for (uint32_t i = 0; i < m_Devices[type].count; ++i)
                array[i].store(0, std::memory_order_release);
    }

private:
    struct DeviceTable
    {
        explicit DeviceTable(uint32_t n) : count(n)
        {
            for (auto& array : flags)
            {
                array = std::make_unique<std::atomic<uint8_t>[]>(n);
                for (uint32_t i = 0; i < n; ++i)
                    array[i].store(0, std::memory_order_relaxed);
            }
        }
        uint32_t count;
        std::unique_ptr<std::atomic<uint8_t>[]> flags[NODE_STATUS_DEVICE__COUNT];
    };

    std::atomic<uint32_t> m_State{OFFLINE};
    std::atomic<uint8_t> m_StatusBytes[NODE_STATUS_BYTES];
    STORAGE_SUMMARY m_Summary[2];
    uint32_t m_uiErrorCode = ERROR_CODE__NONE;
    uint32_t m_uiDeviceTypeCount = 0;
    std::vector<DeviceTable> m_Devices;
    uint32_t m_uiNodeID = 0;
    Buffer m_ErrorText;
    mutable std::mutex m_SummaryLock;

    static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);
    static_assert(sizeof(std::atomic<uint8_t>) == 1 && std::atomic<uint8_t>::is_always_lock_free);
    static_assert(sizeof(NODE_STATUS_HEAD) == sizeof(uint32_t) + NODE_STATUS_BYTES);
    static_assert(NODE_STATUS_FLAG__COUNT + 9 == NODE_STATUS_BYTES);
};
