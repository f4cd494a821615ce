/*
 * Writes each frame as a PNG file through libpng, with one heap object holding the file and
 * libpng's structures from OpenFrame to CloseFrame. OpenFrame fixes the sample size and writes the
 * header, WriteFrame compresses the rows and flushes them, and CloseFrame frees the object and
 * passes on a failed close. OpenFrame and WriteFrame each set their own jump target, to which the
 * error callback returns.
 */
#include "Node/Export/ExportPngWriter.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>

#include "LogLib/Log.h"
#include "Node/ErrorReport.h"

namespace
{
// One PNG file: libpng's structures and the open file.
struct PNG_OUTPUT
{
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    uint32_t bytesPerSample = 1;
};

void png_error_fn(png_structp png, png_const_charp message)
{
    ReportError(ERROR_CODE__REQUEST_FAILED, "PNGLib: %s", message);
    // Back to the setjmp of the caller: nothing may unwind through libpng's C frames.
    png_longjmp(png, 2);
}

void png_warning_fn(png_structp, png_const_charp message)
{
    Log(LOG_LEVEL_ERROR, "PNGLib: %s", message);
}

// False when the file's close failed (errno says why).
bool FreePng(PNG_OUTPUT* output)
{
    // The structures or the file may still be null here, as OpenFrame also calls this from its
    // early failures. A file that was never opened counts as closed.
    if (output->png)
        png_destroy_write_struct(&output->png, output->info ? &output->info : nullptr);
    const bool closed = !output->file || std::fclose(output->file) == 0;
    delete output;
    return closed;
}
}  // namespace

void* ExportPngWriter::OpenFrame(uint64_t fileNumber, const FRAME_DESC& frame)
{
    char path[PathSize];
    Path(fileNumber, path, sizeof(path));
    auto* output = new PNG_OUTPUT;
    output->bytesPerSample = BytesPerSample(frame);
    output->file = std::fopen(path, "wb");
    if (!output->file)
    {
        FreePng(output);
        return nullptr;
    }
    output->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_fn, png_warning_fn);
    if (output->png)
        output->info = png_create_info_struct(output->png);
    if (!output->png || !output->info)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "PNGLib failed to init");
        FreePng(output);
        return nullptr;
    }
    // A jump target holds only while the function that set it is running, so WriteFrame sets it
    // anew. A null return leaves the caller nothing to close, hence the release here.
    if (setjmp(png_jmpbuf(output->png)))
    {
        FreePng(output);
        return nullptr;
    }
    const int depth = output->bytesPerSample == 2 ? 16 : 8;
    png_set_IHDR(output->png, output->info, m_Format.Width, m_Format.Height, depth,
                 m_Format.Monochrome ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_init_io(output->png, output->file);
    png_write_info(output->png, output->info);
    png_set_compression_level(output->png, 3);
    png_set_compression_strategy(output->png, 1);
    png_set_filter(output->png, 0, PNG_FILTER_NONE | PNG_FILTER_SUB | PNG_FILTER_UP);
    if (depth == 16)
        png_set_swap(output->png);
    return output;
}

bool ExportPngWriter::WriteFrame(void* handle, const FRAME_DESC& frame)
{
    auto* output = static_cast<PNG_OUTPUT*>(handle);
    const size_t rowBytes = RowBytes(output->bytesPerSample);
    // The rows must lie within the frame: 640 x 480 RGBA at 8 bits needs 2560 x 480 = 1228800
    // bytes, and a shorter frame is refused before a row is read. After a false return the handle
    // still has to go to CloseFrame.
    if (static_cast<uint64_t>(rowBytes) * m_Format.Height > frame.frameSize)
        return false;
    if (setjmp(png_jmpbuf(output->png)))
        return false;
    for (uint32_t row = 0; row < m_Format.Height; ++row)
        png_write_row(output->png, frame.data + row * rowBytes);
    png_write_end(output->png, output->info);
    // libpng's own flush does not look at the result: a full disk shows here, not as a short file.
    return std::fflush(output->file) == 0 && !std::ferror(output->file);
}

bool ExportPngWriter::CloseFrame(void* handle)
{
    return FreePng(static_cast<PNG_OUTPUT*>(handle));
}
