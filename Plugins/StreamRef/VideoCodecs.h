// H.264/H.265 encoding and decoding with libavcodec (the libx264/libx265 encoders, FFmpeg's
// decoders). Library errors become a false result with the reason.
//
// Threads: an object belongs to one stream and is used by one thread at a time; the encoder
// libraries run threads of their own inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "NalUnits.h"
#include "PixelStages.h"
#include "StreamPlan.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

class VideoEncoder
{
public:
    VideoEncoder() = default;
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // Opens the encoder for the plan (output size, level, bit rate) and writes its parameter sets.
    bool Open(const StreamPlan& plan, COMPRESSION_CODEC_INFO* info, std::string* error);
    void Close();
    bool IsOpen() const { return m_context != nullptr; }

    // Planes of the next picture to send (written by the caller, then SendPicture).
    bool PrepareInput(Yuv420Planes* planes, std::string* error);
    bool SendPicture(int64_t sequence, std::string* error);
    // No more pictures: the encoder gives out what it holds, then ends.
    bool SendEnd(std::string* error);

    enum class Receive
    {
        Packet,
        NeedInput,
        End,
        Error
    };
    // The next packet (Annex B) and the sequence number of the picture it codes; valid until the
    // next call.
    Receive ReceivePacket(const uint8_t** data, size_t* size, int64_t* sequence, std::string* error);

private:
    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
};

class VideoDecoder
{
public:
    VideoDecoder() = default;
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // Opens the decoder with the parameter sets of the plan's codec information.
    bool Open(const StreamPlan& plan, std::string* error);
    void Close();

    // Decodes one stored sample and returns the picture that it codes, at once: samples go in in
    // decoding order and every call answers with its own picture, marked full range where the
    // stream says it is. Planes stay valid until the next call.
    bool Decode(const uint8_t* sample, size_t size, SourcePlanes* planes, std::string* error);

private:
    bool SendAndCollect(const uint8_t* data, size_t size, int64_t sequence, int64_t wanted, bool* found,
                        std::string* error);
    bool Replay(int64_t wanted, bool* found, std::string* error);

    struct StoredUnit
    {
        size_t offset;
        size_t size;
        int64_t sequence;
    };

    StreamPlan m_plan{};
    VideoCodec m_codec = VideoCodec::H264;
    AVCodecContext* m_context = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_received = nullptr;
    AVFrame* m_picture = nullptr;  // the picture handed out last
    int64_t m_nextSequence = 0;
    // Samples since the last key picture (Annex B), to rebuild the references after a drain.
    std::vector<uint8_t> m_groupBytes;
    std::vector<StoredUnit> m_groupUnits;
    std::vector<uint8_t> m_sample;
};
