// Bit reader over the raw byte sequence payload of one NAL unit: bits are read from the most
// significant end of each byte, and emulation-prevention bytes (the 03 of 00 00 03) are skipped.
//
// Threads: none; an object is used by one thread at a time.
#pragma once

#include <cstdint>

class H264BitReader
{
public:
    H264BitReader() = default;
    H264BitReader(const H264BitReader&) = delete;
    H264BitReader& operator=(const H264BitReader&) = delete;

    // Starts reading `size` bytes at `data`; false when size is 0 or less (or data is null).
    bool Initialize(const uint8_t* data, int64_t size);

    // Reads `num_bits` bits (0 to 31) into the low bits of *out; false when the data ends first
    // (*out is then unspecified) or the count is out of range.
    bool ReadBits(int num_bits, int* out);

    // Bits not yet read, emulation-prevention bytes still ahead included.
    int64_t NumBitsLeft() const;

    // Whether payload data remains before the RBSP trailing bits. Trailing zero bytes are
    // tolerated: when only zeros follow the stop bit they are dropped and the answer is false.
    bool HasMoreRBSPData();

    int64_t NumEmulationPreventionBytesRead() const { return emulation_prevention_bytes_; }

private:
    // Loads the next byte into curr_byte_, skipping an emulation-prevention byte; false at the end.
    bool UpdateCurrByte();

    const uint8_t* data_ = nullptr;
    int64_t bytes_left_ = 0;
    int curr_byte_ = 0;
    int num_remaining_bits_in_curr_byte_ = 0;
    int prev_two_bytes_ = 0;
    int64_t emulation_prevention_bytes_ = 0;
};
