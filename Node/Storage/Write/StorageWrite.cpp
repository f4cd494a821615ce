#include "Node/Storage/Write/StorageWrite.h"

#include <cstring>

#include "ConfigLib/ConfigLib.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"

namespace {

bool NotAvailable(CAPTURE_DEVICE_TYPE type, uint32_t globalID)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: Recording files are not available",
                g_DeviceTypeName[type < 2 ? static_cast<uint32_t>(type) : 0u][0], globalID);
    return false;
}

}  // namespace

StorageWrite::~StorageWrite() = default;

void StorageWrite::Init(const GUID* media, const GUID* recording, const GUID* scene, CAPTURE_DEVICE_TYPE type,
                        uint32_t localIndex, const char* dataFileSuffix)
{
    m_Media = media ? *media : GUID{};
    m_Recording = recording ? *recording : GUID{};
    m_Scene = scene ? *scene : GUID{};
    m_Type = type;
    m_uiGlobalID = g_Config.GetGlobalDeviceID(type, localIndex);
    std::memset(m_szSuffix, 0, sizeof(m_szSuffix));
    if (dataFileSuffix)
        std::memcpy(m_szSuffix, dataFileSuffix, strnlen(dataFileSuffix, sizeof(m_szSuffix) - 1));
}

bool StorageWrite::CreateFiles(uint32_t, uint32_t, bool)
{
    return NotAvailable(m_Type, m_uiGlobalID);
}

bool StorageWrite::ReserveSpace_Data(uint64_t)
{
    return NotAvailable(m_Type, m_uiGlobalID);
}

bool StorageWrite::IncreaseReservedSpace_TS(uint64_t)
{
    return NotAvailable(m_Type, m_uiGlobalID);
}

bool StorageWrite::WriteCaptureDevice_Data(const void*, uint32_t)
{
    return NotAvailable(m_Type, m_uiGlobalID);
}

bool StorageWrite::Rewind_Data()
{
    return NotAvailable(m_Type, m_uiGlobalID);
}

bool StorageWrite::WriteCaptureDevice_TS(const void*, uint32_t)
{
    return NotAvailable(m_Type, m_uiGlobalID);
}

bool StorageWrite::CloseTSFile()
{
    return true;
}

bool StorageWrite::CloseDataFile(const void*, uint32_t, const void*, uint32_t)
{
    return true;
}

bool StorageWrite::CloseMetadataFiles(DEVICE_METADATA_HEADER* header, uint32_t)
{
    if (header)
        std::memcpy(header->DataFileSuffix, m_szSuffix, sizeof(header->DataFileSuffix));
    return NotAvailable(m_Type, m_uiGlobalID);
}

bool StorageWrite::TriggeredModeTrim_Data(uint64_t)
{
    return false;
}

bool StorageWrite::TriggeredModeTrim_TS(uint64_t)
{
    return false;
}

MEDIA_ID StorageWrite::GetCurrentMediaID() const
{
    MEDIA_ID id{};
    id.location = 0;
    id.media = m_Media;
    id.recording = m_Recording;
    id.scene = m_Scene;
    return id;
}
