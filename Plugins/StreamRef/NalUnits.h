// NAL-unit framing of H.264/H.265 streams: the encoders' Annex B output (start codes) against the
// stored form (each unit preceded by its 4-byte big-endian length) and the parameter sets kept out
// of band in COMPRESSION_CODEC_INFO (without start codes). No state; no allocation except where a
// vector is passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "CompressionCodecInfo.h"

enum class VideoCodec
{
    H264,
    H265
};

inline constexpr unsigned NAL_LENGTH_BYTES = 4;

// Calls visit(unit, size) for every unit of an Annex B stream (trailing zero bytes removed); stops
// and returns false when visit does.
template <typename Visit>
bool ForEachAnnexBUnit(const uint8_t* stream, size_t size, Visit visit);

// Type of the unit whose first (header) byte is given.
unsigned NalUnitType(VideoCodec codec, uint8_t header);
bool IsParameterSet(VideoCodec codec, unsigned type);
bool IsKeyPicture(VideoCodec codec, unsigned type);

// Annex B to the stored form, leaving out parameter sets. False when out is too small.
bool AnnexBToLengthPrefixed(VideoCodec codec, const uint8_t* stream, size_t size, uint8_t* out, size_t capacity,
                            size_t* written);

// Stored form to Annex B, appended to out. False when the lengths do not add up to the size or a
// unit is empty. keyPicture tells whether a unit starts a key picture.
bool LengthPrefixedToAnnexB(VideoCodec codec, const uint8_t* sample, size_t size, std::vector<uint8_t>* out,
                            bool* keyPicture);

// The parameter sets of an Annex B header block (the encoder's global header). False when a set is
// missing or too long for the record.
bool ExtractParameterSets(VideoCodec codec, const uint8_t* stream, size_t size, COMPRESSION_CODEC_INFO* info);

// The record's sets as Annex B (VPS, SPS, PPS, each with a 4-byte start code), appended to out.
// False when a length exceeds its field.
bool ParameterSetsToAnnexB(const COMPRESSION_CODEC_INFO& info, std::vector<uint8_t>* out);

#include "NalUnits.inl"
