/*
 * Turns the frames of one recorded camera into packets in the form the client asked for.
 * CreateStream takes the recorded format from the device metadata and sets up a display stream
 * alone, a decoder in front of a display stream, or a pass-through stream for the placeholder
 * picture. During play, ReadNextFrame starts a read, GetReadData waits for it and returns the
 * recorded frame or decoded picture, and SendStream packs what the display stream made of it. A
 * null m_decoder selects the plain reading path, and m_placeholder selects what is sent.
 * GetReadData relies on m_current and m_readerFrame as the preceding ReadNextFrame left them.
 */
#include "Node/Playback/PlaybackCamera.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Notify.h"
#include "Node/Streamer/Streamer.h"
#include "PixelFormat.h"

namespace
{

constexpr uint32_t DebugPlayback = 4;
// Byte offset of the recorded IMAGE_FORMAT within the device metadata. Metadata shorter than this
// plus the format must not be read: GetReadBufferSize then assumes a period of 1, and CreateStream
// fails.
constexpr uint32_t CameraTailOffset = 332;
// Top bit of the first 16-bit word of IMAGE_FORMAT::WhiteBalance. When it is set, the lower 15
// bits are the colour temperature and the next two bytes are the red and blue gains.
constexpr uint16_t WhiteBalanceValid = 0x8000;
// The decoder's pictures: 8-bit YUV420P, 12 stored bits per pixel.
constexpr uint32_t DecodedPixelSize = 12;
// Bounds one sleep in DecodeGroup, not the whole wait. The loop there tests m_decodesPending again
// after each wake-up, so neither a timeout nor an event left set from earlier can end the wait too
// soon.
constexpr uint32_t DecodeWaitMilliseconds = 100;

bool IsPowerOfTwo(uint32_t value)
{
    // value & (value - 1) clears the lowest set bit, so a single-bit value leaves nothing: 8 & 7
    // is 0, but 6 & 5 is 4. Zero would pass that test too and is excluded first.
    return value != 0 && (value & (value - 1)) == 0;
}

// Largest power of two not above value (value >= 1).
uint32_t PowerOfTwoBelow(uint32_t value)
{
    // For 12 this steps through 1, 2, 4 and 8 and stops because 16 is above 12. The caller clamps
    // values above MaxScale beforehand, so the doubling cannot overflow here.
    uint32_t power = 1;
    while (power * 2 <= value)
        power *= 2;
    return power;
}

// The inverse of the writer's white-balance byte: 127 is 1.0, positive bytes scale down, negative up.
float WhiteBalanceFactor(int8_t byte)
{
    // Examples: 64 gives 64 / 127 = 0.50, and -64 gives -127 / -64 = 1.98. Zero takes the first
    // branch, which avoids a division by zero and yields a gain of 0.
    return byte >= 0 ? static_cast<float>(byte) / 127.0f : -127.0f / static_cast<float>(byte);
}

}  // namespace

// The order matters. The decoder goes first, because its callbacks use this object and its
// pictures sit in the reorder table. The display stream may go only when no packet refers to its
// outputs any more. The event goes last, since _ReleaseInput sets it from the decoder's side.
PlaybackCamera::~PlaybackCamera()
{
    DestroyDecoder();
    if (m_displayStream)
    {
        if (WaitForPacketsInFlight())
            MTStream::Destroy(m_displayStream);
        else
            (void)m_displayStream.release();  // kept: packets never sent back still point into its outputs
    }
    if (m_decodeDone)
        OS_DestroyEvent(m_decodeDone);
}

void PlaybackCamera::DestroyDecoder()
{
    if (!m_decoder)
        return;
    // The pictures in the reorder table belong to the decoder, so they are handed back while it
    // still exists.
    CleanupRequest();
    MTStream::Destroy(m_decoder);
}

