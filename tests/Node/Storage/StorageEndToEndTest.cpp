// The media commands end to end: AcqHub and AcqNode in a private network namespace, driven by the
// real acqctl (and, to stop an upload at once, by the client library). The recording of four
// cameras is written beforehand by this process through the node's own writer, as a recording
// device writes it, on the node's recording disks.
#include <gtest/gtest.h>

#include "ClusterFixture.h"
#include "StorageTestSupport.h"

namespace {

using namespace e2e;
using storagetest::DeviceDriver;
using storagetest::GuidText;
using storagetest::MakeGuid;

constexpr uint32_t kCameras = 4;

class StorageEndToEnd : public ClusterTest
{
protected:
    void SetUp() override
    {
        SetUpClusterWithAcqctl();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_General = NewDirectory("general");
        m_Disk = OneNodeRecordingCluster(kCameras, "GeneralStoragePath = \"" + m_General.string() + "\"\n");
    }

    // The recording, written with the node's storage in this process (its own globals, dropped again).
    void Record(uint32_t frames, uint64_t dataBytes = 0)
    {
        m_Media = MakeGuid(100);
        m_Recording = MakeGuid(101);
        m_Scene = MakeGuid(102);
        storagetest::RecordWithOwnGlobals(m_Media, m_Recording, m_Scene, kCameras, frames, {}, [&] {
            ASSERT_TRUE(g_Storage.Recording_UpdateMetadata(frames * 10));
            // A device-map block: 40-byte header whose u32 at offset 36 is the payload size, then 24 bytes.
            Buffer map(64);
            std::memset(map.data, 7, 64);
            const uint32_t payload = 24;
            std::memcpy(map.data + 36, &payload, sizeof(payload));
            ASSERT_TRUE(g_Storage.Media_StoreDeviceMapInfo(&map, 64));
        });
        if (dataBytes)
            for (uint32_t camera = 1; camera <= kCameras; ++camera)
                fs::resize_file(Scene(m_Disk) / ("camera.data." + std::to_string(camera)), dataBytes);
    }

    fs::path Scene(const fs::path& base) const
    {
        return base / GuidText(m_Media) / GuidText(m_Recording) / GuidText(m_Scene);
    }
    std::string Id(int levels = 3) const
    {
        std::string id = GuidText(m_Media);
        if (levels > 1)
            id += "/" + GuidText(m_Recording);
        if (levels > 2)
            id += "/" + GuidText(m_Scene);
        return id;
    }

    // Manager and node up, the cluster IDLE (as the manager logs it).
    void StartOneNodeCluster()
    {
        StartManager();
        StartNode(1);
        ASSERT_TRUE(ManagerLogShows("Cluster state: IDLE [ IDLE ]", kClusterWait)) << "the cluster did not become IDLE";
        const std::string status = Acqctl({"status"});
        ASSERT_TRUE(status.find("node 1: IDLE") != std::string::npos) << status;
    }

