// StoragePaths: building the paths of the recording tree and of a device's files in fixed buffers of
// 2,048 bytes. Every builder fails (false, output emptied) rather than cut a path: a cut path names
// another file or directory.
//
// Threads: none of its own; pure functions over the caller's buffers, except DeviceFileExists, which
// only looks at the file system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CaptureDeviceType.h"
#include "sysport/sysport.h"

namespace StoragePaths
{

constexpr size_t Size = 2048;

// The metadata files of the tree's levels and the scene's device map.
inline constexpr char VolumeMeta[] = "volume.meta";
inline constexpr char VolumeMetaOld[] = "artist.meta";  // the volume name of media written by older versions
inline constexpr char RecordMeta[] = "record.meta";
inline constexpr char SceneMeta[] = "scene.meta";
inline constexpr char DeviceMapInfo[] = "DeviceMapInfo.cfgbin";
// Directory-search mask of a level's directories (GUID text form; split so that no "??-" trigraph forms).
inline constexpr char GuidMask[] = "????????"
                                   "-"
                                   "????"
                                   "-"
                                   "????"
                                   "-"
                                   "????"
                                   "-"
                                   "????????????";

// The three files of a device in its scene directory.
enum DEVICE_FILE : uint32_t
{
    DEVICE_FILE__DATA = 0,        // "<scene>/<stem>.data.<id>[.<suffix>]"
    DEVICE_FILE__TIMESTAMPS = 1,  // "<scene>/<stem>.ts.<id>"
    DEVICE_FILE__METADATA = 2,    // "<scene>/<stem>.meta.<id>"
};

// out = first + second (no separator added).
bool Join(char* out, const char* first, const char* second);
// out = directory + "/" + name.
bool JoinName(char* out, const char* directory, const char* name);
// Appends '/' unless the path ends in one.
bool AppendSeparator(char* path);
// base (ending in '/') followed by the text form of each GUID given, '/' between them, no final '/'.
bool MediaPath(char* out, const char* base, const GUID* media, const GUID* recording, const GUID* scene);
// A device file in a scene directory; the suffix (data file only) may be null or empty.
bool DeviceFile(char* out, const char* scene, DEVICE_FILE file, CAPTURE_DEVICE_TYPE type, uint32_t globalID,
                const char* suffix);
// Whether the device's metadata file is in the scene directory (a read-only look).
bool DeviceFileExists(const char* scene, CAPTURE_DEVICE_TYPE type, uint32_t globalID);

// The lower-case stem of a device type ("camera", "sensor") and its capitalised word ("Camera").
const char* Stem(CAPTURE_DEVICE_TYPE type);
const char* TypeWord(CAPTURE_DEVICE_TYPE type);

// The part after the last '/'.
const char* LastComponent(const char* path);
// A name made of dots only ("." and "..", but also "...").
bool IsOnlyDots(const char* name);
// A name in the text form of a GUID: 8-4-4-4-12 hexadecimal digits.
bool IsGuidName(const char* name);

}  // namespace StoragePaths
