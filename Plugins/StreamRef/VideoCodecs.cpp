#include "VideoCodecs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "Common/CompressionPacing.h"
#include "sysport/sysport.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_read_range(void* address, long size);
#endif

namespace
{

// One fixed setting per quality level (0 Low, 1 Medium, 2 High): preset and constant quantiser. A
// recording is encoded at the camera's rate, so every level takes the encoder's fastest preset and
// the levels differ in quality only: a higher level costs disk space, not frames.
// A constant quantiser for every picture (key, P and B alike: ipratio and pbratio 1) gives a level one
// picture quality whatever the camera's rate and the way its encoder runs: the libraries' constant
// rate factor weighs a picture by its frame time and its look-ahead, and refines a stream over its
// first pictures. The quantisers put both codecs' levels at the same PSNR on the reference scene:
// Low about 32 dB, Medium about 36, High about 40 (docs/stream-plugin.md).
struct EncoderSetting
{
    const char* preset;
    int quantiser;
};
constexpr EncoderSetting H264_SETTINGS[3] = {{"ultrafast", 29}, {"ultrafast", 25}, {"ultrafast", 21}};
constexpr EncoderSetting H265_SETTINGS[3] = {{"ultrafast", 31}, {"ultrafast", 26}, {"ultrafast", 21}};

// Closed groups of 10 pictures, no extra key frames at scene cuts, parameter sets only in the global
// header; B-frames, look-ahead and threading follow the frame rate (ParamsFor). Timestamps are the
// pictures' sequence numbers: constant frame rate, so libx264 keeps no picture back to time it.
constexpr const char* H264_PARAMS =
    "keyint=10:min-keyint=10:scenecut=0:open-gop=0:b-adapt=0:b-pyramid=none:force-cfr=1";
constexpr const char* H265_PARAMS =
    "keyint=10:min-keyint=10:scenecut=0:open-gop=0:b-adapt=0:b-pyramid=0:repeat-headers=0:info=0:log-level=error:"
    "frame-threads=1";

// The library options for the pacing and the level. libx264 runs the frame threads it chooses for the
// processors of the node's affinity mask (as OS_GetCPUCount counts them), or codes each picture in
// slices side by side; libx265 codes one picture at a time, its rows side by side on a pool of that
// many threads. Without the library's pipeline neither looks ahead. `quantiser` 0 leaves the rate to
// a bit rate.
std::string ParamsFor(VideoCodec codec, const CompressionPacing& pacing, uint32_t cpuCount, int quantiser)
{
    std::string params = codec == VideoCodec::H264 ? H264_PARAMS : H265_PARAMS;
    params += ":bframes=" + std::to_string(pacing.bFrames);
    if (codec == VideoCodec::H265)
        params += ":pools=" + std::to_string(cpuCount);
    if (!pacing.libraryPipeline)
        params += codec == VideoCodec::H264 ? ":sliced-threads=1:sync-lookahead=0:rc-lookahead=0" : ":rc-lookahead=0";
    if (quantiser != 0)
        params += ":qp=" + std::to_string(quantiser) + ":ipratio=1:pbratio=1";
    return params;
}

constexpr int DEFAULT_FRAME_RATE = 30;
constexpr int MAX_FRAME_RATE = 100000;

std::string AvError(const char* what, int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return std::string(what) + ": " + text;
}

VideoCodec CodecOf(uint8_t type)
{
    return type == STREAM_OUTPUT_H265 ? VideoCodec::H265 : VideoCodec::H264;
}

void QuietLibraryLog()
{
    // The libraries' own messages go to stderr; errors reach the node through the results instead.
    av_log_set_level(AV_LOG_QUIET);
}

}  // namespace

VideoEncoder::~VideoEncoder()
{
    Close();
}

void VideoEncoder::Close()
{
    avcodec_free_context(&m_context);
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
}

