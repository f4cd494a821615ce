// The control-request dispatcher: for each request read from the manager, whether the node accepts it
// in its present state, the component that carries it out, and the answer (200 now, a data reply
// here, or the status notification of the operation that was started).
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Export/Export.h"
#include "Node/Globals.h"
#include "Node/Network/Network.h"
#include "Node/Capture/Capture.h"
#include "Node/Playback/Playback.h"
#include "Node/Process/Process.h"
#include "Node/Storage/Storage.h"
#include "Protocol/CtrlCodec.h"

namespace {

constexpr uint32_t kParameterListBufferSize = 4u << 20;  // first size of the 206 buffer
constexpr uint32_t kPathSize = sizeof(CTRL_PACKET__PATH);

// A fixed-size body, its strings terminated. The main loop has checked the size.
template <typename T>
T Body(void* body)
{
    T record;
    std::memset(static_cast<void*>(&record), 0, sizeof(T));
    std::memcpy(static_cast<void*>(&record), body, sizeof(T));
    CtrlTerminateStrings(record);
    return record;
}

uint32_t U32(const void* body, uint32_t offset = 0)
{
    uint32_t value;
    std::memcpy(&value, static_cast<const uint8_t*>(body) + offset, sizeof(value));
    return value;
}

GENERAL_STATE State()
{
    return g_pStatus->GetState();
}

bool Powered()
{
    return g_pStatus->GetFlag(NODE_STATUS_FLAG__POWERED);
}

ERROR_CODE StatusErrorCode()
{
    ErrorLock lock;
    return g_pStatus->GetErrorCode();
}

// A refusal: an error report with code 2, answered by the 200 that follows.
bool Refuse(const char* text)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "%s", text);
    return true;
}

// An outcome that changes nothing: a log line and a 200 without an error.
bool Ignore(LOG_LEVEL level, const char* text)
{
    Log(level, "%s", text);
    return true;
}

void LogRequest(const CTRL_REQUEST__PACKET_HEADER& header, const void* body)
{
    const uint32_t command = header.command;
    // A series of playback or parameter requests is logged once.
    if ((command == CTRL_REQUEST__PLAYBACK_GET_DATA || command == CTRL_REQUEST__DEVICE_PARAMETERS_SET) &&
        _last_logged_command == command)
        return;
    if (command == CTRL_REQUEST__SET_POWER_STATE)
        Log(LOG_LEVEL_DETAIL, "[%u-%u] Ctrl: SET_POWER_STATE (%u)", header.step, header.requestId, U32(body));
    else if (command == CTRL_REQUEST__SET_CLOCK_STATE)
        Log(LOG_LEVEL_DETAIL, "[%u-%u] Ctrl: SET_CLOCK_STATE (%u)", header.step, header.requestId, U32(body));
    else
        Log(LOG_LEVEL_DETAIL, "[%u-%u] Ctrl: %s", header.step, header.requestId, CtrlCommandLogName(command));
    _last_logged_command = command;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Body checks

bool Network::CheckDPE(const CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE* body, uint32_t size)
{
    if (size < sizeof(CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE))
        return !Refuse("Invalid DPE structure: Incorrect size");
    CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE head;
    std::memcpy(&head, body, sizeof(head));
    if (head.deviceType >= CAPTURE_DEVICE_TYPE__COUNT)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Invalid request: Unknow device type (%u)", head.deviceType);
        return false;
    }
    if (size < CTRL_PARAMETER_EXCHANGE_UNIT || head.groupCount == 0)
        return !Refuse("Invalid DPE structure: Incorrect size");

    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(body);
    uint64_t offset = sizeof(head);
    bool everyDevice = false;
    for (uint32_t visited = 0; visited < head.groupCount && offset < size; ++visited)
    {
        if (size - offset < sizeof(CTRL_PACKET__DEVICE_PARAMETERS_GROUP))
            break;
        CTRL_PACKET__DEVICE_PARAMETERS_GROUP group;
        std::memcpy(&group, bytes + offset, sizeof(group));
        if (visited == 0)
            everyDevice = group.deviceId == CTRL_ALL_DEVICES;
        // After a first group for every device, later groups may also address every device.
        const bool allowed = (everyDevice && group.deviceId == CTRL_ALL_DEVICES) ||
                             g_Config.IsDeviceOnThisNode(head.deviceType, group.deviceId);
        if (!allowed)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Invalid DPE structure: Invalid device ID - %d",
                        static_cast<int>(group.deviceId));
            return false;
        }
        offset += sizeof(group) + static_cast<uint64_t>(group.count) * sizeof(DEVICE_PARAMETER__SETTING);
    }
    if (offset != size)
        return !Refuse("Invalid DPE structure: Incorrect size");
    return true;
}

