// The media commands end to end on a one-node cluster (AcqHub, AcqNode and acqctl in a private
// network namespace, the node's recording disk and a general storage below the program data): the
// steps a user takes on a recorded scene, whoever wrote it. The scene is given as the "M/R/S" GUIDs
// that acqctl prints.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ClusterFixture.h"
#include "MediaRecords.h"
#include "StorageTestSupport.h"

namespace storagetest
{

using namespace std::chrono_literals;

class MediaCommandsEndToEnd : public e2e::ClusterTest
{
protected:
    // The cluster's configuration: `cameras` emulated cameras of `imageFormat` on node 1, the general
    // storage beside the recording disk; `local` is appended to local.cfg.
    void SetUpMediaCluster(uint32_t cameras, const std::string& local = "",
                           const std::string& imageFormat = "640, 480, 8, Mono")
    {
        SetUpClusterWithAcqctl();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_General = NewDirectory("general");
        m_Disk = OneNodeRecordingCluster(cameras, "GeneralStoragePath = \"" + m_General.string() + "\"\n", local,
                                         imageFormat);
    }

    // The scene under test, "M/R/S".
    void SetScene(const std::string& ids)
    {
        m_Ids[0] = ids.substr(0, 36);
        m_Ids[1] = ids.substr(37, 36);
        m_Ids[2] = ids.substr(74, 36);
    }
    fs::path Scene(const fs::path& base) const { return base / m_Ids[0] / m_Ids[1] / m_Ids[2]; }
    std::string Id(int levels = 3) const
    {
        std::string id = m_Ids[0];
        for (int level = 1; level < levels; ++level)
            id += "/" + m_Ids[level];
        return id;
    }

    // Manager and node up, the cluster IDLE (as the manager logs it).
    void StartOneNodeCluster()
    {
        StartManager();
        m_Node = &StartNode(1);
        ASSERT_TRUE(ManagerLogShows("Cluster state: IDLE [ IDLE ]", e2e::kClusterWait))
            << "the cluster did not become IDLE";
        const std::string status = Acqctl({"status"});
        ASSERT_TRUE(e2e::Has(status, "node 1: IDLE")) << status;
    }

    // Powers the node's `cameras` cameras on, sets their frame rate and records with the
    // recording-start options until each camera has `frames` frames on the disk; the recording becomes
    // the scene under test.
    void RecordWithNode(uint32_t cameras, const char* frameRate, size_t frames,
                        const std::vector<std::string>& options = {})
    {
        StartOneNodeCluster();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(PowerOnWithAcqctl({cameras}));
        SetFrameRate(frameRate);
        ASSERT_FALSE(HasFatalFailure());
        std::string failure;
        const std::string ids = RecordWithAcqctl(CamerasOn(m_Disk, cameras), frames, options, 1, &failure);
        ASSERT_FALSE(ids.empty()) << failure;
        SetScene(ids);
    }

    // Every camera's frame rate, applied at once.
    void SetFrameRate(const char* frameRate)
    {
        int code = 0;
        std::string out = Acqctl({"param-set", "camera", "all", std::string("9=") + frameRate}, &code);
        ASSERT_EQ(code, 0) << out;
        out = Acqctl({"apply", "camera", "all"}, &code);
        ASSERT_EQ(code, 0) << out;
    }

    // The files of the scene's devices on the recording disk (camera.meta.1, camera.data.1.mp4, ...).
    std::vector<std::string> DeviceFiles() const
    {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(Scene(m_Disk)))
            if (entry.is_regular_file() && entry.path().filename().string().rfind("camera.", 0) == 0)
                names.push_back(entry.path().filename().string());
        return names;
    }

    // The scene's duration as media-list prints it, from its scene.meta.
    std::string ListedDuration() const
    {
        const std::string bytes = acqtest::ReadFile(Scene(m_Disk) / "scene.meta");
        if (bytes.size() != sizeof(SCENE_METADATA))
            return "scene.meta of " + std::to_string(bytes.size()) + " bytes";
        alignas(8) SCENE_METADATA scene;
        std::memcpy(&scene, bytes.data(), sizeof(scene));
        char text[64];
        std::snprintf(text, sizeof(text), "duration %.6f s", double(scene.DurationMicroseconds) / 1e6);
        return text;
    }

