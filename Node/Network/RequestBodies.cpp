// The request bodies whose checks need the node's configuration, read before their handlers act.
#include "Node/Network/RequestBodies.h"

#include <cstring>

#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Network/Requests/Requests.h"

// Walks the groups by their headers, stepping over the settings without looking at them. The head
// is copied before size is used, so the body must hold at least that much.
bool CheckDPE(const CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE* body, uint32_t size)
{
    using requests::Refuse;
    CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE head;
    std::memcpy(&head, body, sizeof(head));
    if (head.deviceType >= CAPTURE_DEVICE_TYPE__COUNT)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Invalid request: Unknow device type (%u)", head.deviceType);
        return false;
    }
    if (head.groupCount == 0)
        return Refuse("Invalid DPE structure: Incorrect size");

    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(body);
    uint64_t offset = sizeof(head);
    // Set by the first group alone: with the device IDs all, 3, all, the third group passes
    // without asking the configuration, while in 3, all it is left to IsDeviceOnThisNode.
    bool everyDevice = false;
    for (uint32_t visited = 0; visited < head.groupCount && offset < size; ++visited)
    {
        if (size - offset < sizeof(CTRL_PACKET__DEVICE_PARAMETERS_GROUP))
            break;
        CTRL_PACKET__DEVICE_PARAMETERS_GROUP group;
        std::memcpy(&group, bytes + offset, sizeof(group));
        if (visited == 0)
            everyDevice = group.deviceId == CTRL_ALL_DEVICES;
        // After a first group for every device, later groups may also address every device.
        const bool allowed = (everyDevice && group.deviceId == CTRL_ALL_DEVICES) ||
                             g_Config.IsDeviceOnThisNode(head.deviceType, group.deviceId);
        if (!allowed)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Invalid DPE structure: Invalid device ID - %d",
                        static_cast<int>(group.deviceId));
            return false;
        }
        // In 64 bits a huge count cannot wrap the offset back into the body; it lands past size
        // and ends the loop.
        offset += sizeof(group) + static_cast<uint64_t>(group.count) * sizeof(DEVICE_PARAMETER__SETTING);
    }
    // Refuses bytes left after the last group, a cut group header (offset stays short) and
    // settings running past the end (offset goes beyond).
    if (offset != size)
        return Refuse("Invalid DPE structure: Incorrect size");
    return true;
}

// Gives out pointers into body, not copies, so they last only as long as it does. With no entry
// for this node the result is still true.
bool PreprocessPushNewConfigRequest_Text(char* body, uint32_t size, char*& globalText, char*& localText)
{
    using requests::U32;
    globalText = nullptr;
    localText = nullptr;
    const char* nul = size ? static_cast<const char*>(std::memchr(body, 0, size)) : nullptr;
    if (!nul)
        return false;
    // For the 13 bytes "ab", NUL, count 1, node 7, "x", NUL: the count is read at 3, the entry at
    // 7, its text at 11, and offset ends at 13.
    uint64_t offset = static_cast<uint64_t>(nul - body) + 1;
    if (offset + sizeof(uint32_t) > size)
        return false;
    const uint32_t count = U32(body, static_cast<uint32_t>(offset));
    offset += sizeof(uint32_t);
    const uint32_t nodeId = g_Config.GetLocalNodeID();
    char* found = nullptr;
    // A count larger than the entries present fails on the first one that does not fit.
    for (uint32_t i = 0; i < count; ++i)
    {
        // NodeID and at least the text's first byte inside the body, the text's NUL before its end.
        if (offset + sizeof(uint32_t) + 1 > size)
            return false;
        const uint32_t entryNode = U32(body, static_cast<uint32_t>(offset));
        char* text = body + offset + sizeof(uint32_t);
        const char* end = static_cast<const char*>(std::memchr(text, 0, size - (offset + sizeof(uint32_t))));
        if (!end)
            return false;
        if (entryNode == nodeId)
            found = text;  // a later entry for this node replaces an earlier one
        offset = static_cast<uint64_t>(end - body) + 1;
    }
    // Filled in only once every counted entry has parsed; an earlier failure leaves both null.
    globalText = body;
    localText = found;
    return true;
}
