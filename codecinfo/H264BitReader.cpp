/*
 * Delivers the bits of one NAL unit as integers and drops the emulation-prevention bytes on the
 * way. Initialize points the reader at the caller's bytes, which are not copied, and must succeed
 * before anything is read. ReadBits drains the current byte and calls UpdateCurrByte when it runs
 * dry, and that is where the 00 00 03 pattern is recognised from the two bytes loaded before.
 */
#include "codecinfo/H264BitReader.h"

bool H264BitReader::Initialize(const uint8_t* data, int64_t size)
{
    if (data == nullptr || size <= 0)
        return false;
    data_ = data;
    bytes_left_ = size;
    curr_byte_ = 0;
    num_remaining_bits_in_curr_byte_ = 0;
    // Not two zeros: the first bytes of a unit never form an emulation-prevention prefix.
    prev_two_bytes_ = 0xffff;
    emulation_prevention_bytes_ = 0;
    return true;
}

bool H264BitReader::UpdateCurrByte()
{
    if (bytes_left_ < 1)
        return false;
    if (*data_ == 0x03 && (prev_two_bytes_ & 0xffff) == 0)
    {
        ++data_;
        --bytes_left_;
        ++emulation_prevention_bytes_;
        // The 03 ends the zero run: 00 00 03 00 00 03 holds two emulation-prevention bytes.
        prev_two_bytes_ = 0xffff;
        if (bytes_left_ < 1)
            return false;
    }
    curr_byte_ = *data_++;
    --bytes_left_;
    num_remaining_bits_in_curr_byte_ = 8;
    prev_two_bytes_ = ((prev_two_bytes_ & 0xff) << 8) | curr_byte_;
    return true;
}

bool H264BitReader::ReadBits(int num_bits, int* out)
{
    if (num_bits < 0 || num_bits > 31)
        return false;
    int bits_left = num_bits;
    uint32_t value = 0;
    while (num_remaining_bits_in_curr_byte_ < bits_left)
    {
        // Takes what is left of the byte as the upper part of the result. For 12 bits with 3 left,
        // those 3 go to bits 9 to 11, the next whole byte to bits 1 to 8, and the code after the
        // loop supplies bit 0.
        value |= static_cast<uint32_t>(curr_byte_ & ((1 << num_remaining_bits_in_curr_byte_) - 1))
                 << (bits_left - num_remaining_bits_in_curr_byte_);
        bits_left -= num_remaining_bits_in_curr_byte_;
        num_remaining_bits_in_curr_byte_ = 0;
        if (!UpdateCurrByte())
            return false;
    }
    value |=
        static_cast<uint32_t>(curr_byte_ >> (num_remaining_bits_in_curr_byte_ - bits_left)) & ((1u << bits_left) - 1);
    num_remaining_bits_in_curr_byte_ -= bits_left;
    *out = static_cast<int>(value);
    return true;
}

int64_t H264BitReader::NumBitsLeft() const
{
    return bytes_left_ * 8 + num_remaining_bits_in_curr_byte_;
}

bool H264BitReader::HasMoreRBSPData()
{
    if (num_remaining_bits_in_curr_byte_ == 0 && !UpdateCurrByte())
        return false;
    // The next bit is taken as the stop bit; any 1 below it is payload.
    if ((curr_byte_ & ((1 << (num_remaining_bits_in_curr_byte_ - 1)) - 1)) != 0)
        return true;
    // Only peeks at the raw bytes ahead, so a true answer consumes none of them.
    for (int64_t i = 0; i < bytes_left_; ++i)
        if (data_[i] != 0)
            return true;
    data_ += bytes_left_;
    bytes_left_ = 0;
    return false;
}
