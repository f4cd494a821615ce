#include "tools/acqctl/AcqCtlMedia.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ImageFormat.h"
#include "MediaRecords.h"
#include "sysport/sysport.h"
#include "tools/acqctl/AcqCtlFormat.h"

namespace {

constexpr uint64_t kHeader = sizeof(MEDIA_LIST_ENTRY_HEADER);

std::string GuidText(const uint8_t* bytes)
{
    GUID guid;
    std::memcpy(&guid, bytes, sizeof(guid));
    char text[OS_GUID_TEXT_SIZE];
    OS_GUIDToText(&guid, text, sizeof(text));
    return text;
}

bool ParseGuid(const std::string& text, GUID* guid)
{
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

bool Take(const std::vector<std::string>& arguments, size_t count, MEDIA_ID* id, std::string* error)
{
    if (arguments.size() != count) {
        *error = "expected " + std::to_string(count) + " argument(s)";
        return false;
    }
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

// Bounded reads inside one record.
class Cursor
{
public:
    Cursor(const uint8_t* data, uint64_t at, uint64_t end) : m_Data(data), m_At(at), m_End(end) {}
    template <typename T>
    bool Get(T* value)
    {
        if (m_End - m_At < sizeof(T)) return false;
        std::memcpy(value, m_Data + m_At, sizeof(T));
        m_At += sizeof(T);
        return true;
    }
    bool Text(std::string* text)
    {
        const void* end = std::memchr(m_Data + m_At, 0, m_End - m_At);
        if (!end) return false;
        const uint64_t length = uint64_t(static_cast<const uint8_t*>(end) - (m_Data + m_At));
        text->assign(reinterpret_cast<const char*>(m_Data + m_At), length);
        m_At += length + 1;
        return true;
    }
    uint64_t At() const { return m_At; }

private:
    const uint8_t* m_Data;
    uint64_t m_At;
    uint64_t m_End;
};

std::string Time(const MEDIA_CREATION_TIME& time)
{
    return AcqCtlText("%04d-%02d-%02d %02d:%02d:%02d", time.Year, time.Month, time.Day, time.Hour, time.Minute, time.Second);
}

const char* LocationName(uint32_t location)
{
    return location == MEDIA_LOCATION__RECORDING_STORAGE ? "recording storage"
           : location == MEDIA_LOCATION__GENERAL_STORAGE ? "general storage"
                                                         : "unknown location";
}

// One node's (or the merged) record tree.
class MediaListPrinter
{
public:
    MediaListPrinter(const uint8_t* data, std::string* text) : m_Data(data), m_Text(text) {}

    // The list at `at`, which ends (level end included) exactly at `end` for a child list, or
    // anywhere before it for the top list; *next: the offset after its level end.
    bool List(uint64_t at, uint64_t end, int level, const std::string& parent, uint64_t* next)
    {
        while (true) {
            if (end - at < kHeader) return false;
            MEDIA_LIST_ENTRY_HEADER header;
            std::memcpy(&header, m_Data + at, sizeof(header));
            if (header.length == 0) {
                *next = at + kHeader;
                return true;
            }
            if (level > 3 || header.length < kHeader || header.totalLength < header.length || header.totalLength > end - at)
                return false;
            std::string id;
            if (!Record(at, header, level, parent, &id)) return false;
            if (header.totalLength > header.length) {
                uint64_t childEnd = 0;
                if (!List(at + header.length, at + header.totalLength, level + 1, id, &childEnd) ||
                    childEnd != at + header.totalLength)
                    return false;
            }
            at += header.totalLength;
        }
    }

private:
    bool Record(uint64_t at, const MEDIA_LIST_ENTRY_HEADER& header, int level, const std::string& parent, std::string* id)
    {
        Cursor cursor(m_Data, at + kHeader, at + header.length);
        const std::string indent(size_t(2 + 2 * level), ' ');
        if (level == 0) {
            uint32_t location;
            std::memcpy(&location, header.key, sizeof(location));
            *m_Text += AcqCtlText("%slocation %u (%s)\n", indent.c_str(), location, LocationName(location));
            return true;
        }
        *id = (level > 1 ? parent + "/" : "") + GuidText(header.key);
        std::string name, notes;
        uint32_t word = 0;
        MEDIA_CREATION_TIME time{};
        uint64_t duration = 0;
        if (level == 1) {
            if (!cursor.Text(&name)) return false;
            *m_Text += AcqCtlText("%smedia \"%s\"  id %s\n", indent.c_str(), name.c_str(), id->c_str());
        } else if (level == 2) {
            if (!cursor.Get(&word) || !cursor.Text(&name) || !cursor.Get(&time)) return false;
            *m_Text += AcqCtlText("%srecording \"%s\", %u node(s), created %s  id %s\n", indent.c_str(), name.c_str(), word,
                                  Time(time).c_str(), id->c_str());
        } else {
            if (!cursor.Get(&word) || !cursor.Text(&name) || !cursor.Get(&time) || !cursor.Get(&duration) ||
                !cursor.Text(&notes))
                return false;
            *m_Text += AcqCtlText("%sscene \"%s\", created %s, duration %.6f s, flags 0x%08x%s  id %s\n", indent.c_str(),
                                  name.c_str(), Time(time).c_str(), double(duration) / 1e6, word,
                                  word & MEDIA_LIST_SCENE_DAMAGED ? " (incomplete or damaged)" : "", id->c_str());
            if (!notes.empty()) *m_Text += indent + "  notes \"" + notes + "\"\n";
        }
        return true;
    }

    const uint8_t* m_Data;
    std::string* m_Text;
};

}  // namespace

bool AcqCtlParseLocation(const std::string& text, uint32_t* location)
{
    if (text == "recording") *location = MEDIA_LOCATION__RECORDING_STORAGE;
    else if (text == "general") *location = MEDIA_LOCATION__GENERAL_STORAGE;
    else {
        if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
        const unsigned long long value = std::stoull(text);
        if (value > UINT32_MAX) return false;
        *location = uint32_t(value);
    }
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

bool AcqCtlFormatMediaList(const uint8_t* data, uint64_t size, std::string* text)
{
    std::string out;
    uint64_t at = 0;
    do {
        STORAGE_SUMMARY summary;
        if (size - at < sizeof(summary)) return false;
        std::memcpy(&summary, data + at, sizeof(summary));
        out += AcqCtlText("  %s: free %.1f%%, remaining %g s\n", LocationName(summary.location),
                          double(summary.freeFraction) * 100.0, double(summary.remainingSeconds));
        MediaListPrinter printer(data, &out);
        const size_t before = out.size();
        if (!printer.List(at + sizeof(summary), size, 0, "", &at)) return false;
        if (out.size() == before) out += "    no media\n";
    } while (at < size);
    *text = out;
    return true;
}

bool AcqCtlFormatMediaInfo(const uint8_t* data, uint64_t size, std::string* text)
{
    if (size == 0) {
        *text = "  no media information\n";
        return true;
    }
    std::string out;
    uint64_t at = 0;
    do {
        uint32_t count;
        if (size - at < sizeof(count)) return false;
        std::memcpy(&count, data + at, sizeof(count));
        at += sizeof(count);
        if (count == 0) out += "  no recorded devices\n";
        for (uint32_t i = 0; i < count; i++) {
            int32_t fields[2];
            DEVICE_METADATA_HEADER header;
            Cursor cursor(data, at, size);
            if (!cursor.Get(&fields) || !cursor.Get(&header) || size - cursor.At() < uint64_t(header.TailLength))
                return false;
            const uint8_t* tail = data + cursor.At();
            Cursor pathCursor(data, cursor.At() + header.TailLength, size);
            std::string path;
            if (!pathCursor.Text(&path)) return false;
            header.DeviceInfo.Name[sizeof(header.DeviceInfo.Name) - 1] = 0;
            header.DataFileSuffix[sizeof(header.DataFileSuffix) - 1] = 0;
            out += AcqCtlText("  device type %d, device %d: \"%s\", %" PRIu64 " frames of %u bytes, timestamps %" PRIu64
                              " .. %" PRIu64 " at %" PRIu64 "/s, flags 0x%x, data start %" PRIu64 ", suffix \"%s\", tail %u bytes",
                              fields[0], fields[1], header.DeviceInfo.Name, header.Frames, header.FrameSize,
                              header.FirstTimestamp, header.LastTimestamp, header.TicksPerSecond, header.Flags,
                              header.DataStart, header.DataFileSuffix, header.TailLength);
            if (fields[0] == 0 && header.TailLength >= sizeof(IMAGE_FORMAT)) {
                IMAGE_FORMAT format;
                std::memcpy(&format, tail, sizeof(format));
                out += AcqCtlText(" (%u x %u, pixel format %u)", format.Width, format.Height, format.PixelFormat);
            }
            out += "\n    path \"" + path + "\"\n";
            at = pathCursor.At();
        }
        if (count) {
            // A block that announces its own length, or else whatever the body holds after the entries.
            DEVICE_MAP_BLOCK_HEADER map;
            if (size - at < sizeof(map)) return false;
            std::memcpy(&map, data + at, sizeof(map));
            const uint64_t bytes = size - at - sizeof(map) >= map.payloadSize ? sizeof(map) + map.payloadSize : size - at;
            at += bytes;
            out += AcqCtlText("  device map: %" PRIu64 " bytes\n", bytes);
        }
    } while (at < size);
    *text = out;
    return true;
}
