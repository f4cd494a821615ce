// Control protocol between the recording nodes, the cluster manager and the remote client: command
// codes, request and reply headers, every request and reply body, the two UDP datagrams and the data
// stream framing. Every record here is packed and little-endian; sizes and offsets are part of the
// format and are pinned by the static_asserts below.
//
// Plain data only: no threads, no locks. The codec that builds and checks these records is the
// Protocol library ("Protocol/CtrlCodec.h").
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "CaptureDeviceType.h"
#include "ConfigurationRecords.h"
#include "DeviceParameter.h"
#include "sysport/sysport.h"

static_assert(std::endian::native == std::endian::little, "the control protocol is little-endian");

struct FRAME_DESC;

// ---------------------------------------------------------------------------------------------
// Ports, steps, fixed numbers

enum : uint16_t
{
    CTRL_PORT__CONTROL = 5555,             // TCP, manager: control connections of the nodes and the client
    CTRL_PORT__DISCOVERY = 5556,           // UDP, manager: discovery echo
    CTRL_PORT__MANAGER_RECOVERY = 5559,    // UDP, manager: recovery datagrams
    CTRL_PORT__STREAM_BASE = 5600,         // TCP, node: + NodeID, data stream to the client
    CTRL_PORT__NODE_RECOVERY_BASE = 5700,  // UDP, node: + NodeID, recovery datagrams
};

enum : uint32_t
{
    CTRL_STEP__ROLLBACK = 69,               // step of every rollback request
    CTRL_STEP__RECOVER_TO_IDLE = 77,        // step of the manager's own recovery-to-idle requests
    CTRL_STEP__CLUSTER_CONFIGURATION = 78,  // step of the cluster's configuration sent to a node that missed a push
};

// How a node's answer to the undo of a configuration push (CONFIG_PUSH__TEXT in the rollback step)
// begins when the node holds no undo of that push: nothing was undone, and nothing ever will be. Any
// other failure of an undo may leave the node on the push, and the undo is tried again.
inline constexpr char CTRL_UNDO_NOTHING_KEPT[] = "Nothing to undo";
// The answer (code 1) of a node that holds the undo of that push but changed none of its files when it
// took it (the push held nothing for it, or the manager on its machine had written the shared
// global.cfg first, which the manager puts back itself): nothing was put back by the node, which
// starts again on its files as they stand.
inline constexpr char CTRL_UNDO_NOTHING_CHANGED[] = "Nothing to undo: the node changed no file when it took the push";

inline constexpr uint32_t CTRL_MAX_NODE_ID = 64;
inline constexpr uint32_t CTRL_ALL_DEVICES = 0xFFFFFFFF;              // global device ID: every device of the type
inline constexpr uint32_t CTRL_NODE_VERSION = 0x04020100;             // version word of the node
inline constexpr uint32_t CTRL_MAX_BODY = 0x3FFFFFF;                  // 67,108,863: largest body of any reply
inline constexpr uint32_t CTRL_MAX_PUSH_BODY = 16777215;              // largest PROCESS_START / CONFIG_PUSH body
inline constexpr uint32_t CTRL_NODE_BODY_LIMIT = 67108864;            // most a node ever reads as one body
inline constexpr uint32_t CTRL_MANAGER_CLIENT_BODY_LIMIT = 16777216;  // most the manager stores of a client body
inline constexpr uint32_t CTRL_MANAGER_NODE_TEXT_LIMIT = 65536;       // longest first error text taken from a node
inline constexpr uint32_t CTRL_PARAMETER_EXCHANGE_UNIT = 28;          // node bound of 115/117 is 28 x N

// ---------------------------------------------------------------------------------------------
// Command codes

enum CTRL_COMMAND : uint32_t
{
    CTRL_REQUEST__GET_STATUS = 100,
    CTRL_REQUEST__GET_CONFIG = 101,
    CTRL_REQUEST__PREVIEW_START = 102,
    CTRL_REQUEST__PREVIEW_STOP = 103,
    CTRL_REQUEST__SET_RECORDING_MODE = 104,
    CTRL_REQUEST__RECORDING_START = 105,
    CTRL_REQUEST__RECORDING_STOP = 106,
    CTRL_REQUEST__STREAM_START = 107,
    CTRL_REQUEST__STREAM_SET_PARAMETERS = 108,
    CTRL_REQUEST__STREAM_STOP = 109,
    CTRL_REQUEST__PLAYBACK_START = 110,
    CTRL_REQUEST__PLAYBACK_GET_DATA = 111,
    CTRL_REQUEST__PLAYBACK_STOP = 112,
    CTRL_REQUEST__SET_POWER_STATE = 113,
    CTRL_REQUEST__SOFTWARE_TRIGGER = 114,
    CTRL_REQUEST__DEVICE_PARAMETERS_SET = 115,
    CTRL_REQUEST__DEVICE_PARAMETERS_APPLY_DEFERRED = 116,
    CTRL_REQUEST__DEVICE_PARAMETERS_GET = 117,
    CTRL_REQUEST__DEVICE_PARAMETERS_GET_LIST = 118,
    CTRL_REQUEST__SET_DEBUG_PARAMETERS = 119,
    CTRL_REQUEST__MEDIA_GET_LIST = 120,
    CTRL_REQUEST__MEDIA_GET_INFO = 121,
    CTRL_REQUEST__MEDIA_SET_NOTES = 122,
    CTRL_REQUEST__MEDIA_RENAME = 123,
    CTRL_REQUEST__MEDIA_DELETE = 124,
    CTRL_REQUEST__UPLOAD_START = 125,
    CTRL_REQUEST__UPLOAD_STOP = 126,
    CTRL_REQUEST__EXPORT_START = 127,
    CTRL_REQUEST__EXPORT_STOP = 128,
    CTRL_REQUEST__MEDIA_PARAMETERS_SAVE = 129,
    CTRL_REQUEST__MEDIA_PARAMETERS_LOAD = 130,
    CTRL_REQUEST__MEDIA_PARAMETERS_LOAD_GET_LIST = 131,
    CTRL_REQUEST__MEDIA_PARAMETERS_DELETE = 132,
    CTRL_REQUEST__GENERAL_STORAGE_PATH_SET = 133,
    CTRL_REQUEST__GENERAL_STORAGE_PATH_GET = 134,
    CTRL_REQUEST__GENERAL_STORAGE_PATH_GET_LIST = 135,
    CTRL_REQUEST__PROCESS_START = 136,
    CTRL_REQUEST__PROCESS_STOP = 137,
    CTRL_REQUEST__CONFIG_PUSH__TEXT = 138,
    CTRL_REQUEST__CONFIG_PUSH__BIN = 139,
    CTRL_REQUEST__CONFIG_GET_LIST = 140,
    CTRL_REQUEST__DEVICE_INFO_SET = 141,
    CTRL_REQUEST__DEVICE_INFO_GET = 142,
    CTRL_REQUEST__LOG_GET = 143,
    CTRL_REQUEST__QUIT = 144,
    CTRL_REQUEST__SET_CLOCK_STATE = 145,

