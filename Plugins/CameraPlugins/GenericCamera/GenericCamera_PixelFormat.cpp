// GenericCamera: decoding a camera's pixel-format entry (CoaXPress code, PFNC code or name) into the
// system's PIXEL_FORMAT, bits per component and bits per pixel.
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "GenericCamera.h"
#include "sysport/sysport.h"

namespace
{

// One PFNC code with what it decodes to; pixel bits 0 = the code's bits 16-23.
struct PFNC_FORMAT
{
    // Compared as a whole 32-bit number. In a PFNC code bits 16-23 hold the size a pixel takes up
    // in memory and the low 16 bits identify the format, so codes such as 0x010A0046 and
    // 0x010C0004 can share one decoded format and depth while differing in packing.
    uint32_t code;
    PIXEL_FORMAT format;
    // Significant bits of one component, not its storage: 0x01100003 stores 16 bits a pixel but
    // counts as 10 here.
    int componentBits;
    // Used as written, in place of bits 16-23 of the code. Mono and Bayer rows give the
    // significant bits, so 0x01100003 (0x10 = 16 stored) says 10; the colour rows repeat the
    // stored size, so 0x02300018 (0x30) says 48. Keep to that split when adding a row.
    int pixelBits;
};

// Row order has no meaning for the result as long as each code appears once; of two rows with the
// same code the later one would never be reached.
constexpr PFNC_FORMAT kPfncFormats[] = {
    {0x01080001, PIXEL_FORMAT_MONO, 8, 8},
    {0x01080008, PIXEL_FORMAT_BAYER_GR, 8, 8},
    {0x01080009, PIXEL_FORMAT_BAYER_RG, 8, 8},
    {0x0108000A, PIXEL_FORMAT_BAYER_GB, 8, 8},
    {0x0108000B, PIXEL_FORMAT_BAYER_BG, 8, 8},
    {0x010A0046, PIXEL_FORMAT_MONO, 10, 10},
    {0x010C0004, PIXEL_FORMAT_MONO, 10, 10},
    {0x01100003, PIXEL_FORMAT_MONO, 10, 10},
    {0x010A0056, PIXEL_FORMAT_BAYER_GR, 10, 10},
    {0x010C0026, PIXEL_FORMAT_BAYER_GR, 10, 10},
    {0x0110000C, PIXEL_FORMAT_BAYER_GR, 10, 10},
    {0x010A0058, PIXEL_FORMAT_BAYER_RG, 10, 10},
    {0x010C0027, PIXEL_FORMAT_BAYER_RG, 10, 10},
    {0x0110000D, PIXEL_FORMAT_BAYER_RG, 10, 10},
    {0x010A0054, PIXEL_FORMAT_BAYER_GB, 10, 10},
    {0x010C0028, PIXEL_FORMAT_BAYER_GB, 10, 10},
    {0x0110000E, PIXEL_FORMAT_BAYER_GB, 10, 10},
    {0x010A0052, PIXEL_FORMAT_BAYER_BG, 10, 10},
    {0x010C0029, PIXEL_FORMAT_BAYER_BG, 10, 10},
    {0x0110000F, PIXEL_FORMAT_BAYER_BG, 10, 10},
    {0x010C0006, PIXEL_FORMAT_MONO, 12, 12},
    {0x010C0047, PIXEL_FORMAT_MONO, 12, 12},
    {0x01100005, PIXEL_FORMAT_MONO, 12, 12},
    {0x010C002A, PIXEL_FORMAT_BAYER_GR, 12, 12},
    {0x010C0057, PIXEL_FORMAT_BAYER_GR, 12, 12},
    {0x01100010, PIXEL_FORMAT_BAYER_GR, 12, 12},
    {0x010C002B, PIXEL_FORMAT_BAYER_RG, 12, 12},
    {0x010C0059, PIXEL_FORMAT_BAYER_RG, 12, 12},
    {0x01100011, PIXEL_FORMAT_BAYER_RG, 12, 12},
    {0x010C002C, PIXEL_FORMAT_BAYER_GB, 12, 12},
    {0x010C0055, PIXEL_FORMAT_BAYER_GB, 12, 12},
    {0x01100012, PIXEL_FORMAT_BAYER_GB, 12, 12},
    {0x010C002D, PIXEL_FORMAT_BAYER_BG, 12, 12},
    {0x010C0053, PIXEL_FORMAT_BAYER_BG, 12, 12},
    {0x01100013, PIXEL_FORMAT_BAYER_BG, 12, 12},
    // Mono14: like its unpacked neighbours, the significant bits.
    {0x01100025, PIXEL_FORMAT_MONO, 14, 14},
    {0x01100007, PIXEL_FORMAT_MONO, 16, 16},
    {0x0110002E, PIXEL_FORMAT_BAYER_GR, 16, 16},
    {0x0110002F, PIXEL_FORMAT_BAYER_RG, 16, 16},
    {0x01100030, PIXEL_FORMAT_BAYER_GB, 16, 16},
    {0x01100031, PIXEL_FORMAT_BAYER_BG, 16, 16},
    // Packed 4:1:1 is chroma first (YUV411_8_UYYVYY and the _CbYYCrYY codes: U Y0 Y1 V Y2 Y3), recorded
    // as YUV411, except YCbCr411_8 (Y0 Y1 Cb Y2 Y3 Cr), recorded as YUV411_R.
    {0x020C001E, PIXEL_FORMAT_YUV411, 8, 12},
    {0x020C003C, PIXEL_FORMAT_YUV411, 8, 12},
    {0x020C003F, PIXEL_FORMAT_YUV411, 8, 12},
    {0x020C0042, PIXEL_FORMAT_YUV411, 8, 12},
    {0x020C005A, PIXEL_FORMAT_YUV411_R, 8, 12},
    {0x020C00F9, PIXEL_FORMAT_YUV411, 8, 12},
    // Packed 4:2:2 comes in two orders: luma first (YUV422_8, YCbCr422_8: Y0 U Y1 V) and chroma first
    // (YUV422_8_UYVY and the _CbYCrY codes: U Y0 V Y1), recorded as YUV422 and YUV422_R so that every
    // reader takes the bytes in their own order.
    {0x0210001F, PIXEL_FORMAT_YUV422_R, 8, 16},
    {0x02100032, PIXEL_FORMAT_YUV422, 8, 16},
    {0x0210003B, PIXEL_FORMAT_YUV422, 8, 16},
    {0x0210003E, PIXEL_FORMAT_YUV422, 8, 16},
    {0x02100041, PIXEL_FORMAT_YUV422, 8, 16},
    {0x02100043, PIXEL_FORMAT_YUV422_R, 8, 16},
    {0x02100044, PIXEL_FORMAT_YUV422_R, 8, 16},
    {0x02100045, PIXEL_FORMAT_YUV422_R, 8, 16},
    {0x021000FA, PIXEL_FORMAT_YUV422, 8, 16},
    {0x021000FB, PIXEL_FORMAT_YUV422_R, 8, 16},
    {0x02140087, PIXEL_FORMAT_YUV422, 10, 20},
    {0x0214008E, PIXEL_FORMAT_YUV422, 10, 20},
    {0x02140096, PIXEL_FORMAT_YUV422, 10, 20},
    {0x0214009A, PIXEL_FORMAT_YUV422_R, 10, 20},
    {0x0214009E, PIXEL_FORMAT_YUV422_R, 10, 20},
    {0x021400A2, PIXEL_FORMAT_YUV422_R, 10, 20},
    {0x021400FE, PIXEL_FORMAT_YUV422, 10, 20},
    {0x021400FF, PIXEL_FORMAT_YUV422_R, 10, 20},
    {0x02180088, PIXEL_FORMAT_YUV422, 12, 24},
    {0x02180090, PIXEL_FORMAT_YUV422, 12, 24},
    {0x02180098, PIXEL_FORMAT_YUV422, 12, 24},
    {0x0218009C, PIXEL_FORMAT_YUV422_R, 12, 24},
    {0x021800A0, PIXEL_FORMAT_YUV422_R, 12, 24},
    {0x021800A4, PIXEL_FORMAT_YUV422_R, 12, 24},
    {0x02180102, PIXEL_FORMAT_YUV422, 12, 24},
    {0x02180103, PIXEL_FORMAT_YUV422_R, 12, 24},
    {0x02180014, PIXEL_FORMAT_RGB, 8, 24},
    {0x02180015, PIXEL_FORMAT_BGR, 8, 24},
    // Packed 4:4:4 is chroma first (YUV8_UYV and the _CbYCr codes: U Y V). YCbCr8 (Y Cb Cr) has no
    // value of its own: recorded as YUV444, its luma and U are read swapped.
    {0x02180020, PIXEL_FORMAT_YUV444, 8, 24},
    {0x0218003A, PIXEL_FORMAT_YUV444, 8, 24},
    {0x0218003D, PIXEL_FORMAT_YUV444, 8, 24},
    {0x02180040, PIXEL_FORMAT_YUV444, 8, 24},
    {0x0218005B, PIXEL_FORMAT_YUV444, 8, 24},
    {0x021800F4, PIXEL_FORMAT_YUV444, 8, 24},
    {0x02200016, PIXEL_FORMAT_RGBX, 8, 32},
    {0x02200017, PIXEL_FORMAT_BGRX, 8, 32},
    {0x021E005C, PIXEL_FORMAT_RGB, 10, 30},
    {0x0220001D, PIXEL_FORMAT_RGB, 10, 32},
    {0x02300018, PIXEL_FORMAT_RGB, 10, 48},
    {0x021E0048, PIXEL_FORMAT_BGR, 10, 30},
    {0x02300019, PIXEL_FORMAT_BGR, 10, 48},
    {0x021E0084, PIXEL_FORMAT_YUV444, 10, 30},
    {0x021E008A, PIXEL_FORMAT_YUV444, 10, 30},
    {0x021E0092, PIXEL_FORMAT_YUV444, 10, 30},
    {0x021E00F6, PIXEL_FORMAT_YUV444, 10, 30},
    {0x02280060, PIXEL_FORMAT_RGBX, 10, 40},
    {0x0240005F, PIXEL_FORMAT_RGBX, 10, 64},
    {0x0228004D, PIXEL_FORMAT_BGRX, 10, 40},
    {0x0240004C, PIXEL_FORMAT_BGRX, 10, 64},
    {0x0224005D, PIXEL_FORMAT_RGB, 12, 36},
    {0x0230001A, PIXEL_FORMAT_RGB, 12, 48},
    {0x02240049, PIXEL_FORMAT_BGR, 12, 36},
    {0x0230001B, PIXEL_FORMAT_BGR, 12, 48},
    {0x02240086, PIXEL_FORMAT_YUV444, 12, 36},
    {0x0224008C, PIXEL_FORMAT_YUV444, 12, 36},
    {0x02240094, PIXEL_FORMAT_YUV444, 12, 36},
    {0x022400F8, PIXEL_FORMAT_YUV444, 12, 36},
    {0x02300062, PIXEL_FORMAT_RGBX, 12, 48},
    {0x02400061, PIXEL_FORMAT_RGBX, 12, 64},
    {0x0230004F, PIXEL_FORMAT_BGRX, 12, 48},
    {0x0240004E, PIXEL_FORMAT_BGRX, 12, 64},
    {0x0230005E, PIXEL_FORMAT_RGB, 14, 48},
    {0x0230004A, PIXEL_FORMAT_BGR, 14, 48},
    {0x02400063, PIXEL_FORMAT_RGBX, 14, 64},
    {0x02400050, PIXEL_FORMAT_BGRX, 14, 64},
    {0x02300033, PIXEL_FORMAT_RGB, 16, 48},
    {0x0230004B, PIXEL_FORMAT_BGR, 16, 48},
    {0x02400064, PIXEL_FORMAT_RGBX, 16, 64},
    {0x02400051, PIXEL_FORMAT_BGRX, 16, 64},
};

// Linear search for an exact match. The result points into the constant table, so it stays good
// for the life of the program and must not be freed; null means the code is not listed, which
// callers have to test before reading a field.
const PFNC_FORMAT* FindPfnc(uint32_t code)
{
    for (const PFNC_FORMAT& entry : kPfncFormats)
        if (entry.code == code)
            return &entry;
    return nullptr;
}

// The decimal number at `text` (0 when there is none); bounded so that no overflow is possible.
int NumberAt(const char* text)
{
    int value = 0;
    // Stops at the first non-digit or after six digits, so "10packed" gives 10, "_10" gives 0 and
    // the largest result is 999999, which still fits an int after the multiplication by up to 4
    // done for the pixel size.
    for (int digits = 0; *text >= '0' && *text <= '9' && digits < 6; ++text, ++digits)
        value = value * 10 + (*text - '0');
    return value;
}

}  // namespace

