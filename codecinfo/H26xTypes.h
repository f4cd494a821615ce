// Value types of the H.264 / H.265 parser: NAL units, parameter sets, slice headers and SEI
// messages. Syntax elements carry the standards' names; integers are int, flags bool. Every
// object is value-initialised (all zero) before parsing, so elements a stream leaves out read 0.
#pragma once

#include <cstdint>

// Plain records that a bit-stream parser fills and its callers read; no parsing is done here. The
// records refer to each other by number, not by pointer: an H.264 slice header names its PPS, and
// that PPS names its SPS, while H.265 adds a VPS above the SPS. Whoever holds the parameter sets
// must therefore look these ids up before a slice can be interpreted. Arrays have fixed sizes, so
// an object copies by plain assignment, but the data pointers in the NAL units and the slice
// header are borrowed and must not outlive the buffer.
enum H26X_PARSE_RESULT
{
    H26X_PARSE_OK = 0,
    H26X_PARSE_INVALID_STREAM = 1,      // a syntax element ran out of data or broke a limit
    H26X_PARSE_UNSUPPORTED_STREAM = 2,  // valid but not handled (slice groups)
    H26X_PARSE_END_OF_STREAM = 3,       // no further NAL unit (or SEI message)
};

// One unit of an Annex B byte stream; data points into the caller's buffer, after the start code.
struct H264NALU
{
    // The values are those of nal_unit_type, which stays an int because a stream may carry types
    // not listed here. The numbers differ from those in H265NALU although names such as kSPS
    // repeat.
    enum Type
    {
        kNonIDRSlice = 1,
        kIDRSlice = 5,
        kSEIMessage = 6,
        kSPS = 7,
        kPPS = 8,
        kAUD = 9,
    };
    const uint8_t* data = nullptr;
    int64_t size = 0;  // without the start code
    int nal_ref_idc = 0;
    int nal_unit_type = 0;
};

struct H265NALU
{
    enum Type
    {
        kVPS = 32,
        kSPS = 33,
        kPPS = 34,
    };
    const uint8_t* data = nullptr;
    int64_t size = 0;
    int nal_unit_type = 0;
    int nuh_layer_id = 0;
    // One more than the temporal id: 1 means sub-layer 0. A valid stream does not code 0, so 0 is
    // just the default.
    int nuh_temporal_id_plus1 = 0;
};

// Unlike the NAL unit structs, this one has no member initialisers, so a plain local declaration
// leaves it indeterminate; create it with {} to get the zeros that absent elements rely on. The
// same holds for the structs below.
struct H264SPS
{
    int profile_idc;
    bool constraint_set0_flag;
    bool constraint_set1_flag;
    bool constraint_set2_flag;
    bool constraint_set3_flag;
    bool constraint_set4_flag;
    bool constraint_set5_flag;
    int level_idc;
    int seq_parameter_set_id;

    int chroma_format_idc;
    bool separate_colour_plane_flag;
    // Sample depth less 8: 0 is 8-bit video, 2 is 10-bit.
    int bit_depth_luma_minus8;
    int bit_depth_chroma_minus8;
    bool qpprime_y_zero_transform_bypass_flag;
    bool seq_scaling_matrix_present_flag;
    int scaling_list4x4[6][16];  // transmission (zig-zag) order
    // All six 8x8 lists are coded only for 4:4:4 (chroma_format_idc 3); other formats carry the
    // first two.
    int scaling_list8x8[6][64];

    // frame_num is this value plus 4 bits wide and wraps at 1 << (value + 4), so 0 gives a wrap at
    // 16.
    int log2_max_frame_num_minus4;
    // Selects which of the next fields count: 0 uses the lsb size, 1 uses the offsets and the
    // cycle, 2 uses neither.
    int pic_order_cnt_type;
    int log2_max_pic_order_cnt_lsb_minus4;
    bool delta_pic_order_always_zero_flag;
    int offset_for_non_ref_pic;
    int offset_for_top_to_bottom_field;
    // Number of entries in use in offset_for_ref_frame, so it must stay within 0 to 255.
    int num_ref_frames_in_pic_order_cnt_cycle;
    int expected_delta_per_pic_order_cnt_cycle;  // sum of offset_for_ref_frame
    int offset_for_ref_frame[255];
    int max_num_ref_frames;
    bool gaps_in_frame_num_value_allowed_flag;
    int pic_width_in_mbs_minus1;
    // Map units are macroblock rows only when frame_mbs_only_flag is set, otherwise pairs of rows.
    // A coded height of 1088 is 67 in the first case (68 * 16) and 33 in the second (34 * 2 * 16).
    int pic_height_in_map_units_minus1;
    bool frame_mbs_only_flag;
    bool mb_adaptive_frame_field_flag;
    bool direct_8x8_inference_flag;
    bool frame_cropping_flag;
    // Crop offsets count crop units, not pixels. In 4:2:0 with frame_mbs_only_flag set a vertical
    // unit is 2 rows, so cutting 1088 to 1080 takes a bottom offset of 4.
    int frame_crop_left_offset;
    int frame_crop_right_offset;
    int frame_crop_top_offset;
    int frame_crop_bottom_offset;

