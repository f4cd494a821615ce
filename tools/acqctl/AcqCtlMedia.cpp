/*
 * Translates between acqctl's command line and the binary bodies of media requests. The build
 * functions parse words into a zeroed packed record and append it to the body as their last step,
 * so a refused argument leaves the body untouched and only sets the error text. The format
 * functions go the other way: they decode a reply body and write the text only when decoding
 * succeeded. AcqCtlFindMedia joins the two directions by looking up a path of names or IDs in a
 * decoded media list and returning the identities that a request needs.
 */
#include "tools/acqctl/AcqCtlMedia.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Common/ExportContainers.h"
#include "Common/ExportFrameSelection.h"
#include "Common/ExportRoute.h"
#include "ImageFormat.h"
#include "MediaRecords.h"
#include "MediaIdGuids.h"
#include "Protocol/CtrlMediaBodies.h"
#include "sysport/sysport.h"
#include "tools/acqctl/AcqCtlText.h"
#include "tools/acqctl/AcqCtlRecording.h"

namespace
{

// The buffer size counts the closing NUL, which is why ParseGuid expects one character less.
std::string GuidText(const GUID& guid)
{
    char text[OS_GUID_TEXT_SIZE];
    OS_GUIDToText(&guid, text, sizeof(text));
    return text;
}

// Accepts "0" for the zero GUID, or the full dashed form. The target is cleared first, so after a
// refusal it holds the zero GUID and not its former value.
bool ParseGuid(const std::string& text, GUID* guid)
{
    *guid = GUID{};
    if (text == "0")
        return true;
    if (text.size() != OS_GUID_TEXT_SIZE - 1)
        return false;
    // Every position is checked before sscanf runs, because %x alone would also take leading
    // blanks, a sign or a 0x prefix and so let malformed text through.
    for (size_t i = 0; i < text.size(); i++)
    {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    // %x stores into unsigned int, so the parts are read at that width and narrowed afterwards.
    // The field widths of 4 and 2 digits keep the narrowing free of loss.
    unsigned parts[11];
    if (std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &parts[0], &parts[1], &parts[2], &parts[3],
                    &parts[4], &parts[5], &parts[6], &parts[7], &parts[8], &parts[9], &parts[10]) != 11)
        return false;
    guid->Data1 = parts[0];
    guid->Data2 = uint16_t(parts[1]);
    guid->Data3 = uint16_t(parts[2]);
    for (int i = 0; i < 8; i++)
        guid->Data4[i] = uint8_t(parts[3 + i]);
    return true;
}

// Takes plain decimal digits only, with no sign or blanks, and leaves the value unchanged on
// refusal.
bool ParseNumber(const std::string& text, uint64_t* value)
{
    // Any 19-digit number is below 2^64 (about 1.8e19), so stoull cannot throw for overflow. A
    // 20-digit number is refused even if it would fit.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = std::stoull(text);
    return true;
}

// The location and media ID that lead the arguments.
bool TakeMediaId(const std::vector<std::string>& arguments, MEDIA_ID* id, std::string* error)
{
    // Reads the first two arguments without a size check: the callers must have checked the count,
    // as Take and the two builders with optional arguments do.
    uint32_t location = 0;
    if (!AcqCtlParseLocation(arguments[0], &location))
    {
        *error = "expected a media location: recording, general or a number";
        return false;
    }
    // The path parser fills only the GUIDs, so the location set here survives it.
    id->location = location;
    if (!AcqCtlParseMediaPath(arguments[1], id))
    {
        *error = "expected a media path: media[/recording[/scene]], GUIDs as media-list prints them or names";
        return false;
    }
    return true;
}

// For requests with a fixed number of arguments. The count is checked first because TakeMediaId
// indexes the list directly.
bool Take(const std::vector<std::string>& arguments, size_t count, MEDIA_ID* id, std::string* error)
{
    if (arguments.size() != count)
    {
        *error = "expected " + std::to_string(count) + " argument(s)";
        return false;
    }
    return TakeMediaId(arguments, id, error);
}

// The text into a fixed field with room for its NUL.
template <size_t N>
bool CopyText(const std::string& text, char (&field)[N], const char* what, std::string* error)
{
    // A field of N bytes takes at most N - 1 characters. The copy writes no NUL itself, so the
    // field must already be zeroed, which the builders ensure by value-initializing their packets.
    if (text.size() >= N)
    {
        *error = std::string(what) + " longer than " + std::to_string(N - 1) + " characters";
        return false;
    }
    std::memcpy(field, text.data(), text.size());
    return true;
}

std::string Time(const int32_t (&time)[6])
{
    return AcqCtlText("%04d-%02d-%02d %02d:%02d:%02d", time[0], time[1], time[2], time[3], time[4], time[5]);
}

// A number that is neither known storage still gets a text, so a list from such a location can be
// printed.
const char* LocationName(uint32_t location)
{
    return location == MEDIA_LOCATION__RECORDING_STORAGE ? "recording storage"
           : location == MEDIA_LOCATION__GENERAL_STORAGE ? "general storage"
                                                         : "unknown location";
}

// One level's records and, below each, its children; `parent` is the media ID path of the level above.
void FormatRecords(const std::vector<CtrlMediaListRecord>& records, const std::string& parent, std::string* text)
{
    // Walks the tree depth first, so each record is followed directly by what lies below it. The
    // record's own level, not the recursion depth, picks the wording and the indent: level 0
    // starts after 2 spaces, level 3 after 8.
    for (const CtrlMediaListRecord& record : records)
    {
        const std::string indent(size_t(2 + 2 * record.level), ' ');
        std::string id;
        switch (record.level)
        {
        case 0:
        {
            // At level 0 the key is no identity: its first four bytes hold the location number.
            // The id stays empty here, so the paths printed below start with the media.
            uint32_t location;
            std::memcpy(&location, &record.key, sizeof(location));
            *text += AcqCtlText("%slocation %u (%s)\n", indent.c_str(), location, LocationName(location));
            break;
        }
        case 1:
            id = GuidText(record.key);
            *text += AcqCtlText("%smedia \"%s\"  id %s\n", indent.c_str(), record.name.c_str(), id.c_str());
            break;
        case 2:
            id = parent + "/" + GuidText(record.key);
            *text += AcqCtlText("%srecording \"%s\", %u node(s), created %s  id %s\n", indent.c_str(),
                                record.name.c_str(), record.word, Time(record.time).c_str(), id.c_str());
            break;
        // Level 3 and anything deeper is shown as a scene.
        default:
            id = parent + "/" + GuidText(record.key);
            *text +=
                AcqCtlText("%sscene \"%s\", created %s, duration %.6f s, flags 0x%08x%s  id %s\n", indent.c_str(),
                           record.name.c_str(), Time(record.time).c_str(), double(record.durationUs) / 1e6, record.word,
                           record.word & MEDIA_LIST_SCENE_DAMAGED ? " (incomplete or damaged)" : "", id.c_str());
            if (!record.notes.empty())
                *text += indent + "  notes \"" + record.notes + "\"\n";
            break;
        }
        // The children extend this record's path, so each id printed is complete and can be pasted
        // into another command.
        FormatRecords(record.children, id, text);
    }
}

// Describes one recorded device on a line of figures, followed by a line with its path.
std::string DeviceLine(const CtrlMediaInfoEntry& entry)
{
    const DEVICE_METADATA_HEADER& header = entry.header;
    // The names sit in fixed arrays that may be filled to the last byte without a NUL, so strnlen
    // bounds the read by the array size.
    const std::string name(header.DeviceInfo.Name, strnlen(header.DeviceInfo.Name, sizeof(header.DeviceInfo.Name)));
    const std::string suffix(header.DataFileSuffix, strnlen(header.DataFileSuffix, sizeof(header.DataFileSuffix)));
    std::string line = AcqCtlText(
        "  device type %d, device %d: \"%s\", %" PRIu64 " frames of %u bytes, timestamps %" PRIu64 " .. %" PRIu64
        " at %" PRIu64 "/s, flags 0x%x, data start %" PRIu64 ", suffix \"%s\", tail %u bytes",
        entry.deviceType, entry.deviceNumber, name.c_str(), header.Frames, header.FrameSize, header.FirstTimestamp,
        header.LastTimestamp, header.TicksPerSecond, header.Flags, header.DataStart, suffix.c_str(), header.TailLength);
    // For device type 0 the tail begins with an IMAGE_FORMAT. A tail too short to hold one is left
    // undecoded, and the line then ends without the picture size.
    if (entry.deviceType == 0 && entry.tail.size() >= sizeof(IMAGE_FORMAT))
    {
        IMAGE_FORMAT format;
        // Copied out because the tail is a plain byte buffer with no promise of alignment for the
        // structure.
        std::memcpy(&format, entry.tail.data(), sizeof(format));
        line += AcqCtlText(" (%u x %u, pixel format %u)", format.Width, format.Height, format.PixelFormat);
    }
    return line + "\n    path \"" + entry.path + "\"\n";
}

// Hands the decoder's verdict to callers that asked for it and reduces it to success or failure.
// The result pointer may be null.
bool Decoded(CTRL_DECODE_RESULT decoded, CTRL_DECODE_RESULT* result)
{
    if (result)
        *result = decoded;
    return decoded == CTRL_DECODE__OK;
}

}  // namespace