bool Network::PreprocessPushNewConfigRequest_Text(char* body, uint32_t size, char*& globalText, char*& localText)
{
    globalText = nullptr;
    localText = nullptr;
    const char* nul = size ? static_cast<const char*>(std::memchr(body, 0, size)) : nullptr;
    if (!nul)
        return false;
    uint64_t offset = static_cast<uint64_t>(nul - body) + 1;
    if (offset + sizeof(uint32_t) > size)
        return false;
    const uint32_t count = U32(body, static_cast<uint32_t>(offset));
    offset += sizeof(uint32_t);
    const uint32_t nodeId = g_Config.GetLocalNodeID();
    char* found = nullptr;
    for (uint32_t i = 0; i < count; ++i)
    {
        // NodeID and at least the text's first byte inside the body, the text's NUL before its end.
        if (offset + sizeof(uint32_t) + 1 > size)
            return false;
        const uint32_t entryNode = U32(body, static_cast<uint32_t>(offset));
        char* text = body + offset + sizeof(uint32_t);
        const char* end = static_cast<const char*>(std::memchr(text, 0, size - (offset + sizeof(uint32_t))));
        if (!end)
            return false;
        if (entryNode == nodeId)
            found = text;  // a later entry for this node replaces an earlier one
        offset = static_cast<uint64_t>(end - body) + 1;
    }
    globalText = body;
    localText = found;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Replies built here

void Network::SendConfigSummary()
{
    const ClusterTopology* topology = g_Config.GetClusterTopology();
    const uint32_t types = topology && topology->IsValid() ? static_cast<uint32_t>(topology->GetDeviceTypeCount()) : 0;

    CTRL_PACKET__RESPONSE_CONFIG head{};
    head.streamAddress = g_uiStreamingIP.load();
    head.version = g_Config.GetVersion();
    head.nodeCount = topology ? topology->GetNodeCount() : 0;
    g_Config.GetClusterName(head.clusterName);
    head.clusterName[sizeof(head.clusterName) - 1] = 0;
    head.deviceTypeCount = types;

    std::vector<uint8_t> body;
    try
    {
        body.resize(sizeof(head) + types * sizeof(CTRL_PACKET__CONFIG_TYPE_ROW));
    }
    catch (const std::bad_alloc&)
    {
        // The manager refuses the short summary; the node stays as it is.
        Send(RESPONSE__CONFIG, &head, CTRL_CONFIG_SHORT);
        return;
    }
    std::memcpy(body.data(), &head, sizeof(head));
    for (uint32_t t = 0; t < types; ++t)
    {
        CTRL_PACKET__CONFIG_TYPE_ROW row{};
        row.deviceType = t;
        for (uint32_t n = 0; n <= ClusterTopology::MaxNodes; ++n)
            row.deviceCount[n] = topology->GetDeviceCount(t, n);
        std::memcpy(body.data() + sizeof(head) + t * sizeof(row), &row, sizeof(row));
    }
    Send(RESPONSE__CONFIG, body.data(), static_cast<uint32_t>(body.size()));
}

bool Network::HandleConfigPush(const CTRL_REQUEST__PACKET_HEADER* header, void* body)
{
    const GENERAL_STATE state = State();
    if (state != OFFLINE && state != IDLE && state != ERROR)
        return Refuse("Cannot change config - Node is not idle");
    if (StatusErrorCode() == ERROR_CODE__INIT_FAILURE)
        return Refuse("Cannot change config - Node is in error state");

    bool pushed = false;
    if (header->command == CTRL_REQUEST__CONFIG_PUSH__TEXT)
    {
        char* globalText = nullptr;
        char* localText = nullptr;
        if (PreprocessPushNewConfigRequest_Text(static_cast<char*>(body), header->size, globalText, localText))
            pushed = g_Config.PushNewConfig_Text(globalText, localText);
        else
            Log(LOG_LEVEL_ERROR, "[%u-%u] Ctrl: Malformed configuration text", header->step, header->requestId);
    }
    else
        pushed = g_Config.PushNewConfig_Bin(static_cast<CTRL_PACKET__CONFIG_PUSH__BIN*>(body), header->size);

    if (!pushed)
    {
        // A refused push has changed nothing: the node stays in its state and serves every request.
        ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to update configudation");
        return true;
    }
    ErrorLock lock;
    if (g_pStatus->GetErrorCode() == ERROR_CODE__CONFIG_FAILURE)
        g_pStatus->SetError(ERROR_CODE__NONE, "");
    if (g_pStatus->GetErrorCode() == ERROR_CODE__NONE)
        SetState(IDLE);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

bool Network::ProcessCMD(CTRL_REQUEST__PACKET_HEADER* header, void* body)
{
    ClearLastError();
    const uint32_t command = header->command;
    const uint32_t size = header->size;

    // Served in any state and condition.
    switch (command)
    {
    case CTRL_REQUEST__GET_STATUS:
        LogRequest(*header, body);
        SendStatusInternal(RESPONSE__STATUS);
        return false;
    case CTRL_REQUEST__GET_CONFIG:
        LogRequest(*header, body);
        SendConfigSummary();
        return false;
    case CTRL_REQUEST__CONFIG_PUSH__TEXT:
    case CTRL_REQUEST__CONFIG_PUSH__BIN:
        LogRequest(*header, body);
        return HandleConfigPush(header, body);
    case CTRL_REQUEST__CONFIG_GET_LIST:
    {
        LogRequest(*header, body);
        Buffer list(65536);
        uint32_t listSize = sizeof(uint32_t);
        const uint32_t nodeId = g_Config.GetLocalNodeID();
        if (!list.Grow(listSize) || !list.data)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to get config list");
            Send(RESPONSE__CONFIG_LIST, &nodeId, sizeof(nodeId));
            return false;
        }
        std::memcpy(list.data, &nodeId, sizeof(nodeId));
        if (!g_Config.GetConfigList(list, &listSize))
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to get config list");
            listSize = sizeof(nodeId);
        }
        Send(RESPONSE__CONFIG_LIST, list.data, listSize);
        return false;
    }
    case CTRL_REQUEST__LOG_GET:
    {
        LogRequest(*header, body);
        const uint32_t nodeId = g_Config.GetLocalNodeID();
        char* block = nullptr;
        const unsigned length = ReadLog(&block, sizeof(CTRL_PACKET__RESPONSE_LOG));
        if (length == 0 || !block)
        {
            uint8_t empty[sizeof(CTRL_PACKET__RESPONSE_LOG) + 1] = {};
            const CTRL_PACKET__RESPONSE_LOG head{nodeId, 1};
            std::memcpy(empty, &head, sizeof(head));
            Send(RESPONSE__LOG, empty, sizeof(empty));
        }
        else
        {
            const CTRL_PACKET__RESPONSE_LOG head{nodeId, length};
            std::memcpy(block, &head, sizeof(head));
            Send(RESPONSE__LOG, block, static_cast<uint32_t>(sizeof(head) + length));
        }
        std::free(block);
        return false;
    }
    case CTRL_REQUEST__QUIT:
        // Answered and followed by the end of the main loop whatever the node's condition.
        LogRequest(*header, body);
        break;
    default:
        break;
    }

    if (StatusErrorCode() != ERROR_CODE__NONE)
    {
        Log(LOG_LEVEL_DETAIL, "[%u-%u] Ctrl: Commands are ignored - Node is in Error state", header->step,
            header->requestId);
        return true;
    }
    if (State() == OFFLINE)
    {
        Log(LOG_LEVEL_DETAIL, "[%u-%u] Ctrl: Commands are ignored - Node is in Offline state", header->step,
            header->requestId);
        return true;
    }
    if (command != CTRL_REQUEST__QUIT)
        LogRequest(*header, body);

    const GENERAL_STATE state = State();
    switch (command)
    {
    case CTRL_REQUEST__PREVIEW_START:
        if (state == IDLE && Powered())
        {
            g_Capture.StartPreview();
            return false;
        }
        if (state == PREVIEW)
            return Ignore(LOG_LEVEL_DETAIL, "Ignoring - preview is already active");
        if (state != IDLE)
            return Refuse("Cannot start preview - node is busy");
        return Refuse("Cannot start preview - capture devices are off");

    case CTRL_REQUEST__PREVIEW_STOP:
        if (state == PREVIEW)
        {
            g_Capture.StopPreview();
            return false;
        }
        if (state == IDLE)
            return Ignore(LOG_LEVEL_DETAIL, "Ignoring - preview is not active");
        return Refuse("Cannot stop recording - not in preview mode");

    case CTRL_REQUEST__SET_RECORDING_MODE:
    {
        if (!Powered())
            return Refuse("Cannot set recording format - capture devices are off");
        const MEDIA_FORMAT format = Body<MEDIA_FORMAT>(body);
        g_Capture.SetRecordingFormat(&format);
        return true;
    }

    case CTRL_REQUEST__RECORDING_START:
    {
        const CTRL_PACKET__RECORDING_START request = Body<CTRL_PACKET__RECORDING_START>(body);
        if (!Powered())
            return Refuse("Cannot start recording - capture devices are off");
        if (g_pStatus->GetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE) &&
            request.recordingMode != RECORDING_MODE__CAPTURE_PROCESSOR)
            return Refuse("Cannot start recording - recording storage is unavailable");
        if (state != IDLE)
            return Refuse("Cannot start recording - busy");
        g_Capture.StartRecording(request.name1, &request.id1, request.name2, &request.id2, request.name3, &request.id3,
                                 request.triggered != 0, request.ringSeconds, request.postTriggerSeconds,
                                 static_cast<RECORDING_MODE>(request.recordingMode), &request.format);
        return false;
    }

    case CTRL_REQUEST__RECORDING_STOP:
        if (state == RECORDING)
        {
            if (g_pStatus->GetFlag(NODE_STATUS_FLAG__CLOCK_ACTIVE))
                Log(LOG_LEVEL_ERROR, "Clock is still active");
            g_Capture.StopRecording();
            return false;
        }
        return Ignore(state == IDLE ? LOG_LEVEL_DETAIL : LOG_LEVEL_ERROR, "Ignoring - not recording");

    case CTRL_REQUEST__STREAM_START:
    {
        const CTRL_PACKET__STREAM_START request = Body<CTRL_PACKET__STREAM_START>(body);
        if (request.deviceType >= CAPTURE_DEVICE_TYPE__COUNT)
            return Refuse("Cannot start stream - invalid device type");
        if (state != PREVIEW && state != RECORDING)
            return Refuse("Cannot start stream - not in preview state");
        g_Capture.StartStream(static_cast<CAPTURE_DEVICE_TYPE>(request.deviceType), request.deviceId,
                              request.clientStreamId, &request.parameters, request.value);
        return false;
    }

    case CTRL_REQUEST__STREAM_SET_PARAMETERS:
    {
        const CTRL_PACKET__STREAM_SET_PARAMETERS request = Body<CTRL_PACKET__STREAM_SET_PARAMETERS>(body);
        if (request.deviceType >= CAPTURE_DEVICE_TYPE__COUNT)
            return Refuse("Cannot set stream parameters - invalid device type");
        if (state != PREVIEW && state != RECORDING)
            return Refuse("Cannot set stream parameters - not in preview state");
        g_Capture.SetStreamParameters(static_cast<CAPTURE_DEVICE_TYPE>(request.deviceType), request.deviceId,
                                      &request.parameters);
        return true;
    }

    case CTRL_REQUEST__STREAM_STOP:
    {
        const CTRL_PACKET__STREAM_STOP request = Body<CTRL_PACKET__STREAM_STOP>(body);
        if (request.deviceType >= CAPTURE_DEVICE_TYPE__COUNT)
            return Refuse("Cannot stop stream - invalid device type");
        if (state != PREVIEW && state != RECORDING)
            return Ignore(LOG_LEVEL_ERROR, "Ignoring - not streaming");
        g_Capture.StopStream(static_cast<CAPTURE_DEVICE_TYPE>(request.deviceType), request.deviceId);
        return false;
    }

    case CTRL_REQUEST__PLAYBACK_START:
    {
        if (state != IDLE)
            return Refuse("Cannot start playback - busy");
        const MEDIA_ID id = Body<MEDIA_ID>(body);
        g_Playback.Start(&id);
        return false;
    }

    case CTRL_REQUEST__PLAYBACK_GET_DATA:
    {
        if (state != PLAYBACK)
            return Refuse("Cannot control playback - not playing");
        const uint32_t count = size / sizeof(CTRL_PACKET__PLAYBACK_REQUEST);
        for (uint32_t i = 0; i < count; ++i)
        {
            const CTRL_PACKET__PLAYBACK_REQUEST request =
                Body<CTRL_PACKET__PLAYBACK_REQUEST>(static_cast<uint8_t*>(body) + i * sizeof(CTRL_PACKET__PLAYBACK_REQUEST));
            g_Playback.ProcessRequest(static_cast<CAPTURE_DEVICE_TYPE>(request.deviceType), request.deviceNumber,
                                      request.requestId, request.start, request.end, request.step, &request.parameters,
                                      request.flags);
        }
        return true;
    }

    case CTRL_REQUEST__PLAYBACK_STOP:
        if (state == PLAYBACK)
        {
            g_Playback.Stop();
            return false;
        }
        if (state == IDLE)
            return Ignore(LOG_LEVEL_DETAIL, "Ignoring - not playing");
        return Refuse("Cannot stop playback - not playing");

    case CTRL_REQUEST__SET_POWER_STATE:
        g_Capture.SetPowerState(U32(body) != 0);
        return false;

    case CTRL_REQUEST__SOFTWARE_TRIGGER:
        if (state != RECORDING)
            return Refuse("Cannot stop - Node is not recording");
        g_Capture.TriggerCallback(true);
        return true;

    case CTRL_REQUEST__DEVICE_PARAMETERS_SET:
    case CTRL_REQUEST__DEVICE_PARAMETERS_GET:
    {
        const bool set = command == CTRL_REQUEST__DEVICE_PARAMETERS_SET;
        if (!Powered())
            return Refuse(set ? "Cannot set device parameters - devices are off"
                              : "Cannot get device parameters - devices are off");
        auto* exchange = static_cast<CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE*>(body);
        // The capture side gets the size with the body, so that its walk over the groups stops at the
        // body's end even when the group count announces more groups than the body holds.
        if (CheckDPE(exchange, size))
        {
            if (set)
                g_Capture.SetDeviceParameters(exchange, size);
            else
                g_Capture.GetDeviceParameters(exchange, size);
        }
        // Also after a failed check: the body unchanged, with the error in the entry.
        Send(RESPONSE__DEVICE_PARAMETERS, body, size);
        return false;
    }

    case CTRL_REQUEST__DEVICE_PARAMETERS_APPLY_DEFERRED:
    {
        if (!Powered())
            return Refuse("Cannot apply deferred parameters - devices are off");
        const CTRL_PACKET__DEVICE_PARAMETERS_APPLY_DEFERRED request =
            Body<CTRL_PACKET__DEVICE_PARAMETERS_APPLY_DEFERRED>(body);
        // The packed record holds the mask at offset 4: read as 8-byte words it needs its own copy.
        uint64_t deviceMask[std::size(request.deviceMask)];
        std::memcpy(deviceMask, request.deviceMask, sizeof(deviceMask));
        uint8_t* reply = nullptr;
        uint32_t replySize = 0;
        g_Capture.ApplyDeferredDeviceParameters(static_cast<CAPTURE_DEVICE_TYPE>(request.deviceType), deviceMask,
                                                &reply, &replySize, false);
        Send(RESPONSE__DEVICE_PARAMETERS, reply, reply ? replySize : 0);
        std::free(reply);
        return false;
    }

    case CTRL_REQUEST__DEVICE_PARAMETERS_GET_LIST:
    {
        if (!Powered())
            return Refuse("Cannot get device parameters list - devices are off");
        Buffer list(kParameterListBufferSize);
        uint32_t listSize = 0;
        if (!g_Capture.GetDeviceParameterList(static_cast<CAPTURE_DEVICE_TYPE>(U32(body)), list, &listSize) || !list.data)
            listSize = 0;
        Send(RESPONSE__DEVICE_PARAMETERS_LIST, list.data, listSize);
        return false;
    }

    case CTRL_REQUEST__SET_DEBUG_PARAMETERS:
        if (state != IDLE)
            return Refuse("Cannot set debug parametes - busy");
        g_LogLevel = static_cast<LOG_LEVEL>(U32(body));
        return true;

    case CTRL_REQUEST__MEDIA_GET_LIST:
    {
        uint8_t* list = nullptr;
        uint32_t listSize = 0;
        if (!g_Storage.Media_GetList(static_cast<MEDIA_LOCATION>(U32(body)), &list, &listSize))
        {
            std::free(list);
            return true;
        }
        Send(RESPONSE__MEDIA_LIST, list, list ? listSize : 0);
        std::free(list);
        return false;
    }

    case CTRL_REQUEST__MEDIA_GET_INFO:
    {
        const MEDIA_ID id = Body<MEDIA_ID>(body);
        Buffer* info = nullptr;
        uint32_t infoSize = 0;
        ClusterTopology* topology = nullptr;
        g_Storage.Media_GetInfo(&id, &info, &infoSize, &topology);
        Send(RESPONSE__MEDIA_INFO, info ? info->data : nullptr, info ? infoSize : 0);
        delete info;
        delete topology;
        return false;
    }

    case CTRL_REQUEST__MEDIA_SET_NOTES:
    {
        if (state == RECORDING || state == UPLOAD)
            return Refuse("Cannot set media media notes - busy");
        const CTRL_PACKET__MEDIA_SET_NOTES request = Body<CTRL_PACKET__MEDIA_SET_NOTES>(body);
        g_Storage.Media_SetNotes(&request.id, request.notes);
        return true;
    }

    case CTRL_REQUEST__MEDIA_RENAME:
    {
        if (state != IDLE)
            return Refuse("Cannot rename media - busy");
        const CTRL_PACKET__MEDIA_RENAME request = Body<CTRL_PACKET__MEDIA_RENAME>(body);
        g_Storage.Media_Rename(&request.id, request.name);
        return true;
    }

    case CTRL_REQUEST__MEDIA_DELETE:
    {
        if (state != IDLE)
            return Refuse("Cannot delete media - busy");
        const MEDIA_ID id = Body<MEDIA_ID>(body);
        g_Storage.Media_Delete(static_cast<MEDIA_LOCATION>(id.location), &id.media, &id.recording, &id.scene);
        return true;
    }

    case CTRL_REQUEST__UPLOAD_START:
    {
        if (state != IDLE)
            return Refuse("Cannot start upload - busy");
        const MEDIA_ID id = Body<MEDIA_ID>(body);
        // Started or not, the upload answers with its status notification.
        g_Storage.Upload_Start(&id);
        return false;
    }

    case CTRL_REQUEST__UPLOAD_STOP:
        if (state != UPLOAD)
            return Ignore(LOG_LEVEL_ERROR, "Ignoring - not uploading");
        g_Storage.Upload_Abort();
        return false;

    case CTRL_REQUEST__EXPORT_START:
    {
        if (size < CTRL_EXPORT_START_HEAD || (size - CTRL_EXPORT_START_HEAD) % sizeof(EXPORT_DEVICES_DESC) != 0)
            return Refuse("Invalid request");
        if (state != IDLE)
            return Refuse("Cannot start export - busy");
        // The head only: a request without device records is shorter than the record type.
        CTRL_PACKET__EXPORT_START request{};
        std::memcpy(static_cast<void*>(&request), body, CTRL_EXPORT_START_HEAD);
        CtrlTerminateStrings(request);
        const auto* devices =
            reinterpret_cast<const EXPORT_DEVICES_DESC*>(static_cast<const uint8_t*>(body) + CTRL_EXPORT_START_HEAD);
        g_Export.Start(&request.id, request.first, request.last, request.exportRoot, request.value, devices,
                       (size - CTRL_EXPORT_START_HEAD) / static_cast<uint32_t>(sizeof(EXPORT_DEVICES_DESC)));
        return false;
    }

    case CTRL_REQUEST__EXPORT_STOP:
        if (state != EXPORT)
            return Ignore(LOG_LEVEL_ERROR, "Ignoring - not exporting");
        g_Export.Stop();
        return false;

    case CTRL_REQUEST__MEDIA_PARAMETERS_SAVE:
    case CTRL_REQUEST__MEDIA_PARAMETERS_LOAD:
    case CTRL_REQUEST__MEDIA_PARAMETERS_DELETE:
    {
        if (!Powered())
            return Refuse("Cannot save parameters - devices are off");
        const CTRL_PACKET__DEVICE_PARAMETERS_SET_NAME request = Body<CTRL_PACKET__DEVICE_PARAMETERS_SET_NAME>(body);
        if (!Storage::IsValidParameterSetName(request.name))
            return Refuse("Invalid parameter set name");
        const auto type = static_cast<CAPTURE_DEVICE_TYPE>(request.deviceType);
        if (command == CTRL_REQUEST__MEDIA_PARAMETERS_SAVE)
            g_Capture.SaveParameters(type, request.name);
        else if (command == CTRL_REQUEST__MEDIA_PARAMETERS_LOAD)
            g_Capture.LoadParameters(type, request.name, false);
        else
            g_Storage.DeviceParameters_Delete(request.name, type);
        return true;
    }

    case CTRL_REQUEST__MEDIA_PARAMETERS_LOAD_GET_LIST:
    {
        std::vector<CTRL_PACKET__RESPONSE_DEVICE_PARAMETERS_LOAD_LIST> names;
        if (!g_Storage.DeviceParameters_Enum(static_cast<CAPTURE_DEVICE_TYPE>(U32(body)), &names))
            return true;
        Send(RESPONSE__DEVICE_PARAMETERS_LOAD_LIST, names.data(),
             static_cast<uint32_t>(names.size() * sizeof(CTRL_PACKET__RESPONSE_DEVICE_PARAMETERS_LOAD_LIST)));
        return false;
    }

    case CTRL_REQUEST__GENERAL_STORAGE_PATH_SET:
    {
        if (state != IDLE)
            return Refuse("Cannot set storage path - busy");
        const CTRL_PACKET__PATH request = Body<CTRL_PACKET__PATH>(body);
        g_Config.GeneralStoragePath_Set(request.path);
        if (g_Storage.UpdateGeneralStoragePath())
            g_Config.GeneralStoragePath_SaveToConfig();
        return true;
    }

    case CTRL_REQUEST__GENERAL_STORAGE_PATH_GET:
    {
        char path[kPathSize] = {};
        g_Config.GetStoragePath(MEDIA_LOCATION__GENERAL_STORAGE, 0, path);
        path[kPathSize - 1] = 0;
        Send(RESPONSE__DEVICE_GENERAL_STORAGE_PATH, path, kPathSize);
        return false;
    }

    case CTRL_REQUEST__GENERAL_STORAGE_PATH_GET_LIST:
    {
        // The storage appends two characters to the base path in place.
        char base[kPathSize + 8] = {};
        std::memcpy(base, body, kPathSize);
        base[kPathSize - 1] = 0;
        Buffer list(4096);
        uint32_t listSize = 0;
        g_Storage.GetGeneralStoragePathList(base, &list, &listSize);
        Send(RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST, list.data, list.data ? listSize : 0);
        return false;
    }

    case CTRL_REQUEST__PROCESS_START:
    {
        if (state != IDLE)
            return Refuse("Cannot start processing - busy");
        const CTRL_PACKET__PROCESS_START request = Body<CTRL_PACKET__PROCESS_START>(body);
        const auto* entries =
            reinterpret_cast<const RECORDED_DEVICE_INFO*>(static_cast<const uint8_t*>(body) + sizeof(request));
        g_Process.Start(&request.id, request.first, request.last, request.parameters, sizeof(request.parameters),
                        request.outputPath, entries, request.entryCount, size - static_cast<uint32_t>(sizeof(request)));
        return false;
    }

    case CTRL_REQUEST__PROCESS_STOP:
        if (state != PROCESS)
            return Refuse("Ignoring - not processing");
        g_Process.Stop();
        return false;

    case CTRL_REQUEST__DEVICE_INFO_SET:
        if (state == RECORDING)
            return Refuse("Cannot change config during the recording");
        if (!g_Config.SetDevicesInfo(body, size))
            return Refuse("Failed to set new device info");
        return true;

    case CTRL_REQUEST__DEVICE_INFO_GET:
    {
        Buffer info(4096);
        uint32_t infoSize = 0;
        if (!g_Config.GetAllDevicesInfo(info, &infoSize) || !info.data)
            return Refuse("Failed to get device info");
        Send(RESPONSE__DEVICE_INFO, info.data, infoSize);
        return false;
    }

    case CTRL_REQUEST__QUIT:
        return true;

    case CTRL_REQUEST__SET_CLOCK_STATE:
    {
        const bool on = U32(body) != 0;
        if (on == g_pStatus->GetFlag(NODE_STATUS_FLAG__CLOCK_ACTIVE))
            return Ignore(LOG_LEVEL_DETAIL, "Ignoring - same clock state");
        if (!Powered())
            return Refuse("Cannot set clock - devices are off");
        if (on && state != PREVIEW && state != RECORDING)
            return Refuse("Cannot set clock - not in preview or record mode");
        g_Capture.SetClockState(on);
        return false;
    }

    default:
        // The main loop lets only the codes above through.
        return Refuse(CTRL_TEXT__INVALID_PACKET_HEADER);
    }
}
