// Storage: the media library over the recording tree: the media list (reply 203), the media
// information (reply 204), renaming, notes and the consistency test that marks broken scenes.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "LogLib/Log.h"
#include "MediaIdGuids.h"
#include "Node/Config/Config.h"
#include "Node/Config/CorrectSlashes.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Storage/DeviceMetadataFile.h"
#include "Node/Storage/Read/StorageRead.h"
#include "Node/Storage/RecordMetadata.h"
#include "Node/Storage/Storage.h"
#include "Node/Storage/StorageFile.h"
#include "Node/Storage/StoragePaths.h"
#include "storio/storio.h"
#include "sysport/sysport.h"

namespace
{

constexpr uint32_t kListStartSize = 1u << 20;
constexpr uint32_t kInfoStartSize = 64u << 10;
// The device map goes whole into a reply whose body may not exceed 64 MiB.
constexpr uint64_t kMaxDeviceMapSize = 32ull << 20;
constexpr uint32_t kEmptyDeviceMapSize = sizeof(DEVICE_MAP_BLOCK_HEADER);
constexpr char kNoName[] = "No name";

// A failure of the media library: only logged, reported to the client as a part left out (code 1),
// or as the failure of the request (code 2).
void ReportOrLog(Storage::MediaReport how, const char* format, ...) __attribute__((format(printf, 2, 3)));

void ReportOrLog(Storage::MediaReport how, const char* format, ...)
{
    char message[StoragePaths::Size + 256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof(message), format, arguments);
    va_end(arguments);
    if (how == Storage::MediaReport::Tolerated)
        ReportTolerated("%s", message);
    else if (how == Storage::MediaReport::Failure)
        ReportError(ERROR_CODE__REQUEST_FAILED, "%s", message);
    else
        Log(LOG_LEVEL_ERROR, "%s", message);
}

// Opens the device with the recording reader, which decides what its files hold: false when it
// cannot be read or holds less than its metadata claims. The reason reaches the client as a part
// left out (code 1), or the log. reader: opened as far as it went.
bool ReaderHoldsAll(StorageRead* reader, const MEDIA_ID* id, const ClusterTopology& topology, CAPTURE_DEVICE_TYPE type,
                    uint32_t number, Storage::MediaReport how)
{
    Buffer meta(DeviceMetadataFile::HeaderSize + 128);
    reader->ReportToLogOnly(how == Storage::MediaReport::Log);
    return reader->OpenMedia(id, &topology, type, number, &meta, true) && reader->OpenDataAndTSFiles(true) &&
           !reader->GetDamage()[0];
}

// A device-map block is its 40-byte header and exactly the payload the header announces.
bool DeviceMapBlockIsWhole(const void* block, uint64_t size)
{
    if (!block || size < sizeof(DEVICE_MAP_BLOCK_HEADER))
        return false;
    DEVICE_MAP_BLOCK_HEADER header;
    std::memcpy(&header, block, sizeof(header));
    return size - sizeof(header) == header.payloadSize;
}

bool IsZero(const GUID& guid)
{
    static const GUID kZero{};
    return std::memcmp(&guid, &kZero, sizeof(guid)) == 0;
}

// Name of a level from its fixed field: the field's last byte ends it, an empty one is "No name".
const char* ListedName(char* field, size_t size)
{
    field[size - 1] = 0;
    return field[0] ? field : kNoName;
}

// Reads exactly `size` bytes from the start of a level's metadata file.
bool ReadExactly(const char* path, void* data, uint32_t size)
{
    uint32_t got = 0;
    return StorageFile::ReadStart(path, data, size, &got) && got == size;
}

}  // namespace

// The media-list body in one growing block (doubled whenever more than three quarters are used).
// A failed growth is sticky: every later append does nothing and Ok() stays false.
class Storage::MediaListBlock
{
public:
    ~MediaListBlock() { std::free(m_pData); }

    bool Start()
    {
        m_pData = static_cast<uint8_t*>(std::malloc(kListStartSize));
        m_ullCapacity = m_pData ? kListStartSize : 0;
        m_bOk = m_pData != nullptr;
        return m_bOk;
    }
    bool Ok() const { return m_bOk; }
    uint64_t Used() const { return m_ullUsed; }
    // Drops what follows offset (a parent that ended up without children).
    void Cut(uint64_t offset) { m_ullUsed = offset; }

