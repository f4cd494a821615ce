// Exported files judged frame by frame by the readers users have: ffmpeg decodes every picture (in
// presentation order) and must do so without a word on its error output, ffprobe gives each frame's
// presentation time, and each picture is compared with the frame it must show.
//
// Threads: no state.
#pragma once

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Container/FfmpegTools.h"
#include "RecordedScene.h"
#include "TestPicture.h"
#include "TestSupport.h"

namespace exportjudge
{

namespace fs = std::filesystem;

// Pictures of one size in one of ffmpeg's raw pixel formats ("gray", "rgba", "yuv420p", ...), one
// string of bytes each.
struct Pictures
{
    std::string pixelFormat;
    uint32_t width = 0, height = 0;
    std::vector<std::string> frames;
};

// Bytes of one picture in the formats these tests meet.
inline size_t PictureBytes(const std::string& pixelFormat, uint32_t width, uint32_t height)
{
    const size_t pixels = size_t(width) * height;
    if (pixelFormat == "gray")
        return pixels;
    if (pixelFormat == "gray16le" || pixelFormat == "yuyv422" || pixelFormat == "uyvy422")
        return pixels * 2;
    if (pixelFormat == "rgb24")
        return pixels * 3;
    if (pixelFormat == "rgb48le")
        return pixels * 6;
    if (pixelFormat == "rgba")
        return pixels * 4;
    if (pixelFormat == "yuv422p")
        return pixels + 2 * (size_t((width + 1) / 2) * height);
    if (pixelFormat == "yuv420p" || pixelFormat == "yuvj420p" || pixelFormat == "nv12" || pixelFormat == "nv21")
        return pixels + 2 * (size_t((width + 1) / 2) * ((height + 1) / 2));
    if (pixelFormat == "rgba64le")
        return pixels * 8;
    if (pixelFormat == "yuv422p16le")
        return 2 * PictureBytes("yuv422p", width, height);
    if (pixelFormat == "yuv420p10le" || pixelFormat == "yuv420p16le")
        return 2 * PictureBytes("yuv420p", width, height);
    return 0;
}

// ffmpeg's pictures of the input (arguments before the output, e.g. {"-i", file}) in the pixel format
// and size given, scaled by ffmpeg's own scaler when the input has another size; every frame as
// decoded, none dropped or repeated.
// The options of an ffmpeg output of such pictures, before its name.
inline std::vector<std::string> RawOutputOptions(const std::string& pixelFormat, uint32_t width, uint32_t height)
{
    return {"-fps_mode", "passthrough", "-vf",      "scale=" + std::to_string(width) + ":" + std::to_string(height),
            "-f",        "rawvideo",    "-pix_fmt", pixelFormat};
}

// The pictures in the bytes of a raw output of ffmpeg (`source` names its input for a failure).
inline Pictures SplitPictures(const std::string& bytes, const std::string& pixelFormat, uint32_t width, uint32_t height,
                              const std::string& source)
{
    Pictures pictures{pixelFormat, width, height, {}};
    const size_t size = PictureBytes(pixelFormat, width, height);
    EXPECT_NE(size, 0u) << pixelFormat;
    EXPECT_EQ(size ? bytes.size() % size : 1, 0u) << source;
    for (size_t at = 0; size && at + size <= bytes.size(); at += size)
        pictures.frames.push_back(bytes.substr(at, size));
    return pictures;
}

inline Pictures Decode(const std::vector<std::string>& input, const std::string& pixelFormat, uint32_t width,
                       uint32_t height)
{
    std::vector<std::string> arguments{"ffmpeg", "-nostdin", "-v", "error"};
    arguments.insert(arguments.end(), input.begin(), input.end());
    const std::vector<std::string> output = RawOutputOptions(pixelFormat, width, height);
    arguments.insert(arguments.end(), output.begin(), output.end());
    arguments.push_back("-");
    const mp4test::ToolRun run = mp4test::RunTool(arguments);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "") << "ffmpeg had something to say about " << input.back();
    return SplitPictures(run.out, pixelFormat, width, height, input.back());
}

inline Pictures DecodeFile(const fs::path& file, const std::string& pixelFormat, uint32_t width, uint32_t height)
{
    return Decode({"-i", "file:" + file.string()}, pixelFormat, width, height);
}

