// The bit reader, stream splitting and the parameter-set rules on hand-built units.
#include "codecinfo/H264Parser.h"

#include "BitstreamWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using codectest::AppendUnit;
using codectest::BitstreamWriter;

namespace
{

// NAL unit headers. In H.264 one byte holds the forbidden bit, two bits of nal_ref_idc and five of
// type: 0x67 is idc 3, type 7, and 0x68 is type 8. In H.265 the type sits in bits 1 to 6 of the
// first of two bytes, so 0x40, 0x42 and 0x44 are types 32, 33 and 34; the second byte 0x01 means
// layer 0 and temporal ID plus one equal to 1.
const std::vector<uint8_t> kSPS264Header = {0x67};
const std::vector<uint8_t> kPPS264Header = {0x68};
const std::vector<uint8_t> kVPS265Header = {0x40, 0x01};
const std::vector<uint8_t> kSPS265Header = {0x42, 0x01};
const std::vector<uint8_t> kPPS265Header = {0x44, 0x01};

// --- Bit reader --------------------------------------------------------------------------------

TEST(H264BitReader, SkipsEmulationPreventionBytesButNotAtTheStartOfAUnit)
{
    H264BitReader reader;
    EXPECT_FALSE(reader.Initialize(nullptr, 4));
    const uint8_t empty[1] = {0};
    EXPECT_FALSE(reader.Initialize(empty, 0));

    // Four bytes carry only three bytes of payload, so a 24-bit read uses them up and even a
    // single further bit is refused.
    const uint8_t escaped[] = {0x00, 0x00, 0x03, 0x01};
    ASSERT_TRUE(reader.Initialize(escaped, sizeof(escaped)));
    int value = -1;
    ASSERT_TRUE(reader.ReadBits(24, &value));
    EXPECT_EQ(value, 0x000001);
    EXPECT_EQ(reader.NumEmulationPreventionBytesRead(), 1);
    EXPECT_FALSE(reader.ReadBits(1, &value));

    // The 03 resets the zero run, so both 03 of 00 00 03 00 00 03 are dropped.
    const uint8_t twice[] = {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x02};
    // Initialize also starts the count of dropped bytes afresh; with the 1 from the first buffer
    // carried over, the total below would be 3. The payload is 00 00 00 00 02, split into reads of
    // 24 and 16 bits.
    ASSERT_TRUE(reader.Initialize(twice, sizeof(twice)));
    ASSERT_TRUE(reader.ReadBits(24, &value));
    EXPECT_EQ(value, 0);
    ASSERT_TRUE(reader.ReadBits(16, &value));
    EXPECT_EQ(value, 0x0002);
    EXPECT_EQ(reader.NumEmulationPreventionBytesRead(), 2);

    // A 03 is dropped only after two zero bytes. Here none come before it, so it is ordinary
    // payload.
    const uint8_t leading[] = {0x03, 0x80};
    ASSERT_TRUE(reader.Initialize(leading, sizeof(leading)));
    ASSERT_TRUE(reader.ReadBits(8, &value));
    EXPECT_EQ(value, 0x03);
    EXPECT_EQ(reader.NumEmulationPreventionBytesRead(), 0);
}

TEST(H264BitReader, ReadsAcrossBytesAndRefusesBadCounts)
{
    const uint8_t data[] = {0xA5, 0x5A, 0xFF, 0x00, 0x81};
    H264BitReader reader;
    ASSERT_TRUE(reader.Initialize(data, sizeof(data)));
    int value = 0;
    // 0xA5 starts with the bits 101, which is 5. That leaves 37 of the 40 bits.
    ASSERT_TRUE(reader.ReadBits(3, &value));
    EXPECT_EQ(value, 0x5);
    EXPECT_EQ(reader.NumBitsLeft(), 37);
    ASSERT_TRUE(reader.ReadBits(0, &value));
    EXPECT_EQ(value, 0);
    // A read is limited to 31 bits, which fit a non-negative int. The two refused reads must not
    // move the position, since the next read is expected to start at bit 3.
    EXPECT_FALSE(reader.ReadBits(32, &value));
    EXPECT_FALSE(reader.ReadBits(-1, &value));
    ASSERT_TRUE(reader.ReadBits(31, &value));
    EXPECT_EQ(value, 359398402);  // bits 3..33 of A5 5A FF 00 81
    EXPECT_EQ(reader.NumBitsLeft(), 6);
    // Asking for more bits than are left fails instead of returning a shortened value.
    EXPECT_FALSE(reader.ReadBits(7, &value));
}

TEST(H264BitReader, MoreRbspDataToleratesTrailingZeros)
{
    // The last 1 bit of a unit is its stop bit, so more data exists only if another 1 bit comes
    // before it in the unread part. In 80 00 01 the final 1 is the stop bit, which makes the first
    // bit payload.
    struct Case
    {
        std::vector<uint8_t> bytes;
        int bitsToRead;
        bool expected;
    };
    const Case cases[] = {
        {{0x80}, 0, false},              // only the stop bit
        {{0xC0}, 0, true},               // a payload bit, then the stop bit
        {{0x80, 0x00, 0x00}, 0, false},  // trailing zero bytes
        {{0x80, 0x00, 0x01}, 0, true},   // a later non-zero byte
        {{0xFF, 0x80}, 8, false},
        {{0xFF}, 8, false},  // nothing left at all
    };
    for (const Case& c : cases)
    {
        H264BitReader reader;
        ASSERT_TRUE(reader.Initialize(c.bytes.data(), static_cast<int64_t>(c.bytes.size())));
        int ignored = 0;
        if (c.bitsToRead)
        {
            ASSERT_TRUE(reader.ReadBits(c.bitsToRead, &ignored));
        }
        // The byte is cast to int so that the message shows a number and not a character.
        EXPECT_EQ(reader.HasMoreRBSPData(), c.expected) << int(c.bytes[0]) << " " << c.bytes.size();
    }
}

// --- Start codes and units -----------------------------------------------------------------------

TEST(H264ParserStream, FindStartCodeReportsOffsetAndSize)
{
    // Offset and size are checked for misses too. On a miss the offset tells how many bytes can
    // hold no start code: of five bytes the first three are ruled out, while the last two could
    // still begin one. Input of two bytes or fewer gives 0, never a negative offset.
    struct Case
    {
        std::vector<uint8_t> bytes;
        bool found;
        int64_t offset;
        int64_t size;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x01, 0x67}, true, 0, 3},
        {{0x00, 0x00, 0x00, 0x01, 0x67}, true, 0, 4},
        {{0x12, 0x00, 0x00, 0x01}, true, 1, 3},
        {{0x12, 0x34, 0x56, 0x78, 0x9A}, false, 3, 0},
        {{0x00, 0x00}, false, 0, 0},
        {{}, false, 0, 0},
    };
    for (const Case& c : cases)
    {
        // Both start at -1 to show that the function writes them even when it finds nothing.
        int64_t offset = -1, size = -1;
        EXPECT_EQ(H264Parser::FindStartCode(c.bytes.data(), static_cast<int64_t>(c.bytes.size()), &offset, &size),
                  c.found);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(size, c.size);
    }
}

TEST(H264ParserStream, SplitsUnitsAndGivesTheZeroBeforeAStartCodeToTheNextUnit)
{
    // The units start at bytes 4, 11 and 16. Three zeros stand before the 01 at byte 10; the first
    // of them belongs to a four-byte start code, so the first unit is 67 AA BB with size 3 and not
    // 4.
    const std::vector<uint8_t> stream = {0x00, 0x00, 0x00, 0x01, 0x67, 0xAA, 0xBB, 0x00, 0x00,
                                         0x00, 0x01, 0x68, 0xCC, 0x00, 0x00, 0x01, 0x65, 0x11};
    H264Parser parser;
    parser.SetStream(stream.data(), static_cast<int64_t>(stream.size()));
    H264NALU nalu;
    ASSERT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_OK);
    EXPECT_EQ(nalu.nal_unit_type, 7);
    EXPECT_EQ(nalu.nal_ref_idc, 3);
    // The unit points into the caller's buffer and is not a copy, so the stream has to stay alive
    // while the unit is used. The size includes the header byte.
    EXPECT_EQ(nalu.data, stream.data() + 4);
    EXPECT_EQ(nalu.size, 3);
    ASSERT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_OK);
    EXPECT_EQ(nalu.nal_unit_type, 8);
    EXPECT_EQ(nalu.size, 2);
    ASSERT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_OK);
    EXPECT_EQ(nalu.nal_unit_type, 5);
    EXPECT_EQ(nalu.size, 2);
    EXPECT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_END_OF_STREAM);
}

