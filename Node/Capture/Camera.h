// Camera: the Device of a detected camera (device type 0). This version carries what the capture
// manager needs: one frame per hardware buffer, the image format read from the camera's parameters,
// the raw data rate, and the parameter reads and writes passed to the plugin. Compression, the
// preview stream, the samplers and the camera's parameter list come with preview and recording.
//
// Threads: as Device.
#pragma once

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

protected:
    IMAGE_FORMAT m_imageFormat{};
};
