/*
 * Compresses pictures to JPEG and decompresses them again through libjpeg, with one self-contained
 * JPEG per frame. Encoding takes one of two paths: planar pictures whose size and chroma fit go in
 * as raw component rows, while the others are fed one scanline at a time. Both paths take planar
 * video-range levels to full range on the way. Library errors leave by longjmp into the function
 * that set up the codec object, which frees it and returns the message. The encoder and decoder
 * classes own the scratch and frame buffers, which Configure must have sized for the plan before a
 * frame is processed.
 */
#include "JpegCodec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "VideoRange.h"

namespace
{

// libjpeg only knows the manager and passes it back as info->err. The error handlers cast that
// pointer to the whole struct, so manager must stay the first member.
struct JpegError
{
    jpeg_error_mgr manager;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg does not expect its error handler to return. The message is formatted before the jump
// because its parameters live in the codec object, which is destroyed after it.
[[noreturn]] void OnJpegError(j_common_ptr info)
{
    auto* error = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, error->message);
    longjmp(error->jump, 1);
}

// Warnings and trace messages are dropped: they are not printed, and decoding goes on after them.
void OnJpegMessage(j_common_ptr, int) {}

// Destination of a fixed size: a full buffer ends the compression with an error.
struct FixedDestination
{
    jpeg_destination_mgr manager;
    // The full size is kept because free_in_buffer counts down: a capacity of 100000 with 60000
    // left means 40000 bytes written.
    size_t capacity;
};

// Nothing to do, since Compress sets the output pointer and size before compression starts.
void InitDestination(j_compress_ptr) {}

// libjpeg calls this as soon as no free byte is left, so a frame that fills the buffer exactly
// fails as well.
boolean FullDestination(j_compress_ptr info)
{
    auto* error = reinterpret_cast<JpegError*>(info->err);
    snprintf(error->message, sizeof(error->message), "compressed frame larger than the output buffer");
    longjmp(error->jump, 1);
}

void TermDestination(j_compress_ptr) {}

void InstallError(JpegError* error)
{
    // This fills in every handler, so the two replacements must come after it.
    jpeg_std_error(&error->manager);
    error->manager.error_exit = OnJpegError;
    error->manager.emit_message = OnJpegMessage;
    error->message[0] = '\0';
}

// Sampling factors are relative: shifts of 1 and 1 give luma 2 x 2 against chroma 1 x 1, which is
// 4:2:0, and shifts of 1 and 0 give 4:2:2.
void SetSampling(jpeg_compress_struct* info, unsigned shiftX, unsigned shiftY)
{
    info->comp_info[0].h_samp_factor = 1 << shiftX;
    info->comp_info[0].v_samp_factor = 1 << shiftY;
    for (int c = 1; c < 3; ++c)
        info->comp_info[c].h_samp_factor = info->comp_info[c].v_samp_factor = 1;
}

// The rows of a picture as libjpeg wants them; planar pictures that raw data cannot take are
// interleaved one row at a time, their video-range levels taken to JPEG's full range.
struct RowFeeder
{
    const StreamPlan* plan;
    const PicturePlanes* picture;
    uint8_t* interleaved;

