#include "tools/acqctl/AcqCtlMedia.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ImageFormat.h"
#include "MediaRecords.h"
#include "Protocol/CtrlMediaBodies.h"
#include "sysport/sysport.h"
#include "tools/acqctl/AcqCtlFormat.h"

namespace {

std::string GuidText(const GUID& guid)
{
    char text[OS_GUID_TEXT_SIZE];
    OS_GUIDToText(&guid, text, sizeof(text));
    return text;
}

bool ParseGuid(const std::string& text, GUID* guid)
{
    *guid = GUID{};
    if (text == "0") return true;
    if (text.size() != OS_GUID_TEXT_SIZE - 1) return false;
    for (size_t i = 0; i < text.size(); i++) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    unsigned parts[11];
    if (std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &parts[0], &parts[1], &parts[2], &parts[3],
                    &parts[4], &parts[5], &parts[6], &parts[7], &parts[8], &parts[9], &parts[10]) != 11)
        return false;
    guid->Data1 = parts[0];
    guid->Data2 = uint16_t(parts[1]);
    guid->Data3 = uint16_t(parts[2]);
    for (int i = 0; i < 8; i++) guid->Data4[i] = uint8_t(parts[3 + i]);
    return true;
}

bool ParseNumber(const std::string& text, uint64_t* value)
{
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = std::stoull(text);
    return true;
}

// The location and media ID that lead the arguments.
bool TakeMediaId(const std::vector<std::string>& arguments, MEDIA_ID* id, std::string* error)
{
    if (!AcqCtlParseLocation(arguments[0], &id->location)) {
        *error = "expected a media location: recording, general or a number";
        return false;
    }
    if (!AcqCtlParseMediaPath(arguments[1], id)) {
        *error = "expected a media ID: media[/recording[/scene]] GUIDs as media-list prints them";
        return false;
    }
    return true;
}

bool Take(const std::vector<std::string>& arguments, size_t count, MEDIA_ID* id, std::string* error)
{
    if (arguments.size() != count) {
        *error = "expected " + std::to_string(count) + " argument(s)";
        return false;
    }
    return TakeMediaId(arguments, id, error);
}

