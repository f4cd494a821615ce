// CaptureHardwareBase<TCamera>: the hardware object part that all capture-hardware plugins share. It
// keeps the table of camera objects by local index and forwards every per-camera operation of
// CaptureHardware to the camera object, with the rules the node relies on:
// - an empty or out-of-table index answers false / 0 / 0xFFFFFFFF (a release to it is a caller fault);
// - a failed InitializeDevice is followed by ShutdownDevice of that camera;
// - CloseDevice runs the camera's DeInit, deletes it and clears its entry;
// - the entry's MaxDMABuffers adjusts the requested buffer count by the plugin's rule;
// - no exception leaves an operation: it is logged and turned into the failure result.
//
// The camera classes have no common base; TCamera provides these members (index-free forms of the
// CaptureHardware operations): DeInit, InitializeDevice, ShutdownDevice, SetAcquisitionState,
// AllocateBuffers, FreeBuffers, ReleaseCaptureBuffer, RegisterDataReadyCallback,
// RegisterParameterUpdateCallback, GetCaptureStatistic, QueryDeviceParameters, GetParameterID,
// GetParameterSemantic, SetDeviceParameters, GetDeviceParameter, SetFrameAccumulation, GetFrameSize,
// GetPaddedFrameSize, GetMaxDataRate, GetTimeStampInfo(unsigned* domain, uint64_t*, unsigned*).
//
// The plugin's class derives from this and implements the hardware-wide steps InitHardware,
// DeInitHardware and DetectCameras (and SwitchPower, SwitchClock, SetTriggerCallback where it has
// them); the base wraps each in the matching CaptureHardware operation so that no exception leaves
// it. The plugin's destructor must call DeInit(): the base destructor only deletes the cameras left
// in the table.
//
// Threads: the node's control thread calls everything except ReleaseCaptureBuffer, which comes from
// any node thread; the table is changed only by the control thread (DetectDevices, CloseDevice) while
// no frame is lent.
#pragma once

#include <cstdint>
#include <exception>
#include <vector>

#include "CaptureHardware.h"
#include "PluginGlobals.h"

// How a plugin applies the entry's MaxDMABuffers when it is not 0.
enum class MaxDmaBufferRule
{
    NotUsed,
    Replace,  // libgrab_genicam, libgrab_pleora
    RaiseTo,  // libgrab_ueye, libgrab_kyfg
};

// The requested buffer count after the MaxDMABuffers rule.
inline unsigned ApplyMaxDmaBuffers(unsigned requested, unsigned maxDmaBuffers, MaxDmaBufferRule rule)
{
    if (maxDmaBuffers == 0)
        return requested;
    switch (rule)
    {
    case MaxDmaBufferRule::Replace: return maxDmaBuffers;
    case MaxDmaBufferRule::RaiseTo: return requested < maxDmaBuffers ? maxDmaBuffers : requested;
    default: return requested;
    }
}

// GetParameterSemantic of a camera over its parameter vector: the record's semantic; an identifier
// outside the vector is logged and answers SEMANTIC_NONE.
inline DEVICE_PARAMETER_SEMANTIC ParameterSemanticOf(const std::vector<DEVICE_PARAMETER_DESC>& parameters, unsigned id,
                                                     unsigned globalId)
{
    if (id >= parameters.size())
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Invalid parameter ID (GetParameterSemantic)", globalId);
        return SEMANTIC_NONE;
    }
    return static_cast<DEVICE_PARAMETER_SEMANTIC>(parameters[id].semantic);
}

// The first check of a camera's SetDeviceParameters: every setting names a record of the vector. When
// one does not, that is logged and the answer is false (nothing is applied).
inline bool SettingIdsValid(const std::vector<DEVICE_PARAMETER_DESC>& parameters,
                            const DEVICE_PARAMETER__SETTING* settings, unsigned count, unsigned globalId)
{
    for (unsigned i = 0; i < count; ++i)
        if (settings[i].id >= parameters.size())
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Invalid parameter ID (SetDeviceParameter)", globalId);
            return false;
        }
    return true;
}

