/*
 * Builds the constant descriptors of the manager's actions and finds them by request code. Small
 * helpers fill the steps, and each descriptor puts them together with a time-out, an end state,
 * destinations and rollback steps. One row per request code then ties a request to its descriptor,
 * and the lookup functions at the end index by the code's distance from the first request code.
 * That indexing works only while the rows stay complete and in code order, which is asserted at
 * compile time. Nothing is written after start-up, so the readers share the data without locking.
 */
#include "Protocol/ActionTable.h"

#include "Protocol/CtrlCodec.h"

// The clock steps hold the addresses of these two constants, not their values, so they must live
// as long as the descriptors. The extern declarations in the header give them external linkage,
// which a namespace-scope const would not have otherwise.
const uint32_t set_clock_on_body = 1;
const uint32_t set_clock_off_body = 0;

namespace
{

// Shorthands that keep each descriptor on a few lines, in the order of the fields.
constexpr uint32_t A = ACTION_DESTINATION__CALLER;
constexpr uint32_t B = ACTION_DESTINATION__OWNERS;
constexpr uint32_t C = ACTION_DESTINATION__ALL;
constexpr uint32_t ANY = ACTION_END_STATE__ANY;
constexpr uint32_t ROLLBACK = ACTION_FLAG__ROLLBACK;
constexpr uint32_t PROGRESS = ACTION_FLAG__PROGRESS;
constexpr uint32_t HANDSHAKE = ACTION_FLAG__HANDSHAKE;
constexpr uint32_t STATUS = ACTION_FLAG__STATUS;
constexpr uint32_t CONFIGURATION = ACTION_FLAG__CONFIGURATION;
constexpr uint32_t STOP = ACTION_FLAG__STOP;
constexpr uint32_t MERGE = ACTION_STEP__MERGE;
constexpr uint32_t PARTIAL = ACTION_STEP__PARTIAL;
constexpr uint64_t CLIENT = ACTION_BODY__CLIENT;
constexpr uint64_t SPLIT = ACTION_BODY__SPLIT;
constexpr uint32_t CLIENT_SIZE = ACTION_SIZE__CLIENT;
constexpr uint32_t SPLIT_SIZE = ACTION_SIZE__SPLIT;

// Stores the address of a body in the integer field that also carries the selectors;
// ActionConstantBody() turns it back. Pass only an object of static storage: a literal would bind
// to the reference as a temporary, and the step would keep a dangling address.
uint64_t Constant(const uint32_t& body)
{
    return reinterpret_cast<uint64_t>(&body);
}

// Fills the unused slots of a descriptor. Its request of 0 marks an empty step.
const ACTION_STEP kNone{0, 0, 0, 0, 0};

// With the defaults the step sends a bare request: body 0 is ACTION_BODY__NONE, and the size is 0
// too. A clientReply of 0 means that the step sends the client nothing.
ACTION_STEP Step(uint32_t request, uint32_t clientReply, uint64_t body = 0, uint32_t size = 0, uint32_t flags = 0)
{
    return ACTION_STEP{request, clientReply, body, size, flags};
}

// The size the protocol fixes for a request's body; 0 for a body whose size varies.
uint32_t FixedSize(uint32_t request)
{
    // Only the size is used and the call's result is dropped, so this start value is what comes
    // back when the lookup writes nothing.
    uint32_t size = 0;
    CtrlRequestFixedSize(request, &size);
    return size;
}
// The client's body, cut to the fixed size of the step's request.
ACTION_STEP ClientRecord(uint32_t request, uint32_t clientReply, uint32_t flags = 0)
{
    // Fits only requests with a fixed size. For a body of varying size FixedSize() gives 0 and the
    // client's data would not be described by the step; such requests use ClientWhole().
    return Step(request, clientReply, CLIENT, FixedSize(request), flags);
}
// The client's body as it came.
ACTION_STEP ClientWhole(uint32_t request, uint32_t clientReply)
{
    // CLIENT_SIZE is a selector, not a byte count: the length is taken from the client's request
    // when the action runs.
    return Step(request, clientReply, CLIENT, CLIENT_SIZE);
}

// The clock steps point at a plain uint32_t where the protocol has a packet struct. Equal sizes
// keep a send of the packet's size within the constant; if the struct grows, the build stops here.
static_assert(sizeof(set_clock_on_body) == sizeof(CTRL_PACKET__SWITCH) &&
              sizeof(set_clock_off_body) == sizeof(CTRL_PACKET__SWITCH));
ACTION_STEP ClockOn()
{
    return Step(CTRL_REQUEST__SET_CLOCK_STATE, 0, Constant(set_clock_on_body),
                FixedSize(CTRL_REQUEST__SET_CLOCK_STATE));
}
ACTION_STEP ClockOff()
{
    return Step(CTRL_REQUEST__SET_CLOCK_STATE, 0, Constant(set_clock_off_body),
                FixedSize(CTRL_REQUEST__SET_CLOCK_STATE));
}
ACTION_STEP Status301()
{
    // Added as a later step to actions that change something on the nodes, so that the status is
    // asked for after the change and goes out as a notification, apart from the reply of the first
    // step.
    return Step(CTRL_REQUEST__GET_STATUS, NOTIFICATION__STATUS);
}
// Both pushes are undone by the global text the manager held before: a text push of it alone.
ACTION_STEP UndoPush()
{
    // Body and size are both selectors, since the earlier text is known only when the request is
    // taken. If the manager kept none, the step is not sent.
    return Step(CTRL_REQUEST__CONFIG_PUSH__TEXT, 0, ACTION_BODY__UNDO, ACTION_SIZE__UNDO);
}

// A one-step action without rollback.
ACTION_DESC One(uint32_t timeout, uint32_t endState, ACTION_STEP step, uint32_t destination = C, uint32_t flags = 0)
{
    // The initialisers follow the field order of ACTION_DESC, with the destination before the
    // flags. A caller that needs flags must therefore spell out the destination as well, even when
    // it is the default of all nodes. An action with rollback steps can't be made here and is
    // written out in full.
    return ACTION_DESC{1,           timeout, endState, 0, {step, kNone, kNone, kNone}, {kNone, kNone, kNone, kNone},
                       destination, flags};
}

}  // namespace

