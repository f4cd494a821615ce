// GTLCamera: the per-camera object of libgrab_genicam. DetectDevices makes one for each device it
// accepts (through GTLGrabber::CreateCameraObject) and binds it with Init to the device's camera
// record, interface, producer device ID and camera-control plugin; DeInit unloads that plugin again.
//
// InitializeDevice opens the device exclusively through the producer, builds the feature model
// (HWParameters: the node map and the parameter records), chooses the timestamp source and starts the
// camera-control plugin on the feature access (_DeviceHWAccess); ShutdownDevice undoes all of it.
// AllocateBuffers opens the device's data stream and announces one buffer per frame; while acquiring,
// the streaming thread takes each filled buffer from the producer's NEW_BUFFER event, stamps it,
// converts 10- and 12-bit samples to the packed layout in place and hands it to the node; the node
// gives it back with ReleaseCaptureBuffer, which queues it to the producer again.
//
// Files: GTLCamera.cpp (identity, sizes, callbacks), GTLCamera_Init.cpp (opening and shutdown),
// GTLCamera_Parameters.cpp (settings and the parameter-update path), GTLCamera_Buffer.cpp (stream
// and buffers), GTLCamera_Stream.cpp (acquisition and the streaming thread).
//
// Threads and locks:
// - the node's control thread runs every operation except ReleaseCaptureBuffer (any node thread) and
//   the parameter-update path (the thread that writes a feature, with the node map's mutex held);
// - the streaming thread runs between SetAcquisitionState(true) and the stop sequence; it is the only
//   caller of the data-ready callback;
// - m_lock (recursive) is held by the streaming thread around each event wait and by the stop
//   sequence around unregistering the event, so that the thread never waits on an event that is
//   being unregistered; m_event is written only under it (by the control thread);
// - the stop flag and the frame counters (CaptureCounters) are atomics; the buffer records, sizes and the packing state
//   are set by the control thread before the thread starts, and only the streaming thread changes the
//   packing state while it runs;
// - lock order: m_lock, then the producer's own locks; the node map's mutex is never taken under
//   m_lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "CameraCallbacks.h"
#include "CameraControlPlugin.h"
#include "CaptureHardware.h"
#include "GTLDeviceHWAccess.h"
#include "GenTLApi.h"
#include "HWParameters.h"
#include "ThrottledMessage.h"

// DeviceOptions bits of the hardware entry that the camera honours.
inline constexpr uint32_t GTL_OPTION_TIMED_WAIT = 0x1;          // wait for buffers with a time-out
inline constexpr uint32_t GTL_OPTION_PACKED_SAMPLES = 0x2;      // 9- to 15-bit frames arrive packed
inline constexpr uint32_t GTL_OPTION_CONVERT_GEV_PACKED = 0x8;  // GigE Vision packed 10/12 to packed
inline constexpr uint32_t GTL_OPTION_PRODUCER_BUFFERS = 0x10;   // the producer allocates the buffers
inline constexpr uint32_t GTL_OPTION_HOST_TIMESTAMPS = 0x20;    // stamp frames from the performance counter

class GTLCamera
{
public:
    // Packing states of 9- to 15-bit frames.
    enum : uint32_t
    {
        PACKING_UNDECIDED = 0,
        PACKING_CONTAINERS = 1,  // one sample per 16-bit word: converted
        PACKING_PACKED = 2,      // already packed (or GigE Vision packed)
    };
    static constexpr unsigned MIN_BUFFERS = 16;
    static constexpr unsigned MAX_BUFFERS = 256;
    // A payload larger than this many frames of the largest format the camera lists is refused: each
    // buffer would hold (and the conversion once went over) mostly nothing.
    static constexpr uint64_t PAYLOAD_BOUND_FRAMES = 4;

    explicit GTLCamera(GTL_ENTRY_POINTS* entryPoints);
    virtual ~GTLCamera();
    GTLCamera(const GTLCamera&) = delete;
    GTLCamera& operator=(const GTLCamera&) = delete;