// Tries the number first and the name second. Each output pointer may be null, which means that
// item is not wanted and cannot cause a failure by itself; the three decoders write their outputs
// only after the last check, so a false result leaves the caller's variables as they were. A
// failed numeric attempt may already have logged an error even when the name then succeeds.
bool GenericCamera::ParsePixelFormatFromHWEnumValue(unsigned value, char* name, PIXEL_FORMAT* format,
                                                    int* componentBits, int* pixelBits)
{
    // CoaXPress codes fit in 16 bits, while the PFNC codes in the table are all above 0xFFFF. So a
    // CoaXPress camera reporting 0x0101 goes to the CXP decoder, and one reporting 0x01080001 goes
    // to the PFNC table like a camera on another interface.
    const bool decoded = m_interface.interfaceType != CAMERA_INTERFACE_CXP || value > 0xFFFF
                             ? ParsePixelFormatFromHWEnumValue_GTL(value, format, componentBits, pixelBits)
                             : ParsePixelFormatFromHWEnumValue_CXP(value, format, componentBits, pixelBits);
    if (decoded)
        return true;
    // The name is the last resort, for numbers that neither scheme explains; without a name the
    // numeric failure stands.
    return name && ParsePixelFormatFromHWEnumValue_Str(name, format, componentBits, pixelBits);
}

