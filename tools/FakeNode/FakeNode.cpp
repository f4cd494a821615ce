/*
 * Plays one node on the control connection: Run connects, sends the identity, then loops over
 * heartbeat, recording progress and the next request. An accepted request goes to Serve, where the
 * first script rule that matches and has uses left runs its actions through Act; without one, the
 * healthy answer is built here. Packets leave through Reply, which adds the node id and goes quiet
 * once the node hangs. A false result from Reply, Act or Serve travels up to Run and ends the
 * connection. Run stores the request id and step before checking or serving a request, because the
 * answers read them from the members.
 */
#include "tools/FakeNode/FakeNode.h"

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <thread>

#include "Protocol/CtrlFraming.h"
#include "Protocol/CtrlLiveness.h"

namespace
{

using Clock = std::chrono::steady_clock;

// The state a request leaves a healthy node in, answered with a status notification.
struct StateChange
{
    uint32_t request;
    uint32_t state;
};
// Each STOP leads to IDLE, whatever state the node was in before. Serve looks a command up here
// both to set the state and to decide that the answer is a status notification.
const StateChange kStateChanges[] = {
    {CTRL_REQUEST__PREVIEW_START, PREVIEW},     {CTRL_REQUEST__PREVIEW_STOP, IDLE},
    {CTRL_REQUEST__RECORDING_START, RECORDING}, {CTRL_REQUEST__RECORDING_STOP, IDLE},
    {CTRL_REQUEST__PLAYBACK_START, PLAYBACK},   {CTRL_REQUEST__PLAYBACK_STOP, IDLE},
    {CTRL_REQUEST__UPLOAD_START, UPLOAD},       {CTRL_REQUEST__UPLOAD_STOP, IDLE},
    {CTRL_REQUEST__EXPORT_START, EXPORT},       {CTRL_REQUEST__EXPORT_STOP, IDLE},
    {CTRL_REQUEST__PROCESS_START, PROCESS},     {CTRL_REQUEST__PROCESS_STOP, IDLE},
};

// Reads the first four bytes in host byte order; memcpy avoids an unaligned read. A body shorter
// than four bytes counts as 0, so a SET_POWER_STATE with an empty body switches the power off.
uint32_t FirstU32(const std::vector<uint8_t>& body)
{
    uint32_t value = 0;
    if (body.size() >= 4)
        std::memcpy(&value, body.data(), 4);
    return value;
}

}  // namespace

FakeNode::FakeNode(const FakeNodeScript& script) : m_script(script), m_state(script.state) {}

// Returns a copy made under the lock, so the caller can walk it while Run keeps appending.
std::vector<CTRL_REQUEST__PACKET_HEADER> FakeNode::Requests() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

// Run adds an empty body together with the header and fills it in once the body has arrived, so
// the newest entry can still be empty for an accepted request.
std::vector<std::vector<uint8_t>> FakeNode::RequestBodies() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requestBodies;
}

uint32_t FakeNode::State() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state;
}

