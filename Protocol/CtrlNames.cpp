// Name tables and size bounds of the control commands: the requests as data, the replies and notifications.
#include "Protocol/ActionTable.h"
#include "Protocol/CtrlCodec.h"

namespace
{

// Shorthands that keep each row on one line: no body, a body of exactly one record, the run-time bound.
constexpr CTRL_BODY_BOUNDS NONE = {0, 0};
// Least and greatest size are equal, which is how CtrlRequestFixedSize recognises a body of one
// fixed size.
template <typename T>
constexpr CTRL_BODY_BOUNDS Record = {sizeof(T), sizeof(T)};
// A marker rather than a size: CtrlNodeRequestBounds puts the caller's current limit in its place.
constexpr uint32_t RUN_TIME = CTRL_BODY_MAX__RUN_TIME;

// Bounds of the variable bodies that no one record gives: one group with one setting, an empty
// global text (its NUL), a count and one device record, 64 playback requests.
constexpr uint32_t kParameterExchangeMin = sizeof(CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE) +
                                           sizeof(CTRL_PACKET__DEVICE_PARAMETERS_GROUP) +
                                           sizeof(DEVICE_PARAMETER__SETTING);
constexpr uint32_t kConfigTextMin = 1;
constexpr uint32_t kDeviceInfoSetMin = sizeof(uint32_t) + sizeof(CTRL_PACKET__DEVICE_INFO_RECORD);
// The upper bound only; the table row pairs it with a single request record as the lower one.
constexpr uint32_t kPlaybackMax = CTRL_PLAYBACK_REQUESTS_MAX * sizeof(CTRL_PACKET__PLAYBACK_REQUEST);

}  // namespace