    // Lists, describes (each of `infoLines` in media-info's answer), renames the three levels,
    // annotates, uploads (a scene that is not there is refused; the scene's `devices` devices give one
    // progress step each, the copies equal the files) and deletes the scene on the recording disk.
    void ListDescribeRenameAnnotateUploadAndDelete(const std::string& duration,
                                                   const std::vector<std::string>& infoLines, uint32_t devices)
    {
        using e2e::Has;
        std::string out = Acqctl({"media-list", "recording"});
        EXPECT_TRUE(Has(out, "media \"Media\"  id " + Id(1))) << out;
        EXPECT_TRUE(Has(out, "recording \"Take\", 1 node(s)")) << out;
        EXPECT_TRUE(Has(out, duration + ", flags 0x00000000  id " + Id())) << out;

        out = Acqctl({"media-info", "recording", Id()});
        for (const std::string& line : infoLines)
            EXPECT_TRUE(Has(out, line)) << line << "\n" << out;
        // Seen from the client's machine: "//<machine>/<path>".
        EXPECT_TRUE(Has(out, "path \"//")) << out;
        EXPECT_TRUE(Has(out, Scene(m_Disk).string() + "\"")) << out;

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
        // An empty name is refused, and the name stays.
        out = Acqctl({"rename", "recording", Id(), ""}, &code);
        EXPECT_EQ(code, 1) << out;
        EXPECT_TRUE(Has(out, "Cannot rename - the name is empty")) << out;
        EXPECT_TRUE(Has(Acqctl({"media-list", "recording"}), "scene \"Renamed scene\""));

        // A scene that is not there: refused with the reason, and nothing changes.
        const std::string missing = Id(2) + "/" + GuidText(MakeGuid(7));
        out = Acqctl({"upload", "recording", missing}, &code);
        EXPECT_EQ(code, 1) << out;
        EXPECT_TRUE(Has(out, "Media not found on recording storage")) << out;

        out = Acqctl({"upload", "recording", Id()}, &code);
        EXPECT_EQ(code, 0) << out;
        // Into a pipe acqctl writes figures alone changed at most once a second: the shares between may
        // not show, the whole does.
        EXPECT_TRUE(Has(out, "progress 100.0%")) << out;
        const std::vector<std::string> files = DeviceFiles();
        EXPECT_EQ(files.size(), 3u * devices);
        for (const std::string& name : files)
            EXPECT_EQ(acqtest::ReadFile(Scene(m_General) / name), acqtest::ReadFile(Scene(m_Disk) / name)) << name;
        out = Acqctl({"media-list", "general"});
        EXPECT_TRUE(Has(out, "scene \"Renamed scene\"")) << out;
        EXPECT_TRUE(Has(out, "flags 0x00000000  id " + Id())) << out;

        // A level above the scene is refused by its own path, and nothing is deleted.
        out = Acqctl({"delete", "recording", Id(2)}, &code);
        EXPECT_EQ(code, 1) << out;
        EXPECT_TRUE(Has(out, "Cannot delete recording " + (m_Disk / m_Ids[0] / m_Ids[1]).string() +
                                 " - only a scene is deleted (media/recording/scene)"))
            << out;
        EXPECT_TRUE(fs::exists(Scene(m_Disk) / "scene.meta"));

        Acqctl({"delete", "recording", Id()}, &code);
        EXPECT_EQ(code, 0);
        out = Acqctl({"media-list", "recording"});
        EXPECT_TRUE(Has(out, "no media")) << out;
        EXPECT_FALSE(fs::exists(m_Disk / m_Ids[0]));
        EXPECT_FALSE(files.empty() || !fs::exists(Scene(m_General) / files.front()));
    }

    // Starts the scene's upload with the client library and stops it at the first progress: the
    // cluster ends IDLE, the node logs the end, and nothing of the scene stays in the general storage
    // (no scene whose data is missing). The scene's data files are to be large enough (some hundred
    // megabytes) for the stop to come before the last.
    void UploadStoppedAtTheFirstProgress()
    {
        const MEDIA_ID id = SceneId();
        const auto* bytes = reinterpret_cast<const uint8_t*>(&id);
        const std::vector<uint8_t> body(bytes, bytes + sizeof(id));
        const uint32_t start = m_Client.Send(CTRL_REQUEST__UPLOAD_START, body);
        ASSERT_TRUE(m_Client.Reply(start));
        ASSERT_TRUE(m_Client.WaitFor(
            [](const CtrlResponse& response) { return response.command == NOTIFICATION__PROGRESS; }, 30s))
            << "no progress";
        const uint32_t stop = m_Client.Send(CTRL_REQUEST__UPLOAD_STOP);
        const std::optional<CtrlResponse> reply = m_Client.Reply(stop, 60s);
        ASSERT_TRUE(reply);
        ASSERT_TRUE(
            m_Client.WaitForStatus([](const CtrlClusterStatus& status) { return status.head.state == IDLE; }, 30s));
        EXPECT_TRUE(NodeLogShows(1, "Upload finished"));

        // Stopped before the last data file was copied: none of the files copied before the stop stays.
        EXPECT_TRUE(NodeLogShows(1, "Upload not whole: removed the "));
        EXPECT_FALSE(DeviceFiles().empty());
        for (const std::string& name : DeviceFiles())
            EXPECT_FALSE(fs::exists(Scene(m_General) / name)) << name;
        EXPECT_FALSE(fs::exists(Scene(m_General))) << "the scene stayed";
    }

    MEDIA_ID SceneId() const { return MEDIA_ID{MEDIA_LOCATION__RECORDING_STORAGE, Guid(0), Guid(1), Guid(2)}; }
    GUID Guid(int level) const
    {
        GUID guid{};
        EXPECT_EQ(Storage::GuidFromString(m_Ids[level].c_str(), &guid), 11) << m_Ids[level];
        return guid;
    }

    fs::path m_Disk;
    fs::path m_General;
    std::string m_Ids[3];
    e2e::ClusterProcess* m_Node = nullptr;  // started by StartOneNodeCluster
};

}  // namespace storagetest
