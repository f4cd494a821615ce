// The action engine: client requests, destinations, answers, time-outs, continuation, rollback.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "LogLib/Log.h"
#include "Manager/ClusterStatus.h"
#include "Manager/ActionEngine.h"
#include "Manager/ManagerConfig.h"
#include "Manager/ManagerGlobals.h"
#include "Manager/PacketBuilder.h"
#include "Protocol/CtrlFraming.h"
#include "Protocol/CtrlStopAnswer.h"

namespace
{

// Appends a text to a node's joined error texts, after a line feed when it is not empty.
bool AppendText(Buffer& texts, const char* text)
{
    const size_t used = texts.data ? std::strlen(texts.data) : 0;
    const size_t length = std::strlen(text);
    if (!texts.Grow(uint64_t(used) + length + 3) || !texts.data)
        return false;
    size_t at = used;
    if (used)
        texts.data[at++] = '\n';
    std::memcpy(texts.data + at, text, length);
    texts.data[at + length] = 0;
    return true;
}

}  // namespace

// A destination that still owes its answer and reports a fraction done beyond its last one is
// working, not silent (a power-on that waits for the node's processing benchmark): the action's
// time-out starts again. A node that stops advancing is still reported "Not responding" one
// time-out later. Only fractions (0 to 1) count: a recording reports its elapsed milliseconds, which
// would keep an action alive for as long as it records.
ActionEngine::ActionEngine(NodeSide& nodes)
    : m_Nodes(nodes), m_MergeBuffer(MANAGER_BUFFER_SIZE), m_Merger(m_Run, m_Request, m_MergeBuffer, nodes)
{}

void ActionEngine::RenewTimeoutOnProgress(uint32_t sender, float progress)
{
    if (!m_Run.action || !(m_Run.action->flags & ACTION_FLAG__PROGRESS) ||
        (m_Run.action->flags & ACTION_FLAG__HANDSHAKE))
        return;
    const uint64_t owing = m_Run.sendMask & ~m_Run.responseMask[m_Run.rollback ? 1 : 0];
    if (!(owing & NodeBit(sender)) || !(progress > m_Progress.nodes[sender].progress) || !(progress <= 1.0f))
        return;
    m_Run.remainingTime = std::max(m_Run.remainingTime, int32_t(m_Run.action->timeout));
}

float ProgressRecord::Cluster(uint32_t nodeCount) const
{
    uint32_t left = 0;
    for (uint32_t n = 1; n <= nodeCount; n++)
        left += nodes[n].leftOut ? 1 : 0;
    const uint32_t all = singleDevice ? 1 : nodeCount;
    const uint32_t divisor = all > left ? all - left : all;
    float cluster = 0.0f;
    if (divisor)
        for (uint32_t n = 1; n <= nodeCount; n++)
            if (!nodes[n].leftOut)
                cluster += nodes[n].progress / float(divisor);
    return cluster;
}

void ActionEngine::StartRun(const ACTION_DESC& action, uint32_t requestId)
{
    m_Run = ActionRun{};
    m_Run.action = &action;
    m_Run.requestId = requestId;
    m_Run.nodeRequestId = (action.flags & ACTION_FLAG__CONFIGURATION) ? m_Request.push.pushId : requestId;
    if (action.flags & ACTION_FLAG__PROGRESS)
        m_Progress = ProgressRecord{};
}

void ActionEngine::EndAction()
{
    m_Run.action = nullptr;
    m_Run.remainingTime = 0;
    // A node's own status notification during the action changed the cluster, which no reply since
    // has shown: it goes out now that the states are settled, as one outside an action does.
    if (m_Run.ownReportUnsent)
        m_Nodes.UpdateAndSendClusterStatus(NOTIFICATION__STATUS);
}

void ActionEngine::ReplyGeneral()
{
    m_Nodes.SendToClient(RESPONSE__GENERAL, nullptr, 0, m_Request.header.requestId, false);
}

Buffer ActionEngine::NewRequest(const CTRL_REQUEST__PACKET_HEADER& header)
{
    Buffer previousBody = std::move(m_Request.body);
    m_Request = ClientRequest{};
    m_Request.header = header;
    return previousBody;
}

void ActionEngine::ReplyStatus()
{
    Buffer buffer(4096);
    PacketBuilder builder(buffer);
    g_ClusterStatus.BuildBody(builder);
    m_Nodes.SendToClient(RESPONSE__STATUS, buffer.data, builder.Failed() ? 0 : builder.Length(),
                         m_Request.header.requestId, true);
}