    // Gray and RGB rows are handed over in place; the const_cast only satisfies libjpeg's
    // signature, as it reads its input. A planar row is built in the shared buffer, so each call
    // overwrites the row before it. Chroma is repeated to full resolution: in a 4:2:0 picture,
    // pixel (5, 3) takes chroma sample 2 of chroma row 1.
    JSAMPROW Row(unsigned y) const
    {
        const uint8_t* row = picture->data[0] + size_t(y) * picture->stride[0];
        if (plan->layout == PictureLayout::Gray || plan->layout == PictureLayout::Rgbx)
            return const_cast<JSAMPROW>(row);
        const unsigned width = plan->outWidth;
        const PictureGeometry g = GetPictureGeometry(plan->layout, width, plan->outHeight);
        const unsigned shiftX = g.width[1] < width ? 1 : 0;
        const unsigned shiftY = g.height[1] < plan->outHeight ? 1 : 0;
        const uint8_t* u = picture->data[1] + size_t(y >> shiftY) * picture->stride[1];
        const uint8_t* v = picture->data[2] + size_t(y >> shiftY) * picture->stride[2];
        const RangeTables& full = g_videoToFullRange;
        for (unsigned x = 0; x < width; ++x)
        {
            interleaved[3 * x] = full.luma[row[x]];
            interleaved[3 * x + 1] = full.chroma[u[x >> shiftX]];
            interleaved[3 * x + 2] = full.chroma[v[x >> shiftX]];
        }
        return interleaved;
    }
};

// libjpeg's input colour space of a Gray or RGB picture.
J_COLOR_SPACE ColourSpaceOf(const StreamPlan& plan, const PicturePlanes& picture, int* components)
{
    if (plan.layout == PictureLayout::Gray)
    {
        *components = 1;
        return JCS_GRAYSCALE;
    }
    if (plan.layout != PictureLayout::Rgbx)
    {
        *components = 3;
        return JCS_YCbCr;
    }
    *components = static_cast<int>(picture.pixelBytes);
    // The fourth byte of a four-byte pixel is padding that libjpeg skips.
    if (picture.pixelBytes == 3)
        return picture.blueFirst ? JCS_EXT_BGR : JCS_EXT_RGB;
    return picture.blueFirst ? JCS_EXT_BGRX : JCS_EXT_RGBX;
}

// Chroma subsampling (log2) of a planar picture layout.
void ChromaShiftOf(const StreamPlan& plan, unsigned* shiftX, unsigned* shiftY)
{
    const PictureGeometry g = GetPictureGeometry(plan.layout, plan.outWidth, plan.outHeight);
    *shiftX = g.width[1] < plan.outWidth ? 1 : 0;
    *shiftY = g.height[1] < plan.outHeight ? 1 : 0;
}

// Whether a planar picture goes to libjpeg as raw data: the JPEG's chroma is as coarse as the
// picture's or coarser, and the size needs no padding of the rows (the width a multiple of 16,
// the height even).
bool TakesRawData(const StreamPlan& plan)
{
    if (plan.layout == PictureLayout::Gray || plan.layout == PictureLayout::Rgbx || plan.outWidth % 16 != 0 ||
        plan.outHeight % 2 != 0)
        return false;
    unsigned shiftX, shiftY;
    ChromaShiftOf(plan, &shiftX, &shiftY);
    // A 4:2:0 picture for a 4:4:4 JPEG fails this test, because its chroma would have to be
    // enlarged; it goes through the interleaved rows instead.
    return plan.chromaShiftX >= shiftX && plan.chromaShiftY >= shiftY;
}

// One chroma row of the JPEG from one or two rows of the picture's chroma, each sample first taken
// to full range (`levels`), averaged the way libjpeg's own downsampling averages (its rounding
// alternates between neighbouring samples), so that raw data gives the same file as interleaved rows
// would.
void DownsampleChromaRow(const uint8_t* first, const uint8_t* second, unsigned columns, bool halveX, bool halveY,
                         const uint8_t* levels, uint8_t* out)
{
    // Levels are mapped before averaging, the order the interleaved path has as well; averaging
    // first could round differently. For mapped samples 100, 100, 101 and 101, the sum 402 gives
    // 100 in an even column and 101 in an odd one.
    const auto at = [levels](const uint8_t* row, unsigned i) { return unsigned(levels[row[i]]); };
    if (halveX && halveY)
        for (unsigned c = 0; c < columns; ++c)
            out[c] = static_cast<uint8_t>(
                (at(first, 2 * c) + at(first, 2 * c + 1) + at(second, 2 * c) + at(second, 2 * c + 1) + 1 + (c & 1)) >>
                2);
    else if (halveX)
        for (unsigned c = 0; c < columns; ++c)
            out[c] = static_cast<uint8_t>((at(first, 2 * c) + at(first, 2 * c + 1) + (c & 1)) >> 1);
    else if (halveY)  // libjpeg halves both ways the columns it was given doubled
        for (unsigned c = 0; c < columns; ++c)
            out[c] = static_cast<uint8_t>((2 * (at(first, c) + at(second, c)) + 1 + (c & 1)) >> 2);
    else
        MapLevels(levels, first, out, columns);
}

// Kept free of objects with destructors: a library error leaves through longjmp.
bool Compress(const StreamPlan& plan, const PicturePlanes& picture, uint8_t* interleaved, uint8_t* lumaRows,
              uint8_t* chromaRows, uint8_t* out, size_t capacity, size_t* written, std::string* error)
{
    jpeg_compress_struct info;
    JpegError jpegError;
    FixedDestination destination;
    info.err = &jpegError.manager;
    // The handlers are installed before the codec object is created, since creation can already
    // report an error.
    InstallError(&jpegError);
    // Library errors and a full output buffer arrive here. The output may then hold part of a
    // frame, and the written count is left unset.
    if (setjmp(jpegError.jump))
    {
        jpeg_destroy_compress(&info);
        *error = jpegError.message;
        return false;
    }
    jpeg_create_compress(&info);
    destination.manager.next_output_byte = out;
    destination.manager.free_in_buffer = capacity;
    destination.manager.init_destination = InitDestination;
    destination.manager.empty_output_buffer = FullDestination;
    destination.manager.term_destination = TermDestination;
    destination.capacity = capacity;
    info.dest = &destination.manager;
    info.image_width = plan.outWidth;
    info.image_height = plan.outHeight;
    int components = 0;
    info.in_color_space = ColourSpaceOf(plan, picture, &components);
    info.input_components = components;
    // The defaults depend on the input colour space set above, and they overwrite quality,
    // sampling and the raw data flag, so those three are set afterwards.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, plan.jpegQuality, TRUE);
    if (plan.layout != PictureLayout::Gray)
        SetSampling(&info, plan.chromaShiftX, plan.chromaShiftY);
    const bool raw = TakesRawData(plan);
    info.raw_data_in = raw ? TRUE : FALSE;
    // TRUE writes all tables into this frame, so it can be decoded without any earlier one.
    jpeg_start_compress(&info, TRUE);
    if (!raw)
    {
        const RowFeeder feeder{&plan, &picture, interleaved};
        // jpeg_write_scanlines advances next_scanline, which drives the loop.
        while (info.next_scanline < info.image_height)
        {
            JSAMPROW row = feeder.Row(info.next_scanline);
            jpeg_write_scanlines(&info, &row, 1);
        }
    }
    else
    {
        // One row group of DCT blocks per call: 8 rows of every component, 16 of luma under 4:2:0,
        // each row taken to full range in the scratch rows. Rows below the picture repeat its last
        // row, as libjpeg pads interleaved input.
        unsigned shiftX, shiftY;
        ChromaShiftOf(plan, &shiftX, &shiftY);
        // Set where the JPEG's chroma is coarser than the picture's, for example halveY alone for
        // a 4:2:2 picture in a 4:2:0 JPEG.
        const bool halveX = plan.chromaShiftX > shiftX, halveY = plan.chromaShiftY > shiftY;
        const unsigned lumaRowCount = 8u << plan.chromaShiftY;
        const unsigned chromaColumns = plan.outWidth >> plan.chromaShiftX;
        const unsigned chromaHeight = plan.outHeight >> plan.chromaShiftY;
        const unsigned pictureChromaHeight = plan.outHeight >> shiftY;
        const RangeTables& full = g_videoToFullRange;
        JSAMPROW lumaPointers[16], chromaPointers[2][8];
        JSAMPARRAY planes[3] = {lumaPointers, chromaPointers[0], chromaPointers[1]};
        // With 1080 rows under 4:2:0 this makes 68 calls; the last starts at row 1072, and its
        // final 8 luma rows repeat row 1079.
        for (unsigned y = 0; y < plan.outHeight; y += lumaRowCount)
        {
            for (unsigned k = 0; k < lumaRowCount; ++k)
            {
                uint8_t* target = lumaRows + size_t(k) * plan.outWidth;
                MapLevels(full.luma, picture.data[0] + size_t(std::min(y + k, plan.outHeight - 1)) * picture.stride[0],
                          target, plan.outWidth);
                lumaPointers[k] = target;
            }
            const unsigned chromaY = y >> plan.chromaShiftY;
            for (unsigned c = 0; c < 2; ++c)
                for (unsigned k = 0; k < 8; ++k)
                {
                    const unsigned row = std::min(chromaY + k, chromaHeight - 1);
                    // When rows are halved, JPEG chroma row 5 comes from picture rows 10 and 11.
                    // Without halving, the second row is passed but not read.
                    const unsigned source = halveY ? 2 * row : row;
                    const uint8_t* first = picture.data[1 + c] + size_t(source) * picture.stride[1 + c];
                    const uint8_t* second =
                        picture.data[1 + c] +
                        size_t(std::min(source + 1, pictureChromaHeight - 1)) * picture.stride[1 + c];
                    // The scratch holds eight rows of the first chroma component, then eight of
                    // the second, so row 3 of the second is scratch row 11.
                    uint8_t* target = chromaRows + (size_t(c) * 8 + k) * chromaColumns;
                    DownsampleChromaRow(first, second, chromaColumns, halveX, halveY, full.chroma, target);
                    chromaPointers[c][k] = target;
                }
            // libjpeg consumes the rows during this call, so the same scratch memory serves the
            // next group.
            jpeg_write_raw_data(&info, planes, lumaRowCount);
        }
    }
    // Finishing writes out the remaining coded data and the end marker, so the size can only be
    // taken after it.
    jpeg_finish_compress(&info);
    *written = destination.capacity - destination.manager.free_in_buffer;
    jpeg_destroy_compress(&info);
    return true;
}

bool Decompress(const StreamPlan& plan, unsigned components, const uint8_t* data, size_t size, uint8_t* frame,
                std::string* error)
{
    jpeg_decompress_struct info;
    JpegError jpegError;
    info.err = &jpegError.manager;
    InstallError(&jpegError);
    if (setjmp(jpegError.jump))
    {
        jpeg_destroy_decompress(&info);
        *error = jpegError.message;
        return false;
    }
    jpeg_create_decompress(&info);
    // The source reads straight from the caller's memory, which must stay valid until
    // decompression has finished.
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    // The frame buffer was sized from the plan, so a larger JPEG would be written past its end.
    // The jump reuses the cleanup of the library errors.
    if (info.image_width != plan.format.Width || info.image_height != plan.format.Height)
    {
        snprintf(jpegError.message, sizeof(jpegError.message), "JPEG frame of %u x %u, expected %u x %u",
                 info.image_width, info.image_height, plan.format.Width, plan.format.Height);
        longjmp(jpegError.jump, 1);
    }
    // Reading the header chooses a default output colour space, so this one is set after it and
    // before decompression starts. One component yields gray, otherwise each pixel takes four
    // bytes.
    info.out_color_space = components == 1 ? JCS_GRAYSCALE : JCS_EXT_RGBX;
    jpeg_start_decompress(&info);
    const size_t stride = size_t(plan.format.Width) * components;
    while (info.output_scanline < info.output_height)
    {
        JSAMPROW row = frame + info.output_scanline * stride;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

}  // namespace

// Sizes the scratch for either path by the same test Compress uses. For 1920 columns under 4:2:0,
// raw data needs 16 * 1920 = 30720 luma bytes and 2 * 8 * 960 = 15360 chroma bytes. The plan is
// stored before the allocations, so Encode may follow only when this returned true.
bool JpegEncoder::Configure(const StreamPlan& plan)
{
    m_plan = plan;
    try
    {
        m_row.assign(size_t(plan.outWidth) * 3, 0);
        const bool raw = TakesRawData(plan);
        m_lumaRows.assign(raw ? size_t(16) * plan.outWidth : 0, 0);
        m_chromaRows.assign(raw ? size_t(2) * 8 * (plan.outWidth >> plan.chromaShiftX) : 0, 0);
    }
    catch (...)
    {
        return false;
    }
    return true;
}

bool JpegEncoder::Encode(const PicturePlanes& picture, uint8_t* out, size_t capacity, size_t* written,
                         std::string* error)
{
    // The buffers go in as plain pointers, which keeps their owning vectors out of the function
    // that longjmp leaves.
    return Compress(m_plan, picture, m_row.data(), m_lumaRows.data(), m_chromaRows.data(), out, capacity, written,
                    error);
}

bool JpegDecoder::Configure(const StreamPlan& plan)
{
    m_plan = plan;
    // Every layout other than gray is decoded to four bytes per pixel, planar ones included.
    m_components = plan.layout == PictureLayout::Gray ? 1 : 4;
    try
    {
        m_frame.assign(size_t(plan.format.Width) * plan.format.Height * m_components, 0);
    }
    catch (...)
    {
        return false;
    }
    return true;
}

// The returned planes point into the decoder's own frame buffer, so they hold this picture only
// until the next Decode or Configure. On failure the planes are left as they were, though the
// buffer may already be partly overwritten.
bool JpegDecoder::Decode(const uint8_t* data, size_t size, SourcePlanes* planes, std::string* error)
{
    if (!Decompress(m_plan, m_components, data, size, m_frame.data(), error))
        return false;
    planes->data[0] = m_frame.data();
    planes->stride[0] = size_t(m_plan.format.Width) * m_components;
    planes->data[1] = planes->data[2] = nullptr;
    planes->stride[1] = planes->stride[2] = 0;
    return true;
}
