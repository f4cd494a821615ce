// A register port of nothing, for descriptions made of constants (the hostile-description tests
// and the listing benchmark).
#pragma once

#include <cstdint>
#include <cstring>

#include "GenApi/GenApi.h"

namespace hostile
{

// Registers of nothing: the descriptions here are made of constants.
class ZeroPort : public GenApi::IPort
{
public:
    int Read(void* buffer, int64_t, int64_t length) override
    {
        std::memset(buffer, 0, static_cast<size_t>(length));
        return 0;
    }
    int Write(const void*, int64_t, int64_t) override { return 0; }
};

}  // namespace hostile
