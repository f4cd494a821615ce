// EmulatorCamera: the bitmap, the serial number derived from it, the prepared image and glyphs in
// the camera's pixel format, and the overlays drawn into the frames.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "Common/crc.h"
#include "EmulatorCamera.h"
#include "EmulatorGlyphs.h"
#include "EmulatorParameters.h"
#include "EmulatorTimecode.h"
#include "PackedSampleWriter.h"
#include "PixelFormat.h"

namespace
{

// The 14-byte file header plus the 40-byte info header. The last field read from it, the
// compression at offset 30, ends at byte 34.
constexpr size_t BMP_HEADER_SIZE = 54;
// With both sides held to this limit, the row and size products in LoadBitmapImage stay far below
// the 64-bit range.
constexpr int64_t BMP_MAX_DIMENSION = 65535;

// Assembles the value byte by byte, lowest first, so neither the host's byte order nor the
// alignment of a header field matters. The bytes 36 00 00 00 (hex) give 54.
uint32_t ReadU32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// Lets unique_ptr close the file on each of the many early returns of LoadBitmapImage. unique_ptr
// skips the deleter for a null pointer, so fclose is not reached when fopen fails.
struct FileCloser
{
    void operator()(FILE* file) const { std::fclose(file); }
};

inline int Blue(uint32_t pixel)
{
    return int(pixel & 0xFF);
}
inline int Green(uint32_t pixel)
{
    return int((pixel >> 8) & 0xFF);
}
inline int Red(uint32_t pixel)
{
    return int((pixel >> 16) & 0xFF);
}
// Nothing is masked here: each channel must already be 0 to 255, or it spills into its neighbour.
// A green of 256 would set the lowest bit of red.
inline uint32_t MakePixel(int r, int g, int b)
{
    return uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16;
}

inline uint8_t Clamp(int value)
{
    return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// ITU-R BT.601, video range (luma 16 to 235, chroma 16 to 240, 128 for grey).
inline uint8_t Luma(uint32_t p)
{
    // Fixed point with 8 fractional bits; the added 128 rounds to nearest. White gives (220 * 255
    // + 128) >> 8 = 219, plus 16 = 235, and black gives 16.
    return Clamp(((66 * Red(p) + 129 * Green(p) + 25 * Blue(p) + 128) >> 8) + 16);
}
// The three weights add up to 0, so any grey leaves only the rounding term, which shifts to 0, and
// the result is 128. Pure blue gives (112 * 255 + 128) >> 8 = 112, plus 128 = 240. ChromaRed works
// the same way.
inline uint8_t ChromaBlue(uint32_t p)
{
    return Clamp(((-38 * Red(p) - 74 * Green(p) + 112 * Blue(p) + 128) >> 8) + 128);
}
inline uint8_t ChromaRed(uint32_t p)
{
    return Clamp(((112 * Red(p) - 94 * Green(p) - 18 * Blue(p) + 128) >> 8) + 128);
}

// Picks the one channel that a sensor with this colour filter would record at (x, y). For RG,
// (0,0) is red, (1,0) and (0,1) are green and (1,1) is blue; for GB, (0,0) is green, (1,0) blue
// and (0,1) red.
uint8_t BayerSample(uint32_t format, uint32_t x, uint32_t y, uint32_t p)
{
    // Green sits where x + y is odd for RG and BG, where it is even for GR and GB.
    const bool greenOnOdd = format == PIXEL_FORMAT_BAYER_RG || format == PIXEL_FORMAT_BAYER_BG;
    if ((((x + y) & 1) != 0) == greenOnOdd)
        return static_cast<uint8_t>(Green(p));
    const bool redOnEvenRows = format == PIXEL_FORMAT_BAYER_RG || format == PIXEL_FORMAT_BAYER_GR;
    return static_cast<uint8_t>(((y & 1) == 0) == redOnEvenRows ? Red(p) : Blue(p));
}

bool IsPlanarYuv(uint32_t format)
{
    return format == PIXEL_FORMAT_YUV420P || format == PIXEL_FORMAT_YUV422P || format == PIXEL_FORMAT_YUV444P;
}

}  // namespace

// Replaces the loaded image with an uncompressed 24 or 32 bit bitmap, stored top row first as
// 0x00RRGGBB words. Width and height stay 0 until the last row has been read, so after an empty
// path or a failure WorkPixel yields black everywhere. ComputeSerialNumber and PrepareImage work
// from what this leaves behind.
void EmulatorCamera::LoadBitmapImage(const char* path)
{
    m_image.clear();
    m_image.shrink_to_fit();
    m_imageWidth = 0;
    m_imageHeight = 0;
    if (!path || !*path)
        return;

    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file)
    {
        Log(LOG_LEVEL_ERROR, "CameraEmulator, Camera %u: Can't open image '%s'", m_globalId, path);
        return;
    }
    // Also gives back the pixel memory, which may be partly filled when a row fails to read.
    const auto cannotRead = [&] {
        Log(LOG_LEVEL_ERROR, "CameraEmulator, Camera %u: Can't read image '%s'", m_globalId, path);
        m_image.clear();
        m_image.shrink_to_fit();
    };
    uint8_t header[BMP_HEADER_SIZE];
    if (std::fread(header, 1, sizeof(header), file.get()) != sizeof(header))
        return cannotRead();
    if (fseeko(file.get(), 0, SEEK_END) != 0)
        return cannotRead();
    const int64_t fileSize = ftello(file.get());
    if (fileSize < 0)
        return cannotRead();

