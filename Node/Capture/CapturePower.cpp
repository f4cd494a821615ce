// Capture: power, detection and device creation, the clock and memory shares.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>
#include <string>

#include "Common/StopSignal.h"
#include "ConfigLib/ConfigLib.h"
#include "LogLib/Log.h"
#include "Node/Capture/Camera.h"
#include "Node/Capture/Capture.h"
#include "Node/StartStopLock.h"
#include "Node/Capture/PhantomDev.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Notify.h"
#include "Node/Progress.h"
#include "Node/RequestLoop.h"
#include "Node/Streamer/Streamer.h"
#include "Node/Telemetry/Telemetry.h"

namespace
{

enum TypeWord : uint32_t
{
    SingularCapital = 0,
    SingularLower = 1,
    PluralCapital = 2,
    PluralLower = 3,
};

const char* TypeWord(uint32_t type, TypeWord word)
{
    return g_DeviceTypeName[type][word];
}

// While it lives, the request loop's computing reports the current step's progress.
struct ComputingReportsProgress
{
    ComputingReportsProgress() { SetRequestLoopComputingHook(ProgressWhileComputing); }
    ~ComputingReportsProgress() { SetRequestLoopComputingHook(nullptr); }
    ComputingReportsProgress(const ComputingReportsProgress&) = delete;
    ComputingReportsProgress& operator=(const ComputingReportsProgress&) = delete;
};

}  // namespace

uint32_t Capture::PowerProgressSteps() const
{
    uint32_t steps = 0;
    for (uint32_t t = 0; t < CAPTURE_DEVICE_TYPE__COUNT; ++t)
        steps +=
            static_cast<uint32_t>(m_hardwareLists[t].size()) + 2 * PositionCount(static_cast<CAPTURE_DEVICE_TYPE>(t));
    return steps;
}

bool Capture::SetPowerState(bool on)
{
    StartStopLock lock;
    return on ? PowerOn() : PowerOff();
}