    void Append(const void* data, uint64_t size)
    {
        if (!Reserve(size))
            return;
        std::memcpy(m_pData + m_ullUsed, data, size);
        m_ullUsed += size;
    }
    void AppendText(const char* text) { Append(text, std::strlen(text) + 1); }
    // By value: the values often are fields of packed records, which must not bind to references.
    template <typename T>
    void AppendValue(T value)
    {
        Append(&value, sizeof(value));
    }

    // A record header at the current end; its total length is set by Close (or here for a leaf).
    uint64_t Header(uint64_t length, const void* key, bool leaf)
    {
        MEDIA_LIST_ENTRY_HEADER header{length, leaf ? length : 0, {}};
        std::memcpy(&header.key, key, sizeof(header.key));
        const uint64_t offset = m_ullUsed;
        AppendValue(header);
        return offset;
    }
    void Terminator()
    {
        MEDIA_LIST_ENTRY_HEADER end{0, 0, {}};
        std::memset(&end.key, 0xFF, sizeof(end.key));
        AppendValue(end);
    }
    // Closes the child list of the record at offset with a terminator and sets its total length.
    void Close(uint64_t offset)
    {
        Terminator();
        if (!m_bOk)
            return;
        const uint64_t total = m_ullUsed - offset;
        std::memcpy(m_pData + offset + offsetof(MEDIA_LIST_ENTRY_HEADER, totalLength), &total, sizeof(total));
    }
    // Closes the record at offset when something was listed under it, else drops it.
    void CloseOrCut(uint64_t offset, bool listed)
    {
        if (listed)
            Close(offset);
        else
            Cut(offset);
    }

    uint8_t* Release()
    {
        uint8_t* data = m_pData;
        m_pData = nullptr;
        return data;
    }

private:
    bool Reserve(uint64_t size)
    {
        if (!m_bOk)
            return false;
        while (m_ullUsed + size > m_ullCapacity / 4 * 3)
        {
            const uint64_t capacity = m_ullCapacity * 2;
            void* grown = capacity < Buffer::MaxCapacity ? std::realloc(m_pData, capacity) : nullptr;
            if (!grown)
            {
                m_bOk = false;
                return false;
            }
            m_pData = static_cast<uint8_t*>(grown);
            m_ullCapacity = capacity;
        }
        return true;
    }

    uint8_t* m_pData = nullptr;
    uint64_t m_ullCapacity = 0;
    uint64_t m_ullUsed = 0;
    bool m_bOk = false;
};

bool Storage::FirstDiskDirectory(MEDIA_LOCATION location, char* out)
{
    if (m_Locations[location].pathCount == 0)
        return false;
    std::memcpy(out, m_Locations[location].paths[0], PathSize);
    const size_t length = std::strlen(out);
    if (length > 1 && out[length - 1] == '/')
        out[length - 1] = 0;
    return true;
}

void Storage::ForEachLevel(const char* directory, const std::function<void(const GUID&)>& visit)
{
    char pattern[StoragePaths::Size];
    char name[StoragePaths::Size];
    bool isDirectory = false;
    if (!StoragePaths::JoinName(pattern, directory, StoragePaths::GuidMask))
        return;
    void* search = strgFindFileFirst(pattern, name, sizeof(name), &isDirectory, nullptr);
    for (bool more = search != nullptr; more;
         more = strgFindFileNext(search, name, sizeof(name), &isDirectory, nullptr))
    {
        GUID guid{};
        if (isDirectory && Storage::GuidFromString(name, &guid) == 11)
            visit(guid);
    }
    if (search)
        strgFindFileClose(search);
}

int Storage::GuidFromString(const char* text, GUID* out)
{
    if (!out)
        return 0;
    GUID guid{};
    const int fields =
        text ? std::sscanf(text, "%08x-%04hx-%04hx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx", &guid.Data1,
                           &guid.Data2, &guid.Data3, &guid.Data4[0], &guid.Data4[1], &guid.Data4[2], &guid.Data4[3],
                           &guid.Data4[4], &guid.Data4[5], &guid.Data4[6], &guid.Data4[7])
             : 0;
    *out = fields == 11 ? guid : GUID{};
    return fields > 0 ? fields : 0;
}

// ---------------------------------------------------------------------------------------------------
// Media list
// ---------------------------------------------------------------------------------------------------

