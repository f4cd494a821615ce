// Fixtures of the export end-to-end tests: AcqHub and AcqNode (camera stream plugin libstream_ref) in a
// private network namespace, driven by the real acqctl, exporting a scene named "Take"/"Scene".
//
// ExportEndToEndFixture: a one-node cluster whose cameras recorded one second at 100 frames per
// second; the recording is written beforehand by this process through the node's own writer, on the
// node's recording disk, in the formats that the test names.
// RecordedExportEndToEndFixture: emulated cameras, one per node, each with its own image format and
// recording disk, record through acqctl recording-start; the export is judged against what the nodes
// wrote.
//
// Threads: the test thread only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <cstdio>
#include <map>

#include "ClusterFixture.h"
#include "EncoderToolsSupport.h"
#include "RecordedScene.h"
#include "Storage/StorageTestSupport.h"

namespace exporte2e
{

using namespace e2e;
using storagetest::DeviceDriver;
using storagetest::GuidText;
using storagetest::MakeGuid;

constexpr uint32_t kFrames = 100;

// The names of the regular files of a directory, sorted.
inline std::vector<std::string> FileNames(const fs::path& directory)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error))
        if (entry.is_regular_file())
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The file names of an image sequence of these frame numbers, written with as many digits as the
// recording's frame count has.
inline std::vector<std::string> SequenceNames(const std::vector<uint64_t>& numbers, uint64_t frames,
                                              const char* extension)
{
    const int digits = static_cast<int>(std::to_string(frames).size());
    std::vector<std::string> names;
    for (const uint64_t number : numbers)
    {
        char name[48];
        std::snprintf(name, sizeof(name), "%0*llu.%s", digits, static_cast<unsigned long long>(number), extension);
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What both fixtures share: the export root, the scene's media IDs, the exports run through acqctl.
class ExportEndToEndBase : public ClusterTest
{
protected:
    const std::string& Id() const { return m_Id; }
    fs::path Scene() const { return m_Root / "Take" / "Scene"; }
    // Exported files of a camera: root/recording/scene/Frames/device.
    fs::path Frames(uint32_t camera) const { return Scene() / "Frames" / DeviceName(camera); }
    virtual std::string DeviceName(uint32_t camera) const { return "Cam" + std::to_string(camera); }

    // Every node reports IDLE.
    bool NodeIdle()
    {
        int code = -1;
        const std::string status = Acqctl({"status"}, &code);
        for (uint32_t node = 1; node <= m_uiNodes; ++node)
            if (!Has(status, "node " + std::to_string(node) + ": IDLE"))
                return false;
        return true;
    }

    // The export of the whole scene (to `last`, microseconds or "end") for every camera (or the cameras
    // given, e.g. "2", served by the nodes given), checked as the user sees it run; acqctl's output.
    std::string RunExport(const std::vector<std::string>& options, const std::string& cameras = "",
                          std::vector<uint32_t> nodes = {}, const std::string& last = "")
    {
        std::vector<std::string> arguments = {"export",
                                              "recording",
                                              Id(),
                                              m_Root.string(),
                                              "0",
                                              last.empty() ? std::to_string(m_ullLastUs) : last,
                                              cameras.empty() ? "1-" + std::to_string(m_uiCameras) : cameras};
        arguments.insert(arguments.end(), options.begin(), options.end());
        int code = -1;
        const std::map<fs::path, fs::file_time_type> before = OutputFiles();
        const auto started = std::chrono::steady_clock::now();
        const std::string out = Acqctl(arguments, &code);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(code, 0) << out;
        EXPECT_TRUE(Has(out, "progress 100.0%")) << out;
        if (code == 0)
            ExpectClosingLine(out, before, wall, options.empty() ? "" : options[0]);
        if (nodes.empty())
            for (uint32_t node = 1; node <= m_uiNodes; ++node)
                nodes.push_back(node);
        for (const uint32_t node : nodes)
        {
            const std::string exporting = "node " + std::to_string(node) + ": EXPORT";
            const std::string idle = "node " + std::to_string(node) + ": IDLE";
            EXPECT_TRUE(Has(out, exporting)) << exporting << "\n" << out;
            EXPECT_TRUE(Has(out, idle)) << idle << "\n" << out;
            EXPECT_LT(out.find(exporting), out.rfind(idle)) << out;
        }
        return out;
    }

    // The files under the export root with their times of last change.
    std::map<fs::path, fs::file_time_type> OutputFiles() const
    {
        std::map<fs::path, fs::file_time_type> files;
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(m_Root, error))
            if (entry.is_regular_file())
                files[entry.path()] = entry.last_write_time();
        return files;
    }

    // Whether the scene's cameras dropped frames, whose places may decide what an export writes: acqctl
    // then may say that it does not count the frames.
    virtual bool CamerasDroppedFrames() const { return false; }

    // The closing line of a finished export counts the files it wrote (new or changed since `before`)
    // and its frames (as many as files for an image sequence), at a rate that fits its duration, which
    // fits the time measured around acqctl; the progress showed the frames and their rate, unless a
    // camera dropped frames where their places decide what the node writes: then the progress shows
    // the fraction alone, and the closing line the node's own count, or that the frames are not counted.
    void ExpectClosingLine(const std::string& out, const std::map<fs::path, fs::file_time_type>& before, double wall,
                           const std::string& container)
    {
        const size_t at = out.find("export finished in ");
        ASSERT_NE(at, std::string::npos) << out;
        double seconds = 0.0, rate = 0.0;
        unsigned long long files = 0, frames = 0;
        uint64_t written = 0;
        for (const auto& [path, time] : OutputFiles())
        {
            const auto old = before.find(path);
            written += old == before.end() || old->second != time ? 1 : 0;
        }
        const std::string closing = out.substr(at, out.find('\n', at) - at);
        if (CamerasDroppedFrames() && Has(closing, "; frames not counted (") &&
            std::sscanf(closing.c_str(), "export finished in %lf s: %llu files;", &seconds, &files) == 2)
        {
            EXPECT_EQ(files, written) << out;
            EXPECT_FALSE(Has(out, " frames/s, ")) << "the progress counted no frames either:\n" << out;
            return;
        }
        ASSERT_EQ(std::sscanf(out.c_str() + at, "export finished in %lf s: %llu files, %llu frames, %lf frames/s",
                              &seconds, &files, &frames, &rate),
                  4)
            << out;
        EXPECT_EQ(files, written) << out;
        if (container == "raw" || container == "png" || container == "jpg" || container == "tif")
        {
            EXPECT_EQ(frames, files) << out;
        }
        EXPECT_GT(seconds, 0.0) << out;
        EXPECT_LE(seconds, wall + 0.05) << out;
        // Both figures are rounded to a tenth.
        EXPECT_NEAR(rate * seconds, double(frames), 0.05 * (rate + seconds) + 0.01) << out;
        bool progressCounted = false;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            progressCounted = progressCounted || (line.rfind("export progress ", 0) == 0 && Has(line, " frames/s, "));
        if (CamerasDroppedFrames() && !progressCounted)
            return;
        const std::string whole = std::to_string(frames);
        EXPECT_TRUE(Has(out, "export progress 100.0%, " + whole + " of " + whole + " frames, ")) << out;
    }

    // 000 to 099 with the extension: the frame numbers of the recording written by this process.
    static std::vector<std::string> ExpectedNames(const char* extension)
    {
        std::vector<uint64_t> numbers;
        for (uint64_t f = 0; f < kFrames; ++f)
            numbers.push_back(f);
        return SequenceNames(numbers, kFrames, extension);
    }

    virtual uint64_t RecordedFrameCount(uint32_t) const { return kFrames; }

    // The video file of each camera holds every recorded frame at this codec and size (ffprobe).
    void ExpectVideoFiles(const char* extension, const char* codec, uint32_t width, uint32_t height)
    {
        for (uint32_t camera = 1; camera <= m_uiCameras; ++camera)
        {
            const fs::path file = Scene() / (DeviceName(camera) + "." + extension);
            const std::string probe = encodertest::ProbeVideo(file);
            EXPECT_TRUE(Has(probe, encodertest::Shape(codec, width, height))) << file << ": " << probe;
            EXPECT_TRUE(Has(probe, "nb_read_frames=" + std::to_string(RecordedFrameCount(camera))))
                << file << ": " << probe;
        }
    }

    // Child processes of the nodes (every thread's): none once an export has ended.
    std::string NodeChildren()
    {
        std::string children;
        for (const auto& process : m_Processes)
        {
            if (process->Name() != "AcqNode" || !process->Running())
                continue;
            for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(process->Pid()) + "/task"))
                children += acqtest::ReadFile(task.path() / "children");
        }
        return children;
    }

    fs::path m_Root;
    std::string m_Id;
    uint32_t m_uiCameras = 0;
    uint32_t m_uiNodes = 1;
    uint64_t m_ullLastUs = 1000000;
};

