// _DeviceHWAccess: the camera-feature access that a KayaCamera lends to its camera-control plugin.
// Names are camera feature names (the internal names of the camera's parameter records); every feature
// call goes through KYFGLib with the camera's handle, record lookups through ParameterRecordAccess.
// Embedded in its KayaCamera.
//
// Threads: the camera's control thread and its change path (the camera-control plugin's update
// callback); it keeps no state of its own besides the camera pointer and its records.
#pragma once

#include <vector>

#include "ParameterRecordAccess.h"

class KayaCamera;

class _DeviceHWAccess : public ParameterRecordAccess
{
public:
    using ParameterRecordAccess::GetEnum;
    using ParameterRecordAccess::SetEnum;

    _DeviceHWAccess(KayaCamera* camera, std::vector<DEVICE_PARAMETER_DESC>& records)
        : ParameterRecordAccess(records), m_camera(camera)
    {}

    bool SetBool(const char* name, bool value) override;
    bool SetInt(const char* name, long value) override;
    bool SetFloat(const char* name, double value) override;
    bool SetEnum(const char* name, const char* entry) override;
    // The time-out is not used: KYFGLib executes a command before it returns.
    bool ExecuteCommand(const char* name, int timeoutMs) override;
    bool GetBool(const char* name) override;
    long GetInt(const char* name) override;
    double GetFloat(const char* name) override;
    void GetString(const char* name, char* buffer, unsigned size) override;
    void GetFloatMinMax(const char* name, double* min, double* max) override;
    void GetIntMinMax(const char* name, long* min, long* max) override;

private:
    bool ReadEnumValue(const char* name, int64_t* value) override;

    KayaCamera* m_camera;
};
