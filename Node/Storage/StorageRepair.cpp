// Storage: recordings that were never finished (the node killed or the machine down while it
// recorded) are completed from what reached the disk, at the node's start and, at the latest, when
// the consistency test meets them. A scene without duration is such a recording.
#include <algorithm>
#include <cstring>

#include "LogLib/Log.h"
#include "MediaIdGuids.h"
#include "Node/Config/Config.h"
#include "Node/Globals.h"
#include "Node/Storage/Storage.h"
#include "Node/Storage/StorageFile.h"
#include "Node/Storage/StoragePaths.h"
#include "Node/Storage/Write/RecordingRepair.h"

namespace
{

bool SameScene(const MEDIA_ID& a, const MEDIA_ID& b)
{
    return a.location == b.location && std::memcmp(&a.media, &b.media, sizeof(GUID)) == 0 &&
           std::memcmp(&a.recording, &b.recording, sizeof(GUID)) == 0 &&
           std::memcmp(&a.scene, &b.scene, sizeof(GUID)) == 0;
}

}  // namespace

void Storage::RepairUnfinishedRecordings()
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    char root[PathSize];
    if (!FirstDiskDirectory(MEDIA_LOCATION__RECORDING_STORAGE, root))
        return;

    // The tree is the same on every disk: the first one names the scenes.
    ForEachLevel(root, [&](const GUID& media) {
        char mediaPath[PathSize];
        if (!GetMediaPath(mediaPath, MEDIA_LOCATION__RECORDING_STORAGE, &media, nullptr, nullptr, 0))
            return;
        ForEachLevel(mediaPath, [&](const GUID& recording) {
            char recordingPath[PathSize];
            if (!GetMediaPath(recordingPath, MEDIA_LOCATION__RECORDING_STORAGE, &media, &recording, nullptr, 0))
                return;
            ForEachLevel(recordingPath, [&](const GUID& scene) {
                char scenePath[PathSize];
                char file[PathSize];
                SCENE_METADATA metadata;
                uint32_t got = 0;
                if (!GetMediaPath(scenePath, MEDIA_LOCATION__RECORDING_STORAGE, &media, &recording, &scene, 0) ||
                    !StoragePaths::JoinName(file, scenePath, StoragePaths::SceneMeta) ||
                    !StorageFile::ReadStart(file, &metadata, sizeof(metadata), &got) || got != sizeof(metadata) ||
                    metadata.DurationMicroseconds != 0)
                    return;
                const MEDIA_ID id{MEDIA_LOCATION__RECORDING_STORAGE, media, recording, scene};
                RepairScene(&id);
            });
        });
    });
}

bool Storage::RepairScene(const MEDIA_ID* id)
{
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    // Only this node's own disks, and never under a recording that runs.
    if (id->location != MEDIA_LOCATION__RECORDING_STORAGE || (g_pStatus && g_pStatus->GetState() == RECORDING))
        return false;
    for (const MEDIA_ID& known : m_UnrepairableScenes)
        if (SameScene(known, *id))
            return false;
    const std::unique_ptr<ClusterTopology> topology = ReadRecordedTopology(id, MediaReport::Log);
    if (!topology)
        return false;

    char directory[PathSize] = {};
    const MediaIdGuids ids(*id);  // pointers into the packed record could be misaligned
    GetMediaPath(directory, MEDIA_LOCATION__RECORDING_STORAGE, &ids.media, &ids.recording, &ids.scene, 0);
    bool whole = true;
    uint64_t duration = 0;
    uint32_t devices = 0;
    ForEachListedDevice(id, *topology, [&](CAPTURE_DEVICE_TYPE type, uint32_t number, const char* scene) {
        ++devices;
        RecordingRepair::DEVICE_RESULT result;
        switch (RecordingRepair::RepairDevice(scene, type, number, &result))
        {
        case RecordingRepair::RESULT__REPAIRED:
            Log(LOG_LEVEL_INFO, "%s %u: Recording %s was not finished: repaired, %llu frames kept",
                StoragePaths::TypeWord(type), number, directory, static_cast<unsigned long long>(result.frames));
            break;
        case RecordingRepair::RESULT__FINISHED: break;
        default:
            Log(LOG_LEVEL_ERROR, "%s %u: Recording %s was not finished and cannot be repaired: %s",
                StoragePaths::TypeWord(type), number, directory, result.reason);
            whole = false;
            break;
        }
        duration = std::max(duration, result.durationMicroseconds);
        return true;
    });
    // Without a device of this node there is nothing that the scene's duration could come from.
    if (!whole || devices == 0)
    {
        m_UnrepairableScenes.push_back(*id);
        return false;
    }
    // A duration of 0 marks a recording that was never finished: a single frame still lasts 1 us.
    duration = std::max<uint64_t>(duration, 1);
    if (!WriteSceneDuration(&ids.media, &ids.recording, &ids.scene, duration, false))
    {
        m_UnrepairableScenes.push_back(*id);
        return false;
    }
    Log(LOG_LEVEL_INFO, "Recording %s was not finished: its duration is now %llu us", directory,
        static_cast<unsigned long long>(duration));
    return true;
}