bool Storage::Media_GetList(MEDIA_LOCATION location, uint8_t** out, uint32_t* size)
{
    if (out)
        *out = nullptr;
    if (size)
        *size = 0;
    if (!out || !size)
        return false;
    const GENERAL_STATE state = g_pStatus ? g_pStatus->GetState() : IDLE;
    if (state != IDLE && state != PREVIEW && state != PLAYBACK && state != EXPORT)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot get media list - busy");
        return false;
    }
    if (location > MEDIA_LOCATION__GENERAL_STORAGE)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Invalid media location");
        return false;
    }

    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    MediaListBlock block;
    if (block.Start())
    {
        UpdateStorageFreeSpace(location);
        const STORAGE_SUMMARY summary =
            g_pStatus ? g_pStatus->GetSummary(location) : STORAGE_SUMMARY{location, 1.0f, 0.0f};
        block.AppendValue(summary);
    }

    // The tree is the same on every disk of a location: the first one is listed; the consistency
    // test looks at the device files on the others.
    char directory[PathSize];
    if (block.Ok() && FirstDiskDirectory(location, directory))
    {
        uint8_t key[16] = {};
        std::memcpy(key, &location, sizeof(uint32_t));
        const uint64_t locationRecord = block.Header(sizeof(MEDIA_LIST_ENTRY_HEADER), key, false);
        bool anyMedia = false;
        ForEachLevel(directory, [&](const GUID& media) {
            if (ListMedia(&block, location, media))
                anyMedia = true;
        });
        block.CloseOrCut(locationRecord, anyMedia);
    }
    block.Terminator();

    if (!block.Ok())
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Out of memory on media enumeration");
        return false;
    }
    *size = static_cast<uint32_t>(block.Used());
    *out = block.Release();
    return true;
}

bool Storage::ListMedia(MediaListBlock* block, MEDIA_LOCATION location, const GUID& media)
{
    char path[PathSize];
    char file[PathSize];
    VOLUME_METADATA volume{};
    if (!GetMediaPath(path, location, &media, nullptr, nullptr, 0) ||
        !StoragePaths::JoinName(file, path, StoragePaths::VolumeMeta))
        return false;
    uint32_t got = 0;
    // Media written by older versions keep their name in artist.meta.
    if (!StorageFile::ReadStart(file, &volume, sizeof(volume), &got) &&
        StoragePaths::JoinName(file, path, StoragePaths::VolumeMetaOld))
        StorageFile::ReadStart(file, &volume, sizeof(volume), &got);
    if (got != sizeof(volume))
    {
        ReportOrLog(MediaReport::Tolerated, "Media %s is not listed: its name file %s cannot be read whole", path,
                    file);
        return false;
    }
    const char* mediaName = ListedName(volume.Name, sizeof(volume.Name));
    const uint64_t mediaRecord =
        block->Header(sizeof(MEDIA_LIST_ENTRY_HEADER) + std::strlen(mediaName) + 1, &media, false);
    block->AppendText(mediaName);
    bool anyRecording = false;
    ForEachLevel(path, [&](const GUID& recording) {
        if (ListRecording(block, location, media, recording))
            anyRecording = true;
    });
    block->CloseOrCut(mediaRecord, anyRecording);
    return anyRecording;
}

bool Storage::ListRecording(MediaListBlock* block, MEDIA_LOCATION location, const GUID& media, const GUID& recording)
{
    char recordingPath[PathSize];
    char recordFile[PathSize];
    uint8_t image[RecordMetadata::MinimumSize];
    if (!GetMediaPath(recordingPath, location, &media, &recording, nullptr, 0) ||
        !StoragePaths::JoinName(recordFile, recordingPath, StoragePaths::RecordMeta))
        return false;
    if (!ReadExactly(recordFile, image, sizeof(image)))
    {
        ReportOrLog(MediaReport::Tolerated, "Recording %s is not listed: %s holds less than one device type",
                    recordingPath, recordFile);
        return false;
    }
    RECORD_METADATA head;
    std::memcpy(&head, image, sizeof(head));
    const char* recordingName = ListedName(head.Name, sizeof(head.Name));
    const uint64_t recordingRecord = block->Header(sizeof(MEDIA_LIST_ENTRY_HEADER) + sizeof(uint32_t) +
                                                       std::strlen(recordingName) + 1 + sizeof(head.Created),
                                                   &recording, false);
    block->AppendValue(head.NodeCount);
    block->AppendText(recordingName);
    block->AppendValue(head.Created);
    bool anyScene = false;
    ForEachLevel(recordingPath, [&](const GUID& scene) {
        ListScene(block, location, media, recording, scene);
        anyScene = true;
    });
    block->CloseOrCut(recordingRecord, anyScene);
    return anyScene;
}

