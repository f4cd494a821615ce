// Recordings made by AcqNode itself (emulated cameras, recording-start and recording-stop through
// acqctl) under the media commands. A node killed while it records: KilledRecordingEndToEndTest.cpp.
#include <gtest/gtest.h>

#include "MediaCommandsEndToEnd.h"

namespace
{

using namespace e2e;
using storagetest::ReadBytes;
using storagetest::WrittenRecords;

// The node's recordings as the media commands see them.
class NodeRecording : public storagetest::MediaCommandsEndToEnd
{
protected:
    // What media-info shows of each camera, from the files the node wrote; every camera recorded
    // frames and its header counts the frames of its timestamp file.
    std::vector<std::string> RecordedDeviceLines(uint32_t cameras) const
    {
        std::vector<std::string> lines;
        for (uint32_t camera = 1; camera <= cameras; ++camera)
        {
            const std::string number = std::to_string(camera);
            const std::vector<uint8_t> meta = ReadBytes(Scene(m_Disk) / ("camera.meta." + number));
            EXPECT_GE(meta.size(), sizeof(storagetest::CameraMetadata)) << camera;
            if (meta.size() < sizeof(storagetest::CameraMetadata))
                continue;
            storagetest::CameraMetadata written;
            std::memcpy(&written, meta.data(), sizeof(written));
            const DEVICE_METADATA_HEADER& header = written.header;
            uint64_t frames = 0;
            for (const DATA_TS& record : WrittenRecords(Scene(m_Disk) / ("camera.ts." + number)))
                frames += record.GetFrames();
            EXPECT_GT(frames, 0u) << camera;
            EXPECT_EQ(uint64_t{header.Frames}, frames) << camera;
            const std::string name(header.DeviceInfo.Name,
                                   strnlen(header.DeviceInfo.Name, sizeof(header.DeviceInfo.Name)));
            lines.push_back("device type 0, device " + number + ": \"" + name + "\", " + std::to_string(header.Frames) +
                            " frames of " + std::to_string(header.FrameSize) + " bytes, timestamps " +
                            std::to_string(header.FirstTimestamp) + " .. " + std::to_string(header.LastTimestamp) +
                            " at " + std::to_string(header.TicksPerSecond) + "/s");
            lines.push_back("(" + std::to_string(written.tail.Width) + " x " + std::to_string(written.tail.Height) +
                            ", pixel format " + std::to_string(written.tail.PixelFormat) + ")");
        }
        const fs::path map = Scene(m_Disk) / "DeviceMapInfo.cfgbin";
        lines.push_back(fs::exists(map) ? "device map: " + std::to_string(fs::file_size(map)) + " bytes"
                                        : "device map: none");
        return lines;
    }
};

// The node starts its cameras one after the other, each filling its 256 capture buffers, within the
// manager's 10 s for a recording start: small frames keep two cameras well inside it on a loaded
// machine or a sanitizer build.
class NodeMadeRecording : public NodeRecording
{
protected:
    static constexpr uint32_t kCameras = 2;
    void SetUp() override { SetUpMediaCluster(kCameras, "", "256, 256, 8, Mono"); }
};

TEST_F(NodeMadeRecording, AcqctlListsDescribesRenamesAnnotatesUploadsAndDeletes)
{
    RecordWithNode(kCameras, "10.0", 20);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> infoLines = RecordedDeviceLines(kCameras);
    EXPECT_TRUE(Has(infoLines[1], "(256 x 256, ")) << infoLines[1];
    ListDescribeRenameAnnotateUploadAndDelete(ListedDuration(), infoLines, kCameras);
}

// One camera of 640 x 480 recording some 100 MB: its upload lasts long enough to be stopped in the
// middle of the data file.
class NodeMadeLargeRecording : public NodeRecording
{
protected:
    void SetUp() override { SetUpMediaCluster(1); }
};

TEST_F(NodeMadeLargeRecording, UploadStopEndsIdleWithAStatusAndNoPartialFile)
{
    RecordWithNode(1, "40.0", 320);
    ASSERT_FALSE(HasFatalFailure());
    std::string error;
    ASSERT_TRUE(m_Client.Connect(*m_Namespace, "127.0.0.1", 10s, &error)) << error;
    UploadStoppedAtTheFirstProgress();
}

}  // namespace