    RESPONSE__GENERAL = 200,
    RESPONSE__STATUS = 201,
    RESPONSE__CONFIG = 202,
    RESPONSE__MEDIA_LIST = 203,
    RESPONSE__MEDIA_INFO = 204,
    RESPONSE__DEVICE_PARAMETERS = 205,
    RESPONSE__DEVICE_PARAMETERS_LIST = 206,
    RESPONSE__DEVICE_GENERAL_STORAGE_PATH = 207,
    RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST = 208,
    RESPONSE__DEVICE_PARAMETERS_LOAD_LIST = 209,
    RESPONSE__CONFIG_LIST = 210,
    RESPONSE__DEVICE_INFO = 211,
    RESPONSE__LOG = 212,

    NOTIFICATION__PROGRESS = 300,
    NOTIFICATION__STATUS = 301,
    NOTIFICATION__PARAMETER_UPDATE = 302,
    NOTIFICATION__IDENTITY = 303,
};

inline constexpr uint32_t CTRL_REQUEST__FIRST = 100;
inline constexpr uint32_t CTRL_REQUEST__LAST = 145;
inline constexpr uint32_t CTRL_RESPONSE__FIRST = 200;
inline constexpr uint32_t CTRL_RESPONSE__LAST = 212;
inline constexpr uint32_t CTRL_NOTIFICATION__FIRST = 300;
inline constexpr uint32_t CTRL_NOTIFICATION__LAST = 303;

inline constexpr bool CtrlIsRequest(uint32_t command)
{
    return command >= CTRL_REQUEST__FIRST && command <= CTRL_REQUEST__LAST;
}
inline constexpr bool CtrlIsReplyOrNotification(uint32_t command)
{
    return (command >= CTRL_RESPONSE__FIRST && command <= CTRL_RESPONSE__LAST) ||
           (command >= CTRL_NOTIFICATION__FIRST && command <= CTRL_NOTIFICATION__LAST);
}

// ---------------------------------------------------------------------------------------------
// States and error codes

enum GENERAL_STATE : uint32_t
{
    OFFLINE = 0,
    IDLE = 1,
    PREVIEW = 2,
    RECORDING = 3,
    PLAYBACK = 4,
    UPLOAD = 5,
    EXPORT = 6,
    PROCESS = 7,
    ERROR = 8,
};
inline constexpr uint32_t GENERAL_STATE__COUNT = 9;

enum ERROR_CODE : uint32_t
{
    ERROR_CODE__NONE = 0,
    ERROR_CODE__DEVICE_FAILURE = 1,  // tolerated failure of some devices
    ERROR_CODE__REQUEST_FAILED = 2,
    ERROR_CODE__INIT_FAILURE = 128,    // fatal initialisation failure
    ERROR_CODE__CONFIG_FAILURE = 129,  // configuration or logging failure
    ERROR_CODE__NOT_RESPONDING = 130,  // set only by the manager
};

enum MEDIA_LOCATION : uint32_t
{
    MEDIA_LOCATION__RECORDING_STORAGE = 0,
    MEDIA_LOCATION__GENERAL_STORAGE = 1,
};

enum RECORDING_MODE : uint32_t
{
    RECORDING_MODE__STORAGE = 0,
    RECORDING_MODE__CAPTURE_PROCESSOR = 1,
    RECORDING_MODE__BOTH = 2,
};

// ---------------------------------------------------------------------------------------------
// Identity strings: 31 upper-case hexadecimal characters and a NUL, the same in every program.

