// H.264 slice headers (with their picture order count, active reference counts, reference-list
// modification, prediction weight table, decoded reference picture marking and deblocking filter
// control) and SEI messages.
#include "codecinfo/H264Parser.h"

#include "codecinfo/H264ParserMacros.h"

namespace
{

// Bits consumed by a reader since `bits_left_before` / `epb_before`, emulation prevention excluded.
int64_t RbspBitsSince(const H264BitReader& br, int64_t bits_left_before, int64_t epb_before)
{
    // NumBitsLeft also counts down over emulation prevention bytes, so they are taken out here at
    // 8 bits each. If 40 fewer bits are left and one such byte was passed, the result is 40 - 8 =
    // 32.
    return (bits_left_before - br.NumBitsLeft()) - 8 * (br.NumEmulationPreventionBytesRead() - epb_before);
}

}  // namespace

// The SPS type selects the fields: type 0 codes the low bits of the count, type 1 codes deltas
// unless the SPS declares them always zero, and for other types nothing is read and the recorded
// size is 0. field_pic_flag must already be parsed, because it decides whether a bottom-field
// delta follows.
H26X_PARSE_RESULT H264Parser::ParsePicOrderCount(const H264SPS& sps, const H264PPS& pps, H264SliceHeader* shdr)
{
    const int64_t bits_left_at_poc = br_.NumBitsLeft();
    const int64_t epb_at_poc = br_.NumEmulationPreventionBytesRead();
    if (sps.pic_order_cnt_type == 0)
    {
        // The SPS stores the field width less 4: a stored 2 means 6 bits, so values 0 to 63.
        READ_BITS_OR_RETURN(sps.log2_max_pic_order_cnt_lsb_minus4 + 4, &shdr->pic_order_cnt_lsb);
        // Only a frame holds both fields, so a field picture has no separate bottom delta.
        if (pps.bottom_field_pic_order_in_frame_present_flag && !shdr->field_pic_flag)
            READ_SE_OR_RETURN(&shdr->delta_pic_order_cnt_bottom);
    }
    if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag)
    {
        READ_SE_OR_RETURN(&shdr->delta_pic_order_cnt0);
        if (pps.bottom_field_pic_order_in_frame_present_flag && !shdr->field_pic_flag)
            READ_SE_OR_RETURN(&shdr->delta_pic_order_cnt1);
    }
    shdr->pic_order_cnt_bit_size = RbspBitsSince(br_, bits_left_at_poc, epb_at_poc);
    return H26X_PARSE_OK;
}

// Settles the active reference counts. The list modification and weight table steps use them as
// loop limits, so this has to run, with its range checks, before either of them.
H26X_PARSE_RESULT H264Parser::ParseNumRefIdxActive(const H264PPS& pps, H264SliceHeader* shdr)
{
    if (shdr->IsPSlice() || shdr->IsSPSlice() || shdr->IsBSlice())
    {
        READ_BOOL_OR_RETURN(&shdr->num_ref_idx_active_override_flag);
        if (shdr->num_ref_idx_active_override_flag)
        {
            READ_UE_OR_RETURN(&shdr->num_ref_idx_l0_active_minus1);
            if (shdr->IsBSlice())
                READ_UE_OR_RETURN(&shdr->num_ref_idx_l1_active_minus1);
        }
        else
        {
            // Without an override the PPS defaults apply, and they are copied so that later steps
            // need to look only at the slice header.
            shdr->num_ref_idx_l0_active_minus1 = pps.num_ref_idx_l0_default_active_minus1;
            if (shdr->IsBSlice())
                shdr->num_ref_idx_l1_active_minus1 = pps.num_ref_idx_l1_default_active_minus1;
        }
    }
    // 32 references for a field, 16 for a frame.
    const int max_ref_idx = shdr->field_pic_flag ? 31 : 15;
    // Checked after both branches because a PPS default can also be too large for this picture: 20
    // passes for a field but fails for a frame. For slice types that read no count, the value left
    // by the reset in ParseSliceHeader is checked.
    IN_RANGE_OR_RETURN(shdr->num_ref_idx_l0_active_minus1, 0, max_ref_idx);
    IN_RANGE_OR_RETURN(shdr->num_ref_idx_l1_active_minus1, 0, max_ref_idx);
    return H26X_PARSE_OK;
}

