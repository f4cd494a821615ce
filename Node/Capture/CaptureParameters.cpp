// Capture: the device-parameter requests. Reading and setting values (DEVICE_PARAMETERS_GET and
// _SET, answered with the body, reply 205) and the parameter lists (DEVICE_PARAMETERS_GET_LIST, reply
// 206). They run on the control thread, like power-on, which alone changes the device table.
#include <cstring>

#include "ConfigLib/ConfigLib.h"
#include "LogLib/Log.h"
#include "Node/Capture/Capture.h"
#include "Node/Capture/Device.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Protocol/CtrlCodec.h"

namespace
{

// Answers requests to read, write and list device parameters. Reading and writing share one path:
// the request body is walked group by group, each group is resolved to its devices, and the
// settings are overwritten in place so that the same bytes serve as the reply. Listing instead
// writes a small head and the parameter table of each device, one after another, into a growing
// buffer. Device types and IDs come from the request, so they are checked before they index the
// device table.
constexpr uint32_t DeviceHeadSize = 2 * sizeof(uint32_t);

const char* TypeWord(uint32_t type, uint32_t word)
{
    return g_DeviceTypeName[type < CAPTURE_DEVICE_TYPE__COUNT ? type : 0][word];
}

}  // namespace

// Also serves as the range check on a type taken from a request: an unknown type has no devices.
bool Capture::HasDevices(CAPTURE_DEVICE_TYPE type) const
{
    if (type >= CAPTURE_DEVICE_TYPE__COUNT)
        return false;
    for (uint32_t position = 0; position < MaxPositions; ++position)
        if (m_devices[type][position])
            return true;
    return false;
}

// Every device of a group: each position of the type (0xFFFFFFFF), or the one with the group's global ID.
template <typename Visit>
void Capture::ForEachTarget(CAPTURE_DEVICE_TYPE type, uint32_t globalID, Visit&& visit)
{
    // The caller must have checked the type, which indexes the table directly here. Devices are
    // visited in rising position order, all on the same group of settings.
    if (globalID == CTRL_ALL_DEVICES)
    {
        for (uint32_t position = 0; position < MaxPositions; ++position)
            if (Device* device = m_devices[type][position])
                visit(device);
        return;
    }
    // Must come before the conversion to a local position, which has a meaning only for this
    // node's devices. A foreign ID skips its group and not the whole request.
    if (!g_Config.IsDeviceOnThisNode(type, globalID))
    {
        Log(LOG_LEVEL_ERROR, "%s %u is not a device of this node: its parameters are passed over", TypeWord(type, 0),
            globalID);
        return;
    }
    const uint32_t position = g_Config.GetLocalDeviceID(type, globalID);
    // The position may be empty, and then nothing is visited.
    if (Device* device = GetDevice(type, position))
        visit(device);
}

bool Capture::ExchangeDeviceParameters(CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE* body, uint32_t size, bool set)
{
    if (!IsPowered())
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, set ? "Cannot set device parameters - devices are off"
                                                    : "Cannot get device parameters - devices are off");
        return false;
    }
    CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE head;
    // The size is checked before the head is copied, so a short body is not read past its end.
    if (size < sizeof(head))
        return false;
    std::memcpy(&head, body, sizeof(head));
    const auto type = static_cast<CAPTURE_DEVICE_TYPE>(head.deviceType);
    // From here on the type is known to be in range, which ForEachTarget relies on.
    if (!HasDevices(type))
    {
        if (set)
            ReportError(ERROR_CODE__REQUEST_FAILED, "Ignoring request to set %s parameters - no %s", TypeWord(type, 0),
                        TypeWord(type, 1));
        else if (!g_bDontSetAnyErrors)
        {
            // A get carries no message of its own here: the code alone.
            ErrorLock lock;
            g_LastErrorCode = ERROR_CODE__REQUEST_FAILED;
        }
        return false;
    }
    // The settings are changed in place: the reply is the body.
    uint8_t* bytes = reinterpret_cast<uint8_t*>(body);
    CtrlWalkParameterGroups(bytes, size, head.groupCount,
                            [&](const CTRL_PACKET__DEVICE_PARAMETERS_GROUP& group, const uint8_t*, uint64_t offset) {
                                // The settings follow directly after the group's header. The
                                // address is rebuilt from the body because the walker's own
                                // pointer is const and the settings must be written.
                                auto* settings = reinterpret_cast<DEVICE_PARAMETER__SETTING*>(
                                    bytes + offset + sizeof(CTRL_PACKET__DEVICE_PARAMETERS_GROUP));
                                ForEachTarget(type, group.deviceId, [&](Device* device) {
                                    for (uint32_t i = 0; i < group.count; ++i)
                                    {
                                        // A set whose value is refused falls through to the read
                                        // below, so the reply carries the device's present value
                                        // instead of the refused one. With set false the first
                                        // test fails at once and the setting is simply read.
                                        if (set && !device->RefuseValueOutside(&settings[i]))
                                            device->SetDeviceParameter(&settings[i], false);
                                        else if (!device->GetDeviceParameter(&settings[i], nullptr, false))
                                            Log(LOG_LEVEL_ERROR, "%s %u: Cannot get parameter %u (Capture)",
                                                TypeWord(type, 0), device->GetGlobalDeviceID(),
                                                static_cast<uint32_t>(settings[i].id));
                                    }
                                });
                                return true;
                            });
    // A group passed over or a setting that could not be read does not fail the request.
    return true;
}

bool Capture::GetDeviceParameters(CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE* body, uint32_t size)
{
    return ExchangeDeviceParameters(body, size, false);
}

bool Capture::SetDeviceParameters(CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE* body, uint32_t size)
{
    return ExchangeDeviceParameters(body, size, true);
}

bool Capture::GetDeviceParameterList(CAPTURE_DEVICE_TYPE type, Buffer& buffer, uint32_t* size)
{
    *size = 0;
    if (type >= CAPTURE_DEVICE_TYPE__COUNT)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Invalid request: Unknown device type (%u)",
                    static_cast<uint32_t>(type));
        return false;
    }
    // The caller's size is written only at the end, so a failure halfway leaves it at 0 whatever
    // the buffer already holds.
    uint32_t offset = 0;
    for (uint32_t position = 0; position < MaxPositions; ++position)
    {
        Device* device = m_devices[type][position];
        if (!device)
            continue;
        // The sum is widened to 64 bits so that it cannot wrap before Grow sees it. Room is made
        // before each head is written, and buffer.data is read afresh afterwards because growing
        // may move it.
        if (!buffer.Grow(uint64_t(offset) + DeviceHeadSize) || !buffer.data)
            return false;
        // Each device's part starts with its type and global ID, 8 bytes: the first head lies at 0
        // and its parameter list starts at 8.
        const uint32_t head[2] = {static_cast<uint32_t>(type), device->GetGlobalDeviceID()};
        std::memcpy(buffer.data + offset, head, sizeof(head));
        offset += DeviceHeadSize;
        if (!device->GetParameterList(buffer, offset))
            return false;
    }
    *size = offset;
    // With no device of this type nothing was written, and that counts as a failure.
    return offset != 0;
}
