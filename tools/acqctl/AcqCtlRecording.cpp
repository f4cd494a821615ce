/*
 * Builds the bodies of recording requests from command words: a format alone, or a start with
 * three names, new ids, a mode, trigger times and a format. Both builders begin with RawFormat,
 * let ParseFormatOption apply the options one at a time, and then call CompleteRecordingFormat,
 * which needs the final compression to settle the container and the JPEG level. The body is
 * appended to only as the last step, so a refused command leaves it unchanged and sets the error
 * text. AcqCtlRecordingIds reads the ids back out of a finished start body.
 */
#include "tools/acqctl/AcqCtlRecording.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Common/ExportContainers.h"
#include "Protocol/CtrlCodec.h"
#include "sysport/sysport.h"
#include "tools/acqctl/AcqCtlOptions.h"

namespace
{

constexpr uint8_t kUncompressed = 1;

struct NamedValue
{
    const char* name;
    uint32_t value;
};

const NamedValue kLevels[] = {{"low", 0}, {"medium", 1}, {"high", 2}};
const NamedValue kModes[] = {{"storage", 0}, {"processor", 1}, {"both", 2}};

// The limit is inclusive, and UINT32_MAX therefore sets none beyond the type's own. *value is
// written only on success, so a caller's default survives a refused text.
bool ParseNumber(const std::string& text, uint64_t limit, uint32_t* value)
{
    uint32_t number = 0;
    if (!AcqCtlParseU32(text, &number) || number > limit)
        return false;
    *value = number;
    return true;
}

// A name of the table or a plain number.
template <size_t N>
bool ParseNamed(const std::string& text, const NamedValue (&table)[N], uint32_t* value)
{
    // Names are tried first. A number is not held against the table, so one that no name stands
    // for is passed on as given.
    for (const NamedValue& entry : table)
        if (text == entry.name)
        {
            *value = entry.value;
            return true;
        }
    return ParseNumber(text, UINT32_MAX, value);
}

bool ParseFloat(const std::string& text, float* value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    const float number = std::strtof(text.c_str(), &end);
    // The whole text has to be used up, which refuses "1.5s". std::strtof also accepts "inf" and
    // "nan" and turns an overflow into infinity; the finite test refuses those.
    if (!end || *end != 0 || !std::isfinite(number))
        return false;
    *value = number;
    return true;
}

// Reads one format option at arguments[*at] (and its value); false with *error set when it is not one.
// *containerGiven: --container was among them.
bool ParseFormatOption(const std::vector<std::string>& arguments, size_t* at, MEDIA_FORMAT* format,
                       bool* containerGiven, std::string* error)
{
    const std::string& option = arguments[*at];
    // Each format option takes one value, so this is tested before the option is known: an unknown
    // word at the very end is reported as lacking a value. On success *at moves on by 2, which is
    // what ends the callers' loops.
    if (*at + 1 >= arguments.size())
    {
        *error = option + " needs a value";
        return false;
    }
    const std::string& value = arguments[*at + 1];
    COMPRESSION_SETTINGS& compression = format->compression;
    bool ok = true;
    if (option == "--container")
    {
        *containerGiven = true;
        // A MEDIA_FORMAT container takes the numbers and names of the export's.
        const EXPORT_CONTAINER_DESC* named = ExportContainerNamed(value);
        uint32_t container = 0;
        ok = named || ParseNumber(value, UINT32_MAX, &container);
        if (ok)
            format->container = named ? named->container : container;
    }
    else if (option == "--compression")
    {
        // The export's names and spellings; a recording has no LZW frames.
        uint32_t type = ExportCompressionNamed(value);
        // 0 from the lookup means no such name. The text is then tried as a number, up to 255
        // because the field is one byte. The name of LZW takes that path too and fails there, as
        // it is not a number.
        ok = (type != 0 && type != EXPORT_COMPRESSION_LZW) || (ParseNumber(value, UINT32_MAX, &type) && type <= 255);
        compression.type = uint8_t(type);
    }
    else if (option == "--level")
    {
        uint32_t level = 0;
        ok = ParseNamed(value, kLevels, &level);
        if (ok)
            compression.level = level;
        // Bit 2 marks the level as given and bit 1 the quality. AcqCtlCompleteJpegQuality goes by
        // these bits, not by the values, so a level of 0 ("low") still counts as a choice.
        compression.flags |= 2;
    }
    else if (option == "--quality")
    {
        float quality = 0.0f;
        // Both ends of the range are allowed. The comparisons come after the parse, which has
        // already refused NaN and infinity.
        ok = ParseFloat(value, &quality) && quality >= 0.0f && quality <= 1.0f;
        if (ok)
            compression.quality = quality;
        compression.flags |= 1;
    }
    else if (option == "--bitrate")
    {
        uint32_t bitRate = 0;
        ok = ParseNumber(value, UINT32_MAX, &bitRate);
        if (ok)
            compression.bitRate = bitRate;
    }
    else if (option == "--jpeg-option")
    {
        uint32_t byte = 0;
        ok = ParseNumber(value, 255, &byte);
        compression.jpegOption = uint8_t(byte);
    }
    else
    {
        *error = "unknown option " + option;
        return false;
    }
    if (!ok)
    {
        *error = "invalid value for " + option + ": " + value;
        return false;
    }
    *at += 2;
    return true;
}

// The starting point before options: zero everywhere except the type, so a format without
// --compression is a raw one and carries no level or quality marks.
MEDIA_FORMAT RawFormat()
{
    MEDIA_FORMAT format{};
    format.compression.type = kUncompressed;
    return format;
}

// A node writes raw frames to raw data files and every compressed stream to an MP4 file, whatever the
// container says (it names the file after it): the container is that one, mp4 when a compression is
// given without it. JPEG frames take level medium unless a level or a quality is given.
bool CompleteRecordingFormat(MEDIA_FORMAT* format, bool containerGiven, std::string* error)
{
    // Judged after the last option, so the order of --container and --compression does not matter.
    // No options give the raw container; JPEG without a container gives mp4 and level medium;
    // "--container mp4" alone is refused, because the type is still uncompressed.
    const bool raw = format->compression.type == kUncompressed;
    const uint32_t written = raw ? EXPORT_CONTAINER_RAW : EXPORT_CONTAINER_MP4;
    if (containerGiven && format->container != written)
    {
        const std::string given = ExportContainerOf(format->container) ? ExportContainerName(format->container)
                                                                       : std::to_string(format->container);
        *error =
            raw ? "--container " + given +
                      ": raw frames are recorded to raw data files (--container raw, or none); image and "
                      "video files come from export"
                : "--container " + given + ": compressed frames are recorded to MP4 files (--container mp4, or none)";
        return false;
    }
    format->container = written;
    AcqCtlCompleteJpegQuality(&format->compression);
    return true;
}

// The limit counts bytes: 63 fit and leave a terminating zero, 64 are refused. Clearing the field
// first puts zeros behind a shorter name.
bool CopyName(const std::string& text, char (&field)[64], std::string* error)
{
    if (text.size() >= sizeof(field))
    {
        *error = "name longer than 63 characters: " + text;
        return false;
    }
    std::memset(field, 0, sizeof(field));
    std::memcpy(field, text.data(), text.size());
    return true;
}

std::string GuidText(const GUID& guid)
{
    char text[OS_GUID_TEXT_SIZE];
    OS_GUIDToText(&guid, text, sizeof(text));
    return text;
}

}  // namespace