class ExportEndToEndFixture : public ExportEndToEndBase
{
protected:
    // The recorded cameras: camera i + 1 records with the format of element i.
    virtual std::vector<DeviceDriver::Settings> RecordedCameras() const = 0;
    // Called once the export root and the recording exist, before the node starts.
    virtual void BeforeNodeStarts() {}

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
        BeforeNodeStarts();
        if (HasFatalFailure())
            return;
        StartManager();
        StartNode(1);
        ASSERT_TRUE(ManagerLogShows("Cluster state: IDLE [ IDLE ]", kClusterWait)) << "the cluster did not become IDLE";
    }

    // One second at 100 frames per second (microsecond ticks); devices named Cam1, Cam2, ...
    void Record(std::vector<DeviceDriver::Settings> cameras)
    {
        const GUID media = MakeGuid(300);
        const GUID recording = MakeGuid(301);
        const GUID scene = MakeGuid(302);
        for (DeviceDriver::Settings& settings : cameras)
        {
            settings.interval = 10000;
            settings.numberedName = true;
        }
        storagetest::RecordWithOwnGlobals(media, recording, scene, cameras, kFrames,
                                          [] { ASSERT_TRUE(g_Storage.Recording_UpdateMetadata(1000000)); });
        m_Id = GuidText(media) + "/" + GuidText(recording) + "/" + GuidText(scene);
    }

    fs::path m_Disk;
};

