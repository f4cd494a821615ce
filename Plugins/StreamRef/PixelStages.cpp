/*
 * Turns a frame of raw samples, or the planes of a decoded one, into what a StreamPlan asks for:
 * cropped to a region, averaged over scale x scale blocks, de-Bayered and white-balanced, as 8-bit
 * pictures or 16-bit words. Configure copies the plan and sizes the work buffers, and has to
 * succeed before the other methods run. On the 8-bit route RunRaw picks a method by input kind,
 * deep samples are cut to 8 bits by row or by frame, and BoxScalePixels does the averaging for
 * most non-Bayer input. The 16-bit route reads samples as words aligned to the top bit, through
 * WordAt or UnpackWords. Runs overwrite the shared buffers, so an object handles one frame at a
 * time.
 */
#include "PixelStages.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "PixelFormat.h"
#include "VideoRange.h"

namespace
{

// The values double as indexes into the rgb, sum and count arrays, so they have to stay in the
// order R, G, B, 0 to 2.
enum Colour : uint8_t
{
    RED = 0,
    GREEN = 1,
    BLUE = 2
};

// Colour of the pixel at (x & 1, y & 1), index (y & 1) * 2 + (x & 1), per Bayer format.
constexpr Colour BAYER_PATTERNS[4][4] = {
    {RED, GREEN, GREEN, BLUE},  // BayerRG
    {GREEN, RED, BLUE, GREEN},  // BayerGR
    {BLUE, GREEN, GREEN, RED},  // BayerBG
    {GREEN, BLUE, RED, GREEN},  // BayerGB
};

// A factor of exactly this value means no change, and the pixel writers skip the multiplication
// for it.
constexpr int FIXED_ONE = 1024;  // white-balance factors in 1/1024

// Rounded product held at 255; the factor must not be negative. With a factor of 1536 (1.5), a
// value of 100 gives 150, and 200 gives 300, which is held at 255.
inline uint8_t Scaled(unsigned value, int factor)
{
    const unsigned scaled = (value * static_cast<unsigned>(factor) + FIXED_ONE / 2) / FIXED_ONE;
    return static_cast<uint8_t>(scaled > 255 ? 255 : scaled);
}

// Mirror an index at the edges so that its parity (Bayer phase) is kept.
inline unsigned Mirror(int index, unsigned size)
{
    // A single row or column has no neighbour to mirror to, so index 0 stands in for whatever was
    // asked.
    if (size < 2)
        return 0;
    // -1 becomes 1, not 0: index 0 has the other parity and so another Bayer colour.
    if (index < 0)
        return static_cast<unsigned>(-index);
    // The last index is the axis: with size 8, index 8 becomes 6, even like 8. This holds for
    // indexes less than size beyond the edge, and the callers go at most one beyond.
    if (index >= static_cast<int>(size))
        return static_cast<unsigned>(2 * static_cast<int>(size) - 2 - index);
    return static_cast<unsigned>(index);
}

// Mean rounded to nearest, halves up: a sum of 10 over 4 samples gives (10 + 2) / 4 = 3. count
// must not be zero.
inline uint8_t Average(unsigned sum, unsigned count)
{
    return static_cast<uint8_t>((sum + count / 2) / count);
}

// Average() for one count, without a division when the count is a power of two (every scale that is
// one), the same results.
class Averager
{
public:
    // A count of 16 has a single bit set, so m_shift becomes 4; 9 has more than one, and -1 then
    // selects the division. count must not be zero: zero passes the bit test, and __builtin_ctz
    // has no defined result for it.
    explicit Averager(unsigned count)
        : m_count(count), m_half(count / 2), m_shift((count & (count - 1)) == 0 ? __builtin_ctz(count) : -1)
    {}
    uint8_t operator()(unsigned sum) const
    {
        return static_cast<uint8_t>(m_shift >= 0 ? (sum + m_half) >> m_shift : (sum + m_half) / m_count);
    }

private:
    unsigned m_count, m_half;
    int m_shift;
};

// Top 8 bits of the samples of whole groups that start on a byte: 4 samples in 5 bytes (10 bits),
// 2 in 3 (12 bits). Returns the samples done.
unsigned UnpackGroups(const uint8_t* in, unsigned bits, unsigned count, uint8_t* out)
{
    // Stays 0 for other depths, which leaves the whole row to the caller. Groups that count does
    // not fill are left too, so no byte beyond the last whole group is read.
    unsigned done = 0;
    if (bits == 10)
    {
        for (; done + 4 <= count; done += 4, in += 5, out += 4)
        {
            // Sample 0 is bits 0 to 9 of the group, so its top 8 are bits 2 to 9: six from the
            // first byte, two from the second. The cast drops the bits of the next sample that the
            // left shift brings along.
            out[0] = static_cast<uint8_t>(in[0] >> 2 | in[1] << 6);
            out[1] = static_cast<uint8_t>(in[1] >> 4 | in[2] << 4);
            out[2] = static_cast<uint8_t>(in[2] >> 6 | in[3] << 2);
            // Sample 3 is bits 30 to 39, and its top 8 are exactly the fifth byte.
            out[3] = in[4];
        }
    }
    else if (bits == 12)
    {
        for (; done + 2 <= count; done += 2, in += 3, out += 2)
        {
            // Sample 0 is bits 0 to 11 and keeps bits 4 to 11; sample 1 is bits 12 to 23 and keeps
            // bits 16 to 23, which are the third byte.
            out[0] = static_cast<uint8_t>(in[0] >> 4 | in[1] << 4);
            out[1] = in[2];
        }
    }
    return done;
}

// Samples of one row in the packed layout (N bits each, little-endian bit stream), top 8 bits.
void UnpackPackedRowGeneral(const uint8_t* frame, uint64_t frameBytes, uint64_t firstSample, unsigned bits,
                            unsigned count, uint8_t* out)
{
    // bits has to be at least 8, or this unsigned subtraction wraps.
    const unsigned shift = bits - 8;
    const uint32_t mask = (1u << bits) - 1;
    uint64_t bit = firstSample * bits;
    for (unsigned i = 0; i < count; ++i, bit += bits)
    {
        // The sample starts in this byte, at bit (bit & 7): at 10 bits, sample 5 starts at bit 50,
        // which is byte 6, bit 2.
        const uint64_t byte = bit >> 3;
        uint32_t word;
        // Four bytes are loaded whatever the depth, which is more than a sample needs, so the load
        // is allowed only where all four lie in the frame.
        if (byte + sizeof(word) <= frameBytes)
            std::memcpy(&word, frame + byte, sizeof(word));  // little-endian machine
        else
        {
            // The last samples of the frame: never read past its end.
            word = frame[byte];
            // Three bytes are enough here: at 14 bits a sample starts at bit 6 of its byte at the
            // latest and so ends within 20 bits.
            if (byte + 1 < frameBytes)
                word |= uint32_t(frame[byte + 1]) << 8;
            if (byte + 2 < frameBytes)
                word |= uint32_t(frame[byte + 2]) << 16;
        }
        out[i] = static_cast<uint8_t>(((word >> (bit & 7)) & mask) >> shift);
    }
}

void UnpackPackedRow(const uint8_t* frame, uint64_t frameBytes, uint64_t firstSample, unsigned bits, unsigned count,
                     uint8_t* out)
{
    // Samples up to the first that starts a byte-aligned group, then whole groups, then the rest.
    const unsigned group = bits == 10 ? 4 : bits == 12 ? 2 : 0;
    // Other depths, such as 14 bits, have no group kernel and go sample by sample.
    if (group == 0)
        return UnpackPackedRowGeneral(frame, frameBytes, firstSample, bits, count, out);
    // At 10 bits, firstSample 6 is 2 past a group start, so head is (4 - 2) % 4 = 2 and the groups
    // begin at sample 8. The outer remainder turns the 4 of an aligned start into 0, and the
    // minimum keeps head within a short row.
    const unsigned head = std::min<uint64_t>(count, (group - firstSample % group) % group);
    UnpackPackedRowGeneral(frame, frameBytes, firstSample, bits, head, out);
    // Sample 8 at 10 bits starts at bit 80, so the division by 8 is exact: byte 10. When head has
    // used up count, no samples are left and the pointer is not read.
    const unsigned groups = UnpackGroups(frame + (firstSample + head) * bits / 8, bits, count - head, out + head);
    const unsigned done = head + groups;
    // The general reader takes the tail because it checks the frame's end, which the group kernel
    // does not.
    UnpackPackedRowGeneral(frame, frameBytes, firstSample + done, bits, count - done, out + done);
}

// Reads samples stored low byte first in 16-bit containers, with their significant bits at the
// bottom, and keeps the top 8 of those bits.
void Unpack16Row(const uint8_t* frame, uint64_t firstSample, unsigned bits, unsigned count, uint8_t* out)
{
    const unsigned shift = bits - 8;
    const uint8_t* in = frame + firstSample * 2;
    if (shift == 8)  // 16 significant bits: the top 8 are the high byte
    {
        for (unsigned i = 0; i < count; ++i)
            out[i] = in[2 * i + 1];
        return;
    }
    for (unsigned i = 0; i < count; ++i)
    {
        const unsigned value = in[2 * i] | (unsigned(in[2 * i + 1]) << 8);
        const unsigned top = value >> shift;
        // A word can hold more than its significant bits allow. At 12 bits 0x0ABC gives 0xAB,
        // while 0x1234 gives 0x123 and is held at 255 where a plain cast would wrap it to 0x23.
        out[i] = static_cast<uint8_t>(top > 255 ? 255 : top);
    }
}

// Single-channel blocks that lie wholly inside the source: the common case, without clipping or
// channel mapping.
void BoxScaleInside(const uint8_t* source, size_t sourceStride, unsigned x0, unsigned y0, unsigned block, uint8_t* out,
                    size_t outStride, unsigned outWidth, unsigned outHeight)
{
    // Every block is full here, so one count serves the whole image.
    const Averager average(block * block);
    for (unsigned y = 0; y < outHeight; ++y)
    {
        const uint8_t* top = source + size_t(y0 + y * block) * sourceStride + x0;
        uint8_t* row = out + y * outStride;
        if (block == 1)
        {
            // With blocks of one sample the mean is the sample itself, so rows are copied.
            std::memcpy(row, top, outWidth);
            continue;
        }
        for (unsigned x = 0; x < outWidth; ++x)
        {
            unsigned sum = 0;
            // line walks down the block a source row at a time; top stays at the first row of the
            // blocks for the next x.
            const uint8_t* line = top + size_t(x) * block;
            for (unsigned k = 0; k < block; ++k, line += sourceStride)
                for (unsigned i = 0; i < block; ++i)
                    sum += line[i];
            row[x] = average(sum);
        }
    }
}

// Blocks wholly inside the source with channels picked by `map` (a negative entry writes 255): packed
// YUV and RGB input. The channel counts are constants, so that the loops unroll.
template <unsigned In, unsigned Out>
void BoxScaleMapped(const uint8_t* source, size_t sourceStride, unsigned x0, unsigned y0, unsigned block, uint8_t* out,
                    size_t outStride, unsigned outWidth, unsigned outHeight, const int* map)
{
    // The bytes written through out could alias the caller's map as far as the compiler knows. A
    // local copy whose address does not leave the function cannot change under those writes, so
    // its entries need no reloading.
    int channel[Out];
    for (unsigned c = 0; c < Out; ++c)
        channel[c] = map[c];
    const Averager average(block * block);
    for (unsigned y = 0; y < outHeight; ++y)
    {
        const uint8_t* top = source + size_t(y0 + y * block) * sourceStride + size_t(x0) * In;
        uint8_t* row = out + y * outStride;
        if (block == 1)
        {
            for (unsigned x = 0; x < outWidth; ++x)
                for (unsigned c = 0; c < Out; ++c)
                    row[x * Out + c] = channel[c] < 0 ? 255 : top[size_t(x) * In + unsigned(channel[c])];
            continue;
        }
        for (unsigned x = 0; x < outWidth; ++x)
        {
            // Each output channel has its own sum. A channel with a negative map entry adds
            // nothing to its sum and is written as 255 after the loops.
            unsigned sums[Out] = {};
            const uint8_t* line = top + size_t(x) * block * In;
            for (unsigned k = 0; k < block; ++k, line += sourceStride)
                for (unsigned i = 0; i < block; ++i)
                    for (unsigned c = 0; c < Out; ++c)
                        sums[c] += channel[c] < 0 ? 0 : line[i * In + unsigned(channel[c])];
            for (unsigned c = 0; c < Out; ++c)
                row[x * Out + c] = channel[c] < 0 ? 255 : average(sums[c]);
        }
    }
}

// Green has no factor: white balance scales red and blue against it. Values that are not scaled
// are cast without a limit, so they have to be at most 255 already.
inline void StoreRgbx(uint8_t* out, unsigned red, unsigned green, unsigned blue, int redFactor, int blueFactor)
{
    // Skipping the product changes no result, since (value * 1024 + 512) / 1024 is value again.
    out[0] = redFactor == FIXED_ONE ? static_cast<uint8_t>(red) : Scaled(red, redFactor);
    out[1] = static_cast<uint8_t>(green);
    out[2] = blueFactor == FIXED_ONE ? static_cast<uint8_t>(blue) : Scaled(blue, blueFactor);
    out[3] = 255;
}

// A 16-bit sample times a white-balance factor: up to 64 x 65,535 x 1,024 needs 64 bits.
inline uint16_t ScaledWord(unsigned value, int factor)
{
    const uint64_t scaled = (uint64_t(value) * static_cast<unsigned>(factor) + FIXED_ONE / 2) / FIXED_ONE;
    return static_cast<uint16_t>(scaled > 0xFFFF ? 0xFFFF : scaled);
}

// Writes the low byte first, one byte at a time, so out needs no alignment and the order does not
// depend on the machine: 0x1234 is stored as 34 12.
inline void StoreWord(uint8_t* out, unsigned value)
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

// The pixels the de-Bayer rows write: 8-bit samples to RGBX bytes (the picture), or 16-bit samples to
// RGBA of 16-bit little-endian words with an opaque alpha (the encoder feed's "rgba64le"). One
// interpolation serves both, so the deep route is the 8-bit one at full depth.
struct RgbxPixels
{
    using Sample = uint8_t;
    // DebayerCellRowOf tests for a size of 4 to choose its path that writes two pixels as one
    // 64-bit value.
    static constexpr unsigned Bytes = 4;
    static void Store(uint8_t* out, unsigned red, unsigned green, unsigned blue, int redFactor, int blueFactor)
    {
        StoreRgbx(out, red, green, blue, redFactor, blueFactor);
    }
};

struct Rgba64Pixels
{
    using Sample = uint16_t;
    static constexpr unsigned Bytes = 8;
    static void Store(uint8_t* out, unsigned red, unsigned green, unsigned blue, int redFactor, int blueFactor)
    {
        StoreWord(out, redFactor == FIXED_ONE ? red : ScaledWord(red, redFactor));
        StoreWord(out + 2, green);
        StoreWord(out + 4, blueFactor == FIXED_ONE ? blue : ScaledWord(blue, blueFactor));
        StoreWord(out + 6, 0xFFFF);
    }
};

// DebayerCellRow for one Bayer order (Order = its index in BAYER_PATTERNS): the positions of the
// colours in the cell are constants, and a cell whose two pixels both lie in the row is worked out once.
template <class Pixels, unsigned Order>
void DebayerCellRowOf(const typename Pixels::Sample* even, const typename Pixels::Sample* odd, unsigned left,
                      unsigned count, unsigned width, int redFactor, int blueFactor, uint8_t* out)
{
    using Sample = typename Pixels::Sample;
    constexpr unsigned B = Pixels::Bytes;
    constexpr const Colour* pattern = BAYER_PATTERNS[Order];
    // A site's index holds its row in bit 1 and its column in bit 0. BayerGR is green, red, blue,
    // green, so red is 1 (even row, odd column) and blue is 2 (odd row, even column).
    constexpr unsigned red = pattern[0] == RED ? 0 : pattern[1] == RED ? 1 : pattern[2] == RED ? 2 : 3;
    constexpr unsigned blue = pattern[0] == BLUE ? 0 : pattern[1] == BLUE ? 1 : pattern[2] == BLUE ? 2 : 3;
    // The two greens lie on a diagonal, one in each row of the cell, so green0 is 0 or 1 and
    // green1 is 3 or 2.
    constexpr unsigned green0 = pattern[0] == GREEN ? 0 : 1;
    constexpr unsigned green1 = pattern[3] == GREEN ? 3 : 2;
    // Slow path for one output pixel; x is the left column of its cell, not the pixel's own
    // column.
    const auto store = [&](unsigned x, uint8_t* pixel) {
        // In a frame of odd width the last cell has no right half. With width 5 and x = 4 the
        // mirror gives column 3, which is odd like the missing column 5 and so has its colours.
        const unsigned x1 = x + 1 < width ? x + 1 : Mirror(static_cast<int>(x) + 1, width);
        const unsigned cell[4] = {even[x], even[x1], odd[x], odd[x1]};
        Pixels::Store(pixel, cell[red], (cell[green0] + cell[green1] + 1) / 2, cell[blue], redFactor, blueFactor);
    };
    unsigned i = 0;
    // After this step left + i is even, which the pair loop needs: it takes x as the left column
    // of a cell.
    if ((left & 1) != 0 && count > 0)  // the first pixel is the right half of its cell
        store(left - 1, out), ++i, out += B;
    // Whole cells inside the row: both pixels get the same colours.
    const Sample* redRow = red < 2 ? even : odd;
    const Sample* blueRow = blue < 2 ? even : odd;
    const Sample* greenRow0 = green0 < 2 ? even : odd;
    const Sample* greenRow1 = green1 < 2 ? even : odd;
    const bool plain = redFactor == FIXED_ONE && blueFactor == FIXED_ONE;
    // The second condition leaves out a cell that the frame's right edge cuts, because the loop
    // reads column x + 1 without mirroring.
    for (; i + 1 < count && left + i + 1 < width; i += 2, out += 2 * B)
    {
        const unsigned x = left + i;
        // x is even, so adding the low bit of a site's index reaches its column in the cell.
        const unsigned r = redRow[x + (red & 1)], b = blueRow[x + (blue & 1)];
        const unsigned g = (greenRow0[x + (green0 & 1)] + greenRow1[x + (green1 & 1)] + 1) / 2;
        if constexpr (B == 4)
        {
            // The channels are put together in one word with R in the lowest byte and an opaque
            // 255 in the highest; the scaled values are at most 255, so they cannot spill into
            // their neighbours.
            const uint32_t pixel =
                plain ? r | g << 8 | b << 16 | 0xFF000000u
                      : Scaled(r, redFactor) | g << 8 | uint32_t(Scaled(b, blueFactor)) << 16 | 0xFF000000u;
            const uint64_t pair = pixel | uint64_t(pixel) << 32;
            std::memcpy(out, &pair, sizeof(pair));  // little-endian: R, G, B, X, R, G, B, X
        }
        else
        {
            Pixels::Store(out, r, g, b, redFactor, blueFactor);
            // The second pixel is a copy of the first, so white balance is worked out once per
            // cell.
            std::memcpy(out + B, out, B);
        }
    }
    // What is left is the left half of a cell whose right half is outside the output, or a cell
    // cut by the frame's edge. Clearing the low bit gives the cell's left column.
    for (; i < count; ++i, out += B)
        store((left + i) & ~1u, out);
}

// Low quality at scale 1: each pixel takes the colours of its 2x2 cell (even row, odd row).
template <class Pixels>
void DebayerCellRow(const typename Pixels::Sample* even, const typename Pixels::Sample* odd, unsigned order,
                    unsigned left, unsigned count, unsigned width, int redFactor, int blueFactor, uint8_t* out)
{
    // Turns the order known at run time into a template constant, once per row. The default case
    // stands for order 3.
    switch (order)
    {
    case 0: return DebayerCellRowOf<Pixels, 0>(even, odd, left, count, width, redFactor, blueFactor, out);
    case 1: return DebayerCellRowOf<Pixels, 1>(even, odd, left, count, width, redFactor, blueFactor, out);
    case 2: return DebayerCellRowOf<Pixels, 2>(even, odd, left, count, width, redFactor, blueFactor, out);
    default: return DebayerCellRowOf<Pixels, 3>(even, odd, left, count, width, redFactor, blueFactor, out);
    }
}

// Low quality over even s x s blocks: every block holds s*s/4 red, s*s/2 green and s*s/4 blue sites,
// and in each of its rows the sites alternate between two colours, the same in every block of the row.
void DebayerEvenBlocksRow(const uint8_t* const* rows, const Colour* pattern, unsigned y0, unsigned left, unsigned s,
                          unsigned count, int redFactor, int blueFactor, uint8_t* out)
{
    // s must be even and at least 2. For s = 2 the counts are 1 and 2; for s = 4 they are 4 and 8.
    // An s of 6 gives 9 and 18, where Averager divides instead of shifting.
    const Averager fourth(s * s / 4), half(s * s / 2);
    for (unsigned ox = 0; ox < count; ++ox, out += 4)
    {
        const unsigned x0 = left + ox * s;
        unsigned sum[3] = {0, 0, 0};
        for (unsigned k = 0; k < s; ++k)
        {
            const uint8_t* row = rows[k] + x0;
            // first takes the columns at an even distance from x0 and second those at an odd
            // distance, so the inner loop needs no colour lookup.
            unsigned first = 0, second = 0;
            for (unsigned i = 0; i < s; i += 2)
            {
                first += row[i];
                second += row[i + 1];
            }
            const Colour* rowPattern = pattern + ((y0 + k) & 1) * 2;
            // x0 may be odd, so its parity decides which of the row's two colours each sum belongs
            // to. Green collects from both kinds of row, which is why its count is twice that of
            // the others.
            sum[rowPattern[x0 & 1]] += first;
            sum[rowPattern[(x0 + 1) & 1]] += second;
        }
        StoreRgbx(out, fourth(sum[RED]), half(sum[GREEN]), fourth(sum[BLUE]), redFactor, blueFactor);
    }
}

// Bilinear R, G, B of the pixel at (x, y), neighbours mirrored at the left and right edges (the rows
// above and below are given). The colour across a green site is known by parity (x + 1), never from
// the mirrored column: in a 1-pixel-wide frame that column is x itself, a green site, which would
// leave red or blue unset.
template <class Sample>
inline void BilinearRgb(const Sample* above, const Sample* here, const Sample* below, const Colour* pattern, unsigned x,
                        unsigned y, unsigned width, unsigned rgb[3])
{
    const Colour* rowPattern = pattern + (y & 1) * 2;
    // At column 0 the left neighbour becomes column 1 and at the last column the right one becomes
    // the column before, so both neighbours have the colour the interpolation expects.
    const unsigned xl = x > 0 ? x - 1 : Mirror(-1, width);
    const unsigned xr = x + 1 < width ? x + 1 : Mirror(static_cast<int>(x) + 1, width);
    const Colour c = rowPattern[x & 1];
    if (c == GREEN)
    {
        rgb[GREEN] = here[x];
        rgb[rowPattern[(x + 1) & 1]] = (here[xl] + here[xr] + 1) / 2;
        // Above and below a green site lies the colour of the other pattern row at the same column
        // parity, the one its own row does not have.
        rgb[pattern[((y + 1) & 1) * 2 + (x & 1)]] = (above[x] + below[x] + 1) / 2;
    }
    else
    {
        rgb[c] = here[x];
        // Adding half the divisor before dividing rounds to nearest: neighbours 10, 11, 11 and 10
        // give (42 + 2) / 4 = 11.
        rgb[GREEN] = (here[xl] + here[xr] + above[x] + below[x] + 2) / 4;
        // Red and blue sites are diagonal neighbours, so the colour missing here is at the four
        // corners.
        rgb[c == RED ? BLUE : RED] = (above[xl] + above[xr] + below[xl] + below[xr] + 2) / 4;
    }
}

// High quality at scale 1: bilinear interpolation of the two missing colours of each pixel.
template <class Pixels, class Sample = typename Pixels::Sample>
void DebayerBilinearRow(const Sample* above, const Sample* here, const Sample* below, const Colour* pattern, unsigned y,
                        unsigned left, unsigned count, unsigned width, int redFactor, int blueFactor, uint8_t* out)
{
    // This version checks both edges for every pixel, so it can take any columns of the row;
    // DebayerBilinearRowFast uses it for the edge columns and for very narrow frames.
    for (unsigned i = 0; i < count; ++i, out += Pixels::Bytes)
    {
        unsigned rgb[3];
        BilinearRgb(above, here, below, pattern, left + i, y, width, rgb);
        Pixels::Store(out, rgb[RED], rgb[GREEN], rgb[BLUE], redFactor, blueFactor);
    }
}

// One bilinear pixel at x whose neighbours lie in the frame: a Site of green takes its Across colour
// from the left and right and the third from above and below; a red or blue site takes green from
// its four sides and the other colour from its corners.
template <class Pixels, Colour Site, Colour Across, class Sample = typename Pixels::Sample>
inline void BilinearPixel(const Sample* above, const Sample* here, const Sample* below, unsigned x, int redFactor,
                          int blueFactor, uint8_t* out)
{
    unsigned rgb[3];
    // The site's colour is a template constant, so the branch is settled at compile time. The
    // arithmetic and rounding have to match BilinearRgb, or the interior would differ from the
    // edge columns.
    if constexpr (Site == GREEN)
    {
        rgb[GREEN] = here[x];
        rgb[Across] = (here[x - 1] + here[x + 1] + 1) / 2;
        rgb[Across == RED ? BLUE : RED] = (above[x] + below[x] + 1) / 2;
    }
    else
    {
        rgb[Site] = here[x];
        rgb[GREEN] = (here[x - 1] + here[x + 1] + above[x] + below[x] + 2) / 4;
        rgb[Site == RED ? BLUE : RED] = (above[x - 1] + above[x + 1] + below[x - 1] + below[x + 1] + 2) / 4;
    }
    Pixels::Store(out, rgb[RED], rgb[GREEN], rgb[BLUE], redFactor, blueFactor);
}

// Pixels first to end - 1 of a row whose even sites are Even and odd sites Odd, all inside the frame.
template <class Pixels, Colour Even, Colour Odd, class Sample = typename Pixels::Sample>
void BilinearInterior(const Sample* above, const Sample* here, const Sample* below, unsigned first, unsigned end,
                      int redFactor, int blueFactor, uint8_t* out)
{
    // A green site's left and right neighbours carry the row's other colour.
    constexpr Colour EvenAcross = Even == GREEN ? Odd : GREEN;
    constexpr Colour OddAcross = Odd == GREEN ? Even : GREEN;
    unsigned x = first;
    // Takes a single odd pixel first when needed, so that the pair loop starts at an even column.
    // x and out must move together.
    if ((x & 1) != 0 && x < end)
        BilinearPixel<Pixels, Odd, OddAcross>(above, here, below, x++, redFactor, blueFactor, out),
            out += Pixels::Bytes;
    for (; x + 1 < end; x += 2, out += 2 * Pixels::Bytes)
    {
        BilinearPixel<Pixels, Even, EvenAcross>(above, here, below, x, redFactor, blueFactor, out);
        BilinearPixel<Pixels, Odd, OddAcross>(above, here, below, x + 1, redFactor, blueFactor, out + Pixels::Bytes);
    }
    // A range that ends after an even column leaves one pixel without a partner.
    if (x < end)
        BilinearPixel<Pixels, Even, EvenAcross>(above, here, below, x, redFactor, blueFactor, out);
}

// DebayerBilinearRow with the pixels away from the left and right edges taken in pairs.
template <class Pixels, class Sample = typename Pixels::Sample>
void DebayerBilinearRowFast(const Sample* above, const Sample* here, const Sample* below, const Colour* pattern,
                            unsigned y, unsigned left, unsigned count, unsigned width, int redFactor, int blueFactor,
                            uint8_t* out)
{
    const unsigned end = left + count;
    // Column 0 and the last column need mirrored neighbours, so they are kept out of the interior.
    // A full row of width 640 has the interior 1 to 638, with last at 639.
    const unsigned first = std::max(left, 1u);
    const unsigned last = std::min(end, width - 1);  // interior: [first, last)
    // The general version takes the whole row when no interior is left, for example when the
    // region is a single edge column.
    if (width < 3 || first >= last)
        return DebayerBilinearRow<Pixels>(above, here, below, pattern, y, left, count, width, redFactor, blueFactor,
                                          out);
    // first - left is 1 when the region starts at column 0 and otherwise 0, where the call writes
    // nothing.
    DebayerBilinearRow<Pixels>(above, here, below, pattern, y, left, first - left, width, redFactor, blueFactor, out);
    uint8_t* interior = out + size_t(first - left) * Pixels::Bytes;
    const Colour* rowPattern = pattern + (y & 1) * 2;
    // A Bayer row holds green and one other colour, so two tests on the row's first site and one
    // on its second tell the four possible rows apart.
    if (rowPattern[0] == RED)
        BilinearInterior<Pixels, RED, GREEN>(above, here, below, first, last, redFactor, blueFactor, interior);
    else if (rowPattern[0] == BLUE)
        BilinearInterior<Pixels, BLUE, GREEN>(above, here, below, first, last, redFactor, blueFactor, interior);
    else if (rowPattern[1] == RED)
        BilinearInterior<Pixels, GREEN, RED>(above, here, below, first, last, redFactor, blueFactor, interior);
    else
        BilinearInterior<Pixels, GREEN, BLUE>(above, here, below, first, last, redFactor, blueFactor, interior);
    // Writes the frame's last column when the region reaches it; otherwise last equals end and
    // nothing is left. left + count must not exceed width.
    DebayerBilinearRow<Pixels>(above, here, below, pattern, y, last, end - last, width, redFactor, blueFactor,
                               out + size_t(last - left) * Pixels::Bytes);
}

}  // namespace

