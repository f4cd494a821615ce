// The parameter records of the node's software features (auto-exposure, white balance): records with
// an empty internal name and flag 0x1000 that the features append to a camera's table, and the
// changes they make to them later. Records are appended while no other thread uses the table
// (Device::InitParameters); later changes go through the atomic value cells and flag word.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "DeviceParameter.h"

namespace softfeature
{

struct RECORD_TEMPLATE
{
    uint32_t kind;
    const char* displayName;
    const char* description;
    uint32_t flags;
    uint32_t type;
    LongDouble value;
    LongDouble minimum;
    LongDouble maximum;
    LongDouble increment;
    uint32_t parent;
    uint32_t semantic;
    uint32_t semanticGroup;
};

inline DEVICE_PARAMETER_DESC MakeRecord(const RECORD_TEMPLATE& source)
{
    DEVICE_PARAMETER_DESC record;
    record.kind = source.kind;
    std::strncpy(record.displayName, source.displayName, sizeof(record.displayName) - 1);
    std::strncpy(record.description, source.description, sizeof(record.description) - 1);
    record.flags = source.flags;
    record.type = source.type;
    record.value = source.value;
    record.min = source.minimum;
    record.max = source.maximum;
    record.increment = source.increment;
    record.parent = source.parent;
    record.semantic = source.semantic;
    record.semanticGroup = source.semanticGroup;
    return record;
}

// Appends the records; returns the ID of the first (the table's size before).
inline uint32_t AppendRecords(std::vector<DEVICE_PARAMETER_DESC>* table, const RECORD_TEMPLATE* templates,
                              uint32_t count)
{
    const uint32_t first = static_cast<uint32_t>(table->size());
    for (uint32_t i = 0; i < count; ++i)
        table->push_back(MakeRecord(templates[i]));
    return first;
}

inline double NumberOf(const DEVICE_PARAMETER_DESC& record, const DeviceParameterCell& cell)
{
    const LongDouble value = cell.Load();
    return record.type == DPT_FLOAT ? value.AsDouble() : static_cast<double>(value.AsInt64());
}

// A float or integer parameter's value clamped to its range, in the parameter's type.
inline double ClampToRange(const DEVICE_PARAMETER_DESC& record, double value)
{
    return std::min(std::max(value, NumberOf(record, record.min)), NumberOf(record, record.max));
}

inline LongDouble CellFor(const DEVICE_PARAMETER_DESC& record, double value)
{
    return record.type == DPT_FLOAT ? LongDouble(value) : LongDouble::FromInt64(static_cast<int64_t>(value));
}

}  // namespace softfeature
