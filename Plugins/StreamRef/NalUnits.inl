// Template part of NalUnits.h.
#pragma once

#include "codecinfo/H264Parser.h"

template <typename Visit>
bool ForEachAnnexBUnit(const uint8_t* stream, size_t size, Visit visit)
{
    int64_t offset = 0, codeSize = 0;
    if (!H264Parser::FindStartCode(stream, static_cast<int64_t>(size), &offset, &codeSize))
        return true;
    size_t position = static_cast<size_t>(offset + codeSize);
    while (position < size)
    {
        int64_t next = 0, nextCodeSize = 0;
        const bool more =
            H264Parser::FindStartCode(stream + position, static_cast<int64_t>(size - position), &next, &nextCodeSize);
        size_t end = more ? position + static_cast<size_t>(next) : size;
        while (end > position && stream[end - 1] == 0)
            --end;
        if (end > position && !visit(stream + position, end - position))
            return false;
        if (!more)
            break;
        position += static_cast<size_t>(next + nextCodeSize);
    }
    return true;
}