void Storage::ListScene(MediaListBlock* block, MEDIA_LOCATION location, const GUID& media, const GUID& recording,
                        const GUID& scene)
{
    char scenePath[PathSize];
    char sceneFile[PathSize];
    SCENE_METADATA metadata{};
    uint32_t flags = 0;
    if (!GetMediaPath(scenePath, location, &media, &recording, &scene, 0) ||
        !StoragePaths::JoinName(sceneFile, scenePath, StoragePaths::SceneMeta) ||
        !ReadExactly(sceneFile, &metadata, sizeof(metadata)))
    {
        std::memset(&metadata, 0, sizeof(metadata));
        flags |= MEDIA_LIST_SCENE_DAMAGED;
    }
    // The client hears why a scene is listed as damaged; it lists the time its frames that can be
    // played take, not the time recorded.
    const MEDIA_ID id{location, media, recording, scene};
    uint64_t heldDuration = 0;
    if (!CheckConsistency(&id, MediaReport::Tolerated, &heldDuration))
    {
        flags |= MEDIA_LIST_SCENE_DAMAGED;
        metadata.DurationMicroseconds = heldDuration;
    }
    const char* sceneName = ListedName(metadata.Name, sizeof(metadata.Name));
    metadata.Notes[sizeof(metadata.Notes) - 1] = 0;
    const uint64_t length = sizeof(MEDIA_LIST_ENTRY_HEADER) + sizeof(flags) + std::strlen(sceneName) + 1 +
                            sizeof(metadata.Created) + sizeof(metadata.DurationMicroseconds) +
                            std::strlen(metadata.Notes) + 1;
    block->Header(length, &scene, true);
    block->AppendValue(flags);
    block->AppendText(sceneName);
    block->AppendValue(metadata.Created);
    block->AppendValue(metadata.DurationMicroseconds);
    block->AppendText(metadata.Notes);
}

// ---------------------------------------------------------------------------------------------------
// Media information
// ---------------------------------------------------------------------------------------------------

bool Storage::Media_GetInfo(const MEDIA_ID* id, Buffer** info, uint32_t* size, ClusterTopology** topology)
{
    return GetInfo(id, info, size, topology, true);
}

std::unique_ptr<ClusterTopology> Storage::ReadRecordedTopology(const MEDIA_ID* id, MediaReport report)
{
    char directory[PathSize];
    char file[PathSize] = {};
    const MediaIdGuids ids(*id);  // pointers into the packed record could be misaligned
    if (!GetMediaPath(directory, static_cast<MEDIA_LOCATION>(id->location), &ids.media, &ids.recording, nullptr, 0) ||
        !StoragePaths::JoinName(file, directory, StoragePaths::RecordMeta))
    {
        ReportOrLog(report, "Cannot open recording metadata file %s (%u)", file[0] ? file : "(no storage path)",
                    static_cast<unsigned>(ENOENT));
        return nullptr;
    }
    void* block = nullptr;
    uint64_t size = 0;
    switch (StorageFile::ReadFileStart(file, RecordMetadata::MaximumSize, &block, &size))
    {
    case StorageFile::READ_STEP__DONE: break;
    case StorageFile::READ_STEP__OPEN:
        ReportOrLog(report, "Cannot open recording metadata file %s (%u)", file, OS_GetLastError());
        return nullptr;
    case StorageFile::READ_STEP__SIZE:
        ReportOrLog(report, "Cannot get recording metadata file size %s (%u)", file, OS_GetLastError());
        return nullptr;
    default:
        ReportOrLog(report, "Cannot read recording metadata file %s (%u)", file, OS_GetLastError());
        return nullptr;
    }
    // More than the most a layout needs is never read; the layout itself is checked against what was.
    const uint64_t read = size < RecordMetadata::MaximumSize ? size : RecordMetadata::MaximumSize;
    std::unique_ptr<ClusterTopology> topology = RecordMetadata::ReadTopology(block, read);
    std::free(block);
    if (!topology)
        ReportOrLog(report, "Invalid recording metadata %s (%u)", file, static_cast<unsigned>(EINVAL));
    return topology;
}

