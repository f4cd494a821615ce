/*
 * Checks a recorded scene by comparing what its files say about each other. FindDevices lists the
 * metadata files; CheckDevice then reads one device's header, derives the names of its data and
 * timestamp files from it and tests sizes, frame counts, order and times against the header. A
 * Checks object prints the verdicts and counts the failures, which add up over the devices to the
 * exit code. The timestamp records are loaded whole, while of the data file only the size is
 * looked at, so the contents of the frames are not verified.
 */
#include "tools/acqctl/AcqCtlRecInfo.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "ImageFormat.h"
#include "MediaRecords.h"
#include "WhiteBalanceBytes.h"
#include "tools/acqctl/AcqCtlText.h"

namespace
{

namespace fs = std::filesystem;

// Text of a fixed, possibly unterminated field.
std::string Field(const char* field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

// One metadata file, with its name split at ".meta.": "camera.meta.12" gives stem "camera" and id
// 12, from which CheckDevice builds the names of the device's other files.
struct Device
{
    std::string stem;  // "camera", "sensor"
    uint32_t id = 0;
    fs::path metadata;
};

// "<stem>.meta.<id>" files of the directory, cameras first, then by ID.
std::vector<Device> FindDevices(const fs::path& directory, std::error_code& error)
{
    std::vector<Device> devices;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, error))
    {
        const std::string name = entry.path().filename().string();
        const size_t dot = name.find(".meta.");
        if (dot == std::string::npos || dot == 0 || !entry.is_regular_file())
            continue;
        const std::string number = name.substr(dot + 6);
        // At most nine digits keep the number within uint32_t (999999999 < 4294967295), so
        // std::stoul cannot throw and the cast loses nothing. A file whose ending is not such a
        // number is passed over without a message.
        if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
            continue;
        devices.push_back({name.substr(0, dot), uint32_t(std::stoul(number)), entry.path()});
    }
    // "camera" sorts before "sensor" by spelling alone. IDs compare as numbers, so 2 comes before
    // 10, which sorting by file name would reverse.
    std::sort(devices.begin(), devices.end(),
              [](const Device& a, const Device& b) { return a.stem != b.stem ? a.stem < b.stem : a.id < b.id; });
    return devices;
}

