// Parameter tables of the capture tests' cameras: records made in a line each, and the smallest table
// of a usable camera (640 x 480, Mono 8 bits, 100 fps), which libgrab_scripted's cameras and the
// in-process fakes serve.
#pragma once

#include <cstring>
#include <initializer_list>
#include <vector>

#include "DeviceParameter.h"

namespace scripted
{

// Common base of the makers below. Children are IDs, that is, positions in the finished table.
// Value and limits are left as constructed for the caller to fill in.
inline DEVICE_PARAMETER_DESC Record(uint32_t kind, const char* name, uint32_t type, uint32_t flags = 0,
                                    uint32_t semantic = SEMANTIC_NONE, std::initializer_list<unsigned> children = {})
{
    DEVICE_PARAMETER_DESC record;
    record.kind = kind;
    // The copy stops one byte short of the array, so a longer name is cut and the last byte stays
    // as constructed.
    std::strncpy(record.name, name, sizeof(record.name) - 1);
    std::strncpy(record.displayName, name, sizeof(record.displayName) - 1);
    record.type = type;
    record.flags = flags;
    record.semantic = semantic;
    record.children = children;
    return record;
}

// A group holds no value, so the type passed here describes nothing; what matters is the list of
// child IDs.
inline DEVICE_PARAMETER_DESC Group(const char* name, std::initializer_list<unsigned> children)
{
    return Record(DPK_GROUP, name, DPT_BOOL, 0, SEMANTIC_NONE, children);
}

// Integers go through FromInt64 into the same LongDouble fields that Float fills from doubles.
// Nothing checks that value lies between min and max.
inline DEVICE_PARAMETER_DESC Int(const char* name, uint32_t semantic, int64_t value, int64_t min, int64_t max,
                                 int64_t increment, uint32_t flags = 0)
{
    DEVICE_PARAMETER_DESC record = Record(DPK_PARAMETER, name, DPT_INT, flags, semantic);
    record.value = LongDouble::FromInt64(value);
    record.min = LongDouble::FromInt64(min);
    record.max = LongDouble::FromInt64(max);
    record.increment = LongDouble::FromInt64(increment);
    return record;
}

inline DEVICE_PARAMETER_DESC Float(const char* name, uint32_t semantic, double value, double min, double max,
                                   double increment, uint32_t flags = 0)
{
    DEVICE_PARAMETER_DESC record = Record(DPK_PARAMETER, name, DPT_FLOAT, flags, semantic);
    record.value = LongDouble(value);
    record.min = LongDouble(min);
    record.max = LongDouble(max);
    record.increment = LongDouble(increment);
    return record;
}

// The value is the ID of the chosen entry, not the number that entry stands for: PixelFormat in
// the basic table holds 6, the ID of Mono, while Mono's own value is 1. The entries become the
// children.
inline DEVICE_PARAMETER_DESC Enum(const char* name, uint32_t semantic, unsigned chosen,
                                  std::initializer_list<unsigned> entries, uint32_t flags = 0)
{
    DEVICE_PARAMETER_DESC record = Record(DPK_PARAMETER, name, DPT_ENUM, flags, semantic, entries);
    record.value = LongDouble::FromInt64(chosen);
    return record;
}

inline DEVICE_PARAMETER_DESC Entry(const char* name, int64_t value)
{
    DEVICE_PARAMETER_DESC record = Record(DPK_ENTRY, name, DPT_INT);
    record.value = LongDouble::FromInt64(value);
    return record;
}

// The string is kept in the description field, cut to fit like the names, and value is left unset.
inline DEVICE_PARAMETER_DESC Text(const char* name, uint32_t semantic, const char* value)
{
    DEVICE_PARAMETER_DESC record = Record(DPK_PARAMETER, name, DPT_STRING, DPF_READ_ONLY, semantic);
    std::strncpy(record.description, value, sizeof(record.description) - 1);
    return record;
}

// IDs of the basic camera table.
enum BASIC_PARAMETER : unsigned
{
    // The order must match the rows of BasicCameraTable, since each enumerator is used as an index
    // into that vector. A row added or moved in one place alone makes IDs point at the wrong
    // parameters.
    BASIC_ROOT,
    BASIC_MODEL,
    BASIC_SERIAL,
    BASIC_WIDTH,
    BASIC_HEIGHT,
    BASIC_PIXEL_FORMAT,
    BASIC_MONO,
    BASIC_BITS,
    BASIC_PIXEL_SIZE,
    BASIC_FRAME_RATE,
    // The table's size, 10, and so the ID that the first appended parameter receives.
    BASIC_COUNT,
};

// Builds a fresh vector on each call, so every camera can change its own copy. Mono is absent from
// the root's children because it belongs to PixelFormat. Starting values sit on their increments:
// width 640 is 32 plus 38 steps of 16, height 480 is 8 plus 236 steps of 2.
inline std::vector<DEVICE_PARAMETER_DESC> BasicCameraTable(const char* model = "Scripted")
{
    // Shared by the parameters that shape the image or its rate; model and serial are read-only
    // texts instead.
    constexpr uint32_t Format = DPF_DEFERRED | DPF_CLASS_FORMAT;
    return {
        Group("Root", {BASIC_MODEL, BASIC_SERIAL, BASIC_WIDTH, BASIC_HEIGHT, BASIC_PIXEL_FORMAT, BASIC_BITS,
                       BASIC_PIXEL_SIZE, BASIC_FRAME_RATE}),
        Text("DeviceModelName", SEMANTIC_MODEL, model),
        Text("DeviceSerialNumber", SEMANTIC_SERIAL, ""),
        Int("Width", SEMANTIC_WIDTH, 640, 32, 4096, 16, Format),
        Int("Height", SEMANTIC_HEIGHT, 480, 8, 4096, 2, Format),
        Enum("PixelFormat", SEMANTIC_PIXEL_FORMAT, BASIC_MONO, {BASIC_MONO}, Format),
        Entry("Mono", 1),
        Int("PixelPrecision", SEMANTIC_COMPONENT_SIZE, 8, 8, 12, 2, Format),
        Int("PixelSize", SEMANTIC_PIXEL_SIZE, 8, 8, 16, 8, Format | DPF_HIDDEN),
        Float("FrameRate", SEMANTIC_FRAME_RATE, 100.0, 1.0, 1000.0, 1.0, Format),
    };
}

}  // namespace scripted
