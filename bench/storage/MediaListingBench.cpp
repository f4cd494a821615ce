// What the media list costs when the first frame of each H.264 recording is checked for decoding: 50
// recordings (ffmpeg's H.264 of 20 frames, groups of 10) of 50 camera settings, so 50 distinct parameter
// sets (widths 64 to 848), each a scene of its own, listed by the node's media list (the consistency
// check of each scene opens each device's reader, as a client's listing does), in this process with
// the node's storage and its camera stream plugin. Measured:
// - the first listing after the decode check was installed: it decodes each recording's first frame;
// - the second listing right after it: each recording is found as its data file left it;
// - the baseline, the same work done without what is measured: the same listing without the decode
//   check, and the same 50 first frames read from their files (direct reads, as the check reads them)
//   and decoded directly through the check with the same sets.
// Subject and baseline alternate in pairs (the order flipped each pair); printed are the medians and
// the median per-pair ratios first / (listing + decodes) and second / listing, with the decodes each
// listing made and the load before and after.
//
//   media_listing_bench [pairs]   pairs (default 5); the figures on standard output, the node's log on
//                                 standard error
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CompressedRecordingSupport.h"
#include "Node/Globals.h"
#include "Node/Storage/DeviceMetadataFile.h"
#include "PixelFormat.h"
#include "bench/BenchFigures.h"

namespace
{

using namespace playbacktest;

constexpr int kRecordings = 50;
constexpr int kFramesEach = 20;
constexpr uint32_t kHeight = 48;

FILE* g_figures = stdout;
std::atomic<int> g_decodes{0};

STORAGE_DECODE CountedDecode(const IMAGE_FORMAT* format, const COMPRESSION_CODEC_INFO* sets, FRAME_DESC* frame,
                             uint32_t number, char* why, size_t whySize)
{
    ++g_decodes;
    return PlaybackCamera::FirstFrameDecodes(format, sets, frame, number, why, whySize);
}

double Seconds(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A recording's reader, kept open, with the sets and format of its first frame: the direct decode.
struct FirstFrame
{
    std::unique_ptr<StorageRead> reader = std::make_unique<StorageRead>();
    IMAGE_FORMAT format{};
    COMPRESSION_CODEC_INFO sets{};
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 20);
};

class MediaListingBench : public CompressedRecording
{
public:
    void TestBody() override {}
    void Finish()
    {
        m_FirstFrames.clear();
        TearDown();
    }

    bool Run(int pairs)
    {
        SetUp();
        if (HasFatalFailure())
            return false;
        g_pStatus->SetState(IDLE);  // the media list is refused while the node is busy
        if (!WriteRecordings())
            return false;
        // What a file gives is kept only once it has been left alone a while.
        std::this_thread::sleep_for(std::chrono::seconds(StorageRead::DecodeResultSettledSeconds + 1));
        std::fprintf(
            g_figures,
            "%d H.264 recordings of %d frames, %d distinct parameter sets (64..%u x %u); %d alternated pairs\n",
            kRecordings, kFramesEach, kRecordings, 64 + 16 * (kRecordings - 1), kHeight, pairs);
        const double loadBefore = bench::Load();
        std::vector<double> first, second, listing, decodes, firstRatio, secondRatio;
        int firstDecodes = -1, secondDecodes = -1;
        for (int pair = 0; pair < pairs; ++pair)
        {
            double f = 0, s = 0, l = 0, d = 0;
            const auto subject = [&] {
                StorageRead::SetDecodeCheck(CountedDecode);  // forgets what an earlier check found
                g_decodes = 0;
                f = Seconds([&] { List(); });
                firstDecodes = g_decodes.exchange(0);
                s = Seconds([&] { List(); });
                secondDecodes = g_decodes.exchange(0);
            };
            const auto baseline = [&] {
                StorageRead::SetDecodeCheck(nullptr);
                l = Seconds([&] { List(); });
                d = Seconds([&] { DecodeDirectly(); });
            };
            if (pair % 2 == 0)
            {
                subject();
                baseline();
            }
            else
            {
                baseline();
                subject();
            }
            first.push_back(f);
            second.push_back(s);
            listing.push_back(l);
            decodes.push_back(d);
            firstRatio.push_back(f / (l + d));
            secondRatio.push_back(s / l);
        }
        StorageRead::SetDecodeCheck(PlaybackCamera::FirstFrameDecodes);
        const auto range = [](const std::vector<double>& values) {
            return std::make_pair(*std::min_element(values.begin(), values.end()),
                                  *std::max_element(values.begin(), values.end()));
        };
        std::fprintf(
            g_figures,
            "first listing  %8.1f ms (%d decodes)   baseline: listing without the check %.1f ms + the %d first frames read and decoded directly %.1f ms\n",
            bench::Median(first) * 1e3, firstDecodes, bench::Median(listing) * 1e3, kRecordings,
            bench::Median(decodes) * 1e3);
        std::fprintf(g_figures, "second listing %8.1f ms (%d decodes)   baseline: listing without the check %.1f ms\n",
                     bench::Median(second) * 1e3, secondDecodes, bench::Median(listing) * 1e3);
        std::fprintf(g_figures,
                     "first / (listing + decodes) %.2f (pairs %.2f-%.2f); second / listing %.2f (pairs %.2f-%.2f); "
                     "second / first %.3f\n",
                     bench::Median(firstRatio), range(firstRatio).first, range(firstRatio).second,
                     bench::Median(secondRatio), range(secondRatio).first, range(secondRatio).second,
                     bench::Median(second) / bench::Median(first));
        std::fprintf(g_figures, "load before %.2f, after %.2f\n", loadBefore, bench::Load());
        return firstDecodes == kRecordings && secondDecodes == 0;
    }

private:
    bool WriteRecordings()
    {
        const EncoderSettings h264{"h264",
                                   false,
                                   {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "2", "-g", "10", "-keyint_min",
                                    "10", "-sc_threshold", "0"}};
        for (int i = 0; i < kRecordings; ++i)
        {
            const uint32_t width = 64 + 16 * static_cast<uint32_t>(i);
            const std::string size = std::to_string(width) + "x" + std::to_string(kHeight);
            EncodedStream stream;
            std::string error;
            if (!EncodeStream(h264, kFramesEach, size.c_str(), m_Tools.path(), &stream, &error))
            {
                std::fprintf(g_figures, "ffmpeg failed: %s\n", error.c_str());
                return false;
            }
            if (!CreateRecording(1000 + 3 * static_cast<uint32_t>(i)))
                return false;
            const IMAGE_FORMAT format =
                RecordedFormat(PIXEL_FORMAT_YUV420P, 8, 12, COMPRESSION_TYPE_H264, 10, width, kHeight, 25.0f);
            WriteCompressedCamera(0, format, stream.packets, CameraRecordsOf(stream, 20, kFirstTs), &stream.sets);
            if (HasFatalFailure() || !ReadFirstFrame())
                return false;
        }
        return true;
    }

