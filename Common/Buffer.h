// Buffer: the growable byte block in which requests, replies, lists and parameter streams are
// assembled. The buffer keeps no length: every user keeps its own count of the bytes in use.
// Not thread-safe: a Buffer belongs to one user at a time.
#pragma once

#include <cstdint>

class Buffer
{
public:
    static constexpr uint64_t MaxCapacity = 0x80000000ull;  // capacities stay below 2 GiB

    // Allocates the block (4,096 bytes by default) and sets its first byte to 0. When the
    // allocation fails the buffer has no block (data null, size 0); Grow can still provide one.
    Buffer();
    explicit Buffer(uint32_t capacity);
    ~Buffer();

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;

    // Makes the capacity at least `needed` bytes, keeping the contents. Grows to needed + needed / 4.
    // Result 1 when the capacity suffices; 0 when the new capacity would reach 2 GiB or the
    // allocation fails, leaving the old block and capacity untouched. Callers pass sums such as
    // offset + size computed in 64 bits so that no wrap-around slips past the limit.
    int Grow(uint64_t needed);

    char* data = nullptr;  // block from malloc/realloc
    uint32_t size = 0;     // capacity of the block in bytes
};
