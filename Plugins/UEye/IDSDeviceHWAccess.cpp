/*
 * Serves the plugin's reads and writes from the camera's record list. A name is turned into an
 * index by the base class, At turns the index into a record or null, and the record's type then
 * decides whether its cell is handled as a double or an integer. A missing record shows only in
 * the return value or in default ranges; nothing is logged. Enumerations hold the index of the
 * chosen entry's record, which IDSCamera later translates into an SDK value.
 */
#include "IDSDeviceHWAccess.h"

#include <cfloat>
#include <cstdint>

#include "IDSCamera.h"

namespace
{

// A number written into a record keeps the record's type: doubles in float records, integers else.
LongDouble Cell(const DEVICE_PARAMETER_DESC& record, double value)
{
    // The fraction is cut off for non-float records: 2.9 is stored as 2.
    return record.type == DPT_FLOAT ? LongDouble(value) : LongDouble::FromInt64(static_cast<int64_t>(value));
}

LongDouble Cell(const DEVICE_PARAMETER_DESC& record, int64_t value)
{
    return record.type == DPT_FLOAT ? LongDouble(static_cast<double>(value)) : LongDouble::FromInt64(value);
}

double AsDouble(const DEVICE_PARAMETER_DESC& record, const DeviceParameterCell& cell)
{
    const LongDouble value = cell.Load();
    return record.type == DPT_FLOAT ? value.AsDouble() : static_cast<double>(value.AsInt64());
}

// Reads by the record's type, like AsDouble, so a float record holding 29.97 is returned as 29.
int64_t AsInteger(const DEVICE_PARAMETER_DESC& record, const DeviceParameterCell& cell)
{
    const LongDouble value = cell.Load();
    return record.type == DPT_FLOAT ? static_cast<int64_t>(value.AsDouble()) : value.AsInt64();
}

// The record's range, or the defaults when there is no record; either output may be null.
template <typename T, typename Convert>
void MinMax(const DEVICE_PARAMETER_DESC* record, T* min, T* max, T defaultMin, T defaultMax, Convert convert)
{
    if (min)
        *min = record ? convert(*record, record->min) : defaultMin;
    if (max)
        *max = record ? convert(*record, record->max) : defaultMax;
}

}  // namespace

_DeviceHWAccess::_DeviceHWAccess(IDSCamera* camera) : ParameterRecordAccess(camera->Parameters()) {}

// The one bounds check behind all lookups; an invalid identifier gives null. The pointer refers
// into the vector and must not be kept across a change of its size.
DEVICE_PARAMETER_DESC* _DeviceHWAccess::At(unsigned id)
{
    return id < m_records.size() ? &m_records[id] : nullptr;
}

DEVICE_PARAMETER_DESC* _DeviceHWAccess::Find(const char* name)
{
    return At(FindParameterID(name));
}

bool _DeviceHWAccess::SetBool(const char* name, bool value)
{
    DEVICE_PARAMETER_DESC* record = Find(name);
    if (!record)
        return false;
    // The cast selects the integer overload of Cell; a plain int would be ambiguous between
    // int64_t and double.
    record->value.Store(Cell(*record, int64_t(value ? 1 : 0)));
    return true;
}

bool _DeviceHWAccess::SetInt(const char* name, long value)
{
    DEVICE_PARAMETER_DESC* record = Find(name);
    if (!record)
        return false;
    record->value.Store(Cell(*record, int64_t(value)));
    return true;
}

bool _DeviceHWAccess::SetFloat(const char* name, double value)
{
    DEVICE_PARAMETER_DESC* record = Find(name);
    if (!record)
        return false;
    record->value.Store(Cell(*record, value));
    return true;
}

// Common end of both SetEnum overloads. It stores the entry's index, not its name or value, which
// is the form IDSCamera looks for among a record's children.
bool _DeviceHWAccess::SetEntry(DEVICE_PARAMETER_DESC* record, unsigned id, const char* entry)
{
    if (!record || !entry)
        return false;
    const unsigned entryId = FindParameterEnumID(id, entry);
    if (!At(entryId))
        return false;
    record->value.Store(LongDouble::FromInt64(entryId));
    return true;
}

bool _DeviceHWAccess::SetEnum(const char* name, const char* entry)
{
    const unsigned id = FindParameterID(name);
    return SetEntry(At(id), id, entry);
}

bool _DeviceHWAccess::SetEnum(unsigned id, const char* entry)
{
    return SetEntry(At(id), id, entry);
}

// Reports failure for every command, as there are only record values to work on here.
bool _DeviceHWAccess::ExecuteCommand(const char*, int)
{
    return false;
}

bool _DeviceHWAccess::GetBool(const char* name)
{
    const DEVICE_PARAMETER_DESC* record = Find(name);
    return record && record->value.AsInt64() != 0;
}

long _DeviceHWAccess::GetInt(const char* name)
{
    const DEVICE_PARAMETER_DESC* record = Find(name);
    return record ? static_cast<long>(AsInteger(*record, record->value)) : -1;
}

double _DeviceHWAccess::GetFloat(const char* name)
{
    const DEVICE_PARAMETER_DESC* record = Find(name);
    return record ? AsDouble(*record, record->value) : DBL_MIN;
}

bool _DeviceHWAccess::ReadEnumValue(const char*, int64_t*)
{
    return false;
}

unsigned _DeviceHWAccess::GetEnum(unsigned id)
{
    const DEVICE_PARAMETER_DESC* record = At(id);
    return record ? static_cast<unsigned>(record->value.AsInt64()) : INVALID_PARAMETER_ID;
}

void _DeviceHWAccess::GetString(const char*, char* buffer, unsigned size)
{
    // The size test keeps the terminator from being written into a buffer of no length.
    if (buffer && size > 0)
        buffer[0] = 0;
}

void _DeviceHWAccess::GetFloatMinMax(const char* name, double* min, double* max)
{
    MinMax(Find(name), min, max, double(FLT_MIN), double(FLT_MAX), AsDouble);
}

void _DeviceHWAccess::GetIntMinMax(const char* name, long* min, long* max)
{
    MinMax(Find(name), min, max, long(INT64_MIN), long(INT64_MAX),
           [](const DEVICE_PARAMETER_DESC& record, const DeviceParameterCell& cell) {
               return long(AsInteger(record, cell));
           });
}
