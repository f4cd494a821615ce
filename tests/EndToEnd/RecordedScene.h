// A scene as AcqNode wrote it on its recording disk, read back from the files: each camera's
// timestamp records (camera.ts.<camera>) and its data file (camera.data.<camera>, with ".mp4" when the
// frames are compressed), or a raw camera's files whole (ReadRecordedCamera). The end-to-end tests
// judge what the node records, plays back or exports against it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ImageFormat.h"
#include "MediaRecords.h"
#include "TestSupport.h"

namespace e2e
{

// One recorded frame: its number, timestamp and place in the data file.
struct RecordedFrame
{
    uint64_t number = 0;
    uint64_t timestamp = 0;
    uint64_t offset = 0;
    uint32_t bytes = 0;
};

class RecordedScene
{
public:
    explicit RecordedScene(std::filesystem::path directory) : m_Directory(std::move(directory)) {}

    const std::filesystem::path& Directory() const { return m_Directory; }

    // The camera's frames in frame-number order. The cameras record one frame per timestamp record.
    std::vector<RecordedFrame> Frames(uint32_t camera) const
    {
        const std::string bytes = acqtest::ReadFile(m_Directory / ("camera.ts." + std::to_string(camera)));
        std::vector<RecordedFrame> frames;
        for (size_t at = 0; at + sizeof(DATA_TS) <= bytes.size(); at += sizeof(DATA_TS))
        {
            DATA_TS record;
            std::memcpy(&record, bytes.data() + at, sizeof(record));
            EXPECT_EQ(record.GetFrames(), 1u) << "camera " << camera << ", record " << at / sizeof(DATA_TS);
            frames.push_back({record.GetFrameIndex(), record.Timestamp, record.GetDataOffset(), record.FrameBytes});
        }
        std::stable_sort(frames.begin(), frames.end(),
                         [](const RecordedFrame& a, const RecordedFrame& b) { return a.number < b.number; });
        return frames;
    }

    // The data file: the raw frames, or the MP4 file around the compressed ones.
    std::filesystem::path DataFile(uint32_t camera) const
    {
        const std::filesystem::path raw = m_Directory / ("camera.data." + std::to_string(camera));
        return std::filesystem::exists(raw) ? raw : std::filesystem::path(raw.string() + ".mp4");
    }

    // The bytes of an uncompressed frame as the data file holds them.
    std::string RawFrame(uint32_t camera, const RecordedFrame& frame) const
    {
        std::ifstream file(DataFile(camera), std::ios::binary);
        std::string bytes(frame.bytes, '\0');
        if (!file.seekg(std::streamoff(frame.offset)) || !file.read(bytes.data(), std::streamsize(bytes.size())))
            return {};
        return bytes;
    }

private:
    std::filesystem::path m_Directory;
};

// What the node wrote for one camera of a raw recording.
struct RecordedCamera
{
    DEVICE_METADATA_HEADER header{};
    IMAGE_FORMAT format{};
    std::vector<DATA_TS> records;
    std::string data;
};

// The camera's timestamp records on the disk so far, while it records too: the file is reserved
// ahead of the records (megabytes), and a record not written yet is zeros (no frames). Read up to the
// first such record only, so that it can be polled.
inline size_t RecordsOnDisk(const std::filesystem::path& scene, uint32_t id)
{
    std::ifstream file(scene / ("camera.ts." + std::to_string(id)), std::ios::binary);
    size_t records = 0;
    DATA_TS record;
    while (file.read(reinterpret_cast<char*>(&record), sizeof(record)) && record.GetFrames() != 0)
        ++records;
    return records;
}

inline ::testing::AssertionResult ReadRecordedCamera(const std::filesystem::path& scene, uint32_t id,
                                                     RecordedCamera* camera)
{
    const std::string suffix = std::to_string(id);
    const std::string metadata = acqtest::ReadFile(scene / ("camera.meta." + suffix));
    if (metadata.size() < sizeof(DEVICE_METADATA_HEADER) + sizeof(IMAGE_FORMAT))
        return ::testing::AssertionFailure() << "camera " << id << ": metadata of " << metadata.size() << " bytes";
    std::memcpy(&camera->header, metadata.data(), sizeof(camera->header));
    std::memcpy(&camera->format, metadata.data() + sizeof(camera->header), sizeof(camera->format));
    const std::string timestamps = acqtest::ReadFile(scene / ("camera.ts." + suffix));
    if (timestamps.size() % sizeof(DATA_TS) != 0)
        return ::testing::AssertionFailure()
               << "camera " << id << ": timestamp file of " << timestamps.size() << " bytes";
    camera->records.resize(timestamps.size() / sizeof(DATA_TS));
    if (!camera->records.empty())
        std::memcpy(camera->records.data(), timestamps.data(), timestamps.size());
    camera->data = acqtest::ReadFile(scene / ("camera.data." + suffix));
    return ::testing::AssertionSuccess();
}

}  // namespace e2e
