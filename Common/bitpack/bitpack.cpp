// AVX2 forms of the converters. This file is compiled with -mavx2; it includes no standard
// library header with inline functions, so no AVX2 copy of a shared inline function can leak
// into other translation units.
#include "Common/bitpack/bitpack.h"

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace
{

// v holds eight 20-bit values, one per 32-bit element, in stream order, the odd elements of each
// lane already shifted up by 4 bits (the callers fold that into their multiplies), so that every
// value's bytes land whole: per lane, value 0 fills bytes 0..2 (the third in part), value 1 bytes
// 2..4, value 2 bytes 5..7, value 3 bytes 7..9. Writes the 20 bytes at dst. The store is exact: a
// wider one would clobber input that a later block still has to read (the GigE step advances the
// input by 24 bytes but the output by 20).
inline void Store20(uint8_t* dst, __m256i v)
{
    // Lane 0 to bytes 0..9, lane 1 to bytes 2..11, so that the dword permutes below can join the
    // two halves at output byte 10.
    const __m256i evenBytes = _mm256_setr_epi8(0, 1, 2, -1, -1, 8, 9, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1,
                                               2, -1, -1, 8, 9, 10, -1, -1, -1, -1, -1, -1);
    const __m256i oddBytes = _mm256_setr_epi8(-1, -1, 4, 5, 6, -1, -1, 12, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                              -1, 4, 5, 6, -1, -1, 12, 13, 14, -1, -1, -1, -1);
    const __m256i bytes = _mm256_or_si256(_mm256_shuffle_epi8(v, evenBytes), _mm256_shuffle_epi8(v, oddBytes));
    const __m256i low = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 3, 3, 3, 3, 3));
    const __m256i high = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(3, 3, 4, 5, 6, 3, 3, 3));
    const __m256i out = _mm256_or_si256(low, high);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(out));
    const uint32_t tail = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(out, 1)));
    memcpy(dst + 16, &tail, 4);
}

// As Store20, for a step that is not the last: each lane's 10 bytes are written with a 16-byte
// store, the second at dst + 10, so 6 bytes past the output block are overwritten with garbage.
// The caller must have loaded everything it still needs below dst + 26 and write the next block
// (or an exact Store20) over those bytes afterwards.
inline void Store20Overlapping(uint8_t* dst, __m256i v)
{
    const __m256i evenBytes = _mm256_setr_epi8(0, 1, 2, -1, -1, 8, 9, 10, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, -1,
                                               -1, 8, 9, 10, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i oddBytes = _mm256_setr_epi8(-1, -1, 4, 5, 6, -1, -1, 12, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1, 4, 5,
                                              6, -1, -1, 12, 13, 14, -1, -1, -1, -1, -1, -1);
    const __m256i bytes = _mm256_or_si256(_mm256_shuffle_epi8(v, evenBytes), _mm256_shuffle_epi8(v, oddBytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 10), _mm256_extracti128_si256(bytes, 1));
}

// v holds eight 24-bit values; writes their 24 bytes at dst.
inline void Store24(uint8_t* dst, __m256i v)
{
    const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFFll);
    const __m256i groups =
        _mm256_or_si256(_mm256_and_si256(v, low32), _mm256_srli_epi64(_mm256_andnot_si256(low32, v), 8));
    const __m256i gather = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1, 0, 1, 2, 3, 4, 5, 8,
                                            9, 10, 11, 12, 13, -1, -1, -1, -1);
    const __m256i bytes = _mm256_shuffle_epi8(groups, gather);
    const __m256i out = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(out));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), _mm256_extracti128_si256(out, 1));
}

// Sixteen unpacked samples to pairs s0 | s1 << bits in 32-bit elements. Bits above the sample
// width are cleared first so that a camera's stray high bits cannot spill into a neighbour.
inline __m256i PairsFrom16(const uint8_t* src, __m256i mask, __m256i scale)
{
    const __m256i samples = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)), mask);
    return _mm256_madd_epi16(samples, scale);
}