// Takes the two known words or any number that fits 32 bits, whether or not it names a known
// storage. The location is written only on success.
bool AcqCtlParseLocation(const std::string& text, uint32_t* location)
{
    uint64_t value = 0;
    if (text == "recording")
        value = MEDIA_LOCATION__RECORDING_STORAGE;
    else if (text == "general")
        value = MEDIA_LOCATION__GENERAL_STORAGE;
    else if (!ParseNumber(text, &value) || value > UINT32_MAX)
        return false;
    *location = uint32_t(value);
    return true;
}

// Parses one to three GUIDs separated by slashes. Levels that the path leaves out keep what the ID
// held before, so callers start from a zeroed one. When a later level is malformed, the levels
// before it have already been stored.
bool AcqCtlParseMediaPath(const std::string& text, MEDIA_ID* id)
{
    // The identities are parsed into aligned copies and copied into the packed record.
    MediaIdGuids ids(*id);
    GUID* levels[3] = {&ids.media, &ids.recording, &ids.scene};
    size_t start = 0;
    for (int level = 0; level < 3; level++)
    {
        // A trailing slash, as in "A/", yields an empty last part, which ParseGuid refuses.
        const size_t slash = text.find('/', start);
        const std::string part = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!ParseGuid(part, levels[level]))
            return false;
        // Stored after each level, since a path may end at any of them. All three are copied each
        // time, and levels not yet parsed just return their former value.
        id->media = ids.media;
        id->recording = ids.recording;
        id->scene = ids.scene;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
    // Reached only when a slash follows the third level, so a path with four parts is refused.
    return false;
}