bool Capture::PowerOn()
{
    // A camera's description parsed on the request loop may take minutes: while the loop computes,
    // the step reports progress, which the manager's bound on the power-on follows.
    const ComputingReportsProgress reporting;
    const uint32_t steps = PowerProgressSteps();
    const bool benchmarking = !g_Streamer.IsStreamerReady(CAPTURE_DEVICE_TYPE__CAMERA, 0) ||
                              !g_Streamer.IsStreamerReady(CAPTURE_DEVICE_TYPE__SENSOR, 0);
    ProgressInit(benchmarking ? steps + std::max<uint32_t>(1, steps / 4) : steps);
    if (IsPowered())
    {
        Log(LOG_LEVEL_INFO, "Power state change ignored - same state");
        NotifyStatus();
        return true;
    }
    Log(LOG_LEVEL_INFO, "Powering up capture hardware");
    m_shared.parameterTotal = 0;

    if (benchmarking)
    {
        for (uint32_t t = 0; t < CAPTURE_DEVICE_TYPE__COUNT; ++t)
        {
            while (!g_Streamer.IsStreamerReady(t, 500))
            {
                // The node ends after this request (its end stops the run): a whole run is not
                // waited for first. Nothing is powered yet.
                if (StopSignalReceived())
                {
                    ReportError(ERROR_CODE__REQUEST_FAILED, "Power on abandoned: %s received", StopSignalName());
                    NotifyStatus();
                    return false;
                }
                ProgressSet((g_Streamer.GetBenchmarkingProgress(t) + static_cast<float>(t)) * 0.125f);
            }
        }
    }

    for (uint32_t t = 0; t < CAPTURE_DEVICE_TYPE__COUNT; ++t)
    {
        const auto type = static_cast<CAPTURE_DEVICE_TYPE>(t);
        if (m_hardwareLists[t].empty())
            continue;
        const ERROR_CODE codeBefore = GetLastErrorCode();
        std::vector<std::string> unpowered(m_hardwareLists[t].size());  // why an entry could not be switched on
        for (size_t e = 0; e < m_hardwareLists[t].size(); ++e)
        {
            const CAPTURE_HARDWARE_DESC& desc = m_hardwareLists[t][e];
            std::string reasons;
            bool on;
            {
                const LogErrorCapture capture(&reasons);
                on = desc.hardware->SetPowerState(true);
            }
            if (on)
                continue;
            // The plugin logs its reason; the reply must still say that power-on failed.
            ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to turn on %s power on %s", TypeWord(t, SingularLower),
                        desc.name);
            if (!g_Config.IsFailedDevicesAllowed())
            {
                RollBackPowerOn(t);
                return false;
            }
            // Its cameras are left out at detection, the others power on.
            unpowered[e] = reasons.empty() ? std::string("Failed to turn on ") + TypeWord(t, SingularLower) +
                                                 " power on " + desc.name
                                           : reasons;
        }
        if (!DetectAndCreateDevices(type, unpowered, codeBefore))
        {
            RollBackPowerOn(t);
            return false;
        }
        g_Config.SetDeviceNames(t);
        SyncDeviceParameters(type);
    }

    CalcMemoryShare();
    if (const CAPTURE_PARAMETER_COUNT_SINK sink = m_ParameterCountSink.load())
        sink(m_shared.parameterTotal);
    uint64_t everyDevice[MaxPositions];
    std::fill(std::begin(everyDevice), std::end(everyDevice), ~uint64_t(0));
    for (uint32_t t = 0; t < CAPTURE_DEVICE_TYPE__COUNT; ++t)
    {
        Log(LOG_LEVEL_INFO, "%s: Setting initial parameters", TypeWord(t, PluralCapital));
        // A device that cannot take its parameters or buffers is left out when failed devices are
        // allowed (Reallocate); otherwise the power-on fails as a whole.
        if (!ApplyDeferredDeviceParameters(static_cast<CAPTURE_DEVICE_TYPE>(t), everyDevice, nullptr, nullptr, true))
        {
            RollBackPowerOn(CAPTURE_DEVICE_TYPE__COUNT - 1);
            return false;
        }
    }
    g_pStatus->SetFlag(NODE_STATUS_FLAG__POWERED, true);
    NotifyStatus();
    return true;
}

void Capture::RollBackPowerOn(uint32_t failedType)
{
    bool offFailed = false;
    for (uint32_t t = 0; t <= failedType && t < CAPTURE_DEVICE_TYPE__COUNT; ++t)
    {
        for (const CAPTURE_HARDWARE_DESC& desc : m_hardwareLists[t])
        {
            if (!desc.hardware->SetPowerState(false))
            {
                ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to turn off %s power on %s", TypeWord(t, SingularLower),
                            desc.name);
                offFailed = true;
            }
        }
        DestroyDevices(static_cast<CAPTURE_DEVICE_TYPE>(t), false);
        // The placeholders and deferred marks of devices that no longer exist go with them.
        g_pStatus->ClearDeviceFlags(t);
    }
    g_pStatus->SetFlag(NODE_STATUS_FLAG__POWERED, offFailed);
    NotifyStatus();
}