    const uint64_t dataOffset = ReadU32(header + 10);
    // Width and height are signed in the file. Going through int32_t before widening keeps a
    // negative height negative, which marks a file stored top row first.
    const int64_t width = int32_t(ReadU32(header + 18));
    const int64_t height = int32_t(ReadU32(header + 22));
    const unsigned bitsPerPixel = unsigned(header[28]) | unsigned(header[29]) << 8;
    const uint32_t compression = ReadU32(header + 30);
    // Negated in 64 bits, so even the smallest 32-bit height has a valid absolute value, which the
    // range test then refuses.
    const int64_t rows = height < 0 ? -height : height;
    if (compression != 0 || (bitsPerPixel != 24 && bitsPerPixel != 32) || width <= 0 || width > BMP_MAX_DIMENSION ||
        rows == 0 || rows > BMP_MAX_DIMENSION)
    {
        Log(LOG_LEVEL_ERROR, "CameraEmulator, Camera %u: Unsupported image format '%s'", m_globalId, path);
        return;
    }
    const uint64_t bytesPerPixel = bitsPerPixel / 8;
    // Rows in the file are padded to a multiple of 4 bytes. Five pixels of 24 bits take 15 bytes
    // and are stored in 16; 32-bit rows need no padding.
    const uint64_t rowLength = (uint64_t(width) * bytesPerPixel + 3) & ~uint64_t(3);
    // Every row the header promises must be in the file.
    if (dataOffset + rowLength * uint64_t(rows) > uint64_t(fileSize))
        return cannotRead();

    std::vector<uint8_t> row;
    try
    {
        row.resize(rowLength);
        m_image.resize(uint64_t(width) * uint64_t(rows));
    }
    catch (const std::bad_alloc&)
    {
        return cannotRead();
    }
    if (fseeko(file.get(), off_t(dataOffset), SEEK_SET) != 0)
        return cannotRead();
    // The file is read in its own row order and each row is placed by y. With 3 rows and a
    // positive height, the first row read goes to y = 2 and the last to y = 0.
    for (int64_t r = 0; r < rows; ++r)
    {
        if (std::fread(row.data(), 1, rowLength, file.get()) != rowLength)
            return cannotRead();
        // Positive height: the file holds the bottom row first.
        const int64_t y = height > 0 ? rows - 1 - r : r;
        uint32_t* out = m_image.data() + uint64_t(y) * uint64_t(width);
        const uint8_t* in = row.data();
        // The file holds blue, green, red. The fourth byte of a 32-bit pixel is stepped over and
        // left out, so the top byte of a stored word is 0.
        for (int64_t x = 0; x < width; ++x, in += bytesPerPixel)
            out[x] = uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16;
    }
    m_imageWidth = static_cast<uint32_t>(width);
    m_imageHeight = static_cast<uint32_t>(rows);
}

