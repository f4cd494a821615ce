// Capture: the node's capture manager, one object, the global g_Capture. It loads the capture-hardware
// plugins that the configuration names for each device type and, optionally, the outside
// capture-processing plugin; it powers the capture hardware on and off, detects the devices of each
// capture-hardware entry and creates one device object per configured position of this node (a Camera
// for a detected camera, a PhantomDev placeholder for a position whose device was not detected, or,
// when failed devices are allowed, whose detected camera could not be initialised); it
// switches the capture clock, computes each position's share of the buffer memory, and owns the state
// block CAPTURE_SHARED that every device reads. Everything runs for device type 0 first, then type 1.
//
// Plugin names come from local.cfg, which a remote configuration push can replace: only names of
// [A-Za-z0-9_.-] that do not begin with '.' are loaded, each as "lib" + name + ".so" from the
// executable's directory (the capture-processing plugin too); any other name fails like a library
// that cannot be loaded.
//
// Client streams are passed to the device (CaptureStreams.cpp); reading and setting device
// parameters and the parameter lists are CaptureParameters.cpp; preview is CapturePreview.cpp;
// recording, the triggered loop and the trigger are CaptureRecording.cpp; the deferred apply with
// its buffer reallocation and the compression capabilities CaptureApply.cpp; saved parameter sets
// and the synchronisation of cameras of one model at power-on CaptureParameterSets.cpp.
//
// Threads and locks:
// - The control thread runs Init, Deinit, LoadPlugins, UnloadPlugins (while no request is served) and
//   SetPowerState, SetClockState and the request operations. SetPowerState and SetClockState hold the
//   node's start/stop lock g_gsStartStopSync (recursive) for their whole run; the error lock is taken
//   inside it, never the other way round.
// - The report thread, the abort thread and the trigger thread live from Init to Deinit and take the
//   start/stop lock for each pass of their loops. Deinit wakes them (timer due in 1 ms; events set)
//   and joins them. A plugin's trigger callback takes no lock (the control thread may hold the
//   start/stop lock inside a plugin call that waits for the plugin's thread): it records the trigger
//   in atomics and wakes the trigger thread.
// - The plugins' data threads call into the devices, not into Capture. The capture-processing plugin
//   hands kept frames back through ReleaseCaptureBuffer_Processing on any of its threads: it looks the
//   device up under the shared side of m_deviceTableLock, while DestroyDevices takes the exclusive side
//   to take a device out of the table. The storage's data rate (heartbeat thread) and the telemetry
//   (telemetry thread) read a device under the shared side too. The tables change only in LoadPlugins,
//   UnloadPlugins and SetPowerState.
// - Lock order: g_gsStartStopSync, then m_deviceTableLock, then a device's own locks, then g_gsErrorSync.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "CaptureDeviceType.h"
#include "CaptureHardware.h"
#include "Common/Buffer.h"
#include "CtrlProtocol.h"
#include "Node/Capture/CaptureShared.h"
#include "sysport/sysport.h"

class Device;
class ParameterSetStore;

// One loaded capture-hardware entry.
struct CAPTURE_HARDWARE_DESC
{
    OS_HANDLE library = nullptr;
    CREATE_CAPTURE_HARDWARE_FN createEntry = nullptr;
    DESTROY_CAPTURE_HARDWARE_FN destroyEntry = nullptr;
    CaptureHardware* hardware = nullptr;  // owned by the plugin
    uint32_t firstPosition = 0;
    uint32_t lastPosition = 0;   // inclusive
    const char* name = nullptr;  // the entry's hardware name, for messages
};

// Told, at every power-on, how many parameters a device-parameter exchange may carry at most (the sum
// over the devices of their parameter counts less one). Called on the control thread under the
// start/stop lock.
typedef void (*CAPTURE_PARAMETER_COUNT_SINK)(uint32_t parameterCount);

class Capture
{
public:
    static constexpr uint32_t MaxPositions = 64;
    static constexpr uint32_t PathSize = 2048;
    // Buffer count of a device at power-on: trunc(M x free memory x share / frame size) within these.
    static constexpr uint32_t MinBufferCount = 16;
    static constexpr uint32_t MaxBufferCount = 256;
    // The set saved at every power-off and loaded at power-on when the configuration allows it.
    static constexpr const char* LastUsedSettings = "-LastUsedSettings-";

