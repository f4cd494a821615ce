// Drives every parsing step over an arbitrary buffer, as both codecs; shared by the bounded
// random-input test and the libFuzzer target.
#pragma once

#include "codecinfo/H264Parser.h"

#include <cstdint>
#include <vector>

namespace codectest
{

// Both passes run on one parser object, and most parse results are dropped. A parse error is a
// normal outcome for arbitrary bytes, so only a crash, a sanitizer report or one of the traps
// below counts as a failure.
inline void ExerciseParser(const uint8_t* data, int64_t size, const std::vector<SubsampleEntry>* subsamples = nullptr)
{
    H264Parser parser;
    auto setStream = [&] {
        if (subsamples)
            parser.SetEncryptedStream(data, size, *subsamples);
        else
            parser.SetStream(data, size);
    };

    setStream();
    H264NALU nalu;
    // Errors other than end of stream do not stop the loop. The bound of size + 1 rounds ends it
    // even if the parser stops advancing, and an empty buffer still gets one call.
    for (int64_t units = 0; units <= size && parser.AdvanceToNextNALU264(&nalu) != H26X_PARSE_END_OF_STREAM; ++units)
    {
        int id = -1;
        switch (nalu.nal_unit_type)
        {
        case H264NALU::kSPS:
            // A successful parse has to leave the set retrievable under the id it returned.
            if (parser.ParseSPS264(&id) == H26X_PARSE_OK && parser.GetSPS264(id) == nullptr)
                __builtin_trap();
            break;
        case H264NALU::kPPS:
            if (parser.ParsePPS264(&id) == H26X_PARSE_OK && parser.GetPPS264(id) == nullptr)
                __builtin_trap();
            break;
        case H264NALU::kIDRSlice:
        case H264NALU::kNonIDRSlice:
        {
            H264SliceHeader shdr;
            parser.ParseSliceHeader(nalu, &shdr);
            break;
        }
        case H264NALU::kSEIMessage:
        {
            H264SEIMessage sei;
            // Reads message after message until the first result that is not OK, with the same
            // bound.
            for (int i = 0; i <= size && parser.ParseSEI(&sei) == H26X_PARSE_OK; ++i)
            {}
            break;
        }
        default: break;
        }
    }

    // Sets the same buffer again so that the H.265 pass starts from its first byte.
    setStream();
    H265NALU nalu265;
    for (int64_t units = 0; units <= size && parser.AdvanceToNextNALU265(&nalu265) != H26X_PARSE_END_OF_STREAM; ++units)
    {
        int id = -1;
        switch (nalu265.nal_unit_type)
        {
        case H265NALU::kVPS: parser.ParseVPS265(&id); break;
        case H265NALU::kSPS:
            if (parser.ParseSPS265(&id) == H26X_PARSE_OK && parser.GetSPS265(id) == nullptr)
                __builtin_trap();
            break;
        case H265NALU::kPPS: parser.ParsePPS265(&id); break;
        default: break;
        }
    }
}

}  // namespace codectest