bool Capture::PowerOff()
{
    ProgressInit(PowerProgressSteps());
    if (!IsPowered())
    {
        Log(LOG_LEVEL_INFO, "Power state change ignored - same state");
        NotifyStatus();
        return true;
    }
    Log(LOG_LEVEL_INFO, "Powering down capture hardware");

    {
        // The inner stops send no notification of their own: the power reply carries their errors.
        const NotificationHold hold;
        bool clockOff = true;
        if (g_pStatus->GetFlag(NODE_STATUS_FLAG__CLOCK_ACTIVE))
            clockOff = SetClockState(false);
        if (clockOff)
        {
            // When the clock cannot be switched off, the devices still stop when they are destroyed.
            const GENERAL_STATE state = g_pStatus->GetState();
            if (state == PREVIEW)
                StopPreview();
            else if (state == RECORDING)
                StopRecording();
        }
    }
    g_Telemetry.Stop();

    for (uint32_t t = 0; t < CAPTURE_DEVICE_TYPE__COUNT; ++t)
    {
        SaveParameters(static_cast<CAPTURE_DEVICE_TYPE>(t), LastUsedSettings);
        DestroyDevices(static_cast<CAPTURE_DEVICE_TYPE>(t), true);
    }

    bool offFailed = false;
    for (uint32_t t = 0; t < CAPTURE_DEVICE_TYPE__COUNT; ++t)
    {
        for (const CAPTURE_HARDWARE_DESC& desc : m_hardwareLists[t])
        {
            if (!desc.hardware->SetPowerState(false))
            {
                ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to turn off %s power off %s",
                            TypeWord(t, SingularLower), desc.name);
                offFailed = true;
            }
            ProgressStep(1);
        }
    }
    g_pStatus->SetFlag(NODE_STATUS_FLAG__POWERED, offFailed);
    // An upload, export, playback or post-processing still running (the node's end powers off first)
    // ends its state itself, with its own report: IDLE now would tell the client it had ended.
    const GENERAL_STATE state = g_pStatus->GetState();
    const bool otherWork = state == UPLOAD || state == EXPORT || state == PLAYBACK || state == PROCESS;
    if (!offFailed && !otherWork)
        SetState(IDLE);
    for (uint32_t t = 0; t < CAPTURE_DEVICE_TYPE__COUNT; ++t)
        g_pStatus->ClearDeviceFlags(t);
    NotifyStatus();
    return !offFailed;
}

bool Capture::DetectAndCreateDevices(CAPTURE_DEVICE_TYPE type, const std::vector<std::string>& unpowered,
                                     ERROR_CODE codeBefore)
{
    std::map<std::string, uint32_t> countByName;
    uint32_t created = 0;
    for (size_t entryIndex = 0; entryIndex < m_hardwareLists[type].size(); ++entryIndex)
    {
        const CAPTURE_HARDWARE_DESC& desc = m_hardwareLists[type][entryIndex];
        const uint32_t n = ++countByName[desc.name];
        Log(LOG_LEVEL_ALWAYS, "Detecting %s on %s #%u", TypeWord(type, PluralLower), desc.name, n);

        const int expected = static_cast<int>(desc.lastPosition - desc.firstPosition + 1);
        if (entryIndex < unpowered.size() && !unpowered[entryIndex].empty())
        {
            // Switched off: nothing of it can be detected or opened.
            m_shared.clockDomains.push_back(CAPTURE_SHARED_TS{});
            m_shared.clockDomains.back().deviceType = type;
            m_shared.clockDomains.back().hardwareIndex = static_cast<uint32_t>(entryIndex);
            ProgressStep(1);
            for (int i = 0; i < expected; ++i)
            {
                const uint32_t position = desc.firstPosition + static_cast<uint32_t>(i);
                if (!LeaveOutFailedDevice(type, position, static_cast<uint32_t>(i), unpowered[entryIndex], "",
                                          codeBefore))
                    return false;
                ++created;
                ProgressStep(1);
            }
            continue;
        }
        const int detected = static_cast<int>(desc.hardware->DetectDevices(static_cast<unsigned>(expected)));
        if (detected < expected)
        {
            const bool allowed = g_Config.IsFailedDevicesAllowed();
            ReportError(allowed ? ERROR_CODE__DEVICE_FAILURE : ERROR_CODE__REQUEST_FAILED,
                        "Failed to detect expected number of %s on %s #%u. Only %d out of %d %s detected%s",
                        TypeWord(type, PluralLower), desc.name, n, detected, expected, detected < 2 ? "was" : "were",
                        allowed ? "." : "");
            if (!allowed)
                return false;
            const int missing = expected - detected;
            Log(LOG_LEVEL_INFO, "%d %s missing on %s #%u", missing,
                TypeWord(type, missing == 1 ? SingularLower : PluralLower), desc.name, n);
        }
        ProgressStep(1);
        if (detected != 0)
            Log(LOG_LEVEL_INFO, "Initializing %s on %s", TypeWord(type, PluralLower), desc.name);

        CAPTURE_SHARED_TS record;
        record.deviceType = type;
        record.hardwareIndex = static_cast<uint32_t>(entryIndex);
        m_shared.clockDomains.push_back(record);

        for (int i = 0; i < expected; ++i)
        {
            const uint32_t position = desc.firstPosition + static_cast<uint32_t>(i);
            CaptureHardware* hardware = m_hardwareByPosition[type][position];
            Device* device = nullptr;
            bool placeholder = i >= detected;
            if (placeholder)
                device = new PhantomDev(type, position, hardware, static_cast<uint32_t>(i), &m_shared);
            else if (type == CAPTURE_DEVICE_TYPE__CAMERA)
                device = new Camera(position, hardware, static_cast<uint32_t>(i), &m_shared);
            else
            {
                ReportError(ERROR_CODE__CONFIG_FAILURE, "No device object defined for type %u",
                            static_cast<unsigned>(type));
                return false;
            }
            SetDevice(type, position, device);
            const ERROR_CODE codeBeforeInit = GetLastErrorCode();
            std::string reasons;
            bool initialised;
            {
                const LogErrorCapture capture(&reasons);
                initialised = device->Init();
            }
            if (!initialised)
            {
                // A detected camera that cannot be opened (busy, its description refused, its plugin
                // refusing it) is left out like one that was not detected.
                if (placeholder || !LeaveOutFailedDevice(type, position, static_cast<uint32_t>(i), reasons,
                                                         "Failed to initialize", codeBeforeInit))
                    return false;  // destroyed by the rollback
                placeholder = true;
            }
            g_pStatus->SetDeviceFlag(type, position,
                                     placeholder ? NODE_STATUS_DEVICE__PLACEHOLDER : NODE_STATUS_DEVICE__DEFERRED, 1);
            ++created;
            ProgressStep(1);
        }
    }

    const uint32_t positions = PositionCount(type);
    if (created == positions)
        return true;
    // Every position of the node needs a capture-hardware entry; say which are left without one.
    for (uint32_t position = 0; position < positions; ++position)
    {
        if (!m_hardwareByPosition[type][position])
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s %u: No capture hardware is configured for this %s",
                        TypeWord(type, SingularCapital), g_Config.GetGlobalDeviceID(type, position),
                        TypeWord(type, SingularLower));
    }
    return false;
}

