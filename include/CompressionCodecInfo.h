// COMPRESSION_CODEC_INFO: the parameter sets of an H.264/H.265 stream as the encoding stream hands
// them over, once per stream, each without a start code. It sits at offset 50 of the stream
// parameters and feeds the MP4 container's codec configuration.
#pragma once

#include <cstdint>

inline constexpr unsigned CODEC_INFO_VPS_MAX = 256;
inline constexpr unsigned CODEC_INFO_SPS_MAX = 1024;
inline constexpr unsigned CODEC_INFO_PPS_MAX = 256;

#pragma pack(push, 1)
struct COMPRESSION_CODEC_INFO
{
    uint16_t VPSLength;  // 0 for H.264
    uint8_t VPS[CODEC_INFO_VPS_MAX];
    uint16_t SPSLength;
    uint8_t SPS[CODEC_INFO_SPS_MAX];
    uint16_t PPSLength;
    uint8_t PPS[CODEC_INFO_PPS_MAX];
};
#pragma pack(pop)
static_assert(sizeof(COMPRESSION_CODEC_INFO) == 1542, "COMPRESSION_CODEC_INFO is a fixed 1,542-byte block");
