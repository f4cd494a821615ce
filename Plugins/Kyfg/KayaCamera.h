// KayaCamera: one CoaXPress camera behind a KAYA grabber, owned by KayaFG (created by detection,
// deleted by CloseDevice, by a power switch-off or after a failed Init). It opens the camera, builds
// its parameter records from the feature definitions KYFGLib delivers and keeps them current from the
// change notifications, lends the camera-control plugin a _DeviceHWAccess, routes the camera's
// trigger to the grabber timers or the clock-in line by the sync mode, programs those timers from the
// frame rate and exposure, owns the stream and its buffers (frame accumulation: FA frames per
// hardware buffer) and delivers frames with nanosecond time stamps.
//
// Threads:
// - the node's control thread runs every operation except ReleaseCaptureBuffer;
// - KYFGLib's stream thread runs FrameReadyCallback (through KY_StreamCallbackFunc): it reads the
//   buffer layout fixed by AllocateBuffers, the frame counter (its own; reset before acquisition
//   starts) and the pool, and calls the data-ready callback;
// - any node thread runs ReleaseCaptureBuffer: the pool's lent counts are atomics, so the last
//   release of a hardware buffer's frames queues it again exactly once;
// - KYFGLib's notification thread runs the change path (ParameterCallback_Update) under the camera's
//   guard, which also holds the updates-enabled flag and the parameter-update callback pair;
//   ShutdownDevice removes the callback from KYFGLib first (after which it no longer runs) and then
//   takes the guard to disable updates. Definitions arrive on the control thread inside
//   EnumParameters only.
// Record value cells and flags are written atomically (their types allow nothing else).
// Lock order: the guard only (the node's callback runs with it held).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "CameraBufferPool.h"
#include "CameraCallbacks.h"
#include "CameraControlPlugin.h"
#include "CameraHW.h"
#include "CaptureHardware.h"
#include "ConfigurationRecords.h"
#include "DeviceParameter.h"
#include "FrameDesc.h"
#include "KYFGLib.h"
#include "KayaDeviceHWAccess.h"
#include "KayaModels.h"
#include "PluginGlobals.h"
#include "ThrottledMessage.h"

class KayaCamera
{
public:
    // Frames per hardware buffer and hardware buffers at most.
    static constexpr unsigned MAX_BUFFER_FRAMES = 256;
    static constexpr uint64_t TICKS_PER_SECOND = 1000000000ull;
    // Packing of 9- to 15-bit samples.
    enum PACKING_MODE : unsigned
    {
        PACKING_UNDETERMINED = 0,
        PACKING_HERE = 1,        // samples arrive in 16-bit containers and are packed on delivery
        PACKING_BY_GRABBER = 2,  // samples arrive packed
    };

    KayaCamera();
    ~KayaCamera();
    KayaCamera(const KayaCamera&) = delete;
    KayaCamera& operator=(const KayaCamera&) = delete;

    // Reads the camera information, logs "Camera %u: %s %s SN: %s   [link %d]" and loads the
    // camera-control plugin of the record. False when the information cannot be read or the plugin
    // cannot be loaded.
    bool Init(CONFIGURATION__CAPTURE_DEVICE__CAMERA* record, FGHANDLE grabber, _FG_MODEL model, _STAT_TYPE statType,
              CAMHANDLE camera, unsigned cameraIndex, unsigned globalId, unsigned offeredTriggerModes,
              CAMERA_SYNC_MODE syncMode);
    bool LoadCameraDLL();
    // Unloads the camera-control plugin; always true.
    bool DeInit();

    unsigned GlobalID() const { return m_globalId; }
    CAMHANDLE CameraHandle() const { return m_camera; }
    unsigned CameraIndex() const { return m_cameraIndex; }
    const CAMERA_INTERFACE_INFO& InterfaceInfo() const { return m_interface; }
    const CameraControlPlugin& ControlPlugin() const { return m_plugin; }
    unsigned TriggerModes() const { return m_triggerModes; }
    int ClockTimer() const { return m_clockTimer; }
    int CameraTimer() const { return m_cameraTimer; }
    unsigned FrameAccumulation() const { return m_frameAccumulation; }
    unsigned PackingMode() const { return m_packingMode; }
    unsigned BufferSize() const { return m_bufferSize; }