bool VideoEncoder::Open(const StreamPlan& plan, COMPRESSION_CODEC_INFO* info, std::string* error)
{
    Close();
    QuietLibraryLog();
    const VideoCodec codec = CodecOf(plan.outputType);
    const char* name = codec == VideoCodec::H264 ? "libx264" : "libx265";
    const AVCodec* encoder = avcodec_find_encoder_by_name(name);
    if (!encoder)
    {
        *error = std::string("encoder ") + name + " is not available";
        return false;
    }
    m_context = avcodec_alloc_context3(encoder);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_context || !m_frame || !m_packet)
    {
        *error = "out of memory";
        Close();
        return false;
    }
    const float rate = plan.format.FrameRate;
    const int frameRate = std::isfinite(rate) && rate >= 1.0f && rate <= MAX_FRAME_RATE
                              ? static_cast<int>(std::lround(rate))
                              : DEFAULT_FRAME_RATE;
    m_context->width = static_cast<int>(plan.outWidth);
    m_context->height = static_cast<int>(plan.outHeight);
    m_context->pix_fmt = AV_PIX_FMT_YUV420P;
    // The pictures are BT.601 video range (VideoRange.h), and the stream says so: a reader that
    // assumed another matrix for a large picture would shift its colours.
    m_context->color_range = AVCOL_RANGE_MPEG;
    m_context->colorspace = AVCOL_SPC_SMPTE170M;
    m_context->time_base = AVRational{1, frameRate};
    m_context->framerate = AVRational{frameRate, 1};
    m_context->gop_size = 10;
    // The encoder keeps back a quarter of a second of pictures at most: at low rates it gives out
    // each picture before it takes the next.
    // The processors the node's estimate and benchmark count decide the way too.
    const uint32_t cpuCount = std::max<uint32_t>(OS_GetCPUCount(), 1);
    const CompressionPacing pacing = GetCompressionPacing(plan.outputType, rate, cpuCount);
    m_context->max_b_frames = static_cast<int>(pacing.bFrames);
    m_context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER | AV_CODEC_FLAG_CLOSED_GOP;
    const EncoderSetting& setting = (codec == VideoCodec::H264 ? H264_SETTINGS : H265_SETTINGS)[plan.videoLevel];
    av_opt_set(m_context->priv_data, "preset", setting.preset, 0);
    if (plan.bitRate != 0)
        m_context->bit_rate = plan.bitRate;
    av_opt_set(m_context->priv_data, codec == VideoCodec::H264 ? "x264-params" : "x265-params",
               ParamsFor(codec, pacing, cpuCount, plan.bitRate != 0 ? 0 : setting.quantiser).c_str(), 0);
    const int opened = avcodec_open2(m_context, encoder, nullptr);
    if (opened < 0)
    {
        *error = AvError("opening the encoder failed", opened);
        Close();
        return false;
    }
    if (!ExtractParameterSets(codec, m_context->extradata, static_cast<size_t>(m_context->extradata_size), info))
    {
        *error = "the encoder's parameter sets are missing or too long";
        Close();
        return false;
    }
    m_frame->format = AV_PIX_FMT_YUV420P;
    m_frame->width = m_context->width;
    m_frame->height = m_context->height;
    m_frame->color_range = AVCOL_RANGE_MPEG;
    m_frame->colorspace = AVCOL_SPC_SMPTE170M;
    const int allocated = av_frame_get_buffer(m_frame, 0);
    if (allocated < 0)
    {
        *error = AvError("allocating the picture failed", allocated);
        Close();
        return false;
    }
    return true;
}

bool VideoEncoder::PrepareInput(Yuv420Planes* planes, std::string* error)
{
    // The encoder may still hold the last picture: a new buffer is taken only then.
    const int writable = av_frame_make_writable(m_frame);
    if (writable < 0)
    {
        *error = AvError("no writable picture", writable);
        return false;
    }
    for (int p = 0; p < 3; ++p)
    {
        planes->data[p] = m_frame->data[p];
        planes->stride[p] = static_cast<size_t>(m_frame->linesize[p]);
    }
    return true;
}

bool VideoEncoder::SendPicture(int64_t sequence, std::string* error)
{
    m_frame->pts = sequence;
#if defined(__SANITIZE_THREAD__)
    // The encoder library copies the picture on this thread unseen by ThreadSanitizer (its code is
    // not instrumented, and the calls libx265 makes are skipped: tsan.supp): the read is told here,
    // so that a write of ours to the picture that is not ordered before the send is still reported.
    for (int p = 0; p < 3; ++p)
    {
        const int rows = p == 0 ? m_frame->height : (m_frame->height + 1) / 2;
        __tsan_read_range(m_frame->data[p], static_cast<long>(m_frame->linesize[p]) * rows);
    }
#endif
    const int sent = avcodec_send_frame(m_context, m_frame);
    if (sent < 0)
    {
        *error = AvError("encoding failed", sent);
        return false;
    }
    return true;
}

bool VideoEncoder::SendEnd(std::string* error)
{
    const int sent = avcodec_send_frame(m_context, nullptr);
    if (sent < 0 && sent != AVERROR_EOF)
    {
        *error = AvError("ending the stream failed", sent);
        return false;
    }
    return true;
}

VideoEncoder::Receive VideoEncoder::ReceivePacket(const uint8_t** data, size_t* size, int64_t* sequence,
                                                  std::string* error)
{
    av_packet_unref(m_packet);
    const int received = avcodec_receive_packet(m_context, m_packet);
    if (received == AVERROR(EAGAIN))
        return Receive::NeedInput;
    if (received == AVERROR_EOF)
        return Receive::End;
    if (received < 0)
    {
        *error = AvError("encoding failed", received);
        return Receive::Error;
    }
    *data = m_packet->data;
    *size = static_cast<size_t>(m_packet->size);
    *sequence = m_packet->pts;
    return Receive::Packet;
}

VideoDecoder::~VideoDecoder()
{
    Close();
}

void VideoDecoder::Close()
{
    avcodec_free_context(&m_context);
    av_packet_free(&m_packet);
    av_frame_free(&m_received);
    av_frame_free(&m_picture);
    m_groupBytes.clear();
    m_groupUnits.clear();
    m_nextSequence = 0;
}