FakeNode::RunResult FakeNode::Run(const std::string& host, uint16_t port, uint32_t timeLimitMs)
{
    // Taken before connecting, so the time limit covers the connection attempts as well as the
    // serving.
    const Clock::time_point start = Clock::now();
    auto expired = [&] {
        return m_stop ||
               (timeLimitMs &&
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() >= timeLimitMs);
    };
    // One counter per rule, at the same index as in m_script.rules. Serve indexes it without a
    // check, so it has to be sized before the first request.
    m_ruleUses.assign(m_script.rules.size(), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Only a dotted IPv4 address is accepted. A host name fails here at once, without any retry.
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        return RUN__NO_MANAGER;

    // Connect and identify as the node does: the 303 with the NodeID as sender and entry id.
    while (true)
    {
        if (expired())
            return RUN__NO_MANAGER;
        // Each attempt starts with a new socket; the failed one is closed below before the pause.
        if (m_socket.Create(nullptr, IPPROTO_TCP, SOCKET_MODE_NO_BIND) == 1 && m_socket.Connect(&address) == 1)
            break;
        m_socket.Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!Reply(NOTIFICATION__IDENTITY, 0, "", {}, 0, 0))
        return RUN__CLOSED;

    // Reused for all requests; the bytes are copied into a vector before they are logged or
    // served.
    Buffer body(4096);
    while (true)
    {
        // Checked once per round. An idle round waits at most 100 ms in poll, which bounds how
        // late Stop() is noticed while no request is being handled.
        if (expired())
        {
            m_socket.Close();
            return RUN__STOPPED;
        }
        // The heartbeat is the identity again, sent only after CTRL_HEARTBEAT_MS without any other
        // packet, because Reply restarts m_lastSent on each send. It carries the id and step of
        // the latest request.
        if (!m_hung && Clock::now() - m_lastSent >= std::chrono::milliseconds(CTRL_HEARTBEAT_MS) &&
            !Reply(NOTIFICATION__IDENTITY, 0, "", {}, m_requestId, m_step))
            return RUN__CLOSED;
        uint32_t waitMs = 100;
        // The first argument is passed by value, so the same variable can be both the upper limit
        // and the result. The wait gets shorter when a progress packet is due sooner than 100 ms.
        if (!SendRecordingProgress(waitMs, &waitMs))
            return RUN__CLOSED;
        pollfd ready{m_socket.m_Socket, POLLIN, 0};
        // A timeout and an interrupted poll both just start the next round, where the time limit,
        // heartbeat and progress are looked at again.
        if (poll(&ready, 1, int(waitMs)) <= 0)
            continue;
        CTRL_REQUEST__PACKET_HEADER header;
        const int result = CtrlReceiveRequestHeader(m_socket, &header, 1000);
        if (result == 0)
            continue;
        if (result < 0)
            return RUN__CLOSED;
        {
            // Logged before the check, so that refused requests show up too. The empty body keeps
            // both lists the same length, index by index.
            std::lock_guard<std::mutex> guard(m_lock);
            m_requests.push_back(header);
            m_requestBodies.emplace_back();
        }
        m_requestId = header.requestId;
        m_step = header.step;

        // The script's parameterBound is counted in exchange units and turned into bytes here.
        const CTRL_REQUEST_CHECK check =
            CtrlCheckNodeRequest(header, m_script.parameterBound * CTRL_PARAMETER_EXCHANGE_UNIT);
        if (check != CTRL_REQUEST_CHECK__OK)
        {
            // Refused like a node refuses: 200 with code 2; the announced body never becomes a header.
            if (CtrlDrainBody(m_socket, header.size, CTRL_DRAIN_LIMIT) != 1)
                return RUN__CLOSED;
            const char* text = check == CTRL_REQUEST_CHECK__INVALID_HEADER ? CTRL_TEXT__INVALID_PACKET_HEADER
                                                                           : CTRL_TEXT__INVALID_PACKET;
            if (!Reply(RESPONSE__GENERAL, ERROR_CODE__REQUEST_FAILED, text, {}, m_requestId, m_step))
                return RUN__CLOSED;
            continue;
        }
        // The body is read even when the node hangs: a hung node still takes requests off the
        // connection and logs them.
        if (CtrlReceiveBody(m_socket, &body, header.size, 0) != 1)
            return RUN__CLOSED;
        const std::vector<uint8_t> request(body.data, body.data + header.size);
        {
            // back() is still this request's entry, because only this thread appends to the list.
            std::lock_guard<std::mutex> guard(m_lock);
            m_requestBodies.back() = request;
        }
        bool quit = false;
        // Rules are not consulted after a hang, so their use counts stand still as well.
        if (m_hung)
            continue;
        if (!Serve(header, request, &quit))
        {
            m_socket.Close();
            return RUN__CLOSED;
        }
        if (quit)
        {
            m_socket.Close();
            return RUN__QUIT;
        }
    }
}

// Rules are tried in script order. With two rules for the same request, the first limited to times
// 1, the first request takes rule one and the second takes rule two; when all are used up, the
// healthy answer below returns. A rule replaces that answer completely, so a scripted
// RECORDING_START leaves m_state alone unless a state action sets it.
bool FakeNode::Serve(CTRL_REQUEST__PACKET_HEADER header, const std::vector<uint8_t>& body, bool* quit)
{
    for (size_t i = 0; i < m_script.rules.size(); i++)
    {
        const FakeNodeRule& rule = m_script.rules[i];
        if (rule.request != header.command || (rule.matchStep && rule.step != header.step))
            continue;
        // times 0 means no limit.
        if (rule.times && m_ruleUses[i] >= rule.times)
            continue;
        m_ruleUses[i]++;
        // A failed send or a close action skips the remaining actions. After a full run, a QUIT
        // still ends Run, even if the rule sent no answer.
        for (const FakeNodeAction& action : rule.actions)
            if (!Act(action, header, body))
                return false;
        *quit = header.command == CTRL_REQUEST__QUIT;
        return true;
    }

    // A healthy node's answer.
    const uint32_t command = header.command;
    if (command == CTRL_REQUEST__QUIT)
    {
        *quit = true;
        return Reply(RESPONSE__GENERAL, 0, "", {}, m_requestId, m_step);
    }
    // The state has to change before StatusBody is built below, so that the notification reports
    // the new one. The guard ends inside the loop because StatusBody locks the same mutex, which
    // is not recursive.
    for (const StateChange& change : kStateChanges)
        if (change.request == command)
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_state = change.state;
        }
    bool notify = false;
    for (const StateChange& change : kStateChanges)
        notify = notify || change.request == command;
    // Any non-zero value is stored as 1, and the status notification sent below carries it.
    if (command == CTRL_REQUEST__SET_POWER_STATE)
    {
        m_powered = FirstU32(body) ? 1 : 0;
        notify = true;
    }
    if (command == CTRL_REQUEST__SET_CLOCK_STATE)
    {
        m_clockActive = FirstU32(body) ? 1 : 0;
        notify = true;
    }
    if (notify)
        return Reply(NOTIFICATION__STATUS, 0, "", StatusBody(), m_requestId, m_step);
    // Zero means the command has no data reply of its own; it is then acknowledged with
    // RESPONSE__GENERAL and code 0.
    const uint32_t dataReply = CtrlDataReply(command);
    if (dataReply)
        return Reply(dataReply, 0, "", DefaultBody(dataReply, body), m_requestId, m_step);
    return Reply(RESPONSE__GENERAL, 0, "", {}, m_requestId, m_step);
}

