// A raw recording in process: the capture manager powers two emulated cameras, a driver starts and
// stops the recording the way the capture manager's recording commands do, and acqctl rec-info judges
// the files.
#include <gtest/gtest.h>

#include <thread>

#include "Copied.h"
#include "DeviceRecordingTestSupport.h"
#include "Node/Capture/Capture.h"

using namespace recordingtest;

namespace
{

// Runs one uncompressed recording through the real global capture, storage and config objects and
// checks that every account of it agrees. The test configures and powers the system, borrows the
// device pointers from Devices, and hands the same list to StartRecording and StopRecording. The
// media, recording and scene IDs set at the start are shared by storage and all devices. Only
// after the stop are the files read back and compared with each device's own telemetry, because
// finishing a recording settles its headers and records.
class RawRecording : public RecordingFixture
{
protected:
    void TearDown() override
    {
        // A failed ASSERT leaves the test body early, so powering off belongs here, ahead of the
        // base teardown and only if power-on succeeded.
        if (m_powered)
            g_Capture.SetPowerState(false);
        RecordingFixture::TearDown();
    }

    // The pointers stay owned by the capture manager and may be null, which the caller checks
    // before use.
    std::vector<Device*> Devices(uint32_t count)
    {
        std::vector<Device*> devices;
        for (uint32_t i = 0; i < count; ++i)
            devices.push_back(g_Capture.GetDevice(CAM, i));
        return devices;
    }

    // The recording start: the tree, then each device prepared and started, then the clock.
    void StartRecording(const std::vector<Device*>& devices)
    {
        // These shared settings must be in place before PrepareToRecord, which depends on them:
        // the mode decides whether a device creates files at all. Assigning a fresh format first
        // clears whatever was set before.
        CAPTURE_SHARED& shared = g_Capture.Shared();
        shared.triggered = false;
        shared.recordingMode = RECORDING_MODE__STORAGE;
        shared.recordingFormat[CAM] = MEDIA_FORMAT{};
        shared.recordingFormat[CAM].compression.type = 1;
        m_media = storagetest::MakeGuid(700);
        m_recording = storagetest::MakeGuid(701);
        m_scene = storagetest::MakeGuid(702);
        ASSERT_TRUE(g_Storage.Recording_CreateMedia("Media", &m_media, "Take", &m_recording, "Scene", &m_scene))
            << LastError();
        // All devices are prepared before the state changes or any of them starts, so a device
        // that cannot create its files ends the start while nothing is running.
        for (Device* device : devices)
        {
            ASSERT_TRUE(device->PrepareToStart()) << LastError();
            ASSERT_TRUE(device->PrepareToRecord(&m_media, &m_recording, &m_scene)) << LastError();
        }
        SetState(RECORDING);
        for (Device* device : devices)
            ASSERT_TRUE(device->Start()) << LastError();
        ASSERT_TRUE(g_Capture.SetClockState(true)) << LastError();
    }

    // The recording stop: clock, devices, finish, then the scene's duration and the device map.
    void StopRecording(const std::vector<Device*>& devices, uint64_t durationMicroseconds)
    {
        // The checks here are mostly EXPECT, so one failing step does not keep the remaining
        // devices from being stopped and finished.
        EXPECT_TRUE(g_Capture.SetClockState(false));
        for (Device* device : devices)
        {
            EXPECT_TRUE(device->Stop());
            // Every buffer is back with the plugin once the device has stopped.
            EXPECT_TRUE(device->WaitForCaptureBuffers(Device::BufferReturnWaitMilliseconds));
            EXPECT_EQ(device->GetBuffersWithPlugin(), static_cast<int32_t>(device->GetBufferCount()));
        }
        // A separate loop, so no recording is finished until every device has stopped and its
        // buffers have been waited for.
        for (Device* device : devices)
            device->FinishRecord();
        EXPECT_TRUE(g_Storage.Recording_UpdateMetadata(durationMicroseconds));
        Buffer map;
        uint32_t size = 0;
        ASSERT_TRUE(g_Config.GetDeviceMapInfo(map, &size));
        EXPECT_TRUE(g_Storage.Media_StoreDeviceMapInfo(&map, size));
        SetState(IDLE);
    }

    bool m_powered = false;
};

}  // namespace