// The pictures of each of the files as DecodeFile gives them, in the files' order, decoded by one ffmpeg
// run with an input and an output per file (a run per file costs more than the decoding on a busy
// machine); the directory `scratch` holds each file's pictures meanwhile.
inline std::vector<Pictures> DecodeFiles(const std::vector<fs::path>& files, const fs::path& scratch,
                                         const std::string& pixelFormat, uint32_t width, uint32_t height)
{
    std::vector<std::string> arguments{"ffmpeg", "-nostdin", "-v", "error", "-y"};
    for (const fs::path& file : files)
        arguments.insert(arguments.end(), {"-i", "file:" + file.string()});
    const std::vector<std::string> output = RawOutputOptions(pixelFormat, width, height);
    for (size_t i = 0; i < files.size(); ++i)
    {
        arguments.insert(arguments.end(), {"-map", std::to_string(i) + ":v"});
        arguments.insert(arguments.end(), output.begin(), output.end());
        arguments.push_back("file:" + (scratch / (std::to_string(i) + ".raw")).string());
    }
    std::vector<Pictures> pictures;
    if (files.empty())
        return pictures;
    const mp4test::ToolRun run = mp4test::RunTool(arguments);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "") << "ffmpeg had something to say about " << files.front() << " to " << files.back();
    for (size_t i = 0; i < files.size(); ++i)
        pictures.push_back(SplitPictures(acqtest::ReadFile(scratch / (std::to_string(i) + ".raw")), pixelFormat, width,
                                         height, files[i].string()));
    return pictures;
}

// Raw pictures converted by ffmpeg (as the outside encoder converts and scales the frames it is fed);
// `scratch` holds them meanwhile.
inline Pictures Convert(const Pictures& from, const fs::path& scratch, const std::string& pixelFormat, uint32_t width,
                        uint32_t height)
{
    std::string bytes;
    for (const std::string& frame : from.frames)
        bytes += frame;
    acqtest::WriteFile(scratch, bytes);
    return Decode({"-f", "rawvideo", "-pix_fmt", from.pixelFormat, "-s",
                   std::to_string(from.width) + "x" + std::to_string(from.height), "-i", "file:" + scratch.string()},
                  pixelFormat, width, height);
}

// `ffmpeg -v error -i F -f null -`: the file decodes from end to end without a complaint.
inline ::testing::AssertionResult DecodesSilently(const fs::path& file)
{
    const mp4test::ToolRun run =
        mp4test::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", "file:" + file.string(), "-f", "null", "-"});
    if (run.exitCode != 0 || !run.err.empty())
        return ::testing::AssertionFailure() << file << ": exit " << run.exitCode << ", " << run.err;
    return ::testing::AssertionSuccess();
}

// The file holds the recorded frames (in frame-number order) and shows frame k at the recorded time
// of frame k after the first one, to the file's time base: ffprobe's presentation time of each frame
// is the tick of that base nearest to the recorded time.
inline ::testing::AssertionResult ShowsAtRecordedTimes(const fs::path& file,
                                                       const std::vector<e2e::RecordedFrame>& frames,
                                                       uint64_t ticksPerSecond)
{
    const mp4test::ToolRun stream =
        mp4test::RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=time_base",
                          "-of", "csv=p=0", "file:" + file.string()});
    uint64_t numerator = 0, denominator = 0;
    if (stream.exitCode != 0 ||
        std::sscanf(stream.out.c_str(), "%" SCNu64 "/%" SCNu64, &numerator, &denominator) != 2 || numerator == 0 ||
        denominator == 0)
        return ::testing::AssertionFailure() << file << ": no time base: " << stream.out << stream.err;
    const mp4test::ToolRun run = mp4test::RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                   "frame=pts", "-of", "csv=p=0", "file:" + file.string()});
    if (run.exitCode != 0 || !run.err.empty())
        return ::testing::AssertionFailure() << file << ": " << run.err;
    // One line per frame; fields of the frame's side data may follow the time after a comma.
    std::vector<std::string> lines = mp4test::Lines(run.out);
    for (std::string& line : lines)
        line = line.substr(0, line.find(','));
    if (lines.size() != frames.size())
        return ::testing::AssertionFailure()
               << file << ": " << lines.size() << " frames, " << frames.size() << " recorded";
    std::string wrong;
    for (size_t k = 0; k < frames.size(); ++k)
    {
        // Recorded seconds over the time base, rounded to the nearest tick.
        const long double ticks = static_cast<long double>(frames[k].timestamp - frames[0].timestamp) * denominator /
                                  (static_cast<long double>(ticksPerSecond) * numerator);
        const std::string expected = std::to_string(std::llround(ticks));
        if (lines[k] != expected)
            wrong += " frame " + std::to_string(k) + " at " + lines[k] + " (recorded " + expected + ")";
    }
    if (!wrong.empty())
        return ::testing::AssertionFailure()
               << file << ", time base " << numerator << "/" << denominator << ":" << wrong;
    return ::testing::AssertionSuccess();
}

