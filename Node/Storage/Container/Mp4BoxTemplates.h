// The boxes of an MP4 file as constant templates. Generate copies a template into its own block and
// fills the variable fields there; a template is never written. Multi-byte fields are big-endian;
// fields that depend on the stream are 0 here. Private to the MP4 container.
#pragma once

#include <cstdint>

namespace mp4
{

// Expands to four initializers, high byte first, so 0x00010000 becomes 00 01 00 00. The casts drop
// the higher bits: without them 0x00010000 >> 8 would be 0x100, which brace initialization of a
// uint8_t rejects.
#define MP4_U32(v) uint8_t((v) >> 24), uint8_t((v) >> 16), uint8_t((v) >> 8), uint8_t(v)
#define MP4_TYPE(a, b, c, d) uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)
// Counts as four elements of an array. The declared array sizes catch a byte too many, but a byte
// too few compiles and is filled with a zero at the end, shifting the fields behind the gap.
#define MP4_ZERO4 0, 0, 0, 0
// The identity matrix, nine values in 36 bytes: 0x00010000 is 1.0 in 16.16 fixed point, while the
// last value has 30 fraction bits, so its 1.0 is 0x40000000.
#define MP4_MATRIX                                                                                              \
    MP4_U32(0x00010000), MP4_ZERO4, MP4_ZERO4, MP4_ZERO4, MP4_U32(0x00010000), MP4_ZERO4, MP4_ZERO4, MP4_ZERO4, \
        MP4_U32(0x40000000)

// ftyp boxes.
inline constexpr uint8_t _mp4_header_h264[32] = {MP4_U32(32),
                                                 MP4_TYPE('f', 't', 'y', 'p'),
                                                 MP4_TYPE('i', 's', 'o', 'm'),
                                                 MP4_U32(0x00000200),
                                                 MP4_TYPE('i', 's', 'o', 'm'),
                                                 MP4_TYPE('i', 's', 'o', '2'),
                                                 MP4_TYPE('a', 'v', 'c', '1'),
                                                 MP4_TYPE('m', 'p', '4', '1')};
inline constexpr uint8_t _mp4_header_h265[28] = {MP4_U32(28),
                                                 MP4_TYPE('f', 't', 'y', 'p'),
                                                 MP4_TYPE('i', 's', 'o', 'm'),
                                                 MP4_U32(0x00000200),
                                                 MP4_TYPE('i', 's', 'o', 'm'),
                                                 MP4_TYPE('i', 's', 'o', '2'),
                                                 MP4_TYPE('m', 'p', '4', '1')};
inline constexpr uint8_t _mp4_header_mjpeg[28] = {MP4_U32(28),
                                                  MP4_TYPE('f', 't', 'y', 'p'),
                                                  MP4_TYPE('i', 's', 'o', 'm'),
                                                  MP4_U32(0x00000200),
                                                  MP4_TYPE('i', 's', 'o', 'm'),
                                                  MP4_TYPE('i', 's', 'o', '2'),
                                                  MP4_TYPE('m', 'p', '4', '1')};

// The 16 bytes in front of the frames: a free box and a 32-bit mdat header, or a 64-bit mdat header.
inline constexpr uint8_t _mp4_free8[8] = {MP4_U32(8), MP4_TYPE('f', 'r', 'e', 'e')};
// The size counts from this header, not from the free box before it: 1,000 bytes of frames give
// 1008. Left at 0 it would mean "to the end of the file", which MediaDataEnd refuses.
inline constexpr uint8_t _mp4_mdat[8] = {MP4_ZERO4, MP4_TYPE('m', 'd', 'a', 't')};
// A 32-bit size of 1 says that the real size is in the last 8 bytes, for media data whose size
// exceeds 32 bits. It counts all 16 header bytes, so 1,000 bytes of frames give 1016. As long as
// the free box plus the short header, it leaves the frames where they are.
inline constexpr uint8_t _mp4_mdat_large[16] = {MP4_U32(1), MP4_TYPE('m', 'd', 'a', 't'), MP4_ZERO4, MP4_ZERO4};

// As for the other pure containers, the size is these 8 bytes plus all boxes inside. IsIndex
// accepts the box when this size equals the bytes remaining in the file, or is 0.
inline constexpr uint8_t _mp4_moov[8] = {MP4_ZERO4, MP4_TYPE('m', 'o', 'o', 'v')};
// Version 0, so the duration at offset 24 has 32 bits. With the timescale 1000 it counts
// milliseconds: 90 seconds are 90000. The next track ID is 2 because the only track has ID 1.
inline constexpr uint8_t _mp4_mvhd[108] = {MP4_U32(108),
                                           MP4_TYPE('m', 'v', 'h', 'd'),
                                           MP4_ZERO4,
                                           MP4_ZERO4,
                                           MP4_ZERO4,  // creation, modification
                                           MP4_U32(1000),
                                           MP4_ZERO4,  // timescale, duration
                                           MP4_U32(0x00010000),
                                           0x01,
                                           0x00,  // rate, volume
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,  // reserved
                                           MP4_MATRIX,
                                           MP4_ZERO4,
                                           MP4_ZERO4,
                                           MP4_ZERO4,
                                           MP4_ZERO4,
                                           MP4_ZERO4,
                                           MP4_ZERO4,    // pre-defined
                                           MP4_U32(2)};  // next track ID
inline constexpr uint8_t _mp4_trak[8] = {MP4_ZERO4, MP4_TYPE('t', 'r', 'a', 'k')};
// The duration at offset 28 uses the movie timescale of mvhd, not that of mdhd. Width and height
// at offsets 84 and 88 are 16.16 fixed point: 1920 is written as 0x07800000.
inline constexpr uint8_t _mp4_tkhd[92] = {MP4_U32(92), MP4_TYPE('t', 'k', 'h', 'd'),
                                          MP4_U32(3),              // enabled, in movie
                                          MP4_ZERO4,   MP4_ZERO4,  // creation, modification
                                          MP4_U32(1),  MP4_ZERO4,
                                          MP4_ZERO4,               // track ID, reserved, duration
                                          MP4_ZERO4,   MP4_ZERO4,  // reserved
                                          0,           0,
                                          0,           0,
                                          0,           0,
                                          0,           0,  // layer, alternate group, volume, reserved
                                          MP4_MATRIX,  MP4_ZERO4,
                                          MP4_ZERO4};  // width, height (16.16)
// The size is constant, 8 + 28, because exactly one elst with one entry follows.
inline constexpr uint8_t _mp4_edts[8] = {MP4_U32(36), MP4_TYPE('e', 'd', 't', 's')};
// The two times have different units: the segment duration at offset 16 counts in the movie
// timescale, the media time at offset 20 in the timescale of mdhd.
inline constexpr uint8_t _mp4_elst[28] = {
    MP4_U32(28), MP4_TYPE('e', 'l', 's', 't'), MP4_ZERO4, MP4_U32(1), MP4_ZERO4,
    MP4_ZERO4,   MP4_U32(0x00010000)};  // count, segment duration, media time, rate
inline constexpr uint8_t _mp4_mdia[8] = {MP4_ZERO4, MP4_TYPE('m', 'd', 'i', 'a')};
// Version 1 widens the two dates and the duration to 64 bits, but the timescale at offset 28 stays
// at 32, so the duration starts at offset 32. The language packs three letters in 5 bits each, a =
// 1: u 21, n 14, d 4 give 0x55C4.
inline constexpr uint8_t _mp4_mdhd[44] = {MP4_U32(44),
                                          MP4_TYPE('m', 'd', 'h', 'd'),
                                          MP4_U32(0x01000000),  // version 1
                                          MP4_ZERO4,
                                          MP4_ZERO4,
                                          MP4_ZERO4,
                                          MP4_ZERO4,  // creation, modification (64 bits)
                                          MP4_ZERO4,
                                          MP4_ZERO4,
                                          MP4_ZERO4,  // timescale, duration (64 bits)
                                          0x55,
                                          0xC4,
                                          0,
                                          0};  // language "und", pre-defined
// 32 bytes of fields and the 13 bytes of the name with its terminating zero give 45; a changed
// name needs a new size here.
inline constexpr uint8_t _mp4_hdlr[45] = {MP4_U32(45),
                                          MP4_TYPE('h', 'd', 'l', 'r'),
                                          MP4_ZERO4,
                                          MP4_ZERO4,
                                          MP4_TYPE('v', 'i', 'd', 'e'),
                                          MP4_ZERO4,
                                          MP4_ZERO4,
                                          MP4_ZERO4,
                                          'V',
                                          'i',
                                          'd',
                                          'e',
                                          'o',
                                          'H',
                                          'a',
                                          'n',
                                          'd',
                                          'l',
                                          'e',
                                          'r',
                                          0};
inline constexpr uint8_t _mp4_minf[8] = {MP4_ZERO4, MP4_TYPE('m', 'i', 'n', 'f')};
inline constexpr uint8_t _mp4_vmhd[20] = {MP4_U32(20), MP4_TYPE('v', 'm', 'h', 'd'), MP4_U32(1), MP4_ZERO4, MP4_ZERO4};
// Constant, since the whole content is dref with its one entry: 8 + 28.
inline constexpr uint8_t _mp4_dinf[8] = {MP4_U32(36), MP4_TYPE('d', 'i', 'n', 'f')};
// The size already includes the 12 bytes of the url box, which must therefore follow directly: 16
// + 12 = 28.
inline constexpr uint8_t _mp4_dref[16] = {MP4_U32(28), MP4_TYPE('d', 'r', 'e', 'f'), MP4_ZERO4, MP4_U32(1)};
// With flag 1 the box ends here, without a location string.
inline constexpr uint8_t _mp4_url[12] = {MP4_U32(12), MP4_TYPE('u', 'r', 'l', ' '), MP4_U32(1)};  // same file
inline constexpr uint8_t _mp4_stbl[8] = {MP4_ZERO4, MP4_TYPE('s', 't', 'b', 'l')};
// The single entry starts right behind these 16 bytes, where ReadParameterSets looks for it
// (payload + 8). The size covers the entry and its configuration box.
inline constexpr uint8_t _mp4_stsd[16] = {MP4_ZERO4, MP4_TYPE('s', 't', 's', 'd'), MP4_ZERO4, MP4_U32(1)};

// Visual sample entries; the H.264 one also serves H.265 with its type changed to "hev1".
#define MP4_VISUAL_SAMPLE_ENTRY(a, b, c, d)                                                                       \
    MP4_ZERO4, MP4_TYPE(a, b, c, d), 0, 0, 0, 0, 0, 0, 0, 1,       /* data reference index */                     \
        MP4_ZERO4, MP4_ZERO4, MP4_ZERO4, MP4_ZERO4, MP4_ZERO4,     /* pre-defined, width, height */               \
        MP4_U32(0x00480000), MP4_U32(0x00480000), MP4_ZERO4, 0, 1, /* resolution, frame count */                  \
        MP4_ZERO4, MP4_ZERO4, MP4_ZERO4, MP4_ZERO4, MP4_ZERO4, MP4_ZERO4, MP4_ZERO4, MP4_ZERO4, 0x00, 0x18, 0xFF, \
        0xFF /* depth 24, pre-defined -1 */
// 8 header bytes and the 78 bytes that Mp4Index skips as VisualSampleEntryFields before it
// searches for avcC or hvcC. Width and height are plain 16-bit pixels at offsets 32 and 34, unlike
// in tkhd. The entry's size must include the configuration box behind it.
inline constexpr uint8_t _mp4_avc1_hev1[86] = {MP4_VISUAL_SAMPLE_ENTRY('a', 'v', 'c', '1')};
inline constexpr uint8_t _mp4_mp4v[86] = {MP4_VISUAL_SAMPLE_ENTRY('m', 'p', '4', 'v')};

// avcC up to the SPS bytes (NAL length size 4, one SPS), then the PPS count and length.
inline constexpr uint8_t _mp4_avcc_1[16] = {MP4_ZERO4, MP4_TYPE('a', 'v', 'c', 'C'), 1, 0, 0, 0, 0xFF, 0xE1, 0, 0};
// Stands between the SPS and PPS bytes. An SPS of 20 bytes and a PPS of 4 make an avcC of 16 + 20
// + 3 + 4 = 43.
inline constexpr uint8_t _mp4_avcc_2[3] = {1, 0, 0};
// hvcC up to its three arrays, and the header of one array (one unit).
inline constexpr uint8_t _mp4_hvcc[31] = {MP4_ZERO4, MP4_TYPE('h', 'v', 'c', 'C'),
                                          1,         0,
                                          MP4_ZERO4, 0,
                                          0,         0,
                                          0,         0,
                                          0,         0,  // profile, compatibility, constraint flags, level
                                          0xF0,      0x00,
                                          0xFC,      0xFC,
                                          0xF8,      0xF8,
                                          0,         0,
                                          0,         3};
// Byte 0 takes the NAL unit type (32 VPS, 33 SPS, 34 PPS), bytes 3 and 4 the unit's length. Three
// arrays make the hvcC size 31 + 3 * 5 = 46 plus the bytes of the sets.
inline constexpr uint8_t _mp4_hvcc_array[5] = {0, 0, 1, 0, 0};
// MPEG-4 elementary stream descriptor of a JPEG track (object type 0x6C, visual stream).
inline constexpr uint8_t _mp4_esds[44] = {MP4_U32(44), MP4_TYPE('e', 's', 'd', 's'),
                                          MP4_ZERO4,   0x03,
                                          0x80,        0x80,
                                          0x80,        0x1B,
                                          0x00,        0x01,
                                          0x00,  // ES descriptor, ES ID 1
                                          0x04,        0x80,
                                          0x80,        0x80,
                                          0x0D,        0x6C,
                                          0x11,        0,
                                          0,           0,
                                          MP4_ZERO4,   MP4_ZERO4,  // decoder configuration
                                          0x06,        0x80,
                                          0x80,        0x80,
                                          0x01,        0x02};  // SL configuration, predefined 2

// One entry, a sample count at offset 16 and a duration at 20, gives all frames the same duration
// in mdhd units.
inline constexpr uint8_t _mp4_stts[24] = {MP4_U32(24), MP4_TYPE('s', 't', 't', 's'), MP4_ZERO4, MP4_U32(1), MP4_ZERO4,
                                          MP4_ZERO4};
// Head of a table with 8-byte entries, a sample count and a time offset: three entries give a size
// of 16 + 24 = 40.
inline constexpr uint8_t _mp4_ctts[16] = {MP4_ZERO4, MP4_TYPE('c', 't', 't', 's'), MP4_ZERO4, MP4_ZERO4};
// Entries are 4-byte sample numbers counted from 1. Without this box, readers take every sample as
// a sync sample.
inline constexpr uint8_t _mp4_stss[16] = {MP4_ZERO4, MP4_TYPE('s', 't', 's', 's'), MP4_ZERO4, MP4_ZERO4};
// One run from chunk 1 on, for chunks that all hold the same number of samples, which goes to
// offset 20.
inline constexpr uint8_t _mp4_stsc1[28] = {
    MP4_U32(28), MP4_TYPE('s', 't', 's', 'c'), MP4_ZERO4, MP4_U32(1), MP4_U32(1), MP4_ZERO4, MP4_U32(1)};
// Two runs, for a last chunk that is shorter. 250 frames in chunks of 100 give chunk 1 with 100
// samples (offset 20), then first chunk 3 (offset 28) with 50 (offset 32).
inline constexpr uint8_t _mp4_stsc2[40] = {MP4_U32(40), MP4_TYPE('s', 't', 's', 'c'),
                                           MP4_ZERO4,   MP4_U32(2),
                                           MP4_U32(1),  MP4_ZERO4,
                                           MP4_U32(1),  MP4_ZERO4,
                                           MP4_ZERO4,   MP4_U32(1)};
// The common sample size at offset 12 stays 0, which announces one 4-byte size per sample behind
// the count: 250 frames give 20 + 1000 = 1020 bytes.
inline constexpr uint8_t _mp4_stsz[20] = {MP4_ZERO4, MP4_TYPE('s', 't', 's', 'z'), MP4_ZERO4, MP4_ZERO4, MP4_ZERO4};
// Entries are 4-byte chunk offsets from the start of the file, so they include the header block.
// An offset above 0xFFFFFFFF needs co64 instead.
inline constexpr uint8_t _mp4_stco[16] = {MP4_ZERO4, MP4_TYPE('s', 't', 'c', 'o'), MP4_ZERO4, MP4_ZERO4};
// Entries take 8 bytes: three chunks give 40 bytes against 28 with stco, so the choice changes the
// sizes of stbl and of every box around it.
inline constexpr uint8_t _mp4_co64[16] = {MP4_ZERO4, MP4_TYPE('c', 'o', '6', '4'), MP4_ZERO4, MP4_ZERO4};

#undef MP4_VISUAL_SAMPLE_ENTRY
#undef MP4_MATRIX
#undef MP4_ZERO4
#undef MP4_TYPE
#undef MP4_U32

}  // namespace mp4