    // Per-camera operations of CaptureHardwareBase.
    bool InitializeDevice();
    bool ShutdownDevice();
    bool SetAcquisitionState(bool on);
    bool AllocateBuffers(unsigned* count, unsigned* alignment);
    bool FreeBuffers();
    void ReleaseCaptureBuffer(FRAME_DESC* frame);
    bool RegisterDataReadyCallback(DATA_READY_CALLBACK callback, void* context)
    {
        return m_dataReady.Register(callback, context);
    }
    bool RegisterParameterUpdateCallback(PARAMETER_UPDATE_CALLBACK callback, void* context);
    bool GetCaptureStatistic(uint64_t* frames, uint64_t* lost, uint64_t* errors);
    bool QueryDeviceParameters(std::vector<DEVICE_PARAMETER_DESC>** parameters);
    unsigned GetParameterID(DEVICE_PARAMETER_SEMANTIC semantic);
    DEVICE_PARAMETER_SEMANTIC GetParameterSemantic(unsigned id);
    bool SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count);
    bool GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting);
    bool SetFrameAccumulation(unsigned* frames);
    unsigned GetFrameSize();
    unsigned GetPaddedFrameSize();
    uint64_t GetMaxDataRate();
    // Ticks of nanoseconds, flags 0; the domain is the grabber's, which KayaFG fills in.
    void GetTimeStampInfo(unsigned* domain, uint64_t* ticksPerSecond, unsigned* flags);

    // Grabber side of the camera: trigger routing and timers (KayaCamera_Init.cpp, KayaCamera_Timers.cpp).
    bool InitFGSettings();
    bool SetTriggeredFrameRate(double fps);
    bool SetTriggeredExposure(double microseconds);

    // Parameter records (KayaCamera_Enum.cpp).
    bool EnumParameters();
    void ParameterCallback(NodeDescriptor* descriptor, int grouping);
    void ParameterCallback_Update(NodeDescriptor* descriptor);
    unsigned FindParameter(const char* name) const { return FindParameterRecord(m_parameters, name); }
    unsigned FindEnum(unsigned id, const char* entry) const { return FindEntryRecord(m_parameters, id, entry); }
    unsigned FindEnumIDFromHWEnumValue(unsigned id, uint64_t value) const
    {
        return FindEntryRecordByValue(m_parameters, id, static_cast<int64_t>(value));
    }
    std::vector<DEVICE_PARAMETER_DESC>& Parameters() { return m_parameters; }
    DeviceHWAccess* Access() { return &m_access; }

    // A filled buffer (KYFGLib's stream thread).
    void FrameReadyCallback(STREAM_BUFFER_HANDLE buffer);