// ffprobe's presentation time of each frame of the file, in seconds, in presentation order.
inline std::vector<double> PresentationSeconds(const fs::path& file)
{
    const mp4test::ToolRun run = mp4test::RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                   "frame=pts_time", "-of", "csv=p=0", "file:" + file.string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<double> seconds;
    for (const std::string& line : mp4test::Lines(run.out))
        seconds.push_back(std::stod(line.substr(0, line.find(','))));
    return seconds;
}

// Frame k of the file is shown within half an interval of expected[k] (seconds after the first frame).
inline ::testing::AssertionResult ShowsNearTimes(const fs::path& file, const std::vector<double>& expected,
                                                 double intervalSeconds)
{
    const std::vector<double> shown = PresentationSeconds(file);
    if (shown.size() != expected.size() || shown.empty())
        return ::testing::AssertionFailure()
               << file << ": " << shown.size() << " frames, " << expected.size() << " expected";
    std::string wrong;
    for (size_t k = 0; k < shown.size(); ++k)
        if (std::fabs(shown[k] - shown[0] - expected[k]) >= intervalSeconds / 2)
            wrong += " frame " + std::to_string(k) + " at " + std::to_string(shown[k] - shown[0]) + " s (expected " +
                     std::to_string(expected[k]) + " s)";
    if (!wrong.empty())
        return ::testing::AssertionFailure() << file << ":" << wrong;
    return ::testing::AssertionSuccess();
}

// Picture k shows reference picture k: at least `minimumPsnr` dB from it (99 = equal), and closer to it
// than to the reference pictures before and after it (the emulator's overlays make each frame differ).
inline ::testing::AssertionResult ShowTheirFrames(const Pictures& pictures, const Pictures& references,
                                                  double minimumPsnr)
{
    if (pictures.pixelFormat != references.pixelFormat || pictures.width != references.width ||
        pictures.height != references.height)
        return ::testing::AssertionFailure()
               << "pictures " << pictures.pixelFormat << " " << pictures.width << "x" << pictures.height
               << ", references " << references.pixelFormat << " " << references.width << "x" << references.height;
    if (pictures.frames.size() != references.frames.size() || pictures.frames.empty())
        return ::testing::AssertionFailure()
               << pictures.frames.size() << " pictures, " << references.frames.size() << " references";
    const auto psnr = [&](size_t picture, size_t reference) {
        const std::string& a = pictures.frames[picture];
        const std::string& b = references.frames[reference];
        if (a.size() != b.size())
            return 0.0;
        return acqtest::Psnr(reinterpret_cast<const uint8_t*>(a.data()), reinterpret_cast<const uint8_t*>(b.data()),
                             a.size());
    };
    std::string wrong;
    double lowest = 99.0;
    for (size_t k = 0; k < pictures.frames.size(); ++k)
    {
        const double own = psnr(k, k);
        lowest = std::min(lowest, own);
        if (own < minimumPsnr)
            wrong += " picture " + std::to_string(k) + ": " + std::to_string(own) + " dB;";
        for (const size_t other : {k - 1, k + 1})
            if (other < references.frames.size() && references.frames[other] != references.frames[k] &&
                psnr(k, other) >= own)
                wrong += " picture " + std::to_string(k) + " is as close to frame " + std::to_string(other) + " (" +
                         std::to_string(psnr(k, other)) + " dB) as to its own (" + std::to_string(own) + " dB);";
    }
    if (!wrong.empty())
        return ::testing::AssertionFailure() << "at least " << minimumPsnr << " dB expected:" << wrong;
    return ::testing::AssertionSuccess() << "lowest " << lowest << " dB";
}

}  // namespace exportjudge
