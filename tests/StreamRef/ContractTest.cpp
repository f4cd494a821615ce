// The stream-plugin contract as the node relies on it: exports, the bytes Init writes, refusals,
// copies of the caller's blocks, short inputs, parameter changes and the test hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>

#include "PixelFormat.h"
#include "StreamRefTestSupport.h"

namespace
{

using namespace streamtest;
using Bytes = std::vector<uint8_t>;

// A fatal failure in SetUp keeps the test body from running, so the tests can use the plugin's
// functions without checking that it loaded.
class StreamContract : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(plugin.Load()) << plugin.library.Error(); }
    StreamLibrary plugin;
};

// And libnuma's placement call, which keeps libx265's threads on the node's processors.
TEST_F(StreamContract, ExportsOnlyTheEntryPointsTheTestHookAndThePlacementCall)
{
    // The sets are compared for equality, so an additional exported symbol fails the test just as
    // a missing one does.
    EXPECT_EQ(acqtest::DefinedDynamicSymbols(ACQ_NM_PROGRAM, plugin.library.Path()),
              (std::set<std::string>{"CreateStreamer", "DestroyStreamer", "CreateStream", "CheckParameters",
                                     "RefStream_SetTestHooks", "numa_run_on_node_mask"}));
}

TEST_F(StreamContract, ReportsTheGpuCountOfTheHooks)
{
    EXPECT_EQ(plugin.gpuCount, 0u);
    REF_STREAM_TEST_HOOKS hooks = NoHooks();
    hooks.GPUCount = 2;
    ASSERT_TRUE(plugin.SetHooks(hooks));
    // The hooks act on a later createStreamer call; plugin.gpuCount keeps the value read earlier,
    // so the test asks for a new info block. The caller owns that block and releases it with free.
    void* info = nullptr;
    ASSERT_TRUE(plugin.createStreamer(acqtest::HarnessLog::Function(), &info));
    EXPECT_EQ(static_cast<STREAMER_INFO*>(info)->GPUCount, 2u);
    std::free(info);
    // A Size other than that of the hook structure makes the call fail, even though the other
    // fields are unchanged.
    hooks.Size = 4;
    EXPECT_FALSE(plugin.SetHooks(hooks));
}

// One row of the Init test: the request first, then what Init must leave in the three bytes it may
// rewrite.
struct InitCase
{
    const char* name;
    uint32_t pixelFormat;
    uint8_t type;
    uint8_t qualityClass;
    bool preview;
    // Signed, so that -1 can stand apart from the values a byte can hold; the test then compares
    // with the value from before Init.
    int keyFramePeriod;  // expected byte 25; -1 = untouched
    int colour;          // expected byte 26; -1 = untouched
    int depth;           // expected byte 27; -1 = untouched
};

