// Codec of the control protocol: name tables, size bounds, encoders and validating decoders of every
// packet in "CtrlProtocol.h". Shared by the node, the manager and the tools so that no program
// carries a second copy of the byte layouts.
//
// Decoders never read past the bytes they are given, compute every size in 64 bits, force the last
// byte of every fixed-size string field to NUL before the string is used, and report a malformed
// packet instead of trusting its counts. Encoders append to a std::vector and refuse (false) what
// cannot be represented on the wire.
//
// Threads: every function is reentrant and keeps no state; the tables are constant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "CtrlProtocol.h"

enum CTRL_DECODE_RESULT : int
{
    CTRL_DECODE__OK = 0,
    CTRL_DECODE__SHORT = 1,      // fewer bytes than the record needs
    CTRL_DECODE__MALFORMED = 2,  // counts, lengths or values that the bytes cannot hold or the format forbids
};
const char* CtrlDecodeResultName(CTRL_DECODE_RESULT result);

// ---------------------------------------------------------------------------------------------
// Names

const char* CtrlCommandName(uint32_t command);     // the manager's name table; "UNKNOWN" outside it
const char* CtrlCommandLogName(uint32_t command);  // the node's log names of requests
const char* CtrlStateName(uint32_t state);         // "OFFLINE" ... "ERROR"; "UNKNOWN" outside
const char* CtrlErrorCodeName(uint32_t code);      // short readable meaning of an ERROR_CODE
uint32_t CtrlDataReply(uint32_t request);          // the data reply of a request, 0 when it has none

// Texts of the node's refusals in its 200 reply.
inline constexpr char CTRL_TEXT__INVALID_PACKET_HEADER[] = "Ctrl: Invalid packet header";
inline constexpr char CTRL_TEXT__INVALID_PACKET[] = "Ctrl: Invalid packet";

// ---------------------------------------------------------------------------------------------
// Size bounds (inclusive)

struct CTRL_BODY_BOUNDS
{
    uint32_t min;
    uint32_t max;
};

// The requests as data: one row per request code, in code order, found by code. A request's body
// bounds are written here once, from the sizes of its records; the node's check, the manager's
// actions and the tools take them from this table.
inline constexpr uint32_t CTRL_BODY_MAX__RUN_TIME = 0xFFFFFFFF;  // set by the node at run time
struct CTRL_REQUEST_ROW
{
    uint32_t command;       // CTRL_REQUEST__*
    const char* name;       // the manager's name
    const char* logName;    // the node's log name
    CTRL_BODY_BOUNDS body;  // min = max: exactly one size (none, or one record); else a variable body
    uint32_t dataReply;     // 0 when it has none
};
inline constexpr size_t CTRL_REQUEST_COUNT = CTRL_REQUEST__LAST - CTRL_REQUEST__FIRST + 1;
extern const CTRL_REQUEST_ROW ctrl_requests[CTRL_REQUEST_COUNT];

// True when `rows` hold one row per request code, in code order: the check of every table indexed
// by request code - CTRL_REQUEST__FIRST (a row's `command` is its code).
template <typename Row, size_t N>
constexpr bool CtrlRowsInCodeOrder(const Row (&rows)[N])
{
    if (N != CTRL_REQUEST_COUNT)
        return false;
    for (size_t i = 0; i < N; ++i)
        if (rows[i].command != CTRL_REQUEST__FIRST + i)
            return false;
    return true;
}

// The row of a request code, or null for a code outside the requests.
inline const CTRL_REQUEST_ROW* CtrlFindRequest(uint32_t command)
{
    return CtrlIsRequest(command) ? &ctrl_requests[command - CTRL_REQUEST__FIRST] : nullptr;
}
// The size of a request body that has exactly one. False for a variable body or a code that is not a request.
bool CtrlRequestFixedSize(uint32_t command, uint32_t* size);