// Room for one whole group: the header's frame size times the key-frame period. The format is read
// from the metadata rather than from m_format, so the result does not depend on CreateStream
// having run.
uint32_t PlaybackCamera::GetReadBufferSize()
{
    const DEVICE_METADATA_HEADER& header = m_reader.GetHeader();
    IMAGE_FORMAT format{};
    if (m_metadata && m_metadata->size >= CameraTailOffset + sizeof(IMAGE_FORMAT))
        std::memcpy(&format, m_metadata->data + CameraTailOffset, sizeof(format));
    // A period of 0, also the result of metadata too short to hold a format, counts as 1.
    const uint64_t period = format.KeyFramePeriod ? format.KeyFramePeriod : 1;
    // Multiplied in 64 bits so that an overflow is seen: 3,000,000 bytes times 30 is 90,000,000
    // and fits, while 200,000,000 times 30 is 6,000,000,000, above UINT32_MAX, and returns 0.
    const uint64_t bytes = uint64_t(header.FrameSize) * period;
    return bytes > UINT32_MAX ? 0 : static_cast<uint32_t>(bytes);
}

float PlaybackCamera::StreamerEstimate(IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* parameters)
{
    return g_Streamer.GetStreamPerformance(CAPTURE_DEVICE_TYPE__CAMERA, format, parameters, 1, nullptr);
}

// Works in three steps: clamp the region to the recorded picture, take over the recorded white
// balance, then choose debayer quality and scale so that the stream keeps up with the display
// period. estimate may be null, in which case the requested scale is kept once it is made valid.
void PlaybackCamera::FixupStreamParameters(const IMAGE_FORMAT& recorded, uint32_t number,
                                           const PREVIEW_STREAM_PARAMETERS* parameters, CAMERA_STREAM_PARAMETERS* out,
                                           PerformanceEstimate estimate)
{
    const uint32_t W = recorded.Width, H = recorded.Height;
    // Copies: std::min takes references, which must not bind the packed record's fields.
    const uint32_t width = parameters->regionWidth, height = parameters->regionHeight;
    const uint32_t left = parameters->regionLeft, top = parameters->regionTop;
    // A size of 0 means the full picture. The sizes are clamped before the offsets, so W -
    // RegionWidth cannot wrap below zero. With a 1920-wide recording, a region 1000 wide at left
    // 1500 is moved to left 920.
    out->RegionWidth = width == 0 ? W : std::min(width, W);
    out->RegionHeight = height == 0 ? H : std::min(height, H);
    out->RegionLeft = std::min(left, W - out->RegionWidth);
    out->RegionTop = std::min(top, H - out->RegionHeight);
    std::memcpy(out->ClientBytes, parameters->clientBytes, sizeof(out->ClientBytes));
    out->CompressionStream = 0;
    out->PreviewStream = 1;

    out->DebayerQuality = 1;
    out->ColorTemperature = 0;
    out->RedGain = 1.0f;
    out->BlueGain = 1.0f;
    uint16_t balance = 0;
    std::memcpy(&balance, recorded.WhiteBalance, sizeof(balance));
    // Example: the word 0x95E0 has the valid bit set and leaves 0x15E0, a colour temperature of
    // 5600. Without the bit, the neutral values set above stay.
    if (balance & WhiteBalanceValid)
    {
        out->ColorTemperature = balance & ~WhiteBalanceValid;
        out->RedGain = WhiteBalanceFactor(static_cast<int8_t>(recorded.WhiteBalance[2]));
        out->BlueGain = WhiteBalanceFactor(static_cast<int8_t>(recorded.WhiteBalance[3]));
    }

    uint32_t scale = 1;
    float seconds = 0.0f;
    // JPEG recordings skip all of this: they keep scale 1 and no performance is estimated for
    // them.
    if (recorded.Compression != STREAM_OUTPUT_JPEG)
    {
        scale = parameters->scale;
        if (!IsPowerOfTwo(scale) || scale > MaxScale)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Unsupported scale requested (%u)", number, scale);
            // An invalid scale is corrected rather than refused: 0 becomes 1, 12 becomes 8, and 20
            // or 32 becomes 16.
            scale = scale == 0 ? 1 : scale > MaxScale ? MaxScale : PowerOfTwoBelow(scale);
        }
        // The time available per displayed frame: 40 ms at 25 frames per second, and 33.3 ms for
        // anything recorded faster than 30.
        const double period = recorded.FrameRate > 30.0f ? MinimumDisplayPeriod : 1.0 / recorded.FrameRate;
        out->OutputWidth = out->RegionWidth / scale;
        out->OutputHeight = out->RegionHeight / scale;
        // The estimate takes a non-const pointer, so it gets a copy and the caller's record stays
        // untouched.
        IMAGE_FORMAT format = recorded;
        seconds = estimate ? estimate(&format, out) : 0.0f;
        // Too slow when the estimate plus its margin fills the period: at 25 frames per second, 34
        // ms * 1.2 = 40.8 ms is too long. With a null estimate, seconds is 0 and a positive period
        // skips this block, which matters because the loop inside calls estimate without a check.
        if (seconds * PerformanceMargin >= period)
        {
            // Debayer quality is given up before resolution: the first pass of the loop measures
            // the lower quality at the unchanged scale, and the scale doubles only if that is
            // still too slow. If 50 ms at scale 1 becomes 20 ms at scale 2, the loop ends there,
            // since 24 ms is below 40 ms.
            out->DebayerQuality = 0;
            for (;;)
            {
                seconds = estimate(&format, out);
                if (period > seconds * PerformanceMargin)
                    break;
                Log(LOG_LEVEL_ERROR, "Camera %u: Streaming performance is too low (%f s, scale = %u)", number, seconds,
                    scale);
                // At MaxScale nothing is left to reduce, so the stream is used although the
                // estimate says it is too slow.
                if (scale > MaxScale - 1)
                    break;
                scale *= 2;
                out->OutputWidth = out->RegionWidth / scale;
                out->OutputHeight = out->RegionHeight / scale;
            }
        }
    }
    // Set again for every path, because JPEG recordings have not had their output size set yet.
    // The division rounds down: 1001 / 2 gives 500.
    out->OutputWidth = out->RegionWidth / scale;
    out->OutputHeight = out->RegionHeight / scale;
    if (g_Config.IsDebugOption(DebugPlayback))
    {
        const uint32_t pixelFormat = recorded.PixelFormat;
        const bool bayer = PixelFormatIsBayer(pixelFormat);
        Log(LOG_LEVEL_INFO, "Camera %u: Requested stream %u x %u x %u  %s %s  Scale = %u, Frame process time = %.1f ms",
            number, W, H, recorded.Bits,
            pixelFormat == PIXEL_FORMAT_MONO ? "Mono"
            : bayer                          ? "Bayer"
                                             : "RGB/YUV",
            bayer ? (out->DebayerQuality ? "DeBayer HQ" : "DeBayer LQ") : "", scale, seconds * 1000.0);
    }
}

