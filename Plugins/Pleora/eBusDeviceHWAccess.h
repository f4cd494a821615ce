// _DeviceHWAccess: the DeviceHWAccess that libgrab_pleora lends to a camera's camera-control plugin,
// over the camera's device parameter array (names are GenICam feature names; identifiers are records
// of the camera's parameter vector, looked up through ParameterRecordAccess). Embedded in its
// eBusCamera.
//
// Threads: the control thread and, through the camera-control object's update path, the SDK's event
// thread; the SDK's parameter array serialises its own access.
#pragma once

#include <vector>

#include "ParameterRecordAccess.h"
#include "PvGenParameter.h"

class eBusCamera;

class _DeviceHWAccess : public ParameterRecordAccess
{
public:
    using ParameterRecordAccess::GetEnum;
    using ParameterRecordAccess::SetEnum;

    // Waits between completion checks of ExecuteCommand.
    static constexpr int COMMAND_POLL_MS = 50;

    _DeviceHWAccess(eBusCamera* camera, std::vector<DEVICE_PARAMETER_DESC>& records)
        : ParameterRecordAccess(records), m_camera(camera)
    {}

    bool SetBool(const char* name, bool value) override;
    bool SetInt(const char* name, long value) override;
    bool SetFloat(const char* name, double value) override;
    bool SetEnum(const char* name, const char* entry) override;
    // Executes the command; with a time-out above 0 it waits in steps of 50 ms until the command is
    // done and answers whether it is done at the end.
    bool ExecuteCommand(const char* name, int timeoutMs) override;
    bool GetBool(const char* name) override;
    long GetInt(const char* name) override;
    double GetFloat(const char* name) override;
    void GetString(const char* name, char* buffer, unsigned size) override;
    void GetFloatMinMax(const char* name, double* min, double* max) override;
    void GetIntMinMax(const char* name, long* min, long* max) override;

private:
    bool ReadEnumValue(const char* name, int64_t* value) override;
    PvGenParameterArray* Array() const;

    eBusCamera* m_camera;
};