void ActionEngine::ReplyConfiguration()
{
    Buffer buffer(4096);
    PacketBuilder builder(buffer);
    const ClusterTopology& topology = *g_ClusterTopology;
    CTRL_PACKET__RESPONSE_CLUSTER_CONFIG head{};
    head.nodeCount = topology.GetNodeCount();
    std::memcpy(head.clusterName, topology.GetClusterName(),
                strnlen(topology.GetClusterName(), sizeof(head.clusterName) - 1));
    head.deviceTypeCount = uint32_t(topology.GetDeviceTypeCount());
    builder.Put(head);
    for (uint32_t t = 0; t < head.deviceTypeCount; t++)
    {
        CTRL_PACKET__CONFIG_TYPE_ROW row{};
        row.deviceType = t;
        for (uint32_t n = 0; n <= ClusterTopology::MaxNodes; n++)
            row.deviceCount[n] = topology.GetDeviceCount(t, n);
        builder.Put(row);
    }
    m_Nodes.SendToClient(RESPONSE__CONFIG, buffer.data, builder.Failed() ? 0 : builder.Length(),
                         m_Request.header.requestId, true);
}

void ActionEngine::NoteSingleDeviceExport()
{
    const CTRL_REQUEST__PACKET_HEADER& header = m_Request.header;
    if (header.command != CTRL_REQUEST__EXPORT_START || header.size < CTRL_EXPORT_START_HEAD)
        return;
    const uint32_t descriptors = (header.size - CTRL_EXPORT_START_HEAD) / sizeof(EXPORT_DEVICES_DESC);
    const uint32_t words = ManagerNodeCount() < 64 ? ManagerNodeCount() : 64;
    uint64_t selected = 0;
    for (uint32_t i = 0; i < descriptors; i++)
    {
        const char* mask = m_Request.body.data + CTRL_EXPORT_START_HEAD + uint64_t(i) * sizeof(EXPORT_DEVICES_DESC) +
                           offsetof(EXPORT_DEVICES_DESC, deviceMask);
        for (uint32_t w = 0; w < words; w++)
        {
            uint64_t word;
            std::memcpy(&word, mask + uint64_t(w) * 8, 8);
            selected += uint64_t(std::popcount(word));
        }
    }
    m_Progress.singleDevice = selected == 1;
}

void ActionEngine::CarryOutRequest(Buffer body)
{
    m_Request.body = std::move(body);
    const CTRL_REQUEST__PACKET_HEADER& header = m_Request.header;
    switch (header.command)
    {
    case CTRL_REQUEST__GET_STATUS: ReplyStatus(); return;
    case CTRL_REQUEST__GET_CONFIG: ReplyConfiguration(); return;
    case CTRL_REQUEST__CONFIG_PUSH__TEXT:
    case CTRL_REQUEST__CONFIG_PUSH__BIN:
        if (!TakeConfigurationPush(header.command == CTRL_REQUEST__CONFIG_PUSH__TEXT))
            return;
        break;
    default: break;
    }

    // The intake lets through only what the action table gives an action or answers at once; a
    // request that still finds no action here is refused, never carried out.
    const ACTION_DESC* action = ActionOfRequest(header.command);
    if (!action)
    {
        SetManagerError(ERROR_CODE__REQUEST_FAILED, "Invalid request");
        ReplyGeneral();
        return;
    }
    StartRun(*action, header.requestId);
    NoteSingleDeviceExport();
    if (!ExecuteActionStep())
    {
        // A push that reaches no node stands on the manager, as it was stored.
        if (m_Request.push.undecided)
            DecidePushTaken();
        const std::string refusal = m_Run.refusal.empty() ? "Invalid request" : m_Run.refusal;
        EndAction();
        SetManagerError(ERROR_CODE__REQUEST_FAILED, "%s", refusal.c_str());
        ReplyGeneral();
    }
}

bool ActionEngine::CheckClientBodySize() const
{
    // A step that sends a fixed number of the client's bytes (the size the protocol fixes for the
    // step's request) needs that many: forwarding its own request, exactly that many; a different
    // request (a prefix of the body), at least that many.
    const ACTION_DESC& action = *m_Run.action;
    for (uint32_t i = 0; i < action.stepCount && i < ACTION_MAX_STEPS; i++)
    {
        const ACTION_STEP& step = action.steps[i];
        if (step.body != ACTION_BODY__CLIENT || step.size == ACTION_SIZE__CLIENT || step.size == ACTION_SIZE__SPLIT)
            continue;
        const bool exact = step.request == m_Request.header.command;
        if (exact ? m_Request.header.size != step.size : m_Request.header.size < step.size)
        {
            Log(LOG_LEVEL_ERROR, "Invalid request: %s with a body of %u bytes (%s%u expected)",
                CtrlCommandName(m_Request.header.command), m_Request.header.size, exact ? "" : "at least ", step.size);
            return false;
        }
    }
    return true;
}