// clang-format off
constexpr CTRL_REQUEST_ROW ctrl_requests[CTRL_REQUEST_COUNT] = {
    {CTRL_REQUEST__GET_STATUS, "GET_STATUS", "GET_STATUS", NONE, RESPONSE__STATUS},
    {CTRL_REQUEST__GET_CONFIG, "GET_CONFIG", "GET_CONFIG", NONE, RESPONSE__CONFIG},
    {CTRL_REQUEST__PREVIEW_START, "PREVIEW_START", "PREVIEW_START", NONE, 0},
    {CTRL_REQUEST__PREVIEW_STOP, "PREVIEW_STOP", "PREVIEW_STOP", NONE, 0},
    {CTRL_REQUEST__SET_RECORDING_MODE, "SET_RECORDING_MODE", "SET_RECORDING_FORMAT", Record<MEDIA_FORMAT>, 0},
    {CTRL_REQUEST__RECORDING_START, "RECORDING_START", "RECORDING_START", Record<CTRL_PACKET__RECORDING_START>, 0},
    {CTRL_REQUEST__RECORDING_STOP, "RECORDING_STOP", "RECORDING_STOP", NONE, 0},
    {CTRL_REQUEST__STREAM_START, "STREAM_START", "STREAM_START", Record<CTRL_PACKET__STREAM_START>, 0},
    {CTRL_REQUEST__STREAM_SET_PARAMETERS, "STREAM_SET_PARAMETERS", "STREAM_SET_PARAMETERS",
     Record<CTRL_PACKET__STREAM_SET_PARAMETERS>, 0},
    {CTRL_REQUEST__STREAM_STOP, "STREAM_STOP", "STREAM_STOP", Record<CTRL_PACKET__STREAM_STOP>, 0},
    {CTRL_REQUEST__PLAYBACK_START, "PLAYBACK_START", "PLAYBACK_START", Record<MEDIA_ID>, 0},
    {CTRL_REQUEST__PLAYBACK_GET_DATA, "PLAYBACK_GET_DATA", "PLAYBACK_GET_DATA",
     {sizeof(CTRL_PACKET__PLAYBACK_REQUEST), kPlaybackMax}, 0},
    {CTRL_REQUEST__PLAYBACK_STOP, "PLAYBACK_STOP", "PLAYBACK_STOP", NONE, 0},
    {CTRL_REQUEST__SET_POWER_STATE, "SET_POWER_STATE", "SET_POWER_STATE (%u)", Record<CTRL_PACKET__SWITCH>, 0},
    {CTRL_REQUEST__SOFTWARE_TRIGGER, "SOFTWARE_TRIGGER", "SOFTWARE_TRIGGER", NONE, 0},
    {CTRL_REQUEST__DEVICE_PARAMETERS_SET, "DEVICE_PARAMETERS_SET", "DEVICE_PARAMETERS_SET",
     {kParameterExchangeMin, RUN_TIME}, RESPONSE__DEVICE_PARAMETERS},
    {CTRL_REQUEST__DEVICE_PARAMETERS_APPLY_DEFERRED, "DEVICE_PARAMETERS_APPLY_DEFERRED", "DEVICE_PARAMETERS_APPLY_DEFERRED",
     Record<CTRL_PACKET__DEVICE_PARAMETERS_APPLY_DEFERRED>, RESPONSE__DEVICE_PARAMETERS},
    {CTRL_REQUEST__DEVICE_PARAMETERS_GET, "DEVICE_PARAMETERS_GET", "DEVICE_PARAMETERS_GET",
     {kParameterExchangeMin, RUN_TIME}, RESPONSE__DEVICE_PARAMETERS},
    {CTRL_REQUEST__DEVICE_PARAMETERS_GET_LIST, "DEVICE_PARAMETERS_GET_LIST", "DEVICE_PARAMETERS_GET_LIST",
     Record<CTRL_PACKET__DEVICE_TYPE>, RESPONSE__DEVICE_PARAMETERS_LIST},
    {CTRL_REQUEST__SET_DEBUG_PARAMETERS, "SET_DEBUG_PARAMETERS", "SET_DEBUG_PARAMETERS",
     Record<CTRL_PACKET__SET_DEBUG_PARAMETERS>, 0},
    {CTRL_REQUEST__MEDIA_GET_LIST, "MEDIA_GET_LIST", "MEDIA_GET_LIST",
     Record<CTRL_PACKET__MEDIA_GET_LIST>, RESPONSE__MEDIA_LIST},
    {CTRL_REQUEST__MEDIA_GET_INFO, "MEDIA_GET_INFO", "MEDIA_GET_INFO", Record<MEDIA_ID>, RESPONSE__MEDIA_INFO},
    {CTRL_REQUEST__MEDIA_SET_NOTES, "MEDIA_SET_NOTES", "MEDIA_SET_NOTES", Record<CTRL_PACKET__MEDIA_SET_NOTES>, 0},
    {CTRL_REQUEST__MEDIA_RENAME, "MEDIA_RENAME", "MEDIA_RENAME", Record<CTRL_PACKET__MEDIA_RENAME>, 0},
    {CTRL_REQUEST__MEDIA_DELETE, "MEDIA_DELETE", "MEDIA_DELETE", Record<MEDIA_ID>, 0},
    {CTRL_REQUEST__UPLOAD_START, "UPLOAD_START", "MEDIA_UPLOAD_START", Record<MEDIA_ID>, 0},
    {CTRL_REQUEST__UPLOAD_STOP, "UPLOAD_STOP", "MEDIA_UPLOAD_STOP", NONE, 0},
    {CTRL_REQUEST__EXPORT_START, "EXPORT_START", "MEDIA_EXPORT_START", Record<CTRL_PACKET__EXPORT_START>, 0},
    {CTRL_REQUEST__EXPORT_STOP, "EXPORT_STOP", "MEDIA_EXPORT_STOP", NONE, 0},
    {CTRL_REQUEST__MEDIA_PARAMETERS_SAVE, "MEDIA_PARAMETERS_SAVE", "CTRL_REQUEST__DEVICE_PARAMETERS_SAVE",
     Record<CTRL_PACKET__DEVICE_PARAMETERS_SET_NAME>, 0},
    {CTRL_REQUEST__MEDIA_PARAMETERS_LOAD, "MEDIA_PARAMETERS_LOAD", "CTRL_REQUEST__DEVICE_PARAMETERS_LOAD",
     Record<CTRL_PACKET__DEVICE_PARAMETERS_SET_NAME>, 0},
    {CTRL_REQUEST__MEDIA_PARAMETERS_LOAD_GET_LIST, "MEDIA_PARAMETERS_LOAD_GET_LIST", "CTRL_REQUEST__DEVICE_PARAMETERS_LOAD_GET_LIST",
     Record<CTRL_PACKET__DEVICE_TYPE>, RESPONSE__DEVICE_PARAMETERS_LOAD_LIST},
    {CTRL_REQUEST__MEDIA_PARAMETERS_DELETE, "MEDIA_PARAMETERS_DELETE", "CTRL_REQUEST__DEVICE_PARAMETERS_DELETE",
     Record<CTRL_PACKET__DEVICE_PARAMETERS_SET_NAME>, 0},
    {CTRL_REQUEST__GENERAL_STORAGE_PATH_SET, "GENERAL_STORAGE_PATH_SET", "GENERAL_STORAGE_PATH_SET",
     Record<CTRL_PACKET__PATH>, 0},
    {CTRL_REQUEST__GENERAL_STORAGE_PATH_GET, "GENERAL_STORAGE_PATH_GET", "GENERAL_STORAGE_PATH_GET",
     NONE, RESPONSE__DEVICE_GENERAL_STORAGE_PATH},
    {CTRL_REQUEST__GENERAL_STORAGE_PATH_GET_LIST, "GENERAL_STORAGE_PATH_GET_LIST", "GENERAL_STORAGE_PATH_GET_LIST",
     Record<CTRL_PACKET__PATH>, RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST},
    {CTRL_REQUEST__PROCESS_START, "PROCESS_START", "PROCESS_START", {CTRL_PROCESS_START_MIN, CTRL_MAX_PUSH_BODY}, 0},
    {CTRL_REQUEST__PROCESS_STOP, "PROCESS_STOP", "PROCESS_STOP", NONE, 0},
    {CTRL_REQUEST__CONFIG_PUSH__TEXT, "CONFIG_PUSH__TEXT", "CONFIG_PUSH__TEXT", {kConfigTextMin, CTRL_MAX_PUSH_BODY}, 0},
    {CTRL_REQUEST__CONFIG_PUSH__BIN, "CONFIG_PUSH__BIN", "CONFIG_PUSH__BIN",
     {CTRL_CONFIG_PUSH_BIN_MIN, CTRL_MAX_PUSH_BODY}, 0},
    {CTRL_REQUEST__CONFIG_GET_LIST, "CONFIG_GET_LIST", "CONFIG_GET_LIST", NONE, RESPONSE__CONFIG_LIST},
    {CTRL_REQUEST__DEVICE_INFO_SET, "DEVICE_INFO_SET", "DEVICE_INFO_SET", {kDeviceInfoSetMin, CTRL_MAX_BODY}, 0},
    {CTRL_REQUEST__DEVICE_INFO_GET, "DEVICE_INFO_GET", "DEVICE_INFO_GET", NONE, RESPONSE__DEVICE_INFO},
    {CTRL_REQUEST__LOG_GET, "LOG_GET", "LOG_GET", NONE, RESPONSE__LOG},
    {CTRL_REQUEST__QUIT, "QUIT", "CTRL_REQUEST__QUIT", NONE, 0},
    {CTRL_REQUEST__SET_CLOCK_STATE, "SET_CLOCK_STATE", "SET_CLOCK_STATE (%u)", Record<CTRL_PACKET__SWITCH>, 0},
};
// clang-format on

