// Parser of H.264 and H.265 Annex B byte streams: NAL unit splitting and the parameter sets
// (H.264 SPS/PPS, H.265 VPS/SPS/PPS) that the MP4 container needs for its codec configuration;
// also H.264 slice headers and SEI messages, and streams whose parts are encrypted.
//
// Threads: none of its own. A parser object is used by one thread at a time and shares nothing
// with other parser objects; it never logs (callers word the failure from the result).
#pragma once

#include "codecinfo/H264BitReader.h"
#include "codecinfo/H26xTypes.h"
#include "codecinfo/Ranges.h"

#include <cstdint>
#include <map>
#include <memory>
#include <variant>
#include <vector>

// One subsample of a partly encrypted buffer: clear bytes followed by encrypted bytes.
struct SubsampleEntry
{
    uint32_t clear_bytes;
    uint32_t cypher_bytes;
};

class H264Parser
{
public:
    H264Parser() = default;
    ~H264Parser() = default;
    H264Parser(const H264Parser&) = delete;
    H264Parser& operator=(const H264Parser&) = delete;

    // The byte stream to scan (borrowed; it must outlive the parsing). Clears encrypted ranges.
    void SetStream(const uint8_t* stream, int64_t stream_size);
    // As SetStream; start codes that touch an encrypted subsample are passed over.
    void SetEncryptedStream(const uint8_t* stream, int64_t stream_size, const std::vector<SubsampleEntry>& subsamples);
    // Forgets the stream and the encrypted ranges; stored parameter sets stay.
    void Reset();

    // Find the next NAL unit, fill *nalu and position the bit reader after its header.
    H26X_PARSE_RESULT AdvanceToNextNALU264(H264NALU* nalu);
    H26X_PARSE_RESULT AdvanceToNextNALU265(H265NALU* nalu);

    // Parse the set whose NAL header was just read and store it under its ID, which goes to *id
    // (-1 unless the result is H26X_PARSE_OK). A failed parse stores nothing.
    H26X_PARSE_RESULT ParseSPS264(int* sps_id);
    H26X_PARSE_RESULT ParsePPS264(int* pps_id);
    H26X_PARSE_RESULT ParseVPS265(int* vps_id);
    H26X_PARSE_RESULT ParseSPS265(int* sps_id);
    H26X_PARSE_RESULT ParsePPS265(int* pps_id);

    // The stored set of that kind and ID, or null.
    const H264SPS* GetSPS264(int sps_id) const;
    const H264PPS* GetPPS264(int pps_id) const;
    const H265VPS* GetVPS265(int vps_id) const;
    const H265SPS* GetSPS265(int sps_id) const;
    const H265PPS* GetPPS265(int pps_id) const;

    // Slice header of the slice unit (type 1 or 5) just returned by AdvanceToNextNALU264.
    H26X_PARSE_RESULT ParseSliceHeader(const H264NALU& nalu, H264SliceHeader* shdr);
    // Next message of the SEI unit just returned; H26X_PARSE_END_OF_STREAM when none is left.
    H26X_PARSE_RESULT ParseSEI(H264SEIMessage* sei);

    // Finds 00 00 01 in [data, data + data_size). On a hit *offset is that of the first 00 (one
    // less, with *start_code_size 4, when a 00 precedes it) and the result is true; otherwise
    // *offset is the number of bytes examined and *start_code_size 0.
    static bool FindStartCode(const uint8_t* data, int64_t data_size, int64_t* offset, int64_t* start_code_size);

private:
    using SequenceParameterSet = std::variant<std::unique_ptr<H264SPS>, std::unique_ptr<H265SPS>>;
    using PictureParameterSet = std::variant<std::unique_ptr<H264PPS>, std::unique_ptr<H265PPS>>;

    bool FindStartCodeInClearRange(const uint8_t* data, int64_t data_size, int64_t* offset,
                                   int64_t* start_code_size) const;
    bool LocateNALU(int64_t* nalu_size, int64_t* start_code_size);
    // Moves to the next unit, clears *nalu to its data and size, and reads the forbidden bit that
    // the H.264 and H.265 unit headers share; the caller reads the rest of its header.
    template <typename NALU>
    H26X_PARSE_RESULT BeginNALU(NALU* nalu);

    H26X_PARSE_RESULT ReadUE(int* value);
    H26X_PARSE_RESULT ReadSE(int* value);
    H26X_PARSE_RESULT ParseScalingList(int size, int* scaling_list, bool* use_default);
    H26X_PARSE_RESULT ParseSPSScalingLists(H264SPS* sps);
    H26X_PARSE_RESULT ParsePPSScalingLists(const H264SPS& sps, H264PPS* pps);
    H26X_PARSE_RESULT ParseAndIgnoreHRDParameters(bool* hrd_parameters_present);
    H26X_PARSE_RESULT ParseVUIParameters(H264SPS* sps);
    H26X_PARSE_RESULT ParseProfileTierLevel(int max_num_sub_layers_minus1, H265SPS* sps);
    // The parts of a slice header, in the header's order.
    H26X_PARSE_RESULT ParsePicOrderCount(const H264SPS& sps, const H264PPS& pps, H264SliceHeader* shdr);
    H26X_PARSE_RESULT ParseNumRefIdxActive(const H264PPS& pps, H264SliceHeader* shdr);
    H26X_PARSE_RESULT ParseRefPicListModification(int num_ref_idx_active_minus1,
                                                  H264ModificationOfPicNum* modifications);
    H26X_PARSE_RESULT ParseRefPicListModifications(H264SliceHeader* shdr);
    H26X_PARSE_RESULT ParseWeightingFactors(int num_ref_idx_active_minus1, int chroma_array_type,
                                            int luma_log2_weight_denom, int chroma_log2_weight_denom,
                                            H264WeightingFactors* factors);
    H26X_PARSE_RESULT ParsePredWeightTable(const H264SPS& sps, H264SliceHeader* shdr);
    H26X_PARSE_RESULT ParseDecRefPicMarking(H264SliceHeader* shdr);
    H26X_PARSE_RESULT ParseDeblockingFilterControl(H264SliceHeader* shdr);

    const uint8_t* stream_base_ = nullptr;  // start of the stream, for the encrypted ranges
    const uint8_t* stream_ = nullptr;
    int64_t bytes_left_ = 0;
    H264BitReader br_;

    std::map<int, std::unique_ptr<H265VPS>> active_VPS_;
    std::map<int, SequenceParameterSet> active_SPS_;  // H.264 and H.265 share the map
    std::map<int, PictureParameterSet> active_PPS_;

    Ranges encrypted_ranges_;  // offsets from stream_base_
};