int64_t ActionEngine::AppendOwnedGroups(PacketBuilder& merge, uint32_t groupCount, uint64_t first, uint64_t last) const
{
    const uint32_t size = m_Request.header.size;
    const char* body = m_Request.body.data;
    int64_t groups = 0;
    uint64_t offset = sizeof(CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE);
    for (uint32_t g = 0; g < groupCount; g++)
    {
        CTRL_PACKET__DEVICE_PARAMETERS_GROUP group;
        if (offset >= size || size - offset < sizeof(group))
            return -1;
        std::memcpy(&group, body + offset, sizeof(group));
        const uint64_t length = sizeof(group) + uint64_t(group.count) * sizeof(DEVICE_PARAMETER__SETTING);
        if (length > size - offset)
            return -1;
        if (group.deviceId == CTRL_ALL_DEVICES || (group.deviceId >= first && group.deviceId < last))
        {
            merge.Append(body + offset, length);
            groups++;
        }
        offset += length;
    }
    return groups;
}

bool ActionEngine::SplitParameterExchange()
{
    const uint32_t size = m_Request.header.size;
    const char* body = m_Request.body.data;
    CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE head{};
    if (size < sizeof(head))
    {
        SetManagerError(ERROR_CODE__REQUEST_FAILED, "Invalid incoming PARAMETERS_EXCHANGE packet");
        return false;
    }
    std::memcpy(&head, body, sizeof(head));
    const ClusterTopology& topology = *g_ClusterTopology;
    if (head.deviceType >= uint32_t(topology.GetDeviceTypeCount()))
    {
        Log(LOG_LEVEL_ERROR, "Invalid request: Unknown device type (%u)", head.deviceType);
        return false;
    }
    PacketBuilder merge(m_MergeBuffer, m_Run.mergeLength);
    const uint32_t nodeCount = topology.GetNodeCount();
    for (uint32_t k = 1; k <= nodeCount; k++)
    {
        const uint32_t start = merge.Length();
        merge.Put(CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE{head.deviceType, 0});
        const uint64_t first = topology.GetFirstDeviceID(head.deviceType, k);
        const uint64_t last = first + topology.GetDeviceCount(head.deviceType, k);  // one past the range
        const int64_t groups = AppendOwnedGroups(merge, head.groupCount, first, last);
        if (groups < 0)
        {
            SetManagerError(ERROR_CODE__REQUEST_FAILED, "Invalid incoming PARAMETERS_EXCHANGE packet");
            merge.Truncate(start);
            return false;
        }
        if (merge.Failed())
        {
            SetManagerError(ERROR_CODE__REQUEST_FAILED, "Out of memory");
            return false;
        }
        if (!groups)
        {
            merge.Truncate(start);
            continue;
        }
        const uint32_t count = uint32_t(groups);
        std::memcpy(m_MergeBuffer.data + start + offsetof(CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE, groupCount), &count,
                    sizeof(count));
        m_Run.nodes[k].mergeOffset = start;
        m_Run.nodes[k].splitSize = merge.Length() - start;
        m_Run.sendMask |= NodeBit(k);
    }
    m_Run.mergeLength = merge.Length();
    return true;
}

bool ActionEngine::SelectDestinations()
{
    const ACTION_DESC& action = *m_Run.action;
    const ClusterTopology& topology = *g_ClusterTopology;
    const uint32_t nodeCount = topology.GetNodeCount();
    const uint32_t mode = action.destination;
    if (mode == ACTION_DESTINATION__CALLER)
    {
        // The caller set the send mask.
    }
    else if (mode == ACTION_DESTINATION__ALL)
    {
        m_Run.sendMask = 0;
        for (uint32_t n = 1; n <= nodeCount; n++)
            if (action.endState != IDLE || m_Nodes.NodeConnected(n))
                m_Run.sendMask |= NodeBit(n);
    }
    else if (mode == ACTION_DESTINATION__OWNERS)
    {
        m_Run.sendMask = 0;
        const uint32_t request = action.steps[0].request;
        const bool split =
            request == CTRL_REQUEST__DEVICE_PARAMETERS_SET || request == CTRL_REQUEST__DEVICE_PARAMETERS_GET;
        if (!(split ? SplitParameterExchange() : SelectOwner()))
            return false;
    }
    else if (mode >= 1 && mode <= CTRL_MAX_NODE_ID)
    {
        m_Run.sendMask = mode <= nodeCount ? NodeBit(mode) : 0;
    }
    else
    {
        m_Run.sendMask = 0;
    }
    m_Run.sendMask &= ~g_ManagerGlobalConfig.NodesOffline;
    return true;
}