bool Storage::ForEachListedDevice(const MEDIA_ID* id, const ClusterTopology& topology,
                                  const std::function<bool(CAPTURE_DEVICE_TYPE, uint32_t, const char*)>& visit)
{
    const uint32_t node = g_Config.GetLocalNodeID();
    if (node == 0 || node > topology.GetNodeCount())
        return true;
    // A one-node configuration reading the general storage sees the whole cluster's uploads there.
    const bool wholeCluster = id->location == MEDIA_LOCATION__GENERAL_STORAGE && g_Config.GetNodeCount() == 1;
    const uint32_t types = static_cast<uint32_t>(topology.GetDeviceTypeCount());
    for (uint32_t t = 0; t < types && t < CAPTURE_DEVICE_TYPE__COUNT; ++t)
    {
        const auto type = static_cast<CAPTURE_DEVICE_TYPE>(t);
        const uint32_t count = topology.GetDeviceCount(t, wholeCluster ? 0 : node);
        const uint32_t first = wholeCluster ? 1 : topology.GetFirstDeviceID(t, node);
        for (uint32_t number = first; first != ClusterTopology::NoID && number - first < count; ++number)
        {
            char scene[PathSize];
            const MediaIdGuids ids(*id);  // pointers into the packed record could be misaligned
            if (!GetMediaPath_RecordedConfig(scene, static_cast<MEDIA_LOCATION>(id->location), &ids.media,
                                             &ids.recording, &ids.scene, type, number, &topology))
                scene[0] = 0;
            if (!visit(type, number, scene))
                return false;
        }
    }
    return true;
}

bool Storage::ClientPath(const char* directory, char* out)
{
    char path[PathSize];
    std::memcpy(path, directory, std::strlen(directory) + 1);
    CorrectSlashes(path);
    const STORAGE_LOCAL_CLIENT_SOURCE localClient = m_LocalClientSource.load();
    if (g_Config.GetNodeCount() < 2 && localClient && localClient())
    {
        std::memcpy(out, path, std::strlen(path) + 1);
        return true;
    }
    // Other machines reach the directory through this machine: "//<machine>/<path>". The path is
    // normalised first, so that the leading "//" stays.
    char machine[PathSize];
    GetMachineName(machine, PathSize - 2);
    const int length = std::snprintf(out, PathSize, "//%s%s%s", machine, path[0] == '/' ? "" : "/", path);
    if (length < 0 || length >= static_cast<int>(PathSize))
    {
        out[0] = 0;
        return false;
    }
    return true;
}

bool Storage::AppendDevices(const MEDIA_ID* id, const ClusterTopology& topology, Buffer* info, uint64_t* used,
                            uint32_t* count, MediaReport parts)
{
    // A device whose metadata cannot be read is left out; the others are listed, and the client
    // hears why (a tolerated failure).
    return ForEachListedDevice(id, topology, [&](CAPTURE_DEVICE_TYPE type, uint32_t number, const char* scene) {
        char file[PathSize] = {};
        if (!StoragePaths::DeviceFile(file, scene, StoragePaths::DEVICE_FILE__METADATA, type, number, nullptr))
        {
            ReportOrLog(parts, "Cannot open %s metadata file %s (%u): %s", StoragePaths::Stem(type), file,
                        static_cast<unsigned>(ENOENT), std::strerror(ENOENT));
            return true;
        }
        const uint64_t entry = *used;
        const uint64_t headerAt = entry + 2 * sizeof(int32_t);
        const DeviceMetadataFile::READ_RESULT read = DeviceMetadataFile::Read(file, info, headerAt, nullptr);
        if (read != DeviceMetadataFile::READ__OK)
        {
            const uint32_t error = OS_GetLastError();
            ReportOrLog(parts,
                        read == DeviceMetadataFile::READ__NOT_OPENED ? "Cannot open %s metadata file %s (%u): %s"
                                                                     : "Cannot read %s metadata file %s (%u): %s",
                        StoragePaths::Stem(type), file, error, std::strerror(static_cast<int>(error)));
            return true;
        }
        uint32_t tail = 0;
        std::memcpy(&tail, info->data + headerAt + offsetof(DEVICE_METADATA_HEADER, TailLength), sizeof(tail));
        // The frame count is what the reader finds in the files (none when it cannot read them), the
        // count that playback and export deliver.
        StorageRead reader;
        ReaderHoldsAll(&reader, id, topology, type, number, parts);
        const DEVICE_METADATA_HEADER& held = reader.GetHeader();
        const uint64_t frames = reader.GetFrameCount();
        std::memcpy(info->data + headerAt + offsetof(DEVICE_METADATA_HEADER, Frames), &frames, sizeof(frames));
        if (frames)
        {
            std::memcpy(info->data + headerAt + offsetof(DEVICE_METADATA_HEADER, FirstTimestamp), &held.FirstTimestamp,
                        sizeof(held.FirstTimestamp));
            std::memcpy(info->data + headerAt + offsetof(DEVICE_METADATA_HEADER, LastTimestamp), &held.LastTimestamp,
                        sizeof(held.LastTimestamp));
        }
        char client[PathSize];
        if (!ClientPath(scene, client))
        {
            Log(LOG_LEVEL_ERROR, "Media path of %s %u is too long: %s", StoragePaths::Stem(type), number, scene);
            return false;
        }
        const uint64_t pathAt = headerAt + DeviceMetadataFile::HeaderSize + tail;
        const uint64_t pathBytes = std::strlen(client) + 1;
        if (!info->Grow(pathAt + pathBytes))
        {
            Log(LOG_LEVEL_ERROR, "Out of memory reading media information");
            return false;
        }
        const int32_t fields[2] = {static_cast<int32_t>(type), static_cast<int32_t>(number)};
        std::memcpy(info->data + entry, fields, sizeof(fields));
        std::memcpy(info->data + pathAt, client, pathBytes);
        *used = pathAt + pathBytes;
        ++*count;
        return true;
    });
}

