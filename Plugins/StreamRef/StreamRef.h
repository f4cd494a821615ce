// libstream_ref: the camera stream plugin (local.cfg CameraStreamPluginName = "stream_ref").
// It exports the four entry points of StreamPlugin.h and RefStream_SetTestHooks, nothing else.
//
// What a stream does, by input (IMAGE_FORMAT) and output type (byte 24 of the parameters):
//   uncompressed input -> 1 (8-bit picture, below), 3 JPEG, 4 H.264, 5 H.265
//   JPEG input         -> 1 (decoded picture), 3 (the input unchanged)
//   H.264/H.265 input  -> 1 (decoded YUV420P picture), the same type (the input unchanged)
// Preview and playback streams (byte 49 = 1) take bytes 24-47 as the client bytes of StreamPlugin.h,
// where byte 24 names the output (there the picture, type 1 above, is 2); bytes that
// StreamClientOutput refuses are refused.
// Every stage crops the region (bytes 8-23) and box-downscales it by s = region width / output
// width (1 to 16, the same s for both directions).
//
// Uncompressed input of any depth: 8 bits (bytes), 10/12/14 bits in the packed sample layout (one
// little-endian bit stream over the whole frame, planes included, no gap between rows), or 16-bit
// little-endian words holding up to 16 significant bits (a pixel size of 16 bits a sample says so);
// RGB of 10 bits at 32 bits a pixel holds its three samples in the low 30 bits of a 32-bit word. The
// pictures keep the top 8 bits (the 16-bit forms below keep them all).
//
// Picture layouts (the uncompressed output; every plane tightly packed, no row padding):
//   Mono                      -> Gray: W x H bytes
//   Bayer RG/GR/BG/GB         -> RGBX: W x H x 4 bytes R, G, B, 255. Low quality (byte 1592 = 0
//                                and flags bit 0 clear) averages each colour over the pixel's
//                                2x2 cell (s = 1) or its s x s block; high quality interpolates
//                                bilinearly, then averages over the block. Red and blue are
//                                multiplied by the white-balance gains (1600/1604) and, when byte
//                                1596 holds a colour temperature, by its channel gains relative
//                                to green.
//   RGB, BRG, RGBX, BRGX      -> RGBX as above (BRG forms are stored blue first)
//   YUV422 (packed Y0 U Y1 V), YUV422_R (U Y0 V Y1) -> YUV422P: Y W x H, U and V ceil(W/2) x H
//   YUV444 (packed U Y V)     -> YUV444P
//   YUV411 (packed U Y0 Y1 V Y2 Y3), YUV411_R (Y0 Y1 U Y2 Y3 V) -> RGBX, converted as the image
//                                files' RGBA below (a width of a multiple of 4)
//   YUV420P / YUV422P / YUV444P (planar, U before V) -> the same planar layout at W x H
//   NV12 / NV21 (Y, then U V or V U pairs at half width and height) -> YUV420P
//   H.264/H.265 input         -> YUV420P: Y W x H, U and V ceil(W/2) x ceil(H/2)
// (W, H: output width and height.)
// YUV levels (VideoRange.h): every YUV picture is BT.601 video range, as the cameras record YUV. JPEG
// takes planar YUV to its full-range YCbCr; the video encoders code video range (RGB, Bayer and Mono
// converted to it) and mark their streams so; a decoded picture that its stream marks full range (the
// recordings of earlier versions of this plugin) is taken to video range.
//
// The export's outputs (byte 1608, STREAM_EXPORT_OUTPUT; uncompressed, not a preview):
//   Encoder feed (1; the outside encoder is told the recorded format's raw layout): the whole frame at
//   scale 1 (anything else is refused), and
//     RGB forms, planar YUV at 8 bits, packed YUV, NV12, NV21 at 8 bits -> the input frame unchanged
//     RGB forms and planar YUV deeper, byte 27 above 8 -> every sample in its recorded order as a
//                                16-bit little-endian word, its bits at the top (rgb48le, bgr48le,
//                                rgba64le, bgra64le, yuv4xxp16le)
//     RGB forms and YUV deeper, otherwise -> every sample's top 8 bits in its recorded order
//     packed YUV411 and YUV444   -> refused: the encoder is told of no layout of theirs
//     Mono of 10 to 16 bits with byte 27 above 8 -> 16-bit little-endian words, W x H x 2
//                                bytes, each sample's bits at the top of its word (gray16le)
//     Bayer of 10 to 16 bits with byte 27 above 8 -> RGBA of 16-bit little-endian words,
//                                W x H x 8 bytes R, G, B, 65535 (rgba64le): the de-Bayering above on
//                                the samples as gray16le words, so every bit of them is kept
//     8-bit Mono and Bayer, and Mono and Bayer at 8 bits -> the picture above (Gray, RGBX)
//   Image files (2; PNG and TIFF): Mono as the picture (Gray), everything else RGBA: the RGBX picture,
//   YUV converted to RGB (BT.601, limited range), each component averaged over the block first.
// Without the feed's mark, an uncompressed output of samples of 10 to 16 bits with byte 27 above 8 (the
// export's 16-bit PNG and TIFF files) is the 16-bit form, cropped and box-downscaled as the picture is:
// Mono as gray words, everything else as RGBA words (alpha 65535), each word the rounded mean of its
// block (Bayer: of the bilinear values in high quality, of each colour's sites in low quality; white
// balance after the mean; YUV averaged, then converted).
//
// Compressed outputs: JPEG (libjpeg-turbo) quality from the f32 at byte 36, class 4 -> 4:4:4,
// 2 -> 4:2:2, else 4:2:0, Mono as grayscale; group of pictures 1. H.264/H.265 (libavcodec with
// libx264/libx265): samples are NAL units each preceded by its 4-byte big-endian length, the
// parameter sets go to the codec information at byte 50 without start codes; closed groups of
// 10 pictures; threading, look-ahead and B-frames follow the frame rate of the input format
// (GetCompressionPacing: a quarter of a second of pictures kept back at most, the libraries' own
// pipeline with 2 B-frames for fast cameras); the encoders' fastest preset at every level, level 0/1/2 selects the
// constant quantiser of every picture (H.264 29/25/21, H.265 31/26/21), a non-zero bit rate (byte 40)
// replaces it.
// Where the stages would only copy the input (scale 1, 8-bit Mono, RGB or planar YUV) the encoders
// read the input frame itself (deep RGB and planar YUV once unpacked to bytes).
//
// Threads: encoders are self-threaded (one engine thread per stream plus the codec library's own
// threads); every other stream runs on the caller's thread (worker or synchronous mode).
#pragma once

