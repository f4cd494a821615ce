// Configuration file library: reads and writes the text configuration files of one machine
// (global.cfg, local[N].cfg, camera[N].cfg, sensor[N].cfg, their emulator variants and the
// opaque DeviceMapInfo.cfgbin) in <program data>/Velt/Config/Server/, and keeps one in-memory
// image of each for the life of the process.
//
// Loaders return 2 (loaded and valid), 1 (loaded, problems logged, image usable) or 0 (failed,
// image must not be used); every problem is logged at level 2 with a message that begins
// "Config: ". Savers return 1 for success and 0 for failure (errno then tells why). Every file
// is written to a temporary name, flushed to disk and renamed over the old one, so a crash or
// a failed save leaves the previous file whole.
//
// Threads: none. The library keeps process-wide state without locks: all loads and saves of a
// program run on one thread at a time, and readers of the images run after a load finished.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ConfigurationRecords.h"

// Device-information map of one device type: identity hash -> record (name and values; model
// and serial number stay empty in entries read from the file).
using CAPTURE_DEVICE_INFO_MAP = std::map<uint32_t, CAPTURE_DEVICE_INFO>;

// Size of the buffer that ConfigFile_Utils_GetConfigFileLocation fills.
constexpr size_t CONFIG_LOCATION_SIZE = 2048;
// Size of g_MapInfoStub, the empty device map that users take when none is loaded.
constexpr uint32_t CONFIG_MAP_INFO_STUB_SIZE = 40;

// Instance index: 0 for instance numbers below 2, else the instance number. Files of instance
// 2 and up carry the number (local2.cfg, camera2.cfg, sensor2.cfg).
extern uint32_t g_uiConfigIdx;

// Per device type four words of 32 bytes: capitalised singular, lower singular, capitalised
// plural, lower plural ("Camera", "camera", "Cameras", "cameras"; "Sensor", ...). Indexed as
// g_DeviceTypeName[type][word]. Valid at any time (the built-in table outside Init/DeInit).
extern const char (*g_DeviceTypeName)[4][32];
extern const char g_DeviceTypeName_built_in[CAPTURE_DEVICE_TYPE__COUNT][4][32];

// 40 zero bytes: the device map of a node that has none stored.
extern unsigned char g_MapInfoStub[CONFIG_MAP_INFO_STUB_SIZE];

namespace ConfigLib
{
// Device-information maps per device type, filled by ConfigLib_Load_DeviceInfo.
extern CAPTURE_DEVICE_INFO_MAP g_DeviceNameAndPos[CAPTURE_DEVICE_TYPE__COUNT];
// The device map as loaded (allocated with malloc; null and 0 when none).
extern void* pMapInfo;
extern uint32_t uiMapInfoSize;
}  // namespace ConfigLib

// The one rule by which the programs take a configuration: a node starts its subsystems only with
// files whose loads gave a usable result, and a pushed text is stored only when it would give one,
// so that no accepted push leaves files the node then refuses. Usable is 2 alone: a load with
// warnings has left a line or a value out that its writer meant. An unknown key is only noted.
bool ConfigLib_Result_Usable(unsigned result);

// ---- Set-up -------------------------------------------------------------------------------
// Sets the instance index and makes the device-type words; called once before anything else.
void ConfigLib_Init(unsigned instance);
// Frees the device-type words (the built-in table stays readable); the images stay readable.
void ConfigLib_DeInit();

// ---- Line utilities --------------------------------------------------------------------------
// Writes <program data>/Velt/Config/Server/ (with the final "/") into a 2,048-byte buffer.
void ConfigFile_Utils_GetConfigFileLocation(char* buffer);
// Null when the configuration directory can be named; otherwise why not (the program-data path is
// too long for it). The programs ask first and end as for a configuration that cannot be loaded:
// every file they keep lies under that path.
const char* ConfigLib_ProgramDataPathFault();
// Normalises one configuration line in place: a double quote toggles quoted text and is
// removed; quoted bytes are kept as they are; outside quotes bytes 0x21..0x7F are kept and
// lower-cased, every other byte is dropped.
void ConfigFile_Utils_RemoveSpaces(char* line);

// ---- global.cfg ----------------------------------------------------------------------------
unsigned ConfigLib_Load_Global();
// Writes global.cfg from the record (instance index 0 only; other instances write nothing and
// succeed). Refuses names and paths that the file cannot hold.
unsigned ConfigLib_Save_Global(const CONFIGURATION__GLOBAL* record);
CONFIGURATION__GLOBAL* ConfigFile_GetStructPtr_Global();
// Replace global.cfg / local[N].cfg by a whole text pushed by the client, unchanged.
unsigned ConfigLib_File_Save_Global(const char* text);
unsigned ConfigLib_File_Save_Local(const char* text);

// ---- local.cfg / localN.cfg ------------------------------------------------------------------
// Needs global.cfg loaded first: node IDs and device ranges are checked against it.
unsigned ConfigLib_Load_Local();
unsigned ConfigLib_Save_Local(const CONFIGURATION__LOCAL* record);
CONFIGURATION__LOCAL* ConfigFile_GetStructPtr_Local();

// Which file of a two-file save failed.
enum CONFIG_SAVE_FAILURE : uint32_t
{
    CONFIG_SAVE_FAILURE__NONE = 0,
    CONFIG_SAVE_FAILURE__GLOBAL = 1,
    CONFIG_SAVE_FAILURE__LOCAL = 2,
};
// Writes global.cfg (instance index 0 only, as ConfigLib_Save_Global) and local[N].cfg from the
// records as one change: both files are written in full to their temporary names before either
// replaces its predecessor, and when the second cannot replace its predecessor the first file's
// old content is put back, so a failed save leaves both old files. 1 or 0; on failure *failure
// tells which file failed and errno why.
unsigned ConfigLib_Save_GlobalAndLocal(const CONFIGURATION__GLOBAL* global, const CONFIGURATION__LOCAL* local,
                                       CONFIG_SAVE_FAILURE* failure);