inline constexpr char szNodeDiscoverySignature[32] = "7C3E19A5D04B86F2E1A97C350D6B28F";
inline constexpr char szClientDiscoverySignature[32] = "2B94F07E61C3A8D5B0E2947F1C6A3D8";
inline constexpr char szRecoverySignature[32] = "E50A7D3C92B16F48A0C5E7391D2B64A";
inline constexpr uint32_t CTRL_RECOVERY_COMPARE_LENGTH = 31;  // receivers compare the first 31 bytes

#pragma pack(push, 1)

// ---------------------------------------------------------------------------------------------
// Headers

// Header of every request: client -> manager, manager -> node.
struct CTRL_REQUEST__PACKET_HEADER
{
    uint32_t command;    // CTRL_COMMAND
    uint32_t size;       // body bytes that follow
    uint32_t requestId;  // the client's id; 0 in the manager's recovery-to-idle requests
    uint32_t step;       // action step 0..3, 69 rollback, 77 recovery to idle
};

// One error entry after the first: 12 bytes, then length + 1 bytes of text with its NUL.
struct CTRL_ERROR_ENTRY__HEADER
{
    uint32_t id;      // NodeID, 0 for the manager
    uint32_t code;    // ERROR_CODE
    uint32_t length;  // text length without the NUL
};

// Header of every reply and notification. Ends with the first error entry, whose text starts in its
// last byte: the text and its NUL occupy textLength + 1 bytes from offset 36.
struct CTRL_RESPONSE__PACKET_HEADER
{
    uint32_t command;  // CTRL_COMMAND 200..212, 300..303
    uint32_t size;     // body bytes, after the error entries
    uint32_t requestId;
    uint32_t step;
    uint32_t sender;      // NodeID; 0 from the manager and from a client
    uint32_t entryCount;  // E, at least 1
    uint32_t entryId;     // first entry
    uint32_t errorCode;
    uint32_t textLength;
    char text[1];
};

// ---------------------------------------------------------------------------------------------
// Records nested in the bodies

struct STORAGE_SUMMARY
{
    uint32_t location;       // MEDIA_LOCATION, 0 in the first summary and 1 in the second
    float freeFraction;      // smallest free / total over the location's storages
    float remainingSeconds;  // remaining recording time at the current data rates
};

// Bytes 0..21 of the node status: the state and the 18 status bytes, copied as they stand into the
// status body and merged byte by byte by the manager.
struct NODE_STATUS_HEAD
{
    uint32_t state;  // GENERAL_STATE
    uint8_t powered;
    uint8_t clockActive;
    uint8_t waitingForTrigger;
    uint8_t triggeredRecording;
    uint8_t recordingStorageUnavailable;
    uint8_t recordingStorageFull;
    uint8_t generalStorageFull;
    uint8_t captureProcessorLoaded;
    uint8_t postProcessorAvailable;
    // Rows JPEG, H.264, H.265; columns quality Low, Medium, High. 0 not possible, 1 possible,
    // 2 possible but over the processing capacity, 0xFF not known yet.
    uint8_t compression[3][3];
};
inline constexpr uint32_t NODE_STATUS_BYTES = 18;  // status bytes 4..21
inline constexpr uint8_t COMPRESSION_CAPABILITY__UNKNOWN = 0xFF;

struct MEDIA_ID
{
    uint32_t location;  // MEDIA_LOCATION
    GUID media;
    GUID recording;
    GUID scene;
};

inline constexpr uint32_t MEDIA_LIST_SCENE_DAMAGED = 0x80000000u;  // scene flag bit 31

struct COMPRESSION_SETTINGS
{
    uint8_t type;  // 0 invalid, 1 uncompressed, 2 LZW, 3 JPEG, 4 H.264, 5 H.265
    uint8_t reserved[2];
    uint8_t jpegOption;
    uint32_t flags;  // bit 0 quality given, bit 1 level given
    uint32_t level;
    float quality;
    uint32_t bitRate;
    uint8_t unused[4];
};

struct MEDIA_FORMAT
{
    uint32_t container;  // 0 raw, 1 png, 2 jpg, 3 tif, 4 y4m, 5 mp4, 6 mkv
    COMPRESSION_SETTINGS compression;
};

struct PREVIEW_STREAM_PARAMETERS
{
    uint32_t scale;  // power of two 1..16
    uint32_t regionLeft;
    uint32_t regionTop;
    uint32_t regionWidth;     // 0 or >= image width: whole width
    uint32_t regionHeight;    // 0 or >= image height: whole height
    uint8_t clientBytes[24];  // handed unchanged to the stream-processing plugin
    uint8_t unused[468];
};

// The output of one export record; bytes 0-27 have the layout of a MEDIA_FORMAT.
struct EXPORT_PARAMETERS
{
    uint32_t Container;                // 0 raw, 1 png, 2 jpg, 3 tif, 4 y4m, 5 mp4, 6 mkv
    COMPRESSION_SETTINGS Compression;  // of the output; byte 3 = requested bits per sample
    float Scale;                       // 1.0 = recorded size
    float FrameRate;                   // 0 = every frame; negative: magnitude, recorded timing kept
    uint8_t Unused[92];
};

// Whether a device mask of `words` 64-bit words selects the device with global ID g: bit (g-1) mod 64
// of word (g-1) / 64. The mask may lie unaligned in a packed packet.
inline bool DeviceMaskSelects(const void* mask, size_t words, uint64_t g)
{
    if (g == 0 || g > words * 64)
        return false;
    uint64_t word = 0;
    std::memcpy(&word, static_cast<const uint8_t*>(mask) + (g - 1) / 64 * sizeof(word), sizeof(word));
    return (word >> ((g - 1) % 64)) & 1;
}

