// Streams encoded by ffmpeg as a camera's compression stream hands them over (4-byte length-prefixed
// NAL units, parameter sets out of band, decoding order with presentation times), and the timestamp
// records the camera keeps for them. Shared by the container tests and the playback tests.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "FfmpegTools.h"
#include "Mp4TestSupport.h"

namespace mp4test
{

struct EncodedStream
{
    bool hevc = false;
    std::string annexB;  // the same stream as an Annex B file
    ParameterSets sets;
    std::vector<Bytes> packets;  // decoding order
    std::vector<uint64_t> pts;   // milliseconds
    std::vector<bool> key;
};

struct EncoderSettings
{
    const char* name;
    bool hevc;
    std::vector<std::string> options;
};

inline void PrintTo(const EncoderSettings& settings, std::ostream* out)
{
    *out << settings.name;
}

// Runs ffmpeg with errors only on standard error; false with that text.
inline bool RunFfmpeg(std::vector<std::string> arguments, std::string* error)
{
    arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"});
    const ToolRun run = RunTool(arguments);
    if (run.exitCode != 0)
        *error += run.err + "\n";
    return run.exitCode == 0;
}

// Encodes `frames` frames of ffmpeg's testsrc2 at 25 frames per second into Matroska, which keeps
// the encoder's packets with their presentation times, and splits it into the stream's parts.
inline bool EncodeStream(const EncoderSettings& settings, int frames, const char* size,
                         const std::filesystem::path& dir, EncodedStream* stream, std::string* error)
{
    stream->hevc = settings.hevc;
    const std::string mkv = (dir / (std::string(settings.name) + ".mkv")).string();
    std::vector<std::string> encode = {"-f",        "lavfi",
                                       "-i",        std::string("testsrc2=size=") + size + ":rate=25",
                                       "-frames:v", std::to_string(frames),
                                       "-threads",  "1"};
    encode.insert(encode.end(), settings.options.begin(), settings.options.end());
    encode.push_back(mkv);
    if (!RunFfmpeg(encode, error))
        return false;

    stream->annexB = (dir / (std::string(settings.name) + (settings.hevc ? ".hevc" : ".h264"))).string();
    if (!RunFfmpeg({"-i", mkv, "-map", "0:v", "-c", "copy", "-bsf:v",
                    settings.hevc ? "hevc_mp4toannexb" : "h264_mp4toannexb", "-f", settings.hevc ? "hevc" : "h264",
                    stream->annexB},
                   error))
        return false;
    stream->sets = FindParameterSets(ReadBytes(stream->annexB), settings.hevc);

    const std::string payloads = (dir / (std::string(settings.name) + ".packets")).string();
    if (!RunFfmpeg({"-i", mkv, "-map", "0:v", "-c", "copy", "-f", "data", payloads}, error))
        return false;
    const Bytes all = ReadBytes(payloads);
    const ToolRun probe = RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "packet=pts,size,flags", "-of", "compact=p=0", mkv});
    if (probe.exitCode != 0)
    {
        *error += probe.err;
        return false;
    }
    size_t at = 0;
    for (auto& packet : CompactRecords(probe.out))
    {
        const size_t bytes = std::stoul(packet["size"]);
        if (at + bytes > all.size())
        {
            *error += "packet sizes exceed the packet data";
            return false;
        }
        stream->packets.emplace_back(all.begin() + at, all.begin() + at + bytes);
        stream->pts.push_back(std::stoull(packet["pts"]));
        stream->key.push_back(packet["flags"].find('K') != std::string::npos);
        at += bytes;
    }
    if (at != all.size())
    {
        *error += "packet data left over";
        return false;
    }
    return true;
}

// The camera's records of a stream: arrival (decoding) order with the data offsets, the encoder's
// times from `firstTimestamp` on, the camera's reorder of each batch of capacity records.
inline std::vector<DATA_TS> CameraRecordsOf(const EncodedStream& stream, size_t capacity, uint64_t firstTimestamp)
{
    std::vector<DATA_TS> arrivals;
    uint64_t offset = 0;
    for (size_t k = 0; k < stream.packets.size(); ++k)
    {
        DATA_TS record{};
        record.Timestamp = firstTimestamp + stream.pts[k];
        record.SetFrames(1);
        record.SetDataOffset(offset);
        record.FrameBytes = uint32_t(stream.packets[k].size());
        offset += stream.packets[k].size();
        arrivals.push_back(record);
    }
    return CameraReorder(arrivals, capacity);
}

}  // namespace mp4test