// Splits the code into family (bits 8-15), subtype (bits 4-7) and depth (bits 0-3). For example
// 0x0322 is family 3, subtype 2, depth 2: Bayer RG with 10 bits per component and 10 per pixel.
// Bits above 15 are ignored, which is why the caller sends larger values elsewhere.
bool GenericCamera::ParsePixelFormatFromHWEnumValue_CXP(uint32_t code, PIXEL_FORMAT* format, int* componentBits,
                                                        int* pixelBits)
{
    // Indexed by the depth nibble. Index 0 and the nibbles 6 to 15 beyond the table yield 0, which
    // stands for an unknown depth and makes the size checks further down fail.
    static constexpr int kDepthBits[] = {0, 8, 10, 12, 14, 16};
    const uint32_t depth = code & 0xF;
    const int component = depth < std::size(kDepthBits) ? kDepthBits[depth] : 0;
    const uint32_t subFormat = (code >> 4) & 0xF;
    const uint32_t family = (code >> 8) & 0xFF;

    PIXEL_FORMAT decoded = PIXEL_FORMAT_NONE;
    int pixel = 0;
    // A family or subtype failure is only noted here and judged at the end, because a caller that
    // wants no format may still get its sizes.
    bool familyKnown = true;
    switch (family)
    {
    // Family 0 fails without a log line, unlike the other unknown families.
    case 0x00: familyKnown = false; break;
    case 0x01:
        decoded = PIXEL_FORMAT_MONO;
        pixel = component;
        break;
    // The pixel size stays 0 here, so a request for the format or the pixel size fails, while the
    // component size alone can still be delivered.
    case 0x02:
        Log(LOG_LEVEL_ERROR, "Camera %u: Planar format reported. Not yet supported", m_cameraId);
        familyKnown = false;
        break;
    case 0x03:
        switch (subFormat)
        {
        case 1: decoded = PIXEL_FORMAT_BAYER_GR; break;
        case 2: decoded = PIXEL_FORMAT_BAYER_RG; break;
        case 3: decoded = PIXEL_FORMAT_BAYER_GB; break;
        case 4: decoded = PIXEL_FORMAT_BAYER_BG; break;
        default:
            Log(LOG_LEVEL_ERROR, "Camera %u: Unknown Bayer subtype format reported", m_cameraId);
            familyKnown = false;
        }
        // Set for an unknown subtype as well: any Bayer layout has one component per pixel, so the
        // size is known even when the colour order is not.
        pixel = component;
        break;
    case 0x04:
        decoded = PIXEL_FORMAT_RGB;
        pixel = 3 * component;
        break;
    case 0x05:
        decoded = PIXEL_FORMAT_RGBX;
        pixel = 4 * component;
        break;
    // The three YUV families are decoded alike; the subtype alone picks the chroma sampling, and
    // the difference between the families is not passed on.
    case 0x06:
    case 0x07:
    case 0x08:
        switch (subFormat)
        {
        case 1:
            decoded = PIXEL_FORMAT_YUV411;
            // 4:1:1 averages one and a half components per pixel. The known depths are all even,
            // so the division is exact: 8 gives 12, 10 gives 15.
            pixel = 3 * component / 2;
            break;
        case 2:
            decoded = PIXEL_FORMAT_YUV422;
            pixel = 2 * component;
            break;
        case 3:
            decoded = PIXEL_FORMAT_YUV444;
            pixel = 3 * component;
            break;
        default:
            Log(LOG_LEVEL_ERROR, "Camera %u: Unknown YUV subtype format reported", m_cameraId);
            familyKnown = false;
        }
        break;
    default: Log(LOG_LEVEL_ERROR, "Camera %u: Unknown format reported", m_cameraId); familyKnown = false;
    }

    // Only what is asked for counts: without the format, a family failure alone is no failure.
    if (format && !familyKnown)
        return false;
    // A depth nibble with no known depth ends here if the component size was asked for; the next
    // check does the same for a pixel size that stayed 0.
    if (componentBits && component == 0)
        return false;
    if (pixelBits && pixel == 0)
        return false;
    if (format)
        *format = decoded;
    if (componentBits)
        *componentBits = component;
    if (pixelBits)
        *pixelBits = pixel;
    return true;
}