// Averages blocks of interleaved samples and writes outChannels per pixel, taking output channel c
// from input channel map[c], or 255 where map[c] is negative. Full square blocks go to kernels
// made for the common channel counts; what remains takes the loop below, which clips blocks at the
// source's edges. outChannels may be at most 4, the size of the sums array.
void BoxScalePixels(const uint8_t* source, size_t sourceStride, unsigned sourceWidth, unsigned sourceHeight,
                    unsigned x0, unsigned y0, unsigned blockWidth, unsigned blockHeight, unsigned inChannels,
                    uint8_t* out, size_t outStride, unsigned outWidth, unsigned outHeight, unsigned outChannels,
                    const int* map)
{
    // The products are taken in 64 bits so that a large region cannot wrap round and pass as lying
    // inside the source.
    const bool inside = blockWidth == blockHeight && uint64_t(x0) + uint64_t(outWidth) * blockWidth <= sourceWidth &&
                        uint64_t(y0) + uint64_t(outHeight) * blockHeight <= sourceHeight;
    if (inside)
    {
        const unsigned block = blockWidth;
        // The single-channel kernel has no map, so it is right only when the map picks channel 0.
        if (inChannels == 1 && outChannels == 1 && map[0] == 0)
            return BoxScaleInside(source, sourceStride, x0, y0, block, out, outStride, outWidth, outHeight);
        if (inChannels == 2 && outChannels == 1)
            return BoxScaleMapped<2, 1>(source, sourceStride, x0, y0, block, out, outStride, outWidth, outHeight, map);
        if (inChannels == 3 && outChannels == 1)
            return BoxScaleMapped<3, 1>(source, sourceStride, x0, y0, block, out, outStride, outWidth, outHeight, map);
        if (inChannels == 4 && outChannels == 1)
            return BoxScaleMapped<4, 1>(source, sourceStride, x0, y0, block, out, outStride, outWidth, outHeight, map);
        if (inChannels == 3 && outChannels == 4)
            return BoxScaleMapped<3, 4>(source, sourceStride, x0, y0, block, out, outStride, outWidth, outHeight, map);
        if (inChannels == 4 && outChannels == 4)
            return BoxScaleMapped<4, 4>(source, sourceStride, x0, y0, block, out, outStride, outWidth, outHeight, map);
    }
    for (unsigned y = 0; y < outHeight; ++y)
    {
        const unsigned top = y0 + y * blockHeight;
        // A clipped block averages just the samples it has: with a source width of 5 and blocks of
        // 2, the third block starts at column 4 and is one column wide.
        const unsigned bottom = std::min(top + blockHeight, sourceHeight);
        uint8_t* row = out + y * outStride;
        // Reached at block size 1 when the output runs past the source's last row or when no
        // kernel fits the channel counts. A row may be copied as it stands only if the map keeps
        // the channel order and the row lies in the source.
        if (blockWidth == 1 && blockHeight == 1 && inChannels == outChannels && top < sourceHeight)
        {
            bool identity = true;
            for (unsigned c = 0; c < outChannels; ++c)
                identity = identity && map[c] == static_cast<int>(c);
            if (identity && x0 + outWidth <= sourceWidth)
            {
                std::memcpy(row, source + top * sourceStride + size_t(x0) * inChannels, size_t(outWidth) * outChannels);
                continue;
            }
        }
        for (unsigned x = 0; x < outWidth; ++x)
        {
            const unsigned left = x0 + x * blockWidth;
            const unsigned right = std::min(left + blockWidth, sourceWidth);
            unsigned sums[4] = {0, 0, 0, 0};
            // A block wholly outside the source has no samples; its count of 0 makes the output 0
            // further down instead of a division by zero.
            const unsigned count = right > left && bottom > top ? (right - left) * (bottom - top) : 0;
            for (unsigned sy = top; sy < bottom; ++sy)
            {
                const uint8_t* pixel = source + sy * sourceStride + size_t(left) * inChannels;
                for (unsigned sx = left; sx < right; ++sx, pixel += inChannels)
                    for (unsigned c = 0; c < outChannels; ++c)
                        if (map[c] >= 0)
                            sums[c] += pixel[map[c]];
            }
            for (unsigned c = 0; c < outChannels; ++c)
                row[x * outChannels + c] = map[c] < 0 ? 255 : count ? Average(sums[c], count) : 0;
        }
    }
}

