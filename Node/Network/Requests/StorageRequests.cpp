// Requests the storage carries out: the media (list, information, notes, names, deletion, upload),
// the named parameter sets on disk and the general storage path.
#include <cstdlib>
#include <memory>
#include <vector>

#include "Node/Config/Config.h"
#include "Node/Network/Network.h"
#include "Node/Network/Requests/Requests.h"
#include "Node/Storage/Storage.h"

namespace requests
{

bool GetMediaList(const NodeRequest& request)
{
    uint8_t* list = nullptr;
    uint32_t listSize = 0;
    if (!g_Storage.Media_GetList(static_cast<MEDIA_LOCATION>(U32(request.body)), &list, &listSize))
    {
        // The storage may have allocated a list before it failed, so it is freed on this path too;
        // std::free accepts null. The return of false reports no error of its own.
        std::free(list);
        return false;
    }
    request.network.Send(RESPONSE__MEDIA_LIST, list, list ? listSize : 0);
    std::free(list);
    return true;
}

// The outcome of the lookup is not examined: when the storage makes no information, the requester
// gets an empty reply.
bool GetMediaInfo(const NodeRequest& request)
{
    const MEDIA_ID id = Body<MEDIA_ID>(request.body);
    Buffer* madeInfo = nullptr;
    uint32_t infoSize = 0;
    ClusterTopology* madeTopology = nullptr;
    g_Storage.Media_GetInfo(&id, &madeInfo, &infoSize, &madeTopology);
    // The storage hands over both objects through plain pointers, and these owners delete them on
    // return. The topology is not sent; it is held only so that it gets released.
    const std::unique_ptr<Buffer> info(madeInfo);
    const std::unique_ptr<ClusterTopology> topology(madeTopology);
    request.network.Send(RESPONSE__MEDIA_INFO, info ? info->data : nullptr, info ? infoSize : 0);
    return true;
}

// Only recording and uploading block a change of notes, so it also passes during preview or
// playback, whereas renaming and deleting need an idle node.
bool SetMediaNotes(const NodeRequest& request)
{
    if (request.state == RECORDING || request.state == UPLOAD)
        return Refuse("Cannot set media media notes - busy");
    const CTRL_PACKET__MEDIA_SET_NOTES notes = Body<CTRL_PACKET__MEDIA_SET_NOTES>(request.body);
    g_Storage.Media_SetNotes(&notes.id, notes.notes);
    return true;
}

bool RenameMedia(const NodeRequest& request)
{
    if (request.state != IDLE)
        return Refuse("Cannot rename media - busy");
    const CTRL_PACKET__MEDIA_RENAME rename = Body<CTRL_PACKET__MEDIA_RENAME>(request.body);
    g_Storage.Media_Rename(&rename.id, rename.name);
    return true;
}

bool DeleteMedia(const NodeRequest& request)
{
    if (request.state != IDLE)
        return Refuse("Cannot delete media - busy");
    const MEDIA_ID id = Body<MEDIA_ID>(request.body);
    // Copies: pointers into the packed record could be misaligned.
    const GUID media = id.media, recording = id.recording, scene = id.scene;
    g_Storage.Media_Delete(static_cast<MEDIA_LOCATION>(id.location), &media, &recording, &scene);
    return true;
}

bool StartUpload(const NodeRequest& request)
{
    if (request.state != IDLE)
        return Refuse("Cannot start upload - busy");
    const MEDIA_ID id = Body<MEDIA_ID>(request.body);
    // Started or not, the upload answers with its status notification.
    g_Storage.Upload_Start(&id);
    return true;
}

// An upload that ended before the stop arrived leaves nothing to abort, so the request is logged
// and no error is reported.
bool StopUpload(const NodeRequest& request)
{
    if (request.state != UPLOAD)
        return Ignore(LOG_LEVEL_ERROR, "Ignoring - not uploading");
    g_Storage.Upload_Abort();
    return true;
}

bool GetParameterSetList(const NodeRequest& request)
{
    std::vector<CTRL_PACKET__RESPONSE_DEVICE_PARAMETERS_LOAD_LIST> names;
    if (!g_Storage.DeviceParameters_Enum(static_cast<CAPTURE_DEVICE_TYPE>(U32(request.body)), &names))
        return false;
    // The reply is the vector's records back to back, without a count in front: three names make
    // three record sizes. No names make an empty reply, which differs from the failure above,
    // where nothing is sent from here.
    request.network.Send(
        RESPONSE__DEVICE_PARAMETERS_LOAD_LIST, names.data(),
        static_cast<uint32_t>(names.size() * sizeof(CTRL_PACKET__RESPONSE_DEVICE_PARAMETERS_LOAD_LIST)));
    return true;
}

bool SetGeneralStoragePath(const NodeRequest& request)
{
    if (request.state != IDLE)
        return Refuse("Cannot set storage path - busy");
    const CTRL_PACKET__PATH path = Body<CTRL_PACKET__PATH>(request.body);
    // The update below is given no path, so the configuration has to hold the new one before it
    // runs.
    g_Config.GeneralStoragePath_Set(path.path);
    // The path is written to the saved configuration only once the storage has accepted it. The
    // request counts as served either way.
    if (g_Storage.UpdateGeneralStoragePath())
        g_Config.GeneralStoragePath_SaveToConfig();
    return true;
}

bool GetGeneralStoragePath(const NodeRequest& request)
{
    // The whole fixed-size array is sent, not just the string, so it is zeroed first to keep stray
    // stack bytes out of the reply.
    char path[sizeof(CTRL_PACKET__PATH)] = {};
    g_Config.GetStoragePath(MEDIA_LOCATION__GENERAL_STORAGE, 0, path);
    path[sizeof(path) - 1] = 0;
    request.network.Send(RESPONSE__DEVICE_GENERAL_STORAGE_PATH, path, sizeof(path));
    return true;
}

bool GetGeneralStoragePathList(const NodeRequest& request)
{
    constexpr uint32_t kPathSize = sizeof(CTRL_PACKET__PATH);
    // The storage appends two characters to the base path in place.
    char base[kPathSize + 8] = {};
    std::memcpy(base, request.body, kPathSize);
    // The string is now at most kPathSize - 1 characters long. With the two appended characters
    // and a terminator it needs kPathSize + 2 bytes, which fits the kPathSize + 8 of the array.
    base[kPathSize - 1] = 0;
    Buffer list(4096);
    uint32_t listSize = 0;
    g_Storage.GetGeneralStoragePathList(base, &list, &listSize);
    request.network.Send(RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST, list.data, list.data ? listSize : 0);
    return true;
}

}  // namespace requests
