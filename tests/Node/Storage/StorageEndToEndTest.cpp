// The media commands end to end: AcqHub and AcqNode in a private network namespace, driven by the
// real acqctl (and, to stop an upload at once, by the client library). The recording of four
// cameras is written beforehand by this process through the node's own writer, as a recording
// device writes it, on the node's recording disks.
#include <gtest/gtest.h>

#include "MediaCommandsEndToEnd.h"

namespace
{

using namespace e2e;
using storagetest::GuidText;
using storagetest::MakeGuid;

constexpr uint32_t kCameras = 4;

class StorageEndToEnd : public storagetest::MediaCommandsEndToEnd
{
protected:
    void SetUp() override { SetUpMediaCluster(kCameras); }

    // The recording, written with the node's storage in this process (its own globals, dropped again).
    void Record(uint32_t frames, uint64_t dataBytes = 0)
    {
        const GUID media = MakeGuid(100);
        const GUID recording = MakeGuid(101);
        const GUID scene = MakeGuid(102);
        storagetest::RecordWithOwnGlobals(media, recording, scene, kCameras, frames, {}, [&] {
            ASSERT_TRUE(g_Storage.Recording_UpdateMetadata(frames * 10));
            // A device-map block: 40-byte header whose u32 at offset 36 is the payload size, then 24 bytes.
            Buffer map(64);
            std::memset(map.data, 7, 64);
            const uint32_t payload = 24;
            std::memcpy(map.data + 36, &payload, sizeof(payload));
            ASSERT_TRUE(g_Storage.Media_StoreDeviceMapInfo(&map, 64));
        });
        SetScene(GuidText(media) + "/" + GuidText(recording) + "/" + GuidText(scene));
        if (dataBytes)
            for (uint32_t camera = 1; camera <= kCameras; ++camera)
                fs::resize_file(Scene(m_Disk) / ("camera.data." + std::to_string(camera)), dataBytes);
    }
};

TEST_F(StorageEndToEnd, AcqctlListsDescribesRenamesAnnotatesUploadsAndDeletes)
{
    Record(3);
    StartOneNodeCluster();

    std::vector<std::string> infoLines{"(64 x 64, pixel format 1)", "device map: 64 bytes"};
    for (uint32_t camera = 1; camera <= kCameras; ++camera)
        infoLines.push_back("device type 0, device " + std::to_string(camera) +
                            ": \"Cam\", 3 frames of 4096 bytes, timestamps 1000 .. 1020 at 1000000/s");
    ListDescribeRenameAnnotateUploadAndDelete("duration 0.000030 s", infoLines, kCameras);
}

TEST_F(StorageEndToEnd, UploadStopEndsIdleWithAStatusAndNoPartialFile)
{
    Record(2, 256ull << 20);
    StartManagerAndClient();
    StartNode(1);
    ASSERT_TRUE(m_Client.WaitForStatus([](const CtrlClusterStatus& status) { return status.head.state == IDLE; },
                                       kClusterWait));
    UploadStoppedAtTheFirstProgress();
}

}  // namespace