// The preview is started on the nodes first and the clock is switched on in the second step.
const ACTION_DESC action__preview_start{2,
                                        10000,
                                        PREVIEW,
                                        0,
                                        {Step(CTRL_REQUEST__PREVIEW_START, 0), ClockOn(), kNone, kNone},
                                        {Step(CTRL_REQUEST__PREVIEW_STOP, 0), ClockOff(), kNone, kNone},
                                        C,
                                        STATUS};
// The order is the reverse of the start: the clock goes off before the preview is stopped. As a
// stop, each of the two steps gets the full 10000 ms, so the reply may take up to 20000 ms.
const ACTION_DESC action__preview_stop{2,
                                       10000,
                                       IDLE,
                                       0,
                                       {ClockOff(), Step(CTRL_REQUEST__PREVIEW_STOP, 0), kNone, kNone},
                                       {kNone, kNone, kNone, kNone},
                                       C,
                                       STATUS | STOP};
// The format goes to the nodes as the client sent it: their check judges its size.
const ACTION_DESC action__set_recording_format{
    2,
    10000,
    RECORDING,
    0,
    {ClientWhole(CTRL_REQUEST__SET_RECORDING_MODE, RESPONSE__GENERAL), Status301(), kNone, kNone},
    {kNone, kNone, kNone, kNone},
    C,
    0};
// Only the start request carries the client's body. If the action fails, the rollback stops the
// recording and switches the clock off, with the time-out granted once more: 10000 ms for both
// steps together plus 10000 ms for the rollback gives a bound of 20000 ms.
const ACTION_DESC action__recording_start{2,
                                          10000,
                                          RECORDING,
                                          0,
                                          {ClientRecord(CTRL_REQUEST__RECORDING_START, 0), ClockOn(), kNone, kNone},
                                          {Step(CTRL_REQUEST__RECORDING_STOP, 0), ClockOff(), kNone, kNone},
                                          C,
                                          ROLLBACK | PROGRESS | STATUS};