bool ActionEngine::SelectOwner()
{
    // STREAM_START, STREAM_SET_PARAMETERS, STREAM_STOP: {u32 device type; u32 global device ID}.
    const ClusterTopology& topology = *g_ClusterTopology;
    CTRL_PACKET__STREAM_STOP device{};
    if (m_Request.header.size < sizeof(device))
        return false;
    std::memcpy(&device, m_Request.body.data, sizeof(device));
    if (device.deviceType >= uint32_t(topology.GetDeviceTypeCount()) || device.deviceId < 1 ||
        device.deviceId > topology.GetDeviceCount(device.deviceType, 0))
    {
        const bool known = device.deviceType < uint32_t(topology.GetDeviceTypeCount());
        const char* type = device.deviceType == CAPTURE_DEVICE_TYPE__CAMERA   ? "camera"
                           : device.deviceType == CAPTURE_DEVICE_TYPE__SENSOR ? "sensor"
                                                                              : "device";
        char text[128];
        std::snprintf(text, sizeof(text), "No %s %u in the cluster (it has %u)", type, device.deviceId,
                      known ? topology.GetDeviceCount(device.deviceType, 0) : 0u);
        m_Run.refusal = text;
        return false;
    }
    const uint32_t node = topology.GetNodeOfDevice(device.deviceType, device.deviceId);
    if (node < 1 || node > topology.GetNodeCount())
        return false;
    m_Run.sendMask = NodeBit(node);
    return true;
}

bool ActionEngine::ExecuteActionStep()
{
    const ACTION_DESC& action = *m_Run.action;
    const ACTION_STEP& step = action.steps[m_Run.step];
    // A later step of a stop gets the time-out again, so that the nodes that answer get the rest of
    // the stop after one ran out the time of an earlier step.
    const bool laterStopStep = (action.flags & ACTION_FLAG__STOP) && m_Run.step > 0;
    if (m_Run.step == 0)
    {
        // The run is fresh (StartRun): its merge area, masks and answers are empty.
        m_Run.remainingTime = int32_t(action.timeout);
        if (!CheckClientBodySize() || !SelectDestinations())
            return false;
    }
    else if (step.request == CTRL_REQUEST__PROCESS_START && !m_Merger.UpdateProcessStartPacket())
    {
        return false;
    }
    else if (laterStopStep)
    {
        m_Run.remainingTime = int32_t(action.timeout);
    }
    if (!m_Run.sendMask && !laterStopStep)
    {
        SetManagerError(ERROR_CODE__REQUEST_FAILED, "No destination nodes");
        return false;
    }

    SendStep();
    // A stop whose destinations all missed an earlier step awaits nothing: it goes on at once.
    if (!m_Run.sendMask)
        ContinueAction();
    return true;
}

void ActionEngine::SendStep()
{
    const ACTION_STEP& step = m_Run.action->steps[m_Run.step];
    m_Run.responseMask[0] = 0;
    m_Run.sentMask = 0;
    m_Run.answerList.clear();
    const uint32_t nodeCount = ManagerNodeCount();
    const void* constant = ActionConstantBody(step);
    // A stop's later steps also go to the nodes that missed an earlier one (while their connection
    // lasts), so that they stop when they come back; only the others are awaited.
    const uint64_t recipients = m_Run.sendMask | m_Run.missedMask;
    for (uint32_t n = 1; n <= nodeCount; n++)
    {
        if (!(recipients & NodeBit(n)))
            continue;
        const void* body = nullptr;
        uint32_t size = 0;
        if (step.body == ACTION_BODY__SPLIT)
        {
            if (m_Run.nodes[n].mergeOffset == MANAGER_NO_OFFSET)
                continue;
            body = m_MergeBuffer.data + m_Run.nodes[n].mergeOffset;
            size = m_Run.nodes[n].splitSize;
        }
        else if (step.body != ACTION_BODY__NONE)
        {
            body = step.body == ACTION_BODY__CLIENT ? static_cast<const void*>(m_Request.body.data) : constant;
            size = step.size == ACTION_SIZE__CLIENT ? m_Request.header.size : step.size;
        }
        // A lost connection is no failure of the step: the node stays a destination and the
        // time-out reports it.
        if (m_Nodes.SendToNode(n, step.request, body, size, m_Run.nodeRequestId, m_Run.step) >= 0)
            m_Run.sentMask |= NodeBit(n);
    }
}

void ActionEngine::SaveNodeError(uint32_t node, uint32_t code, const char* text)
{
    if (node == 0 || node >= MANAGER_SLOTS)
        return;
    if (int32_t(code) > m_Request.nodes[node].errorCode)
        m_Request.nodes[node].errorCode = int32_t(code);
    if (code == ERROR_CODE__NONE)
        return;
    if (!AppendText(m_Request.nodes[node].errorTexts, text ? text : ""))
        SetManagerError(ERROR_CODE__REQUEST_FAILED, "Out of memory");
}

