// ParameterSetStore: where Capture keeps saved device parameter sets. The node uses the recording
// storage's files (g_Storage); tests install their own with Capture::SetParameterSetStore.
//
// Threads: called on the control thread only (requests and power).
#pragma once

#include <cstdint>
#include <vector>

#include "CaptureDeviceType.h"
#include "DeviceParameter.h"

class ParameterSetStore
{
public:
    virtual ~ParameterSetStore() = default;
    virtual bool Save(const char* setName, CAPTURE_DEVICE_TYPE type, uint32_t deviceHash, uint32_t listHash,
                      std::vector<DEVICE_PARAMETER__SETTING>* settings) = 0;
    // Appends the saved settings; false when the set holds none for this device and table.
    virtual bool Load(const char* setName, CAPTURE_DEVICE_TYPE type, uint32_t deviceHash, uint32_t listHash,
                      std::vector<DEVICE_PARAMETER__SETTING>* settings) = 0;
};
