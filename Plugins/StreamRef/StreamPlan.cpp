/*
 * Turns an image format and the stream parameters into a StreamPlan: kind of input, picture
 * layout, region and scale, colour factors, the work that makes the output, the stages involved
 * and the buffer sizes. BuildStreamPlan calls the steps in a fixed order, and each reads fields
 * that earlier ones wrote into the plan, which is the only state they share. Any step may refuse
 * by giving a reason and returning false, which ends the planning with the plan half filled. The
 * small functions at the end classify inputs and outputs and compute plane sizes.
 */
#include "StreamPlan.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "Common/ColorTemp.h"
#include "PixelFormat.h"
#include "StreamRef.h"

namespace
{

constexpr unsigned MAX_DIMENSION = 65500;  // JPEG's limit; far above any camera
constexpr unsigned MAX_SCALE = 16;
constexpr float MAX_WHITE_BALANCE_FACTOR = 64.0f;
constexpr float DEFAULT_JPEG_QUALITY = 0.75f;
// Room beyond two bytes a pixel, which matters for small pictures: 16 x 16 gives 512 + 65536
// bytes.
constexpr uint64_t VIDEO_OUTPUT_HEADROOM = 65536;

// Rounds up to a multiple of `to`, which must not be 0 but need not be a power of two: Pad(1080,
// 16) is 1088.
uint64_t Pad(uint64_t value, uint64_t to)
{
    return (value + to - 1) / to * to;
}
// Rounds up, so that the last column or row of an odd size still has a chroma sample: 5 gives 3.
unsigned Half(unsigned value)
{
    return (value + 1) / 2;
}

// Worst-case JPEG size for the subsampling (as the libjpeg-turbo documentation bounds it).
uint64_t JpegBound(unsigned width, unsigned height, bool gray, unsigned shiftX, unsigned shiftY)
{
    if (gray)
        return Pad(width, 8) * Pad(height, 8) * 2 + 2048;
    // Both shifts at 1 give blocks of 16 x 16 and a chroma factor of 1, so 3 bytes a padded pixel;
    // shifts of 1 and 0 give 4 bytes, no shift gives 6. A 1920 x 1080 picture with both shifts is
    // padded to 1920 x 1088 and bounded at 6,268,928 bytes.
    const uint64_t mcuWidth = 8u << shiftX, mcuHeight = 8u << shiftY;
    const uint64_t chromaFactor = 4 * 64 / (mcuWidth * mcuHeight);
    return Pad(width, mcuWidth) * Pad(height, mcuHeight) * (2 + chromaFactor) + 2048;
}

uint64_t VideoBound(unsigned width, unsigned height)
{
    // Widened before the product: at the largest dimensions, twice the pixel count no longer fits
    // 32 bits.
    return uint64_t(width) * height * 2 + VIDEO_OUTPUT_HEADROOM;
}

// Returns false in every case, so that a caller can refuse in one return statement. The reason may
// be null when the caller does not want the text.
bool Refuse(std::string* reason, const char* text)
{
    if (reason)
        *reason = text;
    return false;
}

// Sample form of uncompressed input: bytes at 8 bits; deeper samples in 16-bit words when the pixel
// size says so (GenICam's unpacked formats, e.g. RGB12 at 48 bits a pixel), RGB of 10 bits in 32-bit
// words at 32 bits a pixel (RGB10p32), else the packed layout (e.g. RGB12p at 36, the emulator's planar
// YUV). `halfSamples`: samples per pixel times 2 (4:2:0 has 3 per 2 pixels).
bool ClassifySamples(const IMAGE_FORMAT& format, unsigned halfSamples, StreamPlan* plan, std::string* reason)
{
    const unsigned bits = format.Bits;
    if (bits != 8 && bits != 10 && bits != 12 && bits != 14 && bits != 16)
        return Refuse(reason, "unsupported bits per component");
    plan->sampleBits = bits;
    const bool rgb = format.PixelFormat == PIXEL_FORMAT_RGB || format.PixelFormat == PIXEL_FORMAT_BGR;
    // The size test compares doubled values, because 4:2:0 has one and a half samples a pixel.
    // Planar 4:2:0 of 10 bits has halfSamples 3: a pixel size of 24 gives 48 on both sides and so
    // 16-bit words, while 15 gives 30 against 48 and falls through to packed 10-bit samples.
    // Samples of 8 bits are bytes whatever the pixel size says.
    if (bits == 8)
        plan->containerBits = 8;
    else if (bits == 16 || uint64_t(format.PixelSize) * 2 == 16ull * halfSamples)
        plan->containerBits = 16;
    else if (rgb && bits == 10 && format.PixelSize == 32)
        plan->containerBits = 32;
    else
        plan->containerBits = bits;
    return true;
}

// Needs samples and containerBits set. A 32-bit word holds all three samples of a pixel, so that
// case counts pixels. Packed samples run on through the frame and only its end is rounded up to a
// byte: 5 samples of 12 bits are 60 bits, hence 8 bytes.
uint64_t FrameBytes(const StreamPlan& plan, uint64_t pixels)
{
    switch (plan.containerBits)
    {
    case 8: return plan.samples;
    case 16: return plan.samples * 2;
    case 32: return pixels * 4;
    default: return (plan.samples * plan.containerBits + 7) / 8;
    }
}

bool ClassifyUncompressedInput(const IMAGE_FORMAT& format, StreamPlan* plan, std::string* reason)
{
    const uint64_t pixels = uint64_t(format.Width) * format.Height;
    const uint32_t pixelFormat = format.PixelFormat;
    // One sample a pixel, which holds for Mono and Bayer; the other formats overwrite it.
    unsigned halfSamples = 2;
    switch (pixelFormat)
    {
    case PIXEL_FORMAT_MONO:
        plan->input = InputKind::Mono;
        plan->layout = PictureLayout::Gray;
        plan->samples = pixels;
        break;
    case PIXEL_FORMAT_BAYER_RG:
    case PIXEL_FORMAT_BAYER_GR:
    case PIXEL_FORMAT_BAYER_BG:
    case PIXEL_FORMAT_BAYER_GB:
        plan->input = InputKind::Bayer;
        plan->layout = PictureLayout::Rgbx;
        plan->samples = pixels;
        break;
    case PIXEL_FORMAT_RGB:
    case PIXEL_FORMAT_BGR:
    case PIXEL_FORMAT_RGBX:
    case PIXEL_FORMAT_BGRX:
        plan->input = InputKind::Rgb;
        plan->layout = PictureLayout::Rgbx;
        // The fourth byte of RGBX and BGRX counts as a sample, so that samples matches the size of
        // the frame in memory.
        plan->pixelBytes = (pixelFormat == PIXEL_FORMAT_RGB || pixelFormat == PIXEL_FORMAT_BGR) ? 3 : 4;
        plan->blueFirst = pixelFormat == PIXEL_FORMAT_BGR || pixelFormat == PIXEL_FORMAT_BGRX;
        plan->samples = pixels * plan->pixelBytes;
        halfSamples = 2 * plan->pixelBytes;
        break;
    case PIXEL_FORMAT_YUV422:
    case PIXEL_FORMAT_YUV422_R:
        // Two neighbouring pixels share one pair of chroma samples, so an odd width would leave
        // half a group at the end of a row.
        if (format.Width % 2 != 0)
            return Refuse(reason, "packed YUV422 needs an even width");
        plan->input = InputKind::PackedYuv422;
        plan->chromaFirst = pixelFormat == PIXEL_FORMAT_YUV422_R;
        plan->layout = PictureLayout::Yuv422P;
        plan->samples = pixels * 2;
        halfSamples = 4;
        plan->stages |= REF_STREAM_STAGE_YUV_PLANAR;
        break;
    case PIXEL_FORMAT_YUV411:
    case PIXEL_FORMAT_YUV411_R:
        if (format.Width % 4 != 0)
            return Refuse(reason, "packed YUV411 needs a width of a multiple of 4");
        // No planar picture has chroma at a quarter of the width: the picture is RGBX.
        plan->input = InputKind::PackedYuv411;
        // Set for the plain format here but for the _R format in 4:2:2 above; the two cases must
        // not be merged.
        plan->chromaFirst = pixelFormat == PIXEL_FORMAT_YUV411;
        plan->layout = PictureLayout::Rgbx;
        // Exact, because the width is a multiple of 4 by now.
        plan->samples = pixels * 3 / 2;
        halfSamples = 3;
        plan->stages |= REF_STREAM_STAGE_SCALE;
        break;
    case PIXEL_FORMAT_YUV444:
        plan->input = InputKind::PackedYuv444;
        plan->chromaFirst = true;
        plan->layout = PictureLayout::Yuv444P;
        plan->samples = pixels * 3;
        halfSamples = 6;
        plan->stages |= REF_STREAM_STAGE_YUV_PLANAR;
        break;
    case PIXEL_FORMAT_YUV420P:
    case PIXEL_FORMAT_YUV422P:
    case PIXEL_FORMAT_YUV444P:
        plan->input = InputKind::PlanarYuv;
        plan->layout = pixelFormat == PIXEL_FORMAT_YUV420P   ? PictureLayout::Yuv420P
                       : pixelFormat == PIXEL_FORMAT_YUV422P ? PictureLayout::Yuv422P
                                                             : PictureLayout::Yuv444P;
        // At one byte a sample the geometry's byte total is also the sample count. It rounds
        // chroma up for odd sizes, which pixels * 3 / 2 would not: 5 x 3 in 4:2:0 has 27 samples,
        // not 22.
        plan->samples = GetPictureGeometry(plan->layout, format.Width, format.Height).totalBytes;
        halfSamples = pixelFormat == PIXEL_FORMAT_YUV420P ? 3 : pixelFormat == PIXEL_FORMAT_YUV422P ? 4 : 6;
        break;
    case PIXEL_FORMAT_NV12:
    case PIXEL_FORMAT_NV21:
        plan->input = InputKind::SemiPlanarYuv;
        // Luma comes first in both formats; here the flag tells the order within the chroma pairs,
        // V before U in NV21.
        plan->chromaFirst = pixelFormat == PIXEL_FORMAT_NV21;
        plan->layout = PictureLayout::Yuv420P;
        plan->samples = GetPictureGeometry(plan->layout, format.Width, format.Height).totalBytes;
        halfSamples = 3;
        plan->stages |= REF_STREAM_STAGE_YUV_PLANAR;
        break;
    default: return Refuse(reason, "unsupported pixel format");
    }
    // Has to follow the switch, which sets halfSamples and samples, and precede FrameBytes, which
    // reads containerBits.
    if (!ClassifySamples(format, halfSamples, plan, reason))
        return false;
    plan->inputBytes = FrameBytes(*plan, pixels);
    if (plan->containerBits != 8)
        plan->stages |= REF_STREAM_STAGE_UNPACK;
    return true;
}

bool ClassifyInput(const IMAGE_FORMAT& format, StreamPlan* plan, std::string* reason)
{
    switch (format.Compression)
    {
    case STREAM_OUTPUT_UNCOMPRESSED: return ClassifyUncompressedInput(format, plan, reason);
    case STREAM_OUTPUT_JPEG:
        plan->input = InputKind::Jpeg;
        plan->layout = format.PixelFormat == PIXEL_FORMAT_MONO ? PictureLayout::Gray : PictureLayout::Rgbx;
        // The size of a compressed frame does not follow from its dimensions, so none is computed.
        // The sample fields stay 0 as well, and PlanRawOutput returns before it would read them.
        plan->inputBytes = 1;
        return true;
    case STREAM_OUTPUT_H264:
    case STREAM_OUTPUT_H265:
        plan->input = InputKind::Video;
        plan->layout = PictureLayout::Yuv420P;
        plan->inputBytes = 1;
        return true;
    default: return Refuse(reason, "unsupported input compression");
    }
}

// A preview or playback stream names its output in the client bytes (StreamPlugin.h), whose first
// four are also its frame packets' format word; a compression stream names it in byte 24.
bool PlanOutputType(const CAMERA_STREAM_PARAMETERS& params, StreamPlan* plan, std::string* reason)
{
    if (params.PreviewStream != 1)
    {
        // Taken as it comes: PlanWork refuses a type that it cannot produce from the input.
        plan->outputType = params.Compression.Type;
        return true;
    }
    const char* refusal = nullptr;
    // A result of 0 means that the client bytes name no usable output, and the refusal text is
    // then passed on as the reason.
    plan->outputType = StreamClientOutput(params.ClientBytes, &refusal);
    return plan->outputType != 0 || Refuse(reason, refusal);
}

bool PlanGeometry(const IMAGE_FORMAT& format, const CAMERA_STREAM_PARAMETERS& params, StreamPlan* plan,
                  std::string* reason)
{
    if (format.Width == 0 || format.Height == 0 || format.Width > MAX_DIMENSION || format.Height > MAX_DIMENSION)
        return Refuse(reason, "invalid frame size");
    if (params.RegionWidth == 0 || params.RegionHeight == 0)
        return Refuse(reason, "empty region");
    // Summed in 64 bits, so that a huge offset cannot wrap round to a small sum and pass.
    if (uint64_t(params.RegionLeft) + params.RegionWidth > format.Width ||
        uint64_t(params.RegionTop) + params.RegionHeight > format.Height)
        return Refuse(reason, "region outside the frame");
    // Comes before the divisions below, which would otherwise divide by 0.
    if (params.OutputWidth == 0 || params.OutputHeight == 0)
        return Refuse(reason, "output size 0 (region too small for the scale)");
    // Whole-number division: 1920 over 640 is 3, and an output larger than the region gives 0 and
    // is refused as enlargement. A remainder smaller than the scale is accepted: a region 1921
    // wide with an output of 640 also gives 3, and its last column is not used.
    const unsigned scale = params.RegionWidth / params.OutputWidth;
    if (scale < 1 || scale > MAX_SCALE)
        return Refuse(reason, "scale outside 1 to 16");
    if (params.RegionHeight / params.OutputHeight != scale)
        return Refuse(reason, "different horizontal and vertical scales");
    // The box scaler covers output x scale pixels of the region: an output size that is not the region
    // over the whole scale (400 -> 120 is 3.33) would leave part of the picture out.
    if (params.RegionWidth / scale != params.OutputWidth || params.RegionHeight / scale != params.OutputHeight)
        return Refuse(reason, "output size not the region over a whole scale");
    plan->left = params.RegionLeft;
    plan->top = params.RegionTop;
    plan->regionWidth = params.RegionWidth;
    plan->regionHeight = params.RegionHeight;
    plan->scale = scale;
    plan->outWidth = params.OutputWidth;
    plan->outHeight = params.OutputHeight;
    return true;
}

bool PlanWhiteBalance(const CAMERA_STREAM_PARAMETERS& params, StreamPlan* plan, std::string* reason)
{
    const float red = params.RedGain, blue = params.BlueGain;
    // NaN fails every comparison, so the finiteness test is what keeps it out.
    if (!std::isfinite(red) || !std::isfinite(blue) || red < 0 || blue < 0 || red > MAX_WHITE_BALANCE_FACTOR ||
        blue > MAX_WHITE_BALANCE_FACTOR)
        return Refuse(reason, "white-balance gain outside 0 to 64");
    // The caller's gains apply alone when the colour temperature is 0. Otherwise they are
    // multiplied by the temperature's gains, and the product needs its own cap: a gain of 40 with
    // a ratio of 2 would be 80 and is held at 64.
    float redFactor = red, blueFactor = blue;
    if (params.ColorTemperature != 0)
    {
        float gains[3];
        CalcWBCoefficients(params.ColorTemperature, gains);
        // Divided by the green gain, since the plan has factors for red and blue only and green
        // stays at 1.
        redFactor *= gains[0] / gains[1];
        blueFactor *= gains[2] / gains[1];
    }
    // Below about 1,950 K the blue gain is infinite: the factors stay bounded.
    plan->redFactor =
        std::isfinite(redFactor) ? std::fmin(redFactor, MAX_WHITE_BALANCE_FACTOR) : MAX_WHITE_BALANCE_FACTOR;
    plan->blueFactor =
        std::isfinite(blueFactor) ? std::fmin(blueFactor, MAX_WHITE_BALANCE_FACTOR) : MAX_WHITE_BALANCE_FACTOR;
    return true;
}

// Refuses nothing: values out of range are replaced by defaults. It runs for every plan, also when
// the output is not compressed.
void PlanCompression(const CAMERA_STREAM_PARAMETERS& params, StreamPlan* plan)
{
    float quality = params.Compression.Quality;
    // Written as a negated range, so that NaN takes the default along with 0, negative values and
    // values above 1.
    if (!(quality > 0.0f && quality <= 1.0f))
        quality = DEFAULT_JPEG_QUALITY;
    plan->jpegQuality = static_cast<int>(std::lround(quality * 100.0f));
    // A quality such as 0.004 rounds to 0 and is raised to 1.
    if (plan->jpegQuality < 1)
        plan->jpegQuality = 1;
    // Class 4 keeps full chroma (4:4:4), class 2 halves its width (4:2:2), and everything else
    // halves both directions (4:2:0). OutputBound sizes the JPEG buffer from these shifts.
    switch (params.Compression.QualityClass)
    {
    case 4: plan->chromaShiftX = plan->chromaShiftY = 0; break;
    case 2:
        plan->chromaShiftX = 1;
        plan->chromaShiftY = 0;
        break;
    default: plan->chromaShiftX = plan->chromaShiftY = 1; break;
    }
    // A level above 2 becomes 1.
    plan->videoLevel = params.Compression.Level <= 2 ? params.Compression.Level : 1;
    plan->bitRate = params.Compression.BitRate;
}

// Needs the input kind, the output size and the debayer choice in the plan. It adds to the stages
// that ClassifyInput began, except for a pass-through, which replaces them.
bool PlanWork(StreamPlan* plan, std::string* reason)
{
    const uint8_t type = plan->outputType;
    const bool compressedInput = plan->input == InputKind::Jpeg || plan->input == InputKind::Video;
    if (compressedInput)
    {
        // The same codec on both sides: the frame goes out as it came in, and neither region nor
        // scale has an effect on it.
        if (type == plan->format.Compression)
        {
            plan->work = OutputWork::PassThrough;
            plan->stages = REF_STREAM_STAGE_PASS_THROUGH;
            return true;
        }
        if (type != STREAM_OUTPUT_UNCOMPRESSED)
            return Refuse(reason, "compressed input converts to uncompressed output only");
        plan->work = OutputWork::Picture;
        plan->stages |= plan->input == InputKind::Jpeg ? REF_STREAM_STAGE_JPEG_DECODE : REF_STREAM_STAGE_VIDEO_DECODE;
        return true;
    }
    switch (plan->input)
    {
    case InputKind::Bayer:
        plan->stages |= plan->highQualityDebayer ? REF_STREAM_STAGE_DEBAYER_HIGH : REF_STREAM_STAGE_DEBAYER_LOW;
        break;
    case InputKind::PackedYuv422:
    case InputKind::PackedYuv444:
    // ClassifyInput has already given these the planar stage, so they get no separate scale stage.
    case InputKind::SemiPlanarYuv: break;
    default: plan->stages |= REF_STREAM_STAGE_SCALE; break;
    }
    switch (type)
    {
    case STREAM_OUTPUT_UNCOMPRESSED: plan->work = OutputWork::Picture; return true;
    case STREAM_OUTPUT_JPEG:
        plan->work = OutputWork::JpegEncode;
        plan->stages |= REF_STREAM_STAGE_JPEG_ENCODE;
        return true;
    case STREAM_OUTPUT_H264:
    case STREAM_OUTPUT_H265:
        // The output size counts, not the region: a region 1281 wide is refused at scale 1 but
        // accepted at scale 2, where the output is 640.
        if (plan->outWidth % 2 != 0 || plan->outHeight % 2 != 0)
            return Refuse(reason, "H.264/H.265 output needs an even width and height");
        plan->work = OutputWork::VideoEncode;
        plan->stages |= type == STREAM_OUTPUT_H264 ? REF_STREAM_STAGE_H264_ENCODE : REF_STREAM_STAGE_H265_ENCODE;
        return true;
    default: return Refuse(reason, "unsupported output type");
    }
}

// Samples of more than 8 bits asked at their depth (byte 27 above 8) on an uncompressed output that is
// not a preview come as 16-bit words, cropped and scaled as the picture is: Mono as gray, everything else
// as RGBA (Bayer de-Bayered, YUV converted); the export's 16-bit PNG and TIFF files. Image files take gray
// or RGBA at 8 bits too: YUV is converted to the RGBX picture of RGB. An encoder feed is told the
// recorded format's raw layout: RGB and planar YUV as recorded (each sample a byte, or a word when asked
// at its depth), packed 4:2:2 and semi-planar YUV as recorded at 8 bits; Mono and Bayer as above or as
// the picture. The encoder is told of no layout of packed 4:1:1 and 4:4:4. The outside encoder scales,
// so the feed is the whole frame at scale 1.
bool PlanRawOutput(StreamPlan* plan, std::string* reason)
{
    // Runs after PlanWork, because it overrides the work chosen there. Returning true without a
    // change keeps that choice.
    const CAMERA_STREAM_PARAMETERS& params = plan->params;
    if (params.PreviewStream == 1 || plan->outputType != STREAM_OUTPUT_UNCOMPRESSED || plan->input == InputKind::Jpeg ||
        plan->input == InputKind::Video)
        return true;
    // Both conditions are needed: 8-bit samples are not widened, even when more depth is asked.
    const bool deep = params.Compression.Option > 8 && plan->sampleBits > 8;
    if (deep)
        plan->work = plan->input == InputKind::Mono ? OutputWork::Gray16 : OutputWork::Rgba64;
    else if (params.ExportOutput == STREAM_EXPORT_IMAGE_FILE && IsYuvInput(plan->input))
        plan->work = OutputWork::Rgbx8;
    if (params.ExportOutput != STREAM_EXPORT_ENCODER_FEED)
        return true;
    if (plan->scale != 1 || plan->left != 0 || plan->top != 0 || plan->regionWidth != plan->format.Width ||
        plan->regionHeight != plan->format.Height)
        return Refuse(reason, "an encoder feed is the whole frame at scale 1");
    // Mono and Bayer feeds keep the work chosen so far, which is Gray16 or Rgba64 when deep and
    // otherwise the picture.
    if (!IsColourInput(plan->input))
        return true;
    if (plan->input == InputKind::PackedYuv411 || plan->input == InputKind::PackedYuv444)
        return Refuse(reason, "no encoder feed of packed YUV411 and YUV444");
    const bool words = deep && (plan->input == InputKind::Rgb || plan->input == InputKind::PlanarYuv);
    // RGB of 12 bits goes out as Samples16 when its depth is asked and as Samples8 when not;
    // packed 4:2:2 and semi-planar input deeper than 8 bits take Samples8 either way. Frames of 8
    // bits are copied whole.
    plan->work = plan->containerBits == 8 ? OutputWork::FrameCopy
                 : words                  ? OutputWork::Samples16
                                          : OutputWork::Samples8;
    // Assigned rather than added, since a raw feed uses none of the scale, planar or debayer
    // stages collected before.
    plan->stages = plan->containerBits == 8 ? REF_STREAM_STAGE_PASS_THROUGH : REF_STREAM_STAGE_UNPACK;
    return true;
}

// Gives the size to reserve for one output. It is exact for pictures and raw samples and an upper
// bound for compressed data. pictureBytes and the chroma shifts must be set before the call.
uint64_t OutputBound(const StreamPlan& plan)
{
    const bool gray = plan.layout == PictureLayout::Gray;
    switch (plan.work)
    {
    case OutputWork::Picture: return plan.pictureBytes;
    case OutputWork::JpegEncode:
        return JpegBound(plan.outWidth, plan.outHeight, gray, plan.chromaShiftX, plan.chromaShiftY);
    case OutputWork::VideoEncode: return VideoBound(plan.outWidth, plan.outHeight);
    case OutputWork::PassThrough:
        // Sized by the full frame, since a pass-through is not cropped or scaled. The subsampling
        // of the incoming JPEG is not known here, so shifts of 0 take the largest bound.
        return plan.input == InputKind::Jpeg ? JpegBound(plan.format.Width, plan.format.Height, gray, 0, 0)
                                             : VideoBound(plan.format.Width, plan.format.Height);
    case OutputWork::FrameCopy: return plan.inputBytes;
    case OutputWork::Samples8: return plan.samples;
    case OutputWork::Samples16: return plan.samples * 2;
    case OutputWork::Gray16: return uint64_t(plan.outWidth) * plan.outHeight * 2;
    case OutputWork::Rgba64: return uint64_t(plan.outWidth) * plan.outHeight * 8;
    case OutputWork::Rgbx8: return uint64_t(plan.outWidth) * plan.outHeight * 4;
    }
    // BuildStreamPlan refuses a size of 0, so a work value without a case does not yield a plan.
    return 0;
}

}  // namespace