bool Storage::GetInfo(const MEDIA_ID* id, Buffer** info, uint32_t* size, ClusterTopology** topology, bool report)
{
    if (info)
        *info = nullptr;
    if (size)
        *size = 0;
    if (topology)
        *topology = nullptr;
    if (!id)
        return false;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    std::unique_ptr<ClusterTopology> recorded =
        ReadRecordedTopology(id, report ? MediaReport::Failure : MediaReport::Log);
    const MediaReport parts = report ? MediaReport::Tolerated : MediaReport::Log;
    if (!recorded)
        return false;

    if (info)
    {
        std::unique_ptr<Buffer> body(new (std::nothrow) Buffer(kInfoStartSize));
        uint64_t used = sizeof(uint32_t);
        uint32_t count = 0;
        if (!body || !body->Grow(used) || !AppendDevices(id, *recorded, body.get(), &used, &count, parts))
            return false;
        std::memcpy(body->data, &count, sizeof(count));
        if (count)
        {
            // The scene's device map as stored with the recording (first disk), or an empty block.
            char directory[PathSize];
            char file[PathSize];
            void* map = nullptr;
            uint64_t mapSize = 0;
            StorageFile::READ_STEP step = StorageFile::READ_STEP__OPEN;
            const MediaIdGuids ids(*id);  // pointers into the packed record could be misaligned
            if (GetMediaPath(directory, static_cast<MEDIA_LOCATION>(id->location), &ids.media, &ids.recording,
                             &ids.scene, 0) &&
                StoragePaths::JoinName(file, directory, StoragePaths::DeviceMapInfo))
            {
                step = StorageFile::ReadFileStart(file, kMaxDeviceMapSize, &map, &mapSize);
                if (step == StorageFile::READ_STEP__DONE && mapSize > kMaxDeviceMapSize)
                {
                    OS_SetLastError(EFBIG);
                    step = StorageFile::READ_STEP__READ;
                }
                if (step == StorageFile::READ_STEP__READ || step == StorageFile::READ_STEP__ALLOCATE)
                    ReportOrLog(parts, "Cannot read device map file %s (%u): %s", file, OS_GetLastError(),
                                std::strerror(static_cast<int>(OS_GetLastError())));
                // The client reads the block by its header: a block that does not describe itself
                // would make the whole reply unreadable.
                if (step == StorageFile::READ_STEP__DONE && !DeviceMapBlockIsWhole(map, mapSize))
                {
                    ReportOrLog(parts, "Device map file %s is damaged (%llu bytes): not sent", file,
                                static_cast<unsigned long long>(mapSize));
                    step = StorageFile::READ_STEP__READ;
                }
            }
            const bool whole = step == StorageFile::READ_STEP__DONE;
            const uint64_t bytes = whole ? mapSize : kEmptyDeviceMapSize;
            const bool grown = body->Grow(used + bytes);
            if (grown && whole)
                std::memcpy(body->data + used, map, mapSize);
            else if (grown)
                std::memset(body->data + used, 0, bytes);
            std::free(map);
            if (!grown)
                return false;
            used += bytes;
        }
        if (size)
            *size = static_cast<uint32_t>(used);
        *info = body.release();
    }
    if (topology)
        *topology = recorded.release();
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Renaming and notes
// ---------------------------------------------------------------------------------------------------

bool Storage::WriteLevelField(const MEDIA_ID* id, bool sceneOnly, uint64_t offset, const void* data, uint32_t size)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    if (id->location > MEDIA_LOCATION__GENERAL_STORAGE)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Invalid media location");
        return false;
    }
    const MEDIA_LOCATION location = static_cast<MEDIA_LOCATION>(id->location);
    // The deepest level the ID names: its scene, else its recording, else its media.
    const MediaIdGuids ids(*id);  // pointers into the packed record could be misaligned
    const bool scene = sceneOnly || !IsZero(ids.scene);
    const bool recording = scene || !IsZero(ids.recording);
    const char* name = scene       ? StoragePaths::SceneMeta
                       : recording ? StoragePaths::RecordMeta
                                   : StoragePaths::VolumeMeta;
    bool written = true;
    // Every disk is tried: one disk lacking the file must not leave the others unchanged.
    for (uint32_t disk = 0; disk < m_Locations[location].pathCount; ++disk)
    {
        char directory[PathSize];
        char file[PathSize] = {};
        void* handle = nullptr;
        if (GetMediaPath(directory, location, &ids.media, recording ? &ids.recording : nullptr,
                         scene ? &ids.scene : nullptr, disk) &&
            StoragePaths::JoinName(file, directory, name))
            handle = strgOpenFileForWrite(file, STRG_OPEN_EXISTING, false);
        if (!handle)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Media file %s is missing (%u)", file, OS_GetLastError());
            written = false;
            continue;
        }
        if (!StorageFile::Seek(handle, offset))
        {
            const uint32_t error = OS_GetLastError();
            strgCloseFile(handle, false);
            ReportError(ERROR_CODE__REQUEST_FAILED, "Media file %s is corrupted (%u)", file, error);
            written = false;
            continue;
        }
        const bool complete = StorageFile::WriteAll(handle, data, size);
        const uint32_t error = OS_GetLastError();
        if (!strgCloseFile(handle, true) || !complete)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot update media file %s (%u)", file,
                        complete ? OS_GetLastError() : error);
            written = false;
        }
    }
    return written;
}