// Derives the serial number from the pixels, so the same picture gives the same number whatever
// its file name. It has to run after LoadBitmapImage; without an image the loop is skipped and the
// text is 00000000.
void EmulatorCamera::ComputeSerialNumber()
{
    uint32_t crc = 0;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(m_image.data());
    uint64_t left = uint64_t(m_image.size()) * sizeof(uint32_t);
    // The pixels are little-endian 32-bit words in memory, top row first, as the checksum wants them.
    constexpr uint64_t CHUNK = 1u << 30;
    // The length handed to crc32 is 32 bits wide, while the largest image accepted, 65535 x 65535
    // pixels, takes about 17.2 billion bytes. It is therefore fed in at most 16 pieces, with the
    // checksum carried from one to the next.
    while (left > 0)
    {
        const uint32_t length = static_cast<uint32_t>(left < CHUNK ? left : CHUNK);
        crc = crc32(crc, bytes, length);
        bytes += length;
        left -= length;
    }
    // Printed in decimal and padded to at least 8 digits; a large checksum takes up to 10.
    snprintf(m_parameters[EP_SERIAL].description, sizeof(m_parameters[EP_SERIAL].description), "%08u", crc);
}

// Maps a frame position to the image placed at the given offset. Positions outside the image give
// 0, which is black, so callers may ask for any coordinate, including ones beyond the frame.
uint32_t EmulatorCamera::WorkPixel(int64_t x, int64_t y, int64_t offsetX, int64_t offsetY) const
{
    const int64_t ix = x - offsetX;
    const int64_t iy = y - offsetY;
    if (ix < 0 || iy < 0 || ix >= int64_t(m_imageWidth) || iy >= int64_t(m_imageHeight))
        return 0;
    return m_image[uint64_t(iy) * m_imageWidth + uint64_t(ix)];
}