void ActionEngine::ProcessNodeResponseForAction(const CTRL_RESPONSE__PACKET_HEADER* header, const char* body)
{
    const uint32_t sender = header->sender;
    const uint32_t command = header->command;
    if (command == RESPONSE__CONFIG)
        m_Nodes.ProcessNodeConfigResponse(header);
    const bool destination = m_Run.sendMask & NodeBit(sender);
    if (command == RESPONSE__STATUS || command == NOTIFICATION__STATUS)
    {
        const uint32_t before = m_Nodes.NodeState(sender);
        if (!m_Nodes.TakeNodeStatus(sender, header->size))
        {
            Log(LOG_LEVEL_ERROR, "Manager: Invalid status packet from Node %u", sender);
            return;
        }
        const uint32_t now = m_Nodes.NodeState(sender);
        if (destination && before != now && now == m_Run.action->endState)
            m_Run.arrivedMask |= NodeBit(sender);
    }
    const bool recovery = header->requestId == 0 && header->step == CTRL_STEP__RECOVER_TO_IDLE;
    const bool matches = header->requestId == m_Run.nodeRequestId &&
                         header->step == (m_Run.rollback ? uint32_t(CTRL_STEP__ROLLBACK) : m_Run.step);
    if (command == NOTIFICATION__STATUS && (!destination || (!matches && !recovery)))
    {
        TakeOwnReport(header, destination);
        return;
    }
    if (!destination)
    {
        Log(LOG_LEVEL_ERROR, "Manager: Unexpected packet from Node %u", sender);
        return;
    }
    if (!matches && !recovery)
    {
        Log(LOG_LEVEL_ERROR, "Manager: Out of order packet from Node %u", sender);
        return;
    }
    if (m_Run.rollback && (m_Run.action->flags & ACTION_FLAG__CONFIGURATION))
    {
        TakeUndoAnswer(header);
    }
    else if (m_Run.rollback && int32_t(header->errorCode) >= int32_t(ERROR_CODE__REQUEST_FAILED))
    {
        // What a node could not undo stays in its entry: the client must not take the rollback as done.
        SaveNodeError(sender, header->errorCode, (std::string("Rollback failed: ") + header->text).c_str());
    }
    if (!m_Run.rollback && !RecordAnswer(header, body))
        return;
    const int phase = m_Run.rollback ? 1 : 0;
    m_Run.responseMask[phase] |= NodeBit(sender);
    if (m_Run.responseMask[phase] == m_Run.sendMask)
        ContinueAction();
}

bool ActionEngine::RecordAnswer(const CTRL_RESPONSE__PACKET_HEADER* header, const char* body)
{
    const uint32_t sender = header->sender;
    const uint32_t command = header->command;
    m_Run.answerList.push_back(sender);
    m_Run.nodes[sender].answerCommand = command;
    m_Run.nodes[sender].answerSize = header->size;
    SaveNodeError(sender, header->errorCode, header->text);
    NoteNothingToStop(sender, command, header->errorCode, header->text);
    const ACTION_STEP& step = m_Run.action->steps[m_Run.step];
    if (!(step.flags & ACTION_STEP__MERGE) || !header->size)
        return true;
    if (uint64_t(m_Run.mergeLength) + header->size > m_MergeBuffer.size || !body)
    {
        Log(LOG_LEVEL_ERROR, "Node %u: Unexpectedly large packet - ignoring", sender);
        m_Run.answerList.pop_back();
        return false;
    }
    std::memcpy(m_MergeBuffer.data + m_Run.mergeLength, body, header->size);
    m_Run.nodes[sender].mergeOffset = m_Run.mergeLength;
    m_Run.mergeLength += header->size;
    return true;
}

void ActionEngine::NoteNothingToStop(uint32_t node, uint32_t command, uint32_t code, const char* text)
{
    const ACTION_DESC& action = *m_Run.action;
    // Only work that a node ends by itself (an upload, an export, a post-processing) can have ended
    // there before its stop came. A node at the work answers its stop with a status notification,
    // which says so when the work was done all the same (an upload whose copy was whole); one that
    // reports an error or is in ERROR answers every request with a 200 without doing it, which tells
    // nothing.
    const uint32_t request = action.steps[m_Run.step].request;
    const bool endsByItself = request == CTRL_REQUEST__UPLOAD_STOP || request == CTRL_REQUEST__EXPORT_STOP ||
                              request == CTRL_REQUEST__PROCESS_STOP;
    if (!(action.flags & ACTION_FLAG__STOP) || !endsByItself || m_Run.rollback || m_Run.step + 1 != action.stepCount ||
        !(command == RESPONSE__GENERAL ||
          (command == NOTIFICATION__STATUS && text && CtrlTakeNothingToStop(text, nullptr))) ||
        code != ERROR_CODE__NONE || m_Nodes.NodeErrorCode(node) != ERROR_CODE__NONE ||
        m_Nodes.NodeState(node) == ERROR || m_Nodes.NodeState(node) == OFFLINE)
        return;
    if (!AppendText(m_Request.nodes[node].errorTexts, CTRL_TEXT__NOTHING_TO_STOP))
        SetManagerError(ERROR_CODE__REQUEST_FAILED, "Out of memory");
}

