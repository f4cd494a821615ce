// Camera: the Device of a detected camera (device type 0). It reads its image format from the camera's
// parameters, splits single reads and sets between the node-held parameters of its software features
// and the plugin's, lists its parameters as a fixed tree, applies deferred values in a fixed order
// (CameraParameters.cpp), sizes its frame accumulation, buffers and triggered ring from the image
// format (CameraImageFormat.cpp) and carries its part of a recording: the data file suffix, the
// compression set-up and the B-frame timestamp reorder (CameraRecording.cpp). Its software features,
// the auto-exposure and the white balance (CameraSoftFeatures.cpp), own the node-held parameters,
// sample frames from the frame path and are initialised at each start.
//
// Threads: as Device. The image format is filled into a local copy and published under the device
// lock, and single fields change under it too; readers on other threads (streams, samplers, the frame
// path) take a copy with GetImageFormat. The reorder table is used by the storage thread alone while
// it runs. The auto-exposure and white-balance objects are created, initialised, de-initialised and
// destroyed on the control thread; the capture thread offers them frames under the device lock. The
// preview parameters' white-balance fields and the preview stream they go to are used under the
// device lock.
#pragma once

#include <atomic>
#include <memory>

#include "ImageFormat.h"
#include "Node/Capture/Device.h"
#include "StreamPlugin.h"

class AutoExposure;
class WhiteBalance;

class Camera : public Device
{
public:
    Camera(uint32_t localIndex, CaptureHardware* hardware, uint32_t hardwareIndex, CAPTURE_SHARED* shared);
    ~Camera() override;

    bool SetRecordingFormat() override;
    bool InitStream(const PREVIEW_STREAM_PARAMETERS* parameters, uint32_t value) override;
    bool SetStreamParameters(const PREVIEW_STREAM_PARAMETERS* parameters) override;
    bool GetParameterList(Buffer& buffer, uint32_t& offset) override;
    void GetSyncParameters(std::vector<DEVICE_PARAMETER__SETTING>* settings) override;
    bool SetDeviceParameterImm(DEVICE_PARAMETER__SETTING* setting) override;
    bool ApplyDeferredParameters() override;
    bool IsBufferReallocationRequired() override;
    bool GetDeviceParameterImm(DEVICE_PARAMETER__SETTING* setting) override;
    void GetMainParameters(void* out) override;
    void GetMetadata(void* out) override;
    uint32_t GetMetadataSize() override;
    void GetFixedDurationMetrics(float seconds, uint64_t* frames, uint64_t* bytes) override;
    uint64_t GetCurrentDataRate() override;
    bool GenerateMediaContainer() override;
    void DeliverPreviewStreamOutput(FRAME_DESC* frame) override;
    void InsertReorderedTS(DATA_TS* record) override;
    void MoveTStoWriteOutBuffer() override;
    // Recording (CameraRecording.cpp): the data file suffix and, for a compressed recording, the
    // compression stream and the reorder table, then the device's part.
    bool PrepareToRecord(const GUID* media, const GUID* recording, const GUID* scene) override;

    // ---- Parameter side (CameraParameters.cpp) ----
    bool InitParameters() override;
    void AddSoftFeaturesParameters() override;
    // Reads the image format from the camera; false for an unusable format (width below 32, height
    // below 8, fewer than 8 bits per component or pixel, pixel format 0, frame rate unreadable or
    // negative). The format read is published either way.
    bool ReadMainParameters();
    // True when the node handled the ID itself (a parameter of the software features).
    bool SetSoftFeatureParameter(DEVICE_PARAMETER__SETTING* setting);
    bool GetSoftFeatureParameter(DEVICE_PARAMETER__SETTING* setting);
    // Appends the camera's host address (semantic 27) when it is not 0 and not yet listed.
    void GetIPList(std::vector<uint32_t>* addresses);