TEST(H264ParserStream, EndOfStreamWithoutAUnit)
{
    // No bytes, no start code, and two streams whose start code has no byte behind it. They count
    // as a plain end of stream for both codecs, not as a damaged one.
    const std::vector<std::vector<uint8_t>> streams = {
        {}, {0x12, 0x34, 0x56, 0x78}, {0x11, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x00, 0x01}};
    for (const auto& stream : streams)
    {
        H264Parser parser;
        parser.SetStream(stream.data(), static_cast<int64_t>(stream.size()));
        H264NALU nalu;
        EXPECT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_END_OF_STREAM);
        H265NALU nalu265;
        // The first parse has moved through the stream, so it is set again to put the H.265 pass
        // at the start.
        parser.SetStream(stream.data(), static_cast<int64_t>(stream.size()));
        EXPECT_EQ(parser.AdvanceToNextNALU265(&nalu265), H26X_PARSE_END_OF_STREAM);
    }
    H264Parser parser;
    H264NALU nalu;
    EXPECT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_END_OF_STREAM);  // no stream set
    const uint8_t unit[] = {0, 0, 1, 0x67};
    parser.SetStream(unit, sizeof(unit));
    // Reset drops the stream itself, not just the position; otherwise the unit set above would be
    // returned.
    parser.Reset();
    EXPECT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_END_OF_STREAM);
}

TEST(H264ParserStream, ForbiddenBitOrShortHeaderIsInvalid)
{
    // 0xE7 is 0x67 with the top bit set, the forbidden bit, which must be 0.
    const std::vector<uint8_t> forbidden = {0, 0, 1, 0xE7};
    H264Parser parser;
    H264NALU nalu;
    parser.SetStream(forbidden.data(), static_cast<int64_t>(forbidden.size()));
    EXPECT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_INVALID_STREAM);

    // An H.265 header takes two bytes. One byte is therefore an invalid unit here, although it
    // would be a complete header in H.264.
    const std::vector<uint8_t> shortHeader = {0, 0, 1, 0x40};
    H265NALU nalu265;
    parser.SetStream(shortHeader.data(), static_cast<int64_t>(shortHeader.size()));
    EXPECT_EQ(parser.AdvanceToNextNALU265(&nalu265), H26X_PARSE_INVALID_STREAM);

    // 0x42 shifted right by one gives type 33. The size of 3 counts both header bytes and one byte
    // of payload.
    const std::vector<uint8_t> header265 = {0, 0, 1, 0x42, 0x01, 0xAA};
    parser.SetStream(header265.data(), static_cast<int64_t>(header265.size()));
    ASSERT_EQ(parser.AdvanceToNextNALU265(&nalu265), H26X_PARSE_OK);
    EXPECT_EQ(nalu265.nal_unit_type, 33);
    EXPECT_EQ(nalu265.nuh_layer_id, 0);
    EXPECT_EQ(nalu265.nuh_temporal_id_plus1, 1);
    EXPECT_EQ(nalu265.size, 3);
}

TEST(H264ParserStream, StartCodesInsideEncryptedSubsamplesArePassedOver)
{
    // Clear: 00 00 00 01 67 AA (6 bytes); encrypted: 8 bytes holding 00 00 01 68; clear: a real
    // start code and unit.
    const std::vector<uint8_t> stream = {0x00, 0x00, 0x00, 0x01, 0x67, 0xAA, 0x11, 0x00, 0x00, 0x01,
                                         0x68, 0x22, 0x33, 0x44, 0x00, 0x00, 0x01, 0x65, 0x55};
    H264Parser parser;
    // Each pair gives a number of clear bytes and the number of encrypted bytes after them: 0 to 5
    // clear, 6 to 13 encrypted, 14 to 18 clear. The 00 00 01 at byte 7 lies in the encrypted part
    // and is only cipher data.
    parser.SetEncryptedStream(stream.data(), static_cast<int64_t>(stream.size()), {{6, 8}, {5, 0}});
    H264NALU nalu;
    ASSERT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_OK);
    EXPECT_EQ(nalu.nal_unit_type, 7);
    EXPECT_EQ(nalu.size, 10);  // runs through the encrypted bytes up to the clear start code
    ASSERT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_OK);
    EXPECT_EQ(nalu.nal_unit_type, 5);
    EXPECT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_END_OF_STREAM);

    // A start code whose header byte is the first encrypted byte is passed over too; subsample
    // sizes beyond the buffer are clipped. SetStream forgets the ranges.
    parser.SetEncryptedStream(stream.data(), static_cast<int64_t>(stream.size()),
                              {{17, 0xFFFFFFFFu}, {0xFFFFFFFFu, 1}});
    // Bytes 0 to 16 are clear now, so the start code at byte 7 counts and the first unit is 67 AA
    // 11. The one at byte 14 has its header byte 0x65 at 17, the first encrypted byte, so the
    // second unit runs from byte 10 to the end, 9 bytes.
    ASSERT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_OK);
    EXPECT_EQ(nalu.nal_unit_type, 7);
    EXPECT_EQ(nalu.size, 3);
    ASSERT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_OK);
    EXPECT_EQ(nalu.nal_unit_type, 8);
    EXPECT_EQ(nalu.size, 9);  // through the start code whose header byte is encrypted
    EXPECT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_END_OF_STREAM);
    parser.SetStream(stream.data(), static_cast<int64_t>(stream.size()));
    // With the ranges gone, the start codes at bytes 0, 7 and 14 all count.
    int units = 0;
    while (parser.AdvanceToNextNALU264(&nalu) == H26X_PARSE_OK)
        ++units;
    EXPECT_EQ(units, 3);
}

TEST(H264ParserRanges, MergesAndAnswersOverlaps)
{
    // Ranges are half-open: the end is not part of the range. Adding 20 to 25 extends the first
    // one to 10 to 25, so 25 to 30 falls in the gap and overlaps nothing, and 40 to 50 only
    // touches the second.
    Ranges ranges;
    ranges.Add(10, 20);
    ranges.Add(30, 40);
    ranges.Add(20, 25);  // touches: merged
    ranges.Add(5, 5);    // empty
    EXPECT_EQ(ranges.Size(), 2u);
    EXPECT_TRUE(ranges.Overlaps(24, 26));
    EXPECT_FALSE(ranges.Overlaps(25, 30));
    EXPECT_TRUE(ranges.Overlaps(0, 11));
    EXPECT_FALSE(ranges.Overlaps(40, 50));
    // A range that covers both stored ones replaces them by a single range.
    ranges.Add(0, 100);
    EXPECT_EQ(ranges.Size(), 1u);
}

// --- H.264 SPS / PPS --------------------------------------------------------------------------

struct Sps264
{
    // Values that BuildSps264 writes as they are, without checks, so a test can push one element
    // past its limit. The defaults give an SPS the parser accepts.
    int profile_idc = 100;
    int sps_id = 0;
    int chroma_format_idc = 1;
    int bit_depth_luma_minus8 = 0;
    int bit_depth_chroma_minus8 = 0;
    // Left empty, the matrix flag is written as 0.
    std::function<void(BitstreamWriter&)> scaling;  // writes the matrix when set
    int aspect_ratio_idc = -1;                      // -1: no VUI
    int sar_width = 0, sar_height = 0;
    int max_num_ref_frames = 1;
    // The restriction fields are part of the VUI, so they reach the stream only when
    // aspect_ratio_idc is 0 or more.
    bool bitstream_restriction = false;
    int max_num_reorder_frames = 0, max_dec_frame_buffering = 1;
    int poc_type = 0;
    // Written only for poc_type 1; the number of entries becomes the cycle length.
    std::vector<int> offsets_for_ref_frame;
};

