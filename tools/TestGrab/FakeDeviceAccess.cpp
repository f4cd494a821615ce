/*
 * Gives access by name to a fake camera's features, kept as records in a vector that belongs with
 * the camera. A record's position in the vector is its ID, so finding a name yields an index. Enum
 * entries are records as well, and their feature lists them by ID in its children. A setter looks
 * the record up, checks it, stores the value and then hands the ID to FakeCamera::FeatureChanged;
 * a refused write changes nothing and reports nothing.
 */
#include "FakeDeviceAccess.h"

#include <cfloat>
#include <cstdint>
#include <cstring>

#include "FakeCamera.h"

// Keeps both pointers without owning them. The methods use them unchecked, so they must be
// non-null and outlive this object.
FakeDeviceAccess::FakeDeviceAccess(FakeCamera* camera, std::vector<DEVICE_PARAMETER_DESC>* parameters)
    : m_camera(camera), m_parameters(parameters)
{}

unsigned FakeDeviceAccess::FindParameterID(const char* name)
{
    if (!name)
        return INVALID_PARAMETER_ID;
    // Entries are skipped, so an enum entry with the same name as a feature is not taken for it.
    // Among features of equal name the first one wins.
    for (size_t id = 0; id < m_parameters->size(); ++id)
        if ((*m_parameters)[id].kind != DPK_ENTRY && std::strcmp((*m_parameters)[id].name, name) == 0)
            return static_cast<unsigned>(id);
    return INVALID_PARAMETER_ID;
}

unsigned FakeDeviceAccess::FindParameterEnumID(unsigned id, const char* entry)
{
    if (id >= m_parameters->size() || !entry)
        return INVALID_PARAMETER_ID;
    // Only this feature's children are searched, so several features can have an entry of the same
    // name. A child ID beyond the vector is passed over.
    for (unsigned child : (*m_parameters)[id].children)
        if (child < m_parameters->size() && std::strcmp((*m_parameters)[child].name, entry) == 0)
            return child;
    return INVALID_PARAMETER_ID;
}

DEVICE_PARAMETER_DESC* FakeDeviceAccess::Writable(const char* name, uint32_t type)
{
    const unsigned id = FindParameterID(name);
    if (id == INVALID_PARAMETER_ID)
        return nullptr;
    DEVICE_PARAMETER_DESC& record = (*m_parameters)[id];
    // The type must match exactly, and either of the two flags alone blocks the write.
    if (record.type != type || record.flags.Any(DPF_READ_ONLY | DPF_NOT_AVAILABLE))
        return nullptr;
    return &record;
}

void FakeDeviceAccess::Changed(const char* name)
{
    // Writable has just found this name, so the second lookup gives the same record's ID.
    m_camera->FeatureChanged(FindParameterID(name));
}

bool FakeDeviceAccess::SetBool(const char* name, bool value)
{
    DEVICE_PARAMETER_DESC* record = Writable(name, DPT_BOOL);
    if (!record)
        return false;
    record->value.Store(LongDouble::FromInt64(value ? 1 : 0));
    Changed(name);
    return true;
}

bool FakeDeviceAccess::SetInt(const char* name, long value)
{
    DEVICE_PARAMETER_DESC* record = Writable(name, DPT_INT);
    // Both limits are inclusive: with min 0 and max 100, 100 is stored and 101 is refused.
    if (!record || value < record->min.AsInt64() || value > record->max.AsInt64())
        return false;
    record->value.Store(LongDouble::FromInt64(value));
    Changed(name);
    return true;
}

bool FakeDeviceAccess::SetFloat(const char* name, double value)
{
    DEVICE_PARAMETER_DESC* record = Writable(name, DPT_FLOAT);
    if (!record || value < record->min.AsDouble() || value > record->max.AsDouble())
        return false;
    record->value.Store(LongDouble(value));
    Changed(name);
    return true;
}

