#include "Node/Storage/Storage.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Network/Network.h"
#include "sysport/sysport.h"

Storage g_Storage;

namespace {

bool NotAvailable(const char* operation)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "Recording storage: %s is not available", operation);
    return false;
}

}  // namespace

void Storage::CorrectSlashes(char* path)
{
    if (!path)
        return;
    char* out = path;
    bool lastWasSeparator = false;
    for (const char* in = path; *in; ++in)
    {
        const bool separator = *in == '/' || *in == '\\';
        if (separator && lastWasSeparator)
            continue;
        *out++ = separator ? '/' : *in;
        lastWasSeparator = separator;
    }
    *out = 0;
}

bool Storage::Init()
{
    std::memset(m_Locations, 0, sizeof(m_Locations));
    std::memset(m_CurrentRecording, 0, sizeof(m_CurrentRecording));
    // Every pass decides afresh: a configuration push may have replaced a broken drive.
    if (g_pStatus)
        g_pStatus->SetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE, false);

    Location& recording = m_Locations[MEDIA_LOCATION__RECORDING_STORAGE];
    recording.pathCount = g_Config.GetStorageCount(MEDIA_LOCATION__RECORDING_STORAGE);
    if (recording.pathCount > MaxPaths)
        recording.pathCount = MaxPaths;
    if (recording.pathCount == 0 && g_pStatus)
        g_pStatus->SetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE, true);

    for (uint32_t i = 0; i < recording.pathCount; ++i)
    {
        g_Config.GetStoragePath(MEDIA_LOCATION__RECORDING_STORAGE, i, recording.paths[i]);
        CorrectSlashes(recording.paths[i]);
        // Access test: the node must be able to create the recording tree on the drive.
        char probe[CONFIG_PATH_SIZE + 32];
        std::snprintf(probe, sizeof(probe), "%svelt_access_test_dir", recording.paths[i]);
        if (!OS_CreateDirectory(probe, nullptr) || !OS_RemoveDirectory(probe))
        {
            if (g_pStatus)
                g_pStatus->SetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE, true);
            ReportError(ERROR_CODE__REQUEST_FAILED, "Recording Disk '%s' is not accessible (%d)", recording.paths[i],
                        static_cast<int>(OS_GetLastError()));
            break;
        }
    }

    UpdateGeneralStoragePath();
    return true;
}

void Storage::DeInit() {}

bool Storage::UpdateGeneralStoragePath()
{
    Location& general = m_Locations[MEDIA_LOCATION__GENERAL_STORAGE];
    general.pathCount = g_Config.GetStorageCount(MEDIA_LOCATION__GENERAL_STORAGE) ? 1 : 0;
    g_Config.GetStoragePath(MEDIA_LOCATION__GENERAL_STORAGE, 0, general.paths[0]);
    if (general.pathCount == 0)
        return false;
    CorrectSlashes(general.paths[0]);

    const Location& recording = m_Locations[MEDIA_LOCATION__RECORDING_STORAGE];
    for (uint32_t i = 0; i < recording.pathCount; ++i)
    {
        if (strcasecmp(general.paths[0], recording.paths[i]) == 0)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot use '%s' as general storage. Already used as recording storage",
                        general.paths[0]);
            general.paths[0][0] = 0;
            general.pathCount = 0;
            g_Config.GeneralStoragePath_Set("");
            return false;
        }
    }
    return true;
}

void Storage::UpdateStorageFreeSpace(MEDIA_LOCATION) {}

void Storage::GetGeneralStoragePathList(const char*, Buffer* out, uint32_t* size)
{
    // An empty list: just the closing empty string.
    if (out && out->Grow(1) && out->data)
    {
        out->data[0] = 0;
        if (size)
            *size = 1;
    }
    else if (size)
    {
        *size = 0;
    }
}

bool Storage::Media_GetList(MEDIA_LOCATION, uint8_t** out, uint32_t* size)
{
    if (out)
        *out = nullptr;
    if (size)
        *size = 0;
    return NotAvailable("media list");
}

bool Storage::Media_GetInfo(const MEDIA_ID*, Buffer** info, uint32_t* size, ClusterTopology** topology)
{
    if (info)
        *info = nullptr;
    if (size)
        *size = 0;
    if (topology)
        *topology = nullptr;
    return NotAvailable("media information");
}

void Storage::Media_SetNotes(const MEDIA_ID*, const char*)
{
    NotAvailable("media notes");
}

void Storage::Media_Rename(const MEDIA_ID*, const char*)
{
    NotAvailable("media renaming");
}

bool Storage::Media_Delete(MEDIA_LOCATION, const GUID*, const GUID*, const GUID*)
{
    return NotAvailable("media deletion");
}

void Storage::Media_StoreDeviceMapInfo(Buffer*, uint32_t)
{
    NotAvailable("device map storing");
}

bool Storage::Recording_CreateMedia(const char*, const GUID*, const char*, const GUID*, const char*, const GUID*)
{
    return NotAvailable("recording");
}

bool Storage::Recording_UpdateMetadata(uint64_t)
{
    return NotAvailable("recording metadata");
}

void Storage::GetMediaPath_CurrentConfig(char* path, CAPTURE_DEVICE_TYPE, uint32_t)
{
    if (path)
        path[0] = 0;
}

bool Storage::Upload_Start(const MEDIA_ID*)
{
    return NotAvailable("upload");
}

// No upload runs here: the node returns to IDLE at once, as at the end of an upload.
void Storage::Upload_Abort()
{
    OS_EnterGuardedCodeSection(&g_gsStartStopSync);
    if (g_pStatus->GetState() == UPLOAD)
        SetState(IDLE);
    g_Network.SendStatusNotification();
    OS_LeaveGuardedCodeSection(&g_gsStartStopSync);
}

bool Storage::DeviceParameters_Save(const char*, CAPTURE_DEVICE_TYPE, uint32_t, uint32_t,
                                    std::vector<DEVICE_PARAMETER__SETTING>*)
{
    return NotAvailable("saving parameter sets");
}

bool Storage::DeviceParameters_Load(const char*, CAPTURE_DEVICE_TYPE, uint32_t, uint32_t,
                                    std::vector<DEVICE_PARAMETER__SETTING>*)
{
    return false;  // no saved set: quietly, as for a missing file
}

bool Storage::DeviceParameters_Enum(CAPTURE_DEVICE_TYPE, std::vector<CTRL_PACKET__RESPONSE_DEVICE_PARAMETERS_LOAD_LIST>* names)
{
    if (names)
        names->clear();
    return true;
}

bool Storage::DeviceParameters_Delete(const char*, CAPTURE_DEVICE_TYPE)
{
    return true;
}
