// ParameterRecordAccess: the part of a camera's DeviceHWAccess that works on the camera's parameter
// records alone, shared by the plugins whose records carry the feature names (libgrab_kyfg,
// libgrab_pleora, libgrab_ueye). A plugin's _DeviceHWAccess derives from it and adds what goes to its
// SDK: the typed reads and writes by name, commands, strings and ranges.
//
// Here: a record is found by name (without case; an enumeration entry never matches) and an entry by
// name among its enumeration's children; SetEnum(id) writes through the record's name; GetEnum(name)
// is GetEnum of the record found; GetEnum(id) reads the enumeration's hardware value by the record's
// name (ReadEnumValue, the plugin's) and answers the entry record holding that value; an access whose
// records hold the chosen entry itself overrides GetEnum(unsigned) as well.
//
// Threads: whatever the plugin's access allows (its header says so); this part reads the record
// vector only, never changes it, and keeps no state besides the reference to it.
#pragma once

#include <cstdint>
#include <vector>

#include "DeviceHWAccess.h"
#include "DeviceParameter.h"

class ParameterRecordAccess : public DeviceHWAccess
{
public:
    using DeviceHWAccess::GetEnum;
    using DeviceHWAccess::SetEnum;

    bool SetEnum(unsigned id, const char* entry) override;
    unsigned GetEnum(const char* name) override;
    unsigned GetEnum(unsigned id) override;
    unsigned FindParameterID(const char* name) override;
    unsigned FindParameterEnumID(unsigned id, const char* entry) override;

protected:
    // The camera's parameter vector, which outlives the access object.
    explicit ParameterRecordAccess(std::vector<DEVICE_PARAMETER_DESC>& records) : m_records(records) {}

    // The internal name of record `id`, or null beyond the vector.
    const char* RecordName(unsigned id) const { return id < m_records.size() ? m_records[id].name : nullptr; }
    // The SDK's value of enumeration feature `name`; false when it cannot be read.
    virtual bool ReadEnumValue(const char* name, int64_t* value) = 0;

    std::vector<DEVICE_PARAMETER_DESC>& m_records;
};