    // The scene's first frame and sets as its reader finds them (no decode check installed yet).
    bool ReadFirstFrame()
    {
        const MEDIA_ID id{MEDIA_LOCATION__RECORDING_STORAGE, m_Media, m_Recording, m_Scene};
        ClusterTopology* held = nullptr;
        if (!g_Storage.Media_GetInfo(&id, nullptr, nullptr, &held))
            return false;
        const std::unique_ptr<ClusterTopology> topology(held);
        StorageRead::SetDecodeCheck(nullptr);
        Buffer meta;
        FirstFrame first;
        if (!first.reader->OpenMedia(&id, topology.get(), CAPTURE_DEVICE_TYPE__CAMERA, 1, &meta, true) ||
            !first.reader->OpenDataAndTSFiles(true) || !first.reader->GetParameterSets(&first.sets))
            return false;
        std::memcpy(&first.format, meta.data + DeviceMetadataFile::HeaderSize, sizeof(first.format));
        m_FirstFrames.push_back(std::move(first));
        return true;
    }

    void List()
    {
        uint8_t* body = nullptr;
        uint32_t size = 0;
        if (!g_Storage.Media_GetList(MEDIA_LOCATION__RECORDING_STORAGE, &body, &size))
            std::fprintf(g_figures, "the media list failed\n");
        std::free(body);
    }

    void DecodeDirectly()
    {
        for (FirstFrame& first : m_FirstFrames)
        {
            FRAME_DESC frame;
            frame.data = first.buffer.data();
            frame.framesInBuffer = 1;
            frame.paddedFrameSize = static_cast<uint32_t>(first.buffer.size());
            if (first.reader->RequestRange(0, kAll, 0, false, false, false) != 1 ||
                first.reader->ReadNextFrame(&frame, 0, nullptr, nullptr, nullptr) != 1 ||
                !first.reader->WaitTillFrameReady(0) || frame.frameNumber != 0)
            {
                std::fprintf(g_figures, "a first frame could not be read\n");
                continue;
            }
            char why[96];
            if (PlaybackCamera::FirstFrameDecodes(&first.format, &first.sets, &frame, 1, why, sizeof(why)) !=
                STORAGE_DECODE__DECODES)
                std::fprintf(g_figures, "a first frame did not decode: %s\n", why);
        }
    }

    std::vector<FirstFrame> m_FirstFrames;
};

}  // namespace

int main(int argc, char** argv)
{
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // Standard output carries the figures only; the node's log lines (also in its log file) go to
    // standard error.
    const int figures = dup(STDOUT_FILENO);
    if (figures >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0)
        g_figures = fdopen(figures, "w");
    if (!g_figures)
        g_figures = stderr;
    MediaListingBench bench;
    const bool ok = bench.Run(pairs);
    std::fprintf(g_figures, "%s\n",
                 ok ? "every first listing decoded each recording once, every second none"
                    : "the run did not do what it measures (see above)");
    bench.Finish();
    return ok ? 0 : 1;
}