bool FakeDeviceAccess::SetEnum(const char* name, const char* entry)
{
    // A failed lookup is passed on as it is; the bounds check in the overload turns it into false.
    return SetEnum(FindParameterID(name), entry);
}

bool FakeDeviceAccess::SetEnum(unsigned id, const char* entry)
{
    if (id >= m_parameters->size())
        return false;
    DEVICE_PARAMETER_DESC& record = (*m_parameters)[id];
    const unsigned entryId = FindParameterEnumID(id, entry);
    if (record.type != DPT_ENUM || entryId == INVALID_PARAMETER_ID || record.flags.Any(DPF_READ_ONLY))
        return false;
    // The value of an enum is the ID of the chosen entry's record, not its place among the
    // children. With children 5 and 6, choosing the second stores 6, and GetEnum returns 6.
    record.value = LongDouble(entryId);
    m_camera->FeatureChanged(id);
    return true;
}

bool FakeDeviceAccess::ExecuteCommand(const char* name, int)
{
    const unsigned id = FindParameterID(name);
    // Tells only whether a command of that name exists; nothing is run, and the timeout is not
    // used.
    return id != INVALID_PARAMETER_ID && (*m_parameters)[id].type == DPT_COMMAND;
}

bool FakeDeviceAccess::GetBool(const char* name)
{
    const unsigned id = FindParameterID(name);
    return id != INVALID_PARAMETER_ID && (*m_parameters)[id].value.AsInt64() != 0;
}

long FakeDeviceAccess::GetInt(const char* name)
{
    const unsigned id = FindParameterID(name);
    return id == INVALID_PARAMETER_ID ? 0 : static_cast<long>((*m_parameters)[id].value.AsInt64());
}

double FakeDeviceAccess::GetFloat(const char* name)
{
    const unsigned id = FindParameterID(name);
    return id == INVALID_PARAMETER_ID ? 0.0 : (*m_parameters)[id].value.AsDouble();
}

unsigned FakeDeviceAccess::GetEnum(const char* name)
{
    return GetEnum(FindParameterID(name));
}

unsigned FakeDeviceAccess::GetEnum(unsigned id)
{
    if (id >= m_parameters->size() || (*m_parameters)[id].type != DPT_ENUM)
        return INVALID_PARAMETER_ID;
    return static_cast<unsigned>((*m_parameters)[id].value.AsInt64());
}

void FakeDeviceAccess::GetString(const char* name, char* buffer, unsigned size)
{
    if (!buffer || size == 0)
        return;
    // An unknown name leaves the caller with an empty string.
    buffer[0] = 0;
    const unsigned id = FindParameterID(name);
    if (id != INVALID_PARAMETER_ID)
    {
        std::strncpy(buffer, (*m_parameters)[id].description, size - 1);
        // strncpy writes no terminator when the text fills the space it was given.
        buffer[size - 1] = 0;
    }
}

void FakeDeviceAccess::GetFloatMinMax(const char* name, double* min, double* max)
{
    *min = FLT_MIN;
    *max = FLT_MAX;
    // The wide range set above stays for an unknown name or a record of another type.
    const unsigned id = FindParameterID(name);
    if (id != INVALID_PARAMETER_ID && (*m_parameters)[id].type == DPT_FLOAT)
    {
        *min = (*m_parameters)[id].min.AsDouble();
        *max = (*m_parameters)[id].max.AsDouble();
    }
}

void FakeDeviceAccess::GetIntMinMax(const char* name, long* min, long* max)
{
    *min = INT64_MIN;
    *max = INT64_MAX;
    const unsigned id = FindParameterID(name);
    if (id != INVALID_PARAMETER_ID && (*m_parameters)[id].type == DPT_INT)
    {
        *min = static_cast<long>((*m_parameters)[id].min.AsInt64());
        *max = static_cast<long>((*m_parameters)[id].max.AsInt64());
    }
}
