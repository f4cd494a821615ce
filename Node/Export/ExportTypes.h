// The export request's records as the node keeps them, and the per-job usage declaration.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CtrlProtocol.h"

enum EXPORT_CONTAINER : uint32_t
{
    EXPORT_CONTAINER_RAW = 0,
    EXPORT_CONTAINER_PNG = 1,
    EXPORT_CONTAINER_JPG = 2,
    EXPORT_CONTAINER_TIF = 3,
    EXPORT_CONTAINER_Y4M = 4,
    EXPORT_CONTAINER_MP4 = 5,
    EXPORT_CONTAINER_MKV = 6,
    EXPORT_CONTAINER_COUNT = 7,
};

// Container names, also the file extensions.
const char* ExportContainerName(uint32_t container);

struct _EXPORT_DEVICE_DESC
{
    uint32_t DescIndex;  // the EXPORT_DEVICES_DESC that selected the device
    uint32_t DeviceNumber;
    float Progress;      // 0 to 1
};

struct _EXPORT_HW_RES_USAGE
{
    uint32_t CPU;
    uint32_t GPU;
};
