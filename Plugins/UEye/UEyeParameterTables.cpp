/*
 * Builds the group tables from compact rows and translates between sensor properties and uEye
 * colour modes. Each table is expanded once by Table into full parameter records, which serve as
 * patterns for a camera's own list. Names and semantics in the rows decide how
 * IDSCamera::WriteToCamera applies a setting, so they must agree with its cases and with the
 * strings in WriteByName. The format and test-image arrays work by position: their order carries
 * meaning and must not change.
 */
#include "UEyeParameterTables.h"

#include <cstdio>

#include "uEyeApi.h"

namespace
{

// One row of a group table; the ranges that come from the SDK are filled in by the camera.
struct TABLE_ROW
{
    const char* name;
    const char* displayName;
    const char* description;
    uint32_t type;
    // Members from here on have defaults, so a short row such as Root's gives only names and type
    // and gets a zero range, no flags and no semantic.
    int64_t minimum = 0;
    int64_t maximum = 0;
    int64_t increment = 0;
    uint32_t flags = 0;
    uint32_t semantic = SEMANTIC_NONE;
    uint32_t group = SEMANTIC_GROUP_NONE;
};

// Every row of one call gets the same kind, which is why Root, the only group, is built by a call
// of its own.
std::vector<DEVICE_PARAMETER_DESC> Table(std::initializer_list<TABLE_ROW> rows, uint32_t kind = DPK_PARAMETER)
{
    std::vector<DEVICE_PARAMETER_DESC> table;
    for (const TABLE_ROW& row : rows)
    {
        DEVICE_PARAMETER_DESC record;
        record.kind = kind;
        // The text is copied into the record's fixed array; one that is too long is cut and still
        // terminated.
        std::snprintf(record.name, sizeof(record.name), "%s", row.name);
        std::snprintf(record.displayName, sizeof(record.displayName), "%s", row.displayName);
        std::snprintf(record.description, sizeof(record.description), "%s", row.description);
        record.type = row.type;
        record.min = LongDouble::FromInt64(row.minimum);
        record.max = LongDouble::FromInt64(row.maximum);
        record.increment = LongDouble::FromInt64(row.increment);
        record.flags = row.flags;
        record.semantic = row.semantic;
        record.semanticGroup = row.group;
        table.push_back(record);
    }
    return table;
}

constexpr uint32_t FORMAT_DEFERRED = DPF_CLASS_FORMAT | DPF_DEFERRED;

// The row is the sensor's IS_BAYER_START_* value, the column the component size in the order 8,
// 10, 12. Row 2, column 1 is thus BayerBG10. Within a column all four rows share one colour mode,
// and UEyeColorMode relies on that.
constexpr UEYE_PIXEL_FORMAT_ENTRY kBayerFormats[4][UEYE_FORMAT_ENTRIES_PER_FAMILY] = {
    {{"BayerRG8", 0x01080009, IS_CM_SENSOR_RAW8},
     {"BayerRG10", 0x0110000D, IS_CM_SENSOR_RAW10},
     {"BayerRG12", 0x01100011, IS_CM_SENSOR_RAW12}},
    {{"BayerGB8", 0x0108000A, IS_CM_SENSOR_RAW8},
     {"BayerGB10", 0x0110000E, IS_CM_SENSOR_RAW10},
     {"BayerGB12", 0x01100012, IS_CM_SENSOR_RAW12}},
    {{"BayerBG8", 0x0108000B, IS_CM_SENSOR_RAW8},
     {"BayerBG10", 0x0110000F, IS_CM_SENSOR_RAW10},
     {"BayerBG12", 0x01100013, IS_CM_SENSOR_RAW12}},
    {{"BayerGR8", 0x01080008, IS_CM_SENSOR_RAW8},
     {"BayerGR10", 0x0110000C, IS_CM_SENSOR_RAW10},
     {"BayerGR12", 0x01100010, IS_CM_SENSOR_RAW12}},
};

}  // namespace

// The ranges of Width and Height are the sensor's, set when the list is built; the table holds the
// least size and the least step.
const std::vector<DEVICE_PARAMETER_DESC> g_DeviceParameters_Root = Table({{"Root", "Root", "", DPT_BOOL}}, DPK_GROUP);

// PixelFormat carries SEMANTIC_HW_PIXEL_FORMAT, not the SEMANTIC_PIXEL_FORMAT that WriteToCamera
// handles. A request that names it first therefore ends in WriteByName and is refused.
const std::vector<DEVICE_PARAMETER_DESC> g_DeviceParameters_ImageFormat = Table({
    {"Width", "Width", "Image width in pixels", DPT_INT, 256, 0, 32, FORMAT_DEFERRED, SEMANTIC_WIDTH,
     SEMANTIC_GROUP_IMAGE},
    {"Height", "Height", "Image height in pixels", DPT_INT, 64, 0, 8, FORMAT_DEFERRED, SEMANTIC_HEIGHT,
     SEMANTIC_GROUP_IMAGE},
    {"PixelFormat", "Pixel format", "Pixel format", DPT_ENUM, 0, 0, 0, 0, SEMANTIC_HW_PIXEL_FORMAT},
    {"TestImage", "Test signal", "Generate test image", DPT_ENUM, 0, 0, 0, 0, SEMANTIC_TEST_PATTERN,
     SEMANTIC_GROUP_IMAGE},
});