// The node's bounds of a request body; maxParameterExchange is the run-time upper bound of
// DEVICE_PARAMETERS_SET and DEVICE_PARAMETERS_GET (28 x N, 0 before the devices are powered).
// False when the code is not a request.
bool CtrlNodeRequestBounds(uint32_t command, uint32_t maxParameterExchange, CTRL_BODY_BOUNDS* bounds);
// The manager's bounds of a body that a node sends. False when the code is not a reply or notification.
bool CtrlManagerResponseBounds(uint32_t command, CTRL_BODY_BOUNDS* bounds);

enum CTRL_REQUEST_CHECK : int
{
    CTRL_REQUEST_CHECK__OK = 0,
    CTRL_REQUEST_CHECK__INVALID_HEADER = 1,  // command outside the accepted codes
    CTRL_REQUEST_CHECK__INVALID_SIZE = 2,    // body size outside the bounds
};
// A request as the node reads it from the manager.
CTRL_REQUEST_CHECK CtrlCheckNodeRequest(const CTRL_REQUEST__PACKET_HEADER& header, uint32_t maxParameterExchange);
// A request as the manager reads it from the client: a code the client may send (the action table
// says which: ActionClientMaySend), a body of at most CTRL_MANAGER_CLIENT_BODY_LIMIT.
CTRL_REQUEST_CHECK CtrlCheckClientRequest(const CTRL_REQUEST__PACKET_HEADER& header);
// A packet header as the manager reads it from node `node`: code, body bounds, sender, first text length.
bool CtrlCheckNodePacket(const CTRL_RESPONSE__PACKET_HEADER& header, uint32_t node);

// ---------------------------------------------------------------------------------------------
// Requests

void CtrlEncodeRequest(uint32_t command, uint32_t requestId, uint32_t step, const void* body, uint32_t size,
                       std::vector<uint8_t>* out);
CTRL_DECODE_RESULT CtrlDecodeRequestHeader(const void* data, uint64_t size, CTRL_REQUEST__PACKET_HEADER* header);

// ---------------------------------------------------------------------------------------------
// Replies and notifications

struct CtrlErrorEntry
{
    uint32_t id = 0;
    uint32_t code = 0;
    std::string text;
};

struct CtrlResponse
{
    uint32_t command = 0;
    uint32_t requestId = 0;
    uint32_t step = 0;
    uint32_t sender = 0;
    std::vector<CtrlErrorEntry> entries;  // an empty vector goes out as one empty entry
    std::vector<uint8_t> body;
};

// Fills the 37-byte header for a packet with one error entry. The text (NUL-terminated, textLength
// characters) starts in the header's last byte; a sender then writes textLength bytes from text + 1
// (the rest of the text and its NUL) when textLength > 0, then the body.
void CtrlFillResponseHeader(CTRL_RESPONSE__PACKET_HEADER* header, uint32_t command, uint32_t bodySize,
                            uint32_t requestId, uint32_t step, uint32_t sender, uint32_t entryId, uint32_t errorCode,
                            const char* text, uint32_t textLength);
// Bytes of one further error entry on the wire (12 + length + 1).
inline constexpr uint64_t CtrlErrorEntryWireSize(uint64_t textLength)
{
    return sizeof(CTRL_ERROR_ENTRY__HEADER) + textLength + 1;
}
// Appends one further error entry (header, text, NUL).
bool CtrlAppendErrorEntry(uint32_t id, uint32_t code, const char* text, uint32_t textLength, std::vector<uint8_t>* out);

bool CtrlEncodeResponse(const CtrlResponse& response, std::vector<uint8_t>* out);

// What a reader accepts from a peer before it stops trusting the packet.
struct CTRL_RESPONSE_LIMITS
{
    uint32_t maxTextLength;  // of any one error entry
    uint32_t maxEntries;
    uint32_t maxBody;
};
// A client (or a test) reading the manager: up to 65 entries of the manager's joined texts, any body.
inline constexpr CTRL_RESPONSE_LIMITS CTRL_LIMITS__CLIENT = {1u << 20, 65, CTRL_MAX_BODY};
// The manager reading a node: one entry whose text is at most 65,536 characters.
inline constexpr CTRL_RESPONSE_LIMITS CTRL_LIMITS__NODE_PACKET = {CTRL_MANAGER_NODE_TEXT_LIMIT, 1, CTRL_MAX_BODY};

