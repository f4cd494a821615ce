// Name tables and size bounds of the control commands.
#include "Protocol/CtrlCodec.h"

namespace {

// The node's upper bound of 115 and 117 is set at run time (28 x N).
constexpr uint32_t kRunTimeBound = 0xFFFFFFFF;

struct RequestRow
{
    const char* name;
    const char* logName;
    uint32_t min;
    uint32_t max;
    uint32_t dataReply;
};

const RequestRow kRequests[CTRL_REQUEST__LAST - CTRL_REQUEST__FIRST + 1] = {
    {"GET_STATUS", "GET_STATUS", 0, 0, RESPONSE__STATUS},
    {"GET_CONFIG", "GET_CONFIG", 0, 0, RESPONSE__CONFIG},
    {"PREVIEW_START", "PREVIEW_START", 0, 0, 0},
    {"PREVIEW_STOP", "PREVIEW_STOP", 0, 0, 0},
    {"SET_RECORDING_MODE", "SET_RECORDING_FORMAT", 28, 28, 0},
    {"RECORDING_START", "RECORDING_START", 284, 284, 0},
    {"RECORDING_STOP", "RECORDING_STOP", 0, 0, 0},
    {"STREAM_START", "STREAM_START", 532, 532, 0},
    {"STREAM_SET_PARAMETERS", "STREAM_SET_PARAMETERS", 520, 520, 0},
    {"STREAM_STOP", "STREAM_STOP", 8, 8, 0},
    {"PLAYBACK_START", "PLAYBACK_START", 52, 52, 0},
    {"PLAYBACK_GET_DATA", "PLAYBACK_GET_DATA", 556, 35584, 0},
    {"PLAYBACK_STOP", "PLAYBACK_STOP", 0, 0, 0},
    {"SET_POWER_STATE", "SET_POWER_STATE (%u)", 4, 4, 0},
    {"SOFTWARE_TRIGGER", "SOFTWARE_TRIGGER", 0, 0, 0},
    {"DEVICE_PARAMETERS_SET", "DEVICE_PARAMETERS_SET", 28, kRunTimeBound, RESPONSE__DEVICE_PARAMETERS},
    {"DEVICE_PARAMETERS_APPLY_DEFERRED", "DEVICE_PARAMETERS_APPLY_DEFERRED", 516, 516, RESPONSE__DEVICE_PARAMETERS},
    {"DEVICE_PARAMETERS_GET", "DEVICE_PARAMETERS_GET", 28, kRunTimeBound, RESPONSE__DEVICE_PARAMETERS},
    {"DEVICE_PARAMETERS_GET_LIST", "DEVICE_PARAMETERS_GET_LIST", 4, 4, RESPONSE__DEVICE_PARAMETERS_LIST},
    {"SET_DEBUG_PARAMETERS", "SET_DEBUG_PARAMETERS", 16, 16, 0},
    {"MEDIA_GET_LIST", "MEDIA_GET_LIST", 4, 4, RESPONSE__MEDIA_LIST},
    {"MEDIA_GET_INFO", "MEDIA_GET_INFO", 52, 52, RESPONSE__MEDIA_INFO},
    {"MEDIA_SET_NOTES", "MEDIA_SET_NOTES", 564, 564, 0},
    {"MEDIA_RENAME", "MEDIA_RENAME", 116, 116, 0},
    {"MEDIA_DELETE", "MEDIA_DELETE", 52, 52, 0},
    {"UPLOAD_START", "MEDIA_UPLOAD_START", 52, 52, 0},
    {"UPLOAD_STOP", "MEDIA_UPLOAD_STOP", 0, 0, 0},
    {"EXPORT_START", "MEDIA_EXPORT_START", 2764, 2764, 0},
    {"EXPORT_STOP", "MEDIA_EXPORT_STOP", 0, 0, 0},
    {"MEDIA_PARAMETERS_SAVE", "CTRL_REQUEST__DEVICE_PARAMETERS_SAVE", 68, 68, 0},
    {"MEDIA_PARAMETERS_LOAD", "CTRL_REQUEST__DEVICE_PARAMETERS_LOAD", 68, 68, 0},
    {"MEDIA_PARAMETERS_LOAD_GET_LIST", "CTRL_REQUEST__DEVICE_PARAMETERS_LOAD_GET_LIST", 4, 4,
     RESPONSE__DEVICE_PARAMETERS_LOAD_LIST},
    {"MEDIA_PARAMETERS_DELETE", "CTRL_REQUEST__DEVICE_PARAMETERS_DELETE", 68, 68, 0},
    {"GENERAL_STORAGE_PATH_SET", "GENERAL_STORAGE_PATH_SET", 2048, 2048, 0},
    {"GENERAL_STORAGE_PATH_GET", "GENERAL_STORAGE_PATH_GET", 0, 0, RESPONSE__DEVICE_GENERAL_STORAGE_PATH},
    {"GENERAL_STORAGE_PATH_GET_LIST", "GENERAL_STORAGE_PATH_GET_LIST", 2048, 2048,
     RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST},
    {"PROCESS_START", "PROCESS_START", 3553, CTRL_MAX_PUSH_BODY, 0},
    {"PROCESS_STOP", "PROCESS_STOP", 0, 0, 0},
    {"CONFIG_PUSH__TEXT", "CONFIG_PUSH__TEXT", 1, CTRL_MAX_PUSH_BODY, 0},
    {"CONFIG_PUSH__BIN", "CONFIG_PUSH__BIN", CTRL_CONFIG_PUSH_BIN_MIN, CTRL_MAX_PUSH_BODY, 0},
    {"CONFIG_GET_LIST", "CONFIG_GET_LIST", 0, 0, RESPONSE__CONFIG_LIST},
    {"DEVICE_INFO_SET", "DEVICE_INFO_SET", 232, CTRL_MAX_BODY, 0},
    {"DEVICE_INFO_GET", "DEVICE_INFO_GET", 0, 0, RESPONSE__DEVICE_INFO},
    {"LOG_GET", "LOG_GET", 0, 0, RESPONSE__LOG},
    {"QUIT", "CTRL_REQUEST__QUIT", 0, 0, 0},
    {"SET_CLOCK_STATE", "SET_CLOCK_STATE (%u)", 4, 4, 0},
};

struct ResponseRow
{
    uint32_t code;
    const char* name;
    uint32_t min;
    uint32_t max;
};

const ResponseRow kResponses[] = {
    {RESPONSE__GENERAL, "RESPONSE__GENERAL", 0, 0},
    {RESPONSE__STATUS, "RESPONSE__STATUS", 50, 65535},
    {RESPONSE__CONFIG, "RESPONSE__CONFIG", 348, CTRL_MAX_BODY},
    {RESPONSE__MEDIA_LIST, "RESPONSE__MEDIA_LIST", 44, CTRL_MAX_BODY},
    {RESPONSE__MEDIA_INFO, "RESPONSE__MEDIA_INFO", 0, CTRL_MAX_BODY},
    {RESPONSE__DEVICE_PARAMETERS, "RESPONSE__DEVICE_PARAMETERS", 0, CTRL_MAX_BODY},
    {RESPONSE__DEVICE_PARAMETERS_LIST, "RESPONSE__DEVICE_PARAMETERS_LIST", 0, CTRL_MAX_BODY},
    {RESPONSE__DEVICE_GENERAL_STORAGE_PATH, "RESPONSE__DEVICE_GENERAL_STORAGE_PATH", 2048, 2048},
    {RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST, "RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST", 0, CTRL_MAX_BODY},
    {RESPONSE__DEVICE_PARAMETERS_LOAD_LIST, "RESPONSE__DEVICE_PARAMETERS_LOAD_LIST", 0, CTRL_MAX_BODY},
    {RESPONSE__CONFIG_LIST, "RESPONSE__CONFIG_LIST", 4, CTRL_MAX_BODY},
    {RESPONSE__DEVICE_INFO, "RESPONSE__DEVICE_INFO", 4, CTRL_MAX_BODY},
    {RESPONSE__LOG, "RESPONSE__LOG", 9, CTRL_MAX_BODY},
    {NOTIFICATION__PROGRESS, "NOTIFICATION__PROGRESS", 28, 28},
    {NOTIFICATION__STATUS, "NOTIFICATION__STATUS", 50, 1048575},
    {NOTIFICATION__PARAMETER_UPDATE, "NOTIFICATION__PARAMETER_UPDATE", 28, CTRL_MAX_BODY},
    {NOTIFICATION__IDENTITY, "NOTIFICATION__IDENTITY", 0, 0},
};

const RequestRow* FindRequest(uint32_t command)
{
    if (!CtrlIsRequest(command)) return nullptr;
    return &kRequests[command - CTRL_REQUEST__FIRST];
}

const ResponseRow* FindResponse(uint32_t command)
{
    for (const ResponseRow& row : kResponses)
        if (row.code == command) return &row;
    return nullptr;
}

const char* const kStateNames[GENERAL_STATE__COUNT] = {"OFFLINE",  "IDLE",   "PREVIEW", "RECORDING", "PLAYBACK",
                                                        "UPLOAD",   "EXPORT", "PROCESS", "ERROR"};

}  // namespace