namespace
{

// CtrlFindRequest indexes the table by code.
static_assert(CtrlRowsInCodeOrder(ctrl_requests), "one row per request code, in code order");

// One reply or notification that a node may send. A command without a row is refused by
// CtrlManagerResponseBounds, and so by CtrlCheckNodePacket.
struct ResponseRow
{
    // Must be unique in the table, because FindResponse stops at the first match.
    uint32_t code;
    const char* name;
    CTRL_BODY_BOUNDS body;  // what the manager takes from a node
};

// Least bodies the manager takes: a configuration summary of one device type, a log entry of an empty text.
constexpr uint32_t kConfigMin = sizeof(CTRL_PACKET__RESPONSE_CONFIG) + sizeof(CTRL_PACKET__CONFIG_TYPE_ROW);
constexpr uint32_t kLogMin = sizeof(CTRL_PACKET__RESPONSE_LOG) + 1;

// Both bounds are inclusive. A minimum of 0 lets an empty body through, while NONE accepts nothing
// else. The 44 of the media list is its 12-byte summary plus one 32-byte level-end record. Unlike
// the request table, the rows may stand in any order, since they are searched and not indexed.
const ResponseRow kResponses[] = {
    {RESPONSE__GENERAL, "RESPONSE__GENERAL", NONE},
    {RESPONSE__STATUS, "RESPONSE__STATUS", {50, 65535}},
    {RESPONSE__CONFIG, "RESPONSE__CONFIG", {kConfigMin, CTRL_MAX_BODY}},
    {RESPONSE__MEDIA_LIST, "RESPONSE__MEDIA_LIST", {44, CTRL_MAX_BODY}},
    {RESPONSE__MEDIA_INFO, "RESPONSE__MEDIA_INFO", {0, CTRL_MAX_BODY}},
    {RESPONSE__DEVICE_PARAMETERS, "RESPONSE__DEVICE_PARAMETERS", {0, CTRL_MAX_BODY}},
    {RESPONSE__DEVICE_PARAMETERS_LIST, "RESPONSE__DEVICE_PARAMETERS_LIST", {0, CTRL_MAX_BODY}},
    {RESPONSE__DEVICE_GENERAL_STORAGE_PATH, "RESPONSE__DEVICE_GENERAL_STORAGE_PATH", Record<CTRL_PACKET__PATH>},
    {RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST, "RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST", {0, CTRL_MAX_BODY}},
    {RESPONSE__DEVICE_PARAMETERS_LOAD_LIST, "RESPONSE__DEVICE_PARAMETERS_LOAD_LIST", {0, CTRL_MAX_BODY}},
    {RESPONSE__CONFIG_LIST, "RESPONSE__CONFIG_LIST", {4, CTRL_MAX_BODY}},
    {RESPONSE__DEVICE_INFO, "RESPONSE__DEVICE_INFO", {4, CTRL_MAX_BODY}},
    {RESPONSE__LOG, "RESPONSE__LOG", {kLogMin, CTRL_MAX_BODY}},
    {NOTIFICATION__PROGRESS, "NOTIFICATION__PROGRESS", Record<CTRL_PACKET__NOTIFICATION_PROGRESS>},
    {NOTIFICATION__STATUS, "NOTIFICATION__STATUS", {50, 1048575}},
    {NOTIFICATION__PARAMETER_UPDATE, "NOTIFICATION__PARAMETER_UPDATE", {28, CTRL_MAX_BODY}},
    {NOTIFICATION__IDENTITY, "NOTIFICATION__IDENTITY", NONE},
};

// Gives a pointer into the static table, valid for the life of the program, or null for an unknown
// command.
const ResponseRow* FindResponse(uint32_t command)
{
    for (const ResponseRow& row : kResponses)
        if (row.code == command)
            return &row;
    return nullptr;
}

// Indexed by the state's value, so the order must follow the GENERAL_STATE codes. A state added
// without a name here would leave a null pointer at the end, which CtrlStateName would hand out.
const char* const kStateNames[GENERAL_STATE__COUNT] = {"OFFLINE", "IDLE",   "PREVIEW", "RECORDING", "PLAYBACK",
                                                       "UPLOAD",  "EXPORT", "PROCESS", "ERROR"};

}  // namespace