    // Stores the camera's identity and loads its camera-control plugin ("Loading %s camera plugin"
    // is logged before the load); false when the plugin cannot be loaded.
    virtual bool Init(CONFIGURATION__CAPTURE_DEVICE__CAMERA* record, void* interfaceHandle, const char* deviceId,
                      unsigned listPosition, unsigned globalId, CAMERA_SYNC_MODE syncMode, CAMERA_INTERFACE_INFO* info,
                      unsigned deviceOptions);
    // Unloads the camera-control plugin; true.
    virtual bool DeInit();
    virtual bool InitializeDevice();
    // Each step only for what exists; true. May run any number of times.
    virtual bool ShutdownDevice();
    virtual bool AllocateBuffers(unsigned* count, unsigned* alignment);
    virtual bool FreeBuffers();
    virtual void ReleaseCaptureBuffer(FRAME_DESC* frame);
    virtual bool RegisterDataReadyCallback(DATA_READY_CALLBACK callback, void* context)
    {
        return m_dataReady.Register(callback, context);
    }
    virtual bool RegisterParameterUpdateCallback(PARAMETER_UPDATE_CALLBACK callback, void* context)
    {
        return m_parameterUpdate.Register(callback, context);
    }
    virtual bool SetAcquisitionState(bool on);
    // Always one frame per hardware buffer.
    virtual bool SetFrameAccumulation(unsigned* frames);
    virtual bool SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count);
    virtual bool GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting);
    virtual uint64_t GetMaxDataRate();
    // The domain is set by the plugin object (the local index); ticks per second of the timestamps.
    virtual void GetTimeStampInfo(unsigned* domain, uint64_t* ticksPerSecond, unsigned* flags);
    virtual bool GetCaptureStatistic(uint64_t* frames, uint64_t* lost, uint64_t* other);

    bool QueryDeviceParameters(std::vector<DEVICE_PARAMETER_DESC>** parameters);
    unsigned GetParameterID(DEVICE_PARAMETER_SEMANTIC semantic);
    DEVICE_PARAMETER_SEMANTIC GetParameterSemantic(unsigned id);
    // The payload-size parameter when the camera has one, else EstimateFrameSize.
    unsigned GetFrameSize();
    unsigned GetPaddedFrameSize();
    // Width x height x pixel size / 8; 0 when a value cannot be read or the size passes 32 bits.
    unsigned EstimateFrameSize();

    // The parameter-update path: a refreshed record of a changed node.
    void ParametersUpdateCallback(const DEVICE_PARAMETER_DESC& record, bool withValues, unsigned id);
    static void _HWParamUpdateProc(void* camera, const DEVICE_PARAMETER_DESC& record, bool withValues, unsigned id);

    bool CreateStream();
    bool AllocateBuffersInternal(unsigned* count, unsigned* alignment);
    void StreamingThreadProc();
    static void* _StreamingThreadProc(void* camera);

    unsigned GlobalID() const { return m_globalId; }
    const char* DeviceID() const { return m_deviceId; }