TEST_F(RawRecording, TwoEmulatedCamerasRecordThreeSeconds)
{
    constexpr uint32_t Cameras = 2;
    const fs::path images = acqtest::SourceDir() / "Plugins/Simulated/config/EmulatorImages";
    WriteConfig("emulator.cfg", "CameraImagesPath = \"" + images.string() +
                                    "/\"\nCameraImageFormat = 512, 256, 8, Mono\nCameraImage1 = \"TestCard.bmp\"\n"
                                    "CameraImage2 = \"TestCard.bmp\"\n");
    ASSERT_TRUE(Configure(Cameras, 0, {{CAM, 1, Cameras, "Emulator", "grab_simulated"}}, false,
                          "RecordingStorage1 = \"" + m_disk->path().string() + "\"\n"));
    ASSERT_TRUE(g_Storage.Init());
    ASSERT_TRUE(Start()) << LastError();
    ASSERT_TRUE(g_Capture.SetPowerState(true)) << LastError();
    m_powered = true;
    const std::vector<Device*> devices = Devices(Cameras);
    for (Device* device : devices)
    {
        ASSERT_NE(device, nullptr);
        CaptureHardware* hardware = g_Capture.GetHardware(CAM, device->GetLocalIndex());
        const unsigned index = device->GetHardwareIndex();
        // Parameter IDs are looked up by meaning for this hardware index. At 100 frames per
        // second, three seconds give about 300 frames, well above the 100 required below.
        DEVICE_PARAMETER__SETTING timing[2] = {
            {hardware->GetParameterID(index, SEMANTIC_FRAME_RATE), LongDouble(100.0)},
            {hardware->GetParameterID(index, SEMANTIC_EXPOSURE), LongDouble(500.0)}};
        ASSERT_TRUE(hardware->SetDeviceParameters(index, timing, 2));
    }

    StartRecording(devices);
    // Three seconds, and until each camera has written its frames (a busy machine's emulator falls
    // behind the clock).
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(nodetest::WaitUntil([] { return FewestWritten(Cameras) > 100; }, std::chrono::seconds(20)));
    // The duration is a fixed value rather than a measured one, so the scene check at the end
    // holds even if the wait above ran longer.
    StopRecording(devices, 3'000'000);
    EXPECT_EQ(LastError(), "");

    const tooltest::ProgramRun run = RecInfo();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("2 device(s), all checks passed"), std::string::npos) << run.output;
    for (Device* device : devices)
    {
        // Files and report lines go by the global ID, not by the index used in Devices.
        const uint32_t id = device->GetGlobalDeviceID();
        SCOPED_TRACE(id);
        uint32_t freeBuffers = 0;
        uint64_t frames = 0, lost = 0, written = 0, other = 0;
        device->GetTelemetry(&freeBuffers, &frames, &lost, &written, &other);
        EXPECT_GT(written, 100u);  // about 300 at 100 fps
        // Each frame counts as either written or lost: 300 frames with 2 lost must leave 298
        // written.
        EXPECT_EQ(written, frames - lost);
        EXPECT_EQ(freeBuffers, device->GetBufferCount());

        const auto header = Header(id);
        EXPECT_EQ(Copied(header.Frames), written);
        EXPECT_EQ(Copied(header.FrameSize), device->GetPaddedFrameSize());
        // One 8-bit image takes 512 x 256 = 131072 bytes; padding may only make the stored frame
        // larger.
        EXPECT_GE(Copied(header.FrameSize), 512u * 256u);
        EXPECT_EQ(Copied(header.TicksPerSecond), device->GetTimeStampResolution());
        EXPECT_GT(Copied(header.LastTimestamp), Copied(header.FirstTimestamp));
        EXPECT_EQ(Copied(header.Flags), 0u);
        EXPECT_NE(run.output.find("Camera " + std::to_string(id) + ": name"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("512 x 256"), std::string::npos) << run.output;
        EXPECT_EQ(Data(id).size(), written * header.FrameSize);
        const std::vector<DATA_TS> records = Records(id);
        ASSERT_EQ(records.size(), written);
        // Offsets start at zero, so with 300 frames of 131072 bytes the last record points to 299
        // x 131072 = 39190528.
        EXPECT_EQ(records.back().GetDataOffset(), (written - 1) * header.FrameSize);
    }
    EXPECT_TRUE(fs::exists(Scene() / "DeviceMapInfo.cfgbin"));
    const std::vector<uint8_t> scene = storagetest::ReadBytes(Scene() / "scene.meta");
    // The size must match exactly before the bytes are copied into the aligned structure.
    ASSERT_EQ(scene.size(), sizeof(SCENE_METADATA));
    alignas(8) SCENE_METADATA sceneMetadata;
    std::memcpy(&sceneMetadata, scene.data(), sizeof(sceneMetadata));
    EXPECT_EQ(Copied(sceneMetadata.DurationMicroseconds), 3'000'000u);
}