const char* CtrlDecodeResultName(CTRL_DECODE_RESULT result)
{
    switch (result)
    {
    case CTRL_DECODE__OK: return "ok";
    case CTRL_DECODE__SHORT: return "short packet";
    case CTRL_DECODE__MALFORMED: return "malformed packet";
    }
    // Reached by a value that none of the cases names, so the caller still gets a printable
    // string.
    return "unknown result";
}

// Looks among the requests first, then among the replies and notifications. The result points to a
// string literal and is never null, so it can go straight into a message.
const char* CtrlCommandName(uint32_t command)
{
    if (const CTRL_REQUEST_ROW* row = CtrlFindRequest(command))
        return row->name;
    if (const ResponseRow* row = FindResponse(command))
        return row->name;
    return "UNKNOWN";
}

// The log names of SET_POWER_STATE and SET_CLOCK_STATE contain a "%u" that is returned unfilled; a
// caller that wants the value in the text has to format it in. For some other requests the log
// name also differs from the plain one, as UPLOAD_START logs as MEDIA_UPLOAD_START.
const char* CtrlCommandLogName(uint32_t command)
{
    if (const CTRL_REQUEST_ROW* row = CtrlFindRequest(command))
        return row->logName;
    // Replies and notifications have no separate log name, so they, and unknown codes, get what
    // CtrlCommandName returns.
    return CtrlCommandName(command);
}

const char* CtrlStateName(uint32_t state)
{
    // The state is unsigned, so this one comparison keeps the index inside the table.
    return state < GENERAL_STATE__COUNT ? kStateNames[state] : "UNKNOWN";
}

const char* CtrlErrorCodeName(uint32_t code)
{
    switch (code)
    {
    case ERROR_CODE__NONE: return "none";
    case ERROR_CODE__DEVICE_FAILURE: return "device failure tolerated";
    case ERROR_CODE__REQUEST_FAILED: return "request failed";
    case ERROR_CODE__INIT_FAILURE: return "initialisation failure";
    case ERROR_CODE__CONFIG_FAILURE: return "configuration failure";
    case ERROR_CODE__NOT_RESPONDING: return "not responding";
    }
    // Covers codes outside the list, so a number that came over the wire can be passed in
    // unchecked.
    return "unknown error code";
}