// Runs one action of a rule. False tells Serve to stop and Run to close the connection.
bool FakeNode::Act(const FakeNodeAction& action, const CTRL_REQUEST__PACKET_HEADER&,
                   const std::vector<uint8_t>& request)
{
    switch (action.kind)
    {
    case FAKE_ACTION__REPLY:
    {
        std::vector<uint8_t> body;
        switch (action.body)
        {
        // The body follows the reply code named in the script, not the request that triggered the
        // rule.
        case FAKE_BODY__DEFAULT: body = DefaultBody(action.command, request); break;
        case FAKE_BODY__EMPTY: break;
        case FAKE_BODY__STATUS: body = StatusBody(); break;
        case FAKE_BODY__CONFIG: body = ConfigBody(); break;
        case FAKE_BODY__LOG: body = LogBody(); break;
        case FAKE_BODY__REQUEST: body = request; break;
        // Bytes read from a file: body arrive here too, as the parser stores them in hexBody.
        case FAKE_BODY__HEX: body = action.hexBody; break;
        }
        return Reply(action.command, action.errorCode, action.text, body,
                     action.overrideRequestId ? action.requestId : m_requestId,
                     action.overrideStep ? action.step : m_step);
    }
    // Sleeps on Run's thread, so no heartbeat, progress or request is handled meanwhile, and the
    // time limit is not looked at until the rule has finished. The 10 ms slices let Stop() cut the
    // delay short.
    case FAKE_ACTION__DELAY:
    {
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(action.value);
        while (!m_stop && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    }
    // Useful although it does nothing: the matching rule already suppresses the healthy answer.
    case FAKE_ACTION__SILENCE: return true;
    // Changes the state without telling the manager; a later reply with a status body reports it.
    case FAKE_ACTION__STATE:
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_state = action.value;
        return true;
    }
    case FAKE_ACTION__PROGRESS: return SendProgress(action.progress);
    case FAKE_ACTION__CLOSE: return false;
    // The connection stays open and later replies of the same rule are swallowed as well.
    case FAKE_ACTION__HANG: m_hung = true; return true;
    }
    return true;
}

// The figure is sent as given: the script's value for a progress action, elapsed milliseconds for
// a running recording.
bool FakeNode::SendProgress(float figure)
{
    CTRL_PACKET__NOTIFICATION_PROGRESS progress{};
    progress.progress = figure;
    progress.summary[0] = {MEDIA_LOCATION__RECORDING_STORAGE, 1.0f, 3600.0f};
    progress.summary[1] = {MEDIA_LOCATION__GENERAL_STORAGE, 1.0f, 0.0f};
    std::vector<uint8_t> body;
    CtrlAppendRecord(progress, &body);
    return Reply(NOTIFICATION__PROGRESS, 0, "", body, m_requestId, m_step);
}

