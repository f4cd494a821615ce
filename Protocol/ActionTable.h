// ActionTable: the constant descriptors of the manager's actions. Every client request except
// GET_STATUS and GET_CONFIG runs as one of these: up to four steps, each a request sent to a set
// of destination nodes, with a time-out for the whole action and optional rollback steps.
//
// Threads: constant data, read by the manager's main thread and by acqctl.
#pragma once

#include <array>
#include <cstdint>

#include "CtrlProtocol.h"
#include "Protocol/CtrlCodec.h"

// Body selectors of a step.
inline constexpr uint64_t ACTION_BODY__NONE = 0;
inline constexpr uint64_t ACTION_BODY__CLIENT = ~0ull;     // the client's request body
inline constexpr uint64_t ACTION_BODY__SPLIT = ~0ull - 1;  // each node's part of the client's body
// The body that undoes the client's request, kept by the manager when it took the request (a rollback
// step with none kept is not sent).
inline constexpr uint64_t ACTION_BODY__UNDO = ~0ull - 2;
// Size selectors of a step (other values: the fixed size sent, the protocol's size of the step's request).
inline constexpr uint32_t ACTION_SIZE__CLIENT = 0xFFFFFFFF;
inline constexpr uint32_t ACTION_SIZE__SPLIT = 0xFFFFFFFE;
inline constexpr uint32_t ACTION_SIZE__UNDO = 0xFFFFFFFD;

// Step flags.
inline constexpr uint32_t ACTION_STEP__MERGE = 0x01;    // answer bodies are merged into the reply
inline constexpr uint32_t ACTION_STEP__PARTIAL = 0x08;  // the merger may answer without every destination

// Destination modes (any other value n = node n only).
inline constexpr uint32_t ACTION_DESTINATION__CALLER = 'A';  // the send mask set by the caller
inline constexpr uint32_t ACTION_DESTINATION__OWNERS = 'B';  // the nodes owning the addressed devices
inline constexpr uint32_t ACTION_DESTINATION__ALL = 'C';     // all nodes

// Action flags.
inline constexpr uint32_t ACTION_FLAG__ROLLBACK = 0x02;
inline constexpr uint32_t ACTION_FLAG__PROGRESS = 0x04;
inline constexpr uint32_t ACTION_FLAG__HANDSHAKE = 0x10;
inline constexpr uint32_t ACTION_FLAG__STATUS = 0x20;
// A configuration push, which the manager stored before forwarding it. Only a refusal (an answer of
// code 2 or more; silence is none) rolls it back: the manager's copy is put back, and the undo goes
// to the destinations that did not refuse, since a node that refuses a push changes nothing.
inline constexpr uint32_t ACTION_FLAG__CONFIGURATION = 0x40;
// A stop (of preview, recording, playback, upload, export, post-processing): it reaches every node
// that answers, whatever one node does. A failed step does not end it; a node that misses a step
// (silent, lost, past the time-out) is reported "Not responding" and is not waited for again, yet is
// sent the later steps while its connection lasts; each step gets the action's time-out.
inline constexpr uint32_t ACTION_FLAG__STOP = 0x80;

inline constexpr uint32_t ACTION_END_STATE__ANY = 0xFFFFFFFF;
inline constexpr uint32_t ACTION_MAX_STEPS = 4;

struct ACTION_STEP
{
    uint32_t request;      // CTRL_COMMAND sent to each destination; 0 = empty step
    uint32_t clientReply;  // 0 nothing; 201/301 the cluster status; else a reply of that code
    uint64_t body;         // ACTION_BODY__* or the address of a constant body
    uint32_t size;         // ACTION_SIZE__* or the fixed size sent
    uint32_t flags;        // ACTION_STEP__*
};

struct ACTION_DESC
{
    uint32_t stepCount;
    uint32_t timeout;   // ms, for all steps together; a rollback gets the same again
    uint32_t endState;  // GENERAL_STATE or ACTION_END_STATE__ANY
    uint32_t reserved;
    ACTION_STEP steps[ACTION_MAX_STEPS];
    ACTION_STEP rollbackSteps[ACTION_MAX_STEPS];
    uint32_t destination;
    uint32_t flags;
};

// Bodies of the SET_CLOCK_STATE steps.
extern const uint32_t set_clock_on_body;
extern const uint32_t set_clock_off_body;

extern const ACTION_DESC action__preview_start;
extern const ACTION_DESC action__preview_stop;
extern const ACTION_DESC action__set_recording_format;
extern const ACTION_DESC action__recording_start;
extern const ACTION_DESC action__recording_stop;
extern const ACTION_DESC action__stream_start;
extern const ACTION_DESC action__stream_set_parameters;
extern const ACTION_DESC action__stream_stop;
extern const ACTION_DESC action__playback_start;
extern const ACTION_DESC action__playback_get_data;
extern const ACTION_DESC action__playback_stop;
extern const ACTION_DESC action__set_power_state;
extern const ACTION_DESC action__software_trigger;
extern const ACTION_DESC action__device_parameter_set;
extern const ACTION_DESC action__device_parameter_apply;
extern const ACTION_DESC action__device_parameter_get;
extern const ACTION_DESC action__device_parameter_get_list;
extern const ACTION_DESC action__set_debug_parameters;
extern const ACTION_DESC action__device_media_get_list;
extern const ACTION_DESC action__device_media_get_info;
extern const ACTION_DESC action__media_set_notes;
extern const ACTION_DESC action__media_rename;
extern const ACTION_DESC action__media_delete;
extern const ACTION_DESC action__upload_start;
extern const ACTION_DESC action__upload_stop;
extern const ACTION_DESC action__export_start;
extern const ACTION_DESC action__export_stop;
extern const ACTION_DESC action__device_parameters_save;
extern const ACTION_DESC action__device_parameters_load;
extern const ACTION_DESC action__device_parameters_load_get_list;
extern const ACTION_DESC action__device_parameters_delete;
extern const ACTION_DESC action__general_storage_path_set;
extern const ACTION_DESC action__general_storage_path_get;
extern const ACTION_DESC action__general_storage_path_get_list;
extern const ACTION_DESC action__process_start;
extern const ACTION_DESC action__process_stop;
extern const ACTION_DESC action__config_push__text;
extern const ACTION_DESC action__config_push__bin;
extern const ACTION_DESC action__get_config_list;
extern const ACTION_DESC action__device_info_set;
extern const ACTION_DESC action__device_info_get;
extern const ACTION_DESC action__log_get;
extern const ACTION_DESC action__quit;
extern const ACTION_DESC action__node_connection;

// Indexed by request code - CTRL_REQUEST__FIRST; null for GET_STATUS, GET_CONFIG and SET_CLOCK_STATE.
extern const std::array<const ACTION_DESC*, CTRL_REQUEST_COUNT> request_to_action;
// The action of request `command`; null for one without (as above) and for a code outside the requests.
const ACTION_DESC* ActionOfRequest(uint32_t command);
// Whether a client may send request `command`: the manager has an action for it or answers it at once
// itself (GET_STATUS, GET_CONFIG). The one rule for the manager's intake (CtrlCheckClientRequest) and
// acqctl: a new request with an action is one a client may send.
bool ActionClientMaySend(uint32_t command);

// The constant body a step selects (null for the client, split or no-body selectors).
const void* ActionConstantBody(const ACTION_STEP& step);

// The longest the manager takes to answer the request of an action: its time-out, once per step for
// a stop, and once more for a rollback (an action that tracks progress starts its time-out again while
// a node's progress advances).
uint32_t ActionReplyBoundMs(const ACTION_DESC& action);
