// The fixed pieces of a uEye camera's parameter list: the group tables (built once when the library is
// loaded), the pixel-format entries per sensor and the names of the test images.
//
// Threads: the tables are built during static initialisation and only read afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "DeviceParameter.h"

// Group tables. Every record is a parameter below Root, except Root itself (the group, record 0).
extern const std::vector<DEVICE_PARAMETER_DESC> g_DeviceParameters_Root;
extern const std::vector<DEVICE_PARAMETER_DESC> g_DeviceParameters_ImageFormat;  // Width .. TestImage
extern const std::vector<DEVICE_PARAMETER_DESC> g_DeviceParameters_Shutter;      // PixelClock .. ExposureTime
extern const std::vector<DEVICE_PARAMETER_DESC> g_DeviceParameters_Analog;       // Gain .. SensorGamma
extern const std::vector<DEVICE_PARAMETER_DESC> g_DeviceParameters_Color;        // ColorTemperature
extern const std::vector<DEVICE_PARAMETER_DESC> g_DeviceParameters_Info;         // vendor, model, serial

// Slot of aux[] in which a pixel-format entry keeps its uEye colour mode (the entry's plugin field).
inline constexpr unsigned UEYE_COLOR_MODE_AUX = 3;

// One pixel-format entry: its name, GenICam pixel-format code and uEye colour mode.
struct UEYE_PIXEL_FORMAT_ENTRY
{
    const char* name;
    uint32_t code;
    int colorMode;
};
inline constexpr unsigned UEYE_FORMAT_ENTRIES_PER_FAMILY = 3;  // 8, 10 and 12 bits

// The Bayer entries of a sensor whose mosaic starts with `upperLeftPixel` (0-3), null for another
// value; then the entries every sensor is offered.
const UEYE_PIXEL_FORMAT_ENTRY* UEyeBayerFormatEntries(int upperLeftPixel);
extern const UEYE_PIXEL_FORMAT_ENTRY g_UEyeMonoFormatEntries[UEYE_FORMAT_ENTRIES_PER_FAMILY];

// The uEye colour mode of a family (mono or not) and component size of 8, 10 or 12 bits; 0 for any
// other size.
int UEyeColorMode(bool mono, int64_t componentBits);

// Display names of the test images, by bit of the SDK's test-image mask.
inline constexpr unsigned UEYE_TEST_IMAGE_BITS = 32;
extern const char* const g_UEyeTestImageNames[UEYE_TEST_IMAGE_BITS];