// Writes the first levels of the ID as a path. A count above 3 is cut to 3, and 0 gives an empty
// text.
std::string AcqCtlMediaPathText(const MEDIA_ID& id, int levels)
{
    const MediaIdGuids ids(id);  // pointers into the packed record could be misaligned
    const GUID* guids[3] = {&ids.media, &ids.recording, &ids.scene};
    std::string text;
    for (int level = 0; level < levels && level < 3; level++)
        text += (level ? "/" : "") + GuidText(*guids[level]);
    return text;
}

namespace
{

// One chain found in the media list. Only the first `levels` pointers are set, and they point into
// the list, so a match must not outlive it.
struct MediaMatch
{
    const CtrlMediaListRecord* records[3] = {};  // media, recording, scene
    int levels = 0;
};

// Splits at each slash and keeps empty parts: "a//b" gives three parts, and an empty path gives
// one empty part. The result therefore holds at least one part, which Match relies on when it
// reads the first.
std::vector<std::string> PathParts(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true)
    {
        const size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            return parts;
        start = slash + 1;
    }
}

// The ID and the name are both tried, so an entry whose name happens to look like a GUID is still
// found by name. Names must match exactly, including case.
bool PartNames(const std::string& part, const CtrlMediaListRecord& record)
{
    GUID guid;
    return (ParseGuid(part, &guid) && guid == record.key) || part == record.name;
}