// Works by polling the state, so it covers a recording begun by a request, a state action or the
// script's initial state. With a period of 500 ms and a limit of 100, a call 430 ms after the
// start sends nothing and returns a wait of 70. The limit must be at least 1, the lower bound of
// the clamp below.
bool FakeNode::SendRecordingProgress(uint32_t most, uint32_t* waitMs)
{
    *waitMs = most;
    if (!m_script.recordingProgressMs)
        return true;
    if (State() != RECORDING)
    {
        // Forgetting the start makes the next recording count from zero.
        m_recordingSince = {};
        return true;
    }
    const Clock::time_point now = Clock::now();
    const auto period = std::chrono::milliseconds(m_script.recordingProgressMs);
    // A zero time point marks a recording not seen yet. Its first progress comes one full period
    // later.
    if (m_recordingSince == Clock::time_point{})
    {
        m_recordingSince = now;
        m_nextProgress = now + period;
    }
    if (now >= m_nextProgress)
    {
        // The elapsed milliseconds, as a recording node counts them.
        if (!SendProgress(float(std::chrono::duration_cast<std::chrono::milliseconds>(now - m_recordingSince).count())))
            return false;
        // Adding the period to the due time, not to now, keeps the rhythm free of drift. After a
        // long delay action the missed packets follow one per call, each with the elapsed time at
        // its sending.
        m_nextProgress += period;
    }
    // An overdue packet gives zero or a negative number here; the clamp makes it 1 ms, so that the
    // cast to unsigned cannot turn it into a huge wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_nextProgress - Clock::now()).count();
    *waitMs = uint32_t(std::clamp<int64_t>(left, 1, most));
    return true;
}

// Wraps the body with a single error entry for this node; code 0 with an empty text is what the
// healthy answers use.
bool FakeNode::Reply(uint32_t command, uint32_t errorCode, const std::string& text, const std::vector<uint8_t>& body,
                     uint32_t requestId, uint32_t step)
{
    CtrlResponse response;
    response.command = command;
    response.requestId = requestId;
    response.step = step;
    response.sender = m_script.nodeId;
    response.entries = {CtrlErrorEntry{m_script.nodeId, errorCode, text}};
    response.body = body;
    // Reports success, so that callers carry on and the connection stays open while the node
    // hangs.
    if (m_hung)
        return true;
    m_lastSent = Clock::now();
    return CtrlSendResponse(m_socket, response) == 1;
}

// Gives the smallest plausible content for a reply code. Codes without a case, such as
// RESPONSE__GENERAL, get an empty body.
std::vector<uint8_t> FakeNode::DefaultBody(uint32_t command, const std::vector<uint8_t>& request) const
{
    std::vector<uint8_t> body;
    switch (command)
    {
    case RESPONSE__STATUS:
    case NOTIFICATION__STATUS: return StatusBody();
    case RESPONSE__CONFIG: return ConfigBody();
    case RESPONSE__LOG: return LogBody();
    case RESPONSE__MEDIA_LIST:
    {
        // An empty location: its storage summary and one level-end record.
        const STORAGE_SUMMARY summary{FirstU32(request), 1.0f, 3600.0f};
        CtrlAppendRecord(summary, &body);
        // Both calls append to the summary: 16 zero bytes, then 16 bytes of 0xFF.
        body.resize(body.size() + 16, 0);
        body.resize(body.size() + 16, 0xFF);
        return body;
    }
    case RESPONSE__MEDIA_INFO: body.resize(4 + sizeof(DEVICE_MAP_BLOCK_HEADER), 0); return body;
    case RESPONSE__DEVICE_PARAMETERS:
        if (request.size() > 8)
            return request;  // SET and GET answer with their own body
        // A request of eight bytes or fewer gets its first value back, followed by 0.
        CtrlAppendRecord(CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE{FirstU32(request), 0}, &body);
        return body;
    case RESPONSE__DEVICE_GENERAL_STORAGE_PATH: CtrlEncodePath("", &body); return body;
    case RESPONSE__DEVICE_GENERAL_STORAGE_PATH_LIST: CtrlEncodePathList({}, &body); return body;
    case RESPONSE__CONFIG_LIST:
    {
        CtrlAppendRecord(m_script.nodeId, &body);
        CtrlEncodeParamToken(CtrlParamToken{}, &body);  // the root's end token: an empty tree
        CtrlAppendRecord(uint32_t(0), &body);           // no values
        return body;
    }
    case RESPONSE__DEVICE_INFO: CtrlAppendRecord(uint32_t(0), &body); return body;
    case NOTIFICATION__PROGRESS:
    {
        CTRL_PACKET__NOTIFICATION_PROGRESS progress{};
        progress.summary[1].location = MEDIA_LOCATION__GENERAL_STORAGE;
        CtrlAppendRecord(progress, &body);
        return body;
    }
    case NOTIFICATION__PARAMETER_UPDATE:
    {
        CtrlAppendRecord(CTRL_PACKET__NOTIFICATION_PARAMETER_UPDATE{0, 1}, &body);
        CtrlParamToken setting;
        setting.kind = PARAM_TOKEN__SETTING;
        setting.id = 1;
        setting.name = "Exposure";
        setting.valueType = DPT_FLOAT;
        setting.value = LongDouble(1000.0);
        CtrlEncodeParamToken(setting, &body);
        // A default token closes the tree after the one setting, as in the config list above.
        CtrlEncodeParamToken(CtrlParamToken{}, &body);
        return body;
    }
    default: return body;
    }
}

