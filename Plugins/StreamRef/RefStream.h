// RefStream: the plugin's Stream. It copies the format and parameters at Init and SetParameters
// (the node may rewrite its own blocks while the stream runs) and works from a checked StreamPlan.
//
// Modes: video encoders thread themselves (SelfThreadedEngine: one engine thread, the codec
// library's threads); every other stream does its work inside Process on the caller's thread
// (worker or synchronous mode), unless the test hooks force self-threading.
//
// Threads and locks: m_lock guards the plan, the stages and the codecs; Process (worker mode),
// the engine thread and SetParameters/CheckParameters take it. The engine's own lock is never
// held while m_lock is taken. DeInit stops the engine before it takes m_lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "JpegCodec.h"
#include "PixelStages.h"
#include "SelfThreadedEngine.h"
#include "StreamPlan.h"
#include "StreamPlugin.h"
#include "StreamRef.h"
#include "VideoCodecs.h"

class RefStream final : public Stream, private SelfThreadedEngine::Handler
{
public:
    RefStream();
    ~RefStream() override;

    bool IsSelfThreaded(IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* parameters) override;
    bool Init(MT_STREAM_CONFIGURATION* configuration) override;
    void DeInit() override;
    int CheckParameters(CAMERA_STREAM_PARAMETERS* parameters) override;
    bool SetParameters(CAMERA_STREAM_PARAMETERS* parameters) override;
    int GetOutputSize() override;
    int Process(FRAME_DESC* in, FRAME_DESC* out) override;
    void WaitForIdle(unsigned ms) override;
    void ReleaseOutput(FRAME_DESC* out) override;

private:
    void HandleInput(FRAME_DESC* input) override;

    bool PlanFor(const IMAGE_FORMAT& format, const CAMERA_STREAM_PARAMETERS& params, StreamPlan* plan,
                 std::string* reason) const;
    bool Configure(const StreamPlan& plan, std::string* reason);
    void WriteInitResults(CAMERA_STREAM_PARAMETERS* parameters);
    bool CheckInput(const FRAME_DESC& in, std::string* error) const;
    PicturePlanes Picture(const uint8_t* frame);
    bool ProduceOutput(const FRAME_DESC& in, FRAME_DESC* out, std::string* error);
    void EncodeVideo(FRAME_DESC* input);
    bool DeliverPackets(std::string* error);
    void EndVideoStream();
    void ApplyTestDelay();
    void ApplyTestStall();
    void ApplySlowDown(double seconds);
    void ReportFailure(const std::string& reason);
    void ReportSuccess() { m_failureReported = false; }

    std::mutex m_lock;
    std::atomic<bool> m_initialized{false};
    bool m_selfThreaded = false;
    StreamPlan m_plan{};
    REF_STREAM_TEST_HOOKS m_hooks{};
    uint32_t m_deviceNumber = 0;
    std::atomic<uint64_t> m_processCount{0};
    bool m_failureReported = false;
    std::minstd_rand m_random;

    PixelStages m_stages;
    JpegEncoder m_jpegEncoder;
    JpegDecoder m_jpegDecoder;
    VideoEncoder m_encoder;
    VideoDecoder m_decoder;
    // The picture before compression. Not zero-filled: the stages write all of it before the encoder
    // reads it, and a fill of every worker's picture at set-up cost more than the frames it served.
    std::unique_ptr<uint8_t[]> m_picture;
    size_t m_pictureBytes = 0;
    // HeldMebibytes: mapped and written, so that it is resident while the stream is initialised and
    // leaves with it at once, whatever allocator (a sanitizer's keeps freed blocks).
    class HeldMemory
    {
    public:
        ~HeldMemory() { Hold(0); }
        bool Hold(size_t bytes);

    private:
        void* m_pages = nullptr;
        size_t m_bytes = 0;
    } m_heldForTests;

    // Encoder bookkeeping (engine thread): timestamps by picture sequence, and the frame numbers of
    // the inputs in their order (output k carries the frame number of input k).
    std::vector<uint64_t> m_timestamps;
    std::vector<uint64_t> m_frameNumbers;
    uint64_t m_nextSequence = 0;
    uint64_t m_deliveredCount = 0;
    uint64_t m_inputsHandled = 0;  // engine thread; for the test hooks' stall

    SelfThreadedEngine m_engine;
};