#include <cstdint>

// Stages, for refusing one through the test hooks.
enum REF_STREAM_STAGE : uint32_t
{
    REF_STREAM_STAGE_UNPACK = 1u << 0,      // samples deeper than 8 bits
    REF_STREAM_STAGE_SCALE = 1u << 1,       // crop and scale of Mono, RGB and planar input
    REF_STREAM_STAGE_YUV_PLANAR = 1u << 2,  // packed and semi-planar YUV to planar
    REF_STREAM_STAGE_DEBAYER_LOW = 1u << 3,
    REF_STREAM_STAGE_DEBAYER_HIGH = 1u << 4,
    REF_STREAM_STAGE_JPEG_ENCODE = 1u << 5,
    REF_STREAM_STAGE_H264_ENCODE = 1u << 6,
    REF_STREAM_STAGE_H265_ENCODE = 1u << 7,
    REF_STREAM_STAGE_JPEG_DECODE = 1u << 8,
    REF_STREAM_STAGE_VIDEO_DECODE = 1u << 9,
    REF_STREAM_STAGE_PASS_THROUGH = 1u << 10,
};

// Test hooks: they act on streams initialised after the call (the GPU count on CreateStreamer).
struct REF_STREAM_TEST_HOOKS
{
    uint32_t Size;                  // sizeof(REF_STREAM_TEST_HOOKS)
    uint32_t MaxDelayMicroseconds;  // each frame waits a random 0..max microseconds first
    uint32_t FailEveryNth;          // every Nth Process of a stream fails; 0 = never
    uint32_t RefusedStages;         // REF_STREAM_STAGE bits: refused by CheckParameters and Init
    uint8_t ForceSelfThreaded;      // every stream threads itself
    uint8_t FakeBFrames;            // self-threaded outputs: timestamps of each group of 3
                                    // frames a, b, c delivered as a, c, b
    uint8_t Reserved[2];
    uint32_t GPUCount;          // reported by CreateStreamer
    float SlowDownFactor;       // frame work takes this many times longer; <= 1 = none
    uint32_t ShortOutputBytes;  // uncompressed outputs come out this many bytes short
    // Self-threaded streams (encoders): input number StallInput (counted from 1 in each stream) waits
    // StallMilliseconds before its work, holding its input, as an encoder that falls behind for a
    // moment; 0 = never.
    uint32_t StallInput;
    uint32_t StallMilliseconds;
    uint32_t HeldMebibytes;  // each stream holds this much memory of its own, written at Init
};

typedef bool (*REF_STREAM_SET_TEST_HOOKS_FN)(const REF_STREAM_TEST_HOOKS* hooks);
inline constexpr const char* REF_STREAM_SET_TEST_HOOKS_NAME = "RefStream_SetTestHooks";

extern "C"
{
    // Replaces the hooks; null restores the defaults (none). False when the size does not match.
    bool RefStream_SetTestHooks(const REF_STREAM_TEST_HOOKS* hooks);
}