// Copies the plan and sets up geometry and buffers for it, so it has to run again whenever the
// plan changes. False means a buffer could not be allocated, and the object is then not ready for
// use.
bool PixelStages::Configure(const StreamPlan& plan)
{
    m_plan = plan;
    m_width = plan.format.Width;
    m_height = plan.format.Height;
    // Rows needed at once: the block, plus one above and below for bilinear debayering.
    m_rowSlots = std::max(2u, plan.scale + 2);
    m_rowPointers.assign(m_rowSlots, nullptr);
    // Columns read: the region with two spare columns on each side (Bayer cells, bilinear neighbours).
    m_unpackFirst = plan.left >= 2 ? plan.left - 2 : 0;
    // With left 100 and a region 640 wide, columns 98 to 741 are unpacked. Both ends are held to
    // the frame, so a region at an edge has fewer spare columns there.
    m_unpackEnd = std::min(m_width, plan.left + plan.regionWidth + 2);
    // Row slots are for deep Mono and Bayer samples only: 8-bit rows are read where they lie, and
    // colour input is converted as a whole frame.
    const bool unpacks = plan.input != InputKind::Jpeg && plan.input != InputKind::Video && plan.containerBits != 8 &&
                         (plan.input == InputKind::Mono || plan.input == InputKind::Bayer);
    const bool colour = IsColourInput(plan.input);
    // Geometry at the size of the source frame, not of the output: the offsets locate chroma
    // planes inside the frame for ComponentIndex and RunSemiPlanar.
    const PictureGeometry planes = GetPictureGeometry(plan.layout, m_width, m_height);
    m_chromaOffset[0] = planes.planeBytes[0];
    m_chromaOffset[1] = planes.planeBytes[0] + planes.planeBytes[1];
    m_chromaWidth = planes.width[1];
    try
    {
        // Each slot is a full frame row wide although only some columns are filled, so callers can
        // index it with frame columns.
        m_rows.assign(unpacks ? size_t(m_rowSlots) * m_width : 0, 0);
        const bool rgba64 = plan.work == OutputWork::Rgba64;
        const bool bayerRgba64 = rgba64 && plan.input == InputKind::Bayer;
        // Three rows of 16-bit samples: above, here and below for the bilinear case of RunRgba64.
        m_words.assign(bayerRgba64 ? size_t(3) * m_width : 0, 0);
        // Six entries per output pixel hold three sums and three counts, for low-quality Bayer
        // blocks. The other colour paths use three of them, and Gray16 needs a single sum.
        const bool colourBlocks = rgba64 || plan.work == OutputWork::Rgbx8 || plan.input == InputKind::PackedYuv411;
        m_blockSums.assign(plan.work == OutputWork::Gray16 ? plan.outWidth
                           : colourBlocks                  ? size_t(6) * plan.outWidth
                                                           : 0,
                           0);
        // One row of de-Bayered RGBA words at full resolution, 8 bytes a pixel, kept until it is
        // added to the block sums. At scale 1 the rows go straight to the output.
        m_blockRow.assign(bayerRgba64 && plan.scale > 1 ? size_t(8) * plan.outWidth * plan.scale : 0, 0);
        const bool picture = plan.work == OutputWork::Picture || plan.work == OutputWork::JpegEncode ||
                             plan.work == OutputWork::VideoEncode;
        // Packed 4:1:1 reads its samples where they lie (RunRgbx8).
        const bool bytes8 = colour && picture && plan.containerBits != 8 && plan.input != InputKind::PackedYuv411;
        // One byte per sample of the frame. Bytes8 takes an empty buffer to mean that no
        // conversion was planned.
        m_frame8.assign(bytes8 ? plan.samples : 0, 0);
    }
    catch (...)
    {
        return false;
    }
    return true;
}