// Writes an H.264 SPS element by element in syntax order and returns it as a complete unit with
// start code and header. Each condition here has to match one in the parser: an element written on
// one side only shifts everything behind it.
std::vector<uint8_t> BuildSps264(const Sps264& s)
{
    BitstreamWriter w;
    // Profile, constraint flags (none), level 40 and the ID.
    w.U(8, s.profile_idc).U(8, 0).U(8, 40).UE(s.sps_id);
    // Only these profiles carry chroma format, bit depths and scaling lists. For others the fields
    // of Sps264 are left out of the stream, and the parser has to fall back to its defaults.
    const bool highProfile = s.profile_idc == 100 || s.profile_idc == 110 || s.profile_idc == 122 ||
                             s.profile_idc == 244 || s.profile_idc == 44 || s.profile_idc == 83 ||
                             s.profile_idc == 86 || s.profile_idc == 118 || s.profile_idc == 128 ||
                             s.profile_idc == 134 || s.profile_idc == 135 || s.profile_idc == 138 ||
                             s.profile_idc == 139;
    if (highProfile)
    {
        w.UE(s.chroma_format_idc);
        // separate_colour_plane_flag exists only for 4:4:4.
        if (s.chroma_format_idc == 3)
            w.Flag(false);
        // The two flags after the bit depths are the lossless transform bypass and the presence of
        // the scaling matrix.
        w.UE(s.bit_depth_luma_minus8).UE(s.bit_depth_chroma_minus8).Flag(false).Flag(bool(s.scaling));
        if (s.scaling)
            s.scaling(w);
    }
    w.UE(0).UE(s.poc_type);  // log2_max_frame_num_minus4, pic_order_cnt_type
    // log2_max_pic_order_cnt_lsb_minus4 = 2 makes pic_order_cnt_lsb 6 bits wide, and the 0 above
    // makes frame_num 4 bits wide. The slice header test writes its fields with these widths.
    if (s.poc_type == 0)
        w.UE(2);
    if (s.poc_type == 1)
    {
        // The always-zero flag, the offsets for non-reference pictures and for the bottom field,
        // then the cycle length and its offsets.
        w.Flag(false).SE(0).SE(0).UE(s.offsets_for_ref_frame.size());
        for (int offset : s.offsets_for_ref_frame)
            w.SE(offset);
    }
    // Reference frames, no gaps in frame_num, 11 macroblocks by 9 map units, frames only, direct
    // 8x8 inference, no cropping. Frames only also means that slice headers carry no field flag.
    w.UE(s.max_num_ref_frames).Flag(false).UE(10).UE(8).Flag(true).Flag(true).Flag(false);
    w.Flag(s.aspect_ratio_idc >= 0);
    if (s.aspect_ratio_idc >= 0)
    {
        // Only idc 255 is followed by an explicit ratio; the other values refer to a table.
        w.Flag(true).U(8, s.aspect_ratio_idc);
        if (s.aspect_ratio_idc == 255)
            w.U(16, s.sar_width).U(16, s.sar_height);
        // Seven absent VUI parts: overscan, video signal type, chroma location, timing, both HRD
        // sets and the picture structure flag.
        w.Flag(false).Flag(false).Flag(false).Flag(false).Flag(false).Flag(false).Flag(false);
        w.Flag(s.bitstream_restriction);
        // Five elements about motion vectors and size limits come before the two values the tests
        // vary.
        if (s.bitstream_restriction)
            w.Flag(true).UE(2).UE(1).UE(16).UE(16).UE(s.max_num_reorder_frames).UE(s.max_dec_frame_buffering);
    }
    w.Trailing();
    std::vector<uint8_t> stream;
    AppendUnit(stream, kSPS264Header, w.Bytes());
    return stream;
}

struct Pps264
{
    // Input of BuildPps264, also written unchecked. The QP values are all different and partly
    // negative, so fields that are swapped or lose their sign show up in the tests.
    int pps_id = 0;
    int sps_id = 0;
    int num_slice_groups_minus1 = 0;
    int chroma_qp_index_offset = 3;
    int pic_init_qp_minus26 = -3;
    // While this is false the three members below are not written, and the parser has to derive
    // their values.
    bool extended = false;  // transform_8x8_mode_flag and what follows
    bool transform_8x8 = true;
    std::function<void(BitstreamWriter&)> scaling;
    int second_chroma_qp_index_offset = -2;
};

// Writes an H.264 PPS as a complete unit. The number of scaling lists in the optional tail depends
// on the chroma format of the SPS it names, so p.scaling has to fit that SPS.
std::vector<uint8_t> BuildPps264(const Pps264& p)
{
    BitstreamWriter w;
    // The two IDs, CABAC on, and no extra picture order fields in the slice header.
    w.UE(p.pps_id).UE(p.sps_id).Flag(true).Flag(false).UE(p.num_slice_groups_minus1);
    if (p.num_slice_groups_minus1 > 0)
        w.UE(0).UE(0);
    // Two reference counts, weighted prediction flag and bipred mode, the QP values, then the
    // flags for deblocking control, constrained intra prediction and redundant pictures. The slice
    // header test depends on the weighting and deblocking flags being set.
    w.UE(2)
        .UE(0)
        .Flag(true)
        .U(2, 2)
        .SE(p.pic_init_qp_minus26)
        .SE(0)
        .SE(p.chroma_qp_index_offset)
        .Flag(true)
        .Flag(false)
        .Flag(false);
    if (p.extended)
    {
        // The presence flag counts lists of both sizes; the 8x8 ones follow only if transform_8x8
        // is set.
        w.Flag(p.transform_8x8).Flag(bool(p.scaling));
        if (p.scaling)
            p.scaling(w);
        w.SE(p.second_chroma_qp_index_offset);
    }
    w.Trailing();
    std::vector<uint8_t> stream;
    AppendUnit(stream, kPPS264Header, w.Bytes());
    return stream;
}

// Parses every unit of the stream, returning the last result and ID.
H26X_PARSE_RESULT ParseAll264(H264Parser& parser, const std::vector<uint8_t>& stream, int* id)
{
    // Setting a stream does not remove the parameter sets already stored. Tests rely on this when
    // they parse an SPS in one call and a PPS that refers to it in the next.
    parser.SetStream(stream.data(), static_cast<int64_t>(stream.size()));
    H264NALU nalu;
    // A stream without a parameter set reports the end of the stream and leaves the ID as it was.
    H26X_PARSE_RESULT result = H26X_PARSE_END_OF_STREAM;
    // The loop also ends at an invalid unit header, and a later set overwrites the result and ID
    // of an earlier one. With an SPS followed by a PPS, the caller gets the PPS's.
    while (parser.AdvanceToNextNALU264(&nalu) == H26X_PARSE_OK)
    {
        if (nalu.nal_unit_type == H264NALU::kSPS)
            result = parser.ParseSPS264(id);
        else if (nalu.nal_unit_type == H264NALU::kPPS)
            result = parser.ParsePPS264(id);
    }
    return result;
}

TEST(H264ParserSPS, LimitsGiveInvalidStream)
{
    struct Case
    {
        const char* name;
        Sps264 sps;
        H26X_PARSE_RESULT expected;
    };
    // Starts from a valid SPS and changes only what the case names, so a refusal can be traced to
    // that element.
    auto with = [](std::function<void(Sps264&)> change) {
        Sps264 s;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"valid", {}, H26X_PARSE_OK},
        {"seq_parameter_set_id 31", with([](Sps264& s) { s.sps_id = 31; }), H26X_PARSE_OK},
        {"seq_parameter_set_id 32", with([](Sps264& s) { s.sps_id = 32; }), H26X_PARSE_INVALID_STREAM},
        {"chroma_format_idc 4", with([](Sps264& s) { s.chroma_format_idc = 4; }), H26X_PARSE_INVALID_STREAM},
        {"bit_depth_luma_minus8 7", with([](Sps264& s) { s.bit_depth_luma_minus8 = 7; }), H26X_PARSE_INVALID_STREAM},
        {"bit_depth_chroma_minus8 7", with([](Sps264& s) { s.bit_depth_chroma_minus8 = 7; }),
         H26X_PARSE_INVALID_STREAM},
        {"aspect_ratio_idc 16", with([](Sps264& s) { s.aspect_ratio_idc = 16; }), H26X_PARSE_OK},
        {"aspect_ratio_idc 17", with([](Sps264& s) { s.aspect_ratio_idc = 17; }), H26X_PARSE_INVALID_STREAM},
        {"aspect_ratio_idc 254", with([](Sps264& s) { s.aspect_ratio_idc = 254; }), H26X_PARSE_INVALID_STREAM},
        {"max_dec_frame_buffering below max_num_ref_frames", with([](Sps264& s) {
             // The limits are in the VUI's restriction part, so both settings are needed to get
             // the values into the stream. Three reference frames do not fit into a buffer of two.
             s.aspect_ratio_idc = 1;
             s.bitstream_restriction = true;
             s.max_num_ref_frames = 3;
             s.max_dec_frame_buffering = 2;
         }),
         H26X_PARSE_INVALID_STREAM},
        {"max_num_reorder_frames above max_dec_frame_buffering", with([](Sps264& s) {
             s.aspect_ratio_idc = 1;
             s.bitstream_restriction = true;
             // Reordering three frames needs more than the two that the buffer holds.
             s.max_num_reorder_frames = 3;
             s.max_dec_frame_buffering = 2;
         }),
         H26X_PARSE_INVALID_STREAM},
        {"pic order cycle of 254", with([](Sps264& s) {
             s.poc_type = 1;
             s.offsets_for_ref_frame.assign(254, -7);
         }),
         H26X_PARSE_OK},
        {"pic order cycle of 255", with([](Sps264& s) {
             s.poc_type = 1;
             s.offsets_for_ref_frame.assign(255, 1);
         }),
         H26X_PARSE_INVALID_STREAM},
        {"pic order cycle sum beyond int", with([](Sps264& s) {
             s.poc_type = 1;
             // Each offset of 1073741824 fits an int by itself, but the sum of three is
             // 3221225472, above 2147483647. The parser has to notice this while adding up.
             s.offsets_for_ref_frame.assign(3, 1 << 30);
         }),
         H26X_PARSE_INVALID_STREAM},
    };
    for (const Case& c : cases)
    {
        H264Parser parser;
        // Starting at 99 shows that a failed parse writes -1 and does not just leave the ID alone.
        int id = 99;
        EXPECT_EQ(ParseAll264(parser, BuildSps264(c.sps), &id), c.expected) << c.name;
        if (c.expected == H26X_PARSE_OK)
        {
            ASSERT_NE(parser.GetSPS264(id), nullptr) << c.name;
        }
        else
        {
            EXPECT_EQ(id, -1) << c.name;
            // The lookup uses the ID the builder wrote, since the parser returned none. For ID 32
            // it also shows that an ID out of range gives null.
            EXPECT_EQ(parser.GetSPS264(c.sps.sps_id), nullptr) << c.name;
        }
    }

    H264Parser parser;
    int id = -1;
    Sps264 cycle;
    cycle.poc_type = 1;
    // The cycle total is 5 - 3 + 7 = 9, so the sign of the middle offset matters.
    cycle.offsets_for_ref_frame = {5, -3, 7};
    ASSERT_EQ(ParseAll264(parser, BuildSps264(cycle), &id), H26X_PARSE_OK);
    EXPECT_EQ(parser.GetSPS264(id)->expected_delta_per_pic_order_cnt_cycle, 9);
    EXPECT_EQ(parser.GetSPS264(id)->offset_for_ref_frame[1], -3);
}