bool Storage::Media_Rename(const MEDIA_ID* id, const char* name)
{
    if (!id || !name)
        return false;
    if (!name[0])
    {
        // Refused: an empty field reads back as "No name", which is no name the user gave.
        ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot rename - the name is empty");
        return false;
    }
    // The name and its NUL; the stored field's bytes after them stay as they are.
    char field[sizeof(VOLUME_METADATA::Name)] = {};
    const size_t length = strnlen(name, sizeof(field) - 1);
    std::memcpy(field, name, length);
    return WriteLevelField(id, false, 0, field, static_cast<uint32_t>(length + 1));
}

bool Storage::Media_SetNotes(const MEDIA_ID* id, const char* notes)
{
    if (!id || !notes)
        return false;
    char field[sizeof(SCENE_METADATA::Notes)] = {};
    std::strncpy(field, notes, sizeof(field) - 1);
    return WriteLevelField(id, true, offsetof(SCENE_METADATA, Notes), field, sizeof(field));
}

// ---------------------------------------------------------------------------------------------------
// Consistency
// ---------------------------------------------------------------------------------------------------

bool Storage::Media_CheckConsistency(const MEDIA_ID* id)
{
    return CheckConsistency(id, MediaReport::Log);
}

bool Storage::CheckConsistency(const MEDIA_ID* id, MediaReport report, uint64_t* heldDuration)
{
    uint64_t held = 0;
    if (!heldDuration)
        heldDuration = &held;
    *heldDuration = 0;
    if (!id || id->location > MEDIA_LOCATION__GENERAL_STORAGE)
        return false;
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    const MEDIA_LOCATION location = static_cast<MEDIA_LOCATION>(id->location);
    char directory[PathSize];
    char file[PathSize] = {};

    // A damaged level file fails the test; the devices are read all the same when the recorded
    // topology names them, since their frames are what playback delivers and the duration counts.
    bool consistent = true;
    VOLUME_METADATA volume;
    uint32_t got = 0;
    const MediaIdGuids ids(*id);  // pointers into the packed record could be misaligned
    if (GetMediaPath(directory, location, &ids.media, nullptr, nullptr, 0) &&
        StoragePaths::JoinName(file, directory, StoragePaths::VolumeMeta) &&
        !StorageFile::ReadStart(file, &volume, sizeof(volume), &got) &&
        StoragePaths::JoinName(file, directory, StoragePaths::VolumeMetaOld))
        StorageFile::ReadStart(file, &volume, sizeof(volume), &got);
    if (got != sizeof(volume))
    {
        ReportOrLog(report, "Media file %s is corrupted (%u)", file, OS_GetLastError());
        consistent = false;
    }

    const std::unique_ptr<ClusterTopology> topology = ReadRecordedTopology(id, report);
    if (!topology)
        return false;

    SCENE_METADATA scene;
    file[0] = 0;
    if (!GetMediaPath(directory, location, &ids.media, &ids.recording, &ids.scene, 0) ||
        !StoragePaths::JoinName(file, directory, StoragePaths::SceneMeta) ||
        !StorageFile::ReadStart(file, &scene, sizeof(scene), &got))
    {
        ReportOrLog(report, "Cannot open media file %s (%u)", file, OS_GetLastError());
        consistent = false;
    }
    else if (got != sizeof(scene))
    {
        ReportOrLog(report, "Media file %s is corrupted", file);
        consistent = false;
    }
    // No duration: the recording was never finished. The node's start repairs such recordings; one
    // that it could not repair then (or that came later) is tried here.
    else if (scene.DurationMicroseconds == 0 && !RepairScene(id))
    {
        ReportOrLog(report, "Media %s is corrupted", directory);
        consistent = false;
    }
    return CheckDevicesConsistency(id, *topology, report, heldDuration) && consistent;
}