// Gives row y as 8-bit samples, indexed by frame column. 8-bit frames return a pointer into the
// frame and ignore the slot. Otherwise the row is unpacked into the slot, where only columns
// m_unpackFirst to m_unpackEnd - 1 are filled, and it stays valid until the slot is used again.
const uint8_t* PixelStages::SampleRow(const uint8_t* frame, unsigned y, unsigned slot)
{
    const uint64_t firstSample = uint64_t(y) * m_width;
    if (m_plan.containerBits == 8)
        return frame + firstSample;
    uint8_t* row = m_rows.data() + size_t(slot) * m_width;
    const unsigned count = m_unpackEnd - m_unpackFirst;
    if (m_plan.containerBits == 16)
        Unpack16Row(frame, firstSample + m_unpackFirst, m_plan.sampleBits, count, row + m_unpackFirst);
    else
        UnpackPackedRow(frame, m_plan.inputBytes, firstSample + m_unpackFirst, m_plan.containerBits, count,
                        row + m_unpackFirst);
    return row;
}

// Gives the whole frame as 8-bit samples in the layout it came in, so that the colour methods need
// only one version. The result points to the frame itself or to m_frame8, which the next call
// overwrites.
const uint8_t* PixelStages::Bytes8(const uint8_t* frame)
{
    if (m_plan.containerBits == 8 || m_frame8.empty())
        return frame;
    RunSamples8(frame, m_frame8.data());
    return m_frame8.data();
}

// Cuts every sample of the frame to its top 8 bits, without region or scale; out needs
// m_plan.samples bytes.
void PixelStages::RunSamples8(const uint8_t* frame, uint8_t* out) const
{
    const uint64_t count = m_plan.samples;
    switch (m_plan.containerBits)
    {
    case 8: std::memcpy(out, frame, count); return;
    case 16: Unpack16Row(frame, 0, m_plan.sampleBits, static_cast<unsigned>(count), out); return;
    case 10:
    case 12:
    case 14:
        UnpackPackedRow(frame, m_plan.inputBytes, 0, m_plan.containerBits, static_cast<unsigned>(count), out);
        return;
    default:
        // Samples stored three to a 32-bit word have no 8-bit unpacker, so they go through 16-bit
        // words, whose high byte is the top 8 bits.
        UnpackWords(frame, 0, count, [out](uint64_t i, uint32_t word) { out[i] = static_cast<uint8_t>(word >> 8); });
        return;
    }
}

// Writes each sample as a 16-bit little-endian word aligned to the top bit, with no region or
// scale, so out needs two bytes per sample.
void PixelStages::RunSamples16(const uint8_t* frame, uint8_t* out) const
{
    UnpackWords(frame, 0, m_plan.samples, [out](uint64_t i, uint32_t word) { StoreWord(out + 2 * i, word); });
}

// Sample i of the frame, shifted so that its highest bit is bit 15: 8-bit 0xAB gives 0xAB00 and
// 12-bit 0xABC gives 0xABC0. The low bits stay zero, so the largest 10-bit sample, 1023, becomes
// 65,472 and not 65,535.
uint32_t PixelStages::WordAt(const uint8_t* frame, uint64_t i) const
{
    const unsigned bits = m_plan.sampleBits;
    switch (m_plan.containerBits)
    {
    case 8: return uint32_t(frame[i]) << 8;
    // The limit comes before the shift; afterwards, bits beyond the significant ones could not be
    // told from valid ones.
    case 16: return std::min<uint32_t>(frame[2 * i] | uint32_t(frame[2 * i + 1]) << 8, (1u << bits) - 1) << (16 - bits);
    default:
    {
        // The packed layout, or three 10-bit samples in each 32-bit word: never read past the frame.
        const uint64_t bit = m_plan.containerBits == 32 ? i / 3 * 32 + i % 3 * 10 : i * bits;
        const uint64_t byte = bit >> 3;
        uint32_t word = frame[byte];
        if (byte + 1 < m_plan.inputBytes)
            word |= uint32_t(frame[byte + 1]) << 8;
        if (byte + 2 < m_plan.inputBytes)
            word |= uint32_t(frame[byte + 2]) << 16;
        // The mask also clears bits of the following sample, or of the next 32-bit word, that came
        // in with the three bytes.
        return ((word >> (bit & 7)) & ((1u << bits) - 1)) << (16 - bits);
    }
    }
}

// Position of component c (R, G, B or Y, U, V) of pixel (x, y), counted in samples and not in
// bytes, so one formula serves every depth and WordAt does the rest. Pixels that share a chroma
// sample get the same index for it.
uint64_t PixelStages::ComponentIndex(unsigned c, unsigned x, unsigned y) const
{
    const uint64_t pixel = uint64_t(y) * m_width + x;
    switch (m_plan.input)
    {
    // With blue first, components 0 and 2 trade places and green stays. A fourth sample in the
    // pixel is skipped by the step of pixelBytes.
    case InputKind::Rgb: return pixel * m_plan.pixelBytes + (m_plan.blueFirst && c != 1 ? 2 - c : c);
    case InputKind::PackedYuv422:
    {
        // A pair of pixels is 4 samples: Y0 U Y1 V, or U Y0 V Y1.
        const uint64_t pair = (pixel & ~uint64_t(1)) * 2;
        if (c == 0)
            return pair + (m_plan.chromaFirst ? 1 : 0) + (x & 1) * 2;
        return pair + (m_plan.chromaFirst ? 0 : 1) + (c - 1) * 2;
    }
    case InputKind::PackedYuv411:
    {
        // A group of 4 pixels is 6 samples: U Y0 Y1 V Y2 Y3, or Y0 Y1 U Y2 Y3 V.
        const uint64_t group = (pixel & ~uint64_t(3)) * 3 / 2;
        if (c == 0)
            return group + (x & 3) + (x & 2) / 2 + (m_plan.chromaFirst ? 1 : 0);
        return group + (c - 1) * 3 + (m_plan.chromaFirst ? 0 : 2);
    }
    case InputKind::PackedYuv444: return pixel * 3 + (c == 0 ? 1 : c == 1 ? 0 : 2);  // U Y V
    case InputKind::PlanarYuv:
    {
        if (c == 0)
            return pixel;
        // Subsampling across is read from the plane's width, while down it comes from the layout:
        // of the planar layouts, only 4:2:0 halves the rows.
        const unsigned cx = m_chromaWidth < m_width ? x / 2 : x;
        const unsigned cy = m_plan.layout == PictureLayout::Yuv420P ? y / 2 : y;
        return m_chromaOffset[c - 1] + uint64_t(cy) * m_chromaWidth + cx;
    }
    case InputKind::SemiPlanarYuv:
    {
        if (c == 0)
            return pixel;
        const bool first = (c == 1) != m_plan.chromaFirst;  // U first in NV12, V first in NV21
        // One chroma row holds m_chromaWidth pairs, hence the factor 2 over both row and column;
        // the last term picks the sample within the pair.
        return m_chromaOffset[0] + (uint64_t(y / 2) * m_chromaWidth + x / 2) * 2 + (first ? 0 : 1);
    }
    // Single-channel input has one sample per pixel, and c plays no part.
    default: return pixel;
    }
}