TEST(H264ParserSPS, SampleAspectRatioFromTableOrExplicit)
{
    struct Case
    {
        int idc, width, height;
        int expectedWidth, expectedHeight;
    };
    // Only idc 255 takes its ratio from the stream; 14 and 13 come from the table as 4:3 and
    // 160:99, and 0 means unspecified. 65535 is the largest 16-bit value and must not turn
    // negative.
    const Case cases[] = {
        {255, 5, 7, 5, 7}, {255, 65535, 1, 65535, 1}, {14, 0, 0, 4, 3}, {13, 0, 0, 160, 99}, {0, 0, 0, 0, 0}};
    for (const Case& c : cases)
    {
        Sps264 s;
        s.aspect_ratio_idc = c.idc;
        s.sar_width = c.width;
        s.sar_height = c.height;
        H264Parser parser;
        int id = -1;
        ASSERT_EQ(ParseAll264(parser, BuildSps264(s), &id), H26X_PARSE_OK);
        EXPECT_EQ(parser.GetSPS264(id)->sar_width, c.expectedWidth) << c.idc;
        EXPECT_EQ(parser.GetSPS264(id)->sar_height, c.expectedHeight) << c.idc;
    }
}

// Profiles 134, 135, 138 and 139 carry chroma format and bit depths like the High profiles.
TEST(H264ParserSPS, AllHighProfilesReadChromaFormatAndBitDepths)
{
    // The luma and chroma depths differ, so a parser that swaps them fails, and one that skips
    // these fields for a profile reads the rest from the wrong bit.
    for (int profile : {100, 110, 122, 244, 44, 83, 86, 118, 128, 134, 135, 138, 139})
    {
        Sps264 s;
        s.profile_idc = profile;
        s.chroma_format_idc = 2;
        s.bit_depth_luma_minus8 = 4;
        s.bit_depth_chroma_minus8 = 2;
        s.aspect_ratio_idc = 255;
        s.sar_width = 3;
        s.sar_height = 2;
        H264Parser parser;
        int id = -1;
        ASSERT_EQ(ParseAll264(parser, BuildSps264(s), &id), H26X_PARSE_OK) << profile;
        const H264SPS* sps = parser.GetSPS264(id);
        EXPECT_EQ(sps->chroma_format_idc, 2) << profile;
        EXPECT_EQ(sps->bit_depth_luma_minus8, 4) << profile;
        EXPECT_EQ(sps->bit_depth_chroma_minus8, 2) << profile;
        EXPECT_EQ(sps->sar_width, 3) << profile;  // everything after them lines up too
    }
    // Other profiles have no such fields: 4:2:0, 8 bits.
    Sps264 s;
    // BuildSps264 leaves the fields out for profile 77. Without a matrix each scaling value is a
    // flat 16; the check takes the last entry of the last 8x8 list.
    s.profile_idc = 77;
    H264Parser parser;
    int id = -1;
    ASSERT_EQ(ParseAll264(parser, BuildSps264(s), &id), H26X_PARSE_OK);
    EXPECT_EQ(parser.GetSPS264(id)->chroma_format_idc, 1);
    EXPECT_EQ(parser.GetSPS264(id)->chroma_array_type, 1);
    EXPECT_EQ(parser.GetSPS264(id)->scaling_list8x8[5][63], 16);
}

// Writes one scaling list as deltas that produce `values` (all non-zero).
void WriteList(BitstreamWriter& w, const std::vector<int>& values)
{
    // The standard starts a list with a last scale of 8 and codes each value as a difference
    // modulo 256. The step is moved into -128..127, the range the parser accepts: 255 after 8 is
    // written as -9, and 1 after 255 as 2. A value of 0 cannot be written this way, because it
    // ends the list early.
    int last = 8;
    for (int v : values)
    {
        int delta = ((v - last) % 256 + 256) % 256;
        if (delta > 127)
            delta -= 256;
        w.SE(delta);
        last = v;
    }
}

std::vector<int> Flat(int n, int value)
{
    return std::vector<int>(n, value);
}

TEST(H264ParserSPS, ScalingListsWrapModulo256AndFollowFallBackRuleA)
{
    // Big jumps up and down, so many deltas pass the 0/256 border in both directions.
    const std::vector<int> wrapping = {255, 1, 200, 3, 128, 129, 16, 17, 250, 5, 6, 7, 100, 200, 40, 9};
    const std::vector<int> list8 = Flat(64, 20);
    Sps264 s;
    s.chroma_format_idc = 1;
    // In 4:2:0 the matrix has six 4x4 lists, 0 to 2 for Intra and 3 to 5 for Inter, then two 8x8
    // lists, one of each kind. Under rule A an absent list takes the default if it is the first of
    // its kind, otherwise a copy of the list before it.
    s.scaling = [&](BitstreamWriter& w) {
        w.Flag(true);
        WriteList(w, wrapping);  // 4x4 list 0
        w.Flag(false);           // 1: copies list 0
        // 8 - 8 = 0 as the first value does not mean a scale of zero but selects the default list.
        // List 2 must therefore not copy list 1.
        w.Flag(true).SE(-8);     // 2: use-default (Intra)
        w.Flag(false);           // 3: default Inter
        w.Flag(true);
        w.SE(2).SE(0).SE(-128);  // 4: 10, then next 10 - 128 = -118 -> 138, ...
        // A delta of 0 repeats the last value, so the other thirteen entries stay at 138.
        for (int i = 3; i < 16; ++i)
            w.SE(0);
        w.Flag(false);  // 5: copies list 4
        w.Flag(false);  // 8x8 list 0: default Intra
        w.Flag(true);
        WriteList(w, list8);  // 8x8 list 1
    };
    H264Parser parser;
    int id = -1;
    ASSERT_EQ(ParseAll264(parser, BuildSps264(s), &id), H26X_PARSE_OK);
    const H264SPS* sps = parser.GetSPS264(id);
    ASSERT_TRUE(sps->seq_scaling_matrix_present_flag);
    auto list4 = [&](int i) { return std::vector<int>(sps->scaling_list4x4[i], sps->scaling_list4x4[i] + 16); };
    auto list8x8 = [&](int i) { return std::vector<int>(sps->scaling_list8x8[i], sps->scaling_list8x8[i] + 64); };
    // The standard's default 4x4 lists in the zig-zag order in which lists are sent.
    const std::vector<int> intra4 = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
    const std::vector<int> inter4 = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
    EXPECT_EQ(list4(0), wrapping);
    EXPECT_EQ(list4(1), wrapping);
    EXPECT_EQ(list4(2), intra4);
    EXPECT_EQ(list4(3), inter4);
    std::vector<int> fourth = {10, 10, 138};
    fourth.resize(16, 138);
    EXPECT_EQ(list4(4), fourth);
    EXPECT_EQ(list4(5), fourth);
    // 6 and 42 are the first and last values of the default 8x8 Intra list, enough to tell it from
    // the Inter list and from flat 16.
    EXPECT_EQ(list8x8(0)[0], 6);
    EXPECT_EQ(list8x8(0)[63], 42);
    EXPECT_EQ(list8x8(1), list8);
    // 4:2:0 sends two 8x8 lists; the rest follow the rule as if absent.
    EXPECT_EQ(list8x8(2), list8x8(0));
    // 8x8 lists alternate between Intra and Inter, so each falls back to the one two places before
    // it: 2 to 0 and 3 to 1.
    EXPECT_EQ(list8x8(3), list8x8(1));

    // A delta outside -128..127 is invalid.
    Sps264 bad;
    // The matrix breaks off after this one delta, which does no harm because the parser must
    // refuse it right there.
    bad.scaling = [](BitstreamWriter& w) { w.Flag(true).SE(128); };
    EXPECT_EQ(ParseAll264(parser, BuildSps264(bad), &id), H26X_PARSE_INVALID_STREAM);
}

