// How the stand-in answers GenTL information queries: the type first, the size when the caller gave
// no buffer, GC_ERR_BUFFER_TOO_SMALL (with the size needed) for a buffer too small. A "sloppy"
// producer instead fills a too small buffer with the start of a string and no terminator.
//
// Threads: none; pure functions.
#pragma once

#include <cstring>
#include <string>

#include "GenTLApi.h"

namespace simgentl
{

inline GC_ERROR AnswerInfo(INFO_DATATYPE type, const void* data, size_t size, INFO_DATATYPE* piType, void* pBuffer,
                           size_t* piSize, bool sloppy = false)
{
    if (!piSize)
        return GC_ERR_INVALID_PARAMETER;
    if (piType)
        *piType = type;
    if (!pBuffer)
    {
        *piSize = size;
        return GC_ERR_SUCCESS;
    }
    if (*piSize < size)
    {
        if (sloppy && type == INFO_DATATYPE_STRING)
        {
            std::memcpy(pBuffer, data, *piSize);
            return GC_ERR_SUCCESS;
        }
        *piSize = size;
        return GC_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pBuffer, data, size);
    *piSize = size;
    return GC_ERR_SUCCESS;
}

inline GC_ERROR AnswerString(const std::string& text, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize,
                             bool sloppy = false)
{
    return AnswerInfo(INFO_DATATYPE_STRING, text.c_str(), text.size() + 1, piType, pBuffer, piSize, sloppy);
}

template <typename T>
GC_ERROR AnswerValue(INFO_DATATYPE type, T value, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize)
{
    return AnswerInfo(type, &value, sizeof(value), piType, pBuffer, piSize);
}

}  // namespace simgentl
