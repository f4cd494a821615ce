/*
 * Maps the code of a control request to a row giving the body sizes it accepts, its gate, the kind
 * of its answer and the function that carries it out. FindNodeRequest looks up the row, and
 * NodeRequestBounds turns that row into the size limits to use, putting in the caller's limit
 * where the table holds a placeholder for parameter exchanges. Nothing here runs a handler or
 * tests a body's size; both are left to the caller. The table is constant, so lookups need no
 * lock.
 */
#include "Node/Network/RequestTable.h"

#include "Node/Network/Requests/Requests.h"

namespace {

// Shorthands that keep each row on one line, in the order of the fields.
constexpr NODE_REQUEST_GATE ALWAYS = NODE_REQUEST_GATE__ALWAYS;
// Carried by every row except quit and the status, configuration and log requests, which are
// ALWAYS.
constexpr NODE_REQUEST_GATE READY = NODE_REQUEST_GATE__READY;
// Used by the quit row alone.
constexpr NODE_REQUEST_GATE READY_LOGGED = NODE_REQUEST_GATE__READY_LOGGED;
// PLAYBACK_GET_DATA carries this one too, in spite of its name.
constexpr NODE_REQUEST_ANSWER GENERAL = NODE_REQUEST_ANSWER__GENERAL;
// Not limited to the getters: setting parameters and applying deferred ones are answered this way
// as well.
constexpr NODE_REQUEST_ANSWER DATA = NODE_REQUEST_ANSWER__DATA;
// Carried by the start and stop requests and by the two switches, power and clock.
constexpr NODE_REQUEST_ANSWER STARTED = NODE_REQUEST_ANSWER__STARTED;

// With both limits 0, a single body byte is already out of range.
constexpr CTRL_BODY_BOUNDS kEmpty{0, 0};

// Exactly one record.
template <typename T>
constexpr CTRL_BODY_BOUNDS Record()
{
    // Equal limits leave one valid length: a 12-byte T gives {12, 12}, so 11 and 13 are both out
    // of range. sizeof counts padding, so the sender must use the same layout of T.
    return {static_cast<uint32_t>(sizeof(T)), static_cast<uint32_t>(sizeof(T))};
}

// 1..64 playback requests.
constexpr CTRL_BODY_BOUNDS kPlaybackRequests{sizeof(CTRL_PACKET__PLAYBACK_REQUEST),
                                             CTRL_PLAYBACK_REQUESTS_MAX * sizeof(CTRL_PACKET__PLAYBACK_REQUEST)};
// One group of one setting at least; the most the devices can take.
constexpr CTRL_BODY_BOUNDS kParameterExchange{CTRL_PARAMETER_EXCHANGE_UNIT, NODE_REQUEST_SIZE__PARAMETER_EXCHANGE};
// The head, one entry's head and the NUL of its path at least.
constexpr CTRL_BODY_BOUNDS kProcessStart{sizeof(CTRL_PACKET__PROCESS_START) + sizeof(RECORDED_DEVICE_INFO) + 1,
                                         CTRL_MAX_PUSH_BODY};
// The global text's NUL at least.
constexpr CTRL_BODY_BOUNDS kTextPush{1, CTRL_MAX_PUSH_BODY};
// Shares its upper limit with the text push and the process start; the device info has
// CTRL_MAX_BODY instead.
constexpr CTRL_BODY_BOUNDS kBinaryPush{CTRL_CONFIG_PUSH_BIN_MIN, CTRL_MAX_PUSH_BODY};
// The count and one record at least.
constexpr CTRL_BODY_BOUNDS kDeviceInfo{sizeof(uint32_t) + sizeof(CTRL_PACKET__DEVICE_INFO_RECORD), CTRL_MAX_BODY};

using namespace requests;

}  // namespace