TEST(H264ParserPPS, FieldsScalingFallBackRuleBAndShortForm)
{
    const std::vector<int> spsList = Flat(16, 40);
    Sps264 s;
    s.chroma_format_idc = 3;
    s.scaling = [&](BitstreamWriter& w) {
        w.Flag(true);
        WriteList(w, spsList);  // 4x4 list 0
        // 4:4:4 has six 8x8 lists besides the six 4x4 ones, so eleven absent flags follow list 0.
        // Lists 1 and 2 copy list 0, and list 3 gets the Inter default.
        for (int i = 1; i < 12; ++i)
            w.Flag(false);
    };
    const std::vector<int> ppsList = Flat(16, 60);
    Pps264 p;
    p.extended = true;
    p.scaling = [&](BitstreamWriter& w) {
        // Rule B differs from rule A only for the first list of each kind, which falls back to the
        // SPS instead of the defaults. The SPS's 40 and the PPS's 60 tell the two sources apart.
        w.Flag(false);  // 4x4 list 0: the SPS's list 0 (rule B)
        w.Flag(true);
        WriteList(w, ppsList);  // list 1
        for (int i = 2; i < 6 + 6; ++i)
            w.Flag(false);  // 4:4:4: six 8x8 lists
    };
    H264Parser parser;
    int id = -1;
    // The SPS has to come first in the stream: the PPS parser looks it up for the chroma format
    // and for the fall-back lists.
    std::vector<uint8_t> stream = BuildSps264(s);
    const std::vector<uint8_t> ppsUnit = BuildPps264(p);
    stream.insert(stream.end(), ppsUnit.begin(), ppsUnit.end());
    ASSERT_EQ(ParseAll264(parser, stream, &id), H26X_PARSE_OK);
    const H264PPS* pps = parser.GetPPS264(id);
    ASSERT_TRUE(pps);
    EXPECT_TRUE(pps->entropy_coding_mode_flag);
    EXPECT_EQ(pps->num_ref_idx_l0_default_active_minus1, 2);
    EXPECT_TRUE(pps->weighted_pred_flag);
    EXPECT_EQ(pps->weighted_bipred_idc, 2);
    EXPECT_EQ(pps->pic_init_qp_minus26, -3);
    EXPECT_EQ(pps->chroma_qp_index_offset, 3);
    EXPECT_TRUE(pps->deblocking_filter_control_present_flag);
    EXPECT_TRUE(pps->transform_8x8_mode_flag);
    EXPECT_EQ(pps->second_chroma_qp_index_offset, -2);
    EXPECT_EQ(std::vector<int>(pps->scaling_list4x4[0], pps->scaling_list4x4[0] + 16), spsList);
    EXPECT_EQ(std::vector<int>(pps->scaling_list4x4[1], pps->scaling_list4x4[1] + 16), ppsList);
    // List 2 is absent and not the first of its kind, so it copies the PPS's own list 1. List 3 is
    // the first Inter list and goes back to the SPS.
    EXPECT_EQ(std::vector<int>(pps->scaling_list4x4[2], pps->scaling_list4x4[2] + 16), ppsList);
    EXPECT_EQ(pps->scaling_list4x4[3][0], parser.GetSPS264(0)->scaling_list4x4[3][0]);

    // Without the optional tail: second offset = first, lists = the SPS's.
    Pps264 shortForm;
    shortForm.pps_id = 7;
    // This stream holds no SPS; the PPS refers to the one stored by the previous call.
    ASSERT_EQ(ParseAll264(parser, BuildPps264(shortForm), &id), H26X_PARSE_OK);
    EXPECT_EQ(id, 7);
    pps = parser.GetPPS264(7);
    EXPECT_FALSE(pps->transform_8x8_mode_flag);
    EXPECT_EQ(pps->second_chroma_qp_index_offset, 3);
    // 40 is the value from the SPS's list 0, which shows that the lists were taken over and not
    // set to flat 16.
    EXPECT_EQ(pps->scaling_list4x4[0][5], 40);
}

TEST(H264ParserPPS, ResultsForSliceGroupsMissingSpsAndLimits)
{
    struct Case
    {
        const char* name;
        Pps264 pps;
        H26X_PARSE_RESULT expected;
    };
    auto with = [](std::function<void(Pps264&)> change) {
        Pps264 p;
        change(p);
        return p;
    };
    // Slice groups are legal syntax that this parser does not handle, so they have a result of
    // their own. SPS 5 is a possible ID that was never stored, while 32 is out of range; both are
    // invalid.
    const Case cases[] = {
        {"valid", {}, H26X_PARSE_OK},
        {"slice groups", with([](Pps264& p) { p.num_slice_groups_minus1 = 1; }), H26X_PARSE_UNSUPPORTED_STREAM},
        {"SPS not stored", with([](Pps264& p) { p.sps_id = 5; }), H26X_PARSE_INVALID_STREAM},
        {"SPS id 32", with([](Pps264& p) { p.sps_id = 32; }), H26X_PARSE_INVALID_STREAM},
        {"PPS id 256", with([](Pps264& p) { p.pps_id = 256; }), H26X_PARSE_INVALID_STREAM},
        {"chroma_qp_index_offset 13", with([](Pps264& p) { p.chroma_qp_index_offset = 13; }),
         H26X_PARSE_INVALID_STREAM},
        {"second offset -13", with([](Pps264& p) {
             p.extended = true;
             p.second_chroma_qp_index_offset = -13;
         }),
         H26X_PARSE_INVALID_STREAM},
    };
    for (const Case& c : cases)
    {
        H264Parser parser;
        int id = -1;
        // Each case gets a new parser with just SPS 0, so no PPS from an earlier case can satisfy
        // the lookup below.
        ASSERT_EQ(ParseAll264(parser, BuildSps264({}), &id), H26X_PARSE_OK);
        EXPECT_EQ(ParseAll264(parser, BuildPps264(c.pps), &id), c.expected) << c.name;
        // Neither the unsupported nor the invalid sets may be stored, and looking up ID 256 has to
        // give null.
        EXPECT_EQ(parser.GetPPS264(c.pps.pps_id) != nullptr, c.expected == H26X_PARSE_OK) << c.name;
    }
}

// pic_init_qp_minus26 may go as low as -(26 + 6 * bit_depth_luma_minus8): deeper samples have a wider
// QP range below 0.
TEST(H264ParserPPS, PicInitQpRangeFollowsTheLumaBitDepth)
{
    struct Case
    {
        int bit_depth_luma_minus8;
        int pic_init_qp_minus26;
        H26X_PARSE_RESULT expected;
    };
    // The lowest value is -26 at 8 bits, -(26 + 12) = -38 at 10 bits and -(26 + 36) = -62 at 14
    // bits, and one below each is refused. The upper limit is checked at 8 bits: 25 passes and 26
    // does not.
    const Case cases[] = {
        {0, -26, H26X_PARSE_OK},
        {0, -27, H26X_PARSE_INVALID_STREAM},
        {0, 25, H26X_PARSE_OK},
        {0, 26, H26X_PARSE_INVALID_STREAM},
        {2, -38, H26X_PARSE_OK},
        {2, -39, H26X_PARSE_INVALID_STREAM},
        {2, -33, H26X_PARSE_OK},
        {6, -62, H26X_PARSE_OK},
        {6, -63, H26X_PARSE_INVALID_STREAM},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "bit_depth_luma_minus8 " << c.bit_depth_luma_minus8
                                        << ", pic_init_qp_minus26 " << c.pic_init_qp_minus26);
        H264Parser parser;
        int id = -1;
        Sps264 sps;
        // This profile writes the bit depth fields; without them the depth would remain at 8 bits.
        sps.profile_idc = 110;
        sps.bit_depth_luma_minus8 = c.bit_depth_luma_minus8;
        ASSERT_EQ(ParseAll264(parser, BuildSps264(sps), &id), H26X_PARSE_OK);
        Pps264 pps;
        pps.pic_init_qp_minus26 = c.pic_init_qp_minus26;
        // The limit comes from the SPS, so it can be checked only because that set was stored by
        // the call before.
        ASSERT_EQ(ParseAll264(parser, BuildPps264(pps), &id), c.expected);
        if (c.expected == H26X_PARSE_OK)
        {
            EXPECT_EQ(parser.GetPPS264(0)->pic_init_qp_minus26, c.pic_init_qp_minus26);
        }
    }
}