// Every chain of records below `records` (level `level` - 1 in the path) that the parts name.
void Match(const std::vector<CtrlMediaListRecord>& records, const std::vector<std::string>& parts, MediaMatch chain,
           std::vector<MediaMatch>* matches)
{
    // The chain is passed by value, so each sibling continues from the same prefix and one branch
    // cannot disturb another. Recursion stops once every part has been used, and with at most
    // three parts the records array cannot overflow.
    for (const CtrlMediaListRecord& record : records)
    {
        if (!PartNames(parts[size_t(chain.levels)], record))
            continue;
        MediaMatch next = chain;
        next.records[next.levels++] = &record;
        // A path shorter than the tree stops at its last part: "a/b" matches a recording and does
        // not look at its scenes.
        if (size_t(next.levels) == parts.size())
            matches->push_back(next);
        else
            Match(record.children, parts, next, matches);
    }
}

// Every scene of the list named `name`.
void Scenes(const std::vector<CtrlMediaListRecord>& media, const std::string& name, std::vector<MediaMatch>* matches)
{
    // Walks three fixed levels, so each match carries the media and recording that the scene
    // belongs to.
    for (const CtrlMediaListRecord& m : media)
        for (const CtrlMediaListRecord& recording : m.children)
            for (const CtrlMediaListRecord& scene : recording.children)
                if (scene.name == name)
                {
                    MediaMatch match;
                    match.records[0] = &m;
                    match.records[1] = &recording;
                    match.records[2] = &scene;
                    match.levels = 3;
                    matches->push_back(match);
                }
}

}  // namespace

// Finds the one entry that a path names, searching every location of the list. On success the
// matched identities, their number and the duration go into `found`, whose ID keeps its location.
// On failure `found` is untouched and the error says why.
bool AcqCtlFindMedia(const CtrlMediaList& list, const std::string& path, AcqCtlFoundMedia* found, std::string* error)
{
    const std::vector<std::string> parts = PathParts(path);
    // Checked before the search because MediaMatch has room for three records.
    if (parts.size() > 3)
    {
        *error = "a media path has at most three levels: media/recording/scene";
        return false;
    }
    std::vector<MediaMatch> matches;
    for (const CtrlMediaListRecord& location : list.locations)
        Match(location.children, parts, MediaMatch{}, &matches);
    // Only a single word that names no media is tried as a scene name, so a media wins over a
    // scene of the same name, and longer paths have to match level by level.
    if (matches.empty() && parts.size() == 1)
        for (const CtrlMediaListRecord& location : list.locations)
            Scenes(location.children, parts[0], &matches);
    // Anything but exactly one match is refused, so that a request cannot act on an arbitrary one
    // of several entries with the same name.
    if (matches.size() != 1)
    {
        *error = matches.empty()
                     ? "no media, recording or scene " + path + " in the media list"
                     : path + " names " + std::to_string(matches.size()) + " entries; give one of them by its IDs:";
        // Each candidate is listed with its ID path, which can be given in place of the name, and
        // with names and creation time to tell them apart.
        for (const MediaMatch& match : matches)
        {
            std::string ids, names;
            for (int level = 0; level < match.levels; level++)
            {
                ids += (level ? "/" : "") + GuidText(match.records[level]->key);
                names += (level ? "/" : "") + match.records[level]->name;
            }
            *error += AcqCtlText("\n  %s  (%s, created %s)", ids.c_str(), names.c_str(),
                                 Time(match.records[match.levels - 1]->time).c_str());
        }
        return false;
    }
    const MediaMatch& match = matches[0];
    // The GUIDs are set in aligned copies and copied back. Levels below the match keep what the ID
    // held before.
    MediaIdGuids ids(found->id);
    GUID* guids[3] = {&ids.media, &ids.recording, &ids.scene};
    for (int level = 0; level < match.levels; level++)
        *guids[level] = match.records[level]->key;
    found->id.media = ids.media;
    found->id.recording = ids.recording;
    found->id.scene = ids.scene;
    found->levels = match.levels;
    // Only a scene has a duration here; a media or a recording reports 0.
    found->durationUs = match.levels == 3 ? match.records[2]->durationUs : 0;
    return true;
}