// Reads the input block before anything at or behind it is written: the output of block k ends
// at 20k + 20 (24k + 24), never past 32k.
void Pack16to10(uint8_t* data, size_t bytes)
{
    const __m256i mask = _mm256_set1_epi16(0x03FF);
    // (1, 1024) for even pairs, (16, 16384) for odd ones: the odd pairs come out shifted by 4.
    const __m256i scale = _mm256_setr_epi32(0x04000001, 0x40000010, 0x04000001, 0x40000010, 0x04000001, 0x40000010,
                                            0x04000001, 0x40000010);
    const size_t blocks = bytes / 32;
    for (size_t k = 0; k < blocks; ++k)
        Store20(data + 20 * k, PairsFrom16(data + 32 * k, mask, scale));
}

void Pack16to12(uint8_t* data, size_t bytes)
{
    const __m256i mask = _mm256_set1_epi16(0x0FFF);
    const __m256i scale = _mm256_set1_epi32(0x10000001);  // (1, 4096)
    const size_t blocks = bytes / 32;
    for (size_t k = 0; k < blocks; ++k)
        Store24(data + 24 * k, PairsFrom16(data + 32 * k, mask, scale));
}

// Scalar GigE 10-bit pairs from input byte `in` on, with the output starting byte aligned at
// `out` (the vector steps always leave a whole number of bytes).
void GEV10Tail(uint8_t* data, size_t in, size_t out, size_t bytes)
{
    uint64_t acc = 0;
    unsigned count = 0;
    auto put = [&](uint32_t value) {
        acc |= static_cast<uint64_t>(value) << count;
        count += 10;
        while (count >= 8)
        {
            data[out++] = static_cast<uint8_t>(acc);
            acc >>= 8;
            count -= 8;
        }
    };
    for (; in + 3 <= bytes; in += 3)
    {
        const uint32_t b0 = data[in], b1 = data[in + 1], b2 = data[in + 2];
        put((b0 << 2) | (b1 & 3));
        put((b2 << 2) | ((b1 >> 4) & 3));
    }
    if (bytes - in == 2)
        put((static_cast<uint32_t>(data[in]) << 2) | (data[in + 1] & 3));
    if (count > 0)
        data[out] = static_cast<uint8_t>(acc);
}

void PackGEV10to10(uint8_t* data, size_t bytes)
{
    // Per lane four pairs b0 b1 b2: words (b0, b2) weighted (4, 4096) plus words (b1 & 3, b1 & 0x30)
    // weighted (1, 64) give p0 | p1 << 10. Odd pairs are built shifted by 4 for Store20: b2 goes
    // into the high byte of its word (weight 256), the other weights grow by 16. A negative word
    // product only disturbs bits 24..31, which Store20 never reads.
    const __m256i highBytes = _mm256_setr_epi8(0, -1, 2, -1, 3, -1, -1, 5, 6, -1, 8, -1, 9, -1, -1, 11, 0, -1, 2, -1, 3,
                                               -1, -1, 5, 6, -1, 8, -1, 9, -1, -1, 11);
    const __m256i lowBytes = _mm256_setr_epi8(1, -1, 1, -1, 4, -1, 4, -1, 7, -1, 7, -1, 10, -1, 10, -1, 1, -1, 1, -1, 4,
                                              -1, 4, -1, 7, -1, 7, -1, 10, -1, 10, -1);
    const __m256i lowMask = _mm256_set1_epi32(0x00300003);
    const __m256i highScale = _mm256_setr_epi32(0x10000004, 0x01000040, 0x10000004, 0x01000040, 0x10000004, 0x01000040,
                                                0x10000004, 0x01000040);
    const __m256i lowScale = _mm256_setr_epi32(0x00400001, 0x04000010, 0x00400001, 0x04000010, 0x00400001, 0x04000010,
                                               0x00400001, 0x04000010);
    auto pairs = [&](size_t at) {
        const __m256i src = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(data + at + 12),
                                                reinterpret_cast<const __m128i*>(data + at));
        const __m256i high = _mm256_madd_epi16(_mm256_shuffle_epi8(src, highBytes), highScale);
        const __m256i low = _mm256_madd_epi16(_mm256_and_si256(_mm256_shuffle_epi8(src, lowBytes), lowMask), lowScale);
        return _mm256_add_epi32(high, low);
    };
    // A step reads 28 bytes (two 16-byte loads 12 apart) and uses 24 of them. The next step is
    // computed before this one is stored, because the overlapping store reaches 6 bytes past its
    // block, into input the next step reads (at step 0: bytes 24 and 25).
    size_t in = 0, out = 0;
    if (bytes >= 28)
    {
        __m256i current = pairs(0);
        for (; in + 24 + 28 <= bytes; in += 24, out += 20)
        {
            const __m256i next = pairs(in + 24);
            Store20Overlapping(data + out, current);
            current = next;
        }
        Store20(data + out, current);
        in += 24;
        out += 20;
    }
    GEV10Tail(data, in, out, bytes);
}

