// MediaContainer_MP4: the MP4 file (one video track, media data first, index last) of a JPEG, H.264
// or H.265 stream. Generate builds the header block (ftyp and the mdat header) and the trailer block
// (the whole moov box) in memory, each in one allocation of its computed size, and records where
// the codec parameter sets lie in the finished file.
//
// Calling order for a writer: construct; reserve GetHeaderSize() bytes at the start of the data
// file and write the frames behind them; fill a MEDIA_CONTAINER_INPUT; Generate; when it succeeded
// write the trailer at the end of the file and the header at offset 0; for recordings copy
// GetContainerSpecificInfo into the device metadata; destroy. After a failed Generate the writer
// writes neither block.
//
// Threads: as MediaContainer; the box templates are constants.
#pragma once

#include <cstdint>

#include "Node/Storage/Container/MediaContainer.h"

#pragma pack(push, 1)
// Where the parameter sets of an H.264/H.265 stream lie in the finished file (absolute offsets of
// each set's first byte); stored in the container field of the device metadata. All zero for JPEG
// and until Generate succeeds.
struct MP4_CONTAINER_INFO
{
    uint64_t VPSOffset;  // H.265 only
    uint8_t VPSLength;
    uint64_t SPSOffset;
    uint16_t SPSLength;
    uint64_t PPSOffset;
    uint8_t PPSLength;
};
#pragma pack(pop)
static_assert(sizeof(MP4_CONTAINER_INFO) == 28);

// The codec configuration that SetCodecInfo_H26X derives from the parameter sets.
struct H26X_INFO
{
    uint8_t H264Profile;  // AVCProfileIndication
    uint8_t H264Level;
    uint8_t GeneralProfileSpace;
    uint8_t GeneralTierFlag;
    uint8_t GeneralProfileIdc;
    uint32_t GeneralProfileCompatibilityFlags;  // flag j in bit j
    uint64_t GeneralConstraintFlags;            // 48 flags, the first read in bit 0
    uint8_t GeneralLevelIdc;
    uint16_t MinSpatialSegmentationIdc;  // always 0
    uint8_t ParallelismType;             // always 0
    uint8_t ChromaFormat;
    uint8_t BitDepthLumaMinus8;
    uint8_t BitDepthChromaMinus8;
    uint8_t ConstantFrameRate;  // always 1
    uint8_t NumTemporalLayers;
    uint8_t TemporalIdNested;
    uint8_t NALLengthSizeMinus1;  // always 3
};

class MediaContainer_MP4 : public MediaContainer
{
public:
    MediaContainer_MP4(uint32_t globalID, MEDIA_FORMAT format);
    bool Generate(void* input) override;
    ~MediaContainer_MP4() override;
    void GetContainerSpecificInfo(void* out) override;  // 28 bytes, MP4_CONTAINER_INFO

    // Header size by compression type: 44 bytes for JPEG and H.265, 48 for H.264, 0 otherwise.
    uint32_t SetHeaderSize();
    // Parses the stream's parameter sets into *info; false after logging why.
    bool SetCodecInfo_H26X(COMPRESSION_TYPE type, const COMPRESSION_CODEC_INFO* codecInfo, H26X_INFO* info);
    // The byte with its bit order reversed.
    static uint8_t big_endian_bits(uint8_t value);

private:
    MP4_CONTAINER_INFO m_ContainerInfo{};
};
