// eBusCamera: one GigE Vision or USB3 Vision camera of libgrab_pleora, owned by eBus (created by
// detection, deleted by CloseDevice). It connects the device through the eBUS SDK, describes its
// GenICam features as the parameter vector (grouped by category path, kept current through the SDK's
// change reports), lends _DeviceHWAccess to its camera-control plugin, owns the frame buffers and runs
// the receiving thread that hands every filled buffer to the node.
//
// Threads:
// - the node's control thread runs every operation except ReleaseCaptureBuffer and OnParameterUpdate;
// - the receiving thread (ReceiveThread), from SetAcquisitionState(true) to the stop, waits without
//   time-out for filled buffers, converts their samples in place and calls the data-ready callback in
//   frame order; it reads only what was set before it started (pool, packing, time base, the buffer
//   the start's probe took) and the atomic stop flag and frame counter;
// - ReleaseCaptureBuffer comes from any node thread while delivery goes on (the SDK's queue is
//   thread-safe);
// - OnParameterUpdate runs on the SDK's event thread.
// Locks: m_updateMutex guards the updates-enabled flag, the parameter-update callback pair and the
// whole merge of a change report, so once updates are disabled no merge is in flight and the
// camera-control object may be destroyed. The merge calls the camera-control object and the node's
// callback with it held; nothing else is taken under it. Record value cells and flags are written
// atomically (their types allow nothing else).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CameraCallbacks.h"
#include "CameraControlPlugin.h"
#include "CameraHW.h"
#include "CaptureHardware.h"
#include "ConfigurationRecords.h"
#include "DeviceParameter.h"
#include "FrameDesc.h"
#include "PvBuffer.h"
#include "PvDevice.h"
#include "PvGenParameter.h"
#include "PvStream.h"
#include "PvSystem.h"
#include "ThrottledMessage.h"
#include "eBusDeviceHWAccess.h"
#include "sysport/sysport.h"

class eBusCamera : public PvGenEventSink
{
public:
    static constexpr uint64_t DEVICE_TICKS_PER_SECOND = 1000000000ull;
    static constexpr unsigned MIN_BUFFERS = 16;
    static constexpr uint32_t DEVICE_OPTION_CONVERT_GEV_PACKED = 0x8;
    // Packing modes: samples of 9 to 15 bits come in 16-bit containers (packed here) or packed.
    static constexpr uint32_t PACKING_UNDECIDED = 0;
    static constexpr uint32_t PACKING_CONTAINERS = 1;
    static constexpr uint32_t PACKING_DELIVERED_PACKED = 2;
    // Consecutive failed retrievals after which the receiving thread reports and slows down.
    static constexpr unsigned RETRIEVE_FAILURES_REPORTED = 2;
    static constexpr unsigned RETRIEVE_RETRY_MS = 10;

    eBusCamera();
    ~eBusCamera() override;
    eBusCamera(const eBusCamera&) = delete;
    eBusCamera& operator=(const eBusCamera&) = delete;

    // PvGenEventSink: a change report of the SDK (SDK thread).
    void OnParameterUpdate(PvGenParameter* parameter) override;

    // Stores its arguments and loads the record's camera-control plugin (the result of the load).
    bool Init(CONFIGURATION__CAPTURE_DEVICE__CAMERA* record, unsigned globalId, const PvDeviceInfo* info,
              const CAMERA_INTERFACE_INFO& interfaceInfo, uint32_t deviceOptions, CAMERA_SYNC_MODE syncMode,
              uint32_t cameraIp, uint32_t hostIp);
    bool DeInit();

    // Per-camera operations of CaptureHardwareBase.
    bool InitializeDevice();
    bool ShutdownDevice();
    bool AllocateBuffers(unsigned* count, unsigned* alignment);
    bool FreeBuffers();
    void ReleaseCaptureBuffer(FRAME_DESC* frame);
    bool RegisterDataReadyCallback(DATA_READY_CALLBACK callback, void* context)
    {
        return m_dataReady.Register(callback, context);
    }
    bool RegisterParameterUpdateCallback(PARAMETER_UPDATE_CALLBACK callback, void* context);
    bool SetAcquisitionState(bool on);
    bool SetFrameAccumulation(unsigned* frames);
    bool SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count);
    bool GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting);
    unsigned GetFrameSize();
    unsigned GetPaddedFrameSize() const { return m_paddedFrameSize; }
    uint64_t GetMaxDataRate();
    // Ticks per second of the frames' time stamps, flags 0; eBus gives the domain (the local index).
    void GetTimeStampInfo(unsigned* domain, uint64_t* ticksPerSecond, unsigned* flags);
    bool GetCaptureStatistic(uint64_t* frames, uint64_t* lost, uint64_t* errors);
    bool QueryDeviceParameters(std::vector<DEVICE_PARAMETER_DESC>** parameters);
    unsigned GetParameterID(DEVICE_PARAMETER_SEMANTIC semantic);
    DEVICE_PARAMETER_SEMANTIC GetParameterSemantic(unsigned id);

    // The parameter vector (eBusCamera_Enum.cpp).
    bool EnumParameters();
    unsigned EnumParameters_GetGroupID(std::map<std::string, unsigned>& groups, const std::string& path);
    void UpdateIntegerParam(DEVICE_PARAMETER_DESC& record, PvGenInteger* parameter);
    void UpdateBooleanParam(DEVICE_PARAMETER_DESC& record, PvGenBoolean* parameter);
    void UpdateEnumParam(DEVICE_PARAMETER_DESC& record, unsigned id, PvGenEnum* parameter);
    void UpdateFloatParam(DEVICE_PARAMETER_DESC& record, PvGenFloat* parameter);
    void UpdateStringParam(DEVICE_PARAMETER_DESC& record, PvGenString* parameter);

    // Lookups: INVALID_PARAMETER_ID when none.
    unsigned FindParameter(const char* name) const { return FindParameterRecord(m_parameters, name); }
    unsigned FindEnum(unsigned id, const char* entry) const { return FindEntryRecord(m_parameters, id, entry); }
    unsigned FindEnumIDFromHWEnumValue(unsigned id, int64_t value) const
    {
        return FindEntryRecordByValue(m_parameters, id, value);
    }

    unsigned GlobalID() const { return m_globalId; }
    const CAMERA_INTERFACE_INFO& InterfaceInfo() const { return m_interface; }
    uint32_t CameraIP() const { return m_cameraIp; }
    uint32_t HostIP() const { return m_hostIp; }
    PvGenParameterArray* DeviceParameters() const { return m_deviceParameters; }
    std::vector<DEVICE_PARAMETER_DESC>& Parameters() { return m_parameters; }
    DeviceHWAccess* Access() { return &m_access; }
    const CameraControlPlugin& ControlPlugin() const { return m_plugin; }
    uint32_t PackingMode() const { return m_packingMode; }
    uint32_t BufferSize() const { return m_bufferSize; }
    bool HardwareTimestamps() const { return m_hardwareTimestamps; }
    bool UpdatesEnabled();