bool Storage::CheckDevicesConsistency(const MEDIA_ID* id, const ClusterTopology& topology, MediaReport report,
                                      uint64_t* heldDuration)
{
    Buffer metadata(DeviceMetadataFile::HeaderSize + 128);
    bool consistent = true;
    // Every device is read, also after one failed: each adds the time of the frames it holds.
    ForEachListedDevice(id, topology, [&](CAPTURE_DEVICE_TYPE type, uint32_t number, const char* scene) {
        const bool readable = CheckDeviceFiles(&metadata, scene, type, number, report);
        // What the reader finds in the timestamp and data files (it says why when that is not all,
        // unless the files said why already).
        StorageRead reader;
        const bool holdsAll = ReaderHoldsAll(&reader, id, topology, type, number, readable ? report : MediaReport::Log);
        *heldDuration = std::max(*heldDuration, reader.GetDurationMicroseconds());
        consistent = consistent && readable && holdsAll;
        return true;
    });
    return consistent;
}

bool Storage::CheckDeviceFiles(Buffer* metadata, const char* scene, CAPTURE_DEVICE_TYPE type, uint32_t number,
                               MediaReport report)
{
    char file[PathSize] = {};
    if (!StoragePaths::DeviceFile(file, scene, StoragePaths::DEVICE_FILE__METADATA, type, number, nullptr))
    {
        ReportOrLog(report, "Cannot open media file %s (%u)", file, static_cast<unsigned>(ENOENT));
        return false;
    }
    uint64_t fileSize = 0;
    switch (DeviceMetadataFile::Read(file, metadata, 0, &fileSize))
    {
    case DeviceMetadataFile::READ__OK: break;
    case DeviceMetadataFile::READ__NOT_OPENED:
        ReportOrLog(report, "Cannot open media file %s (%u)", file, OS_GetLastError());
        return false;
    case DeviceMetadataFile::READ__BAD_TAIL: ReportOrLog(report, "Metadata file %s is corrupted", file); return false;
    default: ReportOrLog(report, "Media file %s is corrupted", file); return false;
    }
    DEVICE_METADATA_HEADER header;
    std::memcpy(&header, metadata->data, sizeof(header));
    DeviceMetadataFile::Interpret(&header);
    if (fileSize != DeviceMetadataFile::HeaderSize + static_cast<uint64_t>(header.TailLength) ||
        !DeviceMetadataFile::SuffixIsPlain(header))
    {
        ReportOrLog(report, "Media file %s is corrupted", file);
        return false;
    }

    if (!StoragePaths::DeviceFile(file, scene, StoragePaths::DEVICE_FILE__DATA, type, number, header.DataFileSuffix))
    {
        ReportOrLog(report, "Cannot open media file %s (%u)", file, static_cast<unsigned>(ENAMETOOLONG));
        return false;
    }
    void* data = strgOpenFileForRead(file, false);
    if (!data)
    {
        ReportOrLog(report, "Cannot open media file %s (%u)", file, OS_GetLastError());
        return false;
    }
    uint64_t dataSize = 0;
    const bool measured = strgGetFileSize(data, &dataSize);
    strgCloseFile(data, false);
    if (!measured)
    {
        ReportOrLog(report, "Media file %s is corrupted", file);
        return false;
    }
    // Whether the data file holds the frames the metadata counts is the recording reader's to tell.
    return true;
}