    Capture() = default;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    bool Init();
    void Deinit();
    // The receiver of the parameter count (NodeMain registers the network's bound; none: nobody is
    // told). It stays across Init and Deinit.
    void SetParameterCountSink(CAPTURE_PARAMETER_COUNT_SINK sink);
    // The capture-hardware plugins of the start (Node/StartPlugins.h: the rule a push is judged by
    // too), the first failure fatal (129); then the optional capture-processing plugin.
    bool LoadPlugins();
    void UnloadPlugins();

    // Answered by a status notification.
    bool SetPowerState(bool on);
    bool SetClockState(bool on);
    bool StartPreview();
    bool StopPreview();
    bool StartRecording(const char* mediaName, const GUID* media, const char* recordingName, const GUID* recording,
                        const char* sceneName, const GUID* scene, bool triggered, float ringSeconds,
                        float postTriggerSeconds, RECORDING_MODE mode, const MEDIA_FORMAT* format);
    bool StopRecording();
    bool StartStream(CAPTURE_DEVICE_TYPE type, uint32_t globalID, uint64_t clientStreamID,
                     const PREVIEW_STREAM_PARAMETERS* parameters, uint32_t value);
    bool StopStream(CAPTURE_DEVICE_TYPE type, uint32_t globalID);

    // Answered by the request's reply.
    bool SetRecordingFormat(const MEDIA_FORMAT* format);
    bool SetStreamParameters(CAPTURE_DEVICE_TYPE type, uint32_t globalID, const PREVIEW_STREAM_PARAMETERS* parameters);
    void TriggerCallback(bool fromRequest);
    // The body's size travels with it: a walk over the groups stops at the body's end whatever the
    // group count says.
    bool GetDeviceParameters(CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE* body, uint32_t size);
    bool SetDeviceParameters(CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE* body, uint32_t size);
    bool GetDeviceParameterList(CAPTURE_DEVICE_TYPE type, Buffer& buffer, uint32_t* size);
    // `deviceMask`: 64 aligned words (a packed wire record is copied out first). The reply body is
    // allocated with malloc and freed by the caller.
    bool ApplyDeferredDeviceParameters(CAPTURE_DEVICE_TYPE type, const uint64_t* deviceMask, uint8_t** body,
                                       uint32_t* size, bool initial);
    bool SaveParameters(CAPTURE_DEVICE_TYPE type, const char* setName);
    bool LoadParameters(CAPTURE_DEVICE_TYPE type, const char* setName, bool quiet);
    // Power-on: cameras of one model and one parameter table take the first one's sync parameters as
    // pending values, then the last used settings are loaded (when the configuration allows). Errors
    // are suppressed throughout.
    void SyncDeviceParameters(CAPTURE_DEVICE_TYPE type);
    // The compression capability bytes of the node status from every camera's compression load.
    void UpdateCompressionCaps(CAPTURE_DEVICE_TYPE type);
    // Summed loads of the cameras' compressed streams, in processors or GPUs, per codec (JPEG, H.264,
    // H.265) and level (Low, Medium, High).
    static constexpr uint32_t CompressionCodecs = 3;
    static constexpr uint32_t CompressionLevels = 3;
    struct COMPRESSION_LOADS
    {
        double cpu[CompressionCodecs][CompressionLevels];
        double gpu[CompressionCodecs][CompressionLevels];
    };
    // Capability bytes (0 none, 1 possible, 2 over capacity) into the node status, and their log line.
    static void PublishCompressionCaps(const COMPRESSION_LOADS& loads, uint32_t cpuCount);
    // Where saved sets are kept; null: the recording storage (g_Storage).
    void SetParameterSetStore(ParameterSetStore* store);

    // Detection and device creation for one type (power-on). The cameras of an entry with a reason in
    // `unpowered` (its power could not be switched on) are left out with it; codeBefore: the error code
    // before the power-on's switches.
    bool DetectAndCreateDevices(CAPTURE_DEVICE_TYPE type, const std::vector<std::string>& unpowered,
                                ERROR_CODE codeBefore);
    // A device that failed a power-on step (switch-on, initialisation, buffers); `reasons` are the
    // error lines logged during the step, the root cause first (`fallback` without any). With failed
    // devices allowed a placeholder takes its position and the failure is tolerated ("Camera N left
    // out: <reason>", code 1 unless codeBefore is higher); true. Otherwise the reason is reported with
    // code 2 and the caller rolls back; false.
    bool LeaveOutFailedDevice(CAPTURE_DEVICE_TYPE type, uint32_t position, uint32_t hardwareIndex,
                              const std::string& reasons, const char* fallback, ERROR_CODE codeBefore);
    // De-initialises and deletes every device of the type; with countProgress one progress step per
    // position. Empties the clock-domain list.
    void DestroyDevices(CAPTURE_DEVICE_TYPE type, bool countProgress);
    void CalcMemoryShare();
    // clamp(trunc(memoryUse x freeBytes x share / frameSize), 16, 256); 0 for a frame size of 0,
    // which sizes nothing.
    static uint32_t BufferCountFor(double memoryUse, uint64_t freeBytes, float share, uint32_t frameSize);