void PlaybackCamera::FixupDecoderParameters(const IMAGE_FORMAT& recorded, uint32_t number,
                                            const PREVIEW_STREAM_PARAMETERS* parameters, CAMERA_STREAM_PARAMETERS* out,
                                            PerformanceEstimate estimate)
{
    FixupStreamParameters(recorded, number, parameters, out, estimate);
    // Replaces just the first four client bytes, which select the output form; the remaining bytes
    // stay as the client sent them. InitCompressedStream gives the client's own bytes to the
    // display stream instead.
    const uint8_t uncompressedColour8[4] = {STREAM_CLIENT_OUTPUT_PICTURE, 0, 1, STREAM_CLIENT_OUTPUT_BITS};
    std::memcpy(out->ClientBytes, uncompressedColour8, sizeof(uncompressedColour8));
}

// Tells "cannot be tested" from "does not decode": without a plugin, an accepted format or a
// stream the answer is UNKNOWN. Once a decoder exists, the answer is FAILS or DECODES, and why is
// filled in just for FAILS.
STORAGE_DECODE PlaybackCamera::FirstFrameDecodes(const IMAGE_FORMAT* format, const COMPRESSION_CODEC_INFO* sets,
                                                 FRAME_DESC* frame, uint32_t number, char* why, size_t whySize)
{
    if (!g_Streamer.IsPluginLoaded(CAPTURE_DEVICE_TYPE__CAMERA))
        return STORAGE_DECODE__UNKNOWN;
    IMAGE_FORMAT recorded = *format;
    // All region fields are zero, which FixupStreamParameters reads as the full picture. With
    // scale 1 and no estimate, nothing reduces the size.
    PREVIEW_STREAM_PARAMETERS whole{};
    whole.scale = 1;
    CAMERA_STREAM_PARAMETERS parameters{};
    FixupDecoderParameters(recorded, number, &whole, &parameters, nullptr);
    parameters.CodecInfo = *sets;
    // A stream the plugin does not take at all tells nothing of the sets.
    if (!g_Streamer.CheckParameters(CAPTURE_DEVICE_TYPE__CAMERA, &recorded, &parameters))
        return STORAGE_DECODE__UNKNOWN;
    std::unique_ptr<MTStream> decoder = g_Streamer.CreateStream(CAPTURE_DEVICE_TYPE__CAMERA);
    if (!decoder)
        return STORAGE_DECODE__UNKNOWN;
    // No callbacks are given, so Process hands its picture back through the output argument, and
    // one output is enough for the single frame.
    MT_STREAM_CONFIGURATION configuration{CAPTURE_DEVICE_TYPE__CAMERA,
                                          number,
                                          &recorded,
                                          &parameters,
                                          0,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          0,
                                          1,
                                          0,
                                          MT_STREAM_NEVER_WAIT};
    // Starts as a failure, so that DECODES needs both a successful Init and an actual picture from
    // Process.
    STORAGE_DECODE result = STORAGE_DECODE__FAILS;
    FRAME_DESC* output = nullptr;
    if (!decoder->Init(&configuration))
        std::snprintf(why, whySize, "the decoder does not open with them");
    else if (!decoder->Process(frame, &output) || !output)
        std::snprintf(why, whySize, "the decoder gives no picture of it");
    else
        result = STORAGE_DECODE__DECODES;
    // The picture belongs to the decoder and must go back before the decoder is destroyed.
    if (output)
        decoder->ReleaseOutput(output);
    MTStream::Destroy(decoder);
    return result;
}

