// What the post-processing end-to-end tests expect of the test plugin (libpostproc_test): its result
// lines computed from direct reads of the recorded files, and a job's run as acqctl prints it.
#pragma once

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "ClusterFixture.h"

namespace processe2e
{

// The local.cfg line that names the test plugin by its path.
inline std::string PluginSetting()
{
    return "PostProcessPluginName = \"" + (acqtest::OutputDir() / "libpostproc_test.so").string() + "\"\n";
}

// emulator.cfg of cameras 1 .. `cameras`: the test card, 640 x 480 Mono8 (a format line alone leaves
// the emulator's default format).
inline std::string EmulatorConfig(uint32_t cameras)
{
    const std::filesystem::path images = acqtest::SourceDir() / "Plugins/Simulated/config/EmulatorImages";
    std::string text = "CameraImagesPath = \"" + images.string() + "/\"\nCameraImageFormat = 640, 480, 8, Mono\n";
    for (uint32_t camera = 1; camera <= cameras; ++camera)
        text += "CameraImage" + std::to_string(camera) + " = \"TestCard.bmp\"\n";
    return text;
}

// Camera files, as the plugin names them in its lines.
enum class FileKind
{
    Data,
    Timestamps
};

// The plugin's line of a camera file it could read: "0 <camera> local|remote data|ts <bytes> <crc32>".
inline std::string ReadLine(uint32_t camera, bool remote, FileKind kind, const std::filesystem::path& file)
{
    EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file << " is missing";
    const std::string bytes = acqtest::ReadFile(file);
    char line[160];
    std::snprintf(line, sizeof(line), "0 %u %s %s %zu %08lx\n", camera, remote ? "remote" : "local",
                  kind == FileKind::Data ? "data" : "ts", bytes.size(),
                  crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    return line;
}

// The plugin's line of a camera file that the node would not open for it.
inline std::string UnavailableLine(uint32_t camera, bool remote, FileKind kind)
{
    return "0 " + std::to_string(camera) + (remote ? " remote " : " local ") +
           (kind == FileKind::Data ? "data" : "ts") + " unavailable\n";
}

// Both lines of a camera read from the scene directory `scene` (files camera.data.N and camera.ts.N).
inline std::string ReadLines(uint32_t camera, bool remote, const std::filesystem::path& scene)
{
    const std::string number = std::to_string(camera);
    return ReadLine(camera, remote, FileKind::Data, scene / ("camera.data." + number)) +
           ReadLine(camera, remote, FileKind::Timestamps, scene / ("camera.ts." + number));
}

// acqctl's output of a job of two cameras that ran to its end on nodes 1 .. `nodes`: the cluster in
// PROCESS, then IDLE with every node IDLE; the progress reaches 100 % (into a pipe acqctl writes figures
// alone changed at most once a second, so the shares between may not show; a quick node may be done
// before the cluster's first status: the nodes' logs tell that each one ran). A node that has finished
// its part is no error of the cluster.
inline void ExpectJobRanToItsEnd(const std::string& out, uint32_t nodes)
{
    EXPECT_TRUE(e2e::Has(out, "progress 100.0%")) << out;
    EXPECT_FALSE(e2e::Has(out, "state ERROR")) << out;
    const size_t processing = out.find("state PROCESS");
    const size_t idle = out.rfind("state IDLE");
    ASSERT_NE(processing, std::string::npos) << out;
    ASSERT_NE(idle, std::string::npos) << out;
    EXPECT_LT(processing, idle) << out;
    for (uint32_t node = 1; node <= nodes; ++node)
        EXPECT_NE(out.find("node " + std::to_string(node) + ": IDLE", idle), std::string::npos) << node << "\n" << out;
}

// A one-node cluster of `kCameras` emulated cameras whose local.cfg names the test plugin; the
// programs are started by the test.
class OneNodeProcessCluster : public e2e::ClusterTest
{
protected:
    static constexpr uint32_t kCameras = 2;

    // False when the test is skipped or has failed.
    // `plugin`: the local.cfg line that names the post-processing plugin.
    bool SetUpProcessCluster(const std::string& plugin = PluginSetting())
    {
        SetUpClusterWithAcqctl();
        if (IsSkipped() || HasFatalFailure())
            return false;
        m_Output = NewDirectory("output");
        m_Disk = OneNodeRecordingCluster(kCameras, "", plugin);
        return true;
    }

    std::filesystem::path m_Disk;    // the node's recording disk
    std::filesystem::path m_Output;  // the job's output path
};

}  // namespace processe2e