namespace
{

// YUV to RGB, BT.601 limited range (Y 16-235, chroma 16-240), as FFmpeg reads YUV that names no colour
// space, on 16-bit words: coefficients in 1/65536 of a word.
constexpr double KR = 0.299, KB = 0.114, KG = 1.0 - KR - KB;
// Stretches the video range to the full word: luma 235 is the word 60,160, which less 4,096 for
// black is 219 * 256, and the factor takes that to 65,535. Chroma spans 224 levels instead of 219.
constexpr double LUMA_SCALE = 65535.0 / (219.0 * 256.0), CHROMA_SCALE = 65535.0 / (224.0 * 256.0);
// Rounds to nearest on either side of zero, since the cast alone would cut towards zero.
constexpr int64_t Fixed(double value)
{
    return static_cast<int64_t>(value * 65536.0 + (value < 0 ? -0.5 : 0.5));
}
constexpr int64_t Y_FACTOR = Fixed(LUMA_SCALE);
constexpr int64_t V_TO_R = Fixed(2.0 * (1.0 - KR) * CHROMA_SCALE);
// The two green factors are positive and YuvToRgb subtracts them. They follow from solving the
// luma equation for green, hence the division by KG.
constexpr int64_t U_TO_G = Fixed(2.0 * (1.0 - KB) * KB / KG * CHROMA_SCALE);
constexpr int64_t V_TO_G = Fixed(2.0 * (1.0 - KR) * KR / KG * CHROMA_SCALE);
constexpr int64_t U_TO_B = Fixed(2.0 * (1.0 - KB) * CHROMA_SCALE);

// Takes the 1/65536 scale off again, with half a unit added for rounding. Colours that YUV can
// name but RGB cannot show land outside the word range and are held at its ends.
inline unsigned ClampWord(int64_t value)
{
    const int64_t word = (value + 32768) >> 16;
    return static_cast<unsigned>(std::clamp<int64_t>(word, 0, 0xFFFF));
}

// The products need 64 bits: bright luma alone passes the range of a signed 32-bit value. Chroma
// words of 32,768 give cb and cr of 0, so all three outputs are equal and the pixel is grey.
inline void YuvToRgb(unsigned y, unsigned u, unsigned v, unsigned rgb[3])
{
    const int64_t luma = (int64_t(y) - (16 << 8)) * Y_FACTOR;
    const int64_t cb = int64_t(u) - (128 << 8), cr = int64_t(v) - (128 << 8);
    rgb[0] = ClampWord(luma + V_TO_R * cr);
    rgb[1] = ClampWord(luma - U_TO_G * cb - V_TO_G * cr);
    rgb[2] = ClampWord(luma + U_TO_B * cb);
}

}  // namespace

// Every output pixel the mean of each component over its block, YUV then converted: an export path
// (the node's image files), so each sample is read where it lies rather than through per-format kernels.
template <class Store>
void PixelStages::RunColourBlocks(const uint8_t* frame, uint8_t* out, unsigned pixelBytes, Store store)
{
    // half rounds the means to nearest. A 32-bit sum holds a block of full-scale words up to a
    // scale of 256.
    const unsigned s = m_plan.scale, outWidth = m_plan.outWidth, half = s * s / 2;
    const bool yuv = IsYuvInput(m_plan.input);
    uint32_t* sums = m_blockSums.data();
    for (unsigned oy = 0; oy < m_plan.outHeight; ++oy)
    {
        // Only one row of output pixels is summed at a time, three sums per pixel, so the sums are
        // cleared before each.
        std::fill(sums, sums + size_t(outWidth) * 3, 0u);
        for (unsigned k = 0; k < s; ++k)
        {
            const unsigned y = m_plan.top + oy * s + k;
            for (unsigned ox = 0; ox < outWidth; ++ox)
                for (unsigned i = 0; i < s; ++i)
                {
                    const unsigned x = m_plan.left + ox * s + i;
                    // Subsampled chroma is counted once for every pixel it covers. That weights it
                    // by its share of the block even when block edges cut through a chroma group.
                    for (unsigned c = 0; c < 3; ++c)
                        sums[ox * 3 + c] += WordAt(frame, ComponentIndex(c, x, y));
                }
        }
        uint8_t* row = out + size_t(oy) * outWidth * pixelBytes;
        for (unsigned ox = 0; ox < outWidth; ++ox)
        {
            unsigned mean[3], rgb[3];
            for (unsigned c = 0; c < 3; ++c)
                mean[c] = (sums[ox * 3 + c] + half) / (s * s);
            // The conversion follows the averaging, so it runs once per output pixel and not once
            // per source pixel.
            if (yuv)
                YuvToRgb(mean[0], mean[1], mean[2], rgb);
            else
                std::copy(mean, mean + 3, rgb);
            store(row + size_t(ox) * pixelBytes, rgb);
        }
    }
}

// Block means as RGBX bytes, with no white balance. It needs the sums that Configure allocates for
// Rgbx8 work and for packed 4:1:1 input.
void PixelStages::RunRgbx8(const uint8_t* frame, uint8_t* out)
{
    RunColourBlocks(frame, out, 4, [](uint8_t* pixel, const unsigned rgb[3]) {
        // Rounds the full word range onto 0 to 255: 65,535 gives 255 and 32,768 gives 128. The
        // product stays within 32 bits.
        for (unsigned c = 0; c < 3; ++c)
            pixel[c] = static_cast<uint8_t>((rgb[c] * 255u + 32767u) / 65535u);
        pixel[3] = 255;
    });
}

// Writes the 8-bit picture of a raw frame in the plan's layout at the output size, by the method
// for its input kind.
void PixelStages::RunRaw(const uint8_t* frame, uint8_t* picture)
{
    // This has to come before Bytes8: the path reads samples at their own depth, and Configure
    // sets aside no 8-bit frame for it.
    if (m_plan.input == InputKind::PackedYuv411)
        return RunRgbx8(frame, picture);
    // After this, the colour methods below see 8-bit samples whatever the depth was. Mono and
    // Bayer unpack row by row for themselves.
    if (IsColourInput(m_plan.input))
        frame = Bytes8(frame);
    switch (m_plan.input)
    {
    case InputKind::Mono: RunMono(frame, picture); break;
    case InputKind::Bayer: RunBayer(frame, picture); break;
    case InputKind::PackedYuv422: RunPackedYuv(frame, picture); break;
    case InputKind::SemiPlanarYuv: RunSemiPlanar(frame, picture); break;
    case InputKind::PackedYuv444: RunPackedYuv444(frame, picture); break;
    case InputKind::PlanarYuv:
    {
        const PictureGeometry g = GetPictureGeometry(m_plan.layout, m_width, m_height);
        // The frame's planes follow one another without gaps, so each starts where the one before
        // it ends.
        const uint8_t* data[3] = {frame, frame + g.planeBytes[0], frame + g.planeBytes[0] + g.planeBytes[1]};
        const size_t stride[3] = {g.width[0], g.width[1], g.width[2]};
        RunPlanar(data, stride, picture);
        break;
    }
    case InputKind::Rgb:
        RunRgb(frame, size_t(m_width) * m_plan.pixelBytes, m_plan.pixelBytes, m_plan.blueFirst, picture);
        break;
    // Packed 4:1:1 has already returned above, and for the compressed kinds the picture is left
    // untouched here; decoded planes go through RunPlanes.
    case InputKind::PackedYuv411:
    case InputKind::Jpeg:
    case InputKind::Video: break;
    }
}

// Writes grey samples as 16-bit little-endian words aligned to the top bit, two bytes per output
// pixel.
void PixelStages::RunGray16(const uint8_t* frame, uint8_t* out)
{
    const unsigned s = m_plan.scale;
    // A whole frame at scale 1 is one run of samples and needs no sums.
    if (s == 1 && m_plan.regionWidth == m_width && m_plan.regionHeight == m_height)
    {
        UnpackWords(frame, 0, uint64_t(m_width) * m_height,
                    [out](uint64_t i, uint32_t word) { StoreWord(out + 2 * i, word); });
        return;
    }
    // Region and scale: each output word is the mean of its s x s block of words, as RunMono does at 8 bits.
    uint32_t* sums = m_blockSums.data();
    const unsigned width = m_plan.outWidth, columns = width * s, half = s * s / 2;
    for (unsigned oy = 0; oy < m_plan.outHeight; ++oy)
    {
        std::fill(sums, sums + width, 0u);
        for (unsigned k = 0; k < s; ++k)
        {
            const uint64_t first = uint64_t(m_plan.top + oy * s + k) * m_width + m_plan.left;
            // i counts from the region's left edge, so i / s is the output column: at scale 3,
            // samples 0 to 2 go to column 0 and 3 to 5 to column 1.
            UnpackWords(frame, first, columns, [sums, s](uint64_t i, uint32_t word) { sums[i / s] += word; });
        }
        uint8_t* row = out + size_t(oy) * width * 2;
        for (unsigned ox = 0; ox < width; ++ox)
            StoreWord(row + 2 * ox, (sums[ox] + half) / (s * s));
    }
}