// Stores operations in consecutive entries up to and including the one with idc 3, which marks the
// end for whoever reads the array. The array must have room for num_ref_idx_active_minus1 + 2
// entries; with 0 that is one operation and the end marker.
H26X_PARSE_RESULT H264Parser::ParseRefPicListModification(int num_ref_idx_active_minus1,
                                                          H264ModificationOfPicNum* modifications)
{
    // At most one operation per active reference plus the terminating idc 3.
    const int max_entries = num_ref_idx_active_minus1 + 2;
    for (int i = 0; i < max_entries; ++i)
    {
        H264ModificationOfPicNum& entry = modifications[i];
        READ_UE_OR_RETURN(&entry.modification_of_pic_nums_idc);
        IN_RANGE_OR_RETURN(entry.modification_of_pic_nums_idc, 0, 3);
        // The idc decides which operand follows: 0 and 1 carry a picture number difference
        // (subtracted or added), 2 names a long-term picture, and 3 has no operand.
        switch (entry.modification_of_pic_nums_idc)
        {
        case 0:
        case 1: READ_UE_OR_RETURN(&entry.abs_diff_pic_num_minus1); break;
        case 2: READ_UE_OR_RETURN(&entry.long_term_pic_num); break;
        case 3: return H26X_PARSE_OK;
        }
    }
    return H26X_PARSE_INVALID_STREAM;  // no end marker within the list
}

H26X_PARSE_RESULT H264Parser::ParseRefPicListModifications(H264SliceHeader* shdr)
{
    if (!shdr->IsISlice() && !shdr->IsSISlice())
    {
        READ_BOOL_OR_RETURN(&shdr->ref_pic_list_modification_flag_l0);
        if (shdr->ref_pic_list_modification_flag_l0)
            PARSE_OR_RETURN(
                ParseRefPicListModification(shdr->num_ref_idx_l0_active_minus1, shdr->ref_list_l0_modifications));
    }
    if (shdr->IsBSlice())
    {
        READ_BOOL_OR_RETURN(&shdr->ref_pic_list_modification_flag_l1);
        if (shdr->ref_pic_list_modification_flag_l1)
            PARSE_OR_RETURN(
                ParseRefPicListModification(shdr->num_ref_idx_l1_active_minus1, shdr->ref_list_l1_modifications));
    }
    return H26X_PARSE_OK;
}

// Fills the weights of one reference list, one entry per active reference. The caller must have
// limited both denominators to 0 to 7, as they are used as shift counts here.
H26X_PARSE_RESULT H264Parser::ParseWeightingFactors(int num_ref_idx_active_minus1, int chroma_array_type,
                                                    int luma_log2_weight_denom, int chroma_log2_weight_denom,
                                                    H264WeightingFactors* factors)
{
    // The default weight stands for a factor of 1: with a denominator exponent of 5 it is 32, and
    // 32 / 2^5 = 1. With 7 it is 128, which is outside the range allowed for coded weights, so the
    // defaults are stored without that check.
    const int default_luma_weight = 1 << luma_log2_weight_denom;
    const int default_chroma_weight = 1 << chroma_log2_weight_denom;
    for (int i = 0; i <= num_ref_idx_active_minus1; ++i)
    {
        READ_BOOL_OR_RETURN(&factors->luma_weight_flag[i]);
        if (factors->luma_weight_flag[i])
        {
            READ_SE_OR_RETURN(&factors->luma_weight[i]);
            IN_RANGE_OR_RETURN(factors->luma_weight[i], -128, 127);
            READ_SE_OR_RETURN(&factors->luma_offset[i]);
            IN_RANGE_OR_RETURN(factors->luma_offset[i], -128, 127);
        }
        else
        {
            factors->luma_weight[i] = default_luma_weight;
            factors->luma_offset[i] = 0;
        }
        // With no chroma array the stream has no chroma flag either; reading one would shift every
        // later field by a bit.
        if (chroma_array_type == 0)
            continue;
        READ_BOOL_OR_RETURN(&factors->chroma_weight_flag[i]);
        // One flag covers both chroma components; j is 0 for Cb and 1 for Cr.
        for (int j = 0; j < 2; ++j)
        {
            if (factors->chroma_weight_flag[i])
            {
                READ_SE_OR_RETURN(&factors->chroma_weight[i][j]);
                IN_RANGE_OR_RETURN(factors->chroma_weight[i][j], -128, 127);
                READ_SE_OR_RETURN(&factors->chroma_offset[i][j]);
                IN_RANGE_OR_RETURN(factors->chroma_offset[i][j], -128, 127);
            }
            else
            {
                factors->chroma_weight[i][j] = default_chroma_weight;
                factors->chroma_offset[i][j] = 0;
            }
        }
    }
    return H26X_PARSE_OK;
}

