// Camera: the Device of a detected camera (device type 0). It reads its image format from the camera's
// parameters, splits single reads and sets between the node-held parameters of its software features
// and the plugin's, lists its parameters as a fixed tree, applies deferred values in a fixed order
// (CameraParameters.cpp), sizes its frame accumulation, buffers and triggered ring from the image
// format (CameraImageFormat.cpp) and carries its part of a recording: the data file suffix, the
// compression set-up and the B-frame timestamp reorder (CameraRecording.cpp), and runs the client's
// preview stream: scale, region, adaptive quality and the 44-byte packets (CameraPreview.cpp). Its
// software features, the auto-exposure and the white balance (CameraSoftFeatures.cpp), own the
// node-held parameters, sample frames from the frame path and are initialised at each start.
//
// Threads: as Device. The image format is filled into a local copy and published under the device
// lock, and single fields change under it too; readers on other threads (streams, samplers, the frame
// path) take a copy with GetImageFormat. The reorder table is used by the storage thread alone while
// it runs. The preview parameters are written by the control thread (InitStream, SetStreamParameters)
// and by the capture thread's adaptation, always under the device lock, which also guards the preview
// stream pointer against a stop on another thread; the packet header the stream's output thread needs
// is published under m_previewHeaderLock, a leaf lock taken under the device lock or alone.
// The auto-exposure and white-balance objects are created, initialised, de-initialised and
// destroyed on the control thread; the capture thread offers them frames under the device lock. The
// preview parameters' white-balance fields and the preview stream they go to are used under the
// device lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "ImageFormat.h"
#include "StreamPlugin.h"
#include "Node/Capture/Device.h"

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
    bool FeedPreviewStreamer(FRAME_DESC* frame) override;
    void InsertReorderedTS(DATA_TS* record) override;
    void MoveTStoWriteOutBuffer() override;
    uint32_t CopyTStoWriteOutBuffer(uint32_t copiedBefore) override;
    bool GetContainerInput(MEDIA_CONTAINER_INPUT* input) override;
    // Recording (CameraRecording.cpp): the data file suffix and, for a compressed recording, the
    // compression stream, the reorder table and the MP4 container, then the device's part.
    bool PrepareToRecord(const GUID* media, const GUID* recording, const GUID* scene) override;

    // ---- Compression (CameraCompression.cpp) ----
    // The compression stream's parameters for the settings; false (reported unless quiet) for settings
    // that cannot be compressed.
    bool CalcCompressedStreamParameters(const COMPRESSION_SETTINGS* settings, CAMERA_STREAM_PARAMETERS* parameters,
                                        bool quiet);
    // Workers kept busy compressing this camera's frames (1.0 = one); 0 when it cannot be compressed.
    float GetCompressionPerf(const COMPRESSION_SETTINGS* settings, bool* gpu) override;
    // min(CPUs, ceil(1.5 x load)), capped by the stream's outputs and the capture buffers, at least 1.
    static uint32_t CompressionWorkersFor(float load, uint32_t cpus, uint32_t buffers);
    // The estimated bytes per second of a compressed recording with these stream parameters.
    static uint64_t EstimatedDataRate(const CAMERA_STREAM_COMPRESSION& compression, uint32_t pixelFormat, uint64_t raw);
    void CalcCurrentDataRate();
    // De-initialises the software features (frames they still hold go back), frees a compression
    // stream a failed start left behind and the reorder table (Camera.cpp).
    void StopCleanup() override;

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

    // ---- Preview stream (CameraPreview.cpp) ----
    // A copy of the preview parameters as they stand.
    CAMERA_STREAM_PARAMETERS GetPreviewParameters();
    // The client's scale within 1..16 (0 gives 1); with powerOfTwo also rounded down to a power of
    // two. *changed tells whether the request was altered.
    static uint32_t PreviewScaleFor(uint32_t requested, bool powerOfTwo, bool* changed);
    // Region, output size and client bytes of a preview at scale s; a region narrower or lower than s
    // grows to s, so the output is never empty.
    static void PreviewGeometryFor(const IMAGE_FORMAT& format, const PREVIEW_STREAM_PARAMETERS& request, uint32_t scale,
                                   CAMERA_STREAM_PARAMETERS* parameters);
    // Output size of the parameters' region at scale s (region / s, at least 1).
    static void ScalePreviewOutput(CAMERA_STREAM_PARAMETERS* parameters, uint32_t scale);
    // The preview's next step when the stream cannot keep up: low-quality debayering for a Bayer
    // image still debayered in high quality (scale kept), else the scale doubled up to 16. False when
    // nothing is left to give.
    static bool NextPreviewStep(uint32_t pixelFormat, CAMERA_STREAM_PARAMETERS* parameters);
    // The 44-byte header of a preview packet; the frame's number and time stamp are the caller's.
    static void PreviewHeaderFor(CAPTURE_DEVICE_TYPE type, uint32_t globalID, uint64_t clientStreamID,
                                 const CAMERA_STREAM_PARAMETERS& parameters, STREAM_FRAME_HEADER* header);
    // Tells the client why its bytes were refused, when StreamClientOutput refuses them.
    void ReportRefusedClientBytes(const uint8_t* clientBytes) const;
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
    // Each pending value of the reallocation class, alone; whether any was sent.
    bool SendPendingOfClass(uint32_t reallocationClass);
    // The pairs that change the mode, in their order; each says whether it was sent.
    bool SendPixelFormat(bool sentGeneral);
    bool SendImageSize(bool formatChanged, const IMAGE_FORMAT& format);
    bool SendFrameRate(bool sizeChanged, const IMAGE_FORMAT& format);
    // After a mode change: the frame accumulation and preview period of the new mode.
    void ApplyModeChange();
    // The values that need no reallocation: to the camera or to the node's own features.
    void ApplyValuesWithoutReallocation();

    IMAGE_FORMAT m_imageFormat{};
    uint64_t m_currentDataRate = 0;

    // Preview (CameraPreview.cpp). The parameters, the last adaptation check and the stream pointer
    // (Device) under the device lock; the header under its own leaf lock.
    float PreviewCost(const IMAGE_FORMAT& format, CAMERA_STREAM_PARAMETERS* parameters);
    void PublishPreviewParameters(const CAMERA_STREAM_PARAMETERS& parameters);
    // The compression stream of a recording runs on the node's workers: the preview gives way.
    bool CompressionOnProcessors() const { return m_compressionOn.load() && !m_compressionSelfThreaded; }
    CAMERA_STREAM_PARAMETERS m_previewParameters{};
    uint64_t m_lastPreviewCheck = 0;
    std::mutex m_previewHeaderLock;
    STREAM_FRAME_HEADER m_previewHeader{};

    // One record of the B-frame reorder table: linked into the list sorted by timestamp, largest first.
    struct REORDER_ENTRY
    {
        DATA_TS record;
        REORDER_ENTRY* next;
        uint32_t position;  // presentation position within the batch
    };

    // Creates and starts the compression stream of the recording format; fills the compression summary.
    virtual bool InitCompression();
    void ReleaseCompressionStream();
    // Reorder on with a timestamp batch that is a whole number of groups of pictures.
    bool SetUpReorder(uint32_t keyFramePeriod);

    // Compression type, key-frame period, quality class, option of the recording.
    uint8_t m_compressionSummary[4] = {1, 1, 255, 0};
    bool m_compressionSelfThreaded = false;
    // The compression stream's format and parameters; the plugin writes the codec block into them.
    IMAGE_FORMAT m_compressionFormat{};
    CAMERA_STREAM_PARAMETERS m_compressionParameters{};
    std::unique_ptr<REORDER_ENTRY[]> m_reorderTable;
    REORDER_ENTRY* m_reorderList = nullptr;

    // Software features.
    std::unique_ptr<AutoExposure> m_autoExposure;
    std::unique_ptr<WhiteBalance> m_whiteBalance;
    std::atomic<uint64_t> m_autoExposureSamplingInterval{0};
    uint64_t m_lastAutoExposureSample = 0;  // capture thread
};