#define ACQ_PLUGIN_GUARD(failure, operation)                                                       \
    catch (const std::exception& error)                                                            \
    {                                                                                              \
        Log(LOG_LEVEL_ERROR, "Camera %u: %s failed (%s)", GlobalID(idx), operation, error.what()); \
        return failure;                                                                            \
    }                                                                                              \
    catch (...)                                                                                    \
    {                                                                                              \
        Log(LOG_LEVEL_ERROR, "Camera %u: %s failed", GlobalID(idx), operation);                    \
        return failure;                                                                            \
    }

template <typename TCamera, unsigned TableSize = 64>
class CaptureHardwareBase : public CaptureHardware
{
public:
    static constexpr unsigned CAMERA_TABLE_SIZE = TableSize;

    CaptureHardwareBase(CONFIGURATION__CAPTURE_HARDWARE* config, MaxDmaBufferRule rule, unsigned maxDmaBuffers)
        : m_config(config), m_maxDmaBufferRule(rule), m_maxDmaBuffers(maxDmaBuffers)
    {}
    ~CaptureHardwareBase() override
    {
        for (unsigned i = 0; i < TableSize; ++i)
            DeleteCamera(i);
    }

    // Global ID of local camera idx: the entry's first device ID plus the index.
    unsigned GlobalID(unsigned idx) const { return (m_config ? m_config->FirstDeviceID : 0) + idx; }
    unsigned CameraCount() const { return m_cameraCount; }
    TCamera* Camera(unsigned idx) const { return idx < TableSize ? m_cameras[idx] : nullptr; }

    void CloseDevice(unsigned idx) override
    {
        if (Camera(idx))
            DeleteCamera(idx);
    }