bool PlaybackCamera::CreateStream(const PREVIEW_STREAM_PARAMETERS* parameters)
{
    if (!m_metadata || m_metadata->size < CameraTailOffset + sizeof(IMAGE_FORMAT))
        return false;
    std::memcpy(&m_format, m_metadata->data + CameraTailOffset, sizeof(m_format));
    // Held in a local until initialization succeeds, so a failed attempt leaves m_displayStream as
    // it was.
    std::unique_ptr<MTStream> stream = g_Streamer.CreateStream(m_type);
    if (!stream)
        return false;
    // The first four client bytes are kept apart from the stream parameters, because
    // InitPlaceholder overwrites those while SendStream still needs the client's word for the
    // packet header.
    std::memcpy(&m_formatWord, parameters->clientBytes, sizeof(m_formatWord));
    if (IsCompressed())
    {
        if (!InitCompressedStream(parameters, stream.get()))
            return false;
        m_displayStream = std::move(stream);
        return true;
    }
    FixupStreamParameters(m_format, m_number, parameters, &m_streamParameters, StreamerEstimate);
    MT_STREAM_CONFIGURATION configuration{m_type,
                                          m_number,
                                          &m_format,
                                          &m_streamParameters,
                                          m_reader.GetHeader().TicksPerSecond,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          0,
                                          DisplayOutputs,
                                          0,
                                          MT_STREAM_NEVER_WAIT};
    // A refused format gets a second try on the same stream object: InitPlaceholder rewrites the
    // configuration and calls Init again. The request fails only if that is refused as well.
    if (!stream->Init(&configuration) && !InitPlaceholder(parameters, stream.get(), &configuration))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Failed to initialize playback stream", m_number);
        return false;
    }
    m_displayStream = std::move(stream);
    // Without a decoder, frames are read one at a time, not in groups.
    m_reader.SetKeyFramePeriod(1);
    return true;
}

