// The camera's part of a recording: the data file suffix, the compression set-up, the size of a
// triggered ring and the B-frame timestamp reordering that the storage writer uses.
#include "Node/Capture/Camera.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "Common/ExportContainers.h"
#include "Node/ErrorReport.h"
#include "Node/Storage/Container/MediaContainer_MP4.h"

bool Camera::PrepareToRecord(const GUID* media, const GUID* recording, const GUID* scene)
{
    const MEDIA_FORMAT& format = m_shared->recordingFormat[m_deviceType];
    const uint8_t type = format.compression.type;
    m_reorderTable.reset();
    m_reorderList = nullptr;
    // One left by a start that failed after it was made.
    m_mediaContainer.reset();
    std::memset(m_dataFileSuffix, 0, sizeof(m_dataFileSuffix));
    if (type == COMPRESSION_TYPE_UNCOMPRESSED)
    {
        const uint8_t raw[4] = {type, 1, 255, 0};
        std::memcpy(m_compressionSummary, raw, sizeof(raw));
    }
    else
    {
        // The data file is named after the container (a raw one adds nothing).
        const EXPORT_CONTAINER_DESC* container = ExportContainerOf(format.container);
        if (container && container->container != EXPORT_CONTAINER_RAW)
            std::strncpy(m_dataFileSuffix, container->name, sizeof(m_dataFileSuffix) - 1);
        if (!InitCompression())
            return false;
        if (type > COMPRESSION_TYPE_JPEG && !SetUpReorder(m_compressionSummary[1]))
            return false;
        m_mediaContainer = std::make_unique<MediaContainer_MP4>(m_globalDeviceID, format);
    }
    return Device::PrepareToRecord(media, recording, scene);
}

bool Camera::SetUpReorder(uint32_t keyFramePeriod)
{
    // A batch written out must end on a group boundary, or a B-frame would be ordered without the
    // frames it belongs between: the smallest multiple of the period that holds a whole batch.
    const uint32_t period = std::max<uint32_t>(1, keyFramePeriod);
    const uint32_t batch = StorageWrite::GetTimestampBatchRecords();
    m_timestampCapacity = period * ((batch + period - 1) / period);
    m_reorderTable.reset(new (std::nothrow) REORDER_ENTRY[m_timestampCapacity]);
    m_reorderList = nullptr;
    if (!m_reorderTable)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Out of memory allocating TS buffers. Reduce duration.",
                    m_globalDeviceID);
        return false;
    }
    m_reorderOn = true;
    return true;
}

void Camera::InsertReorderedTS(DATA_TS* record)
{
    if (!m_reorderTable || m_timestampCount >= m_timestampCapacity)
        return;
    REORDER_ENTRY& entry = m_reorderTable[m_timestampCount];
    entry.record = *record;
    // New frames mostly carry the largest timestamp: the walk from the largest end is short. An entry
    // with an equal timestamp stays ahead of the new one.
    REORDER_ENTRY** link = &m_reorderList;
    while (*link && (*link)->record.Timestamp >= record->Timestamp)
        link = &(*link)->next;
    entry.next = *link;
    *link = &entry;
}

uint32_t Camera::CopyTStoWriteOutBuffer(uint32_t copiedBefore)
{
    const uint32_t count = m_timestampCount;
    if (!m_reorderList || !m_reorderTable || count == 0)
        return count;
    // The list is left as it is: the batch goes on filling.
    uint32_t listed = 0;
    for (REORDER_ENTRY* entry = m_reorderList; entry; entry = entry->next)
        entry->position = count - 1 - listed++;

    // New records take positions at or after the lowest of theirs and of the record stored just
    // before them (whose distance now leads to a new one); a record before that keeps its position,
    // but its distance changes when the record stored after it moved.
    uint32_t first = count;
    for (uint32_t k = copiedBefore ? copiedBefore - 1 : 0; k < count; ++k)
        first = std::min(first, m_reorderTable[k].position);
    uint32_t from = first;
    for (uint32_t k = 0; k + 1 < count; ++k)
        if (m_reorderTable[k + 1].position >= first)
            from = std::min(from, m_reorderTable[k].position);

    const uint64_t base = uint64_t(m_timestampCapacity) * m_timestampFlushes;
    for (uint32_t k = 0; k < count; ++k)
    {
        REORDER_ENTRY& entry = m_reorderTable[k];
        if (entry.position < from)
            continue;
        const int64_t next = k + 1 < count ? m_reorderTable[k + 1].position : count;
        DATA_TS record = entry.record;
        record.ReorderDistance = static_cast<int8_t>(next - static_cast<int64_t>(entry.position));
        record.SetFrameIndex(base + entry.position);
        m_timestampBuffer[entry.position] = record;
    }
    return from;
}

void Camera::MoveTStoWriteOutBuffer()
{
    // An empty list with records counted: this batch was moved already (its write failed and is
    // being repeated); the buffer holds it.
    if (!m_reorderList || !m_reorderTable)
        return;
    const uint32_t count = m_timestampCount;
    uint32_t listed = 0;
    for (REORDER_ENTRY* entry = m_reorderList; entry;)
    {
        REORDER_ENTRY* next = entry->next;
        entry->position = count - 1 - listed++;
        entry->next = nullptr;
        entry = next;
    }
    m_reorderList = nullptr;

    const uint64_t base = uint64_t(m_timestampCapacity) * m_timestampFlushes;
    for (uint32_t k = 0; k < count; ++k)
    {
        REORDER_ENTRY& entry = m_reorderTable[k];
        const int64_t next = k + 1 < count ? m_reorderTable[k + 1].position : count;
        entry.record.ReorderDistance = static_cast<int8_t>(next - static_cast<int64_t>(entry.position));
        entry.record.SetFrameIndex(base + entry.position);
        m_timestampBuffer[entry.position] = entry.record;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint64_t timestamp = m_timestampBuffer[i].Timestamp;
        m_minimumInterval = std::min(m_minimumInterval, timestamp - m_previousTimestamp);
        m_previousTimestamp = timestamp;
    }
}