// Decodes one whole packet from the start of data. `consumed` (may be null) receives its length.
CTRL_DECODE_RESULT CtrlDecodeResponse(const void* data, uint64_t size, const CTRL_RESPONSE_LIMITS& limits,
                                      CtrlResponse* response, uint64_t* consumed);

// ---------------------------------------------------------------------------------------------
// Fixed-size bodies

// Forces the last byte of every fixed-size string field of a record to NUL.
template <typename T>
inline void CtrlTerminateStrings(T&)
{}
void CtrlTerminateStrings(CTRL_PACKET__RECORDING_START& packet);
void CtrlTerminateStrings(CTRL_PACKET__MEDIA_SET_NOTES& packet);
void CtrlTerminateStrings(CTRL_PACKET__MEDIA_RENAME& packet);
void CtrlTerminateStrings(CTRL_PACKET__DEVICE_PARAMETERS_SET_NAME& packet);
void CtrlTerminateStrings(CTRL_PACKET__PATH& packet);
void CtrlTerminateStrings(CTRL_PACKET__EXPORT_START& packet);
void CtrlTerminateStrings(CTRL_PACKET__PROCESS_START& packet);
void CtrlTerminateStrings(CTRL_PACKET__DEVICE_INFO_RECORD& packet);
void CtrlTerminateStrings(CTRL_PACKET__RESPONSE_CONFIG& packet);
void CtrlTerminateStrings(CTRL_PACKET__RESPONSE_CLUSTER_CONFIG& packet);
void CtrlTerminateStrings(CTRL_PACKET__RESPONSE_DEVICE_PARAMETERS_LOAD_LIST& packet);
void CtrlTerminateStrings(CTRL_PACKET__DISCOVERY& packet);  // the cluster name only: identities compare whole

// A body that is exactly one record of type T.
template <typename T>
CTRL_DECODE_RESULT CtrlDecodeFixed(const void* body, uint64_t size, T* out)
{
    if (size < sizeof(T))
        return CTRL_DECODE__SHORT;
    if (size > sizeof(T))
        return CTRL_DECODE__MALFORMED;
    std::memcpy(static_cast<void*>(out), body, sizeof(T));
    CtrlTerminateStrings(*out);
    return CTRL_DECODE__OK;
}

template <typename T>
inline void CtrlAppendRecord(const T& record, std::vector<uint8_t>* out)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record);
    out->insert(out->end(), bytes, bytes + sizeof(T));
}

// Copies a string into a fixed field, cutting it to the field and always terminating it.
void CtrlCopyString(char* field, uint32_t fieldSize, const std::string& text);

// Device masks (64 u64 words, 512 bytes): global device g is bit (g - 1) mod 64 of word (g - 1) / 64.
// The masks sit unaligned inside packed records, so they are passed as bytes.
void CtrlDeviceMaskSet(void* mask, uint32_t globalDeviceId);
bool CtrlDeviceMaskTest(const void* mask, uint32_t globalDeviceId);

// ---------------------------------------------------------------------------------------------
// Variable request bodies

// 111: 1 to 64 records.
bool CtrlEncodePlaybackRequests(const std::vector<CTRL_PACKET__PLAYBACK_REQUEST>& requests, std::vector<uint8_t>* out);
CTRL_DECODE_RESULT CtrlDecodePlaybackRequests(const void* body, uint64_t size,
                                              std::vector<CTRL_PACKET__PLAYBACK_REQUEST>* requests);

