// White-balance state of a camera's IMAGE_FORMAT (bytes 36 to 39), written by the node's white
// balance and read by every consumer of the image format (stream plugins, playback, export, the
// readers of recordings):
// - bytes 36-37, u16: bits 0-14 the colour temperature in K, bit 15 set while the digital white
//   balance applies;
// - byte 38, i8: red correction (R-G ratio); byte 39, i8: blue correction (B-G ratio).
// A ratio r up to 1 is stored as round(127 r) (0 to 127, 127 = 1.0); a ratio above 1 as
// -round(127 / r) (-32 to -127). Ratios above 3.96875 (127 / 32) cannot be told apart and are stored
// as 127, as is every ratio that is not a number or below 0.
//
// Threads: no state.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

inline constexpr uint16_t WHITE_BALANCE_DIGITAL = 0x8000;
inline constexpr uint16_t WHITE_BALANCE_TEMPERATURE_MASK = 0x7FFF;
inline constexpr int8_t WHITE_BALANCE_RATIO_NEUTRAL = 127;
inline constexpr float WHITE_BALANCE_RATIO_MAX = 127.0f / 32.0f;  // 3.96875

inline int8_t WhiteBalanceRatioToByte(float ratio)
{
    if (!(ratio >= 0.0f) || ratio > WHITE_BALANCE_RATIO_MAX || ratio == 1.0f)
        return WHITE_BALANCE_RATIO_NEUTRAL;
    if (ratio <= 1.0f)
        return static_cast<int8_t>(std::lround(127.0f * ratio));
    return static_cast<int8_t>(-std::lround(127.0f / ratio));
}

inline float WhiteBalanceRatioFromByte(int8_t stored)
{
    if (stored >= 0)
        return static_cast<float>(stored) / 127.0f;
    return 127.0f / -static_cast<float>(stored);
}

// The four bytes as the image format holds them.
inline void WhiteBalanceBytesWrite(uint8_t* bytes, uint32_t temperature, bool digital, float red, float blue)
{
    const uint16_t word =
        static_cast<uint16_t>((temperature & WHITE_BALANCE_TEMPERATURE_MASK) | (digital ? WHITE_BALANCE_DIGITAL : 0));
    std::memcpy(bytes, &word, sizeof(word));
    bytes[2] = static_cast<uint8_t>(WhiteBalanceRatioToByte(red));
    bytes[3] = static_cast<uint8_t>(WhiteBalanceRatioToByte(blue));
}

struct WHITE_BALANCE_STATE
{
    uint32_t temperature;  // K, 0 = none
    bool digital;
    float red;
    float blue;
};

inline WHITE_BALANCE_STATE WhiteBalanceBytesRead(const uint8_t* bytes)
{
    uint16_t word = 0;
    std::memcpy(&word, bytes, sizeof(word));
    return WHITE_BALANCE_STATE{static_cast<uint32_t>(word & WHITE_BALANCE_TEMPERATURE_MASK),
                               (word & WHITE_BALANCE_DIGITAL) != 0,
                               WhiteBalanceRatioFromByte(static_cast<int8_t>(bytes[2])),
                               WhiteBalanceRatioFromByte(static_cast<int8_t>(bytes[3]))};
}
