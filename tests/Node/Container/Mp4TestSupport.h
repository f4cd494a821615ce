// Helpers of the MP4 container tests: container inputs, timestamp records as the camera writes them,
// a strict reader of the box tree, captured log lines and the codec parameter-set fixtures.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "LogLib/Log.h"
#include "Node/Storage/Container/MediaContainer_MP4.h"
#include "TestSupport.h"

namespace mp4test
{

using Bytes = std::vector<uint8_t>;

// "00 01 ab" -> {0x00, 0x01, 0xab}; spaces and line breaks are ignored.
inline Bytes Hex(const std::string& text)
{
    Bytes bytes;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

inline Bytes BE(uint64_t value, int size)
{
    Bytes bytes(size);
    for (int i = size - 1; i >= 0; --i, value >>= 8)
        bytes[i] = static_cast<uint8_t>(value);
    return bytes;
}
inline Bytes U16(uint64_t value)
{
    return BE(value, 2);
}
inline Bytes U32(uint64_t value)
{
    return BE(value, 4);
}
inline Bytes U64(uint64_t value)
{
    return BE(value, 8);
}
inline Bytes Text(const char* text)
{
    return Bytes(text, text + std::strlen(text));
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline uint64_t ReadBE(const uint8_t* at, int size)
{
    uint64_t value = 0;
    for (int i = 0; i < size; ++i)
        value = value << 8 | at[i];
    return value;
}

// One box of a parsed tree: its type, where it starts in the parsed block and its bytes.
struct Box
{
    std::string type;
    size_t offset = 0;
    Bytes bytes;
    std::vector<Box> children;

    uint64_t U(size_t at, int size) const { return ReadBE(bytes.data() + at, size); }
    const Box* Find(const std::string& path) const
    {
        const size_t slash = path.find('/');
        const std::string head = path.substr(0, slash);
        for (const Box& child : children)
            if (child.type == head)
                return slash == std::string::npos ? &child : child.Find(path.substr(slash + 1));
        return nullptr;
    }
};

// Parses boxes back to back in [begin, end); container boxes are parsed into their children, which
// must fill them exactly. Failures are recorded as test failures and give an empty result.
inline bool ParseBoxes(const uint8_t* base, size_t begin, size_t end, std::vector<Box>* boxes)
{
    static const std::map<std::string, size_t> kChildrenStart = {
        {"moov", 8},  {"trak", 8}, {"edts", 8},  {"mdia", 8},  {"minf", 8},  {"dinf", 8},
        {"dref", 16}, {"stbl", 8}, {"stsd", 16}, {"avc1", 86}, {"hev1", 86}, {"mp4v", 86}};
    size_t at = begin;
    while (at < end)
    {
        if (end - at < 8)
        {
            ADD_FAILURE() << "box header cut at " << at;
            return false;
        }
        uint64_t size = ReadBE(base + at, 4);
        size_t headerSize = 8;
        if (size == 1)
        {
            size = ReadBE(base + at + 8, 8);
            headerSize = 16;
        }
        if (size < headerSize || size > end - at)
        {
            ADD_FAILURE() << "box at " << at << " has size " << size << " beyond its parent";
            return false;
        }
        Box box;
        box.type.assign(reinterpret_cast<const char*>(base + at + 4), 4);
        box.offset = at;
        box.bytes.assign(base + at, base + at + size);
        auto children = kChildrenStart.find(box.type);
        if (children != kChildrenStart.end() && !ParseBoxes(base, at + children->second, at + size, &box.children))
            return false;
        boxes->push_back(std::move(box));
        at += size;
    }
    return true;
}

inline Box ParseTree(const uint8_t* block, size_t size)
{
    Box root;
    root.type = "root";
    root.bytes.assign(block, block + size);
    ParseBoxes(block, 0, size, &root.children);
    return root;
}

// Log lines written while the object lives (the process's log function is swapped).
class LogCapture
{
public:
    LogCapture()
    {
        s_lines().clear();
        m_previous = Log;
        Log = &Capture;
    }
    ~LogCapture() { Log = m_previous; }
    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> lock(s_mutex());
        return s_lines();
    }
    bool Contains(const std::string& line) const
    {
        for (const std::string& logged : Lines())
            if (logged == line)
                return true;
        return false;
    }
    std::string All() const
    {
        std::string all;
        for (const std::string& line : Lines())
            all += line + "\n";
        return all;
    }

private:
    static std::vector<std::string>& s_lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
    static std::mutex& s_mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static void Capture(LOG_LEVEL, const char* format, ...)
    {
        char text[1024];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(text, sizeof(text), format, arguments);
        va_end(arguments);
        std::lock_guard<std::mutex> lock(s_mutex());
        s_lines().push_back(text);
    }
    LOG_FUNCTION m_previous;
};

// Parameter sets of a stream, without start codes.
struct ParameterSets
{
    Bytes vps, sps, pps;
};

// Splits an Annex B stream at its start codes (three or four bytes) into its NAL units.
inline std::vector<Bytes> SplitAnnexB(const Bytes& stream)
{
    std::vector<Bytes> units;
    size_t start = std::string::npos;
    for (size_t i = 0; i + 3 <= stream.size();)
    {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1)
        {
            if (start != std::string::npos)
            {
                size_t end = i;
                while (end > start && stream[end - 1] == 0)
                    --end;
                units.emplace_back(stream.begin() + start, stream.begin() + end);
            }
            i += 3;
            start = i;
        }
        else
        {
            ++i;
        }
    }
    if (start != std::string::npos)
        units.emplace_back(stream.begin() + start, stream.end());
    return units;
}

// The first VPS, SPS and PPS of an H.264 (hevc false) or H.265 Annex B stream.
inline ParameterSets FindParameterSets(const Bytes& stream, bool hevc)
{
    ParameterSets sets;
    for (const Bytes& unit : SplitAnnexB(stream))
    {
        if (unit.empty())
            continue;
        const int type = hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
        Bytes* target = nullptr;
        if (hevc)
            target = type == 32 ? &sets.vps : type == 33 ? &sets.sps : type == 34 ? &sets.pps : nullptr;
        else
            target = type == 7 ? &sets.sps : type == 8 ? &sets.pps : nullptr;
        if (target && target->empty())
            *target = unit;
    }
    return sets;
}

inline Bytes ReadBytes(const std::filesystem::path& path)
{
    const std::string content = acqtest::ReadFile(path);
    return Bytes(content.begin(), content.end());
}

// A parameter-set fixture of the codec parser tests.
inline ParameterSets FixtureSets(const std::string& name)
{
    const Bytes stream = ReadBytes(acqtest::SourceDir() / "tests/codecinfo/fixtures" / (name + ".bin"));
    return FindParameterSets(stream, name.rfind("h265", 0) == 0);
}

inline MEDIA_FORMAT Format(uint8_t type)
{
    MEDIA_FORMAT format{};
    format.container = 5;
    format.compression.type = type;
    return format;
}

inline void SetCodecInfo(MEDIA_CONTAINER_INPUT* input, const ParameterSets& sets)
{
    // The lengths are returned rather than written through pointers: the record is packed.
    const auto copy = [](uint8_t* field, size_t capacity, const Bytes& set) {
        std::copy_n(set.begin(), std::min(set.size(), capacity), field);
        return static_cast<uint16_t>(set.size());
    };
    input->CodecInfo.VPSLength = copy(input->CodecInfo.VPS, CODEC_INFO_VPS_MAX, sets.vps);
    input->CodecInfo.SPSLength = copy(input->CodecInfo.SPS, CODEC_INFO_SPS_MAX, sets.sps);
    input->CodecInfo.PPSLength = copy(input->CodecInfo.PPS, CODEC_INFO_PPS_MAX, sets.pps);
}

// An input as the camera fills it: frame count = records, duration = frames x trunc(T / rate).
inline MEDIA_CONTAINER_INPUT Input(uint8_t type, uint8_t keyFramePeriod, uint32_t frames, uint64_t payload,
                                   float frameRate = 30.0f, uint64_t ticksPerSecond = 1000000)
{
    MEDIA_CONTAINER_INPUT input{};
    input.Width = 176;
    input.Height = 144;
    input.PixelFormat = 6;
    input.CompressionType = type;
    input.KeyFramePeriod = keyFramePeriod;
    input.FrameRate = frameRate;
    input.PayloadBytes = payload;
    input.FrameCount = frames;
    input.TicksPerSecond = ticksPerSecond;
    input.Duration = frames * static_cast<uint64_t>(ticksPerSecond / frameRate);
    return input;
}

// The camera's reorder path for compressed streams whose frames leave the encoder out of display
// order. Records arrive in file order with their presentation timestamps; each batch of capacity
// records is stored sorted by timestamp, each with the distance from its record to the record of the
// frame written after it (the batch's last frame leads to the batch's end). Returns the stored
// records, batch after batch.
inline std::vector<DATA_TS> CameraReorder(const std::vector<DATA_TS>& arrivals, size_t capacity)
{
    std::vector<DATA_TS> stored(arrivals.size());
    for (size_t base = 0; base < arrivals.size(); base += capacity)
    {
        const size_t n = std::min(capacity, arrivals.size() - base);
        // The camera keeps a list sorted from the largest timestamp down and inserts a record behind
        // those with an equal or larger timestamp; positions count from the list's tail.
        std::vector<size_t> ascending(n);
        for (size_t k = 0; k < n; ++k)
            ascending[k] = k;
        std::sort(ascending.begin(), ascending.end(), [&](size_t a, size_t b) {
            const uint64_t ta = arrivals[base + a].Timestamp, tb = arrivals[base + b].Timestamp;
            return ta < tb || (ta == tb && a > b);
        });
        std::vector<size_t> position(n);
        for (size_t i = 0; i < n; ++i)
            position[ascending[i]] = i;
        for (size_t k = 0; k < n; ++k)
        {
            DATA_TS record = arrivals[base + k];
            const int64_t next = k + 1 < n ? int64_t(position[k + 1]) : int64_t(n);
            record.ReorderDistance = static_cast<int8_t>(next - int64_t(position[k]));
            record.SetFrameIndex(base + position[k]);
            stored[base + position[k]] = record;
        }
    }
    return stored;
}

// Copies records into a block from malloc, as the container takes them.
inline DATA_TS* MallocRecords(const std::vector<DATA_TS>& records)
{
    auto* block = static_cast<DATA_TS*>(std::malloc(std::max<size_t>(1, records.size()) * sizeof(DATA_TS)));
    std::memcpy(block, records.data(), records.size() * sizeof(DATA_TS));
    return block;
}

// Records as the camera writes them: sizes[d] is the size of the frame shown d-th; fileOrder lists
// the display positions in the order the frames were written (empty: display order); the frames are
// ticksPerFrame apart.
inline DATA_TS* Records(const std::vector<uint32_t>& sizes, const std::vector<uint32_t>& fileOrder = {},
                        uint64_t ticksPerFrame = 100)
{
    std::vector<DATA_TS> arrivals;
    for (size_t k = 0; k < sizes.size(); ++k)
    {
        const uint32_t shown = fileOrder.empty() ? uint32_t(k) : fileOrder[k];
        DATA_TS record{};
        record.Timestamp = 1000 + ticksPerFrame * uint64_t(shown);
        record.SetFrames(1);
        record.FrameBytes = sizes[shown];
        arrivals.push_back(record);
    }
    return MallocRecords(CameraReorder(arrivals, arrivals.size()));
}

// The container information, its fields copied out of the packed record.
struct ContainerInfoFields
{
    Bytes raw;  // the 28 bytes as stored
    uint64_t VPSOffset, SPSOffset, PPSOffset;
    uint32_t VPSLength, SPSLength, PPSLength;
};

inline ContainerInfoFields ContainerInfo(MediaContainer_MP4& container)
{
    MP4_CONTAINER_INFO info;
    std::memset(&info, 0xAB, sizeof(info));
    container.GetContainerSpecificInfo(&info);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
    return {Bytes(bytes, bytes + sizeof(info)),
            info.VPSOffset,
            info.SPSOffset,
            info.PPSOffset,
            info.VPSLength,
            info.SPSLength,
            info.PPSLength};
}

}  // namespace mp4test