    bool InitializeDevice(unsigned idx) override
    {
        TCamera* camera = Camera(idx);
        if (!camera)
            return false;
        bool done = false;
        try
        {
            done = camera->InitializeDevice();
        }
        catch (const std::exception& error)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: InitializeDevice failed (%s)", GlobalID(idx), error.what());
        }
        catch (...)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: InitializeDevice failed", GlobalID(idx));
        }
        if (!done)
            ShutdownDevice(idx);
        return done;
    }

    bool ShutdownDevice(unsigned idx) override
    {
        TCamera* camera = Camera(idx);
        if (!camera)
            return true;
        try
        {
            return camera->ShutdownDevice();
        }
        ACQ_PLUGIN_GUARD(false, "ShutdownDevice")
    }

    bool Init() override
    {
        try
        {
            return InitHardware();
        }
        catch (const std::exception& error)
        {
            Log(LOG_LEVEL_ERROR, "Capture hardware initialisation failed (%s)", error.what());
        }
        catch (...)
        {
            Log(LOG_LEVEL_ERROR, "Capture hardware initialisation failed");
        }
        return false;
    }

    void DeInit() override
    {
        try
        {
            DeInitHardware();
        }
        catch (...)
        {
            Log(LOG_LEVEL_ERROR, "Capture hardware de-initialisation failed");
        }
    }

    unsigned DetectDevices(unsigned expected) override
    {
        try
        {
            return DetectCameras(expected);
        }
        catch (const std::exception& error)
        {
            Log(LOG_LEVEL_ERROR, "Device detection failed (%s)", error.what());
        }
        catch (...)
        {
            Log(LOG_LEVEL_ERROR, "Device detection failed");
        }
        return m_cameraCount;
    }

    bool SetPowerState(bool on) override
    {
        try
        {
            return SwitchPower(on);
        }
        catch (...)
        {
            Log(LOG_LEVEL_ERROR, "Power switch failed");
        }
        return false;
    }

    bool SetClockState(bool on) override
    {
        try
        {
            return SwitchClock(on);
        }
        catch (...)
        {
            Log(LOG_LEVEL_ERROR, "Clock switch failed");
        }
        return false;
    }

    bool RegisterTriggerCallback(TRIGGER_CALLBACK callback, void* context) override
    {
        try
        {
            return SetTriggerCallback(callback, context);
        }
        catch (...)
        {
            Log(LOG_LEVEL_ERROR, "Trigger callback registration failed");
        }
        return false;
    }

    bool SetAcquisitionState(unsigned idx, bool on) override
    {
        TCamera* camera = Camera(idx);
        if (!camera)
            return false;
        try
        {
            return camera->SetAcquisitionState(on);
        }
        ACQ_PLUGIN_GUARD(false, "SetAcquisitionState")
    }

    bool AllocateBuffers(unsigned idx, unsigned* count, unsigned* alignment) override
    {
        TCamera* camera = Camera(idx);
        if (!camera || !count || !alignment)
            return false;
        *count = ApplyMaxDmaBuffers(*count, m_maxDmaBuffers, m_maxDmaBufferRule);
        try
        {
            return camera->AllocateBuffers(count, alignment);
        }
        ACQ_PLUGIN_GUARD(false, "AllocateBuffers")
    }

    bool FreeBuffers(unsigned idx) override
    {
        TCamera* camera = Camera(idx);
        if (!camera)
            return true;
        try
        {
            return camera->FreeBuffers();
        }
        ACQ_PLUGIN_GUARD(false, "FreeBuffers")
    }

    void ReleaseCaptureBuffer(unsigned idx, FRAME_DESC* frame) override
    {
        TCamera* camera = Camera(idx);
        if (!camera || !frame)
        {
            PluginContractBreak("Camera %u: Frame released to a camera that does not exist", GlobalID(idx));
            return;
        }
        try
        {
            camera->ReleaseCaptureBuffer(frame);
        }
        ACQ_PLUGIN_GUARD(, "ReleaseCaptureBuffer")
    }

    bool RegisterDataReadyCallback(unsigned idx, DATA_READY_CALLBACK callback, void* context) override
    {
        TCamera* camera = Camera(idx);
        if (!camera)
            return false;
        try
        {
            return camera->RegisterDataReadyCallback(callback, context);
        }
        ACQ_PLUGIN_GUARD(false, "RegisterDataReadyCallback")
    }

    bool RegisterParameterUpdateCallback(unsigned idx, PARAMETER_UPDATE_CALLBACK callback, void* context) override
    {
        TCamera* camera = Camera(idx);
        if (!camera)
            return false;
        try
        {
            return camera->RegisterParameterUpdateCallback(callback, context);
        }
        ACQ_PLUGIN_GUARD(false, "RegisterParameterUpdateCallback")
    }

    bool GetCaptureStatistic(unsigned idx, uint64_t* frames, uint64_t* lost, uint64_t* other) override
    {
        TCamera* camera = Camera(idx);
        if (!camera || !frames || !lost || !other)
            return false;
        try
        {
            return camera->GetCaptureStatistic(frames, lost, other);
        }
        ACQ_PLUGIN_GUARD(false, "GetCaptureStatistic")
    }

    bool QueryDeviceParameters(unsigned idx, std::vector<DEVICE_PARAMETER_DESC>** parameters) override
    {
        TCamera* camera = Camera(idx);
        if (!camera || !parameters)
            return false;
        try
        {
            return camera->QueryDeviceParameters(parameters);
        }
        ACQ_PLUGIN_GUARD(false, "QueryDeviceParameters")
    }

    unsigned GetParameterID(unsigned idx, DEVICE_PARAMETER_SEMANTIC semantic) override
    {
        TCamera* camera = Camera(idx);
        if (!camera)
            return INVALID_PARAMETER_ID;
        try
        {
            return camera->GetParameterID(semantic);
        }
        ACQ_PLUGIN_GUARD(INVALID_PARAMETER_ID, "GetParameterID")
    }

    DEVICE_PARAMETER_SEMANTIC GetParameterSemantic(unsigned idx, unsigned id) override
    {
        TCamera* camera = Camera(idx);
        if (!camera)
            return SEMANTIC_NONE;
        try
        {
            return camera->GetParameterSemantic(id);
        }
        ACQ_PLUGIN_GUARD(SEMANTIC_NONE, "GetParameterSemantic")
    }

    bool SetDeviceParameters(unsigned idx, DEVICE_PARAMETER__SETTING* settings, unsigned count) override
    {
        TCamera* camera = Camera(idx);
        if (!camera || (!settings && count))
            return false;
        try
        {
            return camera->SetDeviceParameters(settings, count);
        }
        ACQ_PLUGIN_GUARD(false, "SetDeviceParameters")
    }

    bool GetDeviceParameter(unsigned idx, DEVICE_PARAMETER__SETTING* setting) override
    {
        TCamera* camera = Camera(idx);
        if (!camera || !setting)
            return false;
        try
        {
            return camera->GetDeviceParameter(setting);
        }
        ACQ_PLUGIN_GUARD(false, "GetDeviceParameter")
    }

    bool SetFrameAccumulation(unsigned idx, unsigned* frames) override
    {
        TCamera* camera = Camera(idx);
        if (!camera || !frames)
            return false;
        try
        {
            return camera->SetFrameAccumulation(frames);
        }
        ACQ_PLUGIN_GUARD(false, "SetFrameAccumulation")
    }

    unsigned GetFrameSize(unsigned idx) override
    {
        TCamera* camera = Camera(idx);
        if (!camera)
            return 0;
        try
        {
            return camera->GetFrameSize();
        }
        ACQ_PLUGIN_GUARD(0u, "GetFrameSize")
    }

    unsigned GetPaddedFrameSize(unsigned idx) override
    {
        TCamera* camera = Camera(idx);
        if (!camera)
            return 0;
        try
        {
            return camera->GetPaddedFrameSize();
        }
        ACQ_PLUGIN_GUARD(0u, "GetPaddedFrameSize")
    }

    uint64_t GetMaxDataRate(unsigned idx) override
    {
        TCamera* camera = Camera(idx);
        if (!camera)
            return 0;
        try
        {
            return camera->GetMaxDataRate();
        }
        ACQ_PLUGIN_GUARD(uint64_t(0), "GetMaxDataRate")
    }

    void GetTimeStampInfo(unsigned idx, unsigned* domain, uint64_t* ticksPerSecond, unsigned* flags) override
    {
        unsigned unusedDomain = 0;
        uint64_t unusedTicks = 0;
        unsigned unusedFlags = 0;
        domain = domain ? domain : &unusedDomain;
        ticksPerSecond = ticksPerSecond ? ticksPerSecond : &unusedTicks;
        flags = flags ? flags : &unusedFlags;
        *domain = idx;
        *ticksPerSecond = 0;
        *flags = 0;
        TCamera* camera = Camera(idx);
        if (!camera)
            return;
        try
        {
            camera->GetTimeStampInfo(domain, ticksPerSecond, flags);
        }
        ACQ_PLUGIN_GUARD(, "GetTimeStampInfo")
    }

    void GetMetadata(void** data, unsigned* size) override
    {
        if (data)
            *data = nullptr;
        if (size)
            *size = 0;
    }