    void GetTelemetry(CAPTURE_DEVICE_TYPE type, uint32_t position, uint32_t* freeBuffers, uint64_t* frames,
                      uint64_t* lost, uint64_t* written, uint64_t* other);
    // The telemetry's device source, registered from Init to Deinit.
    static void _GetTelemetry(CAPTURE_DEVICE_TYPE type, uint32_t position, uint32_t* freeBuffers, uint64_t* frames,
                              uint64_t* lost, uint64_t* written, uint64_t* other);
    // Bytes per second the device at the position produces now; 0 without a device.
    uint64_t GetDataRate(CAPTURE_DEVICE_TYPE type, uint32_t position);
    static uint64_t _GetDataRate(CAPTURE_DEVICE_TYPE type, uint32_t position);
    // Appends the addresses of every camera position that holds a Camera (placeholders have none);
    // each camera adds its host address once.
    void GetIPList(std::vector<uint32_t>& addresses);
    // Forwards a holder's release to the device with that global ID.
    void ReleaseCaptureBuffer(CAPTURE_DEVICE_TYPE type, uint32_t globalID, FRAME_DESC* frame, uint32_t bits);
    // The capture-processing plugin's release callback: checks that (type, ID) is a device of this
    // node that exists, else logs and ignores the frame.
    static void ReleaseCaptureBuffer_Processing(CAPTURE_DEVICE_TYPE type, uint32_t globalID, FRAME_DESC* frame);

    // The start records of the capture-processing plugin, one per position of both types (cameras
    // first, placeholders included). Used when a recording starts in modes 1 and 2.
    void BuildCaptureProcessingStartRecords(std::vector<CAPTURE_PROCESSOR_START_RECORD>& records);

    // Accepted plugin names: [A-Za-z0-9_.-]+ without a leading '.'.
    static bool IsSafePluginName(const char* name);
    // <executable directory>lib<name>.so; false (path empty) for a refused name or a path too long.
    static bool BuildPluginPath(const char* name, char* path, size_t size);

    // ---- Queries ----
    Device* GetDevice(CAPTURE_DEVICE_TYPE type, uint32_t position) const;
    // Positions of the type on this node (the configuration's device count, at most 64).
    static uint32_t PositionCount(CAPTURE_DEVICE_TYPE type);
    const std::vector<CAPTURE_HARDWARE_DESC>& GetHardwareList(CAPTURE_DEVICE_TYPE type) const
    {
        return m_hardwareLists[type];
    }
    CaptureHardware* GetHardware(CAPTURE_DEVICE_TYPE type, uint32_t position) const
    {
        return type < CAPTURE_DEVICE_TYPE__COUNT && position < MaxPositions ? m_hardwareByPosition[type][position]
                                                                            : nullptr;
    }
    float GetMemoryShare(CAPTURE_DEVICE_TYPE type, uint32_t position) const
    {
        return type < CAPTURE_DEVICE_TYPE__COUNT && position < MaxPositions ? m_memoryShare[type][position] : 0.0f;
    }
    CAPTURE_SHARED& Shared() { return m_shared; }
    bool IsPowered() const;