// The body is the bare media ID, for requests that need nothing else.
bool AcqCtlBuildMediaId(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    MEDIA_ID id{};
    if (!Take(arguments, 2, &id, error))
        return false;
    CtrlAppendRecord(id, body);
    return true;
}

// Expects the location, the path and the new name. The checks run from left to right and stop at
// the first failure, so the error describes the first bad argument.
bool AcqCtlBuildMediaRename(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    CTRL_PACKET__MEDIA_RENAME packet{};
    if (!Take(arguments, 3, &packet.id, error) || !CopyText(arguments[2], packet.name, "name", error))
        return false;
    CtrlAppendRecord(packet, body);
    return true;
}

// Built like the rename, with the notes as third argument. The size of the packet's notes field
// sets the longest text accepted.
bool AcqCtlBuildMediaNotes(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    CTRL_PACKET__MEDIA_SET_NOTES packet{};
    if (!Take(arguments, 3, &packet.id, error) || !CopyText(arguments[2], packet.notes, "notes", error))
        return false;
    CtrlAppendRecord(packet, body);
    return true;
}

// Three arguments are required, followed by an optional range and then free words. "general <path>
// out 10 20 fast" gives first 10, last 20 and the parameters "fast".
bool AcqCtlBuildProcessStart(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    if (arguments.size() < 3)
    {
        *error = "expected <location> <media/recording/scene> <output path> [<first> <last>] [<parameter word>...]";
        return false;
    }
    CTRL_PACKET__PROCESS_START packet{};
    if (!TakeMediaId(arguments, &packet.id, error) || !CopyText(arguments[2], packet.outputPath, "output path", error))
        return false;
    // A range is two numbers right after the output path; every later argument is a parameter word.
    size_t words = 3;
    uint64_t first = 0, last = 0;
    // A range needs both numbers, so a lone number after the output path counts as a parameter
    // word. Without a range, first and last both stay 0.
    if (arguments.size() >= 5 && ParseNumber(arguments[3], &first))
    {
        if (!ParseNumber(arguments[4], &last))
        {
            *error = "expected numbers for first and last";
            return false;
        }
        // Equal values are accepted.
        if (first > last)
        {
            *error = "first (" + arguments[3] + ") is after last (" + arguments[4] + ")";
            return false;
        }
        words = 5;
    }
    packet.first = first;
    packet.last = last;
    std::string parameters;
    // The words are joined by single spaces into one text, so the boundaries between arguments
    // that contain spaces are lost.
    for (size_t i = words; i < arguments.size(); i++)
        parameters += (i > words ? " " : "") + arguments[i];
    // The field must keep one byte for its NUL, which comes from the zeroed packet because the
    // copy below adds none.
    if (parameters.size() >= sizeof(packet.parameters))
    {
        *error = "parameter words longer than " + std::to_string(sizeof(packet.parameters) - 1) + " characters";
        return false;
    }
    std::memcpy(packet.parameters, parameters.data(), parameters.size());
    CtrlAppendRecord(packet, body);
    return true;
}