// The longer time-out counts per step because of STOP: 2 steps of 60000 ms make a bound of 120000
// ms. A client that waits less may give up while the manager is still waiting for nodes.
const ACTION_DESC action__recording_stop{2,
                                         60000,
                                         IDLE,
                                         0,
                                         {ClockOff(), Step(CTRL_REQUEST__RECORDING_STOP, 0), kNone, kNone},
                                         {kNone, kNone, kNone, kNone},
                                         C,
                                         STATUS | STOP};
// The three stream actions go only to the nodes that own the addressed devices, and their end
// state is ANY, so they ask for no particular state of the cluster.
const ACTION_DESC action__stream_start = One(10000, ANY, ClientRecord(CTRL_REQUEST__STREAM_START, RESPONSE__STATUS), B);
const ACTION_DESC action__stream_set_parameters =
    One(10000, ANY, ClientRecord(CTRL_REQUEST__STREAM_SET_PARAMETERS, RESPONSE__GENERAL), B);
const ACTION_DESC action__stream_stop = One(10000, ANY, ClientRecord(CTRL_REQUEST__STREAM_STOP, RESPONSE__STATUS), B);
const ACTION_DESC action__playback_start =
    One(60000, PLAYBACK, ClientRecord(CTRL_REQUEST__PLAYBACK_START, RESPONSE__STATUS));
const ACTION_DESC action__playback_get_data =
    One(10000, PLAYBACK, ClientWhole(CTRL_REQUEST__PLAYBACK_GET_DATA, RESPONSE__GENERAL));
// The request has no body. With a single step, STOP does not lengthen the bound of 10000 ms, but
// it still keeps one failing node from ending the action for the others.
const ACTION_DESC action__playback_stop =
    One(10000, IDLE, Step(CTRL_REQUEST__PLAYBACK_STOP, RESPONSE__STATUS), C, STOP);
// The bound is 240000 ms, and because of PROGRESS the time-out starts again while a node's
// progress advances, so the real wait can be longer.
const ACTION_DESC action__set_power_state =
    One(240000, IDLE, ClientRecord(CTRL_REQUEST__SET_POWER_STATE, RESPONSE__STATUS), C, PROGRESS);
// The destination 1 is a node number, not a mode: the modes are the character codes of 'A' to 'C',
// and other values name one node. It holds for the whole action, so the status in the second step
// is also asked of node 1 only.
const ACTION_DESC action__software_trigger{
    2,
    10000,
    ANY,
    0,
    {Step(CTRL_REQUEST__SOFTWARE_TRIGGER, RESPONSE__GENERAL), Status301(), kNone, kNone},
    {kNone, kNone, kNone, kNone},
    1,
    0};
// Each owning node receives just its part of the client's body, and MERGE joins the nodes' answers
// into one reply. SPLIT and SPLIT_SIZE belong together, as the length differs from node to node.
const ACTION_DESC action__device_parameter_set{
    2,
    10000,
    ANY,
    0,
    {Step(CTRL_REQUEST__DEVICE_PARAMETERS_SET, RESPONSE__DEVICE_PARAMETERS, SPLIT, SPLIT_SIZE, MERGE), Status301(),
     kNone, kNone},
    {kNone, kNone, kNone, kNone},
    B,
    0};
// The same client record goes to all nodes here, without splitting, while the answers are still
// merged.
const ACTION_DESC action__device_parameter_apply{
    2,
    240000,
    ANY,
    0,
    {ClientRecord(CTRL_REQUEST__DEVICE_PARAMETERS_APPLY_DEFERRED, RESPONSE__DEVICE_PARAMETERS, MERGE), Status301(),
     kNone, kNone},
    {kNone, kNone, kNone, kNone},
    C,
    PROGRESS};
// A read, but it has a body: the client's list of parameters is split among the owners as in the
// set action, and the values come back merged.
const ACTION_DESC action__device_parameter_get = One(
    10000, ANY, Step(CTRL_REQUEST__DEVICE_PARAMETERS_GET, RESPONSE__DEVICE_PARAMETERS, SPLIT, SPLIT_SIZE, MERGE), B);
