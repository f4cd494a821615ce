// The media commands end to end on a one-node cluster whose emulated cameras may record compressed
// (the camera stream plugin libstream_ref) and whose MP4 files ffprobe and ffmpeg judge.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "FfmpegTools.h"
#include "MediaCommandsEndToEnd.h"
#include "Mp4TestSupport.h"

namespace storagetest
{

class CompressedMediaEndToEnd : public MediaCommandsEndToEnd
{
protected:
    // One camera of the image format; skipped (false) without ffmpeg and ffprobe or the stream plugin
    // when `compressed`.
    bool SetUpCompressedCluster(bool compressed, const std::string& imageFormat)
    {
        const char* missing = !compressed ? nullptr
                              : !mp4test::ToolAvailable("ffmpeg") || !mp4test::ToolAvailable("ffprobe")
                                  ? "ffmpeg and ffprobe judge the MP4 files; scripts/deps.sh installs them"
                              : !fs::exists(acqtest::OutputDir() / "libstream_ref.so")
                                  ? "the camera stream plugin libstream_ref is not built"
                                  : nullptr;
        if (missing)
        {
            [missing] { GTEST_SKIP() << missing; }();
            return false;
        }
        SetUpMediaCluster(1, "CameraStreamPluginName = \"stream_ref\"\n", imageFormat);
        return !IsSkipped() && !HasFatalFailure();
    }
    // An MP4 file as a finished recording leaves it: the index last, `frames` pictures of the codec
    // as ffprobe counts and reads them.
    static void ExpectWholeMp4(const fs::path& file, const char* codec, uint64_t frames)
    {
        const mp4test::Bytes bytes = mp4test::ReadBytes(file);
        const mp4test::Box tree = mp4test::ParseTree(bytes.data(), bytes.size());
        ASSERT_FALSE(tree.children.empty());
        EXPECT_EQ(tree.children.back().type, "moov") << "nothing after the index";
        const mp4test::ToolRun probe =
            mp4test::RunTool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                              "stream=codec_name,nb_frames,nb_read_frames", "-of", "compact=p=0", file.string()});
        ASSERT_EQ(probe.exitCode, 0) << probe.err;
        const auto streams = mp4test::CompactRecords(probe.out);
        ASSERT_EQ(streams.size(), 1u) << probe.out;
        EXPECT_EQ(streams[0].at("codec_name"), codec) << probe.out;
        EXPECT_EQ(streams[0].at("nb_frames"), std::to_string(frames)) << probe.out;
        EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(frames)) << probe.out;
    }
};

}  // namespace storagetest