    // ---- Software features (CameraSoftFeatures.cpp) ----
    // Initialises the auto-exposure and the white balance (a feature whose Init fails is dropped for
    // the camera's life), then the device.
    bool PrepareToStart() override;
    // De-initialises both features (frames they still hold go back) and frees the reorder table.
    void StopCleanup() override;
    // Offers the frame to the auto-exposure once per sampling interval, and to the white balance.
    void ProcessCaptureBuffer(FRAME_DESC* frame) override;
    AutoExposure* GetAutoExposure() const { return m_autoExposure.get(); }
    WhiteBalance* GetWhiteBalance() const { return m_whiteBalance.get(); }
    // Minimum milliseconds between two frames offered to the auto-exposure.
    void SetAutoExposureSamplingInterval(uint64_t milliseconds) { m_autoExposureSamplingInterval = milliseconds; }
    // The digital white balance: K, red and blue gains of the preview parameters, passed to the preview
    // stream when one runs.
    void SetPreviewWhiteBalance(uint32_t temperature, float red, float blue);

    // ---- Image format and sizes (CameraImageFormat.cpp) ----
    IMAGE_FORMAT GetImageFormat();
    bool AllocateBuffers(uint32_t count) override;
    // Frames per hardware buffer for the camera's frame rate (read again and stored in the format).
    uint32_t CalcFrameAccumulation(uint32_t frameSize);
    // "W x H x bits.pixelbits bpp (label)".
    void PrintImageFormat(char* text, size_t size);
    // max(min(round(F / 60), ceil(F / 25)), trunc(F / 500)), at least 1; c frames of one buffer stay
    // within 64 MiB.
    static uint32_t FrameAccumulationFor(float frameRate, uint32_t frameSize);
    // Preview period and tolerance in ms: 1,000 / F and 100 / F below 30 fps, else 33 and 3.
    static void PreviewPeriodFor(float frameRate, uint32_t* period, uint32_t* tolerance);
    // max(1, trunc(F)) x frame size, in 64 bits.
    static uint64_t RawDataRate(float frameRate, uint32_t frameSize);
    uint32_t GetFrameAccumulation() const { return m_frameAccumulation; }
    uint32_t GetPreviewPeriod() const { return m_previewPeriod; }
    uint32_t GetPreviewTolerance() const { return m_previewTolerance; }

protected:
    friend class AutoExposure;
    friend class WhiteBalance;

    // A field of the published format changed under the device lock.
    template <typename Change>
    void UpdateImageFormat(Change change)
    {
        OS_EnterGuardedCodeSection(&m_deviceLock);
        change(m_imageFormat);
        OS_LeaveGuardedCodeSection(&m_deviceLock);
    }
    // One read of the parameter that carries a semantic (ID 0xFFFFFFFF when the camera has none, which
    // the plugin refuses): the raw value and the resolved value as a number and as an integer, each
    // taken by the parameter's type.
    struct SEMANTIC_READ
    {
        LongDouble raw;
        double number = 0.0;
        int64_t integer = 0;
    };
    bool ReadSemantic(uint32_t semantic, SEMANTIC_READ* read);
    bool WriteParameterList(Buffer& buffer, uint32_t& length);
    // Deferred apply steps.
    void SendSettings(DEVICE_PARAMETER__SETTING* settings, uint32_t count);
    bool IsWritable(uint32_t id) const;
    bool IsPending(uint32_t id) const;
    LongDouble PendingOr(uint32_t id, LongDouble value) const;

    IMAGE_FORMAT m_imageFormat{};
    uint64_t m_currentDataRate = 0;

    // One record of the B-frame reorder table: linked into the list sorted by timestamp, largest first.
    struct REORDER_ENTRY
    {
        DATA_TS record;
        REORDER_ENTRY* next;
        uint32_t position;  // presentation position within the batch
    };

    // Creates and starts the compression stream of the recording format; fills the compression summary.
    virtual bool InitCompression();
    // Reorder on with a timestamp batch that is a whole number of groups of pictures.
    bool SetUpReorder(uint32_t keyFramePeriod);

    // Compression type, key-frame period, quality class, option of the recording.
    uint8_t m_compressionSummary[4] = {1, 1, 255, 0};
    std::unique_ptr<REORDER_ENTRY[]> m_reorderTable;
    REORDER_ENTRY* m_reorderList = nullptr;

    // Software features.
    std::unique_ptr<AutoExposure> m_autoExposure;
    std::unique_ptr<WhiteBalance> m_whiteBalance;
    std::atomic<uint64_t> m_autoExposureSamplingInterval{0};
    uint64_t m_lastAutoExposureSample = 0;  // capture thread
    CAMERA_STREAM_PARAMETERS m_previewParameters{};
};