// 127: the head and any number of device descriptors (the node's bound allows exactly one).
struct CtrlExportStart
{
    MEDIA_ID id{};
    std::string exportRoot;
    uint64_t first = 0;
    uint64_t last = 0;
    uint32_t value = 0;
    std::vector<EXPORT_DEVICES_DESC> devices;
};
bool CtrlEncodeExportStart(const CtrlExportStart& packet, std::vector<uint8_t>* out);
CTRL_DECODE_RESULT CtrlDecodeExportStart(const void* body, uint64_t size, CtrlExportStart* packet);

// 136: the head and its entries up to the end of the body.
struct CtrlProcessEntry
{
    uint32_t deviceType = 0;
    uint32_t deviceIndex = 0;
    std::vector<uint8_t> metadata;  // 400 bytes on the wire
    std::string dataPath;
};
struct CtrlProcessStart
{
    MEDIA_ID id{};
    uint64_t first = 0;
    uint64_t last = 0;
    std::vector<uint8_t> parameters;  // 1,024 bytes on the wire
    std::string outputPath;
    std::vector<CtrlProcessEntry> entries;
};
bool CtrlEncodeProcessStart(const CtrlProcessStart& packet, std::vector<uint8_t>* out);
CTRL_DECODE_RESULT CtrlDecodeProcessStart(const void* body, uint64_t size, CtrlProcessStart* packet);

// 115, 117 and reply 205.
struct CtrlParameterGroup
{
    uint32_t deviceId = 0;
    std::vector<DEVICE_PARAMETER__SETTING> settings;
};
struct CtrlParameterExchange
{
    uint32_t deviceType = 0;
    std::vector<CtrlParameterGroup> groups;
};
bool CtrlEncodeParameterExchange(const CtrlParameterExchange& packet, std::vector<uint8_t>* out);
// Exactly the announced groups, ending exactly at the size.
CTRL_DECODE_RESULT CtrlDecodeParameterExchange(const void* body, uint64_t size, CtrlParameterExchange* packet);

// Walk of the groups in place, for readers that apply their own rules (the node's check, the
// manager's split): the visitor sees each whole group, in order; no group that does not lie wholly in
// the body is visited. Returns the offset where the walk stopped and whether it stopped because the
// next group would not fit (`cutShort`).
struct CTRL_PARAMETER_WALK
{
    uint32_t groupsVisited;
    uint64_t endOffset;
    bool cutShort;
};
template <typename Visitor>
CTRL_PARAMETER_WALK CtrlWalkParameterGroups(const void* body, uint64_t size, uint32_t groupCount, Visitor&& visit)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(body);
    CTRL_PARAMETER_WALK walk{0, sizeof(CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE), false};
    if (size < walk.endOffset)
        return CTRL_PARAMETER_WALK{0, 0, true};
    while (walk.groupsVisited < groupCount && walk.endOffset < size)
    {
        if (size - walk.endOffset < sizeof(CTRL_PACKET__DEVICE_PARAMETERS_GROUP))
        {
            walk.cutShort = true;
            break;
        }
        CTRL_PACKET__DEVICE_PARAMETERS_GROUP group;
        std::memcpy(&group, bytes + walk.endOffset, sizeof(group));
        const uint64_t length = sizeof(group) + uint64_t(group.count) * sizeof(DEVICE_PARAMETER__SETTING);
        if (length > size - walk.endOffset)
        {
            walk.cutShort = true;
            break;
        }
        if (!visit(group, bytes + walk.endOffset + sizeof(group), walk.endOffset))
            break;
        walk.endOffset += length;
        walk.groupsVisited++;
    }
    return walk;
}

// 139.
struct CtrlConfigGroup
{
    uint32_t nodeId = 0;
    std::vector<DEVICE_PARAMETER__SETTING> settings;
};
bool CtrlEncodeConfigPushBin(const std::vector<CtrlConfigGroup>& groups, std::vector<uint8_t>* out);
// At least one group; every announced group and setting must lie in the body, which they fill exactly.
CTRL_DECODE_RESULT CtrlDecodeConfigPushBin(const void* body, uint64_t size, std::vector<CtrlConfigGroup>* groups);