const ACTION_DESC action__device_parameter_get_list =
    One(10000, ANY, ClientRecord(CTRL_REQUEST__DEVICE_PARAMETERS_GET_LIST, RESPONSE__DEVICE_PARAMETERS_LIST, MERGE));
const ACTION_DESC action__set_debug_parameters =
    One(10000, ANY, ClientRecord(CTRL_REQUEST__SET_DEBUG_PARAMETERS, RESPONSE__GENERAL));
const ACTION_DESC action__device_media_get_list =
    One(60000, ANY, ClientRecord(CTRL_REQUEST__MEDIA_GET_LIST, RESPONSE__MEDIA_LIST, MERGE));
const ACTION_DESC action__device_media_get_info =
    One(10000, ANY, ClientRecord(CTRL_REQUEST__MEDIA_GET_INFO, RESPONSE__MEDIA_INFO, MERGE));
const ACTION_DESC action__media_set_notes =
    One(10000, ANY, ClientRecord(CTRL_REQUEST__MEDIA_SET_NOTES, RESPONSE__GENERAL));
const ACTION_DESC action__media_rename = One(10000, ANY, ClientRecord(CTRL_REQUEST__MEDIA_RENAME, RESPONSE__GENERAL));
const ACTION_DESC action__media_delete = One(10000, ANY, ClientRecord(CTRL_REQUEST__MEDIA_DELETE, RESPONSE__GENERAL));
// Written out because it has a rollback, which One() leaves empty. The rollback's stop carries a
// reply code of 0, so undoing the start sends the client no second answer. The bound is 60000 ms
// twice, 120000 ms.
const ACTION_DESC action__upload_start{
    1,
    60000,
    UPLOAD,
    0,
    {ClientRecord(CTRL_REQUEST__UPLOAD_START, RESPONSE__STATUS), kNone, kNone, kNone},
    {Step(CTRL_REQUEST__UPLOAD_STOP, 0), kNone, kNone, kNone},
    C,
    ROLLBACK | PROGRESS};
const ACTION_DESC action__upload_stop = One(60000, IDLE, Step(CTRL_REQUEST__UPLOAD_STOP, RESPONSE__STATUS), C, STOP);
// Has no rollback: after a failed start, nodes that did begin are not stopped by this action.
const ACTION_DESC action__export_start =
    One(60000, EXPORT, ClientRecord(CTRL_REQUEST__EXPORT_START, RESPONSE__STATUS), C, PROGRESS | STATUS);
const ACTION_DESC action__export_stop = One(10000, IDLE, Step(CTRL_REQUEST__EXPORT_STOP, RESPONSE__STATUS), C, STOP);
const ACTION_DESC action__device_parameters_save =
    One(10000, ANY, ClientRecord(CTRL_REQUEST__MEDIA_PARAMETERS_SAVE, RESPONSE__GENERAL));
const ACTION_DESC action__device_parameters_load =
    One(10000, ANY, ClientRecord(CTRL_REQUEST__MEDIA_PARAMETERS_LOAD, RESPONSE__GENERAL));
const ACTION_DESC action__device_parameters_load_get_list =
    One(10000, ANY,
        ClientRecord(CTRL_REQUEST__MEDIA_PARAMETERS_LOAD_GET_LIST, RESPONSE__DEVICE_PARAMETERS_LOAD_LIST, MERGE));
const ACTION_DESC action__device_parameters_delete =
    One(10000, ANY, ClientRecord(CTRL_REQUEST__MEDIA_PARAMETERS_DELETE, RESPONSE__GENERAL));
const ACTION_DESC action__general_storage_path_set =
    One(10000, ANY, ClientRecord(CTRL_REQUEST__GENERAL_STORAGE_PATH_SET, RESPONSE__GENERAL));
// The two zeros stand for no body and no size; they are spelled out only to reach the flags
// argument.
const ACTION_DESC action__general_storage_path_get =
    One(10000, ANY, Step(CTRL_REQUEST__GENERAL_STORAGE_PATH_GET, RESPONSE__DEVICE_GENERAL_STORAGE_PATH, 0, 0, MERGE));
