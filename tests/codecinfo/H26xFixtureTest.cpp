// Parameter sets of real encoder output: every field the parser keeps against what ffmpeg's
// trace_headers printed for the same units (see fixtures/README.md).
#include "codecinfo/H264Parser.h"

#include "TraceFixture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace codectest;

namespace
{

// The field name serves twice, as the struct member and, turned into a string, as the key in the
// trace. It therefore fits only members spelled exactly as ffmpeg prints them; the others need a
// written-out EXPECT_EQ. The cast brings flags and integers of different widths to one signed type
// before the comparison.
#define EXPECT_FIELD(section, set, field) EXPECT_EQ(static_cast<int64_t>((set).field), (section).Get(#field)) << #field

// Zig-zag scan of an n x n matrix given in raster order (the order the stream carries).
std::vector<int> ZigZag(const std::vector<int>& raster, int n)
{
    // Walks the anti-diagonals, where d = row + col runs from 0 to 2n - 2. For n = 4 the raster
    // indices come out as 0, 1, 4, 8, 5, 2, 3, 6 and so on.
    std::vector<int> out;
    for (int d = 0; d < 2 * n - 1; ++d)
    {
        for (int k = 0; k <= d; ++k)
        {
            // Even diagonals run upwards from row d, odd ones downwards from row 0. With d = 1
            // this visits (0,1) then (1,0); with d = 2 it visits (2,0), (1,1), (0,2).
            const int row = d % 2 == 0 ? d - k : k;
            const int col = d - row;
            // Past the middle, a diagonal also covers positions outside the matrix, which are
            // skipped. For n = 4 and d = 4, k = 0 gives row 4 and k = 4 gives column 4, so three
            // entries remain.
            if (row < n && col < n)
                out.push_back(raster[row * n + col]);
        }
    }
    return out;
}

// Splits at commas and converts each item. An empty text gives an empty list, while an item that
// does not start with a number makes std::stoi throw, which GoogleTest reports as a failed test.
std::vector<int> ParseList(const std::string& text)
{
    std::vector<int> values;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        values.push_back(std::stoi(item));
    return values;
}

// Calls value with 0 to count - 1 in order. It is a plain function pointer, so a lambda passed
// here must not capture anything.
std::vector<int> GeneratedList(int count, int (*value)(int))
{
    std::vector<int> values;
    for (int i = 0; i < count; ++i)
        values.push_back(value(i));
    return values;
}

// --- H.264 -----------------------------------------------------------------------------------

struct H264Fixture
{
    // Base name of the .bin and .trace files, and also the suffix of the generated test name. It
    // must therefore be unique in the table and use only letters, digits and underscores.
    const char* name;
    int profile_idc;  // a few headline values, so a broken trace file cannot pass unnoticed
    int chroma_format_idc;
    int bit_depth_luma_minus8;
    bool frame_mbs_only_flag;
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay in the same
// one as the struct. Without it, a failing parameter would be printed as raw bytes.
void PrintTo(const H264Fixture& f, std::ostream* os)
{
    *os << f.name;
}

// A row is the name followed by the four headline values in member order. A bit depth value of 2
// means 10-bit luma, and h264_interlaced is the one row whose frame_mbs_only_flag is false.
const H264Fixture kH264Fixtures[] = {
    {"h264_baseline", 66, 1, 0, true},      {"h264_main", 77, 1, 0, true},
    {"h264_high_bframes", 100, 1, 0, true}, {"h264_high_nobframes", 100, 1, 0, true},
    {"h264_high10", 110, 1, 2, true},       {"h264_high422", 122, 2, 2, true},
    {"h264_high444", 244, 3, 0, true},      {"h264_interlaced", 100, 1, 0, false},
    {"h264_hrd", 100, 1, 0, true},          {"h264_scaling", 100, 1, 0, true},
    {"h264_scaling444", 244, 3, 0, true},   {"h264_cqm_jvt", 100, 1, 0, true},
    {"h264_high10_qp5", 110, 1, 2, true},
};

class H264FixtureTest : public ::testing::TestWithParam<H264Fixture>
{};

// Most checks here are EXPECTs, so one run lists every field that differs. The few ASSERTs return
// from this helper only; the calling test goes on to the PPS afterwards.
void ExpectSPSMatchesTrace(const H264SPS& sps, const TraceSection& t)
{
    EXPECT_FIELD(t, sps, profile_idc);
    EXPECT_FIELD(t, sps, constraint_set0_flag);
    EXPECT_FIELD(t, sps, constraint_set1_flag);
    EXPECT_FIELD(t, sps, constraint_set2_flag);
    EXPECT_FIELD(t, sps, constraint_set3_flag);
    EXPECT_FIELD(t, sps, constraint_set4_flag);
    EXPECT_FIELD(t, sps, constraint_set5_flag);
    EXPECT_FIELD(t, sps, level_idc);
    EXPECT_FIELD(t, sps, seq_parameter_set_id);
    // Profiles such as Baseline and Main do not send chroma_format_idc, and the standard then
    // infers 1 (4:2:0). The fallback stands in for the element the trace does not have.
    EXPECT_EQ(sps.chroma_format_idc, t.Get("chroma_format_idc", 1));
    EXPECT_FIELD(t, sps, separate_colour_plane_flag);
    EXPECT_FIELD(t, sps, bit_depth_luma_minus8);
    EXPECT_FIELD(t, sps, bit_depth_chroma_minus8);
    EXPECT_FIELD(t, sps, qpprime_y_zero_transform_bypass_flag);
    EXPECT_FIELD(t, sps, seq_scaling_matrix_present_flag);
    EXPECT_FIELD(t, sps, log2_max_frame_num_minus4);
    EXPECT_FIELD(t, sps, pic_order_cnt_type);
    EXPECT_FIELD(t, sps, log2_max_pic_order_cnt_lsb_minus4);
    EXPECT_FIELD(t, sps, delta_pic_order_always_zero_flag);
    EXPECT_FIELD(t, sps, offset_for_non_ref_pic);
    EXPECT_FIELD(t, sps, offset_for_top_to_bottom_field);
    EXPECT_FIELD(t, sps, num_ref_frames_in_pic_order_cnt_cycle);
    EXPECT_FIELD(t, sps, max_num_ref_frames);
    // The member's name contains "value" and the trace's key does not, so EXPECT_FIELD cannot
    // build the key.
    EXPECT_EQ(sps.gaps_in_frame_num_value_allowed_flag, t.Get("gaps_in_frame_num_allowed_flag"));
    EXPECT_FIELD(t, sps, pic_width_in_mbs_minus1);
    EXPECT_FIELD(t, sps, pic_height_in_map_units_minus1);
    EXPECT_FIELD(t, sps, frame_mbs_only_flag);
    EXPECT_FIELD(t, sps, mb_adaptive_frame_field_flag);
    EXPECT_FIELD(t, sps, direct_8x8_inference_flag);
    EXPECT_FIELD(t, sps, frame_cropping_flag);
    EXPECT_FIELD(t, sps, frame_crop_left_offset);
    EXPECT_FIELD(t, sps, frame_crop_right_offset);
    EXPECT_FIELD(t, sps, frame_crop_top_offset);
    EXPECT_FIELD(t, sps, frame_crop_bottom_offset);
    EXPECT_FIELD(t, sps, vui_parameters_present_flag);
    EXPECT_FIELD(t, sps, bitstream_restriction_flag);
    EXPECT_FIELD(t, sps, max_num_reorder_frames);
    EXPECT_FIELD(t, sps, max_dec_frame_buffering);

    // Sample aspect ratio: explicit for 255, else the standard's table (the idcs used here).
    const int64_t idc = t.Get("aspect_ratio_idc");
    // 255 is the standard's Extended_SAR: only then do width and height follow in the stream as
    // numbers of their own.
    if (idc == 255)
    {
        EXPECT_FIELD(t, sps, sar_width);
        EXPECT_FIELD(t, sps, sar_height);
    }
    else
    {
        // Indexed directly by aspect_ratio_idc, so the order of the pairs matters: 1 gives 1:1, 14
        // gives 4:3 and 16 gives 2:1. Entry 0 is the unspecified ratio, for which the parser is
        // expected to keep 0 and 0.
        const std::pair<int, int> table[17] = {{0, 0},   {1, 1},    {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                               {24, 11}, {20, 11},  {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                               {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};
        // Has to come before the lookups and has to be fatal, because a value from 17 to 254 would
        // index past the 17 entries.
        ASSERT_LE(idc, 16);
        EXPECT_EQ(sps.sar_width, table[idc].first);
        EXPECT_EQ(sps.sar_height, table[idc].second);
    }
    // With separate colour planes each plane is coded like a monochrome picture, so the derived
    // type is 0 even though chroma_format_idc is 3. In all other cases the two are equal.
    EXPECT_EQ(sps.chroma_array_type, sps.separate_colour_plane_flag ? 0 : sps.chroma_format_idc);
    // Without a matrix in the SPS the standard infers flat lists, with 16 in every position.
    // ASSERT stops at the first wrong entry rather than reporting each of up to 64 values per
    // list.
    if (!sps.seq_scaling_matrix_present_flag)
    {
        for (const auto& list : sps.scaling_list4x4)
            for (int v : list)
                ASSERT_EQ(v, 16);
        for (const auto& list : sps.scaling_list8x8)
            for (int v : list)
                ASSERT_EQ(v, 16);
    }
}

void ExpectPPSMatchesTrace(const H264PPS& pps, const TraceSection& t)
{
    EXPECT_FIELD(t, pps, pic_parameter_set_id);
    EXPECT_FIELD(t, pps, seq_parameter_set_id);
    EXPECT_FIELD(t, pps, entropy_coding_mode_flag);
    EXPECT_FIELD(t, pps, bottom_field_pic_order_in_frame_present_flag);
    EXPECT_FIELD(t, pps, num_slice_groups_minus1);
    EXPECT_FIELD(t, pps, num_ref_idx_l0_default_active_minus1);
    EXPECT_FIELD(t, pps, num_ref_idx_l1_default_active_minus1);
    EXPECT_FIELD(t, pps, weighted_pred_flag);
    EXPECT_FIELD(t, pps, weighted_bipred_idc);
    EXPECT_FIELD(t, pps, pic_init_qp_minus26);
    EXPECT_FIELD(t, pps, pic_init_qs_minus26);
    EXPECT_FIELD(t, pps, chroma_qp_index_offset);
    EXPECT_FIELD(t, pps, deblocking_filter_control_present_flag);
    EXPECT_FIELD(t, pps, constrained_intra_pred_flag);
    EXPECT_FIELD(t, pps, redundant_pic_cnt_present_flag);
    EXPECT_FIELD(t, pps, transform_8x8_mode_flag);
    EXPECT_FIELD(t, pps, pic_scaling_matrix_present_flag);
    // This element belongs to the optional tail of the PPS. When the tail is absent, the standard
    // infers the value from chroma_qp_index_offset, so the fallback is the first offset and not 0.
    EXPECT_EQ(pps.second_chroma_qp_index_offset, t.Get("second_chroma_qp_index_offset", pps.chroma_qp_index_offset));
}

TEST_P(H264FixtureTest, EveryKeptFieldMatchesFfmpegTrace)
{
    const H264Fixture& f = GetParam();
    const std::vector<uint8_t> stream = LoadFixtureBytes(std::string(f.name) + ".bin");
    const std::vector<TraceSection> trace = LoadTrace(std::string(f.name) + ".trace");
    // An empty buffer would otherwise show up only later, as a puzzling parse result.
    ASSERT_FALSE(stream.empty());
    const TraceSection* spsTrace = FindSection(trace, "Sequence Parameter Set");
    const TraceSection* ppsTrace = FindSection(trace, "Picture Parameter Set");
    ASSERT_TRUE(spsTrace && ppsTrace);

    H264Parser parser;
    parser.SetStream(stream.data(), static_cast<int64_t>(stream.size()));
    H264NALU nalu;
    int spsId = -1, ppsId = -1;
    // The stream has to hold exactly one SPS, one PPS and then its end. These steps are fatal
    // since each builds on the one before: the PPS refers to its SPS, whose chroma_format_idc
    // decides how many 8x8 scaling lists the PPS can carry.
    ASSERT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_OK);
    ASSERT_EQ(nalu.nal_unit_type, H264NALU::kSPS);
    EXPECT_EQ(nalu.nal_ref_idc, spsTrace->Get("nal_ref_idc"));
    ASSERT_EQ(parser.ParseSPS264(&spsId), H26X_PARSE_OK);
    ASSERT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_OK);
    ASSERT_EQ(nalu.nal_unit_type, H264NALU::kPPS);
    ASSERT_EQ(parser.ParsePPS264(&ppsId), H26X_PARSE_OK);
    // Anything after the PPS, or a unit split in the wrong place, would show here.
    EXPECT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_END_OF_STREAM);

    const H264SPS* sps = parser.GetSPS264(spsId);
    const H264PPS* pps = parser.GetPPS264(ppsId);
    ASSERT_TRUE(sps && pps);
    // These four come from the table and not from the trace, so a parser and a trace that are
    // wrong in the same way still fail.
    EXPECT_EQ(sps->profile_idc, f.profile_idc);
    EXPECT_EQ(sps->chroma_format_idc, f.chroma_format_idc);
    EXPECT_EQ(sps->bit_depth_luma_minus8, f.bit_depth_luma_minus8);
    EXPECT_EQ(sps->frame_mbs_only_flag, f.frame_mbs_only_flag);
    ExpectSPSMatchesTrace(*sps, *spsTrace);
    ExpectPPSMatchesTrace(*pps, *ppsTrace);
}

// Replaces the default numeric suffixes with the fixture names, so a single encoder setting can be
// picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Encoders, H264FixtureTest, ::testing::ValuesIn(kH264Fixtures),
                         [](const auto& info) { return std::string(info.param.name); });

// The default lists of H.264 Tables 7-3 and 7-4, in zig-zag order.
const std::vector<int> kDefaultIntra4x4 = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
const std::vector<int> kDefaultInter4x4 = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
const std::vector<int> kDefaultIntra8x8 = {6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23,
                                           23, 23, 23, 23, 23, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27,
                                           27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31, 31, 31, 31, 31,
                                           31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
const std::vector<int> kDefaultInter8x8 = {9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21,
                                           21, 21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22, 24, 24, 24, 24,
                                           24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27,
                                           27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

// The matrices given to x264 (make_fixtures.sh) come back from the PPS in zig-zag order, with the
// fall-back rule for the lists x264 leaves out. Those SPSs carry no matrix, so the rule is A: a
// list left out copies the one before, and the first of a kind takes the default list (x264's
// --cqm jvt sends no list at all: every list is the standard's default, none the SPS's flat 16s).
TEST(H264FixtureScaling, PictureScalingListsEqualTheEncoderMatrices)
{
    // An asymmetric matrix that includes the extremes 1 and 255. In zig-zag order it begins 255,
    // 1, 128, 250, 129, 200, so a list left in raster order, or transposed, cannot match.
    const std::vector<int> l4a = ZigZag(ParseList("255,1,200,3,128,129,16,17,250,5,6,7,100,200,40,9"), 4);
    // The numbers of the default intra list, but taken here as a raster. After the scan they begin
    // 6, 13, 20, 28 where the default list begins 6, 13, 13, 20, so a parser that falls back to
    // the default is told apart from one that reads this list.
    const std::vector<int> l4b = ZigZag(ParseList("6,13,13,20,20,20,28,28,28,28,32,32,32,37,37,42"), 4);
    // The + 1 keeps the values within 1 to 255. Zero has to be avoided, as the scaling list syntax
    // uses it to end a list early. The first entries are 6, 43 and 80, and no value repeats within
    // the 64.
    const std::vector<int> l8a = ZigZag(GeneratedList(64, [](int i) { return (i * 37 + 5) % 255 + 1; }), 8);
    // Values cycle through 16 to 22. As 7 does not divide the row length of 8, each row is shifted
    // against the one above and the matrix is not symmetric.
    const std::vector<int> l8b = ZigZag(GeneratedList(64, [](int i) { return 16 + i % 7; }), 8);

    struct Case
    {
        const char* name;
        // Pointers let several slots name one expected list. They refer to the locals above and to
        // the default lists, which all outlive the cases.
        std::vector<const std::vector<int>*> lists4x4;
        std::vector<const std::vector<int>*> lists8x8;
    };
    // 4x4: Y intra, Cb intra, Cr intra, Y inter, Cb inter, Cr inter; 8x8: Y intra, Y inter,
    // then for 4:4:4 Cb intra, Cb inter, Cr intra, Cr inter, which x264 leaves out (the same
    // matrices), so they copy the list two before.
    const Case cases[] = {
        {"h264_scaling", {&l4a, &l4b, &l4b, &l4b, &l4a, &l4a}, {&l8a, &l8b}},
        {"h264_scaling444", {&l4a, &l4b, &l4b, &l4b, &l4a, &l4a}, {&l8a, &l8b, &l8a, &l8b, &l8a, &l8b}},
        {"h264_cqm_jvt",
         {&kDefaultIntra4x4, &kDefaultIntra4x4, &kDefaultIntra4x4, &kDefaultInter4x4, &kDefaultInter4x4,
          &kDefaultInter4x4},
         {&kDefaultIntra8x8, &kDefaultInter8x8}},
    };
    for (const Case& c : cases)
    {
        // Adds the stream's name to each failure, since all cases run inside one test.
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> stream = LoadFixtureBytes(std::string(c.name) + ".bin");
        H264Parser parser;
        parser.SetStream(stream.data(), static_cast<int64_t>(stream.size()));
        H264NALU nalu;
        int id = -1;
        // The unit types are not checked here: the SPS is taken to be the first unit and the PPS
        // the second, as the fixture test asserts for these same streams. The SPS has to be parsed
        // first because the PPS depends on it.
        ASSERT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_OK);
        ASSERT_EQ(parser.ParseSPS264(&id), H26X_PARSE_OK);
        ASSERT_EQ(parser.AdvanceToNextNALU264(&nalu), H26X_PARSE_OK);
        ASSERT_EQ(parser.ParsePPS264(&id), H26X_PARSE_OK);
        const H264PPS* pps = parser.GetPPS264(id);
        // The null check comes first so that the flags are read only from a set that exists. The
        // 8x8 flag matters because a PPS without it carries no 8x8 lists, and the second loop
        // would compare nothing that was sent.
        ASSERT_TRUE(pps && pps->pic_scaling_matrix_present_flag && pps->transform_8x8_mode_flag);
        // The number of lists compared comes from the case: always six 4x4 lists, but two 8x8
        // lists for 4:2:0 and six for 4:4:4. Comparing whole vectors makes a failure print both
        // lists in full.
        for (size_t i = 0; i < c.lists4x4.size(); ++i)
            EXPECT_EQ(std::vector<int>(pps->scaling_list4x4[i], pps->scaling_list4x4[i] + 16), *c.lists4x4[i])
                << "4x4 list " << i;
        for (size_t i = 0; i < c.lists8x8.size(); ++i)
            EXPECT_EQ(std::vector<int>(pps->scaling_list8x8[i], pps->scaling_list8x8[i] + 64), *c.lists8x8[i])
                << "8x8 list " << i;
    }
}

// Slice headers and the SEI of real x264 output (I, P with weights, B reference, B).
TEST(H264FixtureSlices, SliceHeadersAndSeiMatchFfmpegTrace)
{
    const std::vector<uint8_t> stream = LoadFixtureBytes("h264_slices.bin");
    const std::vector<TraceSection> trace = LoadTrace("h264_slices.trace");
    H264Parser parser;
    parser.SetStream(stream.data(), static_cast<int64_t>(stream.size()));
    H264NALU nalu;
    // Running counts that pair the n-th unit of a kind in the stream with the n-th section of that
    // kind in the trace. At the end they also prove that the switch reached those units.
    int slices = 0, seiUnits = 0;
    H26X_PARSE_RESULT result;
    // The result is kept outside the loop because an error ends the loop just as the end of the
    // stream does; the check after the loop tells the two apart.
    while ((result = parser.AdvanceToNextNALU264(&nalu)) == H26X_PARSE_OK)
    {
        int id = -1;
        switch (nalu.nal_unit_type)
        {
        // The parameter sets have to be stored before the slices arrive. A slice header cannot be
        // read without them: the length of frame_num, for instance, comes from the SPS.
        case H264NALU::kSPS: ASSERT_EQ(parser.ParseSPS264(&id), H26X_PARSE_OK); break;
        case H264NALU::kPPS: ASSERT_EQ(parser.ParsePPS264(&id), H26X_PARSE_OK); break;
        case H264NALU::kSEIMessage:
        {
            const TraceSection* t = FindSection(trace, "Supplemental Enhancement Information", seiUnits++);
            ASSERT_TRUE(t);
            H264SEIMessage sei;
            ASSERT_EQ(parser.ParseSEI(&sei), H26X_PARSE_OK);
            EXPECT_EQ(sei.type, t->Get("last_payload_type_byte"));
            // The SEI syntax codes a size as a run of 0xFF bytes, each worth 255, plus one last
            // byte. Two ff_byte entries and a last byte of 100 give 255 + 255 + 100 = 610. All
            // ff_byte entries are added to the size, so this relies on a payload type below 255,
            // which needs none of its own.
            int64_t size = t->Get("last_payload_size_byte");
            for (const TraceEntry& e : t->entries)
                if (e.name == "ff_byte")
                    size += 255;
            EXPECT_EQ(sei.payload_size, size);
            // The unit holds a single message, so a second call has to report the end and not take
            // the trailing bits for another message.
            EXPECT_EQ(parser.ParseSEI(&sei), H26X_PARSE_END_OF_STREAM);
            break;
        }
        case H264NALU::kIDRSlice:
        case H264NALU::kNonIDRSlice:
        {
            const TraceSection* t = FindSection(trace, "Slice Header", slices++);
            ASSERT_TRUE(t);
            // The counter has already been advanced by the lookup above, so the number printed
            // with a failure is one-based.
            SCOPED_TRACE(slices);
            H264SliceHeader shdr;
            ASSERT_EQ(parser.ParseSliceHeader(nalu, &shdr), H26X_PARSE_OK);
            EXPECT_EQ(shdr.nal_ref_idc, t->Get("nal_ref_idc"));
            // In H.264, unit type 5 is the IDR slice, so the flag is checked against the type the
            // trace printed and not the one this parser read.
            EXPECT_EQ(shdr.idr_pic_flag, t->Get("nal_unit_type") == 5);
            EXPECT_FIELD(*t, shdr, first_mb_in_slice);
            EXPECT_FIELD(*t, shdr, slice_type);
            EXPECT_FIELD(*t, shdr, pic_parameter_set_id);
            EXPECT_FIELD(*t, shdr, frame_num);
            EXPECT_FIELD(*t, shdr, idr_pic_id);
            EXPECT_FIELD(*t, shdr, pic_order_cnt_lsb);
            EXPECT_FIELD(*t, shdr, direct_spatial_mv_pred_flag);
            EXPECT_FIELD(*t, shdr, num_ref_idx_active_override_flag);
            EXPECT_FIELD(*t, shdr, ref_pic_list_modification_flag_l0);
            EXPECT_FIELD(*t, shdr, ref_pic_list_modification_flag_l1);
            EXPECT_FIELD(*t, shdr, luma_log2_weight_denom);
            EXPECT_FIELD(*t, shdr, chroma_log2_weight_denom);
            // The trace puts the list into the element's name and the struct puts it into the
            // member path, so the keys are written out. Only the entry for reference 0 is
            // compared.
            EXPECT_EQ(shdr.pred_weight_table_l0.luma_weight_flag[0], t->Get("luma_weight_l0_flag[0]"));
            EXPECT_EQ(shdr.pred_weight_table_l0.chroma_weight_flag[0], t->Get("chroma_weight_l0_flag[0]"));
            EXPECT_FIELD(*t, shdr, no_output_of_prior_pics_flag);
            EXPECT_FIELD(*t, shdr, long_term_reference_flag);
            EXPECT_FIELD(*t, shdr, adaptive_ref_pic_marking_mode_flag);
            EXPECT_FIELD(*t, shdr, cabac_init_idc);
            EXPECT_FIELD(*t, shdr, slice_qp_delta);
            EXPECT_FIELD(*t, shdr, disable_deblocking_filter_idc);
            EXPECT_FIELD(*t, shdr, slice_alpha_c0_offset_div2);
            EXPECT_FIELD(*t, shdr, slice_beta_offset_div2);
            // The count is sent only when the override flag is set. Otherwise it is inferred from
            // the PPS default and the trace has no line to compare it with, hence the check for
            // the entry first.
            if (t->Find("num_ref_idx_l0_active_minus1"))
            {
                EXPECT_FIELD(*t, shdr, num_ref_idx_l0_active_minus1);
            }
            if (t->Find("num_ref_idx_l1_active_minus1"))
            {
                EXPECT_FIELD(*t, shdr, num_ref_idx_l1_active_minus1);
            }
            // The header ends where the CABAC alignment bits (or the slice data) begin.
            int64_t end = 0;
            // The bits text has one character per bit, so the lengths add up to a position in the
            // stream. The section also contains the NAL unit header, as the nal_ref_idc lookup
            // above shows, so header_bit_size is counted from the start of the unit.
            for (const TraceEntry& e : t->entries)
                if (e.name != "cabac_alignment_one_bit")
                    end += static_cast<int64_t>(e.bits.size());
            EXPECT_EQ(shdr.header_bit_size, end);
            break;
        }
        default: break;
        }
    }
    // Without these checks, a parser that stopped early or skipped units would pass, as the
    // comparisons in the loop would simply not run.
    EXPECT_EQ(result, H26X_PARSE_END_OF_STREAM);
    EXPECT_EQ(slices, 4);
    EXPECT_EQ(seiUnits, 1);
}

// --- H.265 -----------------------------------------------------------------------------------

struct H265Fixture
{
    // Used like the H.264 name: for both file names and for the test's suffix.
    const char* name;
    int general_profile_idc;
    int chroma_format_idc;
    int bit_depth_luma_minus8;
    // A count, unlike the minus1 elements in the stream it is checked against.
    int temporal_layers;
};

void PrintTo(const H265Fixture& f, std::ostream* os)
{
    *os << f.name;
}

// h265_temporal is the one row with two temporal layers; h265_main10 is the one with a luma depth
// other than 8 bits.
const H265Fixture kH265Fixtures[] = {
    {"h265_main", 1, 1, 0, 1}, {"h265_main10", 2, 1, 2, 1},   {"h265_main444", 4, 3, 0, 1},
    {"h265_hrd", 1, 1, 0, 1},  {"h265_temporal", 1, 1, 0, 2},
};

class H265FixtureTest : public ::testing::TestWithParam<H265Fixture>
{};

// The 48 flag bits between the compatibility flags and general_level_idc, first read in bit 0.
uint64_t ConstraintFlagsFromTrace(const TraceSection& t)
{
    // Filled from the lowest bit upwards, whatever the width of the single trace entries. If the
    // first four bits are 1, 0, 0, 1, the result so far is 1 + 8 = 0x9.
    uint64_t flags = 0;
    int bit = 0;
    bool inside = false;
    for (const TraceEntry& e : t.entries)
    {
        // The order of the three checks sets the limits: the level ends the loop before its own
        // bits are taken, and the last compatibility flag opens the range only after its turn has
        // passed.
        if (e.name == "general_level_idc")
            break;
        if (inside)
            for (char c : e.bits)
                flags |= static_cast<uint64_t>(c == '1') << bit++;
        if (e.name == "general_profile_compatibility_flag[31]")
            inside = true;
    }
    // Catches a trace in which one of the two border entries was missing or an entry between them
    // was lost.
    EXPECT_EQ(bit, 48);
    return flags;
}

TEST_P(H265FixtureTest, EveryKeptFieldMatchesFfmpegTrace)
{
    const H265Fixture& f = GetParam();
    const std::vector<uint8_t> stream = LoadFixtureBytes(std::string(f.name) + ".bin");
    const std::vector<TraceSection> trace = LoadTrace(std::string(f.name) + ".trace");
    const TraceSection* v = FindSection(trace, "Video Parameter Set");
    const TraceSection* s = FindSection(trace, "Sequence Parameter Set");
    const TraceSection* p = FindSection(trace, "Picture Parameter Set");
    ASSERT_TRUE(v && s && p);

    // The container's sequence: VPS, SPS, PPS by unit type.
    H264Parser parser;
    parser.SetStream(stream.data(), static_cast<int64_t>(stream.size()));
    H265NALU nalu;
    int vpsId = -1, spsId = -1, ppsId = -1;
    // The units have to come as VPS, SPS, PPS and then the end. A wrong type is fatal, because the
    // parse call that follows would read the unit with the wrong syntax.
    ASSERT_EQ(parser.AdvanceToNextNALU265(&nalu), H26X_PARSE_OK);
    ASSERT_EQ(nalu.nal_unit_type, H265NALU::kVPS);
    EXPECT_EQ(nalu.nuh_layer_id, v->Get("nuh_layer_id"));
    EXPECT_EQ(nalu.nuh_temporal_id_plus1, v->Get("nuh_temporal_id_plus1"));
    ASSERT_EQ(parser.ParseVPS265(&vpsId), H26X_PARSE_OK);
    ASSERT_EQ(parser.AdvanceToNextNALU265(&nalu), H26X_PARSE_OK);
    ASSERT_EQ(nalu.nal_unit_type, H265NALU::kSPS);
    ASSERT_EQ(parser.ParseSPS265(&spsId), H26X_PARSE_OK);
    ASSERT_EQ(parser.AdvanceToNextNALU265(&nalu), H26X_PARSE_OK);
    ASSERT_EQ(nalu.nal_unit_type, H265NALU::kPPS);
    ASSERT_EQ(parser.ParsePPS265(&ppsId), H26X_PARSE_OK);
    EXPECT_EQ(parser.AdvanceToNextNALU265(&nalu), H26X_PARSE_END_OF_STREAM);

    const H265VPS* vps = parser.GetVPS265(vpsId);
    const H265SPS* sps = parser.GetSPS265(spsId);
    const H265PPS* pps = parser.GetPPS265(ppsId);
    ASSERT_TRUE(vps && sps && pps);

    EXPECT_FIELD(*v, *vps, vps_video_parameter_set_id);
    EXPECT_FIELD(*v, *vps, vps_base_layer_internal_flag);
    EXPECT_FIELD(*v, *vps, vps_base_layer_available_flag);
    EXPECT_FIELD(*v, *vps, vps_max_layers_minus1);
    EXPECT_FIELD(*v, *vps, vps_max_sub_layers_minus1);
    EXPECT_FIELD(*v, *vps, vps_temporal_id_nesting_flag);

    EXPECT_FIELD(*s, *sps, sps_video_parameter_set_id);
    EXPECT_FIELD(*s, *sps, sps_max_sub_layers_minus1);
    EXPECT_FIELD(*s, *sps, sps_temporal_id_nesting_flag);
    EXPECT_FIELD(*s, *sps, general_profile_space);
    EXPECT_FIELD(*s, *sps, general_tier_flag);
    EXPECT_FIELD(*s, *sps, general_profile_idc);
    // Flag j goes to bit j, so the first flag in the stream lands in the lowest bit. With flags 1
    // and 2 set, the value is 2 + 4 = 6.
    uint32_t compatibility = 0;
    for (int j = 0; j < 32; ++j)
        compatibility |= static_cast<uint32_t>(s->Get("general_profile_compatibility_flag[" + std::to_string(j) + "]"))
                         << j;
    EXPECT_EQ(sps->general_profile_compatibility_flags, compatibility);
    EXPECT_EQ(sps->general_constraint_flags, ConstraintFlagsFromTrace(*s));
    EXPECT_FIELD(*s, *sps, general_level_idc);
    EXPECT_FIELD(*s, *sps, sps_seq_parameter_set_id);
    EXPECT_FIELD(*s, *sps, chroma_format_idc);
    EXPECT_FIELD(*s, *sps, separate_colour_plane_flag);
    EXPECT_FIELD(*s, *sps, pic_width_in_luma_samples);
    EXPECT_FIELD(*s, *sps, pic_height_in_luma_samples);
    EXPECT_FIELD(*s, *sps, conformance_window_flag);
    EXPECT_FIELD(*s, *sps, conf_win_left_offset);
    EXPECT_FIELD(*s, *sps, conf_win_right_offset);
    EXPECT_FIELD(*s, *sps, conf_win_top_offset);
    EXPECT_FIELD(*s, *sps, conf_win_bottom_offset);
    EXPECT_FIELD(*s, *sps, bit_depth_luma_minus8);
    EXPECT_FIELD(*s, *sps, bit_depth_chroma_minus8);
    EXPECT_FIELD(*s, *sps, log2_max_pic_order_cnt_lsb_minus4);
    EXPECT_FIELD(*s, *sps, sps_sub_layer_ordering_info_present_flag);
    // Seven is the standard's limit on sub-layers. The loop does not stop at
    // sps_max_sub_layers_minus1, so the slots the stream does not use are compared as well, with
    // whatever Get returns for a key the trace does not have.
    for (int i = 0; i < 7; ++i)
    {
        // Completes keys such as sps_max_num_reorder_pics[0], the form in which the trace names
        // array elements.
        const std::string index = "[" + std::to_string(i) + "]";
        EXPECT_EQ(sps->sub_layer_ordering[i].sps_max_dec_pic_buffering_minus1,
                  s->Get("sps_max_dec_pic_buffering_minus1" + index))
            << i;
        EXPECT_EQ(sps->sub_layer_ordering[i].sps_max_num_reorder_pics, s->Get("sps_max_num_reorder_pics" + index)) << i;
        EXPECT_EQ(sps->sub_layer_ordering[i].sps_max_latency_increase_plus1,
                  s->Get("sps_max_latency_increase_plus1" + index))
            << i;
    }
    EXPECT_FIELD(*s, *sps, log2_min_luma_coding_block_size_minus3);
    EXPECT_FIELD(*s, *sps, log2_diff_max_min_luma_coding_block_size);
    EXPECT_FIELD(*s, *sps, log2_min_luma_transform_block_size_minus2);
    EXPECT_FIELD(*s, *sps, log2_diff_max_min_luma_transform_block_size);
    EXPECT_FIELD(*s, *sps, max_transform_hierarchy_depth_inter);
    EXPECT_FIELD(*s, *sps, max_transform_hierarchy_depth_intra);
    EXPECT_FIELD(*s, *sps, scaling_list_enabled_flag);

    EXPECT_FIELD(*p, *pps, pps_pic_parameter_set_id);
    EXPECT_FIELD(*p, *pps, pps_seq_parameter_set_id);
    EXPECT_FIELD(*p, *pps, dependent_slice_segments_enabled_flag);
    EXPECT_FIELD(*p, *pps, output_flag_present_flag);
    EXPECT_FIELD(*p, *pps, num_extra_slice_header_bits);
    EXPECT_FIELD(*p, *pps, sign_data_hiding_enabled_flag);
    EXPECT_FIELD(*p, *pps, cabac_init_present_flag);
    EXPECT_FIELD(*p, *pps, num_ref_idx_l0_default_active_minus1);
    EXPECT_FIELD(*p, *pps, num_ref_idx_l1_default_active_minus1);
    EXPECT_FIELD(*p, *pps, init_qp_minus26);
    EXPECT_FIELD(*p, *pps, constrained_intra_pred_flag);
    EXPECT_FIELD(*p, *pps, transform_skip_enabled_flag);
    EXPECT_FIELD(*p, *pps, cu_qp_delta_enabled_flag);
    EXPECT_FIELD(*p, *pps, diff_cu_qp_delta_depth);
    EXPECT_FIELD(*p, *pps, pps_cb_qp_offset);
    EXPECT_FIELD(*p, *pps, pps_cr_qp_offset);
    EXPECT_FIELD(*p, *pps, pps_slice_chroma_qp_offsets_present_flag);
    EXPECT_FIELD(*p, *pps, weighted_pred_flag);
    EXPECT_FIELD(*p, *pps, weighted_bipred_flag);
    EXPECT_FIELD(*p, *pps, transquant_bypass_enabled_flag);
    EXPECT_FIELD(*p, *pps, tiles_enabled_flag);
    EXPECT_FIELD(*p, *pps, entropy_coding_sync_enabled_flag);

    // What the container derives.
    EXPECT_EQ(sps->general_profile_idc, f.general_profile_idc);
    EXPECT_EQ(sps->chroma_format_idc, f.chroma_format_idc);
    EXPECT_EQ(sps->bit_depth_luma_minus8, f.bit_depth_luma_minus8);
    // Takes the larger of the two sets' values and adds 1 to turn it into a count: for
    // h265_temporal a largest value of 1 gives 2 layers.
    EXPECT_EQ(1 + std::max(vps->vps_max_sub_layers_minus1, sps->sps_max_sub_layers_minus1), f.temporal_layers);
}

INSTANTIATE_TEST_SUITE_P(Encoders, H265FixtureTest, ::testing::ValuesIn(kH265Fixtures),
                         [](const auto& info) { return std::string(info.param.name); });

// Main profile: compatibility bits 1 and 2; progressive_source in bit 0, frame_only in bit 3.
TEST(H265FixtureFlags, MainProfileCompatibilityAndConstraintBits)
{
    const std::vector<uint8_t> stream = LoadFixtureBytes("h265_main.bin");
    H264Parser parser;
    parser.SetStream(stream.data(), static_cast<int64_t>(stream.size()));
    H265NALU nalu;
    int id = -1;
    // Skips ahead to the SPS without parsing the VPS. The loop also ends on an error or at the end
    // of the stream, so the unit type is asserted again before parsing.
    while (parser.AdvanceToNextNALU265(&nalu) == H26X_PARSE_OK && nalu.nal_unit_type != H265NALU::kSPS)
    {}
    ASSERT_EQ(nalu.nal_unit_type, H265NALU::kSPS);
    ASSERT_EQ(parser.ParseSPS265(&id), H26X_PARSE_OK);
    const H265SPS* sps = parser.GetSPS265(id);
    ASSERT_TRUE(sps);
    // Literal values, so a wrong bit order shared by the parser and the helpers that rebuild the
    // flags from the trace would still be noticed. 0x6 is 2 + 4 and 0x9 is 1 + 8.
    EXPECT_EQ(sps->general_profile_compatibility_flags, 0x6u);
    EXPECT_EQ(sps->general_constraint_flags, 0x9u);
}

}  // namespace