// False for Mono and Bayer, and also for the compressed kinds, whatever colours they decode to.
bool IsColourInput(InputKind input)
{
    return input == InputKind::Rgb || IsYuvInput(input);
}

bool IsYuvInput(InputKind input)
{
    return input == InputKind::PackedYuv422 || input == InputKind::PackedYuv411 || input == InputKind::PackedYuv444 ||
           input == InputKind::PlanarYuv || input == InputKind::SemiPlanarYuv;
}

bool IsCodecOutput(uint8_t outputType)
{
    return outputType == STREAM_OUTPUT_JPEG || outputType == STREAM_OUTPUT_H264 || outputType == STREAM_OUTPUT_H265;
}

// Describes a picture stored without row padding. For 5 x 3 in 4:2:0 the planes are 5 x 3, 3 x 2
// and 3 x 2, so 15 + 6 + 6 = 27 bytes. Entries of planes that the layout does not have stay 0.
PictureGeometry GetPictureGeometry(PictureLayout layout, unsigned width, unsigned height)
{
    PictureGeometry g{};
    g.planes = 1;
    g.width[0] = width;
    g.height[0] = height;
    g.bytesPerPixel = 1;
    switch (layout)
    {
    case PictureLayout::Gray: break;
    case PictureLayout::Rgbx: g.bytesPerPixel = 4; break;
    case PictureLayout::Yuv420P:
    case PictureLayout::Yuv422P:
    case PictureLayout::Yuv444P:
        g.planes = 3;
        g.width[1] = g.width[2] = layout == PictureLayout::Yuv444P ? width : Half(width);
        g.height[1] = g.height[2] = layout == PictureLayout::Yuv420P ? Half(height) : height;
        break;
    }
    g.totalBytes = 0;
    for (unsigned p = 0; p < g.planes; ++p)
    {
        // bytesPerPixel belongs to the first plane; chroma planes have one byte a sample.
        g.planeBytes[p] = uint64_t(g.width[p]) * g.height[p] * (p == 0 ? g.bytesPerPixel : 1);
        g.totalBytes += g.planeBytes[p];
    }
    return g;
}