const char* CtrlDecodeResultName(CTRL_DECODE_RESULT result)
{
    switch (result) {
    case CTRL_DECODE__OK: return "ok";
    case CTRL_DECODE__SHORT: return "short packet";
    case CTRL_DECODE__MALFORMED: return "malformed packet";
    }
    return "unknown result";
}

const char* CtrlCommandName(uint32_t command)
{
    if (const RequestRow* row = FindRequest(command)) return row->name;
    if (const ResponseRow* row = FindResponse(command)) return row->name;
    return "UNKNOWN";
}

const char* CtrlCommandLogName(uint32_t command)
{
    if (const RequestRow* row = FindRequest(command)) return row->logName;
    return CtrlCommandName(command);
}

const char* CtrlStateName(uint32_t state)
{
    return state < GENERAL_STATE__COUNT ? kStateNames[state] : "UNKNOWN";
}

const char* CtrlErrorCodeName(uint32_t code)
{
    switch (code) {
    case ERROR_CODE__NONE: return "none";
    case ERROR_CODE__DEVICE_FAILURE: return "device failure tolerated";
    case ERROR_CODE__REQUEST_FAILED: return "request failed";
    case ERROR_CODE__INIT_FAILURE: return "initialisation failure";
    case ERROR_CODE__CONFIG_FAILURE: return "configuration failure";
    case ERROR_CODE__NOT_RESPONDING: return "not responding";
    }
    return "unknown error code";
}