bool VideoDecoder::Open(const StreamPlan& plan, std::string* error)
{
    Close();
    QuietLibraryLog();
    m_plan = plan;
    m_codec = CodecOf(plan.format.Compression);
    const AVCodec* decoder = avcodec_find_decoder(m_codec == VideoCodec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    if (!decoder)
    {
        *error = "decoder is not available";
        return false;
    }
    std::vector<uint8_t> header;
    if (!ParameterSetsToAnnexB(plan.params.CodecInfo, &header) || plan.params.CodecInfo.SPSLength == 0)
    {
        *error = "the codec information holds no valid parameter sets";
        return false;
    }
    m_context = avcodec_alloc_context3(decoder);
    m_packet = av_packet_alloc();
    m_received = av_frame_alloc();
    m_picture = av_frame_alloc();
    if (!m_context || !m_packet || !m_received || !m_picture)
    {
        *error = "out of memory";
        Close();
        return false;
    }
    m_context->extradata = static_cast<uint8_t*>(av_mallocz(header.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!m_context->extradata)
    {
        *error = "out of memory";
        Close();
        return false;
    }
    std::memcpy(m_context->extradata, header.data(), header.size());
    m_context->extradata_size = static_cast<int>(header.size());
    // One thread: frame threads would add their own delay.
    m_context->thread_count = 1;
    const int opened = avcodec_open2(m_context, decoder, nullptr);
    if (opened < 0)
    {
        *error = AvError("opening the decoder failed", opened);
        Close();
        return false;
    }
    return true;
}

bool VideoDecoder::SendAndCollect(const uint8_t* data, size_t size, int64_t sequence, int64_t wanted, bool* found,
                                  std::string* error)
{
    m_packet->data = const_cast<uint8_t*>(data);
    m_packet->size = static_cast<int>(size);
    m_packet->pts = m_packet->dts = sequence;
    const int sent = avcodec_send_packet(m_context, data ? m_packet : nullptr);
    if (sent < 0 && sent != AVERROR_EOF)
    {
        *error = AvError("decoding failed", sent);
        return false;
    }
    for (;;)
    {
        const int received = avcodec_receive_frame(m_context, m_received);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            return true;
        if (received < 0)
        {
            *error = AvError("decoding failed", received);
            return false;
        }
        // Pictures of earlier samples were handed out when their sample came: only this one counts.
        if (m_received->pts == wanted && !*found)
        {
            av_frame_unref(m_picture);
            av_frame_move_ref(m_picture, m_received);
            *found = true;
        }
        else
            av_frame_unref(m_received);
    }
}

bool VideoDecoder::Replay(int64_t wanted, bool* found, std::string* error)
{
    // The decoder holds the picture back to reorder its output. Drain it, then rebuild its
    // references by decoding the group's samples again (their pictures are not handed out twice).
    if (!SendAndCollect(nullptr, 0, -1, wanted, found, error))
        return false;
    avcodec_flush_buffers(m_context);
    bool ignored = true;
    for (const StoredUnit& unit : m_groupUnits)
        if (!SendAndCollect(m_groupBytes.data() + unit.offset, unit.size, unit.sequence, -1, &ignored, error))
            return false;
    return true;
}

bool VideoDecoder::Decode(const uint8_t* sample, size_t size, SourcePlanes* planes, std::string* error)
{
    m_sample.clear();
    bool keyPicture = false;
    if (!LengthPrefixedToAnnexB(m_codec, sample, size, &m_sample, &keyPicture))
    {
        *error = "invalid NAL unit lengths in the sample";
        return false;
    }
    const int64_t sequence = m_nextSequence++;
    if (keyPicture)
    {
        m_groupBytes.clear();
        m_groupUnits.clear();
    }
    m_groupUnits.push_back(StoredUnit{m_groupBytes.size(), m_sample.size(), sequence});
    m_groupBytes.insert(m_groupBytes.end(), m_sample.begin(), m_sample.end());

    bool found = false;
    if (!SendAndCollect(m_sample.data(), m_sample.size(), sequence, sequence, &found, error))
        return false;
    if (!found && !Replay(sequence, &found, error))
        return false;
    if (!found)
    {
        *error = "the sample decoded to no picture";
        return false;
    }
    const AVPixelFormat format = static_cast<AVPixelFormat>(m_picture->format);
    if ((format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) ||
        m_picture->width != static_cast<int>(m_plan.format.Width) ||
        m_picture->height != static_cast<int>(m_plan.format.Height))
    {
        *error = "decoded picture is not 8-bit 4:2:0 of the recorded size";
        return false;
    }
    for (int p = 0; p < 3; ++p)
    {
        planes->data[p] = m_picture->data[p];
        planes->stride[p] = static_cast<size_t>(m_picture->linesize[p]);
    }
    // Recordings of earlier versions of this plugin are full range, and say so.
    planes->fullRange = format == AV_PIX_FMT_YUVJ420P || m_picture->color_range == AVCOL_RANGE_JPEG;
    return true;
}
