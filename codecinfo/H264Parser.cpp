// Stream scanning, NAL units and parameter sets. Slice headers and SEI are in H264ParserSlice.cpp.
#include "codecinfo/H264Parser.h"

#include "codecinfo/H264ParserMacros.h"

#include <cstring>

namespace
{

// Default scaling lists (H.264 Tables 7-3 and 7-4), in transmission (zig-zag) order.
const int kDefault4x4Intra[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
// The inter counterpart, used for 4x4 lists 3 to 5; lists 0 to 2 take the intra table.
const int kDefault4x4Inter[16] = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
// For 8x8 lists intra and inter alternate: even indices take this table, odd ones the inter table
// below.
const int kDefault8x8Intra[64] = {6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23,
                                  23, 23, 23, 23, 23, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27,
                                  27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31, 31, 31, 31, 31,
                                  31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
const int kDefault8x8Inter[64] = {9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21,
                                  21, 21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22, 24, 24, 24, 24,
                                  24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27,
                                  27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

// Sample aspect ratios of aspect_ratio_idc 0..16 (H.264 Table E-1); 0 is unspecified.
const int kTableSarWidth[17] = {0, 1, 12, 10, 16, 40, 24, 20, 32, 80, 18, 15, 64, 160, 4, 3, 2};
// Paired by index with the widths above, so both tables must change together: aspect_ratio_idc 4
// reads 16 and 11, a ratio of 16:11.
const int kTableSarHeight[17] = {0, 1, 11, 11, 11, 33, 11, 11, 11, 33, 11, 11, 33, 99, 3, 2, 1};
constexpr int kExtendedSar = 255;

// Largest parameter set ids accepted. The parsers check an id against these before using it as a
// map key, and a PPS checks the SPS id it refers to in the same way.
constexpr int kMaxSPS264Id = 31;
constexpr int kMaxPPS264Id = 255;
constexpr int kMaxSPS265Id = 15;
constexpr int kMaxPPS265Id = 63;
// A count, not an index: the highest sub-layer index accepted is 6. It bounds both the VPS field
// and the index into sub_layer_ordering.
constexpr int kMaxSubLayers265 = 7;

// Profiles whose SPS carries chroma_format_idc, bit depths and scaling matrices.
bool HasChromaAndBitDepthFields(int profile_idc)
{
    // The answer decides how the SPS is laid out after its id. A profile wrongly left out would
    // have its chroma_format_idc read as log2_max_frame_num_minus4, and every later field would be
    // misread as well.
    switch (profile_idc)
    {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: return true;
    default: return false;
    }
}

void FillFlat(int* list, int size)
{
    // 16 is the neutral weight of a scaling list, so a flat list scales all coefficients alike.
    // Callers pass the first element of a table of six lists and the size of the whole table.
    for (int i = 0; i < size; ++i)
        list[i] = 16;
}

// Taking arrays by reference keeps their length in the type: sizeof(dst) is the size of the whole
// array, not of a pointer, and lists of different lengths do not compile. T may itself be an
// array, which lets ParsePPS264 copy a table of six lists in one call.
template <typename T, size_t N>
void Copy(T (&dst)[N], const T (&src)[N])
{
    std::memcpy(dst, src, sizeof(dst));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stream and NAL units

void H264Parser::SetStream(const uint8_t* stream, int64_t stream_size)
{
    // The stream is not copied, and the units handed out later point into it, so the caller's
    // buffer must outlive them. stream_base_ stays at the start while stream_ advances, because
    // encrypted ranges are kept as offsets from the start. Parameter sets parsed earlier are left
    // in place.
    stream_base_ = stream;
    stream_ = stream;
    bytes_left_ = (stream != nullptr && stream_size > 0) ? stream_size : 0;
    encrypted_ranges_.Clear();
}

void H264Parser::SetEncryptedStream(const uint8_t* stream, int64_t stream_size,
                                    const std::vector<SubsampleEntry>& subsamples)
{
    // Must come before the ranges are added, since it clears them and sets bytes_left_, which the
    // loop uses as the buffer's size.
    SetStream(stream, stream_size);
    // Offsets, not pointers: subsample sizes come from outside and may add up beyond the buffer.
    int64_t position = 0;
    // Each entry is a clear run followed by an encrypted one. Entries of 10 clear and 90
    // encrypted, then 5 and 95, give the ranges 10 to 100 and 105 to 200, the end excluded; in a
    // buffer of 150 bytes the second is cut to 105 to 150.
    for (const SubsampleEntry& subsample : subsamples)
    {
        position += subsample.clear_bytes;
        if (position >= bytes_left_)
            break;
        const int64_t end = position + subsample.cypher_bytes;
        encrypted_ranges_.Add(position, end < bytes_left_ ? end : bytes_left_);
        position = end;
    }
}

void H264Parser::Reset()
{
    // Forgets the stream but keeps the parameter sets. With stream_ null, the next attempt to
    // advance reports the end of the stream.
    stream_base_ = nullptr;
    stream_ = nullptr;
    bytes_left_ = 0;
    encrypted_ranges_.Clear();
}

// Tests the third byte of each window first, because a value above 1 rules out three positions at
// once. In 00 00 00 01 the code is found at position 1, and the zero before it makes the result
// offset 0 with size 4. Without a match, the offset leaves the last two bytes unsearched, as they
// could be the beginning of a start code.
bool H264Parser::FindStartCode(const uint8_t* data, int64_t data_size, int64_t* offset, int64_t* start_code_size)
{
    int64_t pos = 0;
    while (data_size - pos >= 3)
    {
        const uint8_t third = data[pos + 2];
        if (third > 1)
        {
            pos += 3;  // no start code can begin at pos, pos + 1 or pos + 2
        }
        else if (third == 1 && data[pos] == 0 && data[pos + 1] == 0)
        {
            *offset = pos;
            *start_code_size = 3;
            if (pos > 0 && data[pos - 1] == 0)
            {
                --*offset;
                *start_code_size = 4;
            }
            return true;
        }
        else
        {
            ++pos;
        }
    }
    *offset = data_size >= 3 ? data_size - 2 : 0;
    *start_code_size = 0;
    return false;
}

bool H264Parser::FindStartCodeInClearRange(const uint8_t* data, int64_t data_size, int64_t* offset,
                                           int64_t* start_code_size) const
{
    if (encrypted_ranges_.Empty())
        return FindStartCode(data, data_size, offset, start_code_size);

    // Encrypted bytes can look like a start code by chance. Such a match is passed over and the
    // search goes on behind it, so that a unit is not split in the middle of its encrypted data.
    int64_t searched = 0;
    for (;;)
    {
        int64_t found = 0, size = 0;
        if (!FindStartCode(data + searched, data_size - searched, &found, &size))
        {
            *offset = searched + found;
            *start_code_size = 0;
            return false;
        }
        // The three start-code bytes 00 00 01 and the first header byte must all be in the clear.
        const int64_t code = searched + found + size - 3;
        // data may point anywhere in the stream, as LocateNALU passes both the current position
        // and the start of a unit, so the position is converted to an offset from the stream's
        // start before it is compared with the ranges. The optional leading zero of a four-byte
        // code is not part of the comparison.
        const int64_t absolute = (data - stream_base_) + code;
        if (!encrypted_ranges_.Overlaps(absolute, absolute + 4))
        {
            *offset = searched + found;
            *start_code_size = size;
            return true;
        }
        // Continues right after the 01 of the rejected code, so each turn moves forward by at
        // least three bytes and the loop ends.
        searched = code + 3;
    }
}

bool H264Parser::LocateNALU(int64_t* nalu_size, int64_t* start_code_size)
{
    int64_t offset = 0, code_size = 0;
    if (!FindStartCodeInClearRange(stream_, bytes_left_, &offset, &code_size))
    {
        // Skips what was searched but keeps the last bytes, at most two, that could still begin a
        // start code.
        stream_ += offset;
        bytes_left_ -= offset;
        return false;
    }
    stream_ += offset;
    bytes_left_ -= offset;

    // The search for the end starts behind this unit's own start code, which would otherwise be
    // found again and give an empty unit.
    const uint8_t* nalu_data = stream_ + code_size;
    const int64_t max_nalu_size = bytes_left_ - code_size;
    if (max_nalu_size <= 0)
        return false;

    // The unit ends where the next start code begins (its leading 00 included), or at the end.
    int64_t next_offset = 0, next_code_size = 0;
    if (!FindStartCodeInClearRange(nalu_data, max_nalu_size, &next_offset, &next_code_size))
        next_offset = max_nalu_size;
    *nalu_size = next_offset;
    *start_code_size = code_size;
    // Moves past the whole unit, so on success stream_ stands at the next start code or at the end
    // of the data. BeginNALU counts back from there to find the unit's first byte.
    stream_ += code_size + next_offset;
    bytes_left_ -= code_size + next_offset;
    return true;
}

template <typename NALU>
H26X_PARSE_RESULT H264Parser::BeginNALU(NALU* nalu)
{
    // Common start of both codecs' headers. It finds the next unit, clears the caller's structure
    // and points br_ at the first byte behind the start code. The Parse methods go on reading from
    // br_, so they have to be called after the matching Advance call and before the next one.
    int64_t nalu_size = 0, start_code_size = 0;
    if (stream_ == nullptr || !LocateNALU(&nalu_size, &start_code_size))
        return H26X_PARSE_END_OF_STREAM;

    *nalu = NALU{};
    // LocateNALU has already moved stream_ to the end of the unit. For the same reason a unit
    // whose header is rejected below is not visited again: the next call goes on with the one
    // after it.
    nalu->data = stream_ - nalu_size;
    nalu->size = nalu_size;
    if (!br_.Initialize(nalu->data, nalu->size))
        return H26X_PARSE_END_OF_STREAM;

    int forbidden_zero_bit = 0;
    READ_BITS_OR_RETURN(1, &forbidden_zero_bit);
    TRUE_OR_RETURN(forbidden_zero_bit == 0);
    return H26X_PARSE_OK;
}

H26X_PARSE_RESULT H264Parser::AdvanceToNextNALU264(H264NALU* nalu)
{
    // The forbidden bit read by BeginNALU and the two fields here make up the one-byte header. The
    // byte 0x67 gives nal_ref_idc 3 and nal_unit_type 7, an SPS.
    PARSE_OR_RETURN(BeginNALU(nalu));
    READ_BITS_OR_RETURN(2, &nalu->nal_ref_idc);
    READ_BITS_OR_RETURN(5, &nalu->nal_unit_type);
    return H26X_PARSE_OK;
}

H26X_PARSE_RESULT H264Parser::AdvanceToNextNALU265(H265NALU* nalu)
{
    // The H.265 header takes two bytes: 1, 6, 6 and 3 bits. The bytes 0x42 0x01 give nal_unit_type
    // 33, an SPS, with layer 0 and nuh_temporal_id_plus1 1.
    PARSE_OR_RETURN(BeginNALU(nalu));
    READ_BITS_OR_RETURN(6, &nalu->nal_unit_type);
    READ_BITS_OR_RETURN(6, &nalu->nuh_layer_id);
    READ_BITS_OR_RETURN(3, &nalu->nuh_temporal_id_plus1);
    return H26X_PARSE_OK;
}

// ---------------------------------------------------------------------------------------------
// Exp-Golomb codes

H26X_PARSE_RESULT H264Parser::ReadUE(int* value)
{
    // Counts the zeros before the first 1, then reads as many suffix bits; the value is 2^zeros -
    // 1 plus the suffix. The bits 00101 have two zeros and the suffix 01, which gives 3 + 1 = 4. A
    // single 1 has no suffix and gives 0.
    int leading_zeros = 0;
    int bit = 0;
    for (;;)
    {
        READ_BITS_OR_RETURN(1, &bit);
        if (bit == 1)
            break;
        // With 32 zeros the value would be at least 2^32 - 1, beyond what an int holds. The limit
        // also ends the loop early on a long run of zeros.
        if (++leading_zeros > 31)
            return H26X_PARSE_INVALID_STREAM;
    }
    if (leading_zeros == 31)
    {
        // 2^31 - 1 is the largest value an int holds: the 31 suffix bits must all be 0.
        int rest = 0;
        READ_BITS_OR_RETURN(31, &rest);
        TRUE_OR_RETURN(rest == 0);
        *value = 0x7fffffff;
        return H26X_PARSE_OK;
    }
    int rest = 0;
    READ_BITS_OR_RETURN(leading_zeros, &rest);
    *value = static_cast<int>((int64_t{1} << leading_zeros) - 1 + rest);
    return H26X_PARSE_OK;
}

H26X_PARSE_RESULT H264Parser::ReadSE(int* value)
{
    int code = 0;
    PARSE_OR_RETURN(ReadUE(&code));
    // Codes 1, 2, 3 and 4 stand for 1, -1, 2 and -2. The step to 64 bits is needed for k + 1,
    // which would overflow an int at the largest code, 2^31 - 1.
    const int64_t k = code;
    *value = static_cast<int>((k & 1) ? (k + 1) / 2 : -(k / 2));
    return H26X_PARSE_OK;
}

// ---------------------------------------------------------------------------------------------
// H.264 scaling lists

H26X_PARSE_RESULT H264Parser::ParseScalingList(int size, int* scaling_list, bool* use_default)
{
    // Each entry is sent as a difference from the one before, starting from 8. Once next_scale
    // becomes 0, nothing more is read and the last value fills the rest: differences of 2 and then
    // -10 give 10 for the first entry and 10 for all the others.
    int last_scale = 8;
    int next_scale = 8;
    *use_default = false;
    for (int j = 0; j < size; ++j)
    {
        if (next_scale != 0)
        {
            int delta_scale = 0;
            READ_SE_OR_RETURN(&delta_scale);
            IN_RANGE_OR_RETURN(delta_scale, -128, 127);
            // Modulo 256 with a non-negative result: 8 + -10 gives 254, not -2.
            next_scale = ((last_scale + delta_scale) % 256 + 256) % 256;
            // A zero at the very first entry (a difference of -8) asks for the default table
            // instead. The list is still unwritten at this point; the caller sees use_default and
            // copies the table that belongs to the list's index.
            if (j == 0 && next_scale == 0)
            {
                *use_default = true;
                return H26X_PARSE_OK;
            }
        }
        scaling_list[j] = next_scale == 0 ? last_scale : next_scale;
        last_scale = scaling_list[j];
    }
    return H26X_PARSE_OK;
}

H26X_PARSE_RESULT H264Parser::ParseSPSScalingLists(H264SPS* sps)
{
    // Lists 0 to 2 are intra and 3 to 5 inter. The order matters, because a list that is not sent
    // copies the one before it within its group, whether that one was sent, defaulted or itself
    // copied.
    for (int i = 0; i < 6; ++i)
    {
        bool present = false;
        READ_BOOL_OR_RETURN(&present);
        bool use_default = false;
        if (present)
            PARSE_OR_RETURN(ParseScalingList(16, sps->scaling_list4x4[i], &use_default));
        if (present && use_default)
        {
            Copy(sps->scaling_list4x4[i], i < 3 ? kDefault4x4Intra : kDefault4x4Inter);
        }
        else if (!present)
        {
            // Fall-back rule A.
            if (i == 0)
                Copy(sps->scaling_list4x4[i], kDefault4x4Intra);
            else if (i == 3)
                Copy(sps->scaling_list4x4[i], kDefault4x4Inter);
            else
                Copy(sps->scaling_list4x4[i], sps->scaling_list4x4[i - 1]);
        }
    }
    // Lists beyond those transmitted (4:2:0 and 4:2:2 send two) follow the fall-back rule too.
    const int transmitted8x8 = sps->chroma_format_idc != 3 ? 2 : 6;
    // Intra and inter alternate here, so the fall-back goes two lists back to stay with the same
    // kind. In 4:2:0 no bit is read for lists 2 to 5: 2 and 4 end up equal to list 0, and 3 and 5
    // equal to list 1.
    for (int i = 0; i < 6; ++i)
    {
        bool present = false;
        if (i < transmitted8x8)
            READ_BOOL_OR_RETURN(&present);
        bool use_default = false;
        if (present)
            PARSE_OR_RETURN(ParseScalingList(64, sps->scaling_list8x8[i], &use_default));
        if (present && use_default)
        {
            Copy(sps->scaling_list8x8[i], i % 2 == 0 ? kDefault8x8Intra : kDefault8x8Inter);
        }
        else if (!present)
        {
            if (i == 0)
                Copy(sps->scaling_list8x8[i], kDefault8x8Intra);
            else if (i == 1)
                Copy(sps->scaling_list8x8[i], kDefault8x8Inter);
            else
                Copy(sps->scaling_list8x8[i], sps->scaling_list8x8[i - 2]);
        }
    }
    return H26X_PARSE_OK;
}

H26X_PARSE_RESULT H264Parser::ParsePPSScalingLists(const H264SPS& sps, H264PPS* pps)
{
    // Fall-back rule B takes the SPS's lists where rule A names a default, but only when the SPS
    // carries a matrix; otherwise the picture lists follow rule A (its flat lists are no matrix).
    const bool ruleB = sps.seq_scaling_matrix_present_flag;
    for (int i = 0; i < 6; ++i)
    {
        bool present = false;
        READ_BOOL_OR_RETURN(&present);
        bool use_default = false;
        if (present)
            PARSE_OR_RETURN(ParseScalingList(16, pps->scaling_list4x4[i], &use_default));
        if (present && use_default)
        {
            Copy(pps->scaling_list4x4[i], i < 3 ? kDefault4x4Intra : kDefault4x4Inter);
        }
        else if (!present)
        {
            // Only the first list of each group falls back to something outside the picture's own
            // lists. The others copy their predecessor as in the SPS, so a list sent at index 0
            // also reaches 1 and 2 when those are absent.
            if (i == 0 || i == 3)
            {
                if (ruleB)
                    Copy(pps->scaling_list4x4[i], sps.scaling_list4x4[i]);
                else
                    Copy(pps->scaling_list4x4[i], i == 0 ? kDefault4x4Intra : kDefault4x4Inter);
            }
            else
            {
                Copy(pps->scaling_list4x4[i], pps->scaling_list4x4[i - 1]);
            }
        }
    }
    // Without the 8x8 transform no 8x8 lists are sent, and reading presence flags for them would
    // consume the bits of second_chroma_qp_index_offset. The loop still runs over all six, so each
    // list is filled by the fall-back.
    const int transmitted8x8 = pps->transform_8x8_mode_flag ? (sps.chroma_format_idc != 3 ? 2 : 6) : 0;
    for (int i = 0; i < 6; ++i)
    {
        bool present = false;
        if (i < transmitted8x8)
            READ_BOOL_OR_RETURN(&present);
        bool use_default = false;
        if (present)
            PARSE_OR_RETURN(ParseScalingList(64, pps->scaling_list8x8[i], &use_default));
        if (present && use_default)
        {
            Copy(pps->scaling_list8x8[i], i % 2 == 0 ? kDefault8x8Intra : kDefault8x8Inter);
        }
        else if (!present)
        {
            // Lists 0 and 1 start the intra and the inter chain, so these two take the SPS's list
            // or the default; from list 2 on the copy comes from two lists back.
            if (i < 2)
            {
                if (ruleB)
                    Copy(pps->scaling_list8x8[i], sps.scaling_list8x8[i]);
                else
                    Copy(pps->scaling_list8x8[i], i == 0 ? kDefault8x8Intra : kDefault8x8Inter);
            }
            else
            {
                Copy(pps->scaling_list8x8[i], pps->scaling_list8x8[i - 2]);
            }
        }
    }
    return H26X_PARSE_OK;
}

// ---------------------------------------------------------------------------------------------
// H.264 SPS and VUI

H26X_PARSE_RESULT H264Parser::ParseAndIgnoreHRDParameters(bool* hrd_parameters_present)
{
    // The values are read only to reach the fields behind them, as their Exp-Golomb codes have no
    // fixed length. The output is set to true when the structure is present and is otherwise left
    // alone, so that one variable can collect the answer of two calls.
    int flag = 0;
    READ_BITS_OR_RETURN(1, &flag);
    if (flag == 0)
        return H26X_PARSE_OK;
    *hrd_parameters_present = true;

    int cpb_cnt_minus1 = 0;
    READ_UE_OR_RETURN(&cpb_cnt_minus1);
    IN_RANGE_OR_RETURN(cpb_cnt_minus1, 0, 31);
    SKIP_BITS_OR_RETURN(8);  // bit_rate_scale, cpb_size_scale
    // The count is sent minus one, so the loop includes the upper bound and runs at least once.
    for (int i = 0; i <= cpb_cnt_minus1; ++i)
    {
        int ignored = 0;
        READ_UE_OR_RETURN(&ignored);  // bit_rate_value_minus1
        READ_UE_OR_RETURN(&ignored);  // cpb_size_value_minus1
        SKIP_BITS_OR_RETURN(1);       // cbr_flag
    }
    // initial_cpb_removal_delay_length_minus1, cpb_removal_delay_length_minus1,
    // dpb_output_delay_length_minus1, time_offset_length
    SKIP_BITS_OR_RETURN(20);
    return H26X_PARSE_OK;
}

H26X_PARSE_RESULT H264Parser::ParseVUIParameters(H264SPS* sps)
{
    // Of the VUI only the sample aspect ratio and the reordering limits are kept. The rest is
    // stepped over, but each presence flag has to be honoured, or all the fields behind it would
    // be read from the wrong bits.
    bool aspect_ratio_info_present_flag = false;
    READ_BOOL_OR_RETURN(&aspect_ratio_info_present_flag);
    if (aspect_ratio_info_present_flag)
    {
        int aspect_ratio_idc = 0;
        READ_BITS_OR_RETURN(8, &aspect_ratio_idc);
        if (aspect_ratio_idc == kExtendedSar)
        {
            READ_BITS_OR_RETURN(16, &sps->sar_width);
            READ_BITS_OR_RETURN(16, &sps->sar_height);
        }
        else
        {
            // Checked before the tables are indexed: they have 17 entries, and values from 17 to
            // 254 have none.
            IN_RANGE_OR_RETURN(aspect_ratio_idc, 0, 16);
            sps->sar_width = kTableSarWidth[aspect_ratio_idc];
            sps->sar_height = kTableSarHeight[aspect_ratio_idc];
        }
    }

    int flag = 0;
    READ_BITS_OR_RETURN(1, &flag);  // overscan_info_present_flag
    if (flag)
        SKIP_BITS_OR_RETURN(1);  // overscan_appropriate_flag

    READ_BITS_OR_RETURN(1, &flag);  // video_signal_type_present_flag
    if (flag)
    {
        SKIP_BITS_OR_RETURN(3);         // video_format
        SKIP_BITS_OR_RETURN(1);         // video_full_range_flag
        // Reuses flag, whose earlier value has already been tested by the enclosing condition.
        READ_BITS_OR_RETURN(1, &flag);  // colour_description_present_flag
        if (flag)
            SKIP_BITS_OR_RETURN(24);  // colour_primaries, transfer_characteristics, matrix_coefficients
    }

    READ_BITS_OR_RETURN(1, &flag);  // chroma_loc_info_present_flag
    if (flag)
    {
        int ignored = 0;
        READ_UE_OR_RETURN(&ignored);  // chroma_sample_loc_type_top_field
        READ_UE_OR_RETURN(&ignored);  // chroma_sample_loc_type_bottom_field
    }

    READ_BITS_OR_RETURN(1, &flag);  // timing_info_present_flag
    if (flag)
    {
        // ReadBits takes at most 31 bits in one call, so the two 32-bit fields are each split in
        // halves.
        SKIP_BITS_OR_RETURN(16);  // num_units_in_tick, in two reads of 16
        SKIP_BITS_OR_RETURN(16);
        SKIP_BITS_OR_RETURN(16);  // time_scale
        SKIP_BITS_OR_RETURN(16);
        SKIP_BITS_OR_RETURN(1);  // fixed_frame_rate_flag
    }

    // Shared by both calls below: it ends up true when either the NAL or the VCL parameters are
    // present, which is the condition for low_delay_hrd_flag to follow.
    bool hrd_parameters_present = false;
    PARSE_OR_RETURN(ParseAndIgnoreHRDParameters(&hrd_parameters_present));  // NAL HRD
    PARSE_OR_RETURN(ParseAndIgnoreHRDParameters(&hrd_parameters_present));  // VCL HRD
    if (hrd_parameters_present)
        SKIP_BITS_OR_RETURN(1);  // low_delay_hrd_flag

    SKIP_BITS_OR_RETURN(1);  // pic_struct_present_flag
    READ_BOOL_OR_RETURN(&sps->bitstream_restriction_flag);
    if (sps->bitstream_restriction_flag)
    {
        SKIP_BITS_OR_RETURN(1);  // motion_vectors_over_pic_boundaries_flag
        int ignored = 0;
        READ_UE_OR_RETURN(&ignored);  // max_bytes_per_pic_denom
        READ_UE_OR_RETURN(&ignored);  // max_bits_per_mb_denom
        READ_UE_OR_RETURN(&ignored);  // log2_max_mv_length_horizontal
        READ_UE_OR_RETURN(&ignored);  // log2_max_mv_length_vertical
        READ_UE_OR_RETURN(&sps->max_num_reorder_frames);
        READ_UE_OR_RETURN(&sps->max_dec_frame_buffering);
        // Relies on max_num_ref_frames, which ParseSPS264 reads before it calls this method. With
        // 4 reference frames, a buffer of 4 and 2 reordered frames pass, while a buffer of 3 or 5
        // reordered frames in a buffer of 4 are rejected.
        TRUE_OR_RETURN(sps->max_dec_frame_buffering >= sps->max_num_ref_frames);
        IN_RANGE_OR_RETURN(sps->max_num_reorder_frames, 0, sps->max_dec_frame_buffering);
    }
    return H26X_PARSE_OK;
}

H26X_PARSE_RESULT H264Parser::ParseSPS264(int* sps_id)
{
    *sps_id = -1;
    // The set is built apart and enters active_SPS_ only after the last field was read. On any
    // failure *sps_id stays -1 and a set stored earlier under the same id remains in force.
    auto sps = std::make_unique<H264SPS>();

    READ_BITS_OR_RETURN(8, &sps->profile_idc);
    READ_BOOL_OR_RETURN(&sps->constraint_set0_flag);
    READ_BOOL_OR_RETURN(&sps->constraint_set1_flag);
    READ_BOOL_OR_RETURN(&sps->constraint_set2_flag);
    READ_BOOL_OR_RETURN(&sps->constraint_set3_flag);
    READ_BOOL_OR_RETURN(&sps->constraint_set4_flag);
    READ_BOOL_OR_RETURN(&sps->constraint_set5_flag);
    SKIP_BITS_OR_RETURN(2);  // reserved_zero_2bits
    READ_BITS_OR_RETURN(8, &sps->level_idc);
    READ_UE_OR_RETURN(&sps->seq_parameter_set_id);
    IN_RANGE_OR_RETURN(sps->seq_parameter_set_id, 0, kMaxSPS264Id);

    if (HasChromaAndBitDepthFields(sps->profile_idc))
    {
        READ_UE_OR_RETURN(&sps->chroma_format_idc);
        IN_RANGE_OR_RETURN(sps->chroma_format_idc, 0, 3);
        if (sps->chroma_format_idc == 3)
            READ_BOOL_OR_RETURN(&sps->separate_colour_plane_flag);
        READ_UE_OR_RETURN(&sps->bit_depth_luma_minus8);
        // Depths of 8 to 14 bits. ParsePPS264 later uses the luma value to work out the lowest
        // initial QP.
        IN_RANGE_OR_RETURN(sps->bit_depth_luma_minus8, 0, 6);
        READ_UE_OR_RETURN(&sps->bit_depth_chroma_minus8);
        IN_RANGE_OR_RETURN(sps->bit_depth_chroma_minus8, 0, 6);
        READ_BOOL_OR_RETURN(&sps->qpprime_y_zero_transform_bypass_flag);
        READ_BOOL_OR_RETURN(&sps->seq_scaling_matrix_present_flag);
        if (sps->seq_scaling_matrix_present_flag)
        {
            PARSE_OR_RETURN(ParseSPSScalingLists(sps.get()));
        }
        else
        {
            // Without a matrix the lists are flat, and seq_scaling_matrix_present_flag stays
            // false. ParsePPSScalingLists looks at that flag and not at the lists to tell the two
            // cases apart.
            FillFlat(&sps->scaling_list4x4[0][0], 6 * 16);
            FillFlat(&sps->scaling_list8x8[0][0], 6 * 64);
        }
    }
    else
    {
        // These profiles do not send the field, and the standard infers 1 (4:2:0) for them. The
        // value is needed further down for chroma_array_type.
        sps->chroma_format_idc = 1;
        FillFlat(&sps->scaling_list4x4[0][0], 6 * 16);
        FillFlat(&sps->scaling_list8x8[0][0], 6 * 64);
    }

    READ_UE_OR_RETURN(&sps->log2_max_frame_num_minus4);
    // Gives a frame_num of 4 to 16 bits.
    IN_RANGE_OR_RETURN(sps->log2_max_frame_num_minus4, 0, 12);
    READ_UE_OR_RETURN(&sps->pic_order_cnt_type);
    IN_RANGE_OR_RETURN(sps->pic_order_cnt_type, 0, 2);
    if (sps->pic_order_cnt_type == 0)
    {
        READ_UE_OR_RETURN(&sps->log2_max_pic_order_cnt_lsb_minus4);
        IN_RANGE_OR_RETURN(sps->log2_max_pic_order_cnt_lsb_minus4, 0, 12);
    }
    else if (sps->pic_order_cnt_type == 1)
    {
        READ_BOOL_OR_RETURN(&sps->delta_pic_order_always_zero_flag);
        READ_SE_OR_RETURN(&sps->offset_for_non_ref_pic);
        READ_SE_OR_RETURN(&sps->offset_for_top_to_bottom_field);
        READ_UE_OR_RETURN(&sps->num_ref_frames_in_pic_order_cnt_cycle);
        // Has to be checked before the loop, which uses the count to index offset_for_ref_frame.
        IN_RANGE_OR_RETURN(sps->num_ref_frames_in_pic_order_cnt_cycle, 0, 254);
        // Summed in 64 bits: 255 offsets of up to 2^30 each would overflow an int.
        int64_t sum = 0;
        for (int i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle; ++i)
        {
            READ_SE_OR_RETURN(&sps->offset_for_ref_frame[i]);
            sum += sps->offset_for_ref_frame[i];
        }
        // Tested while still 64 bits wide; after the cast an overflow could no longer be seen.
        IN_RANGE_OR_RETURN(sum, int64_t{INT32_MIN}, int64_t{INT32_MAX});
        sps->expected_delta_per_pic_order_cnt_cycle = static_cast<int>(sum);
    }

    READ_UE_OR_RETURN(&sps->max_num_ref_frames);
    READ_BOOL_OR_RETURN(&sps->gaps_in_frame_num_value_allowed_flag);
    // Sizes are in macroblocks of 16 samples, minus one: 119 stands for a width of 1920. The
    // height counts map units, which are 16 rows for frame-only streams and 32 rows of the frame
    // otherwise.
    READ_UE_OR_RETURN(&sps->pic_width_in_mbs_minus1);
    READ_UE_OR_RETURN(&sps->pic_height_in_map_units_minus1);
    READ_BOOL_OR_RETURN(&sps->frame_mbs_only_flag);
    if (!sps->frame_mbs_only_flag)
        READ_BOOL_OR_RETURN(&sps->mb_adaptive_frame_field_flag);
    READ_BOOL_OR_RETURN(&sps->direct_8x8_inference_flag);
    READ_BOOL_OR_RETURN(&sps->frame_cropping_flag);
    if (sps->frame_cropping_flag)
    {
        // Kept in the units sent, not in samples. In a frame-only 4:2:0 stream one vertical unit
        // is two rows: a height field of 67 gives 68 * 16 = 1088 rows, and a bottom offset of 4
        // removes 8 of them, leaving 1080.
        READ_UE_OR_RETURN(&sps->frame_crop_left_offset);
        READ_UE_OR_RETURN(&sps->frame_crop_right_offset);
        READ_UE_OR_RETURN(&sps->frame_crop_top_offset);
        READ_UE_OR_RETURN(&sps->frame_crop_bottom_offset);
    }
    READ_BOOL_OR_RETURN(&sps->vui_parameters_present_flag);
    if (sps->vui_parameters_present_flag)
        PARSE_OR_RETURN(ParseVUIParameters(sps.get()));

    // With separate colour planes each plane is coded like a monochrome picture, hence 0 although
    // chroma_format_idc is 3. Otherwise the two values are equal.
    sps->chroma_array_type = sps->separate_colour_plane_flag ? 0 : sps->chroma_format_idc;

    *sps_id = sps->seq_parameter_set_id;
    // Replaces and destroys a set of the same id, so a pointer obtained from GetSPS264 before this
    // call must not be used after it.
    active_SPS_[*sps_id] = std::move(sps);
    return H26X_PARSE_OK;
}

H26X_PARSE_RESULT H264Parser::ParsePPS264(int* pps_id)
{
    *pps_id = -1;
    auto pps = std::make_unique<H264PPS>();

    READ_UE_OR_RETURN(&pps->pic_parameter_set_id);
    IN_RANGE_OR_RETURN(pps->pic_parameter_set_id, 0, kMaxPPS264Id);
    READ_UE_OR_RETURN(&pps->seq_parameter_set_id);
    IN_RANGE_OR_RETURN(pps->seq_parameter_set_id, 0, kMaxSPS264Id);
    // The SPS has to be parsed before the PPS that names it, because its bit depth, chroma format
    // and scaling lists are needed below. A PPS that arrives first is rejected and not stored.
    const H264SPS* sps = GetSPS264(pps->seq_parameter_set_id);
    TRUE_OR_RETURN(sps != nullptr);

    READ_BOOL_OR_RETURN(&pps->entropy_coding_mode_flag);
    READ_BOOL_OR_RETURN(&pps->bottom_field_pic_order_in_frame_present_flag);
    READ_UE_OR_RETURN(&pps->num_slice_groups_minus1);
    // Several slice groups would insert a variable-length map description here. The method stops
    // before reading it, and nothing is stored for this id.
    if (pps->num_slice_groups_minus1 > 0)
        return H26X_PARSE_UNSUPPORTED_STREAM;

    READ_UE_OR_RETURN(&pps->num_ref_idx_l0_default_active_minus1);
    IN_RANGE_OR_RETURN(pps->num_ref_idx_l0_default_active_minus1, 0, 31);
    READ_UE_OR_RETURN(&pps->num_ref_idx_l1_default_active_minus1);
    IN_RANGE_OR_RETURN(pps->num_ref_idx_l1_default_active_minus1, 0, 31);
    READ_BOOL_OR_RETURN(&pps->weighted_pred_flag);
    READ_BITS_OR_RETURN(2, &pps->weighted_bipred_idc);
    IN_RANGE_OR_RETURN(pps->weighted_bipred_idc, 0, 2);
    // The lower limit below is -26 for 8-bit luma; for 10-bit luma, where bit_depth_luma_minus8 is
    // 2, it is -(26 + 12) = -38.
    READ_SE_OR_RETURN(&pps->pic_init_qp_minus26);
    // QpBdOffsetY widens the range downwards for deeper samples: -(26 + 6 * bit_depth_luma_minus8).
    IN_RANGE_OR_RETURN(pps->pic_init_qp_minus26, -(26 + 6 * sps->bit_depth_luma_minus8), 25);
    READ_SE_OR_RETURN(&pps->pic_init_qs_minus26);
    IN_RANGE_OR_RETURN(pps->pic_init_qs_minus26, -26, 25);
    READ_SE_OR_RETURN(&pps->chroma_qp_index_offset);
    IN_RANGE_OR_RETURN(pps->chroma_qp_index_offset, -12, 12);
    // The second offset is optional and equals the first when absent. It is set before the
    // optional part below, which overwrites it when the field is sent.
    pps->second_chroma_qp_index_offset = pps->chroma_qp_index_offset;
    READ_BOOL_OR_RETURN(&pps->deblocking_filter_control_present_flag);
    READ_BOOL_OR_RETURN(&pps->constrained_intra_pred_flag);
    READ_BOOL_OR_RETURN(&pps->redundant_pic_cnt_present_flag);

    // A PPS may end here, and no flag announces the fields that follow. Whether they exist shows
    // only in whether payload is left before the trailing bits; reading without asking would take
    // the stop bit for transform_8x8_mode_flag.
    if (br_.HasMoreRBSPData())
    {
        READ_BOOL_OR_RETURN(&pps->transform_8x8_mode_flag);
        READ_BOOL_OR_RETURN(&pps->pic_scaling_matrix_present_flag);
        // Comes after transform_8x8_mode_flag, which decides how many 8x8 lists are read.
        if (pps->pic_scaling_matrix_present_flag)
            PARSE_OR_RETURN(ParsePPSScalingLists(*sps, pps.get()));
        READ_SE_OR_RETURN(&pps->second_chroma_qp_index_offset);
        IN_RANGE_OR_RETURN(pps->second_chroma_qp_index_offset, -12, 12);
    }
    // Without a matrix of its own the picture uses the sequence's lists.
    if (!pps->pic_scaling_matrix_present_flag)
    {
        // Copied by value: a later SPS with the same id does not change the lists of a PPS that is
        // already stored.
        Copy(pps->scaling_list4x4, sps->scaling_list4x4);
        Copy(pps->scaling_list8x8, sps->scaling_list8x8);
    }

    *pps_id = pps->pic_parameter_set_id;
    active_PPS_[*pps_id] = std::move(pps);
    return H26X_PARSE_OK;
}

// ---------------------------------------------------------------------------------------------
// H.265 parameter sets

H26X_PARSE_RESULT H264Parser::ParseVPS265(int* vps_id)
{
    *vps_id = -1;
    // Only the leading fields are read, up to the nesting flag; the rest of the unit is left
    // unread, since nothing after that point is kept. As with the other sets, the VPS is stored
    // only once these have been read.
    auto vps = std::make_unique<H265VPS>();

    READ_BITS_OR_RETURN(4, &vps->vps_video_parameter_set_id);  // four bits: at most 15
    READ_BOOL_OR_RETURN(&vps->vps_base_layer_internal_flag);
    READ_BOOL_OR_RETURN(&vps->vps_base_layer_available_flag);
    READ_BITS_OR_RETURN(6, &vps->vps_max_layers_minus1);
    READ_BITS_OR_RETURN(3, &vps->vps_max_sub_layers_minus1);
    // 7 would give eight temporal layers, which the container's three-bit field cannot carry.
    IN_RANGE_OR_RETURN(vps->vps_max_sub_layers_minus1, 0, kMaxSubLayers265 - 1);
    READ_BOOL_OR_RETURN(&vps->vps_temporal_id_nesting_flag);

    *vps_id = vps->vps_video_parameter_set_id;
    active_VPS_[*vps_id] = std::move(vps);
    return H26X_PARSE_OK;
}

H26X_PARSE_RESULT H264Parser::ParseProfileTierLevel(int max_num_sub_layers_minus1, H265SPS* sps)
{
    READ_BITS_OR_RETURN(2, &sps->general_profile_space);
    READ_BOOL_OR_RETURN(&sps->general_tier_flag);
    READ_BITS_OR_RETURN(5, &sps->general_profile_idc);
    // The first flag sent goes to bit 0, the reverse of the order in which a plain 32-bit read
    // would place them. A stream that sets only flag 1 gives 0x2. The flags are ORed in, so the
    // method expects a newly made SPS and must not run twice on the same one.
    for (int j = 0; j < 32; ++j)
    {
        int flag = 0;
        READ_BITS_OR_RETURN(1, &flag);
        sps->general_profile_compatibility_flags |= static_cast<uint32_t>(flag) << j;
    }
    // progressive_source, interlaced_source, non_packed_constraint, frame_only_constraint, then
    // 43 profile-dependent constraint or reserved bits and general_inbld_flag (or its reserved
    // bit): 48 bits whatever the profile.
    for (int j = 0; j < 48; ++j)
    {
        int flag = 0;
        READ_BITS_OR_RETURN(1, &flag);
        sps->general_constraint_flags |= static_cast<uint64_t>(flag) << j;
    }
    READ_BITS_OR_RETURN(8, &sps->general_level_idc);

    // The presence flags of all sub-layers come before the data of the first, so they have to be
    // remembered. max_num_sub_layers_minus1 comes from a three-bit field, so 7 is the most it can
    // be, and eight entries suffice.
    bool sub_layer_profile_present_flag[8] = {};
    bool sub_layer_level_present_flag[8] = {};
    for (int i = 0; i < max_num_sub_layers_minus1; ++i)
    {
        READ_BOOL_OR_RETURN(&sub_layer_profile_present_flag[i]);
        READ_BOOL_OR_RETURN(&sub_layer_level_present_flag[i]);
    }
    // When there are sub-layers, the flag pairs are padded to eight. With a value of 2, two pairs
    // are followed by six reserved ones, 16 bits in total; with 0 neither flags nor padding are
    // sent.
    if (max_num_sub_layers_minus1 > 0)
        for (int i = max_num_sub_layers_minus1; i < 8; ++i)
            SKIP_BITS_OR_RETURN(2);  // reserved_zero_2bits
    for (int i = 0; i < max_num_sub_layers_minus1; ++i)
    {
        if (sub_layer_profile_present_flag[i])
        {
            // profile space, tier, profile idc (8), compatibility flags (32), 48 flag bits
            SKIP_BITS_OR_RETURN(8);
            // The five skips together cover 88 bits: 8 + 32 + 48.
            SKIP_BITS_OR_RETURN(16);
            SKIP_BITS_OR_RETURN(16);
            SKIP_BITS_OR_RETURN(24);
            SKIP_BITS_OR_RETURN(24);
        }
        if (sub_layer_level_present_flag[i])
            SKIP_BITS_OR_RETURN(8);  // sub_layer_level_idc
    }
    return H26X_PARSE_OK;
}

H26X_PARSE_RESULT H264Parser::ParseSPS265(int* sps_id)
{
    *sps_id = -1;
    auto sps = std::make_unique<H265SPS>();

    READ_BITS_OR_RETURN(4, &sps->sps_video_parameter_set_id);
    READ_BITS_OR_RETURN(3, &sps->sps_max_sub_layers_minus1);
    READ_BOOL_OR_RETURN(&sps->sps_temporal_id_nesting_flag);
    // The profile block's length depends on the number of sub-layers, so that field must be read
    // first. The SPS id comes only after the block, which is why the block has to be walked
    // through exactly even where its contents are dropped.
    PARSE_OR_RETURN(ParseProfileTierLevel(sps->sps_max_sub_layers_minus1, sps.get()));

    READ_UE_OR_RETURN(&sps->sps_seq_parameter_set_id);
    IN_RANGE_OR_RETURN(sps->sps_seq_parameter_set_id, 0, kMaxSPS265Id);
    READ_UE_OR_RETURN(&sps->chroma_format_idc);
    IN_RANGE_OR_RETURN(sps->chroma_format_idc, 0, 3);
    if (sps->chroma_format_idc == 3)
        READ_BOOL_OR_RETURN(&sps->separate_colour_plane_flag);
    // Given directly in luma samples, unlike the macroblock counts of H.264.
    READ_UE_OR_RETURN(&sps->pic_width_in_luma_samples);
    READ_UE_OR_RETURN(&sps->pic_height_in_luma_samples);
    READ_BOOL_OR_RETURN(&sps->conformance_window_flag);
    if (sps->conformance_window_flag)
    {
        // Counted in chroma sample units: in 4:2:0 a bottom offset of 4 removes 8 luma rows.
        READ_UE_OR_RETURN(&sps->conf_win_left_offset);
        READ_UE_OR_RETURN(&sps->conf_win_right_offset);
        READ_UE_OR_RETURN(&sps->conf_win_top_offset);
        READ_UE_OR_RETURN(&sps->conf_win_bottom_offset);
    }
    READ_UE_OR_RETURN(&sps->bit_depth_luma_minus8);
    IN_RANGE_OR_RETURN(sps->bit_depth_luma_minus8, 0, 8);
    READ_UE_OR_RETURN(&sps->bit_depth_chroma_minus8);
    IN_RANGE_OR_RETURN(sps->bit_depth_chroma_minus8, 0, 8);
    READ_UE_OR_RETURN(&sps->log2_max_pic_order_cnt_lsb_minus4);
    READ_BOOL_OR_RETURN(&sps->sps_sub_layer_ordering_info_present_flag);

    // Without the flag only one set of values is sent, and it is stored at the highest sub-layer.
    // With sps_max_sub_layers_minus1 at 2, entry 2 is filled and entries 0 and 1 are not written,
    // so readers should use the highest entry.
    const int first = sps->sps_sub_layer_ordering_info_present_flag ? 0 : sps->sps_max_sub_layers_minus1;
    for (int i = first; i <= sps->sps_max_sub_layers_minus1; ++i)
    {
        // The three-bit field can hold 7, one more than the last index allowed. The test stands
        // before the array is touched.
        TRUE_OR_RETURN(i < kMaxSubLayers265);
        H265SubLayerOrdering& ordering = sps->sub_layer_ordering[i];
        READ_UE_OR_RETURN(&ordering.sps_max_dec_pic_buffering_minus1);
        READ_UE_OR_RETURN(&ordering.sps_max_num_reorder_pics);
        IN_RANGE_OR_RETURN(ordering.sps_max_num_reorder_pics, 0, 15);
        READ_UE_OR_RETURN(&ordering.sps_max_latency_increase_plus1);
        // A buffer smaller than the number of reordered pictures is raised rather than rejected: 2
        // with 4 reordered pictures becomes 4.
        if (ordering.sps_max_dec_pic_buffering_minus1 < ordering.sps_max_num_reorder_pics)
            ordering.sps_max_dec_pic_buffering_minus1 = ordering.sps_max_num_reorder_pics;
    }

    READ_UE_OR_RETURN(&sps->log2_min_luma_coding_block_size_minus3);
    READ_UE_OR_RETURN(&sps->log2_diff_max_min_luma_coding_block_size);
    READ_UE_OR_RETURN(&sps->log2_min_luma_transform_block_size_minus2);
    READ_UE_OR_RETURN(&sps->log2_diff_max_min_luma_transform_block_size);
    READ_UE_OR_RETURN(&sps->max_transform_hierarchy_depth_inter);
    READ_UE_OR_RETURN(&sps->max_transform_hierarchy_depth_intra);
    // Reading ends here. The scaling lists and everything behind them in the SPS are not parsed,
    // so an error further on in the unit goes unnoticed.
    READ_BOOL_OR_RETURN(&sps->scaling_list_enabled_flag);

    *sps_id = sps->sps_seq_parameter_set_id;
    active_SPS_[*sps_id] = std::move(sps);
    return H26X_PARSE_OK;
}

H26X_PARSE_RESULT H264Parser::ParsePPS265(int* pps_id)
{
    *pps_id = -1;
    // None of the fields depend on the contents of the SPS, so its existence is tested only after
    // they have been read. The SPS must still have been parsed first, or the PPS is not stored.
    auto pps = std::make_unique<H265PPS>();

    READ_UE_OR_RETURN(&pps->pps_pic_parameter_set_id);
    IN_RANGE_OR_RETURN(pps->pps_pic_parameter_set_id, 0, kMaxPPS265Id);
    READ_UE_OR_RETURN(&pps->pps_seq_parameter_set_id);
    IN_RANGE_OR_RETURN(pps->pps_seq_parameter_set_id, 0, kMaxSPS265Id);
    READ_BOOL_OR_RETURN(&pps->dependent_slice_segments_enabled_flag);
    READ_BOOL_OR_RETURN(&pps->output_flag_present_flag);
    READ_BITS_OR_RETURN(3, &pps->num_extra_slice_header_bits);
    READ_BOOL_OR_RETURN(&pps->sign_data_hiding_enabled_flag);
    READ_BOOL_OR_RETURN(&pps->cabac_init_present_flag);
    READ_UE_OR_RETURN(&pps->num_ref_idx_l0_default_active_minus1);
    READ_UE_OR_RETURN(&pps->num_ref_idx_l1_default_active_minus1);
    READ_SE_OR_RETURN(&pps->init_qp_minus26);
    READ_BOOL_OR_RETURN(&pps->constrained_intra_pred_flag);
    READ_BOOL_OR_RETURN(&pps->transform_skip_enabled_flag);
    READ_BOOL_OR_RETURN(&pps->cu_qp_delta_enabled_flag);
    // The depth is sent only when the flag is set; reading it regardless would shift all the
    // fields behind it.
    if (pps->cu_qp_delta_enabled_flag)
        READ_UE_OR_RETURN(&pps->diff_cu_qp_delta_depth);
    READ_SE_OR_RETURN(&pps->pps_cb_qp_offset);
    READ_SE_OR_RETURN(&pps->pps_cr_qp_offset);
    READ_BOOL_OR_RETURN(&pps->pps_slice_chroma_qp_offsets_present_flag);
    READ_BOOL_OR_RETURN(&pps->weighted_pred_flag);
    READ_BOOL_OR_RETURN(&pps->weighted_bipred_flag);
    READ_BOOL_OR_RETURN(&pps->transquant_bypass_enabled_flag);
    READ_BOOL_OR_RETURN(&pps->tiles_enabled_flag);
    READ_BOOL_OR_RETURN(&pps->entropy_coding_sync_enabled_flag);
    // A set stored under this id by an H.264 SPS does not count, as GetSPS265 returns null for it.
    TRUE_OR_RETURN(GetSPS265(pps->pps_seq_parameter_set_id) != nullptr);

    *pps_id = pps->pps_pic_parameter_set_id;
    active_PPS_[*pps_id] = std::move(pps);
    return H26X_PARSE_OK;
}

// ---------------------------------------------------------------------------------------------
// Lookups

namespace
{

// The SPS and PPS maps each hold the sets of both codecs under one id space, so the caller names
// the type it expects as T. The result is null both for an unknown id and for a set of the other
// codec. The parser keeps ownership, and the pointer is good until a set with the same id is
// parsed.
template <typename T, typename Map>
const T* Find(const Map& map, int id)
{
    auto it = map.find(id);
    if (it == map.end())
        return nullptr;
    // get_if gives null when the entry holds the other codec's type, where std::get would throw.
    const auto* set = std::get_if<std::unique_ptr<T>>(&it->second);
    return set ? set->get() : nullptr;
}

}  // namespace

const H264SPS* H264Parser::GetSPS264(int sps_id) const
{
    return Find<H264SPS>(active_SPS_, sps_id);
}
const H264PPS* H264Parser::GetPPS264(int pps_id) const
{
    return Find<H264PPS>(active_PPS_, pps_id);
}
const H265SPS* H264Parser::GetSPS265(int sps_id) const
{
    return Find<H265SPS>(active_SPS_, sps_id);
}
const H265PPS* H264Parser::GetPPS265(int pps_id) const
{
    return Find<H265PPS>(active_PPS_, pps_id);
}

// This map has one type only, so no check of the codec is needed. The pointer is again borrowed
// and ends with the next VPS of the same id.
const H265VPS* H264Parser::GetVPS265(int vps_id) const
{
    auto it = active_VPS_.find(vps_id);
    return it == active_VPS_.end() ? nullptr : it->second.get();
}
