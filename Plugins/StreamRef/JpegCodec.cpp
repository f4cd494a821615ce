#include "JpegCodec.h"

#include <csetjmp>
#include <cstdio>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace {

struct JpegError
{
    jpeg_error_mgr manager;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void OnJpegError(j_common_ptr info)
{
    auto* error = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, error->message);
    longjmp(error->jump, 1);
}

void OnJpegMessage(j_common_ptr, int) {}

// Destination of a fixed size: a full buffer ends the compression with an error.
struct FixedDestination
{
    jpeg_destination_mgr manager;
    size_t capacity;
};

void InitDestination(j_compress_ptr) {}

boolean FullDestination(j_compress_ptr info)
{
    auto* error = reinterpret_cast<JpegError*>(info->err);
    snprintf(error->message, sizeof(error->message), "compressed frame larger than the output buffer");
    longjmp(error->jump, 1);
}

void TermDestination(j_compress_ptr) {}

void InstallError(JpegError* error)
{
    jpeg_std_error(&error->manager);
    error->manager.error_exit = OnJpegError;
    error->manager.emit_message = OnJpegMessage;
    error->message[0] = '\0';
}

void SetSampling(jpeg_compress_struct* info, unsigned shiftX, unsigned shiftY)
{
    info->comp_info[0].h_samp_factor = 1 << shiftX;
    info->comp_info[0].v_samp_factor = 1 << shiftY;
    for (int c = 1; c < 3; ++c)
        info->comp_info[c].h_samp_factor = info->comp_info[c].v_samp_factor = 1;
}

// The rows of a picture as libjpeg wants them; planar pictures are interleaved one row at a time.
struct RowFeeder
{
    const StreamPlan* plan;
    const uint8_t* picture;
    uint8_t* interleaved;

    JSAMPROW Row(unsigned y) const
    {
        const unsigned width = plan->outWidth;
        switch (plan->layout)
        {
        case PictureLayout::Gray:
            return const_cast<JSAMPROW>(picture + size_t(y) * width);
        case PictureLayout::Rgbx:
            return const_cast<JSAMPROW>(picture + size_t(y) * width * 4);
        default:
            break;
        }
        const PictureGeometry g = GetPictureGeometry(plan->layout, width, plan->outHeight);
        const unsigned shiftX = g.width[1] < width ? 1 : 0;
        const unsigned shiftY = g.height[1] < plan->outHeight ? 1 : 0;
        const uint8_t* luma = picture + size_t(y) * width;
        const uint8_t* u = picture + g.planeBytes[0] + size_t(y >> shiftY) * g.width[1];
        const uint8_t* v = u + g.planeBytes[1];
        for (unsigned x = 0; x < width; ++x)
        {
            interleaved[3 * x] = luma[x];
            interleaved[3 * x + 1] = u[x >> shiftX];
            interleaved[3 * x + 2] = v[x >> shiftX];
        }
        return interleaved;
    }
};

// Kept free of objects with destructors: a library error leaves through longjmp.
bool Compress(const StreamPlan& plan, const RowFeeder& feeder, uint8_t* out, size_t capacity, size_t* written,
              std::string* error)
{
    jpeg_compress_struct info;
    JpegError jpegError;
    FixedDestination destination;
    info.err = &jpegError.manager;
    InstallError(&jpegError);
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
    switch (plan.layout)
    {
    case PictureLayout::Gray:
        info.input_components = 1;
        info.in_color_space = JCS_GRAYSCALE;
        break;
    case PictureLayout::Rgbx:
        info.input_components = 4;
        info.in_color_space = JCS_EXT_RGBX;
        break;
    default:
        info.input_components = 3;
        info.in_color_space = JCS_YCbCr;
        break;
    }
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, plan.jpegQuality, TRUE);
    if (plan.layout != PictureLayout::Gray)
        SetSampling(&info, plan.chromaShiftX, plan.chromaShiftY);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height)
    {
        JSAMPROW row = feeder.Row(info.next_scanline);
        jpeg_write_scanlines(&info, &row, 1);
    }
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
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    if (info.image_width != plan.format.Width || info.image_height != plan.format.Height)
    {
        snprintf(jpegError.message, sizeof(jpegError.message), "JPEG frame of %u x %u, expected %u x %u",
                 info.image_width, info.image_height, plan.format.Width, plan.format.Height);
        longjmp(jpegError.jump, 1);
    }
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

bool JpegEncoder::Configure(const StreamPlan& plan)
{
    m_plan = plan;
    try
    {
        m_row.assign(size_t(plan.outWidth) * 3, 0);
    }
    catch (...)
    {
        return false;
    }
    return true;
}

bool JpegEncoder::Encode(const uint8_t* picture, uint8_t* out, size_t capacity, size_t* written, std::string* error)
{
    const RowFeeder feeder{&m_plan, picture, m_row.data()};
    return Compress(m_plan, feeder, out, capacity, written, error);
}

bool JpegDecoder::Configure(const StreamPlan& plan)
{
    m_plan = plan;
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