    bool vui_parameters_present_flag;
    // Stays 0 when the stream gives no aspect ratio, so test both values before dividing.
    int sar_width;
    int sar_height;
    bool bitstream_restriction_flag;
    // This and the next field mean something only with bitstream_restriction_flag set; without it,
    // 0 does not promise that no reordering occurs.
    int max_num_reorder_frames;
    int max_dec_frame_buffering;

    int chroma_array_type;  // ChromaArrayType: 0 with separate colour planes, else chroma_format_idc
};

struct H264PPS
{
    int pic_parameter_set_id;
    int seq_parameter_set_id;
    bool entropy_coding_mode_flag;
    bool bottom_field_pic_order_in_frame_present_flag;
    int num_slice_groups_minus1;
    int num_ref_idx_l0_default_active_minus1;
    int num_ref_idx_l1_default_active_minus1;
    bool weighted_pred_flag;
    int weighted_bipred_idc;
    // The slice QP is 26 + pic_init_qp_minus26 + slice_qp_delta: values of 2 and -3 give 25.
    int pic_init_qp_minus26;
    int pic_init_qs_minus26;
    int chroma_qp_index_offset;
    bool deblocking_filter_control_present_flag;
    bool constrained_intra_pred_flag;
    bool redundant_pic_cnt_present_flag;
    bool transform_8x8_mode_flag;
    bool pic_scaling_matrix_present_flag;
    int scaling_list4x4[6][16];
    int scaling_list8x8[6][64];
    int second_chroma_qp_index_offset;
};

struct H265VPS
{
    int vps_video_parameter_set_id;
    bool vps_base_layer_internal_flag;
    bool vps_base_layer_available_flag;
    int vps_max_layers_minus1;
    int vps_max_sub_layers_minus1;
    bool vps_temporal_id_nesting_flag;
};

struct H265SubLayerOrdering
{
    int sps_max_dec_pic_buffering_minus1;
    int sps_max_num_reorder_pics;
    // 0 means that no latency limit is given, not a limit of zero.
    int sps_max_latency_increase_plus1;
};

struct H265SPS
{
    int sps_video_parameter_set_id;
    int sps_max_sub_layers_minus1;
    bool sps_temporal_id_nesting_flag;

    int general_profile_space;
    bool general_tier_flag;
    int general_profile_idc;
    uint32_t general_profile_compatibility_flags;  // general_profile_compatibility_flag[j] in bit j
    uint64_t general_constraint_flags;  // the 48 flag bits after the compatibility flags, first read in bit 0
    // Thirty times the level number, so level 4.1 reads 123; H.264's level_idc uses ten times,
    // giving 41.
    int general_level_idc;

    int sps_seq_parameter_set_id;
    int chroma_format_idc;
    bool separate_colour_plane_flag;
    int pic_width_in_luma_samples;
    int pic_height_in_luma_samples;
    bool conformance_window_flag;
    int conf_win_left_offset;
    int conf_win_right_offset;
    int conf_win_top_offset;
    int conf_win_bottom_offset;
    int bit_depth_luma_minus8;
    int bit_depth_chroma_minus8;
    int log2_max_pic_order_cnt_lsb_minus4;
    bool sps_sub_layer_ordering_info_present_flag;
    // Indexed by temporal sub-layer; sps_max_sub_layers_minus1 is at most 6, hence seven entries.
    // With the present flag clear, the stream codes values for the highest sub-layer only.
    H265SubLayerOrdering sub_layer_ordering[7];
    int log2_min_luma_coding_block_size_minus3;
    // Adds to the minimum size's exponent: a minimum of 0 and a difference of 3 give blocks from 1
    // << 3 = 8 up to 1 << 6 = 64 samples.
    int log2_diff_max_min_luma_coding_block_size;
    int log2_min_luma_transform_block_size_minus2;
    int log2_diff_max_min_luma_transform_block_size;
    int max_transform_hierarchy_depth_inter;
    int max_transform_hierarchy_depth_intra;
    bool scaling_list_enabled_flag;
};

struct H265PPS
{
    int pps_pic_parameter_set_id;
    int pps_seq_parameter_set_id;
    bool dependent_slice_segments_enabled_flag;
    bool output_flag_present_flag;
    int num_extra_slice_header_bits;
    bool sign_data_hiding_enabled_flag;
    bool cabac_init_present_flag;
    int num_ref_idx_l0_default_active_minus1;
    int num_ref_idx_l1_default_active_minus1;
    int init_qp_minus26;
    bool constrained_intra_pred_flag;
    bool transform_skip_enabled_flag;
    bool cu_qp_delta_enabled_flag;
    int diff_cu_qp_delta_depth;
    int pps_cb_qp_offset;
    int pps_cr_qp_offset;
    bool pps_slice_chroma_qp_offsets_present_flag;
    bool weighted_pred_flag;
    bool weighted_bipred_flag;
    bool transquant_bypass_enabled_flag;
    bool tiles_enabled_flag;
    bool entropy_coding_sync_enabled_flag;
};

