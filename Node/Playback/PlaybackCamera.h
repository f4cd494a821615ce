// PlaybackCamera: playback of one recorded camera. Its display stream runs synchronously on the
// device thread and turns recorded frames into what the client asked for (region, scale, the
// client's 24 bytes). A recorded format the stream plugin refuses is played as the placeholder
// picture, with the frames' numbers and timestamps. Threads and locks: see PlaybackDevice.
#pragma once

#include <cstdint>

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

    // Display-stream parameters for the recorded format and the client's parameters.
    static void FixupStreamParameters(const IMAGE_FORMAT& recorded, uint32_t number,
                                      const PREVIEW_STREAM_PARAMETERS* parameters, CAMERA_STREAM_PARAMETERS* out,
                                      PerformanceEstimate estimate);
    static float StreamerEstimate(IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* parameters);

    bool IsPlaceholder() const { return m_placeholder; }

private:
    IMAGE_FORMAT m_format{};
    CAMERA_STREAM_PARAMETERS m_streamParameters{};
    uint32_t m_formatWord = 0;
    FRAME_DESC m_placeholderFrame;
    bool m_placeholder = false;
};
