// The two kinds of capture device. Every device list, configuration section, file name and
// message exists once per device type.
#pragma once

#include <cstdint>

enum CAPTURE_DEVICE_TYPE : uint32_t
{
    CAPTURE_DEVICE_TYPE__CAMERA = 0,
    CAPTURE_DEVICE_TYPE__SENSOR = 1,
    CAPTURE_DEVICE_TYPE__COUNT = 2,
};