// Writes R, G, B and an opaque alpha as 16-bit words, 8 bytes a pixel. Bayer input has three
// routes: cells at scale 1, block means by colour, and bilinear values, while other input goes
// through RunColourBlocks without white balance.
void PixelStages::RunRgba64(const uint8_t* frame, uint8_t* out)
{
    if (m_plan.input != InputKind::Bayer)
    {
        RunColourBlocks(frame, out, 8, [](uint8_t* pixel, const unsigned rgb[3]) {
            for (unsigned c = 0; c < 3; ++c)
                StoreWord(pixel + 2 * c, rgb[c]);
            StoreWord(pixel + 6, 0xFFFF);
        });
        return;
    }
    // The four Bayer format values must be consecutive and in the order of BAYER_PATTERNS for this
    // difference to be a valid index.
    const unsigned order = m_plan.format.PixelFormat - PIXEL_FORMAT_BAYER_RG;
    const Colour* pattern = BAYER_PATTERNS[order];
    // Fixed point with 10 fraction bits: a factor of 1.5 becomes 1536.
    const int redFactor = static_cast<int>(std::lround(m_plan.redFactor * FIXED_ONE));
    const int blueFactor = static_cast<int>(std::lround(m_plan.blueFactor * FIXED_ONE));
    const unsigned width = m_width, height = m_height, s = m_plan.scale, left = m_plan.left;
    const unsigned outWidth = m_plan.outWidth, outHeight = m_plan.outHeight;
    const size_t outRow = size_t(outWidth) * 8;
    uint16_t* rows[3];
    for (unsigned k = 0; k < 3; ++k)
        rows[k] = m_words.data() + size_t(k) * width;
    // Unpacks the whole row and not only the region, so edge neighbours are present and rows can
    // be indexed by frame column.
    const auto unpack = [&](unsigned y, uint16_t* row) {
        UnpackWords(frame, uint64_t(y) * width, width, [row](uint64_t i, uint32_t word) { row[i] = uint16_t(word); });
    };
    uint32_t* sums = m_blockSums.data();
    if (!m_plan.highQualityDebayer && s == 1)
    {
        // No row matches this start value: cell rows are even and UINT_MAX is odd.
        unsigned cellRow = UINT_MAX;
        for (unsigned oy = 0; oy < outHeight; ++oy)
        {
            const unsigned y = m_plan.top + oy;
            uint8_t* row = out + oy * outRow;
            // The match means that the output row just above came from the same cell, so row -
            // outRow lies in the buffer. A region that starts on an odd row has no such partner
            // for its first row and works it out.
            if ((y & ~1u) == cellRow)  // both rows of a cell show its colours
            {
                std::memcpy(row, row - outRow, outRow);
                continue;
            }
            cellRow = y & ~1u;
            unpack(cellRow, rows[0]);
            // The last row of a frame of odd height has no partner below: with height 5, row 5 is
            // mirrored to row 3, which is odd too and holds the right colours.
            unpack(Mirror(static_cast<int>(cellRow) + 1, height), rows[1]);
            DebayerCellRow<Rgba64Pixels>(rows[0], rows[1], order, left, outWidth, width, redFactor, blueFactor, row);
        }
        return;
    }
    if (!m_plan.highQualityDebayer)
    {
        // Each colour averaged over its sites in the block (sum, then count, of red, green, blue).
        for (unsigned oy = 0; oy < outHeight; ++oy)
        {
            // The first three entries of a pixel are sums, the next three are counts.
            std::fill(sums, sums + size_t(outWidth) * 6, 0u);
            for (unsigned k = 0; k < s; ++k)
            {
                const unsigned y = m_plan.top + oy * s + k;
                unpack(y, rows[0]);
                const Colour* rowPattern = pattern + (y & 1) * 2;
                for (unsigned ox = 0; ox < outWidth; ++ox)
                    for (unsigned i = 0; i < s; ++i)
                    {
                        const unsigned x = left + ox * s + i;
                        const Colour c = rowPattern[x & 1];
                        sums[ox * 6 + c] += rows[0][x];
                        // The counts are kept because odd scales share out the sites unevenly: a 3
                        // x 3 block that starts on a red site holds 4 red, 4 green and 1 blue.
                        ++sums[ox * 6 + 3 + c];
                    }
            }
            for (unsigned ox = 0; ox < outWidth; ++ox)
            {
                const uint32_t* block = sums + ox * 6;
                const auto mean = [block](unsigned c) {
                    return block[3 + c] ? (block[c] + block[3 + c] / 2) / block[3 + c] : 0;
                };
                Rgba64Pixels::Store(out + oy * outRow + size_t(ox) * 8, mean(RED), mean(GREEN), mean(BLUE), redFactor,
                                    blueFactor);
            }
        }
        return;
    }
    // High quality: three rows of words turn, each unpacked once, when it first becomes the row below.
    // Blocks average the bilinear values of their pixels; white balance follows the mean.
    unpack(Mirror(static_cast<int>(m_plan.top) - 1, height), rows[0]);
    unpack(m_plan.top, rows[1]);
    const unsigned columns = outWidth * s, half = s * s / 2;
    for (unsigned oy = 0; oy < outHeight; ++oy)
    {
        uint8_t* row = out + oy * outRow;
        if (s > 1)
            std::fill(sums, sums + size_t(outWidth) * 3, 0u);
        for (unsigned k = 0; k < s; ++k)
        {
            const unsigned y = m_plan.top + oy * s + k;
            unpack(Mirror(static_cast<int>(y) + 1, height), rows[2]);
            if (s == 1)
                DebayerBilinearRowFast<Rgba64Pixels>(rows[0], rows[1], rows[2], pattern, y, left, outWidth, width,
                                                     redFactor, blueFactor, row);
            else
            {
                // Factors of FIXED_ONE leave the colours unscaled here. Scaling before the average
                // would hold bright pixels at the limit one by one and shift the mean.
                uint8_t* pixels = m_blockRow.data();
                DebayerBilinearRowFast<Rgba64Pixels>(rows[0], rows[1], rows[2], pattern, y, left, columns, width,
                                                     FIXED_ONE, FIXED_ONE, pixels);
                for (unsigned i = 0; i < columns; ++i)
                    for (unsigned c = 0; c < 3; ++c)
                        sums[(i / s) * 3 + c] += pixels[i * 8 + 2 * c] | unsigned(pixels[i * 8 + 2 * c + 1]) << 8;
            }
            // Moves the pointers and not the samples: here becomes above, below becomes here, and
            // the old row above is the buffer that the next unpack overwrites. Source rows follow
            // on across output rows, so this runs at scale 1 as well.
            std::rotate(rows, rows + 1, rows + 3);
        }
        if (s > 1)
            for (unsigned ox = 0; ox < outWidth; ++ox)
                Rgba64Pixels::Store(row + size_t(ox) * 8, (sums[ox * 3] + half) / (s * s),
                                    (sums[ox * 3 + 1] + half) / (s * s), (sums[ox * 3 + 2] + half) / (s * s), redFactor,
                                    blueFactor);
    }
}

// Calls store(i, word) for count samples from firstSample on, with i counted from 0 and words
// aligned as WordAt gives them. It differs from repeated WordAt calls in choosing the layout once
// and carrying the bit position along.
template <class Store>
void PixelStages::UnpackWords(const uint8_t* frame, uint64_t firstSample, uint64_t count, Store store) const
{
    const unsigned bits = m_plan.sampleBits;
    const unsigned shift = 16 - bits;
    const uint32_t largest = (1u << bits) - 1;
    if (m_plan.containerBits == 16)
    {
        // Words may carry more than the significant bits: a sample beyond them is held at the largest.
        const uint8_t* in = frame + 2 * firstSample;
        for (uint64_t i = 0; i < count; ++i)
            store(i, std::min<uint32_t>(in[2 * i] | uint32_t(in[2 * i + 1]) << 8, largest) << shift);
        return;
    }
    if (m_plan.containerBits == 32)
    {
        for (uint64_t i = 0; i < count; ++i)
            store(i, WordAt(frame, firstSample + i));
        return;
    }
    // The packed layout is one little-endian bit stream over the whole frame.
    const uint64_t frameBytes = m_plan.inputBytes;
    // sampleBits is also the distance between samples here, so for packed and 8-bit frames it has
    // to equal the container's width.
    uint64_t bit = firstSample * bits;
    for (uint64_t i = 0; i < count; ++i, bit += bits)
    {
        const uint64_t byte = bit >> 3;
        uint32_t word = frame[byte];
        // A sample of up to 16 bits that starts at bit 7 at the latest ends within three bytes.
        // The checks matter for the last samples, where the following bytes may lie outside the
        // frame.
        if (byte + 1 < frameBytes)
            word |= uint32_t(frame[byte + 1]) << 8;
        if (byte + 2 < frameBytes)
            word |= uint32_t(frame[byte + 2]) << 16;
        store(i, ((word >> (bit & 7)) & largest) << shift);
    }
}

// Counterpart of RunRaw for planes that have already been decoded: they come with their own
// strides, in the plan's picture layout at the frame's size.
void PixelStages::RunPlanes(const SourcePlanes& source, uint8_t* picture)
{
    if (m_plan.layout == PictureLayout::Gray)
    {
        static const int map[1] = {0};
        BoxScalePixels(source.data[0], source.stride[0], m_width, m_height, m_plan.left, m_plan.top, m_plan.scale,
                       m_plan.scale, 1, picture, m_plan.outWidth, m_plan.outWidth, m_plan.outHeight, 1, map);
    }
    else if (m_plan.layout == PictureLayout::Rgbx)
        RunRgb(source.data[0], source.stride[0], 4, false, picture);
    else
    {
        RunPlanar(source.data, source.stride, picture);
        // The levels are changed after scaling and in place, so only the samples of the output are
        // touched, not those of the larger source.
        if (!source.fullRange)
            return;
        // Pictures of full range (a recording whose encoder wrote it) join the plugin's video range.
        const PictureGeometry g = GetPictureGeometry(m_plan.layout, m_plan.outWidth, m_plan.outHeight);
        // Luma and chroma have different ranges and so separate tables; the two chroma planes lie
        // next to each other and are mapped in one call.
        MapLevels(g_fullToVideoRange.luma, picture, picture, g.planeBytes[0]);
        MapLevels(g_fullToVideoRange.chroma, picture + g.planeBytes[0], picture + g.planeBytes[0],
                  g.planeBytes[1] + g.planeBytes[2]);
    }
}

void PixelStages::RunMono(const uint8_t* frame, uint8_t* picture)
{
    static const int map[1] = {0};
    const unsigned s = m_plan.scale;
    if (m_plan.containerBits == 8)
    {
        BoxScalePixels(frame, m_width, m_width, m_height, m_plan.left, m_plan.top, s, s, 1, picture, m_plan.outWidth,
                       m_plan.outWidth, m_plan.outHeight, 1, map);
        return;
    }
    // Deep samples: unpack the block's rows one output row at a time, then average them.
    for (unsigned y = 0; y < m_plan.outHeight; ++y)
    {
        // The block's rows go to slots 0 to s - 1, which lie one after another in m_rows and so
        // form a small image s rows high.
        for (unsigned k = 0; k < s; ++k)
            SampleRow(frame, m_plan.top + y * s + k, k);
        // The small image begins at the block's first row, hence a top of 0 and a height of s. The
        // left edge stays in frame columns, because the slots keep them.
        BoxScalePixels(m_rows.data(), m_width, m_width, s, m_plan.left, 0, s, s, 1,
                       picture + size_t(y) * m_plan.outWidth, m_plan.outWidth, m_plan.outWidth, 1, 1, map);
    }
}

