/*
 * Converts H.264 and H.265 units between start-code framing and length prefixes, and moves
 * parameter sets between a stream header and a fixed-size record. Readers of Annex B walk it with
 * ForEachAnnexBUnit and sort the units by header byte; writers of it append through one helper.
 * Parameter sets do not survive the way into the stored form, so a decoder needs the record's
 * sets, from ParameterSetsToAnnexB, ahead of the samples that LengthPrefixedToAnnexB gives back.
 */
#include "NalUnits.h"

#include <cstring>

namespace
{

constexpr uint8_t START_CODE[4] = {0, 0, 0, 1};

// H.264 unit types.
constexpr unsigned H264_IDR = 5, H264_SPS = 7, H264_PPS = 8, H264_AUD = 9;
// H.265 unit types.
constexpr unsigned H265_BLA_FIRST = 16, H265_CRA = 21, H265_VPS = 32, H265_SPS = 33, H265_PPS = 34, H265_AUD = 35;

void AppendStartCodeUnit(const uint8_t* unit, size_t size, std::vector<uint8_t>* out)
{
    out->insert(out->end(), START_CODE, START_CODE + sizeof(START_CODE));
    out->insert(out->end(), unit, unit + size);
}

}  // namespace

// H.264 keeps the type in the low 5 bits, H.265 in the 6 bits below the top one: 0x67 is type 7
// (SPS) in H.264, 0x40 is type 32 (VPS) in H.265.
unsigned NalUnitType(VideoCodec codec, uint8_t header)
{
    return codec == VideoCodec::H264 ? header & 0x1Fu : (header >> 1) & 0x3Fu;
}

bool IsParameterSet(VideoCodec codec, unsigned type)
{
    if (codec == VideoCodec::H264)
        return type == H264_SPS || type == H264_PPS;
    return type == H265_VPS || type == H265_SPS || type == H265_PPS;
}

bool IsKeyPicture(VideoCodec codec, unsigned type)
{
    if (codec == VideoCodec::H264)
        return type == H264_IDR;
    // Types 16 to 21 take in the BLA, IDR and CRA pictures, the points where H.265 decoding can
    // start.
    return type >= H265_BLA_FIRST && type <= H265_CRA;
}

bool AnnexBToLengthPrefixed(VideoCodec codec, const uint8_t* stream, size_t size, uint8_t* out, size_t capacity,
                            size_t* written)
{
    // On failure too, *written gets this count: the bytes of the units stored before the one that
    // did not fit.
    size_t used = 0;
    const bool fits = ForEachAnnexBUnit(stream, size, [&](const uint8_t* unit, size_t unitSize) {
        const unsigned type = NalUnitType(codec, unit[0]);
        if (IsParameterSet(codec, type) || type == (codec == VideoCodec::H264 ? H264_AUD : H265_AUD))
            return true;
        // used never passes capacity, so the subtraction cannot wrap; the unit's size must also
        // fit the 32-bit length.
        if (unitSize > UINT32_MAX || capacity - used < NAL_LENGTH_BYTES + unitSize)
            return false;
        const uint32_t length = static_cast<uint32_t>(unitSize);
        out[used] = static_cast<uint8_t>(length >> 24);
        out[used + 1] = static_cast<uint8_t>(length >> 16);
        out[used + 2] = static_cast<uint8_t>(length >> 8);
        out[used + 3] = static_cast<uint8_t>(length);
        std::memcpy(out + used + NAL_LENGTH_BYTES, unit, unitSize);
        used += NAL_LENGTH_BYTES + unitSize;
        return true;
    });
    *written = used;
    return fits;
}

bool LengthPrefixedToAnnexB(VideoCodec codec, const uint8_t* sample, size_t size, std::vector<uint8_t>* out,
                            bool* keyPicture)
{
    *keyPicture = false;
    size_t position = 0;
    while (position < size)
    {
        if (size - position < NAL_LENGTH_BYTES)
            return false;
        const uint64_t length = (uint64_t(sample[position]) << 24) | (uint64_t(sample[position + 1]) << 16) |
                                (uint64_t(sample[position + 2]) << 8) | sample[position + 3];
        position += NAL_LENGTH_BYTES;
        // A zero length would leave no header byte to read below. position is at most size here,
        // so the subtraction cannot wrap. Units appended before a bad length stay in out.
        if (length == 0 || length > size - position)
            return false;
        if (IsKeyPicture(codec, NalUnitType(codec, sample[position])))
            *keyPicture = true;
        AppendStartCodeUnit(sample + position, static_cast<size_t>(length), out);
        position += static_cast<size_t>(length);
    }
    return size > 0;
}

bool ExtractParameterSets(VideoCodec codec, const uint8_t* stream, size_t size, COMPRESSION_CODEC_INFO* info)
{
    // A length of zero marks a set as not yet found, which the walk and the final check both rely
    // on.
    std::memset(info, 0, sizeof(*info));
    const bool fits = ForEachAnnexBUnit(stream, size, [&](const uint8_t* unit, size_t unitSize) {
        const unsigned type = NalUnitType(codec, unit[0]);
        // The lengths of the packed record are read and written as values, never through pointers.
        uint8_t* field = nullptr;
        uint16_t length = 0;
        size_t capacity = 0;
        if (codec == VideoCodec::H265 && type == H265_VPS)
            field = info->VPS, length = info->VPSLength, capacity = CODEC_INFO_VPS_MAX;
        else if (type == (codec == VideoCodec::H264 ? H264_SPS : H265_SPS))
            field = info->SPS, length = info->SPSLength, capacity = CODEC_INFO_SPS_MAX;
        else if (type == (codec == VideoCodec::H264 ? H264_PPS : H265_PPS))
            field = info->PPS, length = info->PPSLength, capacity = CODEC_INFO_PPS_MAX;
        if (!field || length != 0)
            return true;  // other units (SEI) and repeated sets stay out
        if (unitSize > capacity)
            return false;
        std::memcpy(field, unit, unitSize);
        const uint16_t taken = static_cast<uint16_t>(unitSize);
        if (field == info->VPS)
            info->VPSLength = taken;
        else if (field == info->SPS)
            info->SPSLength = taken;
        else
            info->PPSLength = taken;
        return true;
    });
    return fits && info->SPSLength != 0 && info->PPSLength != 0 && (codec == VideoCodec::H264 || info->VPSLength != 0);
}

bool ParameterSetsToAnnexB(const COMPRESSION_CODEC_INFO& info, std::vector<uint8_t>* out)
{
    // All three lengths are checked before anything is appended, so a refused record leaves out as
    // it was.
    if (info.VPSLength > CODEC_INFO_VPS_MAX || info.SPSLength > CODEC_INFO_SPS_MAX ||
        info.PPSLength > CODEC_INFO_PPS_MAX)
        return false;
    if (info.VPSLength)
        AppendStartCodeUnit(info.VPS, info.VPSLength, out);
    if (info.SPSLength)
        AppendStartCodeUnit(info.SPS, info.SPSLength, out);
    if (info.PPSLength)
        AppendStartCodeUnit(info.PPS, info.PPSLength, out);
    return true;
}