// Converts the loaded image once into the camera's pixel format, sample size and frame size, then
// has the glyphs made to match. It depends on m_geometry and the image, so it must run again when
// either changes.
void EmulatorCamera::PrepareImage()
{
    const PoolGeometry& g = m_geometry;
    // Cleared first, so that an early return cannot leave flags that describe the previous
    // geometry.
    m_hasPrepared = false;
    m_hasGlyphs = false;
    try
    {
        m_prepared.assign(g.frameSize, 0);
    }
    catch (const std::bad_alloc&)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Cannot allocate the prepared image (%u bytes)", m_globalId, g.frameSize);
        m_prepared.clear();
        m_prepared.shrink_to_fit();
        return;
    }
    m_hasPrepared = true;
    // A sample size the writer does not handle still leaves a valid zero-filled frame, but no
    // glyphs.
    if (!PackedSampleWriter::Supports(g.bits))
        return;

    // The loaded image centred on a black frame; what falls outside is cut off.
    const int64_t offsetX = (int64_t(g.width) - int64_t(m_imageWidth)) / 2;
    const int64_t offsetY = (int64_t(g.height) - int64_t(m_imageHeight)) / 2;
    // Offsets turn negative when the image is larger than the frame. An image 2000 wide in a frame
    // 1920 wide has offsetX = -40, so frame column 0 shows image column 40 and 40 columns are lost
    // on each side.
    const auto pixel = [&](uint32_t x, uint32_t y) { return WorkPixel(x, y, offsetX, offsetY); };
    PackedSampleWriter out(m_prepared.data(), g.frameSize, g.bits);

    switch (g.pixelFormat)
    {
    case PIXEL_FORMAT_BAYER_RG:
    case PIXEL_FORMAT_BAYER_GR:
    case PIXEL_FORMAT_BAYER_BG:
    case PIXEL_FORMAT_BAYER_GB:
        for (uint32_t y = 0; y < g.height; ++y)
            for (uint32_t x = 0; x < g.width; ++x)
                out.Put(BayerSample(g.pixelFormat, x, y, pixel(x, y)));
        break;
    case PIXEL_FORMAT_MONO:
        for (uint32_t y = 0; y < g.height; ++y)
            for (uint32_t x = 0; x < g.width; ++x)
            {
                const uint32_t p = pixel(x, y);
                out.Put(static_cast<uint8_t>((Red(p) + Green(p) + Blue(p)) / 3));
            }
        break;
    case PIXEL_FORMAT_YUV420P:
    case PIXEL_FORMAT_YUV422P:
    case PIXEL_FORMAT_YUV444P:
    {
        for (uint32_t y = 0; y < g.height; ++y)
            for (uint32_t x = 0; x < g.width; ++x)
                out.Put(Luma(pixel(x, y)));
        // The chroma planes follow the luma plane, Cb first; each chroma sample is taken from the
        // per-channel mean of the pixels it covers.
        for (const auto chroma : {ChromaBlue, ChromaRed})
        {
            // Walks all positions and skips the ones without a sample of their own: odd rows for
            // 4:2:0, odd columns for 4:2:0 and 4:2:2. At 1920 x 1080, 4:2:0 writes 960 x 540
            // samples per chroma plane.
            for (uint32_t y = 0; y < g.height; ++y)
            {
                if (g.pixelFormat == PIXEL_FORMAT_YUV420P && (y & 1) != 0)
                    continue;
                for (uint32_t x = 0; x < g.width; ++x)
                {
                    if (g.pixelFormat == PIXEL_FORMAT_YUV444P)
                    {
                        out.Put(chroma(pixel(x, y)));
                        continue;
                    }
                    if ((x & 1) != 0)
                        continue;
                    const uint32_t a = pixel(x, y), b = pixel(x + 1, y);
                    if (g.pixelFormat == PIXEL_FORMAT_YUV422P)
                    {
                        // The channels are averaged first and converted afterwards, unlike the
                        // packed case below, which converts both pixels and averages the chroma.
                        out.Put(chroma(
                            MakePixel((Red(a) + Red(b)) >> 1, (Green(a) + Green(b)) >> 1, (Blue(a) + Blue(b)) >> 1)));
                        continue;
                    }
                    const uint32_t c = pixel(x, y + 1), d = pixel(x + 1, y + 1);
                    out.Put(chroma(MakePixel((Red(a) + Red(b) + Red(c) + Red(d)) >> 2,
                                             (Green(a) + Green(b) + Green(c) + Green(d)) >> 2,
                                             (Blue(a) + Blue(b) + Blue(c) + Blue(d)) >> 2)));
                }
            }
        }
        break;
    }
    case PIXEL_FORMAT_YUV422:
        if (g.bits != 8)
            return;
        // Packed 4:2:2, luma first (YUYV): Y0 U Y1 V per pair of pixels.
        for (uint32_t y = 0; y < g.height; ++y)
            for (uint32_t x = 0; x + 1 < g.width; x += 2)
            {
                const uint32_t p0 = pixel(x, y), p1 = pixel(x + 1, y);
                out.Put(Luma(p0));
                out.Put(static_cast<uint8_t>((ChromaBlue(p0) + ChromaBlue(p1)) >> 1));
                out.Put(Luma(p1));
                out.Put(static_cast<uint8_t>((ChromaRed(p0) + ChromaRed(p1)) >> 1));
            }
        break;
    default: return;  // no conversion for other formats: the prepared image stays black and no glyph is made
    }
    // Reached only by the formats that wrote samples. The early returns above leave m_hasGlyphs
    // false, which turns the glyph overlays into no-ops.
    out.Flush();
    PrepareGlyphs();
}

