// The real encoder in the export tests: whether the build's link to it and ffprobe are there, and
// ffprobe's view of an exported file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Container/FfmpegTools.h"
#include "TestSupport.h"

namespace encodertest
{
// <program directory>/ffmpeg (linked by the build), ffprobe, and no ACQ_FFMPEG naming another encoder.
inline ::testing::AssertionResult RealEncoderInstalled()
{
    const std::filesystem::path link = acqtest::OutputDir() / "ffmpeg";
    if (!std::filesystem::exists(link))
        return ::testing::AssertionFailure()
               << "the build links " << link << " to the system's ffmpeg (scripts/deps.sh)";
    if (!mp4test::ToolAvailable("ffprobe"))
        return ::testing::AssertionFailure() << "ffprobe judges the files; scripts/deps.sh installs it";
    if (std::getenv("ACQ_FFMPEG"))
        return ::testing::AssertionFailure() << "ACQ_FFMPEG names another encoder";
    return ::testing::AssertionSuccess();
}

// The start of ffprobe's view of a video stream of this codec and size.
inline std::string Shape(const char* codec, uint32_t width, uint32_t height)
{
    return "codec_name=" + std::string(codec) + "|width=" + std::to_string(width) + "|height=" + std::to_string(height);
}

// ffprobe's view of the first video stream: "codec_name=...|width=...|height=...|pix_fmt=...|
// nb_read_frames=...", or "failed: " and its message.
inline std::string ProbeVideo(const std::filesystem::path& file)
{
    const mp4test::ToolRun run = mp4test::RunTool(
        {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,pix_fmt,nb_read_frames", "-of", "compact=p=0", "file:" + file.string()});
    return run.exitCode == 0 ? run.out : "failed: " + run.err;
}

// The "encoder" tag of the file: the outside encoder's muxer names itself, the node's container does not.
inline std::string EncoderTag(const std::filesystem::path& file)
{
    const mp4test::ToolRun run = mp4test::RunTool(
        {"ffprobe", "-v", "error", "-show_entries", "format_tags=encoder", "-of", "csv=p=0", "file:" + file.string()});
    const std::vector<std::string> lines = mp4test::Lines(run.out);
    return lines.empty() ? std::string() : lines.front();
}
}  // namespace encodertest
