// Recordings of H.264, H.265 and JPEG frames written through the node's writer as a camera writes
// them (the MP4 container around the frames made from the records), in a playback fixture: the node's
// storage and stream plugin in this process. Shared by the compressed playback tests and the media
// listing benchmark.
//
// Threads: the test thread only.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "EncodedStreamSupport.h"
#include "PlaybackTestSupport.h"

namespace playbacktest
{

using namespace mp4test;

constexpr uint64_t kFrameTicks = 40;  // milliseconds at 25 frames per second

// Recordings of compressed frames, written as a camera writes them.
class CompressedRecording : public PlaybackFixture
{
protected:
    void SetUp() override
    {
        PlaybackFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(ToolAvailable("ffmpeg") && ToolAvailable("ffprobe"))
            << "ffmpeg and ffprobe judge these recordings; scripts/deps.sh installs them";
    }

    // Camera localIndex + 1: `samples` in file order, `records` in display order (1 ms ticks).
    // H.264/H.265 frames get the MP4 container with the parameter sets, made from the records before
    // `edit` changes them.
    void WriteCompressedCamera(uint32_t localIndex, const IMAGE_FORMAT& format, const std::vector<Bytes>& samples,
                               std::vector<DATA_TS> records, const ParameterSets* sets = nullptr,
                               const std::function<void(std::vector<DATA_TS>&)>& edit = {})
    {
        std::unique_ptr<MediaContainer_MP4> container;
        if (sets)
            container = std::make_unique<MediaContainer_MP4>(1, Format(format.Compression));
        const uint32_t dataStart = container ? container->GetHeaderSize() : 0;
        StorageWrite writer;
        writer.Init(&m_Media, &m_Recording, &m_Scene, CAPTURE_DEVICE_TYPE__CAMERA, localIndex, "");
        ASSERT_TRUE(writer.CreateFiles(dataStart, sizeof(IMAGE_FORMAT), true)) << LastErrorText();
        CameraMetadata metadata{};
        metadata.header.TicksPerSecond = 1000;
        metadata.header.TailLength = sizeof(IMAGE_FORMAT);
        metadata.tail = format;
        ASSERT_TRUE(writer.WriteInitialMetadata(&metadata.header, sizeof(metadata))) << LastErrorText();

        uint64_t payload = 0;
        uint32_t largest = 0;
        for (const Bytes& sample : samples)
        {
            ASSERT_TRUE(writer.WriteCaptureDevice_Data(sample.data(), uint32_t(sample.size()))) << LastErrorText();
            payload += sample.size();
            largest = std::max<uint32_t>(largest, uint32_t(sample.size()));
        }
        if (container)
        {
            MEDIA_CONTAINER_INPUT input = Input(format.Compression, format.KeyFramePeriod, uint32_t(records.size()),
                                                payload, format.FrameRate, 1000);
            input.Width = format.Width;
            input.Height = format.Height;
            SetCodecInfo(&input, *sets);
            input.TSRecords = MallocRecords(records);
            ASSERT_TRUE(container->Generate(&input));
        }
        if (edit)
            edit(records);
        ASSERT_TRUE(writer.IncreaseReservedSpace_TS(records.size() * sizeof(DATA_TS)));
        ASSERT_TRUE(writer.WriteCaptureDevice_TS(records.data(), uint32_t(records.size() * sizeof(DATA_TS))));
        writer.CloseTSFile();
        ASSERT_TRUE(container ? writer.CloseDataFile(container->GetHeader(), container->GetHeaderBytes(),
                                                     container->GetTrailer(), container->GetTrailerBytes())
                              : writer.CloseDataFile(nullptr, 0, nullptr, 0));
        metadata.header.FrameSize = largest;
        metadata.header.Frames = records.size();
        metadata.header.FirstTimestamp = records.front().Timestamp;
        metadata.header.LastTimestamp = records.back().Timestamp;
        metadata.header.Flags = DEVICE_METADATA_FLAG_COMPRESSED;
        metadata.header.DataStart = dataStart;
        if (container)
            container->GetContainerSpecificInfo(metadata.header.ContainerInfo);
        ASSERT_TRUE(writer.CloseMetadataFiles(&metadata.header, sizeof(metadata))) << LastErrorText();
    }

    static uint64_t Ts(uint64_t frame) { return kFirstTs + frame * kFrameTicks; }

    acqtest::TempDir m_Tools{"acq-playback-codec"};
};

}  // namespace playbacktest