// The same change for whole texts pushed by the client, stored unchanged (global.cfg by every
// instance, as ConfigLib_File_Save_Global). A null or empty text leaves its file as it is.
unsigned ConfigLib_File_Save_GlobalAndLocal(const char* globalText, const char* localText,
                                            CONFIG_SAVE_FAILURE* failure);
// The two files that a push replaces, byte for byte, as they stand: global.cfg and local[N].cfg
// (nothing for a file that is not there). False (errno set) when one cannot be read.
bool ConfigLib_File_Read_GlobalAndLocal(std::optional<std::string>* globalText, std::optional<std::string>* localText);
// Puts back files read by ConfigLib_File_Read_GlobalAndLocal, byte for byte, as one change with the
// rules of ConfigLib_File_Save_GlobalAndLocal; a null text leaves its file. 1 or 0 as the savers.
unsigned ConfigLib_File_Restore_GlobalAndLocal(const std::string* globalText, const std::string* localText,
                                               CONFIG_SAVE_FAILURE* failure);

// ---- The undo of a configuration push (ConfigPushUndo[N].cfgbin) ---------------------------
// What the node keeps to undo its last configuration push, one file per instance beside the files it
// puts back, opaque to the library. Written whole through a temporary file as every file: a crash
// leaves the old record or the new one. 1 or 0 (errno tells why).
unsigned ConfigLib_File_Save_PushUndo(const std::string& record);
// The record as stored; nothing when there is none. False (errno set) when it cannot be read.
bool ConfigLib_File_Read_PushUndo(std::optional<std::string>* record);
// Removes the record; 1 also when there was none, else 0 (errno tells why).
unsigned ConfigLib_File_Remove_PushUndo();

// ---- The undos of configuration pushes that the manager owes (ConfigPushUndoOwed.cfgbin) ------
// The manager's record beside global.cfg, opaque to the library, with the same rules as the node's
// record above; one file, whatever the instance number.
unsigned ConfigLib_File_Save_OwedUndos(const std::string& record);
bool ConfigLib_File_Read_OwedUndos(std::optional<std::string>* record);
unsigned ConfigLib_File_Remove_OwedUndos();

// ---- Pushed texts ----------------------------------------------------------------------------
// What a configuration text sets for the keys that decide where it belongs and what it makes a
// program load, read with the line rules of the files (normalised lines, key patterns, line
// limits). Every line counts, inside a section or not, so that a text is judged by everything it
// could make a program load. A text pushed by the client is checked with these values before it is
// stored.
struct CONFIG_TEXT_VALUES
{
    std::vector<std::string> clusterNames;  // ClusterName values, each cut to 63 characters, in order
    std::vector<uint32_t> nodeIDs;          // NodeID values
    // CameraStreamPluginName, SensorStreamPluginName, CaptureProcessPluginName,
    // PostProcessPluginName, the plugins of CaptureDevice and CameraModel lines.
    std::vector<std::string> pluginNames;
    std::vector<std::string> producers;  // CTI producer files
};
// local: the text is a local file's (its line limit), else a global file's. False (errno set) when
// the text cannot be read; lines the loaders would skip are skipped here too (and logged).
bool ConfigLib_Scan_Text(const char* text, bool local, CONFIG_TEXT_VALUES* values);

// Loads a whole text in memory with the loader of its file, into the caller's record, so that a
// text can be judged before it replaces a file; the library's images and the files stay as they
// are. A null text loads the file as it stands instead. Results as the loaders' (2, 1 or 0). The
// library's messages ("Config: ...", one per line) go to *messages when it is given, else to the log.
unsigned ConfigLib_Load_Global_Text(const char* text, CONFIGURATION__GLOBAL* record, std::string* messages);
// global: the image whose node count and device ranges the local text is read against.
unsigned ConfigLib_Load_Local_Text(const char* text, const CONFIGURATION__GLOBAL* global, CONFIGURATION__LOCAL* record,
                                   std::string* messages);

// ---- Device information (camera[N].cfg, sensor[N].cfg, *EmuDef.cfg) ------------------------
// Returns 2, 1 when the file is absent (the map is empty), or 0. The emulator flag selects the
// read-only EmuDef variant.
unsigned ConfigLib_Load_DeviceInfo(CAPTURE_DEVICE_TYPE type, bool emulator);
// One line per record for as many records as both vectors hold.
unsigned ConfigLib_Save_DeviceInfo(CAPTURE_DEVICE_TYPE type, const std::vector<CAPTURE_DEVICE_INFO>& records,
                                   const std::vector<uint32_t>& hashes);
CAPTURE_DEVICE_INFO_MAP* ConfigFile_GetStructPtr_DeviceInfo(CAPTURE_DEVICE_TYPE type);

// ---- Device map (DeviceMapInfo.cfgbin, DeviceMapInfoEmuDef.cfgbin) ------------------------
// Returns 2, 1 for an absent file, or 0 for an unreadable or empty one; only 2 leaves a map loaded.
unsigned ConfigLib_Load_DeviceMap(bool emulator);
// Writes DeviceMapInfo.cfgbin; the loaded copy in memory is not changed.
unsigned ConfigLib_Save_DeviceMap(const void* block, uint32_t size);
void ConfigFile_GetStructPtr_DeviceMapInfo(void** block, unsigned* size);