private:
    // The value of the record with that semantic, read through GetDeviceParameter; false when there is
    // no such record or it cannot be read. Integers and floats are both returned as doubles.
    bool ReadSemantic(DEVICE_PARAMETER_SEMANTIC semantic, double* value);
    // The steps of InitializeDevice; false at the first that fails.
    bool OpenDevice();
    void ChooseTimestampSource();
    // Steps of the stream.
    void StopSequence();
    bool QueueAllBuffers(GC_ERROR* error);
    // Puts a buffer back into the producer's input queue; false (logged throttled) when the producer
    // refuses it, with its code in `result`.
    bool Requeue(BUFFER_HANDLE buffer, GC_ERROR* result = nullptr);
    // Delivers the buffer of one NEW_BUFFER event (steps d to h of the thread).
    void DeliverBuffer(const EVENT_NEW_BUFFER_DATA& event, size_t eventSize);
    bool StampFrame(FRAME_DESC& frame, BUFFER_HANDLE buffer);
    // Converts the samples in place; false when the frame cannot be delivered in the packed layout.
    bool ConvertFrame(FRAME_DESC& frame, BUFFER_HANDLE buffer);
    // Bytes of a frame of the largest format the camera lists: width and height maxima of their records,
    // times the widest pixel of the PixelFormat entries (or of the samples now, 16 bits when they come
    // in 16-bit containers).
    uint64_t LargestFrameSize();
    // Producer timestamps on, but the first buffer has none: stamp frames on the host instead.
    void CheckBufferTimestamps();
    // Steps of AllocateBuffersInternal; false (logged) at the first that refuses the pool, which the
    // caller then frees.
    struct StreamRequirements
    {
        uint64_t buffers = 0;    // the count asked for, raised to the producer's minimum
        uint64_t alignment = 1;  // the producer's buffer alignment
        uint64_t payload = 0;    // the producer's payload size; 0 when it gives none
        GC_ERROR payloadError = GC_ERR_SUCCESS;
    };
    void ReadStreamRequirements(StreamRequirements* stream);
    bool CheckStreamRequirements(const StreamRequirements& stream, uint64_t requestedAlignment);
    // Bits per sample and frame size of the current format.
    bool ReadFrameLayout();
    // 9- to 15-bit samples, which arrive packed or in 16-bit containers.
    bool SamplesToPack() const;
    // The payload each buffer must hold (the producer's, or the frame size with room for containers);
    // decides the packing when the producer's payload tells it.
    bool ChooseBufferPayload(uint64_t* payload, GC_ERROR payloadError);
    bool SizeBuffers(uint64_t payload, uint64_t requestedAlignment);
    // Announces buffers until there are `buffers`; each one announced is in m_frames.
    bool AnnounceBuffers(uint64_t buffers, uint64_t requestedAlignment, uint64_t memoryAlignment);
    bool AnnounceProducerBuffer(void* user, uint64_t requestedAlignment, uint8_t** data);
    bool AnnounceOwnBuffer(void* user, uint64_t memoryAlignment, uint8_t** data);
    // Nanosecond producer timestamps when the first buffer carries one, else CheckBufferTimestamps.
    void ProbeBufferTimestamps();
    // Reads one 8-byte information value of the stream or of a buffer; the producer's result.
    GC_ERROR StreamInfo(STREAM_INFO_CMD command, uint64_t* value, size_t* answered = nullptr);
    GC_ERROR BufferInfo(BUFFER_HANDLE buffer, BUFFER_INFO_CMD command, uint64_t* value, size_t* answered = nullptr);

    CONFIGURATION__CAPTURE_DEVICE__CAMERA* m_record = nullptr;
    GTL_ENTRY_POINTS* m_entryPoints;
    IF_HANDLE m_interface = nullptr;
    DEV_HANDLE m_device = nullptr;
    char m_deviceId[GTL_ID_BUFFER_SIZE] = {};
    PORT_HANDLE m_port = nullptr;
    unsigned m_listPosition = 0;
    unsigned m_globalId = 0;
    CameraControlPlugin m_cameraPlugin;
    DataReadyCallback m_dataReady;
    ParameterUpdateCallback m_parameterUpdate;

    // Stream.
    DS_HANDLE m_dataStream = nullptr;
    EVENT_HANDLE m_event = nullptr;  // written under m_lock
    pthread_mutex_t m_lock;
    OS_HANDLE m_streamThread = nullptr;
    std::atomic<bool> m_stop{false};
    std::vector<FRAME_DESC> m_frames;
    // Frame numbers, and the frames dropped here (no timestamp, no reference); the producer's underruns
    // are added when the statistics are read.
    CaptureCounters m_counters;
    uint32_t m_bufferSize = 0;
    uint32_t m_frameSize = 0;
    uint32_t m_containerFrameSize = 0;  // a frame of 9- to 15-bit samples in 16-bit containers
    uint32_t m_paddedFrameSize = 0;
    uint32_t m_frameAccumulation = 1;
    uint32_t m_packingState = PACKING_UNDECIDED;
    uint32_t m_bitsPerSample = 0;
    // Read at acquisition start: the event-wait time-out and the nominal frame period in counter
    // ticks (0 when the frame rate is not a positive number).
    uint64_t m_waitTimeout = GENTL_INFINITE;
    uint64_t m_framePeriodTicks = 0;
    // Frames that cannot be packed are logged once per pool.
    bool m_unpackableLogged = false;
    // Per-frame failures of the streaming thread, logged throttled; frames dropped for them count as
    // lost.
    ThrottledMessage m_eventFaults;
    ThrottledMessage m_referenceFaults;
    ThrottledMessage m_timestampFaults;
    ThrottledMessage m_queueFaults;

    CAMERA_INTERFACE_INFO m_interfaceInfo{};
    CAMERA_SYNC_MODE m_syncMode = SYNC_NONE;
    uint32_t m_deviceOptions = 0;
    uint64_t m_timestampFrequency = 0;
    bool m_producerTimestamps = false;
    bool m_nsTimestamps = false;

    std::vector<DEVICE_PARAMETER_DESC> m_parameters;
    std::unique_ptr<HWParameters> m_hwParameters;
    std::unique_ptr<_DeviceHWAccess> m_access;
};