bool PlaybackCamera::InitPlaceholder(const PREVIEW_STREAM_PARAMETERS* parameters, MTStream* display,
                                     MT_STREAM_CONFIGURATION* configuration)
{
    // The placeholder stream passes the recorded bytes through as if they were JPEG: only the
    // frames' numbers and timestamps are used, the client gets the placeholder picture.
    m_format.Compression = STREAM_OUTPUT_JPEG;
    m_format.KeyFramePeriod = 1;
    m_format.Quality = 1;
    m_format.BitDepth = 8;
    // m_format already says JPEG here, so the scale stays 1 and the null estimate is never called.
    FixupStreamParameters(m_format, m_number, parameters, &m_streamParameters, nullptr);
    // Whatever the client's bytes were (often the cause of the refusal), the pass-through stream gets
    // bytes the plugin accepts; the packets' format word still comes from the client's bytes.
    const uint8_t passThroughJpeg[4] = {STREAM_OUTPUT_JPEG, 0, 0, STREAM_CLIENT_OUTPUT_BITS};
    std::memcpy(m_streamParameters.ClientBytes, passThroughJpeg, sizeof(passThroughJpeg));
    m_placeholder = true;
    // For a compressed recording the configuration arrives pointing at m_displayFormat, which
    // describes decoded pictures. The pass-through stream receives recorded bytes, so it must
    // point at m_format.
    configuration->Format = &m_format;
    configuration->Parameters = &m_streamParameters;
    configuration->Workers = 0;
    const NO_IMAGE picture = GetNoImage();
    if (!picture.data)
        return false;
    // Filled once, before any packet refers to it: the stream thread reads it while later packets
    // are queued.
    m_placeholderFrame = FRAME_DESC{};
    m_placeholderFrame.data = const_cast<uint8_t*>(picture.data);
    m_placeholderFrame.frameSize = m_placeholderFrame.paddedFrameSize = picture.size;
    m_placeholderFrame.framesInBuffer = 1;
    return display->Init(configuration);
}