// Renders each glyph once in the frame's sample layout, so that drawing one is a plain copy of
// rows. Called at the end of PrepareImage, which has already cleared m_hasGlyphs; if the
// allocation fails the flag stays false and frames go out without text.
void EmulatorCamera::PrepareGlyphs()
{
    const PoolGeometry& g = m_geometry;
    const bool packedYuv = g.pixelFormat == PIXEL_FORMAT_YUV422;
    const bool planarYuv = IsPlanarYuv(g.pixelFormat);
    // Bytes in one glyph row. The packed YUV loop below writes two samples per glyph pixel, so
    // glyphBits has to count both there.
    m_glyphRowBytes = EMULATOR_GLYPH_WIDTH * g.glyphBits / 8;
    const uint64_t glyphBytes = uint64_t(m_glyphRowBytes) * EMULATOR_GLYPH_HEIGHT;
    try
    {
        m_preparedGlyphs.assign(glyphBytes * EMULATOR_GLYPH_COUNT, 0);
    }
    catch (const std::bad_alloc&)
    {
        m_preparedGlyphs.clear();
        return;
    }
    // White and black in video range for YUV, matching what Luma gives for those colours, and full
    // range for the other formats.
    const uint8_t white = planarYuv || packedYuv ? 235 : 255;
    const uint8_t black = planarYuv || packedYuv ? 16 : 0;
    for (unsigned glyph = 0; glyph < EMULATOR_GLYPH_COUNT; ++glyph)
    {
        const uint32_t* source = EmulatorGlyph(glyph);
        PackedSampleWriter out(m_preparedGlyphs.data() + glyph * glyphBytes, glyphBytes, g.bits);
        // Kept upright (top row first); the source is stored bottom row first.
        for (unsigned r = 0; r < EMULATOR_GLYPH_HEIGHT; ++r)
        {
            const uint32_t* sourceRow = source + (EMULATOR_GLYPH_HEIGHT - 1 - r) * EMULATOR_GLYPH_WIDTH;
            for (unsigned x = 0; x < EMULATOR_GLYPH_WIDTH; ++x)
            {
                // The top byte is masked off, so only the colour bits decide whether a pixel is
                // lit.
                const bool lit = (sourceRow[x] & 0x00FFFFFF) != 0;
                out.Put(lit ? white : black);
                // Packed YUV 4:2:2: each luma sample is followed by a neutral chroma sample.
                if (packedYuv)
                    out.Put(128);
            }
        }
        out.Flush();
    }
    // Set last, once every glyph is complete, because PrintImageGlyph takes this flag as leave to
    // read the buffer.
    m_hasGlyphs = true;
}

// Copies one prepared glyph into the frame with its top left corner at (x, y), overwriting the
// picture beneath, background included. Glyphs are cut off at the right and bottom edges; an
// unknown glyph or a column past the frame draws nothing.
void EmulatorCamera::PrintImageGlyph(uint8_t* frame, unsigned x, unsigned y, unsigned glyph) const
{
    const PoolGeometry& g = m_geometry;
    if (!m_hasGlyphs || glyph >= EMULATOR_GLYPH_COUNT)
        return;
    // A multiple of 4 samples starts on a byte at every sample size.
    x &= ~3u;
    if (x >= g.width)
        return;
    const uint64_t bits = g.glyphBits;
    // Needed to clip at the right edge, since copying past it would run into the start of the next
    // row. At 8 bits, width 1920 and x = 1916, only 4 bytes of each glyph row are copied.
    const uint64_t frameRowBytes = uint64_t(g.width) * bits / 8;
    const uint64_t leftBytes = bits * x / 8;
    const uint64_t bytes = m_glyphRowBytes < frameRowBytes - leftBytes ? m_glyphRowBytes : frameRowBytes - leftBytes;
    const uint8_t* source = m_preparedGlyphs.data() + uint64_t(glyph) * m_glyphRowBytes * EMULATOR_GLYPH_HEIGHT;
    // The sum is taken in 64 bits, so a huge y fails the test instead of wrapping round to the top
    // rows.
    for (unsigned r = 0; r < EMULATOR_GLYPH_HEIGHT && uint64_t(y) + r < g.height; ++r)
    {
        // Rows are taken to follow each other without padding. At 10 bits, x = 4 lies 40 bits into
        // the row, which is exactly byte 5.
        const uint64_t offset = bits * (uint64_t(x) + uint64_t(g.width) * (y + r)) / 8;
        std::memcpy(frame + offset, source + uint64_t(r) * m_glyphRowBytes, bytes);
    }
}

