// Requests about the node's configuration: the summary, the pushes, the list of settings, the
// devices' information.
#include <new>
#include <vector>

#include "Node/Config/Config.h"
#include "Node/Network/Network.h"
#include "Node/Network/RequestBodies.h"
#include "Node/Network/Requests/Requests.h"

namespace requests
{

bool GetConfig(const NodeRequest& request)
{
    const ClusterTopology* topology = g_Config.GetClusterTopology();
    const uint32_t types = topology && topology->IsValid() ? static_cast<uint32_t>(topology->GetDeviceTypeCount()) : 0;

    CTRL_PACKET__RESPONSE_CONFIG head{};
    head.streamAddress = g_uiStreamingIP.load();
    head.version = g_Config.GetVersion();
    head.nodeCount = topology ? topology->GetNodeCount() : 0;
    g_Config.GetClusterName(head.clusterName);
    head.clusterName[sizeof(head.clusterName) - 1] = 0;
    head.deviceTypeCount = types;

    std::vector<uint8_t> body;
    try
    {
        body.resize(sizeof(head) + types * sizeof(CTRL_PACKET__CONFIG_TYPE_ROW));
    }
    catch (const std::bad_alloc&)
    {
        // The manager refuses the short summary; the node stays as it is.
        request.network.Send(RESPONSE__CONFIG, &head, CTRL_CONFIG_SHORT);
        return true;
    }
    std::memcpy(body.data(), &head, sizeof(head));
    for (uint32_t t = 0; t < types; ++t)
    {
        CTRL_PACKET__CONFIG_TYPE_ROW row{};
        row.deviceType = t;
        for (uint32_t n = 0; n <= ClusterTopology::MaxNodes; ++n)
            row.deviceCount[n] = topology->GetDeviceCount(t, n);
        std::memcpy(body.data() + sizeof(head) + t * sizeof(row), &row, sizeof(row));
    }
    request.network.Send(RESPONSE__CONFIG, body.data(), static_cast<uint32_t>(body.size()));
    return true;
}

bool PushConfig(const NodeRequest& request)
{
    const GENERAL_STATE state = request.state;
    if (state != OFFLINE && state != IDLE && state != ERROR)
        return Refuse("Cannot change config - Node is not idle");
    if (StatusErrorCode() == ERROR_CODE__INIT_FAILURE)
        return Refuse("Cannot change config - Node is in error state");

    const CTRL_REQUEST__PACKET_HEADER& header = request.header;
    bool pushed = false;
    if (header.step == CTRL_STEP__ROLLBACK)
    {
        // The manager undoes a push that another node refused; its request id names that push, and
        // its body (the global text the manager held) is not read: this node puts back its own files
        // as that push found them, local.cfg included, which the manager never held. An undo of a
        // push that this node does not hold the undo of is answered with why, and changes nothing.
        const CONFIG_UNDO undo = g_Config.UndoPush(header.requestId);
        if (undo != CONFIG_UNDO__RESTORED && undo != CONFIG_UNDO__UNCHANGED)
            return false;
        pushed = true;
    }
    else if (request.variant == NODE_REQUEST_VARIANT__PUSH_TEXT)
    {
        char* globalText = nullptr;
        char* localText = nullptr;
        if (PreprocessPushNewConfigRequest_Text(static_cast<char*>(request.body), request.size, globalText, localText))
            pushed = g_Config.PushNewConfig_Text(globalText, localText, header.requestId);
        else
            Log(LOG_LEVEL_ERROR, "[%u-%u] Ctrl: Malformed configuration text", header.step, header.requestId);
    }
    else
        pushed = g_Config.PushNewConfig_Bin(static_cast<CTRL_PACKET__CONFIG_PUSH__BIN*>(request.body), request.size,
                                            header.requestId);

    if (!pushed)
    {
        // A refused push has changed nothing: the node stays in its state and serves every request.
        // One whose files could not be given back has said so in the node's status (code 129), which
        // the answer keeps.
        ReportError(GetLastErrorCode() >= ERROR_CODE__CONFIG_FAILURE ? ERROR_CODE__CONFIG_FAILURE
                                                                     : ERROR_CODE__REQUEST_FAILED,
                    "Failed to update configudation");
        return false;
    }
    ErrorLock lock;
    if (g_pStatus->GetErrorCode() == ERROR_CODE__CONFIG_FAILURE)
        g_pStatus->SetError(ERROR_CODE__NONE, "");
    if (g_pStatus->GetErrorCode() == ERROR_CODE__NONE)
        SetState(IDLE);
    return true;
}

bool GetConfigList(const NodeRequest& request)
{
    Buffer list(65536);
    uint32_t listSize = sizeof(uint32_t);
    const uint32_t nodeId = g_Config.GetLocalNodeID();
    if (!list.Grow(listSize) || !list.data)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to get config list");
        request.network.Send(RESPONSE__CONFIG_LIST, &nodeId, sizeof(nodeId));
        return true;
    }
    std::memcpy(list.data, &nodeId, sizeof(nodeId));
    const CONFIG_LIST_ADDRESSES addresses{g_uiManagerIP.load(), g_uiCtrlIP.load(), g_uiStreamingIP.load()};
    if (!g_Config.GetConfigList(list, &listSize, addresses))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to get config list");
        listSize = sizeof(nodeId);
    }
    request.network.Send(RESPONSE__CONFIG_LIST, list.data, listSize);
    return true;
}

bool SetDeviceInfo(const NodeRequest& request)
{
    if (request.state == RECORDING)
        return Refuse("Cannot change config during the recording");
    if (!g_Config.SetDevicesInfo(request.body, request.size))
        return Refuse("Failed to set new device info");
    return true;
}

bool GetDeviceInfo(const NodeRequest& request)
{
    Buffer info(4096);
    uint32_t infoSize = 0;
    if (!g_Config.GetAllDevicesInfo(info, &infoSize) || !info.data)
        return Refuse("Failed to get device info");
    request.network.Send(RESPONSE__DEVICE_INFO, info.data, infoSize);
    return true;
}

}  // namespace requests