TEST_F(StreamContract, InitWritesTheCompressionSummary)
{
    const InitCase cases[] = {
        {"JPEG Mono", PIXEL_FORMAT_MONO, STREAM_OUTPUT_JPEG, 4, false, 1, 0, 8},
        {"JPEG Bayer class 4", PIXEL_FORMAT_BAYER_RG, STREAM_OUTPUT_JPEG, 4, false, 1, 1, 8},
        {"H.264 Mono", PIXEL_FORMAT_MONO, STREAM_OUTPUT_H264, 1, false, 10, 0, 8},
        {"H.265 Bayer", PIXEL_FORMAT_BAYER_RG, STREAM_OUTPUT_H265, 1, false, 10, 1, 8},
        {"uncompressed", PIXEL_FORMAT_MONO, STREAM_OUTPUT_UNCOMPRESSED, 7, false, -1, -1, -1},
        {"JPEG preview", PIXEL_FORMAT_BAYER_RG, STREAM_OUTPUT_JPEG, 4, true, -1, -1, -1},
    };
    for (const InitCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const IMAGE_FORMAT format = MakeFormat(c.pixelFormat, 8, 8, 64, 48);
        CAMERA_STREAM_PARAMETERS params = MakeParams(format, 1, c.type);
        params.Compression.QualityClass = c.qualityClass;
        // No row expects depth 3, so a byte 27 that Init rewrote can be told from one it left
        // alone.
        params.Compression.Option = 3;
        if (c.preview)
        {
            params.CompressionStream = 0;
            params.PreviewStream = 1;
            // Distinct values from 0xA1 to 0xB7 make a write to any of these client bytes visible.
            // Byte 0 keeps what MakeParams chose, and byte 3 is then set to the bit count the
            // plugin accepts.
            for (unsigned i = 1; i < 24; ++i)
                params.ClientBytes[i] = static_cast<uint8_t>(0xA0 + i);
            params.ClientBytes[3] = STREAM_CLIENT_OUTPUT_BITS;
        }
        CAMERA_STREAM_PARAMETERS before;
        // Copied as raw bytes because the checks below use memcmp, and a plain assignment need not
        // carry padding bytes over.
        std::memcpy(&before, &params, sizeof(params));
        ThreadedStream stream(plugin, format, params);
        ASSERT_TRUE(stream.initialized) << acqtest::HarnessLog::Dump();
        const CAMERA_STREAM_PARAMETERS& after = stream.params;
        EXPECT_EQ(after.Compression.KeyFramePeriod,
                  c.keyFramePeriod < 0 ? before.Compression.KeyFramePeriod : c.keyFramePeriod);
        // Init reuses the request fields for its answer: the quality class byte returns the colour
        // flag and the option byte returns the depth. For JPEG Mono, class 4 becomes 0 and option
        // 3 becomes 8.
        EXPECT_EQ(after.Compression.QualityClass, c.colour < 0 ? before.Compression.QualityClass : c.colour);
        EXPECT_EQ(after.Compression.Option, c.depth < 0 ? before.Compression.Option : c.depth);
        if (c.preview)
        {
            EXPECT_EQ(std::memcmp(after.ClientBytes, before.ClientBytes, 24), 0);
        }
        const bool video = c.type == STREAM_OUTPUT_H264 || c.type == STREAM_OUTPUT_H265;
        // Both video codecs deliver a sequence parameter set, but only H.265 has a video parameter
        // set as well. The same two outputs are the ones that run on the stream's own threads.
        EXPECT_EQ(after.CodecInfo.SPSLength != 0, video);
        EXPECT_EQ(after.CodecInfo.VPSLength != 0, c.type == STREAM_OUTPUT_H265);
        EXPECT_EQ(stream.selfThreaded, video);
        // Everything outside bytes 25-27 and the codec information passes through.
        EXPECT_EQ(std::memcmp(&after, &before, 25), 0);
        // Resumes after the three rewritten bytes and covers offsets 28 to 49, which is 22 bytes.
        EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&after) + 28,
                              reinterpret_cast<const uint8_t*>(&before) + 28, 50 - 28),
                  0);
        EXPECT_EQ(std::memcmp(&after.DebayerQuality, &before.DebayerQuality, 20), 0);
    }
}

// The change is applied to parameters that MakeParams built for the row's format. An empty change
// means that the format itself is the reason for the refusal.
struct RefusalCase
{
    const char* name;
    IMAGE_FORMAT format;
    std::function<void(CAMERA_STREAM_PARAMETERS*)> change;
};