namespace
{

// Accepts a text only when strtof consumed all of it, so "1.5x" is refused. The value is written
// only on success.
bool ParseFloat(const std::string& text, float* value)
{
    // strtof would stop at the end of an empty text and return 0, which the test below could not
    // tell from a real number.
    if (text.empty())
        return false;
    char* end = nullptr;
    const float parsed = std::strtof(text.c_str(), &end);
    // The finite test refuses "inf" and "nan", which strtof understands, and numbers too large for
    // a float.
    if (*end || !std::isfinite(parsed))
        return false;
    *value = parsed;
    return true;
}

// "all" or comma-separated global numbers and ranges of 1-4096 into the 64-word mask.
bool ParseDeviceMask(const std::string& text, uint64_t (&mask)[64])
{
    // Bits are only added, so the caller passes a zeroed mask. "1,3-5" sets bits 0, 2, 3 and 4 of
    // the first word, which is 0x1d.
    if (text == "all")
    {
        for (uint64_t& word : mask)
            word = ~uint64_t(0);
        return true;
    }
    size_t at = 0;
    while (at <= text.size())
    {
        // The last item ends at the end of the text, which moves `at` past it and ends the loop.
        // An empty text or a trailing comma still gives one empty item, which is refused.
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        const size_t dash = item.find('-');
        uint64_t low = 0, high = 0;
        // Without a dash the whole item is both ends of the range, so "7" is read as 7-7.
        if (!ParseNumber(item.substr(0, dash), &low) ||
            !ParseNumber(dash == std::string::npos ? item : item.substr(dash + 1), &high) || low < 1 || high > 4096 ||
            low > high)
            return false;
        // Numbers start at 1 and bits at 0: device 64 is bit 63 of word 0, device 65 is bit 0 of
        // word 1, and device 4096 is the last bit of word 63. Overlapping ranges do no harm.
        for (uint64_t j = low; j <= high; j++)
            mask[(j - 1) / 64] |= uint64_t(1) << ((j - 1) % 64);
        at = comma + 1;
    }
    return true;
}

// Finds an exact match and gives its position in the table. The index is left alone when nothing
// matches.
template <size_t N>
bool IndexOf(const std::string& text, const char* const (&names)[N], uint32_t* index)
{
    for (size_t i = 0; i < N; i++)
        if (text == names[i])
        {
            *index = uint32_t(i);
            return true;
        }
    return false;
}

// "a", "a or b", "a, b or c".
std::string Alternatives(const std::vector<std::string>& names)
{
    std::string text;
    for (size_t i = 0; i < names.size(); i++)
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return text;
}

// The names of the containers the nodes export, image sequences or videos.
std::string ExportedContainers(bool imageSequences)
{
    std::vector<std::string> names;
    for (const EXPORT_CONTAINER_DESC& container : ExportContainers())
        if (container.outputs != 0 && container.imageSequence == imageSequences)
            names.push_back(container.name);
    return Alternatives(names);
}

// One key=value option of the export into the parameters (or the device type).
bool TakeExportOption(const std::string& option, EXPORT_PARAMETERS* parameters, int32_t* deviceType, std::string* error)
{
    // The position in each table is the value sent, so the order of the words matters: low is 0
    // and high is 2, camera is 0 and sensor is 1.
    static const char* const kLevels[] = {"low", "medium", "high"};
    static const char* const kTypes[] = {"camera", "sensor"};
    // An option without an equals sign becomes a key with an empty value, which the number parsers
    // and word tables refuse.
    const size_t equals = option.find('=');
    const std::string key = option.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : option.substr(equals + 1);
    uint32_t index = 0;
    uint64_t number = 0;
    float real = 0.0f;
    // Each branch below tests the key and its value together, so a known key with a bad value
    // falls through to the same error as an unknown key. When a key is repeated, its later value
    // replaces the earlier one.
    COMPRESSION_SETTINGS& compression = parameters->Compression;
    if (key == "compression" && ExportCompressionNamed(value) != 0)
    {
        compression.type = ExportCompressionNamed(value);
    }
    else if (key == "level" && (IndexOf(value, kLevels, &index) || (ParseNumber(value, &number) && number <= 2)))
    {
        compression.level = value.size() == 1 ? uint32_t(number) : index;
        compression.flags |= 2;
    }
    else if (key == "quality" && ParseFloat(value, &real) && real >= 0.0f && real <= 1.0f)
    {
        compression.quality = real;
        // Quality and level set different flag bits, so giving both leaves both marked.
        compression.flags |= 1;
    }
    else if (key == "scale" && ParseFloat(value, &real) && real > 0.0f)
    {
        // Zero and negative scales have been refused by the condition above.
        parameters->Scale = real;
    }
    else if (key == "fps" && ParseFloat(value, &real))
    {
        parameters->FrameRate = real;
    }
    else if (key == "bits" && ParseNumber(value, &number) && number <= 16)
    {
        compression.jpegOption = uint8_t(number);
    }
    else if (key == "gop" && ParseNumber(value, &number) && number <= 255)
    {
        // The limit of 255 keeps the number within this one byte.
        compression.reserved[0] = uint8_t(number);
    }
    else if (key == "type" && IndexOf(value, kTypes, &index))
    {
        *deviceType = int32_t(index);
    }
    else
    {
        *error = "bad export option " + option + " (compression=" + AcqCtlExportCompressionChoices() +
                 ", level=low|medium|high, quality=0..1, scale=S, fps=F, bits=N, gop=N, type=camera|sensor)";
        return false;
    }
    return true;
}

// What the container needs and the command line left out: the container's compression when none is
// given (jpg files are JPEG pictures; an mp4 file needs one given), one the nodes write into it, and
// JPEG pictures need a level or a quality (medium unless given).
bool CompleteExportFormat(const EXPORT_CONTAINER_DESC& container, EXPORT_PARAMETERS* parameters, std::string* error)
{
    COMPRESSION_SETTINGS& compression = parameters->Compression;
    // Type 0 means that no compression option was given, so a default never replaces an explicit
    // choice.
    if (compression.type == 0)
        compression.type = container.defaultOutput;
    if (!ExportContainerHolds(container, compression.type))
    {
        // The error names each compression that the container holds. The loop starts at 1 because
        // 0 stands for none given.
        std::vector<std::string> held;
        for (uint8_t type = 1; type < EXPORT_COMPRESSION_COUNT; type++)
            if (ExportContainerHolds(container, type))
                held.push_back(ExportCompressionName(type));
        *error = std::string(container.name) + " files take compression=" + Alternatives(held);
        if (container.defaultOutput != 0)
            *error += std::string(" (") + ExportCompressionName(container.defaultOutput) + " is the default)";
        return false;
    }
    // Runs last because the compression type must be settled by then.
    AcqCtlCompleteJpegQuality(&compression);
    return true;
}

}  // namespace