protected:
    // Hardware-wide steps of the plugin (see the top of this file). The defaults fit hardware without
    // power control, frame clock or trigger input.
    virtual bool InitHardware() = 0;
    virtual void DeInitHardware() = 0;
    virtual unsigned DetectCameras(unsigned expected) = 0;
    virtual bool SwitchPower(bool) { return true; }
    virtual bool SwitchClock(bool) { return true; }
    virtual bool SetTriggerCallback(TRIGGER_CALLBACK, void*) { return false; }

    // Puts a new camera at the next local index (the camera count); false when the table is full.
    bool AddCamera(TCamera* camera)
    {
        if (!camera || m_cameraCount >= TableSize)
            return false;
        m_cameras[m_cameraCount++] = camera;
        return true;
    }

    // Runs the camera's DeInit, deletes it and clears its entry; nothing for an empty entry.
    void DeleteCamera(unsigned idx)
    {
        TCamera* camera = Camera(idx);
        if (!camera)
            return;
        m_cameras[idx] = nullptr;
        try
        {
            camera->DeInit();
            delete camera;
        }
        ACQ_PLUGIN_GUARD(, "CloseDevice")
    }

    // Deletes every camera and sets the count to 0 (start of DetectDevices, power-off).
    void DeleteAllCameras()
    {
        for (unsigned i = 0; i < TableSize; ++i)
            DeleteCamera(i);
        m_cameraCount = 0;
    }

    // Last step of DetectDevices: "%u out of %u cameras detected." when some are missing.
    unsigned FinishDetection(unsigned expected)
    {
        if (m_cameraCount < expected)
            Log(LOG_LEVEL_ERROR, "%u out of %u cameras detected.", m_cameraCount, expected);
        return m_cameraCount;
    }

    CONFIGURATION__CAPTURE_HARDWARE* m_config;
    MaxDmaBufferRule m_maxDmaBufferRule;
    unsigned m_maxDmaBuffers;
    unsigned m_cameraCount = 0;
    TCamera* m_cameras[TableSize] = {};
};