void ActionEngine::TakeOwnReport(const CTRL_RESPONSE__PACKET_HEADER* header, bool destination)
{
    const uint32_t node = header->sender;
    const int32_t code = int32_t(header->errorCode);
    // A node carries the request id and step of the last request it read. An action that starts work
    // finds its nodes idle (a busy node refuses its first step), so a destination that reports after
    // it read an earlier step of such an action reports on the work this action started: its answer to
    // the client's question, which fails the action as an answer would (its answer to the current step
    // is still awaited). Any other report (work that ended or stopped by itself before the node read
    // this action's request, or on a node the action does not address) is no part of the action's
    // outcome: a rollback, or an action ended before its later steps, would undo what the action did
    // for work it did not start.
    const bool ownWork = destination && !m_Run.rollback && header->requestId == m_Run.nodeRequestId &&
                         header->step < m_Run.step && IsRunningState(m_Run.action->endState);
    Log(LOG_LEVEL_INFO, "Node %u: Status notification of its own during the action (code %d)%s", node, code,
        ownWork ? ", on the work the action started" : "");
    if (ownWork)
    {
        SaveNodeError(node, header->errorCode, header->text);
        m_Run.ownReportUnsent = true;
    }
    else
    {
        AddNodeReport(node, header->errorCode, header->text);
    }
}

void ActionEngine::AddNodeReport(uint32_t node, uint32_t code, const char* text)
{
    if (node == 0 || node >= MANAGER_SLOTS)
        return;
    if (!m_Run.action)
    {
        SaveNodeError(node, code, text);
        return;
    }
    // Its report joins the node's entry, which every later reply of the request carries, and reaches
    // the client with the action's replies.
    ClientRequest::Node& entry = m_Request.nodes[node];
    if (int32_t(code) > entry.reportCode)
        entry.reportCode = int32_t(code);
    if (code != ERROR_CODE__NONE && !AppendText(entry.errorTexts, text ? text : ""))
        SetManagerError(ERROR_CODE__REQUEST_FAILED, "Out of memory");
    m_Run.ownReportUnsent = true;
}

void ActionEngine::FailNodesThatLeftTheWork()
{
    const ACTION_DESC& action = *m_Run.action;
    if (!IsRunningState(action.endState) || (action.flags & ACTION_FLAG__STOP))
        return;
    const uint32_t nodeCount = ManagerNodeCount();
    for (uint32_t n = 1; n <= nodeCount; n++)
    {
        // A lost node is told by the status: what it did is unknown.
        const uint32_t state = m_Nodes.NodeState(n);
        if (!(m_Run.arrivedMask & NodeBit(n)) || IsNodeMarkedOffline(n) || state == OFFLINE ||
            IsWhereActionTakesNode(state, action.endState))
            continue;
        ClientRequest::Node& entry = m_Request.nodes[n];
        if (entry.errorCode >= int32_t(ERROR_CODE__REQUEST_FAILED))
            continue;
        Log(LOG_LEVEL_ERROR, "Node %u: Left %s by itself (now %s) before the start ended", n,
            CtrlStateName(action.endState), CtrlStateName(state));
        // Its own report (a tolerated failure, code 1) says why; the manager says what happened only
        // when the node said nothing.
        entry.errorCode = int32_t(ERROR_CODE__REQUEST_FAILED);
        if (entry.errorTexts.data && entry.errorTexts.data[0])
            continue;
        const std::string text =
            std::string("Left ") + CtrlStateName(action.endState) + " by itself before the start ended";
        if (!AppendText(entry.errorTexts, text.c_str()))
            SetManagerError(ERROR_CODE__REQUEST_FAILED, "Out of memory");
    }
}

void ActionEngine::ProcessTimeout()
{
    if (!m_Run.action)
    {
        m_Run.remainingTime = 0;
        return;
    }
    const int phase = m_Run.rollback ? 1 : 0;
    Log(LOG_LEVEL_ERROR, "Manager: Timed out executing request. Send / Response mask = %llx / %llx",
        static_cast<unsigned long long>(m_Run.sendMask), static_cast<unsigned long long>(m_Run.responseMask[0]));
    if (m_Run.action->flags & ACTION_FLAG__HANDSHAKE)
    {
        EndAction();
        return;
    }
    const uint32_t nodeCount = ManagerNodeCount();
    for (uint32_t n = 1; n <= nodeCount; n++)
    {
        if (!(m_Run.sendMask & NodeBit(n)) || (m_Run.responseMask[phase] & NodeBit(n)))
            continue;
        if (m_Request.nodes[n].errorCode <= int32_t(ERROR_CODE__REQUEST_FAILED))
            m_Request.nodes[n].errorCode = ERROR_CODE__REQUEST_FAILED;
        if (!AppendText(m_Request.nodes[n].errorTexts, "Not responding"))
            SetManagerError(ERROR_CODE__REQUEST_FAILED, "Out of memory");
        m_Nodes.SetNodeError(n, ERROR_CODE__NOT_RESPONDING, "Not responding");
    }
    ContinueAction();
}