class RecordedExportEndToEndFixture : public ExportEndToEndBase
{
protected:
    // The emulator's image format of each camera ("<width>, <height>, <bits>, <Mono|BayerRG...>"):
    // camera i + 1 is the one camera of node i + 1.
    virtual std::vector<std::string> CameraFormats() const = 0;
    // Lines added to node n's local.cfg.
    virtual std::string LocalExtra(uint32_t) const { return ""; }
    // Node n's capture section; an empty format (CameraFormats) leaves the camera to it, not to the
    // emulator.
    virtual std::string CaptureSection(uint32_t) const
    {
        return "[Camera]\nCaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
               "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n";
    }
    // The frames each camera records at the least (at the emulator's 10 frames per second).
    virtual size_t RecordedFrames() const { return 10; }
    // Called before node n starts (e.g. to give it its own environment).
    virtual void BeforeNodeStarts(uint32_t) {}
    // The bitmap that every emulated camera films: the project's test card unless a test writes its own.
    virtual fs::path EmulatorImage()
    {
        return acqtest::SourceDir() / "Plugins/Simulated/config/EmulatorImages/TestCard.bmp";
    }
    // Whether the emulated cameras draw their timecode and scanning line, which make every frame another
    // picture.
    virtual bool EmulatorOverlays() const { return true; }

