// PhantomDev: the placeholder of a configured device position whose device was not detected. It is
// never initialised with the plugin, never started and never records; it accepts every lifecycle call,
// answers telemetry with 0xFFFFFFFF free buffers and zero counters, and lists no parameters.
//
// Threads: the control thread only.
#pragma once

#include "Node/Capture/Device.h"

class PhantomDev : public Device
{
public:
    PhantomDev(CAPTURE_DEVICE_TYPE type, uint32_t localIndex, CaptureHardware* hardware, uint32_t hardwareIndex,
               CAPTURE_SHARED* shared);

    bool Init() override;
    bool DeInit() override;
    bool SetRecordingFormat() override;
    bool PrepareToStart() override;
    bool PrepareToRecord(const GUID* media, const GUID* recording, const GUID* scene) override;
    bool Start() override;
    bool InitStream(const PREVIEW_STREAM_PARAMETERS* parameters, uint32_t value) override;
    bool SetStreamParameters(const PREVIEW_STREAM_PARAMETERS* parameters) override;
    bool GetParameterList(Buffer& buffer, uint32_t& offset) override;
    void GetSyncParameters(std::vector<DEVICE_PARAMETER__SETTING>* settings) override;
    bool SetDeviceParameter(DEVICE_PARAMETER__SETTING* setting, bool deferred) override;
    bool SetDeviceParameterImm(DEVICE_PARAMETER__SETTING* setting) override;
    bool ApplyDeferredParameters() override;
    bool IsBufferReallocationRequired() override;
    bool AllocateBuffers(uint32_t count) override;
    bool FreeBuffers() override;
    bool GetDeviceParameterImm(DEVICE_PARAMETER__SETTING* setting) override;
    void GetMainParameters(void* out) override;
    void GetMetadata(void* out) override;
    uint32_t GetMetadataSize() override;
    void GetFixedDurationMetrics(float seconds, uint64_t* frames, uint64_t* bytes) override;
    uint64_t GetCurrentDataRate() override;
    uint64_t GetMaxDataRate() override;
    uint32_t GetFrameSize() override;
    uint32_t GetPaddedFrameSize() override;
    void GetTelemetry(uint32_t* freeBuffers, uint64_t* frames, uint64_t* lost, uint64_t* written,
                      uint64_t* other) override;
    float GetCompressionPerf(const COMPRESSION_SETTINGS* settings, bool* gpu) override;
    bool GenerateMediaContainer() override;
    void DeliverPreviewStreamOutput(FRAME_DESC* frame) override;
    void InsertReorderedTS(DATA_TS* record) override;
    void MoveTStoWriteOutBuffer() override;
};
