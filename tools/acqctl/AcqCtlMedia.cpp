#include "tools/acqctl/AcqCtlMedia.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Protocol/CtrlMediaBodies.h"

namespace {

bool ParseGuid(const std::string& text, GUID* guid)
{
    *guid = GUID{};
    if (text == "0") return true;
    unsigned data1 = 0, data2 = 0, data3 = 0, data4[8] = {};
    int consumed = 0;
    const int fields = std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &data1, &data2, &data3,
                                   &data4[0], &data4[1], &data4[2], &data4[3], &data4[4], &data4[5], &data4[6],
                                   &data4[7], &consumed);
    if (fields != 11 || size_t(consumed) != text.size() || text.size() != OS_GUID_TEXT_SIZE - 1) return false;
    guid->Data1 = data1;
    guid->Data2 = uint16_t(data2);
    guid->Data3 = uint16_t(data3);
    for (int i = 0; i < 8; i++) guid->Data4[i] = uint8_t(data4[i]);
    return true;
}

bool ParseNumber(const std::string& text, uint64_t* value)
{
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    *value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

bool ParseMediaId(const std::vector<std::string>& arguments, MEDIA_ID* id, std::string* error)
{
    uint64_t location = 0;
    if (arguments[0] == "recording") location = MEDIA_LOCATION__RECORDING_STORAGE;
    else if (arguments[0] == "general") location = MEDIA_LOCATION__GENERAL_STORAGE;
    else if (!ParseNumber(arguments[0], &location) || location > UINT32_MAX) {
        *error = "expected a media location: recording, general or a number";
        return false;
    }
    id->location = uint32_t(location);
    GUID* guids[3] = {&id->media, &id->recording, &id->scene};
    for (int i = 0; i < 3; i++)
        if (!ParseGuid(arguments[size_t(i) + 1], guids[i])) {
            *error = "not a GUID: " + arguments[size_t(i) + 1];
            return false;
        }
    return true;
}

std::string GuidText(const GUID& guid)
{
    char text[OS_GUID_TEXT_SIZE];
    OS_GUIDToText(&guid, text, sizeof(text));
    return text;
}

std::string Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char* format, ...)
{
    char line[2048];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    return line;
}

std::string Time(const int32_t (&time)[6])
{
    return Line("%04d-%02d-%02d %02d:%02d:%02d", time[0], time[1], time[2], time[3], time[4], time[5]);
}

void FormatRecords(const std::vector<CtrlMediaListRecord>& records, int depth, std::string* text)
{
    const std::string indent(size_t(2 + 2 * depth), ' ');
    for (const CtrlMediaListRecord& record : records) {
        switch (record.level) {
        case 0: {
            uint32_t location;
            std::memcpy(&location, &record.key, sizeof(location));
            *text += indent + Line("location %u\n", location);
            break;
        }
        case 1:
            *text += indent + Line("media \"%s\" %s\n", record.name.c_str(), GuidText(record.key).c_str());
            break;
        case 2:
            *text += indent + Line("recording \"%s\" %s, recorded on %u nodes, %s\n", record.name.c_str(),
                                   GuidText(record.key).c_str(), record.word, Time(record.time).c_str());
            break;
        default:
            *text += indent + Line("scene \"%s\" %s, %s, %.6f s, flags 0x%08x%s", record.name.c_str(),
                                   GuidText(record.key).c_str(), Time(record.time).c_str(),
                                   double(record.durationUs) / 1e6, record.word,
                                   record.word & CTRL_MEDIA_SCENE__INCOMPLETE ? " (incomplete or damaged)" : "");
            *text += record.notes.empty() ? "\n" : ", notes \"" + record.notes + "\"\n";
            break;
        }
        FormatRecords(record.children, depth + 1, text);
    }
}

}  // namespace

bool AcqCtlBuildMediaId(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    MEDIA_ID id{};
    if (arguments.size() != 4) {
        *error = "expected <location> <media GUID> <recording GUID> <scene GUID>";
        return false;
    }
    if (!ParseMediaId(arguments, &id, error)) return false;
    CtrlAppendRecord(id, body);
    return true;
}

bool AcqCtlBuildProcessStart(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error)
{
    if (arguments.size() != 5 && arguments.size() != 7) {
        *error = "expected <location> <media GUID> <recording GUID> <scene GUID> <output path> [<first> <last>]";
        return false;
    }
    CTRL_PACKET__PROCESS_START packet{};
    if (!ParseMediaId(arguments, &packet.id, error)) return false;
    if (arguments[4].size() >= sizeof(packet.outputPath)) {
        *error = "output path too long for its 2,048-byte field";
        return false;
    }
    CtrlCopyString(packet.outputPath, sizeof(packet.outputPath), arguments[4]);
    uint64_t first = 0, last = 0;
    if (arguments.size() == 7 && (!ParseNumber(arguments[5], &first) || !ParseNumber(arguments[6], &last))) {
        *error = "expected numbers for first and last";
        return false;
    }
    packet.first = first;
    packet.last = last;
    CtrlAppendRecord(packet, body);
    return true;
}

bool AcqCtlFormatMediaList(const std::vector<uint8_t>& body, std::string* text, CTRL_DECODE_RESULT* result)
{
    CtrlMediaList list;
    if ((*result = CtrlDecodeMediaList(body.data(), body.size(), &list)) != CTRL_DECODE__OK) return false;
    *text += Line("  location %u: free %.1f%%, remaining %.1f s\n", list.summary.location,
                  double(list.summary.freeFraction) * 100.0, double(list.summary.remainingSeconds));
    FormatRecords(list.locations, 0, text);
    if (list.locations.empty()) *text += "  no media\n";
    return true;
}

bool AcqCtlFormatMediaInfo(const std::vector<uint8_t>& body, std::string* text, CTRL_DECODE_RESULT* result)
{
    CtrlMediaInfo info;
    if ((*result = CtrlDecodeMediaInfo(body.data(), body.size(), &info)) != CTRL_DECODE__OK) return false;
    *text += Line("  %zu devices\n", info.entries.size());
    for (const CtrlMediaInfoEntry& entry : info.entries)
        *text += Line("  device type %d, device %d: \"%s\" model \"%s\" serial \"%s\", %" PRIu64
                      " frames of %u bytes, tail %u bytes, path \"%s\"\n",
                      entry.deviceType, entry.deviceNumber, entry.header.DeviceInfo.Name, entry.header.DeviceInfo.Model,
                      entry.header.DeviceInfo.SerialNumber, entry.header.Frames, entry.header.FrameSize,
                      entry.header.TailLength, entry.path.c_str());
    *text += info.hasDeviceMap ? Line("  device map: %zu bytes\n", info.deviceMap.size()) : "  device map: none\n";
    return true;
}
