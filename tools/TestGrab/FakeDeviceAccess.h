// FakeDeviceAccess: DeviceHWAccess over a fake camera's parameter vector (feature = record by name).
// Writes change the record's value and report the record to the owning camera.
//
// Threads: used on the control thread only (the camera-control plugin's calls).
#pragma once

#include <vector>

#include "DeviceHWAccess.h"
#include "DeviceParameter.h"

class FakeCamera;

class FakeDeviceAccess : public DeviceHWAccess
{
public:
    FakeDeviceAccess(FakeCamera* camera, std::vector<DEVICE_PARAMETER_DESC>* parameters);

    bool SetBool(const char* name, bool value) override;
    bool SetInt(const char* name, long value) override;
    bool SetFloat(const char* name, double value) override;
    bool SetEnum(const char* name, const char* entry) override;
    bool SetEnum(unsigned id, const char* entry) override;
    bool ExecuteCommand(const char* name, int timeoutMs) override;
    bool GetBool(const char* name) override;
    long GetInt(const char* name) override;
    double GetFloat(const char* name) override;
    unsigned GetEnum(const char* name) override;
    unsigned GetEnum(unsigned id) override;
    void GetString(const char* name, char* buffer, unsigned size) override;
    void GetFloatMinMax(const char* name, double* min, double* max) override;
    void GetIntMinMax(const char* name, long* min, long* max) override;
    unsigned FindParameterID(const char* name) override;
    unsigned FindParameterEnumID(unsigned id, const char* entry) override;

private:
    DEVICE_PARAMETER_DESC* Writable(const char* name, uint32_t type);
    void Changed(const char* name);

    FakeCamera* m_camera;
    std::vector<DEVICE_PARAMETER_DESC>* m_parameters;
};