    void SetUp() override
    {
        SetUpClusterWithAcqctl();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_Root = NewDirectory("export");
        const std::vector<std::string> formats = CameraFormats();
        m_uiCameras = m_uiNodes = static_cast<uint32_t>(formats.size());
        // Every camera of a node takes the first one's format: one camera per node keeps each its own.
        std::string global = GlobalCfg(kClusterName, "127.0.0.1, 0.0.0.0", m_uiNodes);
        const fs::path image = EmulatorImage();
        std::string emulator = "CameraImagesPath = \"" + image.parent_path().string() + "/\"\n";
        std::vector<uint32_t> lastCameras;
        std::vector<std::string> emulated;
        for (uint32_t node = 1; node <= m_uiNodes; ++node)
        {
            const std::string number = std::to_string(node);
            global += "CamerasConnectedToNode" + number + " = 1\n";
            m_Disks.push_back(NewDirectory("disk" + number));
            WriteConfig(node == 1 ? "local.cfg" : "local" + number + ".cfg",
                        LocalCfg(node) + "RecordingStorage1 = \"" + m_Disks.back().string() +
                            "\"\nCameraStreamPluginName = \"stream_ref\"\n" + LocalExtra(node) + CaptureSection(node));
            if (!formats[node - 1].empty())
            {
                emulator += "CameraImageFormat = " + formats[node - 1] + "\nCameraImage" + number + " = \"" +
                            image.filename().string() + "\"\n";
                emulated.push_back(number);
            }
            lastCameras.push_back(node);
        }
        WriteConfig("global.cfg", global);
        WriteConfig("emulator.cfg", emulator);
        StartManager();
        for (uint32_t node = 1; node <= m_uiNodes; ++node)
        {
            BeforeNodeStarts(node);
            StartNode(node);
        }
        ASSERT_TRUE(NodesReportWithAcqctl("IDLE", kClusterWait, m_uiNodes)) << "the cluster did not become IDLE";
        ASSERT_TRUE(PowerOnWithAcqctl(lastCameras));
        for (const std::string& camera : emulated.size() == m_uiNodes ? std::vector<std::string>{"all"} : emulated)
        {
            if (EmulatorOverlays())
            {
                ASSERT_TRUE(EmulatorOverlaysOnWithAcqctl(camera));
            }
        }
        std::string failure;
        m_Id = RecordWithAcqctl(RecordedCameras(), RecordedFrames(), {}, m_uiNodes, &failure);
        ASSERT_FALSE(m_Id.empty()) << failure;
        // The whole recording, whatever its length.
        m_ullLastUs = 3600ull * 1000000;
    }

    // A device the client did not name is named after its type and global number.
    std::string DeviceName(uint32_t camera) const override { return "Camera " + std::to_string(camera); }

    // The scene as the camera's node wrote it.
    RecordedScene SceneOf(uint32_t camera) const { return RecordedScene(m_Disks[camera - 1] / m_Id); }
    // Every camera on its node's disk.
    std::vector<CameraOnDisk> RecordedCameras() const
    {
        std::vector<CameraOnDisk> cameras;
        for (uint32_t camera = 1; camera <= m_uiNodes; ++camera)
            cameras.push_back({camera, m_Disks[camera - 1]});
        return cameras;
    }

    uint64_t RecordedFrameCount(uint32_t camera) const override { return SceneOf(camera).Frames(camera).size(); }

    // The recorded frames of a camera and the names of the image sequence exported from them.
    std::vector<std::string> RecordedNames(uint32_t camera, const char* extension) const
    {
        std::vector<uint64_t> numbers;
        for (const RecordedFrame& frame : SceneOf(camera).Frames(camera))
            numbers.push_back(frame.number);
        return SequenceNames(numbers, numbers.size(), extension);
    }

    std::vector<fs::path> m_Disks;
};

}  // namespace exporte2e