private:
    // Initialisation pieces.
    bool StartCameraControl();
    bool RouteTrigger(const char** timerSource, const char** cameraSource);
    bool SetCameraTriggerInput(const char* cameraSource);
    // Timer pieces: selects `timer` ("Camera %u: Failed to set %s (%x)" on failure), then writes the
    // delay and duration with the same message per failure.
    bool SelectTimer(int timer);
    bool WriteTimer(int timer, double delay, double duration);
    bool ReadTimer(int timer, double* delay, double* duration);
    // Grabber-feature writes through the grabber handle or the camera handle, logged on failure as
    // "Camera %u: Failed to set %s (%x)".
    bool ReportSet(const char* name, FGSTATUS status);

    // Parameter helpers.
    bool HasTimer() const { return m_clockTimer >= 0 || m_cameraTimer >= 0; }
    bool ValidID(unsigned id) const { return id < m_parameters.size(); }
    unsigned ParameterIDOf(DEVICE_PARAMETER_SEMANTIC semantic);
    // The numeric value of the record with the semantic (0 when there is none).
    double ParameterValue(DEVICE_PARAMETER_SEMANTIC semantic, bool maximum = false);
    void StoreParameterValue(DEVICE_PARAMETER_SEMANTIC semantic, double value);
    bool ReadParameter(DEVICE_PARAMETER_SEMANTIC semantic, int64_t* value);
    // Runs `body` with the camera-control object; `failure` when there is none or it throws.
    template <typename Result, typename Body>
    Result CameraControl(const char* operation, Result failure, Body&& body)
    {
        CameraHW* camera = m_plugin.Camera();
        if (!camera)
            return failure;
        try
        {
            return body(*camera);
        }
        catch (...)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Camera plugin failed (%s)", m_globalId, operation);
            return failure;
        }
    }
    void ReportParameterUpdate(std::vector<unsigned>* ids);

    // Enumeration pieces.
    void AddDefinition(const NodeDescriptor* descriptor);
    void AddChild(uint32_t parent, unsigned child);
    void ConvertEnumerationValues();

    // Buffer pieces (KayaCamera_Buffer.cpp).
    bool CreateStream(uint64_t* payload, uint64_t* streamAlignment);
    bool DetermineLayout(uint64_t payload, uint32_t requestedAlignment, uint64_t streamAlignment,
                         CameraBufferPool::Layout* layout, uint32_t* reportedAlignment);
    bool AnnounceBuffers(uint64_t payload);
    // False when KYFGLib refuses the buffer (logged throttled).
    bool QueueBuffer(STREAM_BUFFER_HANDLE buffer);
    bool QueueHardwareBuffer(unsigned index);
    // The acquisition-start part of SetAcquisitionState: every buffer queued, a time stamp readable,
    // the camera started; false with the reason logged.
    bool StartStream();
    // KYFG_CameraStop, tried twice.
    bool StopCamera();
    // The frames of a buffer that cannot be delivered count as lost and the buffer is queued again at
    // once; the cause is logged throttled.
    void SkipBuffer(unsigned index, ThrottledMessage* cause, const char* format, unsigned value);

    CONFIGURATION__CAPTURE_DEVICE__CAMERA* m_record = nullptr;
    FGHANDLE m_grabber = 0;
    CAMHANDLE m_camera = 0;
    bool m_opened = false;  // KYFG_CameraOpen2 succeeded; closed by ShutdownDevice
    unsigned m_globalId = 0;
    unsigned m_cameraIndex = 0;
    CameraControlPlugin m_plugin;
    DataReadyCallback m_dataReady;
    ParameterUpdateCallback m_parameterUpdate;  // under the guard
    bool m_updatesEnabled = false;              // under the guard
    bool m_enumerating = false;
    STREAM_HANDLE m_stream = 0;
    CameraBufferPool m_pool;
    // Frame numbers (the stream thread's) and the frames dropped here; the other statistics are the
    // grabber's.
    CaptureCounters m_counters;
    uint32_t m_bufferSize = 0;
    uint32_t m_convertBytes = 0;  // bytes of a buffer's frames as they arrive: what packing works over
    uint32_t m_frameSize = 0;
    uint32_t m_frameStride = 0;
    unsigned m_frameAccumulation = 1;
    unsigned m_packingMode = PACKING_UNDETERMINED;
    unsigned m_pixelSize = 0;
    CAMERA_INTERFACE_INFO m_interface{};
    unsigned m_triggerModes = 0;
    CAMERA_SYNC_MODE m_syncMode = SYNC_NONE;
    int m_clockTimer = -1;
    int m_cameraTimer = -1;
    _FG_MODEL m_model = FG_MODEL_UNSUPPORTED;
    _STAT_TYPE m_statType = STAT_TYPE_NONE;
    uint64_t m_errorBase = 0;
    std::vector<DEVICE_PARAMETER_DESC> m_parameters;
    _DeviceHWAccess m_access;
    pthread_mutex_t m_guard;
    // Per-frame failures, logged throttled (each acquisition starts afresh); the frames they drop count
    // as lost.
    ThrottledMessage m_unpackableFrames;
    ThrottledMessage m_timestampFaults;
    ThrottledMessage m_bufferFaults;
    ThrottledMessage m_queueFaults;
};

// KYFGLib callbacks of the camera (context: the KayaCamera).
void KY_StreamCallbackFunc(STREAM_BUFFER_HANDLE buffer, void* context);
void CameraParametersCallback(void* context, NodeDescriptor* descriptor, int grouping);