private:
    // Acquisition (eBusCamera_Callback.cpp).
    static void* ReceiveThreadProc(void* camera);
    void ReceiveThread();
    void Deliver(PvBuffer* buffer, uint64_t sequenceFrame);
    // False when the frame must not be delivered (no converter for its samples).
    bool ConvertSamples(uint8_t* data);
    uint64_t Timestamp(PvBuffer* buffer, uint64_t sequenceFrame);
    // The received buffer's place in the device's sequence since the acquisition start (the first
    // frame's is 0); the frames its block ID says were skipped count as lost.
    uint64_t FollowBlock(PvBuffer* buffer);
    void StopReceiveThread();
    // The acquisition-start part of SetAcquisitionState (after the camera-control plugin's): buffers
    // queued, stream enabled, camera started, one retrieval tried, thread started; false with the
    // reason logged and the stream stopped again.
    bool StartStream();
    // Queues one pool buffer; false (logged throttled) when the SDK refuses it.
    bool QueueFrame(PvBuffer* buffer);
    // A received buffer: delivered, or counted lost and queued again when the SDK says its image failed.
    void Receive(PvBuffer* buffer, uint32_t operation);
    // Takes every buffer back from the stream: abort, then retrieve while the queued count changes.
    void DrainStream();
    void ReadFrameRateForTimestamps();

    // Buffers (eBusCamera_Buffer.cpp).
    bool MakeBuffers(unsigned* count, unsigned alignment);
    bool ChooseTimestampSource();
    void DecidePacking(uint32_t payload, uint32_t frameSize);
    bool ReadSemantic(DEVICE_PARAMETER_SEMANTIC semantic, LongDouble* value);
    uint64_t EstimatedFrameSize();

    void EnableUpdates(bool enabled);
    void AssignAddresses();
    unsigned AppendRecord(const DEVICE_PARAMETER_DESC& record, unsigned parent);

    CONFIGURATION__CAPTURE_DEVICE__CAMERA* m_record = nullptr;
    const PvDeviceInfo* m_info = nullptr;
    PvDevice* m_device = nullptr;
    unsigned m_globalId = 0;
    CameraControlPlugin m_plugin;

    DataReadyCallback m_dataReady;
    std::mutex m_updateMutex;
    ParameterUpdateCallback m_parameterUpdate;
    bool m_updatesEnabled = false;

    PvStream* m_stream = nullptr;
    OS_HANDLE m_thread = nullptr;
    std::atomic<bool> m_stop{false};
    std::vector<FRAME_DESC> m_frames;
    std::vector<uint8_t*> m_blocks;
    std::vector<PvBuffer*> m_buffers;
    CaptureCounters m_counters;  // frame numbers and lost frames (receiving thread)
    uint32_t m_bufferSize = 0;
    uint32_t m_frameSize = 0;
    uint32_t m_paddedFrameSize = 0;
    uint32_t m_packingMode = PACKING_UNDECIDED;
    uint32_t m_pixelSize = 0;
    double m_frameRate = 0;
    CAMERA_INTERFACE_INFO m_interface{};
    CAMERA_SYNC_MODE m_syncMode = SYNC_NONE;
    uint32_t m_deviceOptions = 0;
    uint64_t m_ticksPerSecond = 0;
    bool m_hardwareTimestamps = false;
    // Ticks between synthetic time stamps, fixed at acquisition start; 0: host counter at reception.
    uint64_t m_timestampPeriod = 0;
    // The last frame's block ID and the place in the device's sequence that the next frame takes
    // when its block ID says nothing more (receiving thread; reset at acquisition start).
    uint64_t m_lastBlock = 0;
    uint64_t m_nextSequenceFrame = 0;
    bool m_unconvertibleReported = false;
    // Bytes one frame takes as it arrives (16-bit containers, or packed): never more is converted.
    uint32_t m_convertBytes = 0;
    // A buffer the start's probe of the stream already took: the receiving thread delivers it first.
    PvBuffer* m_firstBuffer = nullptr;
    uint32_t m_firstOperation = 0;
    // Per-frame failures, logged throttled.
    ThrottledMessage m_bufferFaults;
    ThrottledMessage m_queueFaults;
    PvGenParameterArray* m_streamParameters = nullptr;
    PvGenParameterArray* m_deviceParameters = nullptr;
    std::vector<DEVICE_PARAMETER_DESC> m_parameters;
    _DeviceHWAccess m_access;
    uint32_t m_cameraIp = 0;
    uint32_t m_hostIp = 0;
};