void ActionEngine::ContinueAction()
{
    const ACTION_DESC& action = *m_Run.action;
    const uint32_t nodeCount = ManagerNodeCount();
    if (!m_Run.rollback)
        FailNodesThatLeftTheWork();
    bool failed = false;
    for (uint32_t n = 1; n <= nodeCount && !failed; n++)
        failed = !IsNodeMarkedOffline(n) && m_Request.nodes[n].errorCode >= int32_t(ERROR_CODE__REQUEST_FAILED);

    // A stop goes on to its last step whatever its destinations did with this one: a node that
    // refused it still gets the next; one that missed it (reported "Not responding" by the time-out)
    // is not waited for again. Its reply, at its end, carries every failure.
    const bool stop = (action.flags & ACTION_FLAG__STOP) && !m_Run.rollback;
    const bool stopGoesOn = stop && m_Run.step + 1 < action.stepCount;
    if (stop)
    {
        m_Run.missedMask |= m_Run.sendMask & ~m_Run.responseMask[0];
        m_Run.sendMask &= ~m_Run.missedMask;
    }

    const bool configuration = action.flags & ACTION_FLAG__CONFIGURATION;
    if (configuration && !m_Run.rollback && m_Run.step == 0 && !DecidePushAnswers())
        failed = true;

    if (failed && !stopGoesOn)
    {
        EndFailedStep();
        return;
    }
    if (m_Run.rollback)
    {
        if (action.flags & ACTION_FLAG__STATUS)
            m_Nodes.UpdateAndSendClusterStatus(RESPONSE__STATUS);
        EndAction();
        return;
    }

    // A stop that goes on after a failure replies once, at its end.
    if (!failed)
        SendStepReply();

    m_Run.step++;
    if (m_Run.step >= action.stepCount)
    {
        if (action.flags & ACTION_FLAG__STATUS)
            m_Nodes.UpdateAndSendClusterStatus(RESPONSE__STATUS);
        EndAction();
        return;
    }
    if (!ExecuteActionStep())
    {
        // A later step that cannot start ends the action now with the manager's error, instead of
        // leaving it to the time-out.
        ReplyGeneral();
        EndAction();
    }
}

void ActionEngine::EndFailedStep()
{
    const ACTION_DESC& action = *m_Run.action;
    const bool configuration = action.flags & ACTION_FLAG__CONFIGURATION;
    if (!m_Run.rollback)
        m_Request.push.refusingNodes = RefusingNodes();
    const bool undo =
        !configuration || m_Request.push.refusingNodes || m_Request.push.silent || !m_Request.push.unkept.empty();
    if ((action.flags & ACTION_FLAG__ROLLBACK) && !m_Run.rollback && undo)
    {
        ExecuteActionRollback();
        return;
    }
    if (configuration && m_Run.rollback)
        FinishConfigurationUndo();
    m_Nodes.UpdateAndSendClusterStatus(RESPONSE__STATUS);
    EndAction();
}

void ActionEngine::SendStepReply()
{
    const ACTION_STEP& step = m_Run.action->steps[m_Run.step];
    if (m_Run.answerList.empty())
        ReplyGeneral();
    else if (step.clientReply == 0)
    {}
    else if (step.flags & ACTION_STEP__MERGE)
        m_Merger.MergeAndSendResponses();
    else if (step.clientReply == RESPONSE__STATUS || step.clientReply == NOTIFICATION__STATUS)
        m_Nodes.UpdateAndSendClusterStatus(step.clientReply);
    else
        m_Nodes.SendToClient(step.clientReply, nullptr, 0, m_Request.header.requestId, false);
}

bool ActionEngine::DecidePushAnswers()
{
    // The nodes that answered the push without refusing it have written its files; those that did
    // not answer may have written them or not, which only their own records can tell.
    m_Request.push.takers = 0;
    for (uint32_t n : m_Run.answerList)
        m_Request.push.takers |= NodeBit(n);
    m_Request.push.takers &= ~RefusingNodes();
    m_Request.push.silent = m_Run.sendMask & ~m_Run.responseMask[0] & m_Run.sentMask;
    m_Request.push.unsent = m_Run.sendMask & ~m_Run.sentMask;
    // Taken by every node it reached: it stands, also when the manager ends before its later
    // steps. (A node without a connection was sent nothing and took nothing: it shows the
    // configuration that differs when it comes back.) A push whose outcome cannot be kept would be
    // taken as refused by a manager that starts again, so it is refused now.
    return RefusingNodes() || m_Request.push.silent || DecidePushTaken();
}