bool AcqCtlBuildRecordingFormat(const std::vector<std::string>& arguments, std::vector<uint8_t>* body,
                                std::string* error)
{
    MEDIA_FORMAT format = RawFormat();
    bool containerGiven = false;
    for (size_t at = 0; at < arguments.size();)
        if (!ParseFormatOption(arguments, &at, &format, &containerGiven, error))
            return false;
    if (!CompleteRecordingFormat(&format, containerGiven, error))
        return false;
    CtrlAppendRecord(format, body);
    return true;
}

bool AcqCtlBuildRecordingStart(const std::vector<std::string>& arguments, std::vector<uint8_t>* body,
                               std::string* error)
{
    if (arguments.size() < 3)
    {
        *error = "expected <media> <recording> <scene> names";
        return false;
    }
    CTRL_PACKET__RECORDING_START packet{};
    if (!CopyName(arguments[0], packet.name1, error) || !CopyName(arguments[1], packet.name2, error) ||
        !CopyName(arguments[2], packet.name3, error))
        return false;
    // New ids on every call, so the same words give a different body each time; a caller that
    // wants to name the recording later has to keep the body or the text of AcqCtlRecordingIds.
    // They are made in local variables and then copied into the packed record.
    GUID ids[3];
    for (GUID& id : ids)
        OS_CreateGUID(&id);
    packet.id1 = ids[0];
    packet.id2 = ids[1];
    packet.id3 = ids[2];
    packet.format = RawFormat();
    bool containerGiven = false;
    // The three names are fixed by position, so options start at index 3. Each branch moves at
    // past its own words, 2 for --mode and 3 for --triggered, and other words go to
    // ParseFormatOption. A repeated option overwrites the earlier value.
    for (size_t at = 3; at < arguments.size();)
    {
        const std::string& option = arguments[at];
        if (option == "--mode")
        {
            uint32_t mode = 0;
            if (at + 1 >= arguments.size() || !ParseNamed(arguments[at + 1], kModes, &mode))
            {
                *error = "--mode needs storage, processor, both or a number";
                return false;
            }
            packet.recordingMode = mode;
            at += 2;
        }
        else if (option == "--triggered")
        {
            // The node judges the times; only numbers are required here.
            float ringSeconds = 0.0f, postTriggerSeconds = 0.0f;
            // The bound is tested before either value is read: both times have to follow, so at +
            // 2 must still be an index of the list.
            if (at + 2 >= arguments.size() || !ParseFloat(arguments[at + 1], &ringSeconds) ||
                !ParseFloat(arguments[at + 2], &postTriggerSeconds))
            {
                *error = "--triggered needs <ring seconds> <post-trigger seconds>";
                return false;
            }
            packet.ringSeconds = ringSeconds;
            packet.postTriggerSeconds = postTriggerSeconds;
            packet.triggered = 1;
            at += 3;
        }
        else if (!ParseFormatOption(arguments, &at, &packet.format, &containerGiven, error))
        {
            return false;
        }
    }
    // The record is packed: the format is completed in an aligned copy.
    MEDIA_FORMAT format = packet.format;
    if (!CompleteRecordingFormat(&format, containerGiven, error))
        return false;
    packet.format = format;
    CtrlAppendRecord(packet, body);
    return true;
}