// De-Bayers to RGBX, one output row at a time. It gathers the 8-bit rows that the output row
// depends on, then picks a kernel: cells or bilinear at scale 1, the fast sums for even blocks in
// low quality, and a loop over the block's sites for the rest.
void PixelStages::RunBayer(const uint8_t* frame, uint8_t* picture)
{
    const Colour* pattern = BAYER_PATTERNS[m_plan.format.PixelFormat - PIXEL_FORMAT_BAYER_RG];
    const unsigned s = m_plan.scale;
    const bool high = m_plan.highQualityDebayer;
    const int redFactor = static_cast<int>(std::lround(m_plan.redFactor * FIXED_ONE));
    const int blueFactor = static_cast<int>(std::lround(m_plan.blueFactor * FIXED_ONE));
    const unsigned width = m_width, height = m_height;
    auto colourAt = [pattern](unsigned x, unsigned y) { return pattern[(y & 1) * 2 + (x & 1)]; };

    for (unsigned oy = 0; oy < m_plan.outHeight; ++oy)
    {
        const unsigned y0 = m_plan.top + oy * s;
        // Rows of the block (low quality at scale 1: the 2x2 cell), with one more above and below for
        // bilinear interpolation; rows outside the frame are mirrored.
        int firstRow, rowCount;
        if (high)
        {
            // Signed, because the row above the frame's first is -1 until Mirror turns it into 1.
            firstRow = static_cast<int>(y0) - 1;
            rowCount = static_cast<int>(s) + 2;
        }
        else if (s == 1)
        {
            // A region may start on an odd row, so the cell's even row can lie one above it.
            firstRow = static_cast<int>(y0 & ~1u);
            rowCount = 2;
        }
        else
        {
            firstRow = static_cast<int>(y0);
            rowCount = static_cast<int>(s);
        }
        // rowCount is at most s + 2, the number of slots that Configure set up. Each row keeps its
        // own slot, so the pointers stay valid together.
        for (int k = 0; k < rowCount; ++k)
            m_rowPointers[k] = SampleRow(frame, Mirror(firstRow + k, height), static_cast<unsigned>(k));
        const uint8_t* const* rows = m_rowPointers.data();

        uint8_t* out = picture + size_t(oy) * m_plan.outWidth * 4;
        if (s == 1)
        {
            if (high)
                DebayerBilinearRowFast<RgbxPixels>(rows[0], rows[1], rows[2], pattern, y0, m_plan.left, m_plan.outWidth,
                                                   width, redFactor, blueFactor, out);
            else
                DebayerCellRow<RgbxPixels>(rows[0], rows[1], m_plan.format.PixelFormat - PIXEL_FORMAT_BAYER_RG,
                                           m_plan.left, m_plan.outWidth, width, redFactor, blueFactor, out);
            continue;
        }
        // Even blocks hold fixed shares of the colours wherever they start; odd ones do not and
        // need the counts below.
        if (!high && s % 2 == 0)
        {
            DebayerEvenBlocksRow(rows, pattern, y0, m_plan.left, s, m_plan.outWidth, redFactor, blueFactor, out);
            continue;
        }
        // Blocks: every colour averaged over the block (bilinear values in high quality).
        for (unsigned ox = 0; ox < m_plan.outWidth; ++ox, out += 4)
        {
            const unsigned x0 = m_plan.left + ox * s;
            unsigned sum[3] = {0, 0, 0}, count[3] = {0, 0, 0};
            if (!high)
            {
                for (int k = 0; k < rowCount; ++k)
                {
                    // Bayer colour goes by the row really read, so the index is mirrored just as
                    // it was when the rows were fetched.
                    const unsigned y = Mirror(firstRow + k, height);
                    for (unsigned i = 0; i < s; ++i)
                    {
                        const unsigned x = x0 + i;
                        const Colour c = colourAt(x, y);
                        sum[c] += rows[k][x];
                        ++count[c];
                    }
                }
            }
            else
            {
                // rows[0] is the row above the block, so the block's own rows are 1 to s, and row
                // k of the list is frame row y0 + k - 1.
                for (unsigned k = 1; k <= s; ++k)
                {
                    const uint8_t* above = rows[k - 1];
                    const uint8_t* here = rows[k];
                    const uint8_t* below = rows[k + 1];
                    const unsigned y = y0 + k - 1;
                    for (unsigned i = 0; i < s; ++i)
                    {
                        const unsigned x = x0 + i;
                        unsigned rgb[3];
                        BilinearRgb(above, here, below, pattern, x, y, width, rgb);
                        for (unsigned ch = 0; ch < 3; ++ch)
                        {
                            sum[ch] += rgb[ch];
                            ++count[ch];
                        }
                    }
                }
            }
            // White balance is applied to the mean, so bright samples are held at 255 only after
            // averaging.
            StoreRgbx(out, count[RED] ? Average(sum[RED], count[RED]) : 0,
                      count[GREEN] ? Average(sum[GREEN], count[GREEN]) : 0,
                      count[BLUE] ? Average(sum[BLUE], count[BLUE]) : 0, redFactor, blueFactor);
        }
    }
}

// Splits packed 4:2:2 into three planes with three passes over the same bytes, each picking one
// component. The output keeps chroma at half width and full height.
void PixelStages::RunPackedYuv(const uint8_t* frame, uint8_t* picture)
{
    // Y0 U Y1 V: a pixel is 2 bytes (luma at 0), a pair 4 bytes (U at 1, V at 3); U Y0 V Y1 has luma at
    // 1, U at 0 and V at 2.
    const bool chromaFirst = m_plan.chromaFirst;
    const int lumaMap[1] = {chromaFirst ? 1 : 0}, uMap[1] = {chromaFirst ? 0 : 1}, vMap[1] = {chromaFirst ? 2 : 3};
    const unsigned s = m_plan.scale;
    const size_t stride = size_t(m_width) * 2;
    const PictureGeometry g = GetPictureGeometry(PictureLayout::Yuv422P, m_plan.outWidth, m_plan.outHeight);
    uint8_t* u = picture + g.planeBytes[0];
    uint8_t* v = u + g.planeBytes[1];
    BoxScalePixels(frame, stride, m_width, m_height, m_plan.left, m_plan.top, s, s, 2, picture, g.width[0], g.width[0],
                   g.height[0], 1, lumaMap);
    // For chroma, a pair of pixels counts as one pixel of 4 channels, so the source is half as
    // wide and the left edge is halved. The stride in bytes stays the same.
    BoxScalePixels(frame, stride, m_width / 2, m_height, m_plan.left / 2, m_plan.top, s, s, 4, u, g.width[1],
                   g.width[1], g.height[1], 1, uMap);
    BoxScalePixels(frame, stride, m_width / 2, m_height, m_plan.left / 2, m_plan.top, s, s, 4, v, g.width[2],
                   g.width[2], g.height[2], 1, vMap);
}

// As in RunPackedYuv, one pass per component, but each pixel has its own U and V, so all three
// planes have the output's full size and the same region.
void PixelStages::RunPackedYuv444(const uint8_t* frame, uint8_t* picture)
{
    // U Y V: a pixel is 3 bytes.
    static const int lumaMap[1] = {1}, uMap[1] = {0}, vMap[1] = {2};
    const unsigned s = m_plan.scale;
    const size_t stride = size_t(m_width) * 3;
    const PictureGeometry g = GetPictureGeometry(PictureLayout::Yuv444P, m_plan.outWidth, m_plan.outHeight);
    uint8_t* planes[3] = {picture, picture + g.planeBytes[0], picture + g.planeBytes[0] + g.planeBytes[1]};
    const int* maps[3] = {lumaMap, uMap, vMap};
    for (unsigned p = 0; p < 3; ++p)
        BoxScalePixels(frame, stride, m_width, m_height, m_plan.left, m_plan.top, s, s, 3, planes[p], g.width[p],
                       g.width[p], g.height[p], 1, maps[p]);
}

// Separates the interleaved chroma into a U and a V plane. Averaging s x s chroma pairs covers 2s
// x 2s pixels, which is what one chroma sample of the scaled 4:2:0 picture stands for.
void PixelStages::RunSemiPlanar(const uint8_t* frame, uint8_t* picture)
{
    // The luma plane, then pairs of chroma samples at half width and height (U first in NV12).
    static const int lumaMap[1] = {0}, firstMap[1] = {0}, secondMap[1] = {1};
    const unsigned s = m_plan.scale;
    const PictureGeometry g = GetPictureGeometry(PictureLayout::Yuv420P, m_plan.outWidth, m_plan.outHeight);
    uint8_t* u = picture + g.planeBytes[0];
    uint8_t* v = u + g.planeBytes[1];
    const uint8_t* chroma = frame + m_chromaOffset[0];
    // Rounded up, since an odd last luma row has a chroma row of its own: 5 luma rows go with 3
    // chroma rows.
    const unsigned chromaHeight = (m_height + 1) / 2;
    const size_t chromaStride = size_t(m_chromaWidth) * 2;
    BoxScalePixels(frame, m_width, m_width, m_height, m_plan.left, m_plan.top, s, s, 1, picture, g.width[0], g.width[0],
                   g.height[0], 1, lumaMap);
    // The two passes read the same pairs; swapping the maps is all that NV21 needs to come out as
    // U, then V.
    const int* uMap = m_plan.chromaFirst ? secondMap : firstMap;
    const int* vMap = m_plan.chromaFirst ? firstMap : secondMap;
    BoxScalePixels(chroma, chromaStride, m_chromaWidth, chromaHeight, m_plan.left / 2, m_plan.top / 2, s, s, 2, u,
                   g.width[1], g.width[1], g.height[1], 1, uMap);
    BoxScalePixels(chroma, chromaStride, m_chromaWidth, chromaHeight, m_plan.left / 2, m_plan.top / 2, s, s, 2, v,
                   g.width[2], g.width[2], g.height[2], 1, vMap);
}

// Scales three separate planes, each at its own resolution, into a picture without padding. The
// strides are the caller's, so planes from a decoder may have padded rows.
void PixelStages::RunPlanar(const uint8_t* const data[3], const size_t stride[3], uint8_t* picture)
{
    static const int map[1] = {0};
    const PictureGeometry source = GetPictureGeometry(m_plan.layout, m_width, m_height);
    const PictureGeometry out = GetPictureGeometry(m_plan.layout, m_plan.outWidth, m_plan.outHeight);
    uint8_t* plane = picture;
    for (unsigned p = 0; p < 3; ++p)
    {
        // 1 where the plane is subsampled: 4:2:0 has both shifts for chroma, 4:2:2 only the one
        // across, and 4:4:4 none. The region's corner is moved onto the plane's grid with them.
        const unsigned shiftX = source.width[p] < m_width ? 1 : 0;
        const unsigned shiftY = source.height[p] < m_height ? 1 : 0;
        BoxScalePixels(data[p], stride[p], source.width[p], source.height[p], m_plan.left >> shiftX,
                       m_plan.top >> shiftY, m_plan.scale, m_plan.scale, 1, plane, out.width[p], out.width[p],
                       out.height[p], 1, map);
        plane += out.planeBytes[p];
    }
}