// The fields are filled by position: code, bounds, gate, answer, handler. A new request needs its
// row here and a NODE_REQUEST_COUNT to match: too many rows do not compile, while too few leave
// zero-filled rows at the end, which a lookup of command 0 would find. Some codes share a handler
// (ExchangeDeviceParameters, ParameterSet, PushConfig), so a change to one of those reaches each
// of its requests.
const NODE_REQUEST_ROW node_requests[NODE_REQUEST_COUNT] = {
    {CTRL_REQUEST__GET_STATUS, kEmpty, ALWAYS, DATA, GetStatus},
    {CTRL_REQUEST__GET_CONFIG, kEmpty, ALWAYS, DATA, GetConfig},
    {CTRL_REQUEST__PREVIEW_START, kEmpty, READY, STARTED, StartPreview},
    {CTRL_REQUEST__PREVIEW_STOP, kEmpty, READY, STARTED, StopPreview},
    {CTRL_REQUEST__SET_RECORDING_MODE, Record<MEDIA_FORMAT>(), READY, GENERAL, SetRecordingFormat},
    {CTRL_REQUEST__RECORDING_START, Record<CTRL_PACKET__RECORDING_START>(), READY, STARTED, StartRecording},
    {CTRL_REQUEST__RECORDING_STOP, kEmpty, READY, STARTED, StopRecording},
    {CTRL_REQUEST__STREAM_START, Record<CTRL_PACKET__STREAM_START>(), READY, STARTED, StartStream},
    {CTRL_REQUEST__STREAM_SET_PARAMETERS, Record<CTRL_PACKET__STREAM_SET_PARAMETERS>(), READY, GENERAL,
     SetStreamParameters},
    {CTRL_REQUEST__STREAM_STOP, Record<CTRL_PACKET__STREAM_STOP>(), READY, STARTED, StopStream},
    {CTRL_REQUEST__PLAYBACK_START, Record<MEDIA_ID>(), READY, STARTED, StartPlayback},
    {CTRL_REQUEST__PLAYBACK_GET_DATA, kPlaybackRequests, READY, GENERAL, GetPlaybackData},
    {CTRL_REQUEST__PLAYBACK_STOP, kEmpty, READY, STARTED, StopPlayback},
    {CTRL_REQUEST__SET_POWER_STATE, Record<CTRL_PACKET__SWITCH>(), READY, STARTED, SetPowerState},
    {CTRL_REQUEST__SOFTWARE_TRIGGER, kEmpty, READY, GENERAL, SoftwareTrigger},
    {CTRL_REQUEST__DEVICE_PARAMETERS_SET, kParameterExchange, READY, DATA, ExchangeDeviceParameters},
    {CTRL_REQUEST__DEVICE_PARAMETERS_APPLY_DEFERRED, Record<CTRL_PACKET__DEVICE_PARAMETERS_APPLY_DEFERRED>(), READY,
     DATA, ApplyDeferredParameters},
    {CTRL_REQUEST__DEVICE_PARAMETERS_GET, kParameterExchange, READY, DATA, ExchangeDeviceParameters},
    {CTRL_REQUEST__DEVICE_PARAMETERS_GET_LIST, Record<CTRL_PACKET__DEVICE_TYPE>(), READY, DATA, GetDeviceParameterList},
    {CTRL_REQUEST__SET_DEBUG_PARAMETERS, Record<CTRL_PACKET__SET_DEBUG_PARAMETERS>(), READY, GENERAL,
     SetDebugParameters},
    {CTRL_REQUEST__MEDIA_GET_LIST, Record<CTRL_PACKET__MEDIA_GET_LIST>(), READY, DATA, GetMediaList},
    {CTRL_REQUEST__MEDIA_GET_INFO, Record<MEDIA_ID>(), READY, DATA, GetMediaInfo},
    {CTRL_REQUEST__MEDIA_SET_NOTES, Record<CTRL_PACKET__MEDIA_SET_NOTES>(), READY, GENERAL, SetMediaNotes},
    {CTRL_REQUEST__MEDIA_RENAME, Record<CTRL_PACKET__MEDIA_RENAME>(), READY, GENERAL, RenameMedia},
    {CTRL_REQUEST__MEDIA_DELETE, Record<MEDIA_ID>(), READY, GENERAL, DeleteMedia},
    {CTRL_REQUEST__UPLOAD_START, Record<MEDIA_ID>(), READY, STARTED, StartUpload},
    {CTRL_REQUEST__UPLOAD_STOP, kEmpty, READY, STARTED, StopUpload},
    {CTRL_REQUEST__EXPORT_START, Record<CTRL_PACKET__EXPORT_START>(), READY, STARTED, StartExport},
    {CTRL_REQUEST__EXPORT_STOP, kEmpty, READY, STARTED, StopExport},
    {CTRL_REQUEST__MEDIA_PARAMETERS_SAVE, Record<CTRL_PACKET__DEVICE_PARAMETERS_SET_NAME>(), READY, GENERAL,
     ParameterSet},
    {CTRL_REQUEST__MEDIA_PARAMETERS_LOAD, Record<CTRL_PACKET__DEVICE_PARAMETERS_SET_NAME>(), READY, GENERAL,
     ParameterSet},
    {CTRL_REQUEST__MEDIA_PARAMETERS_LOAD_GET_LIST, Record<CTRL_PACKET__DEVICE_TYPE>(), READY, DATA, GetParameterSetList},
    {CTRL_REQUEST__MEDIA_PARAMETERS_DELETE, Record<CTRL_PACKET__DEVICE_PARAMETERS_SET_NAME>(), READY, GENERAL,
     ParameterSet},
    {CTRL_REQUEST__GENERAL_STORAGE_PATH_SET, Record<CTRL_PACKET__PATH>(), READY, GENERAL, SetGeneralStoragePath},
    {CTRL_REQUEST__GENERAL_STORAGE_PATH_GET, kEmpty, READY, DATA, GetGeneralStoragePath},
    {CTRL_REQUEST__GENERAL_STORAGE_PATH_GET_LIST, Record<CTRL_PACKET__PATH>(), READY, DATA, GetGeneralStoragePathList},
    {CTRL_REQUEST__PROCESS_START, kProcessStart, READY, STARTED, StartProcess},
    {CTRL_REQUEST__PROCESS_STOP, kEmpty, READY, STARTED, StopProcess},
    {CTRL_REQUEST__CONFIG_PUSH__TEXT, kTextPush, ALWAYS, GENERAL, PushConfig},
    {CTRL_REQUEST__CONFIG_PUSH__BIN, kBinaryPush, ALWAYS, GENERAL, PushConfig},
    {CTRL_REQUEST__CONFIG_GET_LIST, kEmpty, ALWAYS, DATA, GetConfigList},
    {CTRL_REQUEST__DEVICE_INFO_SET, kDeviceInfo, READY, GENERAL, SetDeviceInfo},
    {CTRL_REQUEST__DEVICE_INFO_GET, kEmpty, READY, DATA, GetDeviceInfo},
    {CTRL_REQUEST__LOG_GET, kEmpty, ALWAYS, DATA, GetLog},
    // Answered, and the main loop ends, whatever the node's condition.
    {CTRL_REQUEST__QUIT, kEmpty, READY_LOGGED, GENERAL, Quit},
    {CTRL_REQUEST__SET_CLOCK_STATE, Record<CTRL_PACKET__SWITCH>(), READY, STARTED, SetClockState},
};