H26X_PARSE_RESULT H264Parser::ParsePredWeightTable(const H264SPS& sps, H264SliceHeader* shdr)
{
    READ_UE_OR_RETURN(&shdr->luma_log2_weight_denom);
    IN_RANGE_OR_RETURN(shdr->luma_log2_weight_denom, 0, 7);
    if (sps.chroma_array_type != 0)
    {
        READ_UE_OR_RETURN(&shdr->chroma_log2_weight_denom);
        IN_RANGE_OR_RETURN(shdr->chroma_log2_weight_denom, 0, 7);
    }
    PARSE_OR_RETURN(ParseWeightingFactors(shdr->num_ref_idx_l0_active_minus1, sps.chroma_array_type,
                                          shdr->luma_log2_weight_denom, shdr->chroma_log2_weight_denom,
                                          &shdr->pred_weight_table_l0));
    if (shdr->IsBSlice())
        PARSE_OR_RETURN(ParseWeightingFactors(shdr->num_ref_idx_l1_active_minus1, sps.chroma_array_type,
                                              shdr->luma_log2_weight_denom, shdr->chroma_log2_weight_denom,
                                              &shdr->pred_weight_table_l1));
    return H26X_PARSE_OK;
}

// An IDR picture has two flags in place of the operation list. For other pictures a zero adaptive
// flag means sliding-window marking, which needs no further data.
H26X_PARSE_RESULT H264Parser::ParseDecRefPicMarking(H264SliceHeader* shdr)
{
    if (shdr->idr_pic_flag)
    {
        READ_BOOL_OR_RETURN(&shdr->no_output_of_prior_pics_flag);
        READ_BOOL_OR_RETURN(&shdr->long_term_reference_flag);
        return H26X_PARSE_OK;
    }
    READ_BOOL_OR_RETURN(&shdr->adaptive_ref_pic_marking_mode_flag);
    if (!shdr->adaptive_ref_pic_marking_mode_flag)
        return H26X_PARSE_OK;

    // Operation 0 ends the list and is stored too, so the used part of the table can be
    // recognised.
    for (int i = 0; i < H264SliceHeader::kRefListSize; ++i)
    {
        H264DecRefPicMarking& marking = shdr->ref_pic_marking[i];
        READ_UE_OR_RETURN(&marking.memory_mgmnt_control_operation);
        IN_RANGE_OR_RETURN(marking.memory_mgmnt_control_operation, 0, 6);
        if (marking.memory_mgmnt_control_operation == 0)
            return H26X_PARSE_OK;
        // Separate tests rather than a switch, because operation 3 takes two operands, the
        // difference first and then the frame index. Operation 5 takes none.
        if (marking.memory_mgmnt_control_operation == 1 || marking.memory_mgmnt_control_operation == 3)
            READ_UE_OR_RETURN(&marking.difference_of_pic_nums_minus1);
        if (marking.memory_mgmnt_control_operation == 2)
            READ_UE_OR_RETURN(&marking.long_term_pic_num);
        if (marking.memory_mgmnt_control_operation == 3 || marking.memory_mgmnt_control_operation == 6)
            READ_UE_OR_RETURN(&marking.long_term_frame_idx);
        if (marking.memory_mgmnt_control_operation == 4)
            READ_UE_OR_RETURN(&marking.max_long_term_frame_idx_plus1);
    }
    return H26X_PARSE_INVALID_STREAM;  // no end marker within the table
}

H26X_PARSE_RESULT H264Parser::ParseDeblockingFilterControl(H264SliceHeader* shdr)
{
    READ_UE_OR_RETURN(&shdr->disable_deblocking_filter_idc);
    IN_RANGE_OR_RETURN(shdr->disable_deblocking_filter_idc, 0, 2);
    // Value 1 turns the filter off, so no offsets follow. The offsets are coded in halves: 6
    // stands for 12.
    if (shdr->disable_deblocking_filter_idc != 1)
    {
        READ_SE_OR_RETURN(&shdr->slice_alpha_c0_offset_div2);
        IN_RANGE_OR_RETURN(shdr->slice_alpha_c0_offset_div2, -6, 6);
        READ_SE_OR_RETURN(&shdr->slice_beta_offset_div2);
        IN_RANGE_OR_RETURN(shdr->slice_beta_offset_div2, -6, 6);
    }
    return H26X_PARSE_OK;
}

