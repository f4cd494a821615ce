// The export request's records as the node keeps them, and the per-job usage declaration.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Common/ExportRoute.h"
#include "CtrlProtocol.h"

struct _EXPORT_DEVICE_DESC
{
    uint32_t DescIndex;  // the EXPORT_DEVICES_DESC that selected the device
    uint32_t DeviceNumber;
    float Progress;  // 0 to 1
};

struct _EXPORT_HW_RES_USAGE
{
    uint32_t CPU;
    uint32_t GPU;
};
