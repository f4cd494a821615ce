#include "Common/Buffer.h"

#include <cstdlib>
#include <utility>

namespace
{
constexpr uint32_t kDefaultCapacity = 4096;
}

Buffer::Buffer() : Buffer(kDefaultCapacity) {}

Buffer::Buffer(uint32_t capacity)
{
    // At least one byte, so that the first byte can be set to 0 even for a zero capacity.
    data = static_cast<char*>(malloc(capacity ? capacity : 1));
    if (data)
    {
        data[0] = 0;
        size = capacity;
    }
}

Buffer::~Buffer()
{
    free(data);
}

Buffer::Buffer(Buffer&& other) noexcept : data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0))
{}

Buffer& Buffer::operator=(Buffer&& other) noexcept
{
    if (this != &other)
    {
        free(data);
        data = std::exchange(other.data, nullptr);
        size = std::exchange(other.size, 0);
    }
    return *this;
}

int Buffer::Grow(uint64_t needed)
{
    if (size >= needed && data)
        return 1;
    // 64-bit arithmetic: needed + needed / 4 must not wrap below the 2 GiB limit.
    uint64_t capacity = needed + needed / 4;
    if (capacity >= MaxCapacity)
        return 0;
    char* block = static_cast<char*>(realloc(data, capacity ? capacity : 1));
    if (!block)
        return 0;
    if (!data)
        block[0] = 0;
    data = block;
    size = static_cast<uint32_t>(capacity);
    return 1;
}