    fs::path m_Disk;
    fs::path m_General;
    GUID m_Media{};
    GUID m_Recording{};
    GUID m_Scene{};
};

TEST_F(StorageEndToEnd, AcqctlListsDescribesRenamesAnnotatesUploadsAndDeletes)
{
    Record(3);
    StartOneNodeCluster();

    std::string out = Acqctl({"media-list", "recording"});
    EXPECT_TRUE(Has(out, "media \"Media\"  id " + Id(1))) << out;
    EXPECT_TRUE(Has(out, "recording \"Take\", 1 node(s)")) << out;
    EXPECT_TRUE(Has(out, "duration 0.000030 s, flags 0x00000000  id " + Id())) << out;

    out = Acqctl({"media-info", "recording", Id()});
    for (uint32_t camera = 1; camera <= kCameras; ++camera)
        EXPECT_TRUE(Has(out, "device type 0, device " + std::to_string(camera) +
                                 ": \"Cam\", 3 frames of 4096 bytes, timestamps 1000 .. 1020 at 1000000/s"))
            << out;
    EXPECT_TRUE(Has(out, "(64 x 64, pixel format 1)")) << out;
    // Seen from the client's machine: "//<machine>/<path>".
    EXPECT_TRUE(Has(out, "path \"//")) << out;
    EXPECT_TRUE(Has(out, Scene(m_Disk).string() + "\"")) << out;
    EXPECT_TRUE(Has(out, "device map: 64 bytes")) << out;

    int code = -1;
    Acqctl({"rename", "recording", Id(1), "Renamed media"}, &code);
    EXPECT_EQ(code, 0);
    Acqctl({"rename", "recording", Id(2), "Renamed take"}, &code);
    EXPECT_EQ(code, 0);
    Acqctl({"rename", "recording", Id(), "Renamed scene"}, &code);
    EXPECT_EQ(code, 0);
    Acqctl({"notes", "recording", Id(), "Shot at dawn"}, &code);
    EXPECT_EQ(code, 0);
    out = Acqctl({"media-list", "recording"});
    EXPECT_TRUE(Has(out, "media \"Renamed media\"")) << out;
    EXPECT_TRUE(Has(out, "recording \"Renamed take\"")) << out;
    EXPECT_TRUE(Has(out, "scene \"Renamed scene\"")) << out;
    EXPECT_TRUE(Has(out, "notes \"Shot at dawn\"")) << out;

    // A scene that is not there: refused with the reason, and nothing changes.
    const std::string missing = Id(2) + "/" + GuidText(MakeGuid(7));
    out = Acqctl({"upload", "recording", missing}, &code);
    EXPECT_EQ(code, 1) << out;
    EXPECT_TRUE(Has(out, "Media not found on recording storage")) << out;

    out = Acqctl({"upload", "recording", Id()}, &code);
    EXPECT_EQ(code, 0) << out;
    for (const char* step : {"progress 25.0%", "progress 50.0%", "progress 75.0%", "progress 100.0%"})
        EXPECT_TRUE(Has(out, step)) << step << "\n" << out;
    for (uint32_t camera = 1; camera <= kCameras; ++camera)
        for (const char* kind : {"meta", "ts", "data"})
        {
            const std::string name = std::string("camera.") + kind + "." + std::to_string(camera);
            EXPECT_EQ(acqtest::ReadFile(Scene(m_General) / name), acqtest::ReadFile(Scene(m_Disk) / name)) << name;
        }
    out = Acqctl({"media-list", "general"});
    EXPECT_TRUE(Has(out, "scene \"Renamed scene\"")) << out;
    EXPECT_TRUE(Has(out, "flags 0x00000000  id " + Id())) << out;

    Acqctl({"delete", "recording", Id()}, &code);
    EXPECT_EQ(code, 0);
    out = Acqctl({"media-list", "recording"});
    EXPECT_TRUE(Has(out, "no media")) << out;
    EXPECT_FALSE(fs::exists(m_Disk / GuidText(m_Media)));
    EXPECT_TRUE(fs::exists(Scene(m_General) / "camera.data.1"));
}

TEST_F(StorageEndToEnd, UploadStopEndsIdleWithAStatusAndNoPartialFile)
{
    Record(2, 256ull << 20);
    StartManagerAndClient();
    StartNode(1);
    ASSERT_TRUE(m_Client.WaitForStatus([](const CtrlClusterStatus& status) { return status.head.state == IDLE; }, kClusterWait));

    const MEDIA_ID id{MEDIA_LOCATION__RECORDING_STORAGE, m_Media, m_Recording, m_Scene};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&id);
    const std::vector<uint8_t> body(bytes, bytes + sizeof(id));
    const uint32_t start = m_Client.Send(CTRL_REQUEST__UPLOAD_START, body);
    ASSERT_TRUE(m_Client.Reply(start));
    ASSERT_TRUE(m_Client.WaitFor([](const CtrlResponse& response) { return response.command == NOTIFICATION__PROGRESS; }, 30s))
        << "no progress";
    const uint32_t stop = m_Client.Send(CTRL_REQUEST__UPLOAD_STOP);
    const std::optional<CtrlResponse> reply = m_Client.Reply(stop, 60s);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(m_Client.WaitForStatus([](const CtrlClusterStatus& status) { return status.head.state == IDLE; }, 30s));
    EXPECT_TRUE(NodeLogShows(1, "Upload finished"));

    // Stopped in the middle of a file, the file is gone; a file copied before the stop is whole.
    for (uint32_t camera = 1; camera <= kCameras; ++camera)
    {
        const fs::path copy = Scene(m_General) / ("camera.data." + std::to_string(camera));
        if (fs::exists(copy))
        {
            EXPECT_EQ(fs::file_size(copy), 256ull << 20) << copy;
        }
    }
}

}  // namespace