namespace
{

// The root cause among the error lines of a failed step: the first, without the device's own prefix
// ("Camera 3: "), which the caller's message carries.
std::string FirstReason(const std::string& reasons, const std::string& prefix, const char* fallback)
{
    std::string reason = reasons.substr(0, reasons.find('\n'));
    if (reason.compare(0, prefix.size(), prefix) == 0)
        reason.erase(0, prefix.size());
    return reason.empty() ? fallback : reason;
}

}  // namespace

bool Capture::LeaveOutFailedDevice(CAPTURE_DEVICE_TYPE type, uint32_t position, uint32_t hardwareIndex,
                                   const std::string& reasons, const char* fallback, ERROR_CODE codeBefore)
{
    const uint32_t id = g_Config.GetGlobalDeviceID(type, position);
    const std::string prefix = std::string(TypeWord(type, SingularCapital)) + " " + std::to_string(id) + ": ";
    const std::string reason = FirstReason(reasons, prefix, fallback);
    if (!g_Config.IsFailedDevicesAllowed())
    {
        // The client learns why the step failed, not only which step: the reason may have gone only
        // to the log (a plugin's message).
        const std::string line = prefix + reason;
        char reported[8192];
        CopyLastError(reported, sizeof(reported), nullptr);
        if (!std::strstr(reported, line.c_str()))
            ReportError(ERROR_CODE__REQUEST_FAILED, "%s", line.c_str());
        return false;
    }
    // The step's own report asked for code 2; the failure of one device is tolerated.
    SetLastErrorCode(std::max(codeBefore, ERROR_CODE__DEVICE_FAILURE));
    ReportTolerated("%s %u left out: %s", TypeWord(type, SingularCapital), id, reason.c_str());
    Device* failed = m_devices[type][position];
    if (failed)
    {
        failed->DeInit();
        SetDevice(type, position, nullptr);
        delete failed;
    }
    Device* placeholder =
        new PhantomDev(type, position, m_hardwareByPosition[type][position], hardwareIndex, &m_shared);
    SetDevice(type, position, placeholder);
    placeholder->Init();
    g_pStatus->SetDeviceFlag(type, position, NODE_STATUS_DEVICE__DEFERRED, 0);
    g_pStatus->SetDeviceFlag(type, position, NODE_STATUS_DEVICE__PLACEHOLDER, 1);
    return true;
}