bool PlaybackCamera::InitCompressedStream(const PREVIEW_STREAM_PARAMETERS* parameters, MTStream* display)
{
    // k sizes everything below: one group's worth of descriptors, sizes, timestamps and distances,
    // and two groups' worth of picture slots. The reader writes its per-frame values straight into
    // these vectors, so they must be sized before the first ReadNextFrame.
    const uint32_t k = m_format.KeyFramePeriod ? m_format.KeyFramePeriod : 1;
    m_groupLength = k;
    m_reader.SetKeyFramePeriod(k);
    m_groupFrames.assign(k, FRAME_DESC{});
    m_reorder.assign(2 * size_t(k), nullptr);
    m_groupSizes.assign(k, 0);
    m_groupTimestamps.assign(k, 0);
    m_groupDistances.assign(k, 0);
    m_groupVisited.assign(k, 0);
    if (!m_decodeDone)
        m_decodeDone = OS_CreateAutoEvent(0);

    // Without the event DecodeGroup would have nothing to wait on, so no decoder is created then.
    m_decoder = m_decodeDone ? g_Streamer.CreateStream(m_type) : nullptr;
    if (!m_decoder)
        return false;
    m_decoderParameters = CAMERA_STREAM_PARAMETERS{};
    FixupDecoderParameters(m_format, m_number, parameters, &m_decoderParameters, StreamerEstimate);
    // The sets of the index where the reader found it: the frames it counts are those that decode.
    if (!m_reader.GetParameterSets(&m_decoderParameters.CodecInfo))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED,
                    "Camera %u: Failed to read container specific data (parameter sets): %s", m_number,
                    m_reader.GetDamage()[0] ? m_reader.GetDamage() : "the recording has none");
        DestroyDecoder();
        return false;
    }

    // The display stream takes the decoded pictures as they are: the decoder crops and scales.
    m_streamParameters = m_decoderParameters;
    // Region and scale were already applied by the decoder. Leaving them in the display parameters
    // would crop and scale the picture twice: 1920 at scale 2 is decoded to 960 and must be shown
    // as 960.
    m_streamParameters.RegionLeft = m_streamParameters.RegionTop = 0;
    m_streamParameters.RegionWidth = m_streamParameters.OutputWidth = m_decoderParameters.OutputWidth;
    m_streamParameters.RegionHeight = m_streamParameters.OutputHeight = m_decoderParameters.OutputHeight;
    std::memcpy(m_streamParameters.ClientBytes, parameters->clientBytes, sizeof(m_streamParameters.ClientBytes));

    // Both callbacks get this object as context: one files the pictures, the other counts the
    // inputs handed back. The 2 * k outputs match the reorder table, which can hold that many
    // pictures at once.
    MT_STREAM_CONFIGURATION decoderConfiguration{m_type,
                                                 m_number,
                                                 &m_format,
                                                 &m_decoderParameters,
                                                 m_reader.GetHeader().TicksPerSecond,
                                                 _ReleaseInput,
                                                 this,
                                                 _DeliverDecompressedOutput,
                                                 this,
                                                 nullptr,
                                                 nullptr,
                                                 1,
                                                 2 * k,
                                                 1,
                                                 0};
    // Describes the decoder's output rather than the recording: same base values, but
    // uncompressed, every picture a key frame, and the size the decoder scales to.
    m_displayFormat = m_format;
    m_displayFormat.PixelFormat = PIXEL_FORMAT_YUV420P;
    m_displayFormat.Bits = 8;
    m_displayFormat.PixelSize = DecodedPixelSize;
    m_displayFormat.Compression = STREAM_OUTPUT_UNCOMPRESSED;
    m_displayFormat.KeyFramePeriod = 1;
    m_displayFormat.Quality = 1;
    m_displayFormat.BitDepth = 8;
    m_displayFormat.Width = m_decoderParameters.OutputWidth;
    m_displayFormat.Height = m_decoderParameters.OutputHeight;
    MT_STREAM_CONFIGURATION displayConfiguration{m_type,
                                                 m_number,
                                                 &m_displayFormat,
                                                 &m_streamParameters,
                                                 m_reader.GetHeader().TicksPerSecond,
                                                 nullptr,
                                                 nullptr,
                                                 nullptr,
                                                 nullptr,
                                                 nullptr,
                                                 nullptr,
                                                 0,
                                                 DisplayOutputs,
                                                 0,
                                                 0};
    if (m_decoder->Init(&decoderConfiguration) && display->Init(&displayConfiguration))
        return true;

    // With the decoder gone, ReadNextFrame and GetReadData fall back to the base class, which is
    // what the placeholder path needs.
    DestroyDecoder();
    // The frames still come, as the placeholder picture; the client hears why now, since the reply to
    // its request went out when the request was queued.
    ReportTolerated("Camera %u: Failed to initialize decompression stream", m_number);
    NotifyStatus();
    if (!InitPlaceholder(parameters, display, &displayConfiguration))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Failed to initialize placeholder playback stream",
                    m_number);
        return false;
    }
    // From here on the camera reads like a plain recording.
    m_reader.SetKeyFramePeriod(1);
    return true;
}

// Reads alternate between two descriptors, so the group in use stays intact while the next is
// read. The frame number is taken before the call, while it still names the frame about to be
// delivered. With a result of 0 or less, m_current and m_readerFrame stay as they are.
int PlaybackCamera::ReadNextFrame()
{
    if (!m_decoder)
        return PlaybackDevice::ReadNextFrame();
    const uint32_t next = m_current ^ 1;
    FRAME_DESC* read = &m_read[next];
    read->paddedFrameSize = m_readBufferSize;
    read->framesInBuffer = m_groupLength;
    const uint64_t number = m_reader.GetNextFrameNumber();
    const int result =
        m_reader.ReadNextFrame(read, next, m_groupSizes.data(), m_groupTimestamps.data(), m_groupDistances.data());
    if (result > 0)
    {
        m_readerFrame = number;
        // A count other than 0 means a new group was read into the other descriptor, so playback
        // switches to it. With 0, the frame belongs to the group already held.
        if (read->framesInBuffer)
        {
            m_groupPending[next] = true;
            m_current = next;
        }
    }
    return result;
}