void PackGEV12to12(uint8_t* data, size_t bytes)
{
    // A step covers ten pairs, 30 bytes: lane 0 holds bytes 0..15 (pairs 0..4 and the first byte of
    // pair 5, passed through), lane 1 holds bytes 14..29 (the last byte of pair 4, passed through,
    // then pairs 5..9). Role 0 bytes take the low nibble of the byte after them, role 1 bytes the
    // high nibble of the byte before them. The stores end exactly at byte 30, so the next step's
    // loads never wait on an overlapping store.
    const __m256i nextIndex = _mm256_setr_epi8(1, -1, -1, 4, -1, -1, 7, -1, -1, 10, -1, -1, 13, -1, -1, -1, -1, 2, -1,
                                               -1, 5, -1, -1, 8, -1, -1, 11, -1, -1, 14, -1, -1);
    const __m256i prevIndex = _mm256_setr_epi8(-1, 0, -1, -1, 3, -1, -1, 6, -1, -1, 9, -1, -1, 12, -1, -1, -1, -1, 1,
                                               -1, -1, 4, -1, -1, 7, -1, -1, 10, -1, -1, 13, -1);
    const __m256i role0 = _mm256_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, -1, 0, 0,
                                           -1, 0, 0, -1, 0, 0, -1, 0, 0);
    const __m256i role1 = _mm256_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, -1, 0,
                                           0, -1, 0, 0, -1, 0, 0, -1, 0);
    const __m256i lowNibble = _mm256_set1_epi8(0x0F);
    const __m256i highNibble = _mm256_set1_epi8(static_cast<char>(0xF0));
    size_t in = 0;
    for (; in + 30 <= bytes; in += 30)
    {
        uint8_t* step = data + in;
        const __m256i src =
            _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(step + 14), reinterpret_cast<const __m128i*>(step));
        const __m256i next = _mm256_shuffle_epi8(src, nextIndex);
        const __m256i prev = _mm256_shuffle_epi8(src, prevIndex);
        const __m256i first =
            _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(src, 4), highNibble), _mm256_and_si256(next, lowNibble));
        const __m256i second =
            _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(prev, 4), lowNibble), _mm256_and_si256(src, highNibble));
        const __m256i out = _mm256_blendv_epi8(_mm256_blendv_epi8(src, first, role0), second, role1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(step), _mm256_castsi256_si128(out));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(step + 14), _mm256_extracti128_si256(out, 1));
    }
    for (; in + 2 <= bytes; in += 3)
    {
        const uint32_t p0 = (static_cast<uint32_t>(data[in]) << 4) | (data[in + 1] & 0x0F);
        data[in] = static_cast<uint8_t>(p0);
        data[in + 1] = static_cast<uint8_t>((p0 >> 8) | (data[in + 1] & 0xF0));
    }
}

}  // namespace

void _Pack16to10(void* buffer, unsigned bytes)
{
    Pack16to10(static_cast<uint8_t*>(buffer), bytes);
}

void _Pack16to12(void* buffer, unsigned bytes)
{
    Pack16to12(static_cast<uint8_t*>(buffer), bytes);
}

void _PackGEV10to10(void* buffer, unsigned bytes)
{
    PackGEV10to10(static_cast<uint8_t*>(buffer), bytes);
}

void _PackGEV12to12(void* buffer, unsigned bytes)
{
    PackGEV12to12(static_cast<uint8_t*>(buffer), bytes);
}