struct EXPORT_DEVICES_DESC
{
    int32_t deviceType;
    uint64_t deviceMask[64];        // bit (g-1) mod 64 of word (g-1) / 64 selects global device g
    uint8_t exportParameters[128];  // EXPORT_PARAMETERS, owned by the export
};

// The record is packed: its mask is read through its offset, never through a reference to the
// unaligned array.
inline bool DeviceMaskSelects(const EXPORT_DEVICES_DESC& desc, uint64_t g)
{
    return DeviceMaskSelects(reinterpret_cast<const uint8_t*>(&desc) + offsetof(EXPORT_DEVICES_DESC, deviceMask),
                             sizeof(desc.deviceMask) / sizeof(uint64_t), g);
}

// ---------------------------------------------------------------------------------------------
// Request bodies

struct CTRL_PACKET__RECORDING_START  // 105
{
    char name1[64];
    GUID id1;
    char name2[64];
    GUID id2;
    char name3[64];
    GUID id3;
    uint32_t triggered;
    float ringSeconds;
    float postTriggerSeconds;
    uint32_t recordingMode;  // RECORDING_MODE
    MEDIA_FORMAT format;
};

struct CTRL_PACKET__STREAM_START  // 107
{
    uint32_t deviceType;
    uint32_t deviceId;        // global device ID
    uint64_t clientStreamId;  // echoed in every frame header of the stream
    PREVIEW_STREAM_PARAMETERS parameters;
    uint32_t value;  // passed unchanged to the capture side
};

struct CTRL_PACKET__STREAM_SET_PARAMETERS  // 108
{
    uint32_t deviceType;
    uint32_t deviceId;
    PREVIEW_STREAM_PARAMETERS parameters;
};

struct CTRL_PACKET__STREAM_STOP  // 109
{
    uint32_t deviceType;
    uint32_t deviceId;
};

struct CTRL_PACKET__PLAYBACK_REQUEST  // 111, 1..64 of them
{
    uint32_t deviceType;
    uint32_t deviceNumber;
    uint64_t requestId;  // echoed in the frame headers of the answer
    PREVIEW_STREAM_PARAMETERS parameters;
    uint64_t start;
    uint64_t end;
    uint64_t step;
    uint32_t flags;
};
inline constexpr uint32_t CTRL_PLAYBACK_REQUESTS_MAX = 64;

struct CTRL_PACKET__SWITCH  // 113 SET_POWER_STATE, 145 SET_CLOCK_STATE
{
    uint32_t on;  // 0 off, anything else on
};

// 115, 117, 205: this header, then groups of {CTRL_PACKET__DEVICE_PARAMETERS_GROUP; n settings}.
struct CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE
{
    uint32_t deviceType;
    uint32_t groupCount;
};
struct CTRL_PACKET__DEVICE_PARAMETERS_GROUP
{
    uint32_t deviceId;  // global device ID, CTRL_ALL_DEVICES = every device of the type on the node
    uint32_t count;     // settings that follow
};

struct CTRL_PACKET__DEVICE_PARAMETERS_APPLY_DEFERRED  // 116
{
    uint32_t deviceType;
    uint64_t deviceMask[64];
};

struct CTRL_PACKET__DEVICE_TYPE  // 118, 131
{
    uint32_t deviceType;
};

struct CTRL_PACKET__MEDIA_GET_LIST  // 120
{
    uint32_t location;  // MEDIA_LOCATION
};

struct CTRL_PACKET__SET_DEBUG_PARAMETERS  // 119
{
    uint32_t logLevel;
    uint8_t unused[12];
};

struct CTRL_PACKET__MEDIA_SET_NOTES  // 122
{
    MEDIA_ID id;
    char notes[512];
};

struct CTRL_PACKET__MEDIA_RENAME  // 123
{
    MEDIA_ID id;
    char name[64];
};

struct CTRL_PACKET__EXPORT_START  // 127, with the one device descriptor the node's bound allows
{
    MEDIA_ID id;
    char exportRoot[2048];
    uint64_t first;
    uint64_t last;
    uint32_t value;  // passed unchanged to the export
    EXPORT_DEVICES_DESC devices[1];
};
inline constexpr uint32_t CTRL_EXPORT_START_HEAD = 2120;  // bytes before the device descriptors

struct CTRL_PACKET__DEVICE_PARAMETERS_SET_NAME  // 129, 130, 132
{
    uint32_t deviceType;
    char name[64];
};

struct CTRL_PACKET__PATH  // 133, 135 and reply 207
{
    char path[2048];
};

// 136: this head, then entryCount RECORDED_DEVICE_INFO records up to the end of the body.
struct CTRL_PACKET__PROCESS_START
{
    MEDIA_ID id;
    uint64_t first;
    uint64_t last;
    uint8_t parameters[1024];  // passed through to the post-processing plugin
    char outputPath[2048];
    uint32_t entryCount;
};

// Head of one variable-length entry of PROCESS_START; the NUL-terminated data path follows.
struct RECORDED_DEVICE_INFO
{
    uint32_t deviceType;
    uint32_t deviceIndex;
    uint8_t metadata[400];
};
// The least PROCESS_START: the head and one entry with an empty data path.
inline constexpr uint32_t CTRL_PROCESS_START_MIN =
    sizeof(CTRL_PACKET__PROCESS_START) + sizeof(RECORDED_DEVICE_INFO) + 1;