std::vector<uint8_t> FakeNode::StatusBody() const
{
    CtrlNodeStatus status;
    {
        // Only m_state needs the lock; the power and clock flags are used on Run's thread alone.
        std::lock_guard<std::mutex> guard(m_lock);
        status.head.state = m_state;
    }
    status.head.powered = m_powered;
    status.head.clockActive = m_clockActive;
    std::memset(status.head.compression, COMPRESSION_CAPABILITY__UNKNOWN, sizeof(status.head.compression));
    for (const std::vector<uint32_t>& counts : m_script.devices)
    {
        // Node ids count from 1 and the list from 0. With counts 2 and 3, node 2 has 3 devices,
        // and node 3, which is not listed, has none.
        const uint32_t n = m_script.nodeId <= counts.size() ? counts[m_script.nodeId - 1] : 0;
        CtrlDeviceFlags flags;
        flags.running = flags.streaming = flags.deferred = flags.placeholder = std::vector<uint8_t>(n, 0);
        status.types.push_back(flags);
    }
    status.summary[0] = {MEDIA_LOCATION__RECORDING_STORAGE, 1.0f, 3600.0f};
    status.summary[1] = {MEDIA_LOCATION__GENERAL_STORAGE, 1.0f, 0.0f};
    status.nodeId = m_script.nodeId;
    std::vector<uint8_t> body;
    CtrlEncodeNodeStatus(status, &body);
    return body;
}

std::vector<uint8_t> FakeNode::ConfigBody() const
{
    CtrlNodeConfig config;
    config.streamAddress = m_script.streamAddress;
    config.version = m_script.version;
    config.nodeCount = m_script.nodeCount;
    config.clusterName = m_script.clusterName;
    // Sends at least one row per known device type, and more if the script describes higher types.
    config.rows.resize(std::max<size_t>(CAPTURE_DEVICE_TYPE__COUNT, m_script.devices.size()));
    for (size_t t = 0; t < config.rows.size(); t++)
    {
        CTRL_PACKET__CONFIG_TYPE_ROW& row = config.rows[t];
        std::memset(&row, 0, sizeof(row));
        row.deviceType = uint32_t(t);
        // Types the script leaves out keep their row, with all counts zero.
        if (t >= m_script.devices.size())
            continue;
        for (size_t n = 0; n < m_script.devices[t].size() && n < CTRL_MAX_NODE_ID; n++)
        {
            // Slot 0 holds the total and slot n the count of node n: counts 2 and 3 give 5, 2, 3.
            // Counts past CTRL_MAX_NODE_ID are left out of the total too.
            row.deviceCount[n + 1] = m_script.devices[t][n];
            row.deviceCount[0] += m_script.devices[t][n];
        }
    }
    std::vector<uint8_t> body;
    CtrlEncodeNodeConfig(config, &body);
    return body;
}

std::vector<uint8_t> FakeNode::LogBody() const
{
    std::vector<uint8_t> body;
    CtrlEncodeLog({CtrlLogEntry{m_script.nodeId, m_script.logText}}, &body);
    return body;
}