// The frames lie in the buffer in decoding order, while sizes, timestamps and distances are
// indexed by display position e. Each distance leads from one position to the next one to decode.
// For a group shown as I B B P with distances 3, 1, x, -2, the walk visits 0, 3, 1, 2; the last
// distance x is added but never used.
bool PlaybackCamera::SplitGroup(const FRAME_DESC& read, uint32_t records, uint32_t* count)
{
    std::fill(m_groupVisited.begin(), m_groupVisited.end(), 0);
    uint64_t offset = 0;
    int64_t e = 0;
    uint32_t i = 0;
    for (; i < records; ++i)
    {
        // The distances come from disk: the walk must stay inside the GOP and see every frame once.
        if (e < 0 || e >= int64_t(records) || m_groupVisited[e])
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Invalid decoding order", m_number);
            return false;
        }
        // The read ends where the frames held end: the frames stored after that are not decoded.
        if (m_groupSizes[e] > read.frameSize - offset)
            break;
        m_groupVisited[e] = 1;
        FRAME_DESC& frame = m_groupFrames[i];
        frame = FRAME_DESC{};
        frame.data = read.data + offset;
        frame.frameSize = frame.paddedFrameSize = m_groupSizes[e];
        frame.framesInBuffer = 1;
        // Numbered by display position, not by decoding order: in a group starting at frame 120,
        // the P frame at position 3 is decoded second but becomes frame 123.
        // DeliverDecompressedOutput files the picture by this number.
        frame.frameNumber = read.frameNumber + uint64_t(e);
        frame.timestamp = m_groupTimestamps[e];
        offset += m_groupSizes[e];
        e += m_groupDistances[e];
    }
    *count = i;
    return true;
}

// Must run before a half is filled again, because DeliverDecompressedOutput gives back any picture
// whose slot is still taken.
void PlaybackCamera::ReleaseReorderHalf(uint32_t half)
{
    for (uint32_t i = 0; i < m_groupLength; ++i)
    {
        FRAME_DESC*& entry = m_reorder[size_t(half) * m_groupLength + i];
        if (entry)
            m_decoder->ReleaseOutput(entry);
        entry = nullptr;
    }
}

void PlaybackCamera::DecodeGroup(uint32_t count)
{
    // Set before the first Process, since the worker uses it to pick the slots.
    m_decodeHalf = m_current;
    for (uint32_t i = 0; i < count; ++i)
    {
        // Counted before the frame is handed over: the worker may return the input before Process
        // does, and a later increment would let the counter wrap below zero. A refused frame is
        // taken off again here, as no callback is counted for it.
        m_decodesPending.fetch_add(1);
        if (!m_decoder->Process(&m_groupFrames[i], nullptr))
        {
            m_decodesPending.fetch_sub(1);
            ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Failed to decode compressed frame %llu", m_number,
                        static_cast<unsigned long long>(m_groupFrames[i].frameNumber));
            // The rest of the group is not queued. Those slots stay null, and GetReadData reports
            // each such frame when its turn comes.
            break;
        }
    }
    // Not the stream's WaitForIdle: that one also waits for the pictures the reorder table keeps.
    while (m_decodesPending.load() != 0)
        OS_WaitForEvent(m_decodeDone, DecodeWaitMilliseconds);
}

FRAME_DESC* PlaybackCamera::GetReadData()
{
    if (!m_decoder)
        return PlaybackDevice::GetReadData();
    FRAME_DESC& read = m_read[m_current];
    // Set for the first frame of a new group only. The whole group is decoded at that point, and
    // its later frames are just looked up in the table.
    if (m_groupPending[m_current])
    {
        m_groupPending[m_current] = false;
        if (!m_reader.WaitTillFrameReady(m_current))
            return nullptr;
        uint32_t count = 0;
        ReleaseReorderHalf(m_current);
        if (!SplitGroup(read, std::min(read.framesInBuffer, m_groupLength), &count))
            return nullptr;
        DecodeGroup(count);
    }
    if (m_readerFrame == StorageRead::NoFrame)
        return nullptr;
    // With k = 30, frame 95 in half 1 is at 1 * 30 + 95 % 30 = 35. The picture stays in the table,
    // owned by the decoder, until its half is released.
    FRAME_DESC* picture = m_reorder[size_t(m_current) * m_groupLength + m_readerFrame % m_groupLength];
    if (!picture)
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Frame %llu was not decoded", m_number,
                    static_cast<unsigned long long>(m_readerFrame));
    return picture;
}