uint64_t ActionEngine::RefusingNodes() const
{
    uint64_t refusing = 0;
    for (uint32_t n : m_Run.answerList)
        if (!IsNodeMarkedOffline(n) && m_Request.nodes[n].errorCode >= int32_t(ERROR_CODE__REQUEST_FAILED))
            refusing |= NodeBit(n);
    return refusing;
}

void ActionEngine::ExecuteActionRollback()
{
    Log(LOG_LEVEL_INFO, "Manager: Rolling back last failed request");
    const ACTION_DESC& action = *m_Run.action;
    if (action.flags & ACTION_FLAG__CONFIGURATION)
        UndoConfiguration();
    const uint32_t nodeCount = ManagerNodeCount();
    bool sent = false;
    uint64_t unreached = 0;
    for (uint32_t k = m_Run.step + 1; k-- > 0;)
    {
        const ACTION_STEP& step = action.rollbackSteps[k];
        if (!step.request)
            continue;
        const void* body = ActionConstantBody(step);
        uint32_t size = body ? step.size : 0;
        if (step.body == ACTION_BODY__UNDO)
        {
            if (m_Request.push.undoBody.empty())
                continue;
            body = m_Request.push.undoBody.data();
            size = uint32_t(m_Request.push.undoBody.size());
        }
        for (uint32_t n = 1; n <= nodeCount; n++)
        {
            if (!(m_Run.sendMask & NodeBit(n)))
                continue;
            const int32_t result =
                m_Nodes.SendToNode(n, step.request, body, size, m_Run.nodeRequestId, CTRL_STEP__ROLLBACK);
            // A node without a connection cannot answer: the undo of a push is owed to it instead
            // (FinishConfigurationUndo) of being waited for until the time-out.
            if (result < 0 && (action.flags & ACTION_FLAG__CONFIGURATION))
            {
                unreached |= NodeBit(n);
                continue;
            }
            sent = true;
        }
    }
    m_Run.sendMask &= ~unreached;
    m_Run.rollback = true;
    m_Run.remainingTime = int32_t(action.timeout);
    // Nothing to undo on any node: the rollback is over.
    if (!sent)
        ContinueAction();
}

void ActionEngine::StartHandshake(uint32_t node)
{
    StartRun(action__node_connection, 0);
    m_Run.sendMask = NodeBit(node);
    // Pushes undone while it was away go first, so that the node's status and configuration in the
    // handshake are those of its files put back.
    const bool undo = SendOwedUndos(node);
    // Then the cluster's configuration, when a push stood while it was away.
    const bool configuration = SendOwedConfiguration(node);
    if (!ExecuteActionStep())
    {
        EndAction();
        return;
    }
    // The node restarts with the files put back before it answers.
    if (undo || configuration)
        m_Run.remainingTime = std::max(m_Run.remainingTime, int32_t(action__config_push__text.timeout));
}

void ActionEngine::AdvanceHandshake()
{
    if (m_Run.step != 0)
        return;
    m_Run.step++;
    if (!ExecuteActionStep())
        EndAction();
}

void ActionEngine::PassActionTime(uint64_t waitedMs)
{
    if (m_Run.remainingTime == 0)
        return;  // no time-out armed
    m_Run.remainingTime -= int32_t(waitedMs > 0x7FFFFFFF ? 0x7FFFFFFF : waitedMs);
    if (m_Run.remainingTime < 1)
        ProcessTimeout();
}

int ActionEngine::WaitTimeoutMs(uint64_t notConnected)
{
    if (!m_Run.action)
        return -1;
    const uint64_t owing = m_Run.sendMask & ~m_Run.responseMask[m_Run.rollback ? 1 : 0];
    if (owing == notConnected)
    {
        // Only disconnected nodes still owe an answer: none will come.
        m_Run.remainingTime = 1;
        return 1;
    }
    return m_Run.remainingTime > 0 ? m_Run.remainingTime : 0;
}

bool ActionEngine::AwaitsAnswerFrom(uint32_t node) const
{
    return m_Run.action && ((m_Run.sendMask & ~m_Run.responseMask[m_Run.rollback ? 1 : 0]) & NodeBit(node));
}

float ActionEngine::TakeProgress(uint32_t node, float progress)
{
    if (node == 0 || node >= MANAGER_SLOTS)
        return m_Progress.Cluster(ManagerNodeCount());
    RenewTimeoutOnProgress(node, progress);
    // A node lost while it recorded counts again once it reports again.
    m_Progress.nodes[node] = {progress, false};
    return m_Progress.Cluster(ManagerNodeCount());
}

void ActionEngine::LeaveOutOfProgress(uint32_t node)
{
    if (node > 0 && node < MANAGER_SLOTS)
        m_Progress.nodes[node].leftOut = true;
}
