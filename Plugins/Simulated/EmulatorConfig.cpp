/*
 * Reads emulator.cfg into a table of image paths and formats indexed by camera number, and looks
 * records up in it. Each reading clears the table, cleans the file line by line and hands each
 * line to a parser that keeps the current image folder, while the current format sits in a
 * file-level variable. Order in the file matters: a camera line takes the folder and format in
 * force at that point, and is refused if either is missing. The first refused line ends the
 * reading, and records entered before it stay in the table. The loader returns 0 if the file
 * cannot be opened, 1 if it is refused or unreadable and 2 if it was read to the end.
 */
#include "EmulatorConfig.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ConfigLib/ConfigLib.h"
#include "LogLib/Log.h"
#include "PixelFormat.h"

std::vector<EMULATOR_RECORD> g_vEmulatorConfig;

namespace
{

// Format of the last CameraImageFormat line; no format (width 0) at the start of each reading.
IMAGE_FORMAT g_EmulatorCP;

constexpr size_t LINE_MAX_LENGTH = 2047;

struct FORMAT_NAME
{
    const char* name;
    uint32_t pixelFormat;
};
constexpr FORMAT_NAME g_FormatNames[] = {
    {"bayerrg", PIXEL_FORMAT_BAYER_RG}, {"bayergr", PIXEL_FORMAT_BAYER_GR}, {"bayerbg", PIXEL_FORMAT_BAYER_BG},
    {"bayergb", PIXEL_FORMAT_BAYER_GB}, {"mono", PIXEL_FORMAT_MONO},        {"yuv420p", PIXEL_FORMAT_YUV420P},
    {"yuv422p", PIXEL_FORMAT_YUV422P},  {"yuv444p", PIXEL_FORMAT_YUV444P},  {"yuv422", PIXEL_FORMAT_YUV422},
};

// Matches case-sensitively and, on success, points rest just behind the prefix. On failure rest is
// left alone.
bool StartsWith(const char* text, const char* prefix, const char** rest)
{
    const size_t length = std::strlen(prefix);
    if (std::strncmp(text, prefix, length) != 0)
        return false;
    *rest = text + length;
    return true;
}

// Decimal digits at *text (at least one); values beyond 32 bits saturate, so that a range check
// refuses them instead of seeing a wrapped number.
bool ParseNumber(const char** text, uint32_t* value)
{
    const char* p = *text;
    if (*p < '0' || *p > '9')
        return false;
    // Once the number passes 32 bits, further digits are consumed but no longer added, so it never
    // exceeds 42949672959 and the 64-bit sum cannot overflow. 4294967296 comes out as 4294967295.
    uint64_t number = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (number <= UINT32_MAX)
            number = number * 10 + uint64_t(*p - '0');
    *value = number > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(number);
    *text = p;
    return true;
}

bool IsNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
}

bool SameTextIgnoringCase(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b)
    {
        const char la = (*a >= 'A' && *a <= 'Z') ? char(*a - 'A' + 'a') : *a;
        const char lb = (*b >= 'A' && *b <= 'Z') ? char(*b - 'A' + 'a') : *b;
        if (la != lb)
            return false;
    }
    // True only if both texts ended together, which keeps "yuv422" from matching "yuv422p".
    return *a == *b;
}

// Holds what earlier lines of one reading have set. The loader creates a new one for each reading,
// so no image folder carries over.
class LineParser
{
public:
    // Empty when the line is accepted (or ignored), else the message that refuses it.
    std::string Apply(const char* line)
    {
        const char* rest = nullptr;
        if (StartsWith(line, "cameraimagespath=", &rest))
            return ImagesPath(rest);
        // The digit test separates camera lines from "cameraimageformat=", which shares the prefix
        // and is handled below. "cameraimage12=a.bmp" gives camera 12 and file "a.bmp".
        if (StartsWith(line, "cameraimage", &rest) && *rest >= '0' && *rest <= '9')
        {
            uint32_t camera = 0;
            if (ParseNumber(&rest, &camera) && *rest == '=')
                return CameraImage(camera, rest + 1);
            return {};
        }
        if (StartsWith(line, "cameraimageformat=", &rest))
            return ImageFormat(rest);
        return {};
    }

private:
    // Makes sure the folder ends in a separator, because CameraImage simply appends the file name.
    // A later path line applies to the cameras after it.
    std::string ImagesPath(const char* path)
    {
        m_imagesPath = path;
        if (m_imagesPath.empty() || (m_imagesPath.back() != '/' && m_imagesPath.back() != '\\'))
            m_imagesPath += '/';
        m_haveImagesPath = true;
        return {};
    }