// 138.
struct CtrlConfigPushText
{
    std::string globalText;
    std::vector<std::pair<uint32_t, std::string>> localTexts;  // NodeID, local configuration text
};
bool CtrlEncodeConfigPushText(const CtrlConfigPushText& packet, std::vector<uint8_t>* out);
CTRL_DECODE_RESULT CtrlDecodeConfigPushText(const void* body, uint64_t size, CtrlConfigPushText* packet);

// 141 and reply 211: records, then a device-map block when one lies whole in the body.
struct CtrlDeviceInfo
{
    std::vector<CTRL_PACKET__DEVICE_INFO_RECORD> records;
    bool hasDeviceMap = false;
    std::vector<uint8_t> deviceMap;  // the whole block, header included
};
bool CtrlEncodeDeviceInfo(const CtrlDeviceInfo& packet, std::vector<uint8_t>* out);
CTRL_DECODE_RESULT CtrlDecodeDeviceInfo(const void* body, uint64_t size, CtrlDeviceInfo* packet);

// ---------------------------------------------------------------------------------------------
// Reply bodies

// Per device type: one flag byte per device in local order.
struct CtrlDeviceFlags
{
    std::vector<uint8_t> running;
    std::vector<uint8_t> streaming;
    std::vector<uint8_t> deferred;
    std::vector<uint8_t> placeholder;
};

// 201/301 from a node.
struct CtrlNodeStatus
{
    NODE_STATUS_HEAD head{};
    std::vector<CtrlDeviceFlags> types;  // the four arrays of one type have the same length
    STORAGE_SUMMARY summary[2]{};
    uint32_t nodeId = 0;
    uint32_t errorCode = 0;
    std::string errorText;
};
uint64_t CtrlNodeStatusWireSize(const CtrlNodeStatus& status);
bool CtrlEncodeNodeStatus(const CtrlNodeStatus& status, std::vector<uint8_t>* out);
// Reads exactly the fields the body announces; bytes beyond them are not read.
CTRL_DECODE_RESULT CtrlDecodeNodeStatus(const void* body, uint64_t size, CtrlNodeStatus* status);

// 202 from a node.
struct CtrlNodeConfig
{
    uint64_t streamAddress = 0;
    uint32_t version = 0;
    uint32_t nodeCount = 0;
    std::string clusterName;
    std::vector<CTRL_PACKET__CONFIG_TYPE_ROW> rows;
};
bool CtrlEncodeNodeConfig(const CtrlNodeConfig& config, std::vector<uint8_t>* out);
CTRL_DECODE_RESULT CtrlDecodeNodeConfig(const void* body, uint64_t size, CtrlNodeConfig* config);

// 202 from the manager to the client.
struct CtrlClusterConfig
{
    uint32_t nodeCount = 0;
    std::string clusterName;
    std::vector<CTRL_PACKET__CONFIG_TYPE_ROW> rows;
};
bool CtrlEncodeClusterConfig(const CtrlClusterConfig& config, std::vector<uint8_t>* out);
CTRL_DECODE_RESULT CtrlDecodeClusterConfig(const void* body, uint64_t size, CtrlClusterConfig* config);

// 201/301 from the manager to the client.
struct CtrlClusterStatus
{
    NODE_STATUS_HEAD head{};  // cluster state and merged status bytes
    std::vector<CtrlDeviceFlags> types;
    std::vector<CLUSTER_NODE_ENTRY> nodes;
    STORAGE_SUMMARY summary[2]{};
    std::vector<CtrlErrorEntry> errors;  // N + 1, index 0 the manager
};
bool CtrlEncodeClusterStatus(const CtrlClusterStatus& status, std::vector<uint8_t>* out);
CTRL_DECODE_RESULT CtrlDecodeClusterStatus(const void* body, uint64_t size, CtrlClusterStatus* status);

