// Converters from the sample forms that cameras deliver to the packed sample layout.
//
// Packed layout of N-bit samples (N = 10 or 12): the frame is one little-endian bit stream
// (bit k is bit k mod 8 of byte k / 8); sample i occupies stream bits N*i .. N*i+N-1, least
// significant bit first; rows follow each other without a gap.
//
// Threads: none of its own. Every converter works in place on the caller's buffer, keeps no state
// and allocates nothing, so any thread may call it (the capture plugins call it on their streaming
// thread, once per frame). Needs AVX2, which the node requires on every machine.
#pragma once

// Unpacked 10-bit samples (one per little-endian 16-bit word, bits above 10 zero) to packed.
// Converts floor(bytes / 32) blocks: input block k (32 bytes, 16 samples) is read from byte 32*k,
// output block k (20 bytes) is written at byte 20*k. The bytes behind the last output block keep
// their old content.
void _Pack16to10(void* buffer, unsigned bytes);

// The same for 12-bit samples: each 32-byte block becomes 24 bytes at byte 24*k.
void _Pack16to12(void* buffer, unsigned bytes);

// GigE Vision Mono10Packed (two pixels in three bytes) to packed: every complete pair becomes 20
// bits written from the start of the buffer, so bytes become bytes * 5 / 6. After an odd number of
// pairs the upper half of the last output byte is 0. Two trailing bytes (a lone last pixel) are
// converted as a pixel of their own; a single trailing byte holds no pixel and is left alone.
void _PackGEV10to10(void* buffer, unsigned bytes);

// GigE Vision Mono12Packed to packed, same size: in every three-byte pair byte 0 becomes bits 7..0
// of p0, byte 1 gets bits 11..8 of p0 in its low nibble and keeps bits 3..0 of p1 in its high
// nibble, byte 2 is unchanged. Two trailing bytes (a lone last pixel) are converted the same way.
void _PackGEV12to12(void* buffer, unsigned bytes);