// Leaves nothing of the ended request for the next one: pictures go back, pending groups are
// dropped, and NoFrame makes GetReadData return null until a new read. The worker cannot be
// filling the table meanwhile, because DecodeGroup returns only once its inputs are back.
void PlaybackCamera::CleanupRequest()
{
    if (!m_decoder)
        return;
    ReleaseReorderHalf(0);
    ReleaseReorderHalf(1);
    m_groupPending[0] = m_groupPending[1] = false;
    m_readerFrame = StorageRead::NoFrame;
}

void PlaybackCamera::_DeliverDecompressedOutput(void* context, FRAME_DESC* output)
{
    static_cast<PlaybackCamera*>(context)->DeliverDecompressedOutput(output);
}

void PlaybackCamera::DeliverDecompressedOutput(FRAME_DESC* output)
{
    // A frame the decoder failed on comes back empty: it counts as not decoded.
    FRAME_DESC*& entry = m_reorder[size_t(m_decodeHalf) * m_groupLength + output->frameNumber % m_groupLength];
    // A second picture for an occupied slot is given back as well; storing it would lose the
    // pointer to the first, which could then never be released.
    if (MTStream::IsEmptyOutput(*output) || entry)
        m_decoder->ReleaseOutput(output);
    else
        entry = output;
}

void PlaybackCamera::_ReleaseInput(void* context, FRAME_DESC*)
{
    // fetch_sub returns the value before the subtraction, so 1 means this was the last input
    // outstanding. That can happen in the middle of a group, when the worker is faster than the
    // queueing, and so the event alone does not prove the group is finished.
    auto* camera = static_cast<PlaybackCamera*>(context);
    if (camera->m_decodesPending.fetch_sub(1) == 1)
        OS_SetEvent(camera->m_decodeDone);
}

bool PlaybackCamera::SetStreamParameters(const PREVIEW_STREAM_PARAMETERS* parameters)
{
    // After a fallback to the placeholder, m_format says JPEG, so a recording that was compressed
    // is no longer refused here.
    if (m_format.Compression > STREAM_OUTPUT_JPEG)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Compressed stream parameter change is not suppported", m_number);
        return false;
    }
    if (!m_displayStream)
        return false;
    FixupStreamParameters(m_format, m_number, parameters, &m_streamParameters, StreamerEstimate);
    return m_displayStream->SetParameters(&m_streamParameters);
}

void PlaybackCamera::SendStream(FRAME_DESC* output)
{
    NETWORK_STREAM_PACKET_DESC packet{};
    // Copies the frame's number and timestamp first, because the placeholder path gives the output
    // back before it sends. Width, height and format are filled in per path.
    STREAM_FRAME_HEADER header{m_type, m_number, m_requestId, output->frameNumber, output->timestamp, 0, 0, 0};
    if (m_placeholder)
    {
        m_displayStream->ReleaseOutput(output);
        header.width = NoImageWidth;
        header.height = NoImageHeight;
        // The low byte tells the client that a placeholder JPEG follows; the upper three bytes
        // stay as the client asked.
        header.format = (m_formatWord & ~0xFFu) | STREAM_FORMAT__PLACEHOLDER_JPEG;
        packet.dataLength = m_placeholderFrame.frameSize;
        packet.frame = &m_placeholderFrame;
        packet.callback = _ReleasePlaceholder;
        packet.context = this;
        SendPacket(header, &packet);
        return;
    }
    // The stream's own output size: with a region the recorded size over the scale would be wrong.
    header.width = m_streamParameters.OutputWidth;
    header.height = m_streamParameters.OutputHeight;
    header.format = m_formatWord;
    packet.dataLength = output->paddedFrameSize * output->framesInBuffer;
    packet.frame = output;
    // The output stays in use until the packet has gone out, so it is returned through this
    // callback and not here.
    packet.callback = _ReleaseStreamOutput;
    packet.context = this;
    SendPacket(header, &packet);
}