// 212: one or more entries.
struct CtrlLogEntry
{
    uint32_t nodeId = 0;
    std::string text;
};
bool CtrlEncodeLog(const std::vector<CtrlLogEntry>& entries, std::vector<uint8_t>* out);
CTRL_DECODE_RESULT CtrlDecodeLog(const void* body, uint64_t size, std::vector<CtrlLogEntry>* entries);

// 209: 64-byte names; a partial last entry is not a name.
bool CtrlEncodeNameList(const std::vector<std::string>& names, std::vector<uint8_t>* out);
CTRL_DECODE_RESULT CtrlDecodeNameList(const void* body, uint64_t size, std::vector<std::string>* names);

// 208: NUL-terminated paths ended by an empty string.
bool CtrlEncodePathList(const std::vector<std::string>& paths, std::vector<uint8_t>* out);
CTRL_DECODE_RESULT CtrlDecodePathList(const void* body, uint64_t size, std::vector<std::string>* paths);

// 133, 135, 207.
bool CtrlEncodePath(const std::string& path, std::vector<uint8_t>* out);
CTRL_DECODE_RESULT CtrlDecodePath(const void* body, uint64_t size, std::string* path);

// ---------------------------------------------------------------------------------------------
// Parameter-list tokens (206, 210, 302)

struct CtrlParamToken
{
    int32_t kind = PARAM_TOKEN__END;
    int32_t flags = 0;
    int32_t id = 0;
    std::string name;
    std::string description;  // or the value of a string parameter
    int32_t valueType = 0;    // DEVICE_PARAMETER_TYPE (settings only)
    int32_t semantic = 0;
    LongDouble value, minimum, maximum, increment;         // types 0..2; value alone for type 3
    std::vector<std::pair<int32_t, std::string>> entries;  // type 3: entry ID and display name
};
bool CtrlEncodeParamToken(const CtrlParamToken& token, std::vector<uint8_t>* out);
// One list: tokens until the end token that closes the list's root (groups nest). `consumed`
// receives the list's length.
CTRL_DECODE_RESULT CtrlDecodeParamList(const void* data, uint64_t size, std::vector<CtrlParamToken>* tokens,
                                       uint64_t* consumed);

// 302.
struct CtrlParameterUpdate
{
    uint32_t deviceType = 0;
    uint32_t deviceId = 0;
    std::vector<CtrlParamToken> tokens;  // settings, then the end token
};
CTRL_DECODE_RESULT CtrlDecodeParameterUpdate(const void* body, uint64_t size, CtrlParameterUpdate* update);

// 206: per device a {type, ID} head and its list.
CTRL_DECODE_RESULT CtrlDecodeParameterLists(const void* body, uint64_t size, std::vector<CtrlParameterUpdate>* lists);

// ---------------------------------------------------------------------------------------------
// Datagrams

CTRL_PACKET__DISCOVERY CtrlMakeDiscovery(const char (&identity)[32], const std::string& clusterName);
CTRL_PACKET__RECOVERY CtrlMakeRecovery(uint32_t code);
bool CtrlIsNodeDiscovery(const CTRL_PACKET__DISCOVERY& packet);    // all 32 identity bytes
bool CtrlIsClientDiscovery(const CTRL_PACKET__DISCOVERY& packet);  // all 32 identity bytes
bool CtrlIsRecovery(const CTRL_PACKET__RECOVERY& packet);          // the first 31 bytes

// ---------------------------------------------------------------------------------------------
// Data stream

// Checks the 12-byte prefix: known type, H at most 44 (exactly 44 for frames and 4 for telemetry),
// D at most maxData.
CTRL_DECODE_RESULT CtrlDecodeStreamPrefix(const void* data, uint64_t size, uint32_t maxData,
                                          STREAM_PACKET_PREFIX* prefix);
// Builds the wire prefix and header of a packet as the sender writes it (12 + H bytes).
void CtrlEncodeStreamPacketHead(const NETWORK_STREAM_PACKET_DESC& desc, std::vector<uint8_t>* out);