const ACTION_DESC action__general_storage_path_get_list =
    One(60000, ANY,
        ClientRecord(CTRL_REQUEST__GENERAL_STORAGE_PATH_GET_LIST, RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST, MERGE));
// Both steps read the same client body. The first sends just its leading bytes, cut to the size of
// a MEDIA_GET_INFO record, so a process request has to begin with those fields. Its answers are
// merged but not sent to the client, as its reply code is 0; the client hears of the second step.
// The three steps' worth of time is not added up: 60000 ms covers both, and the rollback doubles
// it to 120000 ms.
const ACTION_DESC action__process_start{2,
                                        60000,
                                        PROCESS,
                                        0,
                                        {ClientRecord(CTRL_REQUEST__MEDIA_GET_INFO, 0, MERGE),
                                         ClientWhole(CTRL_REQUEST__PROCESS_START, RESPONSE__STATUS), kNone, kNone},
                                        {Step(CTRL_REQUEST__PROCESS_STOP, RESPONSE__STATUS), kNone, kNone, kNone},
                                        C,
                                        ROLLBACK | PROGRESS};
const ACTION_DESC action__process_stop = One(10000, IDLE, Step(CTRL_REQUEST__PROCESS_STOP, RESPONSE__STATUS), C, STOP);
// After the push, the configuration and then the status are read back from the nodes, so that the
// manager sees the effect of what it sent. The client's answer comes from the push step alone. All
// three steps share 60000 ms, and the rollback adds the same again.
const ACTION_DESC action__config_push__text{3,
                                            60000,
                                            ANY,
                                            0,
                                            {ClientWhole(CTRL_REQUEST__CONFIG_PUSH__TEXT, RESPONSE__GENERAL),
                                             Step(CTRL_REQUEST__GET_CONFIG, 0), Status301(), kNone},
                                            {UndoPush(), kNone, kNone, kNone},
                                            C,
                                            ROLLBACK | CONFIGURATION};
// Differs from the text push only in its first request; the steps that follow and the undo are the
// same.
const ACTION_DESC action__config_push__bin{3,
                                           60000,
                                           ANY,
                                           0,
                                           {ClientWhole(CTRL_REQUEST__CONFIG_PUSH__BIN, RESPONSE__GENERAL),
                                            Step(CTRL_REQUEST__GET_CONFIG, 0), Status301(), kNone},
                                           {UndoPush(), kNone, kNone, kNone},
                                           C,
                                           ROLLBACK | CONFIGURATION};
const ACTION_DESC action__get_config_list =
    One(10000, ANY, Step(CTRL_REQUEST__CONFIG_GET_LIST, RESPONSE__CONFIG_LIST, 0, 0, MERGE));
const ACTION_DESC action__device_info_set =
    One(10000, ANY, ClientWhole(CTRL_REQUEST__DEVICE_INFO_SET, RESPONSE__GENERAL));
const ACTION_DESC action__device_info_get =
    One(10000, ANY, Step(CTRL_REQUEST__DEVICE_INFO_GET, RESPONSE__DEVICE_INFO, 0, 0, MERGE));
// PARTIAL lets the merger answer before every node has delivered, so a silent node need not hold
// back the log of the others.
const ACTION_DESC action__log_get = One(10000, ANY, Step(CTRL_REQUEST__LOG_GET, RESPONSE__LOG, 0, 0, MERGE | PARTIAL));
// Not flagged as a stop, although it ends in OFFLINE, so the ordinary rule of one time-out for the
// action applies.
const ACTION_DESC action__quit = One(60000, OFFLINE, Step(CTRL_REQUEST__QUIT, RESPONSE__STATUS));
// The only descriptor without a row in the table below: no client request leads to it, and the
// manager has to start it itself. The caller sets the send mask first, because the destination
// mode reads it. Neither step has a client reply.
const ACTION_DESC action__node_connection{
    2,
    10000,
    ANY,
    0,
    {Step(CTRL_REQUEST__GET_STATUS, 0), Step(CTRL_REQUEST__GET_CONFIG, 0), kNone, kNone},
    {kNone, kNone, kNone, kNone},
    A,
    HANDSHAKE};