// One entry of ref_pic_list_modification().
struct H264ModificationOfPicNum
{
    // 0 and 1 subtract or add abs_diff_pic_num_minus1 + 1, 2 selects long_term_pic_num, and 3 ends
    // the list.
    int modification_of_pic_nums_idc;
    int abs_diff_pic_num_minus1;
    int long_term_pic_num;
};

// pred_weight_table() of one reference list; entries without explicit weights hold the defaults.
struct H264WeightingFactors
{
    bool luma_weight_flag[32];
    bool chroma_weight_flag[32];
    int luma_weight[32];
    int luma_offset[32];
    // The second index is the chroma plane: 0 for Cb, 1 for Cr.
    int chroma_weight[32][2];
    int chroma_offset[32][2];
};

// One memory_management_control_operation of dec_ref_pic_marking().
struct H264DecRefPicMarking
{
    int memory_mgmnt_control_operation;
    int difference_of_pic_nums_minus1;
    int long_term_pic_num;
    int long_term_frame_idx;
    int max_long_term_frame_idx_plus1;
};

struct H264SliceHeader
{
    enum
    {
        kRefListSize = 32,
        kRefListModSize = kRefListSize + 1
    };  // + the terminating entry
    enum Type
    {
        kPSlice = 0,
        kBSlice = 1,
        kISlice = 2,
        kSPSlice = 3,
        kSISlice = 4
    };

    bool IsPSlice() const { return slice_type % 5 == kPSlice; }
    bool IsBSlice() const { return slice_type % 5 == kBSlice; }
    bool IsISlice() const { return slice_type % 5 == kISlice; }
    bool IsSPSlice() const { return slice_type % 5 == kSPSlice; }
    bool IsSISlice() const { return slice_type % 5 == kSISlice; }

    bool idr_pic_flag;
    int nal_ref_idc;
    const uint8_t* nalu_data;
    int64_t nalu_size;
    int64_t header_bit_size;  // slice header bits (NAL header included, emulation prevention excluded)

    int first_mb_in_slice;
    int slice_type;
    int pic_parameter_set_id;
    int colour_plane_id;
    int frame_num;
    bool field_pic_flag;
    bool bottom_field_flag;
    int idr_pic_id;
    int pic_order_cnt_lsb;
    int delta_pic_order_cnt_bottom;
    int delta_pic_order_cnt0;
    int delta_pic_order_cnt1;
    int redundant_pic_cnt;
    bool direct_spatial_mv_pred_flag;
    bool num_ref_idx_active_override_flag;
    int num_ref_idx_l0_active_minus1;
    int num_ref_idx_l1_active_minus1;
    bool ref_pic_list_modification_flag_l0;
    bool ref_pic_list_modification_flag_l1;
    H264ModificationOfPicNum ref_list_l0_modifications[kRefListModSize];
    H264ModificationOfPicNum ref_list_l1_modifications[kRefListModSize];

    int luma_log2_weight_denom;
    int chroma_log2_weight_denom;
    H264WeightingFactors pred_weight_table_l0;
    H264WeightingFactors pred_weight_table_l1;

    bool no_output_of_prior_pics_flag;
    bool long_term_reference_flag;
    bool adaptive_ref_pic_marking_mode_flag;
    // Operation 0 ends the list, which zeroed entries supply by themselves; a reader must also
    // stop at kRefListSize, since a full array has no such entry.
    H264DecRefPicMarking ref_pic_marking[kRefListSize];

    int cabac_init_idc;
    int slice_qp_delta;
    bool sp_for_switch_flag;
    int slice_qs_delta;
    int disable_deblocking_filter_idc;
    int slice_alpha_c0_offset_div2;
    int slice_beta_offset_div2;

    int64_t pic_order_cnt_bit_size;        // bits of pic_order_cnt_lsb .. delta_pic_order_cnt[1]
    int64_t dec_ref_pic_marking_bit_size;  // bits of dec_ref_pic_marking()
};

struct H264SEIRecoveryPoint
{
    int recovery_frame_cnt;
    bool exact_match_flag;
    bool broken_link_flag;
    int changing_slice_group_idc;
};

// One sei_message(); only the recovery point payload is decoded, other payloads are skipped.
struct H264SEIMessage
{
    enum Type
    {
        kSEIRecoveryPoint = 6
    };
    // An int, since other payload types occur; recovery_point has meaning only when this equals
    // kSEIRecoveryPoint.
    int type;
    int payload_size;
    H264SEIRecoveryPoint recovery_point;
};
