// Fixture of the export end-to-end tests: AcqHub and AcqNode (camera stream plugin libstream_ref) in a
// private network namespace, driven by the real acqctl. A one-node cluster whose cameras recorded one
// second at 100 frames per second; the recording is written beforehand by this process through the
// node's own writer, on the node's recording disk, in the formats that the test names.
//
// Threads: the test thread only.
#pragma once

#include <gtest/gtest.h>

#include "ClusterFixture.h"
#include "Storage/StorageTestSupport.h"

namespace exporte2e {

using namespace e2e;
using storagetest::DeviceDriver;
using storagetest::GuidText;
using storagetest::MakeGuid;

constexpr uint32_t kFrames = 100;

class ExportEndToEndFixture : public ClusterTest
{
protected:
    // The recorded cameras: camera i + 1 records with the format of element i.
    virtual std::vector<DeviceDriver::Settings> RecordedCameras() const = 0;

    void SetUp() override
    {
        SetUpClusterWithAcqctl();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_Root = NewDirectory("export");
        const std::vector<DeviceDriver::Settings> cameras = RecordedCameras();
        m_uiCameras = static_cast<uint32_t>(cameras.size());
        m_Disk = OneNodeRecordingCluster(m_uiCameras, "", "CameraStreamPluginName = \"stream_ref\"\n");
        Record(cameras);
        if (HasFatalFailure())
            return;
        StartManager();
        StartNode(1);
        ASSERT_TRUE(ManagerLogShows("Cluster state: IDLE [ IDLE ]", kClusterWait)) << "the cluster did not become IDLE";
    }

    // One second at 100 frames per second (microsecond ticks); devices named Cam1, Cam2, ...
    void Record(std::vector<DeviceDriver::Settings> cameras)
    {
        m_Media = MakeGuid(300);
        m_Recording = MakeGuid(301);
        m_Scene = MakeGuid(302);
        for (DeviceDriver::Settings& settings : cameras)
        {
            settings.interval = 10000;
            settings.numberedName = true;
        }
        storagetest::RecordWithOwnGlobals(m_Media, m_Recording, m_Scene, cameras, kFrames,
                                          [] { ASSERT_TRUE(g_Storage.Recording_UpdateMetadata(1000000)); });
    }

    std::string Id() const { return GuidText(m_Media) + "/" + GuidText(m_Recording) + "/" + GuidText(m_Scene); }
    fs::path Scene() const { return m_Root / "Take" / "Scene"; }
    // Exported files of a camera: root/recording/scene/Frames/device.
    fs::path Frames(uint32_t camera) const { return Scene() / "Frames" / ("Cam" + std::to_string(camera)); }
    bool NodeIdle()
    {
        int code = -1;
        return Has(Acqctl({"status"}, &code), "node 1: IDLE");
    }
    // The export of the whole second for every camera, checked as the user sees it run.
    void RunExport(const std::vector<std::string>& options)
    {
        std::vector<std::string> arguments = {"export", "recording", Id(), m_Root.string(), "0", "1000000",
                                              "1-" + std::to_string(m_uiCameras)};
        arguments.insert(arguments.end(), options.begin(), options.end());
        int code = -1;
        const std::string out = Acqctl(arguments, &code);
        EXPECT_EQ(code, 0) << out;
        for (const char* step : {"node 1: EXPORT", "progress 100.0%", "node 1: IDLE"})
            EXPECT_TRUE(Has(out, step)) << step << "\n" << out;
        EXPECT_LT(out.find("node 1: EXPORT"), out.rfind("node 1: IDLE")) << out;
    }
    // 000 to 099 with the extension: the recorded frame numbers in three digits.
    static std::vector<std::string> ExpectedNames(const char* extension)
    {
        std::vector<std::string> names;
        for (uint32_t f = 0; f < kFrames; ++f)
        {
            char name[32];
            std::snprintf(name, sizeof(name), "%03u.%s", f, extension);
            names.push_back(name);
        }
        return names;
    }

    fs::path m_Disk;
    fs::path m_Root;
    GUID m_Media{};
    GUID m_Recording{};
    GUID m_Scene{};
    uint32_t m_uiCameras = 0;
};

}  // namespace exporte2e
