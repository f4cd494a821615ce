// _DeviceHWAccess: the feature access libgrab_ueye lends to the camera-control plugin of one camera. It
// reads and writes only the values of the camera's parameter records, never the SDK: the camera
// applies settings to the SDK itself (IDSCamera::SetDeviceParameters). Lookups by name are those of
// ParameterRecordAccess.
//
// Threads: the control thread, through the camera-control plugin; value cells are written whole
// (atomically), so node threads reading them never see half a value.
#pragma once

#include "DeviceParameter.h"
#include "ParameterRecordAccess.h"

class IDSCamera;

class _DeviceHWAccess : public ParameterRecordAccess
{
public:
    using ParameterRecordAccess::GetEnum;

    // Over the camera's parameter vector.
    explicit _DeviceHWAccess(IDSCamera* camera);

    // The record of FindParameter gets the value (bools 0 or 1); false when there is none.
    bool SetBool(const char* name, bool value) override;
    bool SetInt(const char* name, long value) override;
    bool SetFloat(const char* name, double value) override;
    // The record's value := the identifier of the entry FindParameterEnumID finds; false when either is
    // missing.
    bool SetEnum(const char* name, const char* entry) override;
    bool SetEnum(unsigned id, const char* entry) override;
    bool ExecuteCommand(const char* name, int timeoutMs) override;
    // Missing records: false, -1, DBL_MIN, 0xFFFFFFFF.
    bool GetBool(const char* name) override;
    long GetInt(const char* name) override;
    double GetFloat(const char* name) override;
    // The entry the record holds.
    unsigned GetEnum(unsigned id) override;
    // Always the empty string.
    void GetString(const char* name, char* buffer, unsigned size) override;
    void GetFloatMinMax(const char* name, double* min, double* max) override;
    void GetIntMinMax(const char* name, long* min, long* max) override;

private:
    // Not used: the records hold the chosen entries (GetEnum(unsigned)); false.
    bool ReadEnumValue(const char* name, int64_t* value) override;
    DEVICE_PARAMETER_DESC* Find(const char* name);
    DEVICE_PARAMETER_DESC* At(unsigned id);
    bool SetEntry(DEVICE_PARAMETER_DESC* record, unsigned id, const char* entry);
};