// The text into a fixed field with room for its NUL.
template <size_t N>
bool CopyText(const std::string& text, char (&field)[N], const char* what, std::string* error)
{
    if (text.size() >= N) {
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

const char* LocationName(uint32_t location)
{
    return location == MEDIA_LOCATION__RECORDING_STORAGE ? "recording storage"
           : location == MEDIA_LOCATION__GENERAL_STORAGE ? "general storage"
                                                         : "unknown location";
}

// One level's records and, below each, its children; `parent` is the media ID path of the level above.
void FormatRecords(const std::vector<CtrlMediaListRecord>& records, const std::string& parent, std::string* text)
{
    for (const CtrlMediaListRecord& record : records) {
        const std::string indent(size_t(2 + 2 * record.level), ' ');
        std::string id;
        switch (record.level) {
        case 0: {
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
        default:
            id = parent + "/" + GuidText(record.key);
            *text += AcqCtlText("%sscene \"%s\", created %s, duration %.6f s, flags 0x%08x%s  id %s\n", indent.c_str(),
                                record.name.c_str(), Time(record.time).c_str(), double(record.durationUs) / 1e6,
                                record.word, record.word & MEDIA_LIST_SCENE_DAMAGED ? " (incomplete or damaged)" : "",
                                id.c_str());
            if (!record.notes.empty()) *text += indent + "  notes \"" + record.notes + "\"\n";
            break;
        }
        FormatRecords(record.children, id, text);
    }
}

std::string DeviceLine(const CtrlMediaInfoEntry& entry)
{
    const DEVICE_METADATA_HEADER& header = entry.header;
    const std::string name(header.DeviceInfo.Name, strnlen(header.DeviceInfo.Name, sizeof(header.DeviceInfo.Name)));
    const std::string suffix(header.DataFileSuffix, strnlen(header.DataFileSuffix, sizeof(header.DataFileSuffix)));
    std::string line = AcqCtlText("  device type %d, device %d: \"%s\", %" PRIu64 " frames of %u bytes, timestamps %" PRIu64
                                  " .. %" PRIu64 " at %" PRIu64 "/s, flags 0x%x, data start %" PRIu64
                                  ", suffix \"%s\", tail %u bytes",
                                  entry.deviceType, entry.deviceNumber, name.c_str(), header.Frames, header.FrameSize,
                                  header.FirstTimestamp, header.LastTimestamp, header.TicksPerSecond, header.Flags,
                                  header.DataStart, suffix.c_str(), header.TailLength);
    if (entry.deviceType == 0 && entry.tail.size() >= sizeof(IMAGE_FORMAT)) {
        IMAGE_FORMAT format;
        std::memcpy(&format, entry.tail.data(), sizeof(format));
        line += AcqCtlText(" (%u x %u, pixel format %u)", format.Width, format.Height, format.PixelFormat);
    }
    return line + "\n    path \"" + entry.path + "\"\n";
}

bool Decoded(CTRL_DECODE_RESULT decoded, CTRL_DECODE_RESULT* result)
{
    if (result) *result = decoded;
    return decoded == CTRL_DECODE__OK;
}

}  // namespace

bool AcqCtlParseLocation(const std::string& text, uint32_t* location)
{
    uint64_t value = 0;
    if (text == "recording") value = MEDIA_LOCATION__RECORDING_STORAGE;
    else if (text == "general") value = MEDIA_LOCATION__GENERAL_STORAGE;
    else if (!ParseNumber(text, &value) || value > UINT32_MAX) return false;
    *location = uint32_t(value);
    return true;
}

bool AcqCtlParseMediaPath(const std::string& text, MEDIA_ID* id)
{
    GUID* levels[3] = {&id->media, &id->recording, &id->scene};
    size_t start = 0;
    for (int level = 0; level < 3; level++) {
        const size_t slash = text.find('/', start);
        const std::string part = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!ParseGuid(part, levels[level])) return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
    return false;
}

bool AcqCtlBuildMediaId(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    MEDIA_ID id{};
    if (!Take(arguments, 2, &id, error)) return false;
    CtrlAppendRecord(id, body);
    return true;
}

bool AcqCtlBuildMediaRename(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    CTRL_PACKET__MEDIA_RENAME packet{};
    if (!Take(arguments, 3, &packet.id, error) || !CopyText(arguments[2], packet.name, "name", error)) return false;
    CtrlAppendRecord(packet, body);
    return true;
}

bool AcqCtlBuildMediaNotes(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    CTRL_PACKET__MEDIA_SET_NOTES packet{};
    if (!Take(arguments, 3, &packet.id, error) || !CopyText(arguments[2], packet.notes, "notes", error)) return false;
    CtrlAppendRecord(packet, body);
    return true;
}

bool AcqCtlBuildProcessStart(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    if (arguments.size() < 3) {
        *error = "expected <location> <media/recording/scene> <output path> [<first> <last>] [<parameter word>...]";
        return false;
    }
    CTRL_PACKET__PROCESS_START packet{};
    if (!TakeMediaId(arguments, &packet.id, error) ||
        !CopyText(arguments[2], packet.outputPath, "output path", error))
        return false;
    // A range is two numbers right after the output path; every later argument is a parameter word.
    size_t words = 3;
    uint64_t first = 0, last = 0;
    if (arguments.size() >= 5 && ParseNumber(arguments[3], &first)) {
        if (!ParseNumber(arguments[4], &last)) {
            *error = "expected numbers for first and last";
            return false;
        }
        words = 5;
    }
    packet.first = first;
    packet.last = last;
    std::string parameters;
    for (size_t i = words; i < arguments.size(); i++) parameters += (i > words ? " " : "") + arguments[i];
    if (parameters.size() >= sizeof(packet.parameters)) {
        *error = "parameter words longer than " + std::to_string(sizeof(packet.parameters) - 1) + " characters";
        return false;
    }
    std::memcpy(packet.parameters, parameters.data(), parameters.size());
    CtrlAppendRecord(packet, body);
    return true;
}

bool AcqCtlFormatMediaList(const uint8_t* data, uint64_t size, std::string* text, CTRL_DECODE_RESULT* result)
{
    CtrlMediaList list;
    if (!Decoded(CtrlDecodeMediaList(data, size, &list), result)) return false;
    std::string out = AcqCtlText("  %s: free %.1f%%, remaining %g s\n", LocationName(list.summary.location),
                                 double(list.summary.freeFraction) * 100.0, double(list.summary.remainingSeconds));
    FormatRecords(list.locations, "", &out);
    if (list.locations.empty()) out += "    no media\n";
    *text = out;
    return true;
}

bool AcqCtlFormatMediaInfo(const uint8_t* data, uint64_t size, std::string* text, CTRL_DECODE_RESULT* result)
{
    if (size == 0) {
        *text = "  no media information\n";
        return Decoded(CTRL_DECODE__OK, result);
    }
    CtrlMediaInfo info;
    if (!Decoded(CtrlDecodeMediaInfo(data, size, &info), result)) return false;
    std::string out = info.entries.empty() ? "  no recorded devices\n" : "";
    for (const CtrlMediaInfoEntry& entry : info.entries) out += DeviceLine(entry);
    if (info.hasDeviceMap) out += AcqCtlText("  device map: %zu bytes\n", info.deviceMap.size());
    *text = out;
    return true;
}