// Each row must be refused by the plugin's check and by Init. Rows with the running stream's
// format must also be refused as a parameter change on that stream.
TEST_F(StreamContract, RefusesWhatItCannotDo)
{
    const IMAGE_FORMAT mono = MakeFormat(PIXEL_FORMAT_MONO, 8, 8, 64, 48);
    // The first region ends at 40 + 32 = 72, past the width of 64. In the second, 0xFFFFFFF0 + 32
    // wraps to 16 in 32 bits, so a bounds check on the wrapped sum would let it through. In the
    // row where the scales differ, the width keeps scale 1 while 48 / 12 gives 4.
    const RefusalCase cases[] = {
        {"region outside the frame", mono, [](auto* p) { SetRegion(p, 40, 0, 32, 48, 1); }},
        {"region below the frame", mono, [](auto* p) { SetRegion(p, 0, 0xFFFFFFF0u, 64, 32, 1); }},
        {"empty region", mono, [](auto* p) { SetRegion(p, 0, 0, 0, 48, 1); }},
        {"small region at a large scale", mono,
         [](auto* p) {
             // Whole division of 8 by any scale above 8 gives 0, hence the empty output.
             SetRegion(p, 0, 0, 8, 8, 1);
             p->OutputWidth = p->OutputHeight = 0;
         }},
        {"scale 17", mono, [](auto* p) { SetRegion(p, 0, 0, 34, 34, 17); }},
        {"scales differ", mono, [](auto* p) { p->OutputHeight = 12; }},
        {"output wider than the region", mono, [](auto* p) { p->OutputWidth = 128; }},
        {"no whole scale (64 x 48 to 19 x 14)", mono,
         [](auto* p) {
             // 64 / 19 is about 3.37 and 48 / 14 about 3.43. Scale 3 would give 21 x 16 and scale
             // 4 would give 16 x 12, so neither fits.
             p->OutputWidth = 19;
             p->OutputHeight = 14;
         }},
        {"unsupported pixel format", MakeFormat(PIXEL_FORMAT_YUV411P, 8, 12, 64, 48), [](auto*) {}},
        {"packed YUV411 of a width not a multiple of 4", MakeFormat(PIXEL_FORMAT_YUV411_R, 8, 12, 62, 48),
         [](auto*) {}},
        {"9-bit samples", MakeFormat(PIXEL_FORMAT_MONO, 9, 9, 64, 48), [](auto*) {}},
        {"packed YUV422 of an odd width", MakeFormat(PIXEL_FORMAT_YUV422_R, 8, 16, 63, 48), [](auto*) {}},
        {"odd H.264 size", mono,
         [](auto* p) {
             // The region lies inside the frame at scale 1, which leaves the odd size as the
             // reason for the refusal.
             SetRegion(p, 0, 0, 63, 47, 1);
             p->Compression.Type = STREAM_OUTPUT_H264;
         }},
        {"LZW output", mono, [](auto* p) { p->Compression.Type = 2; }},
        {"H.264 input to JPEG", MakeFormat(PIXEL_FORMAT_MONO, 8, 8, 64, 48, STREAM_OUTPUT_H264),
         [](auto* p) { p->Compression.Type = STREAM_OUTPUT_JPEG; }},
        {"gain not a number", mono, [](auto* p) { p->RedGain = std::nanf(""); }},
        {"negative gain", mono, [](auto* p) { p->BlueGain = -1.0f; }},
    };
    const CAMERA_STREAM_PARAMETERS good = MakeParams(mono);
    // Started before the loop and kept through it, so that refused changes meet a stream that is
    // already working.
    SyncStream running(plugin, mono, good);
    ASSERT_TRUE(running.initialized);
    for (const RefusalCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CAMERA_STREAM_PARAMETERS params = MakeParams(c.format);
        c.change(&params);
        EXPECT_FALSE(plugin.Check(c.format, params));
        SyncStream stream(plugin, c.format, params);
        EXPECT_FALSE(stream.initialized);
        // A negative output size is how a stream that failed Init answers.
        EXPECT_LT(stream.stream->GetOutputSize(), 0);
        // A parameter change cannot bring a new format, so rows with a different one would not
        // test the running stream fairly.
        if (std::memcmp(&c.format, &mono, sizeof(mono)) == 0)
        {
            EXPECT_LT(running.stream->CheckParameters(&params), 0);
            EXPECT_FALSE(running.stream->SetParameters(&params));
        }
    }
    // The refusals left the running stream as it was.
    Bytes output;
    // A uniform frame at scale 1 must come out byte for byte, which shows that neither the region
    // nor the scale nor the output type was changed.
    EXPECT_TRUE(running.Run(Bytes(64 * 48, 9), &output));
    EXPECT_EQ(output, Bytes(64 * 48, 9));
}