// PixelClock has no semantic and is found by its name. The escaped bytes in the exposure's display
// name are the UTF-8 micro sign; a following letter from a to f would be read as part of the
// escape.
const std::vector<DEVICE_PARAMETER_DESC> g_DeviceParameters_Shutter = Table({
    {"PixelClock", "Pixel Clock, MHz", "Camera sensor internal clock", DPT_INT, 0, 0, 0, DPF_DEFERRED, SEMANTIC_NONE,
     SEMANTIC_GROUP_TIMING},
    {"AcquisitionFrameRate", "Frame rate", "Frames per second", DPT_FLOAT, 0, 0, 0, FORMAT_DEFERRED,
     SEMANTIC_FRAME_RATE, SEMANTIC_GROUP_TIMING},
    {"ExposureTime", "Exposure time, \xC2\xB5s", "Shutter speed", DPT_FLOAT, 0, 0, 0, 0, SEMANTIC_EXPOSURE,
     SEMANTIC_GROUP_TIMING},
});

// The gain limits match the 0 to 100 that is_SetHardwareGain uses for the master gain. SensorGamma
// is applied by name.
const std::vector<DEVICE_PARAMETER_DESC> g_DeviceParameters_Analog = Table({
    {"Gain", "Gain", "Sensor gain, %", DPT_INT, 0, 100, 1, 0, SEMANTIC_GAIN, SEMANTIC_GROUP_ANALOG},
    {"BlackLevel", "Black level", "", DPT_INT, 0, 255, 1, 0, SEMANTIC_BLACK_LEVEL, SEMANTIC_GROUP_ANALOG},
    {"SensorGamma", "Sensor Gamma", "", DPT_BOOL, 0, 0, 0, 0, SEMANTIC_NONE, SEMANTIC_GROUP_ANALOG},
});

// Has a semantic, but WriteToCamera has no case for it, so the name decides here too.
const std::vector<DEVICE_PARAMETER_DESC> g_DeviceParameters_Color = Table({
    {"ColorTemperature", "Color Temperature", "Color temp, K", DPT_INT, 0, 0, 0, 0, SEMANTIC_COLOR_TEMPERATURE,
     SEMANTIC_GROUP_COLOR},
});

// The model and serial texts are the camera's, set when the list is built.
const std::vector<DEVICE_PARAMETER_DESC> g_DeviceParameters_Info = Table({
    {"DeviceVendorName", "Vendor", "IDS GmbH", DPT_STRING, 0, 0, 0, DPF_READ_ONLY, SEMANTIC_VENDOR},
    {"DeviceModelName", "Model", "", DPT_STRING, 0, 0, 0, DPF_READ_ONLY, SEMANTIC_MODEL},
    {"DeviceSerialNumber", "S/N", "", DPT_STRING, 0, 0, 0, DPF_READ_ONLY, SEMANTIC_SERIAL},
});

// Same column order as the Bayer rows, because UEyeColorMode uses one index for both.
const UEYE_PIXEL_FORMAT_ENTRY g_UEyeMonoFormatEntries[UEYE_FORMAT_ENTRIES_PER_FAMILY] = {
    {"Mono8", 0x01080001, IS_CM_MONO8},
    {"Mono10", 0x01100003, IS_CM_MONO10},
    {"Mono12", 0x01100005, IS_CM_MONO12},
};

const UEYE_PIXEL_FORMAT_ENTRY* UEyeBayerFormatEntries(int upperLeftPixel)
{
    // Both bounds are needed: the sensor record keeps this value in a char, which can be negative.
    return upperLeftPixel >= 0 && upperLeftPixel < 4 ? kBayerFormats[upperLeftPixel] : nullptr;
}

int UEyeColorMode(bool mono, int64_t componentBits)
{
    // Index i stands for 8 + 2 * i bits. For 10 bits i is 1, giving IS_CM_MONO10 or
    // IS_CM_SENSOR_RAW10; 9 bits matches nothing and gives 0, which SetColorFormat treats as an
    // invalid request.
    for (unsigned i = 0; i < UEYE_FORMAT_ENTRIES_PER_FAMILY; ++i)
        if (componentBits == int64_t(8 + 2 * i))
            return mono ? g_UEyeMonoFormatEntries[i].colorMode : kBayerFormats[0][i].colorMode;
    return 0;
}

// The index is the bit number, so "Color bars 1" at index 10 belongs to mask 0x400. Some names
// occur twice, such as "Grey wedges" at 5 and 28, so a name alone does not identify an image.
const char* const g_UEyeTestImageNames[UEYE_TEST_IMAGE_BITS] = {
    "White",
    "Black",
    "Greyscale (H)",
    "Greyscale (V)",
    "Greyscale (D)",
    "Grey wedges",
    "Color wedges",
    "Animated grey wedges",
    "Animated color wedges",
    "Mono bars",
    "Color bars 1",
    "Color bars 2",
    "Greyscale",
    "Mixed bars",
    "Animated mixed bars",
    "Animated line",
    "Alternating pattern",
    "Variable Grey",
    "Monochrome bars (H)",
    "Monochrome bars (V)",
    "Cursor (H)",
    "Cursor (V)",
    "Coldpixel grin",
    "Hotpixel grid",
    "Variable Red",
    "Variable Green",
    "Variable Blue",
    "Shading",
    "Grey wedges",
    "Animated grey wedges",
    "Ramping",
    "Chess pattern",
};
