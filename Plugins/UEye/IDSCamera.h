// IDSCamera: one uEye camera (USB or GigE) of libgrab_ueye, owned by IDS (created by detection,
// deleted by CloseDevice or by a power switch-off). It opens the camera through the uEye API, builds
// the parameter list itself from the group tables and the SDK's answers, applies the node's settings
// to the camera, registers the frame buffers with the SDK and delivers the images of the SDK's image
// queue from its streaming thread, packing 10- and 12-bit samples in place first.
//
// Threads:
// - the node's control thread runs every operation except ReleaseCaptureBuffer; parameter-update
//   reports (UpdateRanges) run on it too;
// - the streaming thread (StreamingThreadProc), from acquisition start to stop, waits in the SDK's
//   image queue, stamps and packs each image and calls the data-ready callback; it alone writes the
//   frame counter and the frame number and timestamp of a record while the SDK has the buffer locked;
// - ReleaseCaptureBuffer comes from any node thread while delivery goes on; it counts the record's
//   release (atomically, in the pool) and unlocks the buffer in the SDK.
// No lock of the plugin's own: the SDK serialises its calls. The stop flag, the updates flag and the
// handle are atomics; the callback the streaming thread calls is copied for it before it starts. The
// pool's geometry is fixed from AllocateBuffers to FreeBuffers; the parameter vector is changed only by
// the control thread (value cells and flags atomically).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "CaptureHardware.h"
#include "PluginFramework.h"
#include "sysport/sysport.h"
#include "uEyeApi.h"

class _DeviceHWAccess;

class IDSCamera
{
public:
    static constexpr uint64_t TIMESTAMP_FREQUENCY = 10000000;  // device timestamps: units of 100 ns
    static constexpr unsigned MIN_BUFFERS = 16;
    static constexpr unsigned MAX_BUFFERS = 256;
    static constexpr unsigned WAIT_TIMEOUT_MS = 500;

    IDSCamera();
    ~IDSCamera();
    IDSCamera(const IDSCamera&) = delete;
    IDSCamera& operator=(const IDSCamera&) = delete;

    // Detection: stores the entry's record, the camera's list entry, its global ID and the sync mode,
    // sets the interface information and loads the camera-control plugin of the entry's first camera
    // record. False when there is no record or the plugin cannot be loaded.
    bool Init(CONFIGURATION__CAPTURE_HARDWARE__CAMERA* record, const UEYE_CAMERA_INFO& info, unsigned globalId,
              CAMERA_SYNC_MODE syncMode);
    // Unloads the camera-control plugin.
    void DeInit();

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
    bool RegisterParameterUpdateCallback(PARAMETER_UPDATE_CALLBACK callback, void* context)
    {
        return m_parameterUpdate.Register(callback, context);
    }
    bool GetCaptureStatistic(uint64_t* frames, uint64_t* lost, uint64_t* other);
    bool QueryDeviceParameters(std::vector<DEVICE_PARAMETER_DESC>** parameters);
    unsigned GetParameterID(DEVICE_PARAMETER_SEMANTIC semantic) const;
    DEVICE_PARAMETER_SEMANTIC GetParameterSemantic(unsigned id) const;
    bool SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count);
    bool GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting);
    bool SetFrameAccumulation(unsigned* frames);
    unsigned GetFrameSize();
    unsigned GetPaddedFrameSize() const { return m_paddedFrameSize; }
    uint64_t GetMaxDataRate();
    void GetTimeStampInfo(unsigned* domain, uint64_t* ticksPerSecond, unsigned* flags);

    // The parameter list: built from the tables and the SDK (updates off while it is built, on after).
    bool EnumParameters();
    // Frame-rate and exposure ranges from the SDK; with `notify` the records set are reported.
    bool UpdateRanges(bool notify);

    // Record lookups. Names compare without case; 0xFFFFFFFF when not found.
    unsigned FindParameter(const char* name) const { return FindParameterRecord(m_parameters, name); }
    unsigned FindEnum(unsigned id, const char* entry) const { return FindEntryRecord(m_parameters, id, entry); }
    unsigned FindEnumIDFromHWEnumValue(unsigned id, int64_t value) const
    {
        return FindEntryRecordByValue(m_parameters, id, value);
    }

    std::vector<DEVICE_PARAMETER_DESC>& Parameters() { return m_parameters; }
    unsigned GlobalID() const { return m_globalId; }
    HIDS Handle() const { return m_handle.load(); }
    const CAMERA_INTERFACE_INFO& InterfaceInfo() const { return m_interface; }
    const UEYE_CAMERA_INFO& CameraInfo() const { return m_info; }
    const CameraControlPlugin& ControlPlugin() const { return m_plugin; }
    bool UpdatesOn() const { return m_updatesOn.load(); }
    uint32_t UnpackedBufferSize() const { return m_unpackedBufferSize; }
    bool Packing() const { return m_packing; }
    std::vector<FRAME_DESC>& Frames() { return m_pool.Frames(); }