uint32_t CtrlDataReply(uint32_t request)
{
    const RequestRow* row = FindRequest(request);
    return row ? row->dataReply : 0;
}

bool CtrlNodeRequestBounds(uint32_t command, uint32_t maxParameterExchange, CTRL_BODY_BOUNDS* bounds)
{
    const RequestRow* row = FindRequest(command);
    if (!row) return false;
    bounds->min = row->min;
    bounds->max = row->max == kRunTimeBound ? maxParameterExchange : row->max;
    return true;
}

bool CtrlManagerResponseBounds(uint32_t command, CTRL_BODY_BOUNDS* bounds)
{
    const ResponseRow* row = FindResponse(command);
    if (!row) return false;
    bounds->min = row->min;
    bounds->max = row->max;
    return true;
}

CTRL_REQUEST_CHECK CtrlCheckNodeRequest(const CTRL_REQUEST__PACKET_HEADER& header, uint32_t maxParameterExchange)
{
    CTRL_BODY_BOUNDS bounds;
    if (!CtrlNodeRequestBounds(header.command, maxParameterExchange, &bounds)) return CTRL_REQUEST_CHECK__INVALID_HEADER;
    // A run-time bound of 0 (devices not powered) refuses every size, the 28-byte minimum included.
    if (header.size < bounds.min || header.size > bounds.max) return CTRL_REQUEST_CHECK__INVALID_SIZE;
    return CTRL_REQUEST_CHECK__OK;
}

CTRL_REQUEST_CHECK CtrlCheckClientRequest(const CTRL_REQUEST__PACKET_HEADER& header)
{
    if (header.command < CTRL_REQUEST__FIRST || header.command > CTRL_REQUEST__LAST_FROM_CLIENT)
        return CTRL_REQUEST_CHECK__INVALID_HEADER;
    if (header.size > CTRL_MANAGER_CLIENT_BODY_LIMIT) return CTRL_REQUEST_CHECK__INVALID_SIZE;
    return CTRL_REQUEST_CHECK__OK;
}

bool CtrlCheckNodePacket(const CTRL_RESPONSE__PACKET_HEADER& header, uint32_t node)
{
    CTRL_BODY_BOUNDS bounds;
    if (!CtrlManagerResponseBounds(header.command, &bounds)) return false;
    if (header.size < bounds.min || header.size > bounds.max) return false;
    if (header.sender != node) return false;
    // A node sends exactly one entry; further entries would be taken for the body.
    if (header.entryCount != 1) return false;
    return header.textLength <= CTRL_MANAGER_NODE_TEXT_LIMIT;
}