// Colour of every depth a camera records is accepted as 8-bit colour is: the picture (RGBX, or planar
// YUV at the output size), and RGBA of 16-bit words where an uncompressed output asks for its depth.
TEST_F(StreamContract, DeepColourIsAcceptedAsEightBitColourIs)
{
    const struct
    {
        const char* name;
        IMAGE_FORMAT format;
        // RGBX takes 4 bytes per pixel, 12288 in all, and 4:2:0 takes one and a half, 4608. YUV411
        // is expected as RGBX, unlike the planar rows.
        int picture;  // bytes of the 64 x 48 picture
    } cases[] = {
        {"10-bit RGB, packed", MakeFormat(PIXEL_FORMAT_RGB, 10, 30, 64, 48), 64 * 48 * 4},
        {"12-bit BRG in words", MakeFormat(PIXEL_FORMAT_BGR, 12, 48, 64, 48), 64 * 48 * 4},
        {"10-bit RGB in 32-bit words", MakeFormat(PIXEL_FORMAT_RGB, 10, 32, 64, 48), 64 * 48 * 4},
        {"16-bit RGBX", MakeFormat(PIXEL_FORMAT_RGBX, 16, 64, 64, 48), 64 * 48 * 4},
        {"12-bit YUV420P, packed", MakeFormat(PIXEL_FORMAT_YUV420P, 12, 18, 64, 48), 64 * 48 * 3 / 2},
        {"10-bit YUV422_R, packed", MakeFormat(PIXEL_FORMAT_YUV422_R, 10, 20, 64, 48), 64 * 48 * 2},
        {"NV21", MakeFormat(PIXEL_FORMAT_NV21, 8, 12, 64, 48), 64 * 48 * 3 / 2},
        {"12-bit YUV444, packed", MakeFormat(PIXEL_FORMAT_YUV444, 12, 36, 64, 48), 64 * 48 * 3},
        {"YUV411", MakeFormat(PIXEL_FORMAT_YUV411, 8, 12, 64, 48), 64 * 48 * 4},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CAMERA_STREAM_PARAMETERS params = MakeParams(c.format);
        EXPECT_TRUE(plugin.Check(c.format, params));
        SyncStream picture(plugin, c.format, params);
        ASSERT_TRUE(picture.initialized) << acqtest::HarnessLog::Dump();
        EXPECT_EQ(picture.outputSize, c.picture);
        // Asks for output at the depth of the source; the first stream ran with the option
        // MakeParams set.
        params.Compression.Option = static_cast<uint8_t>(c.format.Bits);
        SyncStream words(plugin, c.format, params);
        ASSERT_TRUE(words.initialized) << acqtest::HarnessLog::Dump();
        // Four 16-bit words per pixel give 24576 bytes. An 8-bit source gains nothing from the
        // request: NV21 stays at 4608.
        EXPECT_EQ(words.outputSize, c.format.Bits > 8 ? 64 * 48 * 8 : c.picture);
    }
}