// Brings 3- or 4-byte pixels to RGBX. The -1 in the maps writes 255 to the fourth byte, whatever
// the input holds there.
void PixelStages::RunRgb(const uint8_t* data, size_t stride, unsigned pixelBytes, bool blueFirst, uint8_t* picture)
{
    static const int rgbMap[4] = {0, 1, 2, -1}, bgrMap[4] = {2, 1, 0, -1};
    const int* map = blueFirst ? bgrMap : rgbMap;
    BoxScalePixels(data, stride, m_width, m_height, m_plan.left, m_plan.top, m_plan.scale, m_plan.scale, pixelBytes,
                   picture, size_t(m_plan.outWidth) * 4, m_plan.outWidth, m_plan.outHeight, 4, map);
}

// Describes a picture without padding as plane pointers and strides. The pointers lead into
// picture, nothing is copied, and planes the layout lacks keep the zero values they start with.
PicturePlanes PlanesOfPicture(PictureLayout layout, const uint8_t* picture, unsigned width, unsigned height)
{
    const PictureGeometry g = GetPictureGeometry(layout, width, height);
    PicturePlanes planes{};
    planes.pixelBytes = g.bytesPerPixel;
    const uint8_t* plane = picture;
    for (unsigned p = 0; p < g.planes; ++p)
    {
        planes.data[p] = plane;
        // Only the first plane can have more than one byte per pixel; chroma planes have one.
        planes.stride[p] = size_t(g.width[p]) * (p == 0 ? g.bytesPerPixel : 1);
        plane += g.planeBytes[p];
    }
    return planes;
}

// Tells whether the cropped frame can serve as the picture with no scaling or rearranging. Deep
// RGB and planar frames count too, because PictureInFrame has Bytes8 narrow them first, while deep
// Mono has no such whole-frame buffer.
bool PixelStages::FrameIsPicture() const
{
    return m_plan.scale == 1 && ((m_plan.input == InputKind::Mono && m_plan.containerBits == 8) ||
                                 m_plan.input == InputKind::Rgb || m_plan.input == InputKind::PlanarYuv);
}

// The four values are combined so that one test of the low bit finds any odd one. Even corners put
// each Bayer cell on exactly one 2 x 2 block of the output, and even sizes leave no half block.
bool PixelStages::BayerGoesToYuv420() const
{
    return m_plan.input == InputKind::Bayer && !m_plan.highQualityDebayer && m_plan.scale == 1 &&
           m_plan.containerBits == 8 && ((m_plan.left | m_plan.top | m_plan.outWidth | m_plan.outHeight) & 1) == 0;
}

// Points planes at the region inside the frame, which saves the copy that RunRaw would make. The
// planes live as long as the frame, or until the next Bytes8 call when the samples had to be
// narrowed.
bool PixelStages::PictureInFrame(const uint8_t* frame, PicturePlanes* planes)
{
    if (!FrameIsPicture())
        return false;
    if (IsColourInput(m_plan.input))
        frame = Bytes8(frame);
    *planes = PicturePlanes{};
    switch (m_plan.input)
    {
    case InputKind::Mono:
        if (m_plan.containerBits != 8)
            return false;
        planes->pixelBytes = 1;
        break;
    case InputKind::Rgb:
        planes->pixelBytes = m_plan.pixelBytes;
        planes->blueFirst = m_plan.blueFirst;
        break;
    case InputKind::PlanarYuv:
    {
        const PicturePlanes whole = PlanesOfPicture(m_plan.layout, frame, m_width, m_height);
        const PictureGeometry g = GetPictureGeometry(m_plan.layout, m_width, m_height);
        for (unsigned p = 0; p < 3; ++p)
        {
            const unsigned shiftX = g.width[p] < m_width ? 1 : 0;
            const unsigned shiftY = g.height[p] < m_height ? 1 : 0;
            // Cropping is only a shift of the start, by the region's corner on the plane's own
            // grid; the stride still spans the whole frame row.
            planes->data[p] = whole.data[p] + size_t(m_plan.top >> shiftY) * whole.stride[p] + (m_plan.left >> shiftX);
            planes->stride[p] = whole.stride[p];
        }
        planes->pixelBytes = 1;
        return true;
    }
    default: return false;
    }
    // Single-plane formats share this step: the stride covers the full frame width, and the start
    // moves down top rows and right left pixels.
    planes->stride[0] = size_t(m_width) * planes->pixelBytes;
    planes->data[0] = frame + size_t(m_plan.top) * planes->stride[0] + size_t(m_plan.left) * planes->pixelBytes;
    return true;
}

// Goes from 8-bit Bayer straight to 4:2:0, with no RGBX picture in between. Returns false and
// writes nothing when the plan does not allow it, so the caller has to take the usual route.
bool PixelStages::RunBayerToYuv420(const uint8_t* frame, const Yuv420Planes& out)
{
    if (!BayerGoesToYuv420())
        return false;
    // Every 2 x 2 block of the output is one Bayer cell: four equal pixels, one chroma sample.
    const Colour* pattern = BAYER_PATTERNS[m_plan.format.PixelFormat - PIXEL_FORMAT_BAYER_RG];
    // Finds where the cell keeps each colour, as an index from 0 to 3. Every pattern has exactly
    // two greens, so green[] is filled and never passed.
    unsigned red = 0, blue = 0, green[2] = {0, 0}, greens = 0;
    for (unsigned i = 0; i < 4; ++i)
    {
        if (pattern[i] == RED)
            red = i;
        else if (pattern[i] == BLUE)
            blue = i;
        else
            green[greens++] = i;
    }
    const int redFactor = static_cast<int>(std::lround(m_plan.redFactor * FIXED_ONE));
    const int blueFactor = static_cast<int>(std::lround(m_plan.blueFactor * FIXED_ONE));
    for (unsigned cy = 0; cy < m_plan.outHeight / 2; ++cy)
    {
        const uint8_t* rows[2] = {frame + size_t(m_plan.top + 2 * cy) * m_width + m_plan.left, nullptr};
        rows[1] = rows[0] + m_width;
        uint8_t* luma = out.data[0] + size_t(2 * cy) * out.stride[0];
        uint8_t* u = out.data[1] + size_t(cy) * out.stride[1];
        uint8_t* v = out.data[2] + size_t(cy) * out.stride[2];
        for (unsigned cx = 0; cx < m_plan.outWidth / 2; ++cx)
        {
            const unsigned x = 2 * cx;
            // Bit 1 of the index picks the row and bit 0 the column within the cell at x.
            const auto site = [&](unsigned i) { return unsigned(rows[i >> 1][x + (i & 1)]); };
            const unsigned r = redFactor == FIXED_ONE ? site(red) : Scaled(site(red), redFactor);
            const unsigned g = (site(green[0]) + site(green[1]) + 1) / 2;
            const unsigned b = blueFactor == FIXED_ONE ? site(blue) : Scaled(site(blue), blueFactor);
            const uint8_t y = VideoLuma(r, g, b);
            // Low-quality de-Bayering gives the whole cell one colour, so a single luma value goes
            // to two pixels in each of two rows.
            luma[x] = luma[x + 1] = luma[out.stride[0] + x] = luma[out.stride[0] + x + 1] = y;
            // VideoChroma4 takes sums over four pixels, as PictureToYuv420 passes them; with four
            // equal pixels the sum is four times the value.
            VideoChroma4(4 * int(r), 4 * int(g), 4 * int(b), &u[cx], &v[cx]);
        }
    }
    return true;
}

// Converts a picture in any of the layouts to 4:2:0 planes with their own strides. Grey and RGB
// input also goes from full to video range here; YUV input keeps its levels.
void PictureToYuv420(PictureLayout layout, const PicturePlanes& picture, unsigned width, unsigned height,
                     const Yuv420Planes& out)
{
    // These halves round down, so in a picture of odd size the last column or row gets luma but no
    // chroma of its own.
    const unsigned chromaWidth = width / 2, chromaHeight = height / 2;
    switch (layout)
    {
    case PictureLayout::Gray:
        for (unsigned y = 0; y < height; ++y)
            MapLevels(g_fullToVideoRange.luma, picture.data[0] + y * picture.stride[0], out.data[0] + y * out.stride[0],
                      width);
        for (unsigned y = 0; y < chromaHeight; ++y)
        {
            // 128 is the neutral chroma value, so the picture has no colour.
            std::memset(out.data[1] + y * out.stride[1], 128, chromaWidth);
            std::memset(out.data[2] + y * out.stride[2], 128, chromaWidth);
        }
        return;
    case PictureLayout::Rgbx:
    {
        const unsigned step = picture.pixelBytes;
        // Red and blue are at 0 and 2 or the other way round, so b = 2 - r serves both orders, and
        // green is at 1 in each.
        const unsigned r = picture.blueFirst ? 2 : 0, b = 2 - r;
        for (unsigned y = 0; y < height; ++y)
        {
            const uint8_t* in = picture.data[0] + y * picture.stride[0];
            uint8_t* luma = out.data[0] + y * out.stride[0];
            for (unsigned x = 0; x < width; ++x, in += step)
                luma[x] = VideoLuma(in[r], in[1], in[b]);
        }
        for (unsigned y = 0; y < chromaHeight; ++y)
        {
            // Chroma row y covers picture rows 2y and 2y + 1; bottom is the second of them.
            const uint8_t* top = picture.data[0] + size_t(2 * y) * picture.stride[0];
            const uint8_t* bottom = top + picture.stride[0];
            uint8_t* cb = out.data[1] + y * out.stride[1];
            uint8_t* cr = out.data[2] + y * out.stride[2];
            for (unsigned x = 0; x < chromaWidth; ++x)
            {
                const uint8_t* p = top + 2 * step * x;
                const uint8_t* q = bottom + 2 * step * x;
                // Passes the sums of each 2 x 2 block, up to 4 * 255 = 1020, without dividing
                // first, so no rounding is added before the conversion.
                VideoChroma4(p[r] + p[step + r] + q[r] + q[step + r], p[1] + p[step + 1] + q[1] + q[step + 1],
                             p[b] + p[step + b] + q[b] + q[step + b], &cb[x], &cr[x]);
            }
        }
        return;
    }
    case PictureLayout::Yuv420P:
    case PictureLayout::Yuv422P:
    case PictureLayout::Yuv444P:
    {
        const PictureGeometry g = GetPictureGeometry(layout, width, height);
        static const int map[1] = {0};
        // Blocks of one sample make this a copy of the luma plane that allows for different
        // strides.
        BoxScalePixels(picture.data[0], picture.stride[0], width, height, 0, 0, 1, 1, 1, out.data[0], out.stride[0],
                       width, height, 1, map);
        // Chroma is averaged only in the directions where it is still at full resolution: 2 x 2
        // for 4:4:4, 1 x 2 for 4:2:2, and 1 x 1, a copy, for 4:2:0. The 1 x 2 blocks are not
        // square, so BoxScalePixels takes its general loop for them.
        const unsigned blockX = g.width[1] == width ? 2 : 1;
        const unsigned blockY = g.height[1] == height ? 2 : 1;
        for (unsigned p = 1; p < 3; ++p)
            BoxScalePixels(picture.data[p], picture.stride[p], g.width[p], g.height[p], 0, 0, blockX, blockY, 1,
                           out.data[p], out.stride[p], chromaWidth, chromaHeight, 1, map);
        return;
    }
    }
}
