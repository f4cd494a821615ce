/*
 * On the first request, paints a still picture row by row, compresses it to JPEG in memory and
 * keeps the bytes in a vector that later requests share.
 */
#include <cstdio>
#include <mutex>
#include <vector>

#include <jpeglib.h>

#include "Node/Playback/PlaybackCamera.h"

namespace
{

// Filled once, inside call_once, and not changed afterwards, so the pointers handed out stay valid
// without a lock.
std::vector<uint8_t> g_NoImage;

// Colour bars over a grey field with a dark cross: plainly not a recorded picture.
void DrawRow(uint32_t y, uint8_t* row)
{
    static const uint8_t bars[6][3] = {{200, 200, 200}, {200, 200, 0}, {0, 200, 200},
                                       {0, 200, 0},     {200, 0, 200}, {200, 0, 0}};
    for (uint32_t x = 0; x < NoImageWidth; ++x)
    {
        const uint8_t* colour = bars[x * 6 / NoImageWidth];
        const bool cross =
            (x * NoImageHeight / NoImageWidth == y) || ((NoImageWidth - 1 - x) * NoImageHeight / NoImageWidth == y);
        for (int c = 0; c < 3; ++c)
            row[x * 3 + c] = cross ? 32 : (y < NoImageHeight * 2 / 3 ? colour[c] : 128);
    }
}

void Encode()
{
    jpeg_compress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    // A null buffer makes libjpeg allocate one with malloc, hence the free at the end.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = NoImageWidth;
    info.image_height = NoImageHeight;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // Works from in_color_space, so that is set before; it also resets the quality, so that comes
    // after.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 80, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<uint8_t> row(NoImageWidth * 3);
    for (uint32_t y = 0; y < NoImageHeight; ++y)
    {
        DrawRow(y, row.data());
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    // Flushes the last compressed data and only then gives out and size their final values.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    g_NoImage.assign(out, out + size);
    free(out);
}

}  // namespace

NO_IMAGE GetNoImage()
{
    static std::once_flag once;
    std::call_once(once, Encode);
    return {g_NoImage.empty() ? nullptr : g_NoImage.data(), static_cast<uint32_t>(g_NoImage.size())};
}