// The reply command that carries the data of a request: MEDIA_GET_LIST gives RESPONSE__MEDIA_LIST.
// A result of 0 means either a request without a data reply, such as PREVIEW_START, or an unknown
// request; the two cannot be told apart here.
uint32_t CtrlDataReply(uint32_t request)
{
    const CTRL_REQUEST_ROW* row = CtrlFindRequest(request);
    return row ? row->dataReply : 0;
}

// Fills `bounds` only when the command is a known request; on false it is left untouched.
bool CtrlNodeRequestBounds(uint32_t command, uint32_t maxParameterExchange, CTRL_BODY_BOUNDS* bounds)
{
    const CTRL_REQUEST_ROW* row = CtrlFindRequest(command);
    if (!row)
        return false;
    bounds->min = row->body.min;
    // Only the maximum can be decided at run time. The minimum stays as the table has it, so a
    // small `maxParameterExchange` can put the maximum below the minimum, and then no size fits.
    bounds->max = row->body.max == CTRL_BODY_MAX__RUN_TIME ? maxParameterExchange : row->body.max;
    return true;
}

// True when the table allows exactly one body size. A request without a body counts too and gives
// 0.
bool CtrlRequestFixedSize(uint32_t command, uint32_t* size)
{
    const CTRL_REQUEST_ROW* row = CtrlFindRequest(command);
    // PLAYBACK_GET_DATA, for example, takes one to 64 request records, so its bounds differ and it
    // has no fixed size. `*size` is then not written.
    if (!row || row->body.min != row->body.max)
        return false;
    *size = row->body.min;
    return true;
}

// The counterpart of CtrlNodeRequestBounds for packets coming from a node. These bounds are
// constants, so no run-time limit is needed.
bool CtrlManagerResponseBounds(uint32_t command, CTRL_BODY_BOUNDS* bounds)
{
    const ResponseRow* row = FindResponse(command);
    if (!row)
        return false;
    *bounds = row->body;
    return true;
}

// Judges a request by its header alone, so it can be refused before its body is used. The command
// is checked first, because the size has no meaning without a table row.
CTRL_REQUEST_CHECK CtrlCheckNodeRequest(const CTRL_REQUEST__PACKET_HEADER& header, uint32_t maxParameterExchange)
{
    CTRL_BODY_BOUNDS bounds;
    if (!CtrlNodeRequestBounds(header.command, maxParameterExchange, &bounds))
        return CTRL_REQUEST_CHECK__INVALID_HEADER;
    // A run-time bound of 0 (devices not powered) refuses every size, the 28-byte minimum included.
    if (header.size < bounds.min || header.size > bounds.max)
        return CTRL_REQUEST_CHECK__INVALID_SIZE;
    // Both ends are inclusive: a fixed-size request passes with exactly its record's size, and one
    // without a body only with 0.
    return CTRL_REQUEST_CHECK__OK;
}

// Asks whether a client may send the command and caps the size with one common limit. The
// per-command bounds of the table are not applied here; CtrlCheckNodeRequest does that.
CTRL_REQUEST_CHECK CtrlCheckClientRequest(const CTRL_REQUEST__PACKET_HEADER& header)
{
    if (!ActionClientMaySend(header.command))
        return CTRL_REQUEST_CHECK__INVALID_HEADER;
    if (header.size > CTRL_MANAGER_CLIENT_BODY_LIMIT)
        return CTRL_REQUEST_CHECK__INVALID_SIZE;
    return CTRL_REQUEST_CHECK__OK;
}

// Accepts a node's packet only when command, body size, sender, entry count and text length all
// fit. The result does not tell which of them failed.
bool CtrlCheckNodePacket(const CTRL_RESPONSE__PACKET_HEADER& header, uint32_t node)
{
    CTRL_BODY_BOUNDS bounds;
    if (!CtrlManagerResponseBounds(header.command, &bounds))
        return false;
    // Inclusive at both ends: a RESPONSE__STATUS body of 50 bytes passes and one of 49 does not.
    if (header.size < bounds.min || header.size > bounds.max)
        return false;
    // The sender field must name the node the caller expects, so that a packet is not credited to
    // another node.
    if (header.sender != node)
        return false;
    // A node sends exactly one entry; further entries would be taken for the body.
    if (header.entryCount != 1)
        return false;
    // The text length has its own limit because the size field counts only the body, so the bounds
    // above say nothing about the text.
    return header.textLength <= CTRL_MANAGER_NODE_TEXT_LIMIT;
}
