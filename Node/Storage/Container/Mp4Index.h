// Mp4Index: the one reader of an MP4 file's boxes, for what a reader of a recording takes from its
// file: where the media data ends and whether the index (moov box) follows it, where an index that
// was moved ends the file, and the parameter sets of the H.264 or H.265 track, which live only in the
// index (the frames carry none) and without which no frame decodes. The bytes come from disk: every
// size in them is checked against the bytes given, and a set is taken only whole and of its own unit
// type.
//
// Threads: none; plain functions over the caller's bytes.
#pragma once

#include <cstdint>

#include "CompressionCodecInfo.h"

namespace Mp4Index
{

// One box of the bytes, as offsets into them: where its header starts, where its payload starts and
// where it ends, never beyond the end of what holds it (`whole` tells whether it was cut there).
// `size` is the size its header declares, 0 for a box that runs to the end of what holds it.
struct Box
{
    const uint8_t* type = nullptr;
    uint64_t start = 0;
    uint64_t payload = 0;
    uint64_t end = 0;
    uint64_t size = 0;
    bool whole = false;
};

// The box whose header starts at `at` of data[0, end): false when no header fits there or the box is
// smaller than its header.
bool BoxAt(const uint8_t* data, uint64_t at, uint64_t end, Box* box);
// The first box of `type` among the boxes that follow each other in [begin, end). A box cut short
// ends the search (nothing behind it is in the bytes) unless it is the one sought.
bool FindBox(const uint8_t* data, uint64_t begin, uint64_t end, const char* type, Box* found);
bool IsType(const Box& box, const char* type);

// The file position where the media data ends, from the `size` bytes at file position `at` that end
// with the media data box's header (its 64-bit form, or a box of 8 bytes and its 32-bit form, as the
// writer puts them in front of the frames). False when they end in no such header, or the box runs to
// the file's end or beyond 64 bits.
bool MediaDataEnd(const uint8_t* head, uint64_t size, uint64_t at, uint64_t* end);
// Whether the `size` bytes start an index that runs exactly the `rest` bytes to the file's end.
bool IsIndex(const uint8_t* bytes, uint64_t size, uint64_t rest);
// The first position of the `size` bytes where an index starts that runs exactly to their end; `size`
// when there is none.
uint64_t FindIndexAtEnd(const uint8_t* bytes, uint64_t size);

// The first bytes of an index that hold its sample description at the most: the writer puts the
// description before the sample tables, whose size grows with the frames.
inline constexpr uint32_t DescriptionBytes = 16u << 10;

// The parameter sets of the track that `index` describes (its first `size` bytes, from the moov
// box's header on), for the compression type (4 H.264, 5 H.265). False with the reason in *why (a
// constant text) when they are not there whole; *sets is then cleared.
bool ReadParameterSets(const uint8_t* index, uint64_t size, uint8_t compression, COMPRESSION_CODEC_INFO* sets,
                       const char** why);

}  // namespace Mp4Index