TEST(H264ParserSets, ReparseReplacesAndFailedParseKeepsTheStoredSet)
{
    H264Parser parser;
    int id = -1;
    Sps264 first;
    first.bit_depth_luma_minus8 = 2;
    ASSERT_EQ(ParseAll264(parser, BuildSps264(first), &id), H26X_PARSE_OK);
    const H264SPS* stored = parser.GetSPS264(0);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bit_depth_luma_minus8, 2);

    Sps264 second;
    second.bit_depth_luma_minus8 = 4;
    ASSERT_EQ(ParseAll264(parser, BuildSps264(second), &id), H26X_PARSE_OK);
    // The set is fetched again instead of read through the earlier pointer, because a second parse
    // with the same ID replaces what is stored.
    EXPECT_EQ(parser.GetSPS264(0)->bit_depth_luma_minus8, 4);

    // A truncated SPS with the same ID: invalid, ID -1, the stored set unchanged.
    std::vector<uint8_t> truncated = BuildSps264(first);
    // The cut leaves the ID readable and removes elements near the end. The parser thus knows
    // which set is meant when it fails, and still must not touch the stored one.
    truncated.resize(truncated.size() - 4);
    ASSERT_EQ(ParseAll264(parser, truncated, &id), H26X_PARSE_INVALID_STREAM);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(parser.GetSPS264(0)->bit_depth_luma_minus8, 4);
    EXPECT_EQ(parser.GetSPS264(1), nullptr);
    // Each codec and each kind of set has its own store, so the same ID in another one finds
    // nothing.
    EXPECT_EQ(parser.GetSPS265(0), nullptr);  // an H.264 set is not an H.265 one
    EXPECT_EQ(parser.GetPPS264(0), nullptr);
    EXPECT_EQ(parser.GetVPS265(0), nullptr);
}

// --- H.265 --------------------------------------------------------------------------------------

struct Sps265
{
    // Input of BuildSps265, written unchecked like Sps264, with defaults that the parser accepts.
    int vps_id = 0;
    int max_sub_layers_minus1 = 0;
    int sps_id = 0;
    int chroma_format_idc = 1;
    int bit_depth_luma_minus8 = 0;
    int bit_depth_chroma_minus8 = 0;
    // When false, only one set of buffering values is written, the one for the highest sub-layer.
    bool ordering_info_present = true;
    int reorder = 2;
    int dec_pic_buffering_minus1 = 4;
    // 64 bits wide so that the Exp-Golomb test can ask for codes beyond the range of an int.
    uint64_t width = 1920;  // written as ue(v)
};

// Writes an H.265 SPS as far as the parser reads it. The profile part has a length that depends on
// the number of sub-layers, and the elements after it are found only if the parser skips exactly
// that many bits.
std::vector<uint8_t> BuildSps265(const Sps265& s)
{
    BitstreamWriter w;
    w.U(4, s.vps_id).U(3, s.max_sub_layers_minus1).Flag(true);
    // profile_tier_level: space 0, tier 0, profile 1, compatibility 1 and 2, progressive + frame only
    w.U(2, 0).Flag(false).U(5, 1).U(32, 0x60000000);
    // The four flags 1001 and 44 more bits make up the 48 bits of source and constraint flags,
    // followed by level 93.
    w.U(4, 0x9).U(32, 0).U(12, 0).U(8, 93);
    // Two flags per sub-layer, profile present and level present. Only the first sub-layer has a
    // profile, so both combinations are covered.
    for (int i = 0; i < s.max_sub_layers_minus1; ++i)
        w.Flag(i == 0).Flag(true);
    // As soon as there is one extra sub-layer, the flag pairs are padded to eight. With two of
    // them, six pairs of zeros follow.
    if (s.max_sub_layers_minus1 > 0)
        for (int i = s.max_sub_layers_minus1; i < 8; ++i)
            w.U(2, 0);
    for (int i = 0; i < s.max_sub_layers_minus1; ++i)
    {
        // A sub-layer profile takes 32 + 32 + 24 = 88 bits and its level 8 more. The bits are not
        // zero, so a wrong skip length is likely to upset the values after it.
        if (i == 0)
            w.U(32, 0xFFFFFFFF).U(32, 0).U(24, 0xABCDEF);
        w.U(8, 90);
    }
    w.UE(s.sps_id).UE(s.chroma_format_idc);
    if (s.chroma_format_idc == 3)
        w.Flag(false);
    // Width, height 1080 and a conformance window that crops only the bottom, by 4 units; then
    // comes the picture order count width after the bit depths.
    w.UE(s.width).UE(1080).Flag(true).UE(0).UE(0).UE(0).UE(4);
    w.UE(s.bit_depth_luma_minus8).UE(s.bit_depth_chroma_minus8).UE(4).Flag(s.ordering_info_present);
    // Starts at sub-layer 0 or directly at the highest one, so at least one group is written in
    // both cases.
    for (int i = s.ordering_info_present ? 0 : s.max_sub_layers_minus1; i <= s.max_sub_layers_minus1; ++i)
        w.UE(s.dec_pic_buffering_minus1).UE(s.reorder).UE(0);
    // Coding block and transform block sizes, the two transform hierarchy depths, and no scaling
    // lists.
    w.UE(0).UE(3).UE(0).UE(3).UE(1).UE(1).Flag(false);
    w.Flag(false).Trailing();  // the rest of a real SPS is not read
    std::vector<uint8_t> stream;
    AppendUnit(stream, kSPS265Header, w.Bytes());
    return stream;
}

std::vector<uint8_t> BuildVps265(int vps_id, int max_sub_layers_minus1)
{
    BitstreamWriter w;
    // ID, two base layer flags, layer count, sub-layer count, temporal nesting and the 16 reserved
    // one bits. What a real VPS has after these is left out.
    w.U(4, vps_id).Flag(true).Flag(true).U(6, 0).U(3, max_sub_layers_minus1).Flag(true).U(16, 0xFFFF).Trailing();
    std::vector<uint8_t> stream;
    AppendUnit(stream, kVPS265Header, w.Bytes());
    return stream;
}

std::vector<uint8_t> BuildPps265(int pps_id, int sps_id)
{
    BitstreamWriter w;
    // The IDs, then flags with the two extra slice header bits between them, the reference counts
    // and the initial QP of 26 - 4.
    w.UE(pps_id).UE(sps_id).Flag(false).Flag(true).U(3, 2).Flag(true).Flag(false).UE(1).UE(0).SE(-4);
    // The QP delta depth is present because the flag before it is set. The later flags mostly
    // alternate between 0 and 1, so a shift by one bit shows up in the test.
    w.Flag(false)
        .Flag(true)
        .Flag(true)
        .UE(2)
        .SE(-1)
        .SE(1)
        .Flag(true)
        .Flag(false)
        .Flag(true)
        .Flag(false)
        .Flag(true)
        .Flag(false);
    w.Trailing();
    std::vector<uint8_t> stream;
    AppendUnit(stream, kPPS265Header, w.Bytes());
    return stream;
}

// The H.265 counterpart of ParseAll264, with the same rules: the last set decides result and ID,
// and sets from earlier streams stay stored. Both use the same parser class, which keeps the two
// codecs' sets apart.
H26X_PARSE_RESULT ParseAll265(H264Parser& parser, const std::vector<uint8_t>& stream, int* id)
{
    parser.SetStream(stream.data(), static_cast<int64_t>(stream.size()));
    H265NALU nalu;
    H26X_PARSE_RESULT result = H26X_PARSE_END_OF_STREAM;
    while (parser.AdvanceToNextNALU265(&nalu) == H26X_PARSE_OK)
    {
        if (nalu.nal_unit_type == H265NALU::kVPS)
            result = parser.ParseVPS265(id);
        else if (nalu.nal_unit_type == H265NALU::kSPS)
            result = parser.ParseSPS265(id);
        else if (nalu.nal_unit_type == H265NALU::kPPS)
            result = parser.ParsePPS265(id);
    }
    return result;
}