// Containers with no outputs are skipped, the same test by which AcqCtlBuildExportStart refuses
// them.
std::string AcqCtlExportContainerNames()
{
    std::string names;
    for (const EXPORT_CONTAINER_DESC& container : ExportContainers())
        if (container.outputs != 0)
            names += (names.empty() ? "" : ", ") + std::string(container.name);
    return names;
}

// Built from the compression table, so the error text for a bad option follows the table when a
// type is added.
std::string AcqCtlExportCompressionChoices()
{
    std::string choices;
    for (uint8_t type = 1; type < EXPORT_COMPRESSION_COUNT; type++)
        choices += (type == 1 ? "" : "|") + std::string(ExportCompressionName(type));
    return choices;
}

// Seven arguments have fixed positions, and key=value options may follow in any order. The
// container is looked up before the options are read, but the compression is checked against it
// only after all of them, since any option may set it.
bool AcqCtlBuildExportStart(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    if (arguments.size() < 7)
    {
        *error = "expected <location> <media/recording/scene> <export root> <first us> <last us> <cameras> "
                 "<container> [key=value...]";
        return false;
    }
    CTRL_PACKET__EXPORT_START packet{};
    if (!TakeMediaId(arguments, &packet.id, error) || !CopyText(arguments[2], packet.exportRoot, "export root", error))
        return false;
    // The record is packed: values are parsed into aligned locals and then copied in.
    // "end": past every recording, so that each camera's range ends at its own last frame.
    uint64_t first = 0, last = EXPORT_RANGE_TO_END;
    // With "end" the second number is not parsed and `last` keeps its preset EXPORT_RANGE_TO_END.
    if (!ParseNumber(arguments[3], &first) || (arguments[4] != "end" && !ParseNumber(arguments[4], &last)))
    {
        *error = "expected numbers of microseconds for first and last (or end)";
        return false;
    }
    packet.first = first;
    packet.last = last;
    // Only the first device entry is filled; the others stay zero from the packet's
    // initialization.
    EXPORT_DEVICES_DESC& devices = packet.devices[0];
    uint64_t mask[64] = {};
    if (!ParseDeviceMask(arguments[5], mask))
    {
        *error = "expected the cameras as all or global numbers 1-4096 and ranges: 1,3-5";
        return false;
    }
    // The copy below takes its size from the local mask, so a change of the packet's mask size
    // must fail to compile.
    static_assert(sizeof(mask) == sizeof(devices.deviceMask), "the export device mask is 64 words");
    std::memcpy(devices.deviceMask, mask, sizeof(mask));
    EXPORT_PARAMETERS parameters{};
    // The zeroed parameters would mean a scale of 0, a value that the scale option itself refuses,
    // so full size is set before the options are read.
    parameters.Scale = 1.0f;
    // A container the nodes do not write is refused here, with what they write.
    const EXPORT_CONTAINER_DESC* container = ExportContainerNamed(arguments[6]);
    if (!container || container->outputs == 0)
    {
        const std::string exported = "image sequences are " + ExportedContainers(true) + " files, videos " +
                                     ExportedContainers(false) + " files";
        *error =
            container ? arguments[6] + " files are not exported: " + exported : "expected a container: " + exported;
        return false;
    }
    parameters.Container = container->container;
    // Options write through a pointer to this aligned local, since a pointer to the packed field
    // could be misaligned.
    int32_t deviceType = devices.deviceType;
    for (size_t i = 7; i < arguments.size(); i++)
        if (!TakeExportOption(arguments[i], &parameters, &deviceType, error))
            return false;
    devices.deviceType = deviceType;
    if (!CompleteExportFormat(*container, &parameters, error))
        return false;
    // Copied as bytes into the packed record once the options and the container's defaults are
    // complete.
    std::memcpy(devices.exportParameters, &parameters, sizeof(parameters));
    CtrlAppendRecord(packet, body);
    return true;
}