// Looks the code up in the table and takes all three results from the row. An unlisted code can
// still satisfy a caller that wants nothing but the pixel size, because that is read from the code
// itself: an unlisted code with 0x0C in bits 16-23 gives 12.
bool GenericCamera::ParsePixelFormatFromHWEnumValue_GTL(uint32_t code, PIXEL_FORMAT* format, int* componentBits,
                                                        int* pixelBits)
{
    const PFNC_FORMAT* entry = FindPfnc(code);
    // An unlisted code still names its pixel size in bits 16-23.
    const int pixel = entry ? entry->pixelBits : static_cast<int>((code >> 16) & 0xFF);
    // This check also protects the reads through the entry pointer below: past it, a null entry
    // implies that neither the format nor the component size was requested. Loosening it would let
    // those lines dereference null.
    if ((!entry && (format || componentBits)) || (pixelBits && pixel == 0))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Can't parse GTL image format (%x)", m_cameraId, code);
        return false;
    }
    if (format)
        *format = entry->format;
    if (componentBits)
        *componentBits = entry->componentBits;
    if (pixelBits)
        *pixelBits = pixel;
    return true;
}

// Decodes by searching the lowercased name for known words, and the first branch that matches
// decides. PixelCoding and PixelSize entries rely on it, since a coding name such as "Mono" may
// carry no size and a size name such as "Bpp12" carries no format; each caller therefore asks just
// for what its names can hold.
bool GenericCamera::ParsePixelFormatFromHWEnumValue_Str(char* name, PIXEL_FORMAT* format, int* componentBits,
                                                        int* pixelBits)
{
    if (!name)
        return false;
    // Zero-filled and one byte longer than the copy, because strncpy adds no terminator when the
    // name has 256 characters or more. The copy also keeps the caller's name unchanged for the
    // error message.
    char lower[257] = {};
    std::strncpy(lower, name, 256);
    strlwr(lower);

    PIXEL_FORMAT decoded = PIXEL_FORMAT_NONE;
    int component = 0;
    // Three states: -1 asks for the size to be computed from the component size, a positive number
    // is final, and 0 means no size was found.
    int pixel = -1;  // -1: from the component size
    if (const char* at = std::strstr(lower, "mono"))
    {
        decoded = PIXEL_FORMAT_MONO;
        component = NumberAt(at + 4);
    }
    else if (const char* bayer = std::strstr(lower, "bayer"))
    {
        // The patterns are tried in this order behind the word "bayer", and the first one found
        // anywhere in the rest wins. If none is found, the format stays unset and the component
        // size 0, so the final check refuses most requests.
        static constexpr struct
        {
            const char* letters;
            PIXEL_FORMAT format;
        } kBayer[] = {{"rg", PIXEL_FORMAT_BAYER_RG},
                      {"gr", PIXEL_FORMAT_BAYER_GR},
                      {"bg", PIXEL_FORMAT_BAYER_BG},
                      {"gb", PIXEL_FORMAT_BAYER_GB}};
        for (const auto& pattern : kBayer)
            if (const char* at = std::strstr(bayer + 5, pattern.letters))
            {
                decoded = pattern.format;
                // The digits must directly follow the two letters: "bayerrg12" gives 12,
                // "bayerrg_12" gives 0.
                component = NumberAt(at + 2);
                break;
            }
    }
    else if (const char* bpp = std::strstr(lower, "bpp"))
        pixel = NumberAt(bpp + 3);
    else if (const char* rgba = std::strstr(lower, "rgba"))
    {
        // Tested before "rgb", which is part of "rgba" and would otherwise claim these names with
        // three components instead of four.
        decoded = PIXEL_FORMAT_RGBX;
        component = NumberAt(rgba + 4);
    }
    else if (const char* rgb = std::strstr(lower, "rgb"))
    {
        decoded = PIXEL_FORMAT_RGB;
        component = NumberAt(rgb + 3);
    }
    else if (std::strstr(lower, "yuv411"))
    {
        decoded = PIXEL_FORMAT_YUV411;
        // The YUV branches read no digits from the name; they set 8-bit components and the
        // matching pixel size.
        component = 8;
        pixel = 12;
    }
    else if (const char* yuv422 = std::strstr(lower, "yuv422"))
    {
        // The byte order is looked for from "yuv422" onward; without "uyvy" the luma-first format
        // is assumed.
        decoded = std::strstr(yuv422, "uyvy") ? PIXEL_FORMAT_YUV422_R : PIXEL_FORMAT_YUV422;
        component = 8;
        pixel = 16;
    }
    else if (std::strstr(lower, "yuv444"))
    {
        decoded = PIXEL_FORMAT_YUV444;
        component = 8;
        pixel = 24;
    }
    else
        pixel = 0;

    if (pixel < 0)
    {
        // Components per pixel for the branches that left the size open: "rgb10" gives 3 * 10 =
        // 30, "rgba8" gives 32, and mono and Bayer keep the component size.
        const int perComponent = decoded == PIXEL_FORMAT_RGBX || decoded == PIXEL_FORMAT_BGRX ? 4
                                 : decoded == PIXEL_FORMAT_RGB || decoded == PIXEL_FORMAT_BGR ? 3
                                                                                              : 1;
        pixel = component * perComponent;
    }

    // Requested items alone are judged. Sizes must be even as well as non-zero, so "Mono9" is
    // refused when a size is wanted, yet "Mono" passes when just the format is wanted. Callers use
    // this evenness: a pixel size from here is at least 2, so it can be turned into a bit position
    // without a further test for 0.
    const bool usable = (!format || decoded != PIXEL_FORMAT_NONE) &&
                        (!componentBits || (component != 0 && component % 2 == 0)) &&
                        (!pixelBits || (pixel != 0 && pixel % 2 == 0));
    if (!usable)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Can't parse image format from the string description (%s)", m_cameraId, name);
        return false;
    }
    if (format)
        *format = decoded;
    if (componentBits)
        *componentBits = component;
    if (pixelBits)
        *pixelBits = pixel;
    return true;
}