namespace
{

// The action of each request code. This table alone says what a client may send: a request with an
// action, or one the manager answers at once itself; a row with neither is refused from a client.
struct ACTION_ROW
{
    uint32_t command;  // CTRL_REQUEST__*
    // Null when the request has no action of its own; answeredAtOnce then decides whether a client
    // may send it.
    const ACTION_DESC* action;
    bool answeredAtOnce = false;  // by the manager itself, with no action
};

// clang-format off
constexpr ACTION_ROW kActionRows[] = {
    {CTRL_REQUEST__GET_STATUS, nullptr, true},
    {CTRL_REQUEST__GET_CONFIG, nullptr, true},
    {CTRL_REQUEST__PREVIEW_START, &action__preview_start},
    {CTRL_REQUEST__PREVIEW_STOP, &action__preview_stop},
    {CTRL_REQUEST__SET_RECORDING_MODE, &action__set_recording_format},
    {CTRL_REQUEST__RECORDING_START, &action__recording_start},
    {CTRL_REQUEST__RECORDING_STOP, &action__recording_stop},
    {CTRL_REQUEST__STREAM_START, &action__stream_start},
    {CTRL_REQUEST__STREAM_SET_PARAMETERS, &action__stream_set_parameters},
    {CTRL_REQUEST__STREAM_STOP, &action__stream_stop},
    {CTRL_REQUEST__PLAYBACK_START, &action__playback_start},
    {CTRL_REQUEST__PLAYBACK_GET_DATA, &action__playback_get_data},
    {CTRL_REQUEST__PLAYBACK_STOP, &action__playback_stop},
    {CTRL_REQUEST__SET_POWER_STATE, &action__set_power_state},
    {CTRL_REQUEST__SOFTWARE_TRIGGER, &action__software_trigger},
    {CTRL_REQUEST__DEVICE_PARAMETERS_SET, &action__device_parameter_set},
    {CTRL_REQUEST__DEVICE_PARAMETERS_APPLY_DEFERRED, &action__device_parameter_apply},
    {CTRL_REQUEST__DEVICE_PARAMETERS_GET, &action__device_parameter_get},
    {CTRL_REQUEST__DEVICE_PARAMETERS_GET_LIST, &action__device_parameter_get_list},
    {CTRL_REQUEST__SET_DEBUG_PARAMETERS, &action__set_debug_parameters},
    {CTRL_REQUEST__MEDIA_GET_LIST, &action__device_media_get_list},
    {CTRL_REQUEST__MEDIA_GET_INFO, &action__device_media_get_info},
    {CTRL_REQUEST__MEDIA_SET_NOTES, &action__media_set_notes},
    {CTRL_REQUEST__MEDIA_RENAME, &action__media_rename},
    {CTRL_REQUEST__MEDIA_DELETE, &action__media_delete},
    {CTRL_REQUEST__UPLOAD_START, &action__upload_start},
    {CTRL_REQUEST__UPLOAD_STOP, &action__upload_stop},
    {CTRL_REQUEST__EXPORT_START, &action__export_start},
    {CTRL_REQUEST__EXPORT_STOP, &action__export_stop},
    {CTRL_REQUEST__MEDIA_PARAMETERS_SAVE, &action__device_parameters_save},
    {CTRL_REQUEST__MEDIA_PARAMETERS_LOAD, &action__device_parameters_load},
    {CTRL_REQUEST__MEDIA_PARAMETERS_LOAD_GET_LIST, &action__device_parameters_load_get_list},
    {CTRL_REQUEST__MEDIA_PARAMETERS_DELETE, &action__device_parameters_delete},
    {CTRL_REQUEST__GENERAL_STORAGE_PATH_SET, &action__general_storage_path_set},
    {CTRL_REQUEST__GENERAL_STORAGE_PATH_GET, &action__general_storage_path_get},
    {CTRL_REQUEST__GENERAL_STORAGE_PATH_GET_LIST, &action__general_storage_path_get_list},
    {CTRL_REQUEST__PROCESS_START, &action__process_start},
    {CTRL_REQUEST__PROCESS_STOP, &action__process_stop},
    {CTRL_REQUEST__CONFIG_PUSH__TEXT, &action__config_push__text},
    {CTRL_REQUEST__CONFIG_PUSH__BIN, &action__config_push__bin},
    {CTRL_REQUEST__CONFIG_GET_LIST, &action__get_config_list},
    {CTRL_REQUEST__DEVICE_INFO_SET, &action__device_info_set},
    {CTRL_REQUEST__DEVICE_INFO_GET, &action__device_info_get},
    {CTRL_REQUEST__LOG_GET, &action__log_get},
    {CTRL_REQUEST__QUIT, &action__quit},
    {CTRL_REQUEST__SET_CLOCK_STATE, nullptr},  // only inside actions
};
// clang-format on
static_assert(CtrlRowsInCodeOrder(kActionRows), "one row per request code, in code order");

// Evaluated by the compiler through the assertion below. A row with neither an action nor the mark
// passes, which SET_CLOCK_STATE needs.
constexpr bool RowsAnsweredOnceWay()
{
    for (const ACTION_ROW& row : kActionRows)
        if (row.action && row.answeredAtOnce)
            return false;
    return true;
}
static_assert(RowsAnsweredOnceWay(), "a request is answered at once or by its action, not both");

// Slots start as null and each row fills the one at its code minus the first code, so the first
// request lands in slot 0. As this runs at compile time, a code outside the array is a build error
// and not a stray write.
constexpr std::array<const ACTION_DESC*, CTRL_REQUEST_COUNT> ActionsByCode()
{
    std::array<const ACTION_DESC*, CTRL_REQUEST_COUNT> actions{};
    for (const ACTION_ROW& row : kActionRows)
        actions[row.command - CTRL_REQUEST__FIRST] = row.action;
    return actions;
}

}  // namespace