// Shows the storage summary and then the tree. A free fraction of 0.25 prints as 25.0%. When
// decoding fails, the text is left as it was and the result, if asked for, tells why.
bool AcqCtlFormatMediaList(const uint8_t* data, uint64_t size, std::string* text, CTRL_DECODE_RESULT* result)
{
    CtrlMediaList list;
    if (!Decoded(CtrlDecodeMediaList(data, size, &list), result))
        return false;
    std::string out = AcqCtlText("  %s: free %.1f%%, remaining %s\n", LocationName(list.summary.location),
                                 double(list.summary.freeFraction) * 100.0,
                                 AcqCtlRemainingText(list.summary.remainingSeconds).c_str());
    // The empty parent is never printed: location records start their children's paths afresh.
    FormatRecords(list.locations, "", &out);
    if (list.locations.empty())
        out += "    no media\n";
    *text = out;
    return true;
}

// Prints a line pair per recorded device and, when the body has one, the size of the device map.
bool AcqCtlFormatMediaInfo(const uint8_t* data, uint64_t size, std::string* text, CTRL_DECODE_RESULT* result)
{
    // An empty body is a valid answer and counts as decoded, so it is handled before the decoder
    // is called.
    if (size == 0)
    {
        *text = "  no media information\n";
        return Decoded(CTRL_DECODE__OK, result);
    }
    CtrlMediaInfo info;
    if (!Decoded(CtrlDecodeMediaInfo(data, size, &info), result))
        return false;
    // A body that decodes but holds no entries gets its own wording, distinct from the empty body
    // above.
    std::string out = info.entries.empty() ? "  no recorded devices\n" : "";
    for (const CtrlMediaInfoEntry& entry : info.entries)
        out += DeviceLine(entry);
    if (info.hasDeviceMap)
        out += AcqCtlText("  device map: %zu bytes\n", info.deviceMap.size());
    *text = out;
    return true;
}
