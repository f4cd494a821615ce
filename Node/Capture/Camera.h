// Camera: the Device of a detected camera (device type 0). This version carries what the capture
// manager needs: one frame per hardware buffer, the image format read from the camera's parameters,
// the raw data rate, the parameter reads and writes passed to the plugin, and its part of a recording
// (the data file suffix, the ring size of a triggered recording, the B-frame timestamp reorder). The
// compression stream, the preview stream, the samplers and the camera's parameter list come with
// the stream front-end and the camera parameters.
//
// Threads: as Device; the reorder table is used by the storage thread alone while it runs.
#pragma once

#include <memory>

#include "ImageFormat.h"
#include "Node/Capture/Device.h"

class Camera : public Device
{
public:
    Camera(uint32_t localIndex, CaptureHardware* hardware, uint32_t hardwareIndex, CAPTURE_SHARED* shared);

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

protected:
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

    IMAGE_FORMAT m_imageFormat{};
    // Compression type, key-frame period, quality class, option of the recording.
    uint8_t m_compressionSummary[4] = {1, 1, 255, 0};
    std::unique_ptr<REORDER_ENTRY[]> m_reorderTable;
    REORDER_ENTRY* m_reorderList = nullptr;
};
