// PatternGenerator: the frames of made-up cameras. Every sample is a function of the frame number, its
// position and the camera's seed (PatternSample), so a test can compute what any frame must hold. A frame is written in
// one of the sample layouts cameras deliver:
// - Bits8: one byte per sample;
// - Container16: each sample right-aligned in a little-endian 16-bit word, the bits above it zero;
// - Packed: the system's packed layout, one little-endian bit stream, sample i at bits N*i..N*i+N-1
//   (also the PFNC "p" formats such as Mono12p);
// - GigEPacked: GigE Vision Mono10Packed / Mono12Packed, two samples in three bytes (10 and 12 bits).
// Samples run row after row without gaps; x counts samples within a row (width x channels).
//
// Threads: none; pure functions.
#pragma once

#include <cstdint>
#include <string>

enum class SampleLayout
{
    Bits8,
    Container16,
    Packed,
    GigEPacked,
};

struct PATTERN_FORMAT
{
    unsigned width = 0;
    unsigned height = 0;
    unsigned channels = 1;  // samples per pixel
    unsigned bits = 8;      // significant bits per sample
    SampleLayout layout = SampleLayout::Bits8;
    unsigned seed = 0;  // tells cameras apart: every sample differs between seeds below 2^bits
};

// The sample at (x, y) of frame `frame` of the camera with seed `seed`, `bits` wide; every bit changes
// across a row, down the rows and from frame to frame.
inline uint16_t PatternSample(uint64_t frame, unsigned x, unsigned y, unsigned bits, unsigned seed = 0)
{
    const uint32_t value = (x * 7u) ^ (y * 131u) ^ (static_cast<uint32_t>(frame) * 31u) ^ (x >> 4) ^ (seed * 97u);
    return static_cast<uint16_t>(value & ((1u << bits) - 1u));
}

// True for the layouts and sample sizes the generator writes: Bits8 at 8 bits, Container16 at 9 to
// 16 bits, Packed at 1 to 16 bits, GigEPacked at 10 and 12 bits.
bool PatternSupports(const PATTERN_FORMAT& format);

// Bytes of one whole frame (0 for an unsupported format).
uint64_t PatternFrameBytes(const PATTERN_FORMAT& format);

// Writes frame `frame` to `out`, at most `capacity` bytes (a smaller buffer gets the frame's start).
// Returns the bytes written.
uint64_t FillPattern(const PATTERN_FORMAT& format, uint64_t frame, uint8_t* out, uint64_t capacity);

// The frame number, modulo 2^bits, of a frame written by FillPattern in the Bits8, Container16 or
// Packed layout, from its first sample: sample (0, 0) is (frame x 31) ^ (seed x 97), and 31 has an
// inverse modulo every power of two.
uint64_t PatternFrameNumber(const uint8_t* frame, const PATTERN_FORMAT& format);

// Layout, sample size and channels of a pixel-format name: "Mono8", "BayerRG8" (8 bits), "Mono12"
// (16-bit containers), "Mono12p" (packed), "Mono12Packed" (GigE packed), "RGB8" (3 channels). False
// for names it does not know; the format's width and height are left as they are.
bool PatternFormatFromPixelFormat(const std::string& name, PATTERN_FORMAT* format);