bool BuildStreamPlan(const IMAGE_FORMAT& format, const CAMERA_STREAM_PARAMETERS& params, StreamPlan* plan,
                     std::string* reason)
{
    // The steps add stages with |= and leave fields that do not apply untouched, so both rely on a
    // plan that starts at zero.
    std::memset(plan, 0, sizeof(*plan));
    plan->format = format;
    std::memcpy(&plan->params, &params, sizeof(params));
    if (!PlanOutputType(params, plan, reason))
        return false;
    // Flags bit 0 asks for high quality only where bytes 24-47 are the node's (not a preview's).
    plan->highQualityDebayer =
        params.DebayerQuality == 1 || (params.PreviewStream != 1 && plan->outputType == STREAM_OUTPUT_UNCOMPRESSED &&
                                       (params.Compression.Flags & 1u) != 0);
    // Geometry goes first, so that the classification works with dimensions already known to be
    // neither 0 nor too large. The first refusal ends the chain and its reason is the one
    // reported.
    if (!PlanGeometry(format, params, plan, reason) || !ClassifyInput(format, plan, reason) ||
        !PlanWhiteBalance(params, plan, reason))
        return false;
    PlanCompression(params, plan);
    if (!PlanWork(plan, reason) || !PlanRawOutput(plan, reason))
        return false;
    plan->pictureBytes = GetPictureGeometry(plan->layout, plan->outWidth, plan->outHeight).totalBytes;
    // Comes last, as it depends on the final work and on pictureBytes.
    plan->outputBytes = OutputBound(*plan);
    // The output size must fit the int that GetOutputSize returns: an RGBX picture of 30000 x
    // 20000 would need 2,400,000,000 bytes and is refused, though each dimension is allowed.
    if (plan->outputBytes == 0 || plan->outputBytes > uint64_t(INT_MAX) || plan->inputBytes > UINT32_MAX)
        return Refuse(reason, "frame too large");
    return true;
}
