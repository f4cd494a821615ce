// The export request's records as the node keeps them, and the per-job usage declaration.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CtrlProtocol.h"

#pragma pack(push, 1)
// Bytes 0-27 have the layout of a MEDIA_FORMAT.
struct EXPORT_PARAMETERS
{
    uint32_t Container;                // EXPORT_CONTAINER
    COMPRESSION_SETTINGS Compression;  // of the output; byte 3 = requested bits per sample
    float Scale;                       // 1.0 = recorded size
    float FrameRate;                   // 0 = every frame; negative: magnitude, recorded timing kept
    uint8_t Unused[92];
};
#pragma pack(pop)
static_assert(sizeof(EXPORT_PARAMETERS) == 128);
static_assert(offsetof(EXPORT_PARAMETERS, Scale) == 28);
static_assert(offsetof(EXPORT_PARAMETERS, FrameRate) == 32);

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