// Holds only addresses, so it is ready before any code runs. The descriptors themselves are filled
// by ordinary functions, so static initialisers in other source files must not count on their
// contents.
constexpr std::array<const ACTION_DESC*, CTRL_REQUEST_COUNT> request_to_action = ActionsByCode();

// The range check has to come before the subtraction: the codes are unsigned, and one below the
// first would wrap to a huge index.
const ACTION_DESC* ActionOfRequest(uint32_t command)
{
    return CtrlIsRequest(command) ? request_to_action[command - CTRL_REQUEST__FIRST] : nullptr;
}

// Reads the rows directly by index, which relies on their asserted order. It is not the same as
// having an action: GET_STATUS gives true here and null from ActionOfRequest(), while
// SET_CLOCK_STATE gives false and null.
bool ActionClientMaySend(uint32_t command)
{
    return CtrlIsRequest(command) && (kActionRows[command - CTRL_REQUEST__FIRST].action ||
                                      kActionRows[command - CTRL_REQUEST__FIRST].answeredAtOnce);
}

uint32_t ActionReplyBoundMs(const ACTION_DESC& action)
{
    // The first factor is widened before multiplying, so the product can't wrap in 32 bits. The
    // step count matters only for a stop: recording_stop gives 60000 * 2 * 1 = 120000, while
    // config_push__text, with three steps and a rollback, gives 60000 * 1 * 2 = 120000.
    const uint64_t bound = uint64_t(action.timeout) * ((action.flags & ACTION_FLAG__STOP) ? action.stepCount : 1) *
                           ((action.flags & ACTION_FLAG__ROLLBACK) ? 2 : 1);
    // A bound too large for the return type is held at its maximum, since a cut-off value would
    // look like a short wait.
    return bound > UINT32_MAX ? UINT32_MAX : uint32_t(bound);
}

const void* ActionConstantBody(const ACTION_STEP& step)
{
    // Every selector has to be listed here, the undo body included. A new one left out would be
    // taken for an address and handed to the caller as a pointer.
    if (step.body == ACTION_BODY__NONE || step.body == ACTION_BODY__CLIENT || step.body == ACTION_BODY__SPLIT ||
        step.body == ACTION_BODY__UNDO)
        return nullptr;
    return reinterpret_cast<const void*>(step.body);
}