TEST(H265Parser, SpsFieldsSubLayersAndRaisedBuffering)
{
    Sps265 s;
    // Three sub-layers with only the highest one's ordering values sent, together with 4:4:4 and
    // 16-bit samples, the largest depth accepted. This takes the parser through the optional
    // branches of BuildSps265.
    s.max_sub_layers_minus1 = 2;
    s.ordering_info_present = false;
    s.reorder = 5;
    s.dec_pic_buffering_minus1 = 3;  // below the reorder count: raised to 5
    s.chroma_format_idc = 3;
    s.bit_depth_luma_minus8 = 8;
    s.bit_depth_chroma_minus8 = 8;
    H264Parser parser;
    int id = -1;
    ASSERT_EQ(ParseAll265(parser, BuildSps265(s), &id), H26X_PARSE_OK);
    const H265SPS* sps = parser.GetSPS265(id);
    ASSERT_TRUE(sps);
    EXPECT_EQ(sps->general_profile_idc, 1);
    // The stream sends compatibility flag 0 first, as the top bit; the parser stores flag j at bit
    // j. The flags 1 and 2, written as 0x60000000, therefore become 0x6.
    EXPECT_EQ(sps->general_profile_compatibility_flags, 0x6u);
    EXPECT_EQ(sps->general_constraint_flags, 0x9u);
    EXPECT_EQ(sps->general_level_idc, 93);
    EXPECT_EQ(sps->pic_width_in_luma_samples, 1920);
    EXPECT_EQ(sps->conf_win_bottom_offset, 4);
    EXPECT_EQ(sps->bit_depth_luma_minus8, 8);
    EXPECT_EQ(sps->sub_layer_ordering[0].sps_max_num_reorder_pics, 0);  // not read
    // The values are stored under their own sub-layer, index 2, and not at the index of the first
    // one read.
    EXPECT_EQ(sps->sub_layer_ordering[2].sps_max_num_reorder_pics, 5);
    EXPECT_EQ(sps->sub_layer_ordering[2].sps_max_dec_pic_buffering_minus1, 5);
    EXPECT_EQ(sps->log2_diff_max_min_luma_coding_block_size, 3);
    EXPECT_EQ(sps->max_transform_hierarchy_depth_intra, 1);
}

// The standard's limits: out-of-range values are an invalid stream, never stored.
TEST(H265Parser, LimitsGiveInvalidStream)
{
    struct Case
    {
        const char* name;
        std::function<void(Sps265&)> change;
        H26X_PARSE_RESULT expected;
    };
    // Most limits come as a pair, the last accepted value and the first refused one. A reorder
    // count of 15 is accepted although the buffering value is 4, since the parser raises the
    // latter.
    const Case cases[] = {
        {"valid", [](Sps265&) {}, H26X_PARSE_OK},
        {"six sub-layers above the base", [](Sps265& s) { s.max_sub_layers_minus1 = 6; }, H26X_PARSE_OK},
        {"sps_max_sub_layers_minus1 7", [](Sps265& s) { s.max_sub_layers_minus1 = 7; }, H26X_PARSE_INVALID_STREAM},
        {"sps_max_num_reorder_pics 15", [](Sps265& s) { s.reorder = 15; }, H26X_PARSE_OK},
        {"sps_max_num_reorder_pics 16", [](Sps265& s) { s.reorder = 16; }, H26X_PARSE_INVALID_STREAM},
        {"chroma_format_idc 4", [](Sps265& s) { s.chroma_format_idc = 4; }, H26X_PARSE_INVALID_STREAM},
        {"bit_depth_luma_minus8 9", [](Sps265& s) { s.bit_depth_luma_minus8 = 9; }, H26X_PARSE_INVALID_STREAM},
        {"bit_depth_chroma_minus8 9", [](Sps265& s) { s.bit_depth_chroma_minus8 = 9; }, H26X_PARSE_INVALID_STREAM},
        {"sps_seq_parameter_set_id 15", [](Sps265& s) { s.sps_id = 15; }, H26X_PARSE_OK},
        {"sps_seq_parameter_set_id 16", [](Sps265& s) { s.sps_id = 16; }, H26X_PARSE_INVALID_STREAM},
    };
    for (const Case& c : cases)
    {
        Sps265 s;
        c.change(s);
        H264Parser parser;
        int id = 99;
        EXPECT_EQ(ParseAll265(parser, BuildSps265(s), &id), c.expected) << c.name;
        // For an ID of 16 the lookup itself is out of range and has to give null.
        EXPECT_EQ(parser.GetSPS265(s.sps_id) != nullptr, c.expected == H26X_PARSE_OK) << c.name;
        if (c.expected != H26X_PARSE_OK)
        {
            EXPECT_EQ(id, -1) << c.name;
        }
    }

    H264Parser parser;
    int id = -1;
    // 15 is the largest ID that four bits can hold, so only the sub-layer count can put this VPS
    // out of range: 6 passes and 7 is refused.
    EXPECT_EQ(ParseAll265(parser, BuildVps265(15, 6), &id), H26X_PARSE_OK);
    EXPECT_EQ(id, 15);
    EXPECT_EQ(ParseAll265(parser, BuildVps265(3, 7), &id), H26X_PARSE_INVALID_STREAM);
    EXPECT_EQ(parser.GetVPS265(3), nullptr);
}

// ue(v) at its limits, through pic_width_in_luma_samples (an element without a limit of its own).
TEST(H265Parser, ExpGolombLongestCodes)
{
    struct Case
    {
        const char* name;
        uint64_t width;
        H26X_PARSE_RESULT expected;
    };
    // ue(v) codes value + 1 with as many leading zeros as bits follow the first 1. 0x7fffffff
    // becomes 0x80000000, which has an empty suffix and is the largest value an int holds. One
    // more makes the suffix 1, and 0xffffffff needs 32 leading zeros.
    const Case cases[] = {
        {"31 zeros, 1, 31 zeros", 0x7fffffffull, H26X_PARSE_OK},
        {"31 zeros, 1, non-zero suffix", 0x80000000ull, H26X_PARSE_INVALID_STREAM},
        {"32 zeros", 0xffffffffull, H26X_PARSE_INVALID_STREAM},
    };
    for (const Case& c : cases)
    {
        Sps265 s;
        s.width = c.width;
        H264Parser parser;
        int id = -1;
        EXPECT_EQ(ParseAll265(parser, BuildSps265(s), &id), c.expected) << c.name;
        if (c.expected == H26X_PARSE_OK)
        {
            EXPECT_EQ(parser.GetSPS265(id)->pic_width_in_luma_samples, 2147483647) << c.name;
        }
    }
}

TEST(H265Parser, PpsNeedsItsSpsAndItsIdWithinLimits)
{
    H264Parser parser;
    // Any value other than -1 will do, so that the failed parse can be seen to change it.
    int id = 5;
    EXPECT_EQ(ParseAll265(parser, BuildPps265(0, 0), &id), H26X_PARSE_INVALID_STREAM);  // no SPS yet
    EXPECT_EQ(id, -1);
    ASSERT_EQ(ParseAll265(parser, BuildSps265({}), &id), H26X_PARSE_OK);
    // 63 is the largest H.265 PPS ID; 64 is refused below.
    ASSERT_EQ(ParseAll265(parser, BuildPps265(63, 0), &id), H26X_PARSE_OK);
    EXPECT_EQ(id, 63);
    const H265PPS* pps = parser.GetPPS265(63);
    ASSERT_TRUE(pps);
    EXPECT_TRUE(pps->output_flag_present_flag);
    EXPECT_EQ(pps->num_extra_slice_header_bits, 2);
    EXPECT_EQ(pps->num_ref_idx_l0_default_active_minus1, 1);
    EXPECT_EQ(pps->init_qp_minus26, -4);
    EXPECT_EQ(pps->diff_cu_qp_delta_depth, 2);
    EXPECT_EQ(pps->pps_cb_qp_offset, -1);
    EXPECT_EQ(pps->pps_cr_qp_offset, 1);
    EXPECT_TRUE(pps->pps_slice_chroma_qp_offsets_present_flag);
    EXPECT_FALSE(pps->weighted_pred_flag);
    EXPECT_TRUE(pps->weighted_bipred_flag);
    EXPECT_FALSE(pps->transquant_bypass_enabled_flag);
    EXPECT_TRUE(pps->tiles_enabled_flag);
    EXPECT_FALSE(pps->entropy_coding_sync_enabled_flag);
    EXPECT_EQ(parser.GetPPS264(63), nullptr);

    EXPECT_EQ(ParseAll265(parser, BuildPps265(64, 0), &id), H26X_PARSE_INVALID_STREAM);
    // SPS 16 is out of range, while SPS 2 in the next line is a possible ID that was never stored.
    // Both leave the PPS without its SPS.
    EXPECT_EQ(ParseAll265(parser, BuildPps265(1, 16), &id), H26X_PARSE_INVALID_STREAM);
    EXPECT_EQ(ParseAll265(parser, BuildPps265(1, 2), &id), H26X_PARSE_INVALID_STREAM);
}

// --- Slice header and SEI -----------------------------------------------------------------------