// Fields carry no tags or lengths, so whether each is present, and how wide it is, follows from
// the parameter sets and the fields before it. Reading them out of order would misalign the rest.
// After a failure *shdr is partly filled.
H26X_PARSE_RESULT H264Parser::ParseSliceHeader(const H264NALU& nalu, H264SliceHeader* shdr)
{
    *shdr = H264SliceHeader{};
    TRUE_OR_RETURN(nalu.nal_unit_type == H264NALU::kNonIDRSlice || nalu.nal_unit_type == H264NALU::kIDRSlice);
    const int64_t bits_left_at_start = br_.NumBitsLeft();
    const int64_t epb_at_start = br_.NumEmulationPreventionBytesRead();

    shdr->idr_pic_flag = nalu.nal_unit_type == H264NALU::kIDRSlice;
    shdr->nal_ref_idc = nalu.nal_ref_idc;
    shdr->nalu_data = nalu.data;
    shdr->nalu_size = nalu.size;

    READ_UE_OR_RETURN(&shdr->first_mb_in_slice);
    READ_UE_OR_RETURN(&shdr->slice_type);
    // Types 5 to 9 repeat 0 to 4, adding that all slices of the picture have the same type.
    IN_RANGE_OR_RETURN(shdr->slice_type, 0, 9);
    READ_UE_OR_RETURN(&shdr->pic_parameter_set_id);
    // The slice names its PPS and the PPS names the SPS. Both must have been stored earlier,
    // because the fields below depend on them.
    const H264PPS* pps = GetPPS264(shdr->pic_parameter_set_id);
    TRUE_OR_RETURN(pps != nullptr);
    const H264SPS* sps = GetSPS264(pps->seq_parameter_set_id);
    TRUE_OR_RETURN(sps != nullptr);

    if (sps->separate_colour_plane_flag)
        READ_BITS_OR_RETURN(2, &shdr->colour_plane_id);
    READ_BITS_OR_RETURN(sps->log2_max_frame_num_minus4 + 4, &shdr->frame_num);
    if (!sps->frame_mbs_only_flag)
    {
        READ_BOOL_OR_RETURN(&shdr->field_pic_flag);
        if (shdr->field_pic_flag)
            READ_BOOL_OR_RETURN(&shdr->bottom_field_flag);
    }
    if (shdr->idr_pic_flag)
    {
        READ_UE_OR_RETURN(&shdr->idr_pic_id);
        IN_RANGE_OR_RETURN(shdr->idr_pic_id, 0, 65535);
    }

    PARSE_OR_RETURN(ParsePicOrderCount(*sps, *pps, shdr));

    if (pps->redundant_pic_cnt_present_flag)
    {
        READ_UE_OR_RETURN(&shdr->redundant_pic_cnt);
        IN_RANGE_OR_RETURN(shdr->redundant_pic_cnt, 0, 127);
    }
    if (shdr->IsBSlice())
        READ_BOOL_OR_RETURN(&shdr->direct_spatial_mv_pred_flag);

    PARSE_OR_RETURN(ParseNumRefIdxActive(*pps, shdr));

    PARSE_OR_RETURN(ParseRefPicListModifications(shdr));

    // Only bipred mode 1 sends explicit weights for B slices; mode 2 derives them from picture
    // distances, so no table is present.
    if ((pps->weighted_pred_flag && (shdr->IsPSlice() || shdr->IsSPSlice())) ||
        (pps->weighted_bipred_idc == 1 && shdr->IsBSlice()))
        PARSE_OR_RETURN(ParsePredWeightTable(*sps, shdr));

    // Marking data exists only for reference pictures, those with a nonzero nal_ref_idc. Its size
    // is measured around the call, as for the picture order count.
    if (nalu.nal_ref_idc != 0)
    {
        const int64_t bits_left_at_marking = br_.NumBitsLeft();
        const int64_t epb_at_marking = br_.NumEmulationPreventionBytesRead();
        PARSE_OR_RETURN(ParseDecRefPicMarking(shdr));
        shdr->dec_ref_pic_marking_bit_size = RbspBitsSince(br_, bits_left_at_marking, epb_at_marking);
    }

    // The index selects a CABAC initialisation table, so it is absent with the other entropy coder
    // and in intra slices, which have a fixed one.
    if (pps->entropy_coding_mode_flag && !shdr->IsISlice() && !shdr->IsSISlice())
    {
        READ_UE_OR_RETURN(&shdr->cabac_init_idc);
        IN_RANGE_OR_RETURN(shdr->cabac_init_idc, 0, 2);
    }
    READ_SE_OR_RETURN(&shdr->slice_qp_delta);
    IN_RANGE_OR_RETURN(shdr->slice_qp_delta, -87, 77);

    if (shdr->IsSPSlice() || shdr->IsSISlice())
    {
        if (shdr->IsSPSlice())
            READ_BOOL_OR_RETURN(&shdr->sp_for_switch_flag);
        READ_SE_OR_RETURN(&shdr->slice_qs_delta);
        IN_RANGE_OR_RETURN(shdr->slice_qs_delta, -51, 51);
    }

    if (pps->deblocking_filter_control_present_flag)
        PARSE_OR_RETURN(ParseDeblockingFilterControl(shdr));

    // The NAL header byte was read before this call.
    shdr->header_bit_size = 8 + RbspBitsSince(br_, bits_left_at_start, epb_at_start);
    return H26X_PARSE_OK;
}

