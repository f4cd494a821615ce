// Mp4Index: what a reader of a recording takes from the index (moov box) of its MP4 file: the
// parameter sets of the H.264 or H.265 track, which live only there (the frames carry none) and
// without which no frame decodes. The index comes from disk: every size in it is checked against the
// bytes given, and a set is taken only whole and of its own unit type.
//
// Threads: none; plain functions over the caller's bytes.
#pragma once

#include <cstdint>

#include "CompressionCodecInfo.h"

namespace Mp4Index {

// The first bytes of an index that hold its sample description at the most: the writer puts the
// description before the sample tables, whose size grows with the frames.
inline constexpr uint32_t DescriptionBytes = 16u << 10;

// The parameter sets of the track that `index` describes (its first `size` bytes, from the moov
// box's header on), for the compression type (4 H.264, 5 H.265). False with the reason in *why (a
// constant text) when they are not there whole; *sets is then cleared.
bool ReadParameterSets(const uint8_t* index, uint64_t size, uint8_t compression, COMPRESSION_CODEC_INFO* sets,
                       const char** why);

}  // namespace Mp4Index