// Scans the rows in order and returns the first whose code matches, so it does not depend on the
// order of the rows, but a second row with the same code would never be reached. The pointer leads
// into the constant table and stays valid for the whole run. Null means that no row has the code,
// and must be tested for before the row is used.
const NODE_REQUEST_ROW* FindNodeRequest(uint32_t command)
{
    for (const NODE_REQUEST_ROW& row : node_requests)
        if (row.command == command)
            return &row;
    return nullptr;
}

// A maximum equal to NODE_REQUEST_SIZE__PARAMETER_EXCHANGE is a placeholder: for the two parameter
// exchanges and a limit of 4096 the result is {CTRL_PARAMETER_EXCHANGE_UNIT, 4096}, while an empty
// request stays {0, 0}. The match is by value, so another row with that same maximum would be
// changed too. A limit below the unit leaves no valid length.
CTRL_BODY_BOUNDS NodeRequestBounds(const NODE_REQUEST_ROW& row, uint32_t maxParameterExchange)
{
    // A copy, since the table's rows are const and shared by all lookups.
    CTRL_BODY_BOUNDS bounds = row.bounds;
    if (bounds.max == NODE_REQUEST_SIZE__PARAMETER_EXCHANGE)
        bounds.max = maxParameterExchange;
    return bounds;
}