// 139: groupCount groups, each this head and `count` DEVICE_PARAMETER__SETTING records.
struct CTRL_PACKET__CONFIG_PUSH__BIN
{
    uint32_t groupCount;
};
struct CTRL_PACKET__CONFIG_PUSH__BIN_GROUP
{
    uint32_t nodeId;  // 0 = cluster-wide settings
    uint32_t count;
};
// The manager's and the node's lower bound: one group with one setting.
inline constexpr uint32_t CTRL_CONFIG_PUSH_BIN_MIN = sizeof(CTRL_PACKET__CONFIG_PUSH__BIN) +
                                                     sizeof(CTRL_PACKET__CONFIG_PUSH__BIN_GROUP) +
                                                     sizeof(DEVICE_PARAMETER__SETTING);

// 141 and reply 211: u32 count, count of these, then a device-map block.
struct CTRL_PACKET__DEVICE_INFO_RECORD
{
    uint32_t deviceType;
    uint32_t deviceId;  // global device ID
    CAPTURE_DEVICE_INFO info;
};

// Opaque device-map block: this header, then payloadSize bytes. An empty block is 40 zero bytes.
struct DEVICE_MAP_BLOCK_HEADER
{
    uint8_t opaque[36];
    uint32_t payloadSize;
};

// ---------------------------------------------------------------------------------------------
// Reply and notification bodies

// 201/301 from a node: this head, T per-type records {u32 n; 4 x n flag bytes}, then the tail.
struct CTRL_PACKET__RESPONSE_STATUS
{
    NODE_STATUS_HEAD head;
    uint32_t deviceTypeCount;  // T
};
struct CTRL_PACKET__RESPONSE_STATUS_TAIL
{
    STORAGE_SUMMARY summary[2];  // [0] recording storages, [1] general storage
    uint32_t nodeId;
    uint32_t errorCode;   // ERROR_CODE of the status record
    uint32_t textLength;  // L, then L + 1 bytes of text with its NUL
    char text[1];
};
inline constexpr uint32_t CTRL_STATUS_MIN = 63;  // T = 0, empty text

// 202 from a node: this head, then T rows.
struct CTRL_PACKET__RESPONSE_CONFIG
{
    uint64_t streamAddress;  // IPv4 in network order in the low four bytes; 0 = all interfaces
    uint32_t version;        // CTRL_NODE_VERSION; 0 = not configured
    uint32_t nodeCount;
    char clusterName[64];
    uint32_t deviceTypeCount;  // T
};
struct CTRL_PACKET__CONFIG_TYPE_ROW
{
    uint32_t deviceType;
    uint32_t deviceCount[65];  // [0] cluster total, [n] devices on node n
};
inline constexpr uint32_t CTRL_CONFIG_SHORT = 12;  // what a node sends when it cannot build the body

// 202 from the manager to the client: this head, then T rows.
struct CTRL_PACKET__RESPONSE_CLUSTER_CONFIG
{
    uint32_t nodeCount;
    char clusterName[64];
    uint32_t deviceTypeCount;
};

// 212: one entry per node (the manager's own with node ID 0): this head, then length bytes of text
// ending in its NUL.
struct CTRL_PACKET__RESPONSE_LOG
{
    uint32_t nodeId;
    uint32_t length;
};

// 209: k of these.
struct CTRL_PACKET__RESPONSE_DEVICE_PARAMETERS_LOAD_LIST
{
    char name[64];
};

// 203: every record of the media-list tree begins with this header. A list is one level's records,
// each followed at once by its own child list, and ends with a 32-byte level-end record whose record
// length is 0 (nodes fill its key with 0xFF, the manager's merged list with zeros).
struct MEDIA_LIST_ENTRY_HEADER
{
    uint64_t recordLength;  // this record alone
    uint64_t totalLength;   // this record, its child list and that list's level-end record
    GUID key;               // the merge key; a location record holds its MEDIA_LOCATION in the first four bytes
};

// 300.
struct CTRL_PACKET__NOTIFICATION_PROGRESS
{
    float progress;  // 0.0 to 1.0
    STORAGE_SUMMARY summary[2];
};

// 302: this head, then setting tokens and an end token.
struct CTRL_PACKET__NOTIFICATION_PARAMETER_UPDATE
{
    uint32_t deviceType;
    uint32_t deviceId;
};

// Per-node entry of the manager's cluster status (201/301 to the client).
struct CLUSTER_NODE_ENTRY
{
    uint32_t node;   // 1-based
    uint32_t state;  // GENERAL_STATE
    uint8_t statusBytes[NODE_STATUS_BYTES];
    uint64_t streamAddress;
    uint16_t streamPort;    // 5600 + n
    uint16_t recoveryPort;  // 5700 + n
    uint32_t configWord;    // 0 = not configured
};

// ---------------------------------------------------------------------------------------------
// Token stream of parameter lists (206, 210, 302)

enum : int32_t
{
    PARAM_TOKEN__GROUP = 0,
    PARAM_TOKEN__SETTING = 1,
    PARAM_TOKEN__END = 2,
};
inline constexpr uint32_t PARAM_TOKEN_TEXT_MAX = 255;  // characters of one token string

// ---------------------------------------------------------------------------------------------
// Datagrams