    static void* Capture_ReportThreadProc(void* capture);
    static void* Capture_AbortThreadProc(void* capture);
    static void* Capture_TriggerThreadProc(void* capture);
    // The trigger callback registered with the capture-hardware plugins: runs on a plugin thread, so it
    // only records the trigger and wakes the trigger thread, which acts under the start/stop lock.
    static void TriggerCallback(void* capture);

private:
    bool LoadHardwarePlugin(CAPTURE_DEVICE_TYPE type, CONFIGURATION__CAPTURE_HARDWARE* entry);
    void LoadCaptureProcessingPlugin();
    bool PowerOn();
    bool PowerOff();
    void RollBackPowerOn(uint32_t failedType);
    bool SwitchClock(bool on);
    void ReportThreadProc();
    void AbortThreadProc();
    void TriggerThreadProc();
    // The trigger thread lives from Init to Deinit (CaptureRecording.cpp).
    bool StartTriggerThread();
    void StopTriggerThread();
    // Preview and recording (CapturePreview.cpp, CaptureRecording.cpp).
    // Visits every device object, type 0 then 1, positions in order.
    template <typename Visit>
    void ForEachDevice(Visit&& visit)
    {
        for (uint32_t t = 0; t < CAPTURE_DEVICE_TYPE__COUNT; ++t)
            for (uint32_t position = 0; position < MaxPositions; ++position)
                if (Device* device = m_devices[t][position])
                    visit(static_cast<CAPTURE_DEVICE_TYPE>(t), position, device);
    }
    // Copies a changed format into the cameras' entry and tells every device; false at the first refusal.
    bool ApplyRecordingFormat(const MEDIA_FORMAT* format);
    // Steps of StartRecording; false fails the start.
    bool PrepareRecordingMedia(const char* mediaName, const GUID* media, const char* recordingName,
                               const GUID* recording, const char* sceneName, const GUID* scene, bool triggered,
                               float ringSeconds, float postTriggerSeconds);
    bool StartCaptureProcessor();
    void RegisterTriggerCallbacks(bool on);
    bool FailRecordingStart();
    // The trigger's effect at counter value `when`; notify sends a status notification.
    void ActOnTrigger(uint64_t when, bool notify);
    // Largest duration over the clock domains, in microseconds.
    uint64_t RecordingDurationMicroseconds() const;

public:
    // floor((last - first) x 1,000,000 / ticks per second) without overflow; 0 for a domain whose
    // timestamps or rate were never set.
    static uint64_t DomainDurationMicroseconds(const CAPTURE_SHARED_TS& domain);

private:
    void LogRecordingStatistics();
    void SetDevice(CAPTURE_DEVICE_TYPE type, uint32_t position, Device* device);
    uint32_t PowerProgressSteps() const;
    // Device parameters (CaptureParameters.cpp).
    bool HasDevices(CAPTURE_DEVICE_TYPE type) const;
    template <typename Visit>
    void ForEachTarget(CAPTURE_DEVICE_TYPE type, uint32_t globalID, Visit&& visit);
    bool ExchangeDeviceParameters(CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE* body, uint32_t size, bool set);
    // Deferred apply and saved sets (CaptureApply.cpp, CaptureParameterSets.cpp).
    // At power-on (initial) a device that fails is left out (LeaveOutFailedDevice) and leaves `devices`.
    bool Reallocate(CAPTURE_DEVICE_TYPE type, std::vector<Device*>& devices, bool initial);
    bool ReallocateDevice(CAPTURE_DEVICE_TYPE type, Device* device, double memoryUse, uint64_t freeBytes);
    bool CanSyncParameters(CAPTURE_DEVICE_TYPE type, uint32_t from, uint32_t to);
    ParameterSetStore& ParameterSets();

    std::vector<CAPTURE_HARDWARE_DESC> m_hardwareLists[CAPTURE_DEVICE_TYPE__COUNT];
    CaptureHardware* m_hardwareByPosition[CAPTURE_DEVICE_TYPE__COUNT][MaxPositions] = {};
    Device* m_devices[CAPTURE_DEVICE_TYPE__COUNT][MaxPositions] = {};
    std::atomic<bool> m_reportStop{false};
    OS_HANDLE m_reportThread = nullptr;
    OS_HANDLE m_reportTimer = nullptr;
    std::atomic<bool> m_abortStop{false};
    OS_HANDLE m_abortThread = nullptr;
    CAPTURE_SHARED m_shared;
    std::atomic<CAPTURE_PARAMETER_COUNT_SINK> m_ParameterCountSink{nullptr};
    float m_memoryShare[CAPTURE_DEVICE_TYPE__COUNT][MaxPositions] = {};
    OS_HANDLE m_captureProcessingLibrary = nullptr;
    // Plugin triggers waiting for the trigger thread, and the counter value of the first of them.
    std::atomic<uint32_t> m_triggerRequests{0};
    std::atomic<uint64_t> m_triggerTime{0};
    std::atomic<bool> m_triggerStop{false};
    // The running recording made its medium: only then does its stop write the scene's metadata.
    bool m_mediaCreated = false;
    OS_HANDLE m_triggerEvent = nullptr;
    OS_HANDLE m_triggerThread = nullptr;
    mutable std::shared_mutex m_deviceTableLock;
    ParameterSetStore* m_parameterSetStore = nullptr;
};

extern Capture g_Capture;