private:
    // Opening steps after the camera-control object exists: trigger, display, binning, automatic
    // functions and image position. False when the trigger mode is refused.
    bool ApplyDeviceSettings();
    void CloseCamera();

    // Parameter list (IDSCamera_Parameters.cpp).
    void AddTable(const std::vector<DEVICE_PARAMETER_DESC>& table, std::initializer_list<const char*> leftOut = {});
    unsigned AddEntry(unsigned parent, const char* name, const char* displayName, int64_t value);
    bool AddPixelFormats(const UEYE_SENSOR_INFO& sensor);
    void AddTestImages(uint32_t mask);
    bool AddShutter();
    bool AddPixelClock();
    void AddAnalog(const UEYE_SENSOR_INFO& sensor);
    void AddColorTemperature();
    void AddInfo();
    DEVICE_PARAMETER_DESC* Record(unsigned id) { return id < m_parameters.size() ? &m_parameters[id] : nullptr; }
    DEVICE_PARAMETER_DESC* RecordOf(DEVICE_PARAMETER_SEMANTIC semantic) { return Record(GetParameterID(semantic)); }

    // Reading and writing (IDSCamera_Get.cpp, IDSCamera_Set.cpp).
    enum class SdkRead
    {
        NotRead,  // the record has no SDK value
        Read,
        Failed,  // logged where the read has a message
    };
    SdkRead ReadFromCamera(const DEVICE_PARAMETER_DESC& record, LongDouble* value);
    // The outcome of one SDK read: `read` into *value on success, else `failure` logged with the
    // global ID and the SDK's result.
    SdkRead Answered(int result, const char* failure, LongDouble read, LongDouble* value) const;
    // The SDK write of the first setting or pair; `taken` receives a record that keeps the value the
    // camera took even though the write as a whole failed.
    bool WriteToCamera(DEVICE_PARAMETER__SETTING* settings, unsigned count, unsigned* taken);
    bool SetImageSize(DEVICE_PARAMETER__SETTING* settings, unsigned count);
    bool SetColorFormat(DEVICE_PARAMETER__SETTING* settings, unsigned count);
    bool SetFrameRateAndExposure(DEVICE_PARAMETER__SETTING* settings, unsigned count, unsigned* taken);
    bool WriteByName(DEVICE_PARAMETER__SETTING* setting);
    // A value read through GetDeviceParameter as an integer (0 when missing or not read).
    uint64_t ReadSize(DEVICE_PARAMETER_SEMANTIC semantic, bool* ok);

    // Streaming (IDSCamera_Buffer.cpp).
    static void* StreamingThreadProc(void* context);
    void StreamImages();
    void DeliverImage(char* memory, int memoryId);
    bool ConnectionLost();
    void StopStreamingThread();
    void UnlockBuffer(char* memory);

    CONFIGURATION__CAPTURE_HARDWARE__CAMERA* m_record = nullptr;
    UEYE_CAMERA_INFO m_info{};
    std::atomic<HIDS> m_handle{0};
    unsigned m_globalId = 0;
    CameraControlPlugin m_plugin;
    DataReadyCallback m_dataReady;
    ParameterUpdateCallback m_parameterUpdate;
    std::atomic<bool> m_updatesOn{false};
    OS_HANDLE m_streamThread = nullptr;
    std::atomic<bool> m_stop{false};
    // What the streaming thread calls, copied from the registration when acquisition starts.
    DataReadyCallback m_streamCallback;
    CameraBufferPool m_pool;
    CaptureCounters m_counters;  // frame numbers; the statistics are the SDK's
    uint32_t m_paddedFrameSize = 0;
    uint32_t m_frameSize = 0;
    uint32_t m_unpackedBufferSize = 0;
    bool m_packing = false;
    uint32_t m_pixelSize = 0;
    CAMERA_INTERFACE_INFO m_interface{};
    CAMERA_SYNC_MODE m_syncMode = SYNC_NONE;
    bool m_useCameraTimestamps = true;
    uint64_t m_timestampFrequency = TIMESTAMP_FREQUENCY;
    std::vector<DEVICE_PARAMETER_DESC> m_parameters;
    std::unique_ptr<_DeviceHWAccess> m_access;
};