void EmulatorCamera::PrintCameraNumber(uint8_t* frame) const
{
    // Two digits: the tens digit is taken modulo 10 so that any ID stays inside the glyph set.
    PrintImageGlyph(frame, 0, 0, (m_globalId / 10) % 10);
    // Camera 7 shows as 07 and camera 123 as 23.
    PrintImageGlyph(frame, EMULATOR_GLYPH_WIDTH, 0, m_globalId % 10);
}

// Writes the timecode of frame n along the bottom edge, or nothing when there are no glyphs for
// this rate or no left position for this width.
void EmulatorCamera::PrintFrameNumber(uint8_t* frame, uint64_t n, float frameRate) const
{
    unsigned glyphs[EMULATOR_TIMECODE_MAX_GLYPHS];
    const unsigned count = EmulatorTimecodeGlyphs(n, frameRate, glyphs);
    unsigned left = 0;
    if (count == 0 || !EmulatorTimecodeLeft(m_geometry.width, frameRate, &left))
        return;
    // In a frame lower than one glyph this wraps to a very large row, which PrintImageGlyph then
    // refuses.
    const unsigned top = m_geometry.height - EMULATOR_GLYPH_HEIGHT;
    for (unsigned i = 0; i < count; ++i)
        PrintImageGlyph(frame, left + i * EMULATOR_GLYPH_WIDTH, top, glyphs[i]);
}

// Identifies the area the timecode covers, without depending on the frame number; 0 means that no
// timecode is drawn. With left = 100 and 11 glyphs the key is 1611. The count has to stay below 16
// to keep clear of the bits that hold left.
uint32_t EmulatorCamera::TimecodeKey(float frameRate) const
{
    unsigned glyphs[EMULATOR_TIMECODE_MAX_GLYPHS];
    const unsigned count = EmulatorTimecodeGlyphs(0, frameRate, glyphs);
    unsigned left = 0;
    if (count == 0 || !m_hasGlyphs || !EmulatorTimecodeLeft(m_geometry.width, frameRate, &left))
        return 0;
    // The line's left edge and its glyph count fix the pixels it covers.
    return (left << 4) | count;
}

void EmulatorCamera::InvertScanningLine(uint8_t* frame, uint64_t n) const
{
    const PoolGeometry& g = m_geometry;
    if (g.height <= 2 * EMULATOR_GLYPH_HEIGHT)
        return;
    // Two rows between the camera-number band at the top and the timecode band at the bottom, moving
    // down two rows per frame.
    const uint64_t positions = (g.height - 2 * EMULATOR_GLYPH_HEIGHT) / 2;
    const uint64_t k = n % positions;
    // The start moves by whole row pairs: k = 3 begins six rows below the camera-number band.
    uint8_t* p = frame + g.rowBytes * (EMULATOR_GLYPH_HEIGHT + 2 * k);
    uint8_t* const end = frame + g.rowBytes * (EMULATOR_GLYPH_HEIGHT + 2 + 2 * k);
    // Single bytes up to the next 8-byte boundary, so that the loop after this one works on
    // aligned words; the last loop takes the fewer than 8 bytes left over.
    for (; p < end && (reinterpret_cast<uintptr_t>(p) & 7) != 0; ++p)
        *p = static_cast<uint8_t>(~*p);
    for (; p + 8 <= end; p += 8)
    {
        uint64_t word;
        // memcpy moves the word without reading the byte buffer through a pointer of another type.
        // Inverting the same rows a second time would restore them.
        std::memcpy(&word, p, sizeof(word));
        word = ~word;
        std::memcpy(p, &word, sizeof(word));
    }
    for (; p < end; ++p)
        *p = static_cast<uint8_t>(~*p);
}