// A preview or playback stream's client bytes name the output in byte 0 and its bits per sample in
// byte 3. Their first four bytes are the frame packets' format word, whose low byte a client reads:
// no output is named 1, the end of a playback request.
TEST_F(StreamContract, PreviewClientBytesNameTheOutputAndItsEightBits)
{
    const IMAGE_FORMAT mono = MakeFormat(PIXEL_FORMAT_MONO, 8, 8, 64, 48);
    const struct
    {
        const char* name;
        Bytes bytes;          // the first client bytes; the rest stay 0
        // Doubles as the expected verdict: a text means refusal with that reason in the log, null
        // means the stream must start and run.
        const char* refusal;  // in the plugin's log line; null when accepted
    } cases[] = {
        {"all zero", {}, "the client bytes name no output"},
        {"bits without an output", {0, 0, 0, 8}, "the client bytes name no output"},
        {"the end packet's word", {1, 0, 0, 0}, "client byte 0 is 1"},
        {"byte 0 of 1 with its bits", {1, 0, 0, 8}, "client byte 0 is 1"},
        {"an output no one knows", {6, 0, 0, 8}, "client byte 0 names no output"},
        {"picture, 16 bits", {2, 0, 0, 16}, "client byte 3 (bits per output sample) is neither 8 nor 0"},
        {"picture, bits 1", {2, 0, 0, 1}, "client byte 3 (bits per output sample) is neither 8 nor 0"},
        {"picture", {2, 0, 0, 8}, nullptr},
        {"picture, bits left 0", {2}, nullptr},
        {"colour picture as the node's decoder asks", {2, 0, 1, 8}, nullptr},
        {"JPEG 4:2:0", {3, 0, 1, 8}, nullptr},
        {"JPEG from a client that leaves byte 3 0", {3, 0, 0, 0}, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CAMERA_STREAM_PARAMETERS params = MakeParams(mono);
        params.CompressionStream = 0;
        params.PreviewStream = 1;
        // Cleared first so that a short list leaves zeros behind it: {2} names the picture and has
        // 0 in byte 3.
        std::memset(params.ClientBytes, 0, sizeof(params.ClientBytes));
        std::copy(c.bytes.begin(), c.bytes.end(), params.ClientBytes);
        // Without this, a message left by an earlier row could satisfy the search for the refusal
        // text.
        acqtest::HarnessLog::Clear();
        EXPECT_EQ(plugin.Check(mono, params), c.refusal == nullptr);
        SyncStream stream(plugin, mono, params);
        EXPECT_EQ(stream.initialized, c.refusal == nullptr);
        if (c.refusal)
        {
            EXPECT_TRUE(acqtest::HarnessLog::Contains(c.refusal)) << acqtest::HarnessLog::Dump();
            continue;
        }
        // What byte 0 names comes out: the picture itself, or a JPEG picture.
        Bytes output;
        ASSERT_TRUE(stream.Run(Bytes(64 * 48, 9), &output));
        // Reading byte 0 of the list is valid here because the row with an empty list is a refusal
        // and has already left through continue. A JPEG picture starts with the bytes FF D8.
        if (c.bytes[0] == STREAM_OUTPUT_JPEG)
        {
            ASSERT_GT(output.size(), 2u);
            EXPECT_EQ(output[0], 0xFF);
            EXPECT_EQ(output[1], 0xD8);
        }
        else
            EXPECT_EQ(output, Bytes(64 * 48, 9));
    }
}

TEST_F(StreamContract, ShortInputFailsWithoutReadingPastIt)
{
    const IMAGE_FORMAT format = MakeFormat(PIXEL_FORMAT_BAYER_RG, 12, 12, 64, 48);
    SyncStream stream(plugin, format, MakeParams(format));
    ASSERT_TRUE(stream.initialized);
    // 64 x 48 packed 12-bit samples take 4608 bytes, the number the log line must name; the short
    // block has 4607.
    const size_t needed = 64 * 48 * 12 / 8;
    // An exact-size heap block, so that a read past its end is caught by AddressSanitizer.
    Bytes shortInput(needed - 1, 0x55);
    Bytes output;
    EXPECT_FALSE(stream.Run(shortInput, &output));
    EXPECT_TRUE(acqtest::HarnessLog::Contains("the format needs 4608"));
    // A full frame still succeeds on the same stream, so a short one costs that frame and not the
    // stream.
    EXPECT_TRUE(stream.Run(Bytes(needed, 0x55), &output));
}

TEST_F(StreamContract, KeepsItsOwnCopiesOfFormatAndParameters)
{
    IMAGE_FORMAT format = MakeFormat(PIXEL_FORMAT_MONO, 8, 8, 8, 4);
    // Scale 2 reduces 8 x 4 to 4 x 2, the 8 bytes expected at the end.
    CAMERA_STREAM_PARAMETERS params = MakeParams(format, 2);
    Bytes input(32);
    // The values run from 0 to 217 without repeating, so reading other pixels would show in the
    // output.
    for (unsigned i = 0; i < 32; ++i)
        input[i] = static_cast<uint8_t>(i * 7);
    SyncStream stream(plugin, format, params);
    ASSERT_TRUE(stream.initialized);
    Bytes before, after;
    ASSERT_TRUE(stream.Run(input, &before));
    // The node rewrites its blocks while the stream runs: the stream does not see it.
    stream.format.Width = 4;
    stream.format.PixelFormat = PIXEL_FORMAT_BAYER_RG;
    // If the stream saw this block, its output would be a 2 x 2 region of 4 bytes instead of 8.
    SetRegion(&stream.params, 2, 2, 2, 2, 1);
    ASSERT_TRUE(stream.Run(input, &after));
    EXPECT_EQ(before, after);
    EXPECT_EQ(stream.stream->GetOutputSize(), 8);
}

TEST_F(StreamContract, ParameterChangesAndBufferReallocation)
{
    const IMAGE_FORMAT format = MakeFormat(PIXEL_FORMAT_MONO, 8, 8, 64, 48);
    SyncStream stream(plugin, format, MakeParams(format, 4));
    ASSERT_TRUE(stream.initialized);
    // The scales used here give 16 x 12 = 192 bytes at 4, 8 x 6 = 48 at 8 and 32 x 24 = 768 at 2.
    EXPECT_EQ(stream.outputSize, 16 * 12);
    CAMERA_STREAM_PARAMETERS smaller = MakeParams(format, 8), larger = MakeParams(format, 2);
    // 0 means the change fits the present output buffer, 1 that the caller needs a larger one: 48
    // bytes fit into 192, 768 do not.
    EXPECT_EQ(stream.stream->CheckParameters(&smaller), 0);
    EXPECT_EQ(stream.stream->CheckParameters(&larger), 1);
    ASSERT_TRUE(stream.stream->SetParameters(&larger));
    // The new size is reported as soon as the change is accepted, before another frame has run, so
    // the caller can allocate from it.
    EXPECT_EQ(stream.stream->GetOutputSize(), 32 * 24);
    // A second Init of a running stream is refused.
    EXPECT_FALSE(stream.stream->Init(&stream.configuration));
}

TEST_F(StreamContract, HooksFailEveryNthAndRefuseStages)
{
    const IMAGE_FORMAT format = MakeFormat(PIXEL_FORMAT_MONO, 8, 8, 16, 8);
    REF_STREAM_TEST_HOOKS hooks = NoHooks();
    hooks.FailEveryNth = 3;
    // Refusing the JPEG stage blocks streams that need it, both at the check and at Init, while
    // uncompressed output is still accepted.
    hooks.RefusedStages = REF_STREAM_STAGE_JPEG_ENCODE;
    ASSERT_TRUE(plugin.SetHooks(hooks));
    EXPECT_FALSE(plugin.Check(format, MakeParams(format, 1, STREAM_OUTPUT_JPEG)));
    EXPECT_TRUE(plugin.Check(format, MakeParams(format, 1, STREAM_OUTPUT_UNCOMPRESSED)));
    SyncStream jpeg(plugin, format, MakeParams(format, 1, STREAM_OUTPUT_JPEG));
    EXPECT_FALSE(jpeg.initialized);

    SyncStream stream(plugin, format, MakeParams(format));
    ASSERT_TRUE(stream.initialized);
    std::vector<bool> results;
    Bytes output;
    // Seven frames cover two full periods and one more: the third and sixth fail, and the seventh
    // shows that the stream goes on after a failure.
    for (int i = 0; i < 7; ++i)
        results.push_back(stream.Run(Bytes(128, 1), &output));
    EXPECT_EQ(results, (std::vector<bool>{true, true, false, true, true, false, true}));
}

// Forced self-threading with fake B-frames: frame numbers stay in order, timestamps of each group
// of three are delivered as a, c, b; the end of the stream delivers the rest unpermuted.
TEST_F(StreamContract, FakeBFramesPermuteTimestampsInGroupsOfThree)
{
    const IMAGE_FORMAT format = MakeFormat(PIXEL_FORMAT_MONO, 8, 8, 16, 8);
    REF_STREAM_TEST_HOOKS hooks = NoHooks();
    // Uncompressed output does not run on its own threads by itself, so the hook is needed to
    // reach that path without a video encoder.
    hooks.ForceSelfThreaded = 1;
    hooks.FakeBFrames = 1;
    ASSERT_TRUE(plugin.SetHooks(hooks));
    ThreadedStream stream(plugin, format, MakeParams(format), 2);
    ASSERT_TRUE(stream.selfThreaded);
    ASSERT_TRUE(stream.initialized);
    Bytes data(128, 3);
    // Submit receives the address of an element, so the vector has its full size from the start
    // and is not resized while frames are in flight.
    std::vector<FRAME_DESC> frames(8);
    for (unsigned i = 0; i < frames.size(); ++i)
    {
        frames[i].data = data.data();
        frames[i].frameSize = 128;
        frames[i].frameNumber = 50 + i;
        frames[i].timestamp = 1000 + i;
        ASSERT_EQ(stream.Submit(&frames[i]), STREAM_PROCESS_DONE);
    }
    // Eight frames make two full groups and two left over; the end of the stream is what brings
    // those two out.
    ASSERT_EQ(stream.SubmitEnd(), STREAM_PROCESS_DONE);
    // Outputs arrive from the stream's threads, so they are read only once it is idle.
    stream.WaitForIdle();
    const auto outputs = stream.Outputs();
    ASSERT_EQ(outputs.size(), 8u);
    // The groups are 1000 to 1002 and 1003 to 1005, each with its last two timestamps exchanged;
    // 1006 and 1007 keep their order.
    const uint64_t expected[8] = {1000, 1002, 1001, 1003, 1005, 1004, 1006, 1007};
    for (unsigned i = 0; i < 8; ++i)
    {
        EXPECT_EQ(outputs[i].frameNumber, 50 + i);
        EXPECT_EQ(outputs[i].timestamp, expected[i]);
        EXPECT_EQ(outputs[i].data, data);
    }
    // Each input must be given back, including the two that waited for the end of the stream.
    EXPECT_EQ(stream.ReleasedInputs(), 8u);
}

}  // namespace
