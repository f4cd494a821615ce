/*
 * Builds the emulator's parameter table once, during static initialisation, as a flat vector that
 * describes a tree. One helper fills the descriptive fields of a record, and two others wrap it to
 * add a value with its range and step, as integers or as floating point. Records refer to each
 * other by index, through a parent and a list of children, so the order in which they are appended
 * is part of the data.
 */
#include "EmulatorParameters.h"

#include <cstring>
#include <initializer_list>

namespace
{

// Cuts text longer than 255 bytes. strncpy writes no terminator when the source fills the space it
// is given, so the last byte is set separately.
void CopyText(char (&field)[256], const char* text)
{
    std::strncpy(field, text, sizeof(field) - 1);
    field[sizeof(field) - 1] = 0;
}

// Leaves value, range and increment as the record's own defaults; WithInts or WithFloats sets them
// where a parameter needs them.
DEVICE_PARAMETER_DESC Record(uint32_t kind, const char* name, const char* displayName, const char* description,
                             uint32_t type, uint32_t flags, uint32_t parent, uint32_t semantic = SEMANTIC_NONE,
                             uint32_t semanticGroup = SEMANTIC_GROUP_NONE,
                             std::initializer_list<unsigned> children = {})
{
    DEVICE_PARAMETER_DESC record;
    record.kind = kind;
    CopyText(record.name, name);
    CopyText(record.displayName, displayName);
    CopyText(record.description, description);
    record.type = type;
    record.flags = flags;
    record.parent = parent;
    record.semantic = semantic;
    record.semanticGroup = semanticGroup;
    record.children = children;
    return record;
}

// Takes the record by value and returns the changed copy, so it can wrap a Record call inside
// push_back.
DEVICE_PARAMETER_DESC WithInts(DEVICE_PARAMETER_DESC record, int64_t value, int64_t min, int64_t max, int64_t step)
{
    record.value = LongDouble::FromInt64(value);
    record.min = LongDouble::FromInt64(min);
    record.max = LongDouble::FromInt64(max);
    record.increment = LongDouble::FromInt64(step);
    return record;
}

DEVICE_PARAMETER_DESC WithFloats(DEVICE_PARAMETER_DESC record, double value, double min, double max, double step)
{
    record.value = LongDouble(value);
    record.min = LongDouble(min);
    record.max = LongDouble(max);
    record.increment = LongDouble(step);
    return record;
}

// Each push_back must stand at the position its EP_ constant names: _Width_ is appended third
// because EP_WIDTH is 2. A new parameter needs its constant, its record at the same position, and
// its index in the parent's child list as well as its own parent field, since nothing here derives
// one link from the other.
std::vector<DEVICE_PARAMETER_DESC> MakeTable()
{
    constexpr uint32_t FORMAT = DPF_CLASS_FORMAT | DPF_DEFERRED;
    std::vector<DEVICE_PARAMETER_DESC> table;
    table.reserve(EP_COUNT);
    // The root has no parent, hence the invalid identifier. Its children are the four groups and
    // two parameters that sit directly under it.
    table.push_back(Record(DPK_GROUP, "_Root_", "Root", "", DPT_BOOL, 0, INVALID_PARAMETER_ID, SEMANTIC_NONE,
                           SEMANTIC_GROUP_NONE,
                           {EP_IMAGE_FORMAT, EP_PHOTOMETRICS, EP_INFO, EP_OVERLAY, EP_BURST, EP_PIXEL_SIZE}));
    table.push_back(Record(DPK_GROUP, "_ImageFormat_", "Image Format", "Resolution and precision", DPT_BOOL, 0, EP_ROOT,
                           SEMANTIC_NONE, SEMANTIC_GROUP_NONE, {EP_WIDTH, EP_HEIGHT, EP_PIXEL_FORMAT, EP_BPP}));
    // The starting value 0 lies below the minimum of 256; it is a placeholder until the camera's
    // own width is filled in. The step of 16 applies to the width only, the height below moves in
    // steps of 2.
    table.push_back(WithInts(Record(DPK_PARAMETER, "_Width_", "Width", "Image width in pixels", DPT_INT, FORMAT,
                                    EP_IMAGE_FORMAT, SEMANTIC_WIDTH, SEMANTIC_GROUP_IMAGE),
                             0, 256, 8192, 16));
    table.push_back(WithInts(Record(DPK_PARAMETER, "_Height_", "Height", "Image height in pixels", DPT_INT, FORMAT,
                                    EP_IMAGE_FORMAT, SEMANTIC_HEIGHT, SEMANTIC_GROUP_IMAGE),
                             0, 256, 8192, 2));
    // The value of this enumeration is the table index of the chosen entry, so its range runs from
    // EP_MONO (5) to EP_COLOR (6) and the two entries must stay adjacent.
    table.push_back(WithInts(Record(DPK_PARAMETER, "_PixelFormat_", "Pixel format", "Pixel format", DPT_ENUM, FORMAT,
                                    EP_IMAGE_FORMAT, SEMANTIC_PIXEL_FORMAT, SEMANTIC_GROUP_IMAGE, {EP_MONO, EP_COLOR}),
                             EP_COLOR, EP_MONO, EP_COLOR, 1));
    table.push_back(
        WithInts(Record(DPK_ENTRY, "_Mono_", "Mono", "Monochrome", DPT_INT, 0, EP_PIXEL_FORMAT), 1, 0, 0, 0));
    table.push_back(Record(DPK_ENTRY, "_Color_", "Color", "Color (Bayer)", DPT_INT, 0, EP_PIXEL_FORMAT));
    // Minimum 8, maximum 12 and step 2 give the choices 8, 10 and 12 bits.
    table.push_back(WithInts(Record(DPK_PARAMETER, "_BPP_", "Pixel precision, bits", "Bits per pixel", DPT_INT, FORMAT,
                                    EP_IMAGE_FORMAT, SEMANTIC_COMPONENT_SIZE),
                             8, 8, 12, 2));
    table.push_back(Record(DPK_GROUP, "_Photometrics_", "Photometrics", "Frame rate, Exposure, Gain", DPT_BOOL, 0,
                           EP_ROOT, SEMANTIC_NONE, SEMANTIC_GROUP_NONE, {EP_FRAME_RATE, EP_EXPOSURE}));
    table.push_back(WithFloats(Record(DPK_PARAMETER, "_FrameRate_", "Frame rate", "Frames per second", DPT_FLOAT,
                                      FORMAT, EP_PHOTOMETRICS, SEMANTIC_FRAME_RATE, SEMANTIC_GROUP_TIMING),
                               0.0, 1.0, 1000.0, 1.0));
    // The two escaped bytes are the micro sign in UTF-8; the escape ends at the s because that is
    // no hexadecimal digit. The value of 10000 is 10 ms, in a range from 100 microseconds to 100
    // seconds.
    table.push_back(WithFloats(Record(DPK_PARAMETER, "_Exposure_", "Exposure time, \xC2\xB5s", "\xC2\xB5s", DPT_FLOAT,
                                      DPF_READ_ONLY, EP_PHOTOMETRICS, SEMANTIC_EXPOSURE, SEMANTIC_GROUP_TIMING),
                               10000.0, 100.0, 100000000.0, 10.0));
    // This group, its three parameters and the Overlay group have empty names, so only the index
    // tells them apart.
    table.push_back(Record(DPK_GROUP, "", "Info", "", DPT_BOOL, 0, EP_ROOT, SEMANTIC_NONE, SEMANTIC_GROUP_NONE,
                           {EP_VENDOR, EP_DEVICE, EP_SERIAL}));
    table.push_back(
        Record(DPK_PARAMETER, "", "Vendor", "Veltrane LLC", DPT_STRING, DPF_READ_ONLY, EP_INFO, SEMANTIC_VENDOR));
    table.push_back(Record(DPK_PARAMETER, "", "Device", "Software camera emulator", DPT_STRING, DPF_READ_ONLY, EP_INFO,
                           SEMANTIC_MODEL));
    table.push_back(
        Record(DPK_PARAMETER, "", "Serial number", "", DPT_STRING, DPF_READ_ONLY, EP_INFO, SEMANTIC_SERIAL));
    table.push_back(Record(DPK_GROUP, "", "Overlay", "", DPT_BOOL, 0, EP_ROOT, SEMANTIC_NONE, SEMANTIC_GROUP_NONE,
                           {EP_OVERLAY_CAMERA_NUMBER, EP_OVERLAY_TIMECODE, EP_OVERLAY_LINE}));
    // The overlay switches are deferred but, unlike the size and rate parameters, not of the
    // format class.
    table.push_back(Record(DPK_PARAMETER, "_OVRCameraNumber_", "Camera number overlay", "Show camera number overlay",
                           DPT_BOOL, DPF_DEFERRED, EP_OVERLAY));
    table.push_back(Record(DPK_PARAMETER, "_OVRTimecode_", "Timecode overlay", "Show timecode overlay", DPT_BOOL,
                           DPF_DEFERRED, EP_OVERLAY));
    table.push_back(Record(DPK_PARAMETER, "_OVRLine_", "Scanning line overlay", "Show scanning line overlay", DPT_BOOL,
                           DPF_DEFERRED, EP_OVERLAY));
    table.push_back(Record(DPK_PARAMETER, "_Burst_", "Bursts", "Generate bursts of frames", DPT_BOOL, 0, EP_ROOT));
    table.push_back(
        Record(DPK_PARAMETER, "_PixelSize_", "", "", DPT_INT, FORMAT | DPF_HIDDEN, EP_ROOT, SEMANTIC_PIXEL_SIZE));
    return table;
}

}  // namespace

const std::vector<DEVICE_PARAMETER_DESC> g_DeviceParameters = MakeTable();