void AcqCtlCompleteJpegQuality(COMPRESSION_SETTINGS* compression)
{
    constexpr uint8_t kJpeg = 3;
    constexpr uint32_t kLevelGiven = 2, kQualityGiven = 1, kMedium = 1;
    // Other types, and JPEG with a level or a quality given, stay untouched: quality 0.9 has flags
    // 1 and returns here. JPEG with flags 0 leaves with level 1 and flags 2, so a second call
    // changes nothing.
    if (compression->type != kJpeg || (compression->flags & (kLevelGiven | kQualityGiven)))
        return;
    compression->level = kMedium;
    compression->flags |= kLevelGiven;
}

std::string AcqCtlRecordingIds(const std::vector<uint8_t>& body)
{
    // The size is the only test of what the body is: one that is not exactly a single start record
    // gives an empty text.
    if (body.size() != sizeof(CTRL_PACKET__RECORDING_START))
        return "";
    CTRL_PACKET__RECORDING_START packet;
    std::memcpy(&packet, body.data(), sizeof(packet));
    // The ids are copied out of the packed record first, because GuidText takes a reference and a
    // packed field may not be aligned for one.
    const GUID id1 = packet.id1, id2 = packet.id2, id3 = packet.id3;
    return "media " + GuidText(id1) + "/" + GuidText(id2) + "/" + GuidText(id3);
}