    // Fills the record of one camera; a second line for the same camera replaces its path and
    // format. The path is stored before the format is checked, so a refusal for a missing format
    // leaves a record that has only a path.
    std::string CameraImage(uint32_t camera, const char* file)
    {
        if (!m_haveImagesPath)
            return "Config: 'CameraImagesPath' should be specified before 'CameraImage'";
        if (camera < 1 || camera > EMULATOR_MAX_CAMERA_ID)
            return "Config: Invalid camera ID specified";
        const std::string path = m_imagesPath + file;
        // Must be strictly shorter than the buffer, so that the zero fill below leaves a
        // terminator behind the copied text.
        if (path.size() >= EMULATOR_PATH_SIZE)
            return "Config: Image path of camera " + std::to_string(camera) + " is too long";
        // Grows the table so that the camera number is a valid index. If camera 4 comes first, the
        // table gets five records, and those in between stay blank.
        if (g_vEmulatorConfig.size() < size_t(camera) + 1)
            g_vEmulatorConfig.resize(size_t(camera) + 1, EMULATOR_RECORD{});
        EMULATOR_RECORD& record = g_vEmulatorConfig[camera];
        std::memset(record.Path, 0, sizeof(record.Path));
        std::memcpy(record.Path, path.data(), path.size());
        if (g_EmulatorCP.Width == 0)
            return "Config: CameraImageFormat should be defined first";
        // A copy, so a later format line affects only the cameras that follow it.
        record.Format = g_EmulatorCP;
        return {};
    }

    // <width>,<height>,<bits>,<name>; a line of another shape is not a format line and is ignored.
    std::string ImageFormat(const char* text)
    {
        uint32_t width = 0, height = 0, bits = 0;
        // Each number must be followed directly by its comma, and the || chain stops at the first
        // mismatch, so text never moves past the end of the string.
        if (!ParseNumber(&text, &width) || *text++ != ',' || !ParseNumber(&text, &height) || *text++ != ',' ||
            !ParseNumber(&text, &bits) || *text++ != ',')
            return {};
        std::string name;
        for (; IsNameCharacter(*text); ++text)
            name += *text;
        if (name.empty())
            return {};
        uint32_t pixelFormat = PIXEL_FORMAT_NONE;
        for (const FORMAT_NAME& known : g_FormatNames)
            if (SameTextIgnoringCase(name.c_str(), known.name))
                pixelFormat = known.pixelFormat;
        if (pixelFormat == PIXEL_FORMAT_NONE)
            return "Config: Specified format for emulator image should be rg|gr|bg|gb|mono|yuv444|yuv422|yuv420";
        // Replaces the whole format, so nothing from an earlier line remains. The frame rate and
        // exposure are not part of the line and get fixed starting values.
        g_EmulatorCP = IMAGE_FORMAT{};
        g_EmulatorCP.PixelFormat = pixelFormat;
        g_EmulatorCP.Bits = bits;
        g_EmulatorCP.Width = width;
        g_EmulatorCP.Height = height;
        g_EmulatorCP.FrameRate = 10.0f;
        g_EmulatorCP.Exposure = 30000.0f;
        return {};
    }

    std::string m_imagesPath;
    bool m_haveImagesPath = false;
};

struct FileCloser
{
    void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

unsigned ConfigLib_Load_Plugin_Emulator()
{
    // A new reading replaces the previous one whole: a camera dropped from the file must not keep
    // its old record. Record 0 is never a camera.
    g_vEmulatorConfig.assign(1, EMULATOR_RECORD{});
    g_EmulatorCP = IMAGE_FORMAT{};

    char directory[CONFIG_LOCATION_SIZE];
    ConfigFile_Utils_GetConfigFileLocation(directory);
    const std::string path = std::string(directory) + "emulator.cfg";
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "r"));
    if (!file)
    {
        Log(LOG_LEVEL_ERROR, "Config: Cannot open emulator config file %s (%u)", path.c_str(), unsigned(errno));
        return 0;
    }

    LineParser parser;
    // Room for the longest accepted line, its line end and one byte that shows a longer line.
    char line[LINE_MAX_LENGTH + 4];
    unsigned lineNumber = 0;
    while (std::fgets(line, sizeof(line), file.get()))
    {
        ++lineNumber;
        size_t length = std::strlen(line);
        const bool complete = length > 0 && line[length - 1] == '\n';
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
            line[--length] = 0;
        // A last line without a line end is accepted, because fgets has then reached the end of
        // the file.
        if (length > LINE_MAX_LENGTH || (!complete && !std::feof(file.get())))
        {
            // Reading the tail as a line of its own could turn part of a path into a key.
            Log(LOG_LEVEL_ERROR, "Config: Line %u of emulator config file %s is too long", lineNumber, path.c_str());
            return 1;
        }
        ConfigFile_Utils_RemoveSpaces(line);
        if (line[0] == 0)
            continue;
        const std::string refusal = parser.Apply(line);
        if (!refusal.empty())
        {
            Log(LOG_LEVEL_ERROR, "%s", refusal.c_str());
            return 1;
        }
    }
    // fgets returns null both at the end of the file and on a read error; only this test tells
    // them apart.
    if (std::ferror(file.get()))
    {
        Log(LOG_LEVEL_ERROR, "Config: Cannot read emulator config file %s (%u)", path.c_str(), unsigned(errno));
        return 1;
    }
    return 2;
}

// Returns a pointer into the table itself, so it is valid only until the next reading, which
// rebuilds the table. A number beyond the table and a record without a pixel format both give null
// and a log entry.
EMULATOR_RECORD* ConfigFile_GetStructPtr_Plugin_CameraEmulator(unsigned camera)
{
    if (camera >= g_vEmulatorConfig.size() || g_vEmulatorConfig[camera].Format.PixelFormat == PIXEL_FORMAT_NONE)
    {
        Log(LOG_LEVEL_ERROR, "Config: Camera %u is not defined in the emulator config", camera);
        return nullptr;
    }
    return &g_vEmulatorConfig[camera];
}