struct CTRL_PACKET__DISCOVERY
{
    char identity[32];  // szNodeDiscoverySignature or szClientDiscoverySignature
    char clusterName[64];
};

struct CTRL_PACKET__RECOVERY
{
    char identity[32];  // szRecoverySignature
    uint32_t code;
};

// ---------------------------------------------------------------------------------------------
// Data stream (node -> client)

enum : uint32_t
{
    STREAM_PACKET__FRAME = 0,
    STREAM_PACKET__TELEMETRY = 1,
};
inline constexpr uint32_t STREAM_HEADER_MAX = 44;

// Wire prefix of every data-stream packet; H header bytes and D data bytes follow.
struct STREAM_PACKET_PREFIX
{
    uint32_t type;
    uint32_t headerLength;  // H, at most 44
    uint32_t dataLength;    // D
};

struct STREAM_FRAME_HEADER
{
    uint32_t deviceType;
    uint32_t device;    // global device ID (preview) or device number (playback)
    uint64_t streamId;  // client stream id or playback request id
    uint64_t frameNumber;
    uint64_t timestamp;
    uint32_t width;
    uint32_t height;
    uint32_t format;  // low byte: payload format code
};
enum : uint32_t
{
    STREAM_FORMAT__END_OF_REQUEST = 1,
    STREAM_FORMAT__PLACEHOLDER_JPEG = 3,
};

struct STREAM_TELEMETRY_HEADER
{
    uint32_t kind;  // 0 acquisition, 1 upload, 2 processing
};

#pragma pack(pop)

// In-memory request to send one data-stream packet; copied into the sender's queue. Its first
// 12 + headerLength bytes are the wire prefix and header, sent in one piece.
struct NETWORK_STREAM_PACKET_DESC
{
    uint32_t type;
    uint32_t headerLength;
    uint32_t dataLength;
    uint8_t header[STREAM_HEADER_MAX];
    FRAME_DESC* frame;                                   // its data pointer supplies the dataLength bytes
    void (*callback)(void* context, FRAME_DESC* frame);  // may be null; called after sending or dropping
    void* context;
    // May be null; called with context, before the callback, when the packet did not reach a client.
    // A packet with it waits a bounded time for a client that is being accepted.
    void (*unsent)(void* context);
};

// ---------------------------------------------------------------------------------------------
// Layout checks

static_assert(sizeof(GUID) == 16);
static_assert(sizeof(CTRL_REQUEST__PACKET_HEADER) == 16);
static_assert(offsetof(CTRL_REQUEST__PACKET_HEADER, requestId) == 8);
static_assert(offsetof(CTRL_REQUEST__PACKET_HEADER, step) == 12);
static_assert(sizeof(CTRL_ERROR_ENTRY__HEADER) == 12);
static_assert(sizeof(CTRL_RESPONSE__PACKET_HEADER) == 37);
static_assert(offsetof(CTRL_RESPONSE__PACKET_HEADER, sender) == 16);
static_assert(offsetof(CTRL_RESPONSE__PACKET_HEADER, entryCount) == 20);
static_assert(offsetof(CTRL_RESPONSE__PACKET_HEADER, entryId) == 24);
static_assert(offsetof(CTRL_RESPONSE__PACKET_HEADER, errorCode) == 28);
static_assert(offsetof(CTRL_RESPONSE__PACKET_HEADER, textLength) == 32);
static_assert(offsetof(CTRL_RESPONSE__PACKET_HEADER, text) == 36);
static_assert(sizeof(STORAGE_SUMMARY) == 12);
static_assert(sizeof(NODE_STATUS_HEAD) == 22);
static_assert(offsetof(NODE_STATUS_HEAD, powered) == 4);
static_assert(offsetof(NODE_STATUS_HEAD, postProcessorAvailable) == 12);
static_assert(offsetof(NODE_STATUS_HEAD, compression) == 13);
static_assert(sizeof(MEDIA_ID) == 52);
static_assert(offsetof(MEDIA_ID, media) == 4);
static_assert(offsetof(MEDIA_ID, recording) == 20);
static_assert(offsetof(MEDIA_ID, scene) == 36);
static_assert(sizeof(COMPRESSION_SETTINGS) == 24);
static_assert(offsetof(COMPRESSION_SETTINGS, flags) == 4);
static_assert(offsetof(COMPRESSION_SETTINGS, quality) == 12);
static_assert(sizeof(MEDIA_FORMAT) == 28);
static_assert(sizeof(PREVIEW_STREAM_PARAMETERS) == 512);
static_assert(offsetof(PREVIEW_STREAM_PARAMETERS, clientBytes) == 20);
static_assert(offsetof(PREVIEW_STREAM_PARAMETERS, unused) == 44);
static_assert(sizeof(EXPORT_PARAMETERS) == 128);
static_assert(offsetof(EXPORT_PARAMETERS, Scale) == 28);
static_assert(offsetof(EXPORT_PARAMETERS, FrameRate) == 32);
static_assert(sizeof(EXPORT_DEVICES_DESC) == 644);
static_assert(offsetof(EXPORT_DEVICES_DESC, exportParameters) == 516);

