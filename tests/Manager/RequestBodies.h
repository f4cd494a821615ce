// Bodies of client requests and of their steps as the manager's tests build them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "Protocol/CtrlCodec.h"

namespace mgrtest
{

inline std::vector<uint8_t> U32(uint32_t value)
{
    std::vector<uint8_t> body(4);
    std::memcpy(body.data(), &value, 4);
    return body;
}

// A parameter exchange of device type `type` with one group, of one setting, per device id.
inline std::vector<uint8_t> ParameterBody(uint32_t type, const std::vector<uint32_t>& deviceIds)
{
    CtrlParameterExchange exchange;
    exchange.deviceType = type;
    for (uint32_t id : deviceIds)
    {
        CtrlParameterGroup group;
        group.deviceId = id;
        DEVICE_PARAMETER__SETTING setting{};
        setting.id = 40 + id;
        group.settings.push_back(setting);
        exchange.groups.push_back(group);
    }
    std::vector<uint8_t> body;
    CtrlEncodeParameterExchange(exchange, &body);
    return body;
}

}  // namespace mgrtest