TEST(H264ParserSlice, ModificationsWeightsAndMarkingOfAPSlice)
{
    H264Parser parser;
    int id = -1;
    // A slice header can be read only with its PPS and SPS: they set the field widths and decide
    // which parts are present. Both are stored here, and the slice comes in a stream of its own.
    std::vector<uint8_t> stream = BuildSps264({});
    const std::vector<uint8_t> pps = BuildPps264({});  // CABAC, weighted_pred, deblocking control
    stream.insert(stream.end(), pps.begin(), pps.end());
    ASSERT_EQ(ParseAll264(parser, stream, &id), H26X_PARSE_OK);

    BitstreamWriter w;
    w.UE(0).UE(5).UE(0);                                 // first_mb, slice_type P (5), pps 0
    w.U(4, 3);                                           // frame_num (log2_max_frame_num = 4)
    w.U(6, 10);                                          // pic_order_cnt_lsb (log2 = 6)
    // The PPS default is three references. The override makes it two, which is why the weight
    // table below has exactly two entries.
    w.Flag(true).UE(1);                                  // override: l0 active minus1 = 1
    w.Flag(true).UE(0).UE(4).UE(2).UE(7).UE(3);          // modifications: (0, 4), (2, lt 7), end
    w.UE(5).UE(3);                                       // luma / chroma log2 weight denom
    w.Flag(true).SE(-20).SE(5).Flag(false);              // ref 0: luma weights, default chroma
    w.Flag(false).Flag(true).SE(1).SE(-1).SE(2).SE(-2);  // ref 1: default luma, chroma weights
    w.Flag(true).UE(1).UE(0).UE(6).UE(2).UE(0);          // marking: mmco 1 (diff 0), mmco 6 (idx 2), end
    w.UE(1).SE(-3).UE(0).SE(-6).SE(6);                   // cabac_init_idc, qp delta, deblocking
    // The header size counts the NAL header byte, hence the 8. It is taken before the slice data
    // is added, because the parser has to stop at that point.
    const size_t headerBits = 8 + w.BitCount();
    w.U(8, 0xAB).Trailing();
    std::vector<uint8_t> slice;
    // A nonzero nal_ref_idc makes the marking part present, and type 1 is not an IDR slice, so
    // there is no idr_pic_id in the header.
    AppendUnit(slice, {0x41}, w.Bytes());  // nal_ref_idc 2, type 1

    parser.SetStream(slice.data(), static_cast<int64_t>(slice.size()));
    H264NALU nalu;
    ASSERT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_OK);
    H264SliceHeader shdr;
    ASSERT_EQ(parser.ParseSliceHeader(nalu, &shdr), H26X_PARSE_OK);
    EXPECT_TRUE(shdr.IsPSlice());
    EXPECT_EQ(shdr.frame_num, 3);
    EXPECT_EQ(shdr.pic_order_cnt_lsb, 10);
    EXPECT_EQ(shdr.pic_order_cnt_bit_size, 6);
    EXPECT_EQ(shdr.num_ref_idx_l0_active_minus1, 1);
    EXPECT_EQ(shdr.ref_list_l0_modifications[0].abs_diff_pic_num_minus1, 4);
    EXPECT_EQ(shdr.ref_list_l0_modifications[1].long_term_pic_num, 7);
    EXPECT_EQ(shdr.ref_list_l0_modifications[2].modification_of_pic_nums_idc, 3);
    EXPECT_EQ(shdr.pred_weight_table_l0.luma_weight[0], -20);
    EXPECT_EQ(shdr.pred_weight_table_l0.luma_offset[0], 5);
    // A reference without weights of its own gets 1 shifted by the denominator: 8 for chroma with
    // 3, and 32 for luma with 5. This is a factor of one, not zero.
    EXPECT_EQ(shdr.pred_weight_table_l0.chroma_weight[0][1], 8);  // default 1 << 3
    EXPECT_EQ(shdr.pred_weight_table_l0.luma_weight[1], 32);      // default 1 << 5
    EXPECT_EQ(shdr.pred_weight_table_l0.chroma_offset[1][1], -2);
    EXPECT_TRUE(shdr.adaptive_ref_pic_marking_mode_flag);
    EXPECT_EQ(shdr.ref_pic_marking[1].memory_mgmnt_control_operation, 6);
    EXPECT_EQ(shdr.ref_pic_marking[1].long_term_frame_idx, 2);
    EXPECT_EQ(shdr.cabac_init_idc, 1);
    EXPECT_EQ(shdr.slice_qp_delta, -3);
    EXPECT_EQ(shdr.slice_alpha_c0_offset_div2, -6);
    EXPECT_EQ(shdr.header_bit_size, static_cast<int64_t>(headerBits));

    // Without the end marker the modification list runs past its references: invalid.
    BitstreamWriter bad;
    // The override leaves one active reference, so the list has room for one modification and the
    // end marker. Three modifications are written.
    bad.UE(0).UE(5).UE(0).U(4, 3).U(6, 10).Flag(true).UE(0).Flag(true);
    for (int i = 0; i < 3; ++i)
        bad.UE(0).UE(1);
    bad.Trailing();
    slice.clear();
    AppendUnit(slice, {0x41}, bad.Bytes());
    parser.SetStream(slice.data(), static_cast<int64_t>(slice.size()));
    ASSERT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_OK);
    EXPECT_EQ(parser.ParseSliceHeader(nalu, &shdr), H26X_PARSE_INVALID_STREAM);

    // A slice whose PPS was never stored is invalid.
    BitstreamWriter orphan;
    orphan.UE(0).UE(7).UE(9).Trailing();
    slice.clear();
    AppendUnit(slice, {0x65}, orphan.Bytes());
    parser.SetStream(slice.data(), static_cast<int64_t>(slice.size()));
    ASSERT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_OK);
    EXPECT_EQ(parser.ParseSliceHeader(nalu, &shdr), H26X_PARSE_INVALID_STREAM);
}

TEST(H264ParserSEI, RecoveryPointAndSkippedPayloads)
{
    BitstreamWriter w;
    // The fields take 5 + 1 + 1 + 2 = 9 bits, and seven zeros fill the payload up to its 2 bytes.
    w.U(8, 6).U(8, 2).UE(3).Flag(true).Flag(false).U(2, 1).U(7, 0);  // recovery point, 2 bytes
    // Types and sizes from 255 up are sent as bytes of 0xFF, each adding 255, plus a final byte:
    // 255 + 5 = 260 and 255 + 1 = 256.
    w.U(8, 0xFF).U(8, 0x05).U(8, 0xFF).U(8, 1);                      // type 260, 256 bytes
    for (int i = 0; i < 256; ++i)
        w.U(8, i);
    w.Trailing();
    std::vector<uint8_t> stream;
    AppendUnit(stream, {0x06}, w.Bytes());
    H264Parser parser;
    parser.SetStream(stream.data(), static_cast<int64_t>(stream.size()));
    H264NALU nalu;
    ASSERT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_OK);
    H264SEIMessage sei;
    // Each call reads one message of the current unit, so AdvanceToNextNALU264 is called once for
    // both.
    ASSERT_EQ(parser.ParseSEI(&sei), H26X_PARSE_OK);
    EXPECT_EQ(sei.type, H264SEIMessage::kSEIRecoveryPoint);
    EXPECT_EQ(sei.payload_size, 2);
    EXPECT_EQ(sei.recovery_point.recovery_frame_cnt, 3);
    EXPECT_TRUE(sei.recovery_point.exact_match_flag);
    EXPECT_EQ(sei.recovery_point.changing_slice_group_idc, 1);
    // The next message starts where the declared size of the first one ends, not after the last
    // field that was read. Type 260 is not decoded but still reports its type and size.
    ASSERT_EQ(parser.ParseSEI(&sei), H26X_PARSE_OK);
    EXPECT_EQ(sei.type, 260);
    EXPECT_EQ(sei.payload_size, 256);
    // Only the trailing bits are left, and they must not be taken for another message.
    EXPECT_EQ(parser.ParseSEI(&sei), H26X_PARSE_END_OF_STREAM);

    // A payload size beyond the unit is invalid.
    BitstreamWriter big;
    // The declared size is 255 + 255 + 16 = 526 bytes, but a single payload byte and the trailing
    // bits follow.
    big.U(8, 5).U(8, 0xFF).U(8, 0xFF).U(8, 0x10).U(8, 0).Trailing();
    stream.clear();
    AppendUnit(stream, {0x06}, big.Bytes());
    parser.SetStream(stream.data(), static_cast<int64_t>(stream.size()));
    ASSERT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_OK);
    EXPECT_EQ(parser.ParseSEI(&sei), H26X_PARSE_INVALID_STREAM);
}

}  // namespace