// An empty file gives true and no bytes, so a caller that needs a minimum size has to test it.
// When the file cannot be opened, *bytes stays as it was.
bool ReadAll(const fs::path& path, std::vector<uint8_t>* bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Counts the checks of one device and prints each with its verdict.
class Checks
{
public:
    explicit Checks(std::ostream& out) : m_out(out) {}
    // A failed check is counted and nothing is cut short, so one device can show several
    // mismatches. The text has to read well with either verdict, as it is printed for both.
    void Check(const char* what, const std::string& text, bool passed)
    {
        m_out << AcqCtlText("  %-9s ", what) << text << (passed ? ": ok\n" : ": MISMATCH\n");
        if (!passed)
            m_failed++;
    }
    unsigned Failed() const { return m_failed; }

private:
    std::ostream& m_out;
    unsigned m_failed = 0;
};

void PrintHeader(const Device& device, const DEVICE_METADATA_HEADER& header, const std::vector<uint8_t>& metadata,
                 std::ostream& out)
{
    std::string word = device.stem;
    if (!word.empty())
        word[0] = char(std::toupper(static_cast<unsigned char>(word[0])));
    out << AcqCtlText("%s %u: name \"%s\", model \"%s\", serial \"%s\"\n", word.c_str(), device.id,
                      Field(header.DeviceInfo.Name, sizeof(header.DeviceInfo.Name)).c_str(),
                      Field(header.DeviceInfo.Model, sizeof(header.DeviceInfo.Model)).c_str(),
                      Field(header.DeviceInfo.SerialNumber, sizeof(header.DeviceInfo.SerialNumber)).c_str());
    out << AcqCtlText("  frame size %u, frames %" PRIu64 ", first %" PRIu64 ", last %" PRIu64 ", %" PRIu64
                      " ticks/s, start %" PRIu64 "\n",
                      header.FrameSize, header.Frames, header.FirstTimestamp, header.LastTimestamp,
                      header.TicksPerSecond, header.StartTime);
    out << AcqCtlText("  flags 0x%x, data start %" PRIu64 ", suffix \"%s\", tail %u bytes", header.Flags,
                      header.DataStart, Field(header.DataFileSuffix, sizeof(header.DataFileSuffix)).c_str(),
                      header.TailLength);
    // The tail is decoded for the stem "camera" alone, and only when the file really holds a whole
    // IMAGE_FORMAT behind the header; otherwise the line ends with the tail's length.
    if (device.stem == "camera" && metadata.size() >= sizeof(DEVICE_METADATA_HEADER) + sizeof(IMAGE_FORMAT))
    {
        IMAGE_FORMAT format;
        std::memcpy(&format, metadata.data() + sizeof(DEVICE_METADATA_HEADER), sizeof(format));
        out << AcqCtlText(": %u x %u, pixel format %u, %u bits, %g fps, compression %u, key frames %u", format.Width,
                          format.Height, format.PixelFormat, format.Bits, double(format.FrameRate), format.Compression,
                          format.KeyFramePeriod);
        const WHITE_BALANCE_STATE balance = WhiteBalanceBytesRead(format.WhiteBalance);
        out << AcqCtlText(", white balance %u K%s, R-G %.3f, B-G %.3f", balance.temperature,
                          balance.digital ? " (digital)" : "", double(balance.red), double(balance.blue));
    }
    out << "\n";
}

// Raw records: each at index x frame size, distance 1, indices running from the first record's (a
// ring starts anywhere and wraps to 0 once).
bool RecordsInOrder(const std::vector<DATA_TS>& records, uint32_t frameSize, std::string* problem)
{
    // One jump to index 0 is allowed, and only when the first record is not at 0 itself.
    // Single-frame records at 5, 6, 7, 0, 1 pass: at the fourth, 8 is expected and 0 found, which
    // sets wrapped, and counting goes on from 0. A second 0 fails, as does a jump to another
    // index. The first problem ends the walk; *problem is set only when the result is false.
    bool wrapped = false;
    uint64_t expected = records.empty() ? 0 : records[0].GetFrameIndex();
    for (size_t k = 0; k < records.size(); k++)
    {
        const DATA_TS& record = records[k];
        const uint64_t index = record.GetFrameIndex();
        if (index != expected)
        {
            if (index != 0 || wrapped || records[0].GetFrameIndex() == 0)
            {
                *problem = AcqCtlText("record %zu: index %" PRIu64 ", expected %" PRIu64, k, index, expected);
                return false;
            }
            wrapped = true;
        }
        // Offsets count from the header's data start, not from the start of the file: with frames
        // of 1000 bytes, index 3 has to be at 3000.
        if (record.GetDataOffset() != index * frameSize)
        {
            *problem = AcqCtlText("record %zu: offset %" PRIu64 ", expected %" PRIu64, k, record.GetDataOffset(),
                                  index * frameSize);
            return false;
        }
        if (record.ReorderDistance != 1)
        {
            *problem = AcqCtlText("record %zu: reorder distance %d", k, int(record.ReorderDistance));
            return false;
        }
        // Records follow each other in time even where the index wraps, so this test makes no
        // exception for a ring. Equal timestamps fail too.
        if (k > 0 && record.Timestamp <= records[k - 1].Timestamp)
        {
            *problem = AcqCtlText("record %zu: timestamp %" PRIu64 " not after %" PRIu64, k, record.Timestamp,
                                  records[k - 1].Timestamp);
            return false;
        }
        expected = index + record.GetFrames();
    }
    return true;
}

// Returns the number of failed checks. A metadata file too short for a header counts as one
// failure and ends the device there, because the names and the expected values of the later checks
// come from the header.
unsigned CheckDevice(const fs::path& directory, const Device& device, std::ostream& out)
{
    Checks checks(out);
    std::vector<uint8_t> metadata;
    if (!ReadAll(device.metadata, &metadata) || metadata.size() < sizeof(DEVICE_METADATA_HEADER))
    {
        out << AcqCtlText("%s %u: metadata file %s holds %zu bytes, fewer than a header\n", device.stem.c_str(),
                          device.id, device.metadata.filename().c_str(), metadata.size());
        return 1;
    }
    DEVICE_METADATA_HEADER header;
    std::memcpy(&header, metadata.data(), sizeof(header));
    PrintHeader(device, header, metadata, out);

    const std::string id = std::to_string(device.id);
    const std::string suffix = Field(header.DataFileSuffix, sizeof(header.DataFileSuffix));
    const std::string dataName = device.stem + ".data." + id + (suffix.empty() ? "" : "." + suffix);
    const std::string tsName = device.stem + ".ts." + id;
    const bool raw = (header.Flags & DEVICE_METADATA_FLAG_COMPRESSED) == 0;

    std::vector<uint8_t> tsBytes;
    const bool tsRead = ReadAll(directory / tsName, &tsBytes);
    // The division drops an incomplete record at the end of the file; the "records" check below
    // finds it by the remainder. A file that could not be read leaves no records, and tsRead fails
    // that same check.
    std::vector<DATA_TS> records(tsBytes.size() / sizeof(DATA_TS));
    if (!records.empty())
        std::memcpy(records.data(), tsBytes.data(), records.size() * sizeof(DATA_TS));
    // Three figures from one pass: the frames the records hold, the end of the furthest frame
    // data, and the highest slot reached plus one. Single-frame records at 5, 6, 7, 0, 1 give 5
    // frames but 8 slots, and that difference selects the ring case below. Maxima are needed
    // because the last record of a wrapped ring is not the furthest one.
    uint64_t recordFrames = 0, dataEnd = 0, slots = 0;
    for (const DATA_TS& record : records)
    {
        recordFrames += record.GetFrames();
        dataEnd =
            std::max<uint64_t>(dataEnd, record.GetDataOffset() + uint64_t(record.FrameBytes) * record.GetFrames());
        slots = std::max<uint64_t>(slots, record.GetFrameIndex() + record.GetFrames());
    }

    // With the error code a missing data file becomes a failed check instead of an exception, and
    // the checks that need no data file still run.
    std::error_code error;
    const uint64_t dataSize = fs::file_size(directory / dataName, error);
    if (error)
    {
        checks.Check("data", dataName + ": " + error.message(), false);
    }
    else if (raw && slots <= header.Frames)
    {
        const uint64_t expected = header.DataStart + header.Frames * header.FrameSize;
        checks.Check("data",
                     AcqCtlText("%s: %" PRIu64 " bytes = %" PRIu64 " frames x %u", dataName.c_str(), dataSize,
                                header.Frames, header.FrameSize),
                     dataSize == expected);
    }
    else if (raw)
    {
        // A loop recording's ring with slots that hold no frame of it (a node killed as it wrote one):
        // the file ends with the last slot a record reaches.
        const uint64_t expected = header.DataStart + slots * header.FrameSize;
        checks.Check("data",
                     AcqCtlText("%s: %" PRIu64 " bytes = %" PRIu64 " ring slots x %u", dataName.c_str(), dataSize,
                                slots, header.FrameSize),
                     dataSize == expected);
    }
    else
    {
        // Compressed frames differ in size and the file may hold more than frames, so the size has
        // a lower bound here, not an exact value.
        checks.Check("data",
                     AcqCtlText("%s: %" PRIu64 " bytes hold data start %" PRIu64 " + %" PRIu64 " bytes of frames",
                                dataName.c_str(), dataSize, header.DataStart, dataEnd),
                     dataSize >= header.DataStart + dataEnd);
    }

    checks.Check("records",
                 AcqCtlText("%s: %zu records (%zu bytes), %" PRIu64 " frames", tsName.c_str(), records.size(),
                            tsBytes.size(), recordFrames),
                 tsRead && tsBytes.size() % sizeof(DATA_TS) == 0 && recordFrames == header.Frames);
    if (raw)
    {
        std::string problem;
        const bool ordered = RecordsInOrder(records, header.FrameSize, &problem);
        checks.Check("order", ordered ? "index x frame size, distance 1, in time order" : problem, ordered);
    }
    // front() and back() need at least one record; without any, the line is left out and counts
    // neither as passed nor as failed.
    if (!records.empty())
        checks.Check("times",
                     AcqCtlText("first %" PRIu64 " and last %" PRIu64 " of the records", records.front().Timestamp,
                                records.back().Timestamp),
                     records.front().Timestamp == header.FirstTimestamp &&
                         records.back().Timestamp == header.LastTimestamp);
    // The 332 in the text is written out while the comparison takes the size of the struct, so a
    // change of the header has to touch both. The sum is made in 64 bits, so a large tail length
    // cannot wrap around.
    checks.Check(
        "metadata",
        AcqCtlText("%s: %zu bytes = 332 + %u", device.metadata.filename().c_str(), metadata.size(), header.TailLength),
        metadata.size() == sizeof(DEVICE_METADATA_HEADER) + uint64_t(header.TailLength));
    return checks.Failed();
}

}  // namespace

int AcqCtlRecInfo(const std::string& sceneDirectory, std::ostream& out, std::ostream& err)
{
    std::error_code error;
    const std::vector<Device> devices = FindDevices(sceneDirectory, error);
    // Tested before the empty list, since a directory that cannot be opened gives an empty list as
    // well and would be reported as one without metadata.
    if (error)
    {
        err << "acqctl: rec-info: " << sceneDirectory << ": " << error.message() << "\n";
        return 1;
    }
    if (devices.empty())
    {
        err << "acqctl: rec-info: no device metadata file (<type>.meta.<id>) in " << sceneDirectory << "\n";
        return 1;
    }
    out << "Scene " << sceneDirectory << "\n";
    unsigned failed = 0;
    // A device with failures does not stop the loop, so the report and the count cover the whole
    // scene.
    for (const Device& device : devices)
        failed += CheckDevice(sceneDirectory, device, out);
    out << AcqCtlText("%zu device(s), ", devices.size())
        << (failed ? AcqCtlText("%u check(s) failed", failed) : std::string("all checks passed")) << "\n";
    return failed ? 1 : 0;
}
