// StreamCamera: a Camera whose preview set-up is a worker-mode stream of the stream front-end (two
// workers, four outputs) on the format and parameters its PreviewSetUp gives, and which opens a
// compression stream the way a compressed recording does (no storage thread: compressed outputs are
// counted and handed back).
//
// Threads: the test thread drives; the streams' threads deliver and release; the counters are atomics.
#pragma once

#include <atomic>

#include "Node/Capture/Camera.h"
#include "Node/Streamer/Streamer.h"

namespace capturetest
{

// PreviewSetUp is the one thing a derived camera has to supply; the constructors are inherited.
// Both streams are configured with static Device callbacks that take this object as their context,
// so the camera must stay alive while either stream can still deliver or release.
class StreamCamera : public Camera
{
public:
    using Camera::Camera;

    // The preview stream's format and parameters for the client's request.
    virtual void PreviewSetUp(const PREVIEW_STREAM_PARAMETERS* request, IMAGE_FORMAT* format,
                              CAMERA_STREAM_PARAMETERS* parameters) = 0;

    // The configuration holds pointers to m_streamFormat and m_streamParameters, not to locals, so
    // those addresses stay valid after the call returns. m_previewStream is dereferenced without a
    // test and must exist beforehand. The result is whatever the stream's own Init reports.
    bool InitStream(const PREVIEW_STREAM_PARAMETERS* request, uint32_t) override
    {
        // A refusal comes before PreviewSetUp, so neither the stored format nor the stream is
        // touched.
        if (refuseInit)
            return false;
        PreviewSetUp(request, &m_streamFormat, &m_streamParameters);
        MT_STREAM_CONFIGURATION c{CAPTURE_DEVICE_TYPE__CAMERA,
                                  m_globalDeviceID,
                                  &m_streamFormat,
                                  &m_streamParameters,
                                  1000000,
                                  &Device::_ReleaseCaptureBuffer_PreviewStream,
                                  this,
                                  &Device::_DeliverPreviewStreamOutput,
                                  this,
                                  nullptr,
                                  nullptr,
                                  8,
                                  4,
                                  2,
                                  0};
        m_previewPeriod = 0;
        m_previewTolerance = 0;
        return m_previewStream->Init(&c);
    }
    void DeliverPreviewStreamOutput(FRAME_DESC* output) override
    {
        // The output is only counted and goes straight back. With four outputs in the stream,
        // keeping them would soon leave the workers none to fill.
        previewOutputs.fetch_add(1);
        ReleasePreviewStreamOutputBuffer(output);
    }

    // Copies the caller's format and parameters into members, because the configuration points at
    // them and the arguments may be temporaries. On failure it returns false with m_compressionOn
    // and m_recordingOn as they were; after a failed Init the created stream remains in
    // m_compressionStream.
    bool OpenCompression(const IMAGE_FORMAT& format, const CAMERA_STREAM_PARAMETERS& parameters, uint32_t flags = 0)
    {
        m_compressionStream = g_Streamer.CreateStream(CAPTURE_DEVICE_TYPE__CAMERA);
        if (!m_compressionStream)
            return false;
        m_compressionFormat = format;
        m_compressionParameters = parameters;
        MT_STREAM_CONFIGURATION c{CAPTURE_DEVICE_TYPE__CAMERA,
                                  m_globalDeviceID,
                                  &m_compressionFormat,
                                  &m_compressionParameters,
                                  1000000,
                                  &Device::_ReleaseCaptureBufferCallback_Compression,
                                  this,
                                  &Device::_DeliverCompressedStorageStreamOutput,
                                  this,
                                  nullptr,
                                  nullptr,
                                  8,
                                  4,
                                  2,
                                  flags};
        if (!m_compressionStream->Init(&c))
            return false;
        // The release callback and its context are read from the configuration after Init and
        // stored before the two flags go up, because DeliverCompressedStorageStreamOutput calls
        // through the pointer without a null test.
        m_compressionRelease = c.OutputRelease;
        m_compressionReleaseContext = c.OutputReleaseContext;
        m_compressionOn = true;
        m_recordingOn = true;
        return true;
    }
    void DeliverCompressedStorageStreamOutput(FRAME_DESC* output) override
    {
        // An output of size zero is left out of the count but is still handed back below, so
        // compressedOutputs can be lower than the number of deliveries.
        if (output->frameSize)
            compressedOutputs.fetch_add(1);
        m_compressionRelease(m_compressionReleaseContext, output);
    }
    // Clears the recording flag and nothing else; m_compressionOn and the compression stream stay
    // as they are.
    void FinishRecord() override { m_recordingOn = false; }

    bool HasPreviewStream() const { return m_previewStream != nullptr; }
    bool HasCompressionStream() const { return m_compressionStream != nullptr; }
    uint64_t PreviewFrames() const { return m_previewFrames.load(); }
    uint64_t CompressionDrops() const { return m_compressionDrops.load(); }
    uint64_t FramesDelivered() const { return m_framesDelivered.load(); }

    // A plain bool, unlike the counters, so a test should set it before the preview is opened.
    bool refuseInit = false;
    std::atomic<uint64_t> previewOutputs{0};
    std::atomic<uint64_t> compressedOutputs{0};

private:
    IMAGE_FORMAT m_streamFormat{};
    CAMERA_STREAM_PARAMETERS m_streamParameters{};
    IMAGE_FORMAT m_compressionFormat{};
    CAMERA_STREAM_PARAMETERS m_compressionParameters{};
    STREAM_FRAME_CALLBACK m_compressionRelease = nullptr;
    void* m_compressionReleaseContext = nullptr;
};

}  // namespace capturetest