// Handles one message per call and leaves the reader just after its payload, where the next call
// starts.
H26X_PARSE_RESULT H264Parser::ParseSEI(H264SEIMessage* sei)
{
    *sei = H264SEIMessage{};
    if (!br_.HasMoreRBSPData())
        return H26X_PARSE_END_OF_STREAM;

    // payloadType and payloadSize: runs of 0xFF bytes, each adding 255, then a last byte. Each
    // is bounded by the data left, so neither can overflow.
    int* const fields[2] = {&sei->type, &sei->payload_size};
    for (int* field : fields)
    {
        // Bytes FF FF 05 give 255 + 255 + 5 = 515.
        int64_t value = 0;
        int byte = 0;
        READ_BITS_OR_RETURN(8, &byte);
        while (byte == 0xff)
        {
            value += 255;
            // Stops a long run early: with 100 bytes left the limit is 355, so a total of 255
            // passes and 510 fails.
            TRUE_OR_RETURN(value <= br_.NumBitsLeft() / 8 + 255);
            READ_BITS_OR_RETURN(8, &byte);
        }
        *field = static_cast<int>(value + byte);
    }
    TRUE_OR_RETURN(int64_t{sei->payload_size} * 8 <= br_.NumBitsLeft());

    const int64_t bits_left_at_payload = br_.NumBitsLeft();
    const int64_t epb_at_payload = br_.NumEmulationPreventionBytesRead();
    if (sei->type == H264SEIMessage::kSEIRecoveryPoint)
    {
        H264SEIRecoveryPoint& point = sei->recovery_point;
        READ_UE_OR_RETURN(&point.recovery_frame_cnt);
        READ_BOOL_OR_RETURN(&point.exact_match_flag);
        READ_BOOL_OR_RETURN(&point.broken_link_flag);
        READ_BITS_OR_RETURN(2, &point.changing_slice_group_idc);
    }
    // Skip the rest of the payload (all of it for the types not decoded).
    const int64_t consumed = RbspBitsSince(br_, bits_left_at_payload, epb_at_payload);
    // A recovery point whose count is 0 uses 1 + 1 + 1 + 2 = 5 bits, so a one-byte payload leaves
    // 3 bits to skip.
    int64_t remaining = int64_t{sei->payload_size} * 8 - consumed;
    // Negative when the decoded fields ran past the declared payload size.
    TRUE_OR_RETURN(remaining >= 0);
    while (remaining > 0)
    {
        // Skips at most 16 bits per read: 40 bits go as 16, 16 and 8.
        const int chunk = remaining > 16 ? 16 : static_cast<int>(remaining);
        SKIP_BITS_OR_RETURN(chunk);
        remaining -= chunk;
    }
    return H26X_PARSE_OK;
}
