// The cluster status: recomputed from the node records after every change and sent to the client.
#include <cstring>
#include <string>

#include "LogLib/Log.h"
#include "Manager/ClusterStatus.h"
#include "Manager/Manager.h"
#include "Manager/ManagerConfig.h"
#include "Manager/ManagerGlobals.h"
#include "Manager/PacketBuilder.h"
#include "Protocol/CtrlCodec.h"

void Manager::UpdateAndSendClusterStatus(uint32_t code)
{
    ClusterStatus& status = g_ClusterStatus;
    const uint32_t nodeCount = ManagerNodeCount();
    uint32_t expected = 0, counted = 0;
    for (uint32_t n = 1; n <= nodeCount; n++)
    {
        if (m_Nodes[n].streamAddress == 0)
            m_Nodes[n].streamAddress = m_Nodes[n].connection.peerAddress;
        if (!IsNodeMarkedOffline(n))
            expected++;
        if (m_Nodes[n].status.state != OFFLINE && m_Nodes[n].configurationWord != 0)
            counted++;
    }

    status.ResetMergedBytes();
    for (uint32_t n = 1; n <= nodeCount && n <= status.nodes.size(); n++)
    {
        const NodeStatusRecord& record = m_Nodes[n].status;
        CLUSTER_NODE_ENTRY& entry = status.nodes[n - 1];
        entry.node = n;
        entry.state = record.state;
        std::memcpy(entry.statusBytes, record.statusBytes, sizeof(entry.statusBytes));
        entry.streamAddress = m_Nodes[n].streamAddress;
        entry.streamPort = uint16_t(CTRL_PORT__STREAM_BASE + n);
        entry.recoveryPort = uint16_t(CTRL_PORT__NODE_RECOVERY_BASE + n);
        entry.configWord = m_Nodes[n].configurationWord;
        // Every node's entry as its record stands: a lost node's is emptied, or says why the manager
        // let it go ("Not responding").
        status.SetErrorEntry(n, record.errorCode, record.ErrorText());
        if (record.state == OFFLINE || m_Nodes[n].configurationWord == 0)
            continue;
        status.MergeBytes(record.statusBytes);
    }
    // The manager's own entry says why its global configuration is not usable, while it is not.
    const std::string& fault = GlobalConfigurationFault();
    status.SetErrorEntry(0, fault.empty() ? ERROR_CODE__NONE : ERROR_CODE__CONFIG_FAILURE, fault.c_str());
    status.MergeSummaries(m_Nodes, nodeCount);
    status.MergeDeviceFlags(m_Nodes, nodeCount);

    CLUSTER_STATE_INPUT input;
    input.currentState = status.state;
    input.expectedCount = expected;
    input.countedCount = counted;
    for (uint32_t n = 1; n <= nodeCount; n++)
        input.nodeStates.push_back(m_Nodes[n].status.state);
    input.nodesOffline = g_ManagerGlobalConfig.NodesOffline;
    const ACTION_DESC* action = m_Engine.CurrentAction();
    input.actionRunning = action != nullptr;
    input.actionEndState = action ? action->endState : 0;
    input.mergedTriggered = status.statusBytes[CLUSTER_BYTE__TRIGGERED_RECORDING] != 0;
    input.mergedWaiting = status.statusBytes[CLUSTER_BYTE__WAITING_FOR_TRIGGER] != 0;
    input.endOfTriggerFlag = m_bTriggerEndCarriedOut;
    const CLUSTER_STATE_DECISION decision = DecideClusterState(input);
    status.state = decision.newState;
    if (decision.clearPoweredAndClock)
    {
        status.statusBytes[CLUSTER_BYTE__POWERED] = 0;
        status.statusBytes[CLUSTER_BYTE__CLOCK_ACTIVE] = 0;
    }
    m_bTriggerEndCarriedOut = decision.triggerEndCarriedOut;

    std::string line = std::string("Cluster state: ") + CtrlStateName(status.state) + " [ ";
    for (uint32_t n = 1; n <= nodeCount; n++)
    {
        if (n > 1)
            line += " / ";
        line += CtrlStateName(m_Nodes[n].status.state);
    }
    line += " ]";
    Log(LOG_LEVEL_INFO, "%s", line.c_str());

    Buffer buffer(4096);
    PacketBuilder builder(buffer);
    status.BuildBody(builder);
    m_Engine.ClusterStatusSent();
    SendToClient(code, buffer.data, builder.Failed() ? 0 : builder.Length(), m_Engine.Run().requestId, false);

    // Requests to the nodes go out after the status, so that a connection lost on the way (which
    // sends a status of its own) does not interleave with this one.
    if (decision.endOfTrigger)
    {
        // The triggered recording ended on node 1: every other node ends it too.
        for (uint32_t n = 2; n <= nodeCount; n++)
            SetNodeToIdle(n);
    }
    if (decision.recoverAllToIdle)
    {
        Log(LOG_LEVEL_INFO, "Trying to recover nodes to idle");
        for (uint32_t n = 1; n <= nodeCount; n++)
            SetNodeToIdle(n);
    }
}