void Capture::DestroyDevices(CAPTURE_DEVICE_TYPE type, bool countProgress)
{
    const uint32_t positions = PositionCount(type);
    for (uint32_t position = 0; position < positions; ++position)
    {
        if (Device* device = m_devices[type][position])
        {
            // De-initialised while still in the table, so that frames kept by the capture-processing
            // plugin can come back; once out of the table, late releases are ignored.
            device->DeInit();
            SetDevice(type, position, nullptr);
            delete device;
        }
        if (countProgress)
            ProgressStep(1);
    }
    m_shared.clockDomains.clear();
}

bool Capture::SetClockState(bool on)
{
    StartStopLock lock;
    bool result = true;
    if (g_pStatus->GetFlag(NODE_STATUS_FLAG__CLOCK_ACTIVE) == on)
        Log(LOG_LEVEL_INFO, "Clock state change ignored - same state");
    else
        result = SwitchClock(on);
    NotifyStatus();
    return result;
}

bool Capture::SwitchClock(bool on)
{
    for (uint32_t t = 0; t < CAPTURE_DEVICE_TYPE__COUNT; ++t)
    {
        const std::vector<CAPTURE_HARDWARE_DESC>& list = m_hardwareLists[t];
        for (size_t i = 0; i < list.size(); ++i)
        {
            if (list[i].hardware->SetClockState(on))
                continue;
            ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to set clock %s state", TypeWord(t, SingularLower));
            if (on)
            {
                // Switch off, last first, every entry this call switched on.
                bool recovered = true;
                for (int type = static_cast<int>(t); type >= 0; --type)
                {
                    const std::vector<CAPTURE_HARDWARE_DESC>& earlier = m_hardwareLists[type];
                    const size_t end = type == static_cast<int>(t) ? i : earlier.size();
                    for (size_t k = end; k-- > 0;)
                    {
                        if (!earlier[k].hardware->SetClockState(false))
                        {
                            ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot recover after failed to set clock");
                            recovered = false;
                        }
                    }
                }
                if (!recovered)
                    g_pStatus->SetFlag(NODE_STATUS_FLAG__CLOCK_ACTIVE, true);
            }
            return false;
        }
    }
    Log(LOG_LEVEL_INFO, on ? "Capture devices clock is on" : "Capture devices clock is off");
    g_pStatus->SetFlag(NODE_STATUS_FLAG__CLOCK_ACTIVE, on);
    return true;
}

void Capture::CalcMemoryShare()
{
    uint64_t rates[CAPTURE_DEVICE_TYPE__COUNT][MaxPositions] = {};
    double sum = 0.0;
    for (uint32_t t = 0; t < CAPTURE_DEVICE_TYPE__COUNT; ++t)
    {
        const uint32_t positions = PositionCount(static_cast<CAPTURE_DEVICE_TYPE>(t));
        for (uint32_t position = 0; position < positions; ++position)
        {
            if (Device* device = m_devices[t][position])
                rates[t][position] = device->GetMaxDataRate();
            sum += static_cast<double>(rates[t][position]);
        }
    }
    for (uint32_t t = 0; t < CAPTURE_DEVICE_TYPE__COUNT; ++t)
        for (uint32_t position = 0; position < MaxPositions; ++position)
            m_memoryShare[t][position] = sum > 0.0 ? static_cast<float>(rates[t][position] / sum) : 0.0f;
}
