// PlaybackCamera: playback of one recorded camera. Its display stream runs synchronously on the
// device thread and turns recorded frames into what the client asked for (region, scale, the
// client's 24 bytes). A recorded format the stream plugin refuses is played as the placeholder
// picture, with the frames' numbers and timestamps.
//
// H.264/H.265 recordings are read a whole group of pictures (GOP) at a time and decoded through a
// second stream with one worker (the decoder), which gets the GOP's frames in decoding order and
// hands back each picture with its frame number. Pictures wait in a reorder table of two GOPs (one
// half per read descriptor) until the device thread takes them in frame-number order.
//
// Threads and locks: see PlaybackDevice. The decoder's worker writes the reorder half being decoded
// (DeliverDecompressedOutput) while the device thread waits for m_decodesPending to fall to 0; the
// decoder hands an input back only after its picture was delivered, so the device thread reads the
// table only once the worker is done with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "ImageFormat.h"
#include "Node/Playback/PlaybackDevice.h"
#include "StreamPlugin.h"

// The placeholder: a 512 x 384 colour JPEG drawn and encoded on first use; null when that failed.
struct NO_IMAGE
{
    const uint8_t* data;
    uint32_t size;
};
NO_IMAGE GetNoImage();
inline constexpr uint32_t NoImageWidth = 512;
inline constexpr uint32_t NoImageHeight = 384;

class PlaybackCamera : public PlaybackDevice
{
public:
    static constexpr uint32_t MaxScale = 16;
    // Frames are displayed no more often than this.
    static constexpr double MinimumDisplayPeriod = 1.0 / 30.0;
    // A stream must finish a frame in this fraction of the display period.
    static constexpr double PerformanceMargin = 1.2;

    // Seconds per frame of a stream configuration (0 = no estimate).
    using PerformanceEstimate = float (*)(IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* parameters);

    ~PlaybackCamera() override;

    void SendStream(FRAME_DESC* output) override;
    bool CreateStream(const PREVIEW_STREAM_PARAMETERS* parameters) override;
    bool SetStreamParameters(const PREVIEW_STREAM_PARAMETERS* parameters) override;
    uint32_t GetReadBufferSize() override;
    int ReadNextFrame() override;
    FRAME_DESC* GetReadData() override;
    void CleanupRequest() override;

    static void _DeliverDecompressedOutput(void* context, FRAME_DESC* output);
    void DeliverDecompressedOutput(FRAME_DESC* output);
    static void _ReleaseInput(void* context, FRAME_DESC* input);

    // Display-stream parameters for the recorded format and the client's parameters.
    static void FixupStreamParameters(const IMAGE_FORMAT& recorded, uint32_t number,
                                      const PREVIEW_STREAM_PARAMETERS* parameters, CAMERA_STREAM_PARAMETERS* out,
                                      PerformanceEstimate estimate);
    static float StreamerEstimate(IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* parameters);
    // The decoder's parameters of a compressed recording: the display parameters of the client's
    // request, with the decoded picture (uncompressed, 8-bit colour) as the output.
    static void FixupDecoderParameters(const IMAGE_FORMAT& recorded, uint32_t number,
                                       const PREVIEW_STREAM_PARAMETERS* parameters, CAMERA_STREAM_PARAMETERS* out,
                                       PerformanceEstimate estimate);
    // The recording reader's decode check (StorageRead::SetDecodeCheck): decodes one frame with the
    // parameter sets through a decoder of the camera stream plugin, as playback decodes, at full size.
    static STORAGE_DECODE FirstFrameDecodes(const IMAGE_FORMAT* format, const COMPRESSION_CODEC_INFO* sets,
                                            FRAME_DESC* frame, uint32_t number, char* why, size_t whySize);

    bool IsPlaceholder() const { return m_placeholder; }

private:
    bool IsCompressed() const { return m_format.Compression > STREAM_OUTPUT_JPEG; }
    bool InitCompressedStream(const PREVIEW_STREAM_PARAMETERS* parameters, MTStream* display);
    bool InitPlaceholder(const PREVIEW_STREAM_PARAMETERS* parameters, MTStream* display,
                         MT_STREAM_CONFIGURATION* configuration);
    // Points the GOP descriptors at the frames of the read descriptor's `records` in decoding order,
    // as far as the bytes read hold them; *count: the frames split. False when the recorded order
    // leaves the GOP or visits a frame twice.
    bool SplitGroup(const FRAME_DESC& read, uint32_t records, uint32_t* count);
    void DecodeGroup(uint32_t count);
    void ReleaseReorderHalf(uint32_t half);
    void DestroyDecoder();

    IMAGE_FORMAT m_format{};
    CAMERA_STREAM_PARAMETERS m_streamParameters{};
    uint32_t m_formatWord = 0;
    FRAME_DESC m_placeholderFrame;
    bool m_placeholder = false;

    // Compressed recordings.
    std::unique_ptr<MTStream> m_decoder;
    IMAGE_FORMAT m_displayFormat{};
    CAMERA_STREAM_PARAMETERS m_decoderParameters{};
    uint32_t m_groupLength = 0;               // key-frame period k
    std::vector<FRAME_DESC> m_groupFrames;    // k, in decoding order
    std::vector<FRAME_DESC*> m_reorder;       // 2k: half 0 and half 1, entry = frame number mod k
    std::vector<uint32_t> m_groupSizes;       // k, display order
    std::vector<uint64_t> m_groupTimestamps;  // k
    std::vector<int32_t> m_groupDistances;    // k
    std::vector<uint8_t> m_groupVisited;      // k
    bool m_groupPending[2] = {false, false};
    uint32_t m_decodeHalf = 0;                      // the half the decoder fills
    uint64_t m_readerFrame = StorageRead::NoFrame;  // the frame the reader delivered last
    std::atomic<uint32_t> m_decodesPending{0};
    OS_HANDLE m_decodeDone = nullptr;
};
