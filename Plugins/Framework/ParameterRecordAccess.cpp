/*
 * Translates between parameter names, record ids and enumeration entries, so that calls by name
 * and by id meet in the same record lookups.
 */
#include "ParameterRecordAccess.h"

bool ParameterRecordAccess::SetEnum(unsigned id, const char* entry)
{
    const char* name = RecordName(id);
    return name && SetEnum(name, entry);
}

unsigned ParameterRecordAccess::GetEnum(const char* name)
{
    const unsigned id = FindParameterID(name);
    return id == INVALID_PARAMETER_ID ? INVALID_PARAMETER_ID : GetEnum(id);
}

unsigned ParameterRecordAccess::GetEnum(unsigned id)
{
    const char* name = RecordName(id);
    int64_t value = 0;
    // An id beyond the vector gives a null name, which is tested first so that ReadEnumValue is
    // not called with it.
    if (!name || !ReadEnumValue(name, &value))
        return INVALID_PARAMETER_ID;
    return FindEntryRecordByValue(m_records, id, value);
}

unsigned ParameterRecordAccess::FindParameterID(const char* name)
{
    return FindParameterRecord(m_records, name);
}

unsigned ParameterRecordAccess::FindParameterEnumID(unsigned id, const char* entry)
{
    return FindEntryRecord(m_records, id, entry);
}