static_assert(sizeof(CTRL_PACKET__RECORDING_START) == 284);
static_assert(offsetof(CTRL_PACKET__RECORDING_START, id1) == 64);
static_assert(offsetof(CTRL_PACKET__RECORDING_START, name2) == 80);
static_assert(offsetof(CTRL_PACKET__RECORDING_START, id2) == 144);
static_assert(offsetof(CTRL_PACKET__RECORDING_START, name3) == 160);
static_assert(offsetof(CTRL_PACKET__RECORDING_START, id3) == 224);
static_assert(offsetof(CTRL_PACKET__RECORDING_START, triggered) == 240);
static_assert(offsetof(CTRL_PACKET__RECORDING_START, ringSeconds) == 244);
static_assert(offsetof(CTRL_PACKET__RECORDING_START, postTriggerSeconds) == 248);
static_assert(offsetof(CTRL_PACKET__RECORDING_START, recordingMode) == 252);
static_assert(offsetof(CTRL_PACKET__RECORDING_START, format) == 256);
static_assert(sizeof(CTRL_PACKET__STREAM_START) == 532);
static_assert(offsetof(CTRL_PACKET__STREAM_START, clientStreamId) == 8);
static_assert(offsetof(CTRL_PACKET__STREAM_START, parameters) == 16);
static_assert(offsetof(CTRL_PACKET__STREAM_START, value) == 528);
static_assert(sizeof(CTRL_PACKET__STREAM_SET_PARAMETERS) == 520);
static_assert(offsetof(CTRL_PACKET__STREAM_SET_PARAMETERS, parameters) == 8);
static_assert(sizeof(CTRL_PACKET__STREAM_STOP) == 8);
static_assert(sizeof(CTRL_PACKET__PLAYBACK_REQUEST) == 556);
static_assert(offsetof(CTRL_PACKET__PLAYBACK_REQUEST, requestId) == 8);
static_assert(offsetof(CTRL_PACKET__PLAYBACK_REQUEST, parameters) == 16);
static_assert(offsetof(CTRL_PACKET__PLAYBACK_REQUEST, start) == 528);
static_assert(offsetof(CTRL_PACKET__PLAYBACK_REQUEST, end) == 536);
static_assert(offsetof(CTRL_PACKET__PLAYBACK_REQUEST, step) == 544);
static_assert(offsetof(CTRL_PACKET__PLAYBACK_REQUEST, flags) == 552);
static_assert(sizeof(CTRL_PACKET__SWITCH) == 4);
static_assert(sizeof(CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE) == 8);
static_assert(sizeof(CTRL_PACKET__DEVICE_PARAMETERS_GROUP) == 8);
static_assert(sizeof(DEVICE_PARAMETER__SETTING) == 12);
static_assert(sizeof(CTRL_PACKET__DEVICE_PARAMETERS_APPLY_DEFERRED) == 516);
static_assert(offsetof(CTRL_PACKET__DEVICE_PARAMETERS_APPLY_DEFERRED, deviceMask) == 4);
static_assert(sizeof(CTRL_PACKET__DEVICE_TYPE) == 4);
static_assert(sizeof(CTRL_PACKET__MEDIA_GET_LIST) == 4);
static_assert(sizeof(CTRL_PACKET__SET_DEBUG_PARAMETERS) == 16);
static_assert(sizeof(CTRL_PACKET__MEDIA_SET_NOTES) == 564);
static_assert(offsetof(CTRL_PACKET__MEDIA_SET_NOTES, notes) == 52);
static_assert(sizeof(CTRL_PACKET__MEDIA_RENAME) == 116);
static_assert(offsetof(CTRL_PACKET__MEDIA_RENAME, name) == 52);
static_assert(sizeof(CTRL_PACKET__EXPORT_START) == 2764);
static_assert(offsetof(CTRL_PACKET__EXPORT_START, exportRoot) == 52);
static_assert(offsetof(CTRL_PACKET__EXPORT_START, first) == 2100);
static_assert(offsetof(CTRL_PACKET__EXPORT_START, last) == 2108);
static_assert(offsetof(CTRL_PACKET__EXPORT_START, value) == 2116);
static_assert(offsetof(CTRL_PACKET__EXPORT_START, devices) == CTRL_EXPORT_START_HEAD);
static_assert(sizeof(CTRL_PACKET__DEVICE_PARAMETERS_SET_NAME) == 68);
static_assert(offsetof(CTRL_PACKET__DEVICE_PARAMETERS_SET_NAME, name) == 4);
static_assert(sizeof(CTRL_PACKET__PATH) == 2048);
static_assert(sizeof(CTRL_PACKET__PROCESS_START) == 3144);
static_assert(offsetof(CTRL_PACKET__PROCESS_START, first) == 52);
static_assert(offsetof(CTRL_PACKET__PROCESS_START, last) == 60);
static_assert(offsetof(CTRL_PACKET__PROCESS_START, parameters) == 68);
static_assert(offsetof(CTRL_PACKET__PROCESS_START, outputPath) == 1092);
static_assert(offsetof(CTRL_PACKET__PROCESS_START, entryCount) == 3140);
static_assert(sizeof(RECORDED_DEVICE_INFO) == 408);
static_assert(CTRL_PROCESS_START_MIN == 3553);
static_assert(sizeof(CTRL_PACKET__CONFIG_PUSH__BIN) == 4);
static_assert(sizeof(CTRL_PACKET__CONFIG_PUSH__BIN_GROUP) == 8);
static_assert(CTRL_CONFIG_PUSH_BIN_MIN == 24);
static_assert(sizeof(CTRL_PACKET__DEVICE_INFO_RECORD) == 228);
static_assert(offsetof(CTRL_PACKET__DEVICE_INFO_RECORD, info) == 8);
static_assert(sizeof(DEVICE_MAP_BLOCK_HEADER) == 40);
static_assert(offsetof(DEVICE_MAP_BLOCK_HEADER, payloadSize) == 36);

static_assert(sizeof(CTRL_PACKET__RESPONSE_STATUS) == 26);
static_assert(offsetof(CTRL_PACKET__RESPONSE_STATUS, deviceTypeCount) == 22);
static_assert(sizeof(CTRL_PACKET__RESPONSE_STATUS_TAIL) == 37);
static_assert(offsetof(CTRL_PACKET__RESPONSE_STATUS_TAIL, nodeId) == 24);
static_assert(offsetof(CTRL_PACKET__RESPONSE_STATUS_TAIL, errorCode) == 28);
static_assert(offsetof(CTRL_PACKET__RESPONSE_STATUS_TAIL, textLength) == 32);
static_assert(offsetof(CTRL_PACKET__RESPONSE_STATUS_TAIL, text) == 36);
static_assert(sizeof(CTRL_PACKET__RESPONSE_STATUS) + sizeof(CTRL_PACKET__RESPONSE_STATUS_TAIL) == CTRL_STATUS_MIN);
static_assert(sizeof(CTRL_PACKET__RESPONSE_CONFIG) == 84);
static_assert(offsetof(CTRL_PACKET__RESPONSE_CONFIG, version) == 8);
static_assert(offsetof(CTRL_PACKET__RESPONSE_CONFIG, nodeCount) == 12);
static_assert(offsetof(CTRL_PACKET__RESPONSE_CONFIG, clusterName) == 16);
static_assert(offsetof(CTRL_PACKET__RESPONSE_CONFIG, deviceTypeCount) == 80);
static_assert(sizeof(CTRL_PACKET__CONFIG_TYPE_ROW) == 264);
static_assert(sizeof(CTRL_PACKET__RESPONSE_CLUSTER_CONFIG) == 72);
static_assert(offsetof(CTRL_PACKET__RESPONSE_CLUSTER_CONFIG, deviceTypeCount) == 68);
static_assert(sizeof(CTRL_PACKET__RESPONSE_LOG) == 8);
static_assert(sizeof(CTRL_PACKET__RESPONSE_DEVICE_PARAMETERS_LOAD_LIST) == 64);
static_assert(sizeof(MEDIA_LIST_ENTRY_HEADER) == 32);
static_assert(offsetof(MEDIA_LIST_ENTRY_HEADER, key) == 16);
static_assert(sizeof(CTRL_PACKET__NOTIFICATION_PROGRESS) == 28);
static_assert(offsetof(CTRL_PACKET__NOTIFICATION_PROGRESS, summary) == 4);
static_assert(sizeof(CTRL_PACKET__NOTIFICATION_PARAMETER_UPDATE) == 8);
static_assert(sizeof(CLUSTER_NODE_ENTRY) == 42);
static_assert(offsetof(CLUSTER_NODE_ENTRY, statusBytes) == 8);
static_assert(offsetof(CLUSTER_NODE_ENTRY, streamAddress) == 26);
static_assert(offsetof(CLUSTER_NODE_ENTRY, streamPort) == 34);
static_assert(offsetof(CLUSTER_NODE_ENTRY, recoveryPort) == 36);
static_assert(offsetof(CLUSTER_NODE_ENTRY, configWord) == 38);
static_assert(sizeof(CTRL_PACKET__DISCOVERY) == 96);
static_assert(offsetof(CTRL_PACKET__DISCOVERY, clusterName) == 32);
static_assert(sizeof(CTRL_PACKET__RECOVERY) == 36);
static_assert(offsetof(CTRL_PACKET__RECOVERY, code) == 32);
static_assert(sizeof(STREAM_PACKET_PREFIX) == 12);
static_assert(sizeof(STREAM_FRAME_HEADER) == STREAM_HEADER_MAX);
static_assert(offsetof(STREAM_FRAME_HEADER, streamId) == 8);
static_assert(offsetof(STREAM_FRAME_HEADER, frameNumber) == 16);
static_assert(offsetof(STREAM_FRAME_HEADER, timestamp) == 24);
static_assert(offsetof(STREAM_FRAME_HEADER, width) == 32);
static_assert(offsetof(STREAM_FRAME_HEADER, format) == 40);
static_assert(sizeof(STREAM_TELEMETRY_HEADER) == 4);
static_assert(sizeof(NETWORK_STREAM_PACKET_DESC) == 88);
static_assert(offsetof(NETWORK_STREAM_PACKET_DESC, header) == sizeof(STREAM_PACKET_PREFIX));
static_assert(offsetof(NETWORK_STREAM_PACKET_DESC, frame) == 56);

constexpr bool CtrlIsIdentityString(const char (&identity)[32])
{
    for (int i = 0; i < 31; i++)
        if (!((identity[i] >= '0' && identity[i] <= '9') || (identity[i] >= 'A' && identity[i] <= 'F')))
            return false;
    return identity[31] == 0;
}
static_assert(CtrlIsIdentityString(szNodeDiscoverySignature));
static_assert(CtrlIsIdentityString(szClientDiscoverySignature));
static_assert(CtrlIsIdentityString(szRecoverySignature));
