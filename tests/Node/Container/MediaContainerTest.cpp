// MP4 container: header and trailer bytes for the edge cases of the format, the codec configuration
// from real parameter sets, the frame order of reordered streams, and every refused input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Mp4TestSupport.h"

using namespace mp4test;

namespace
{

constexpr uint32_t kDevice = 7;

const Bytes kMatrix = Hex("00010000 00000000 00000000 00000000 00010000 00000000 00000000 00000000 40000000");

// Generates and, on success, checks that header and trailer parse as complete box trees.
struct Generated
{
    bool ok = false;
    Bytes header;
    Bytes trailer;
    Box tree;
    ContainerInfoFields info;
};

Generated GenerateBlocks(MediaContainer_MP4& container, MEDIA_CONTAINER_INPUT& input)
{
    Generated out;
    out.ok = container.Generate(&input);
    EXPECT_EQ(input.TSRecords, nullptr) << "the container frees the records whatever the result";
    out.info = ContainerInfo(container);
    if (!out.ok)
        return out;
    out.header.assign(container.GetHeader(), container.GetHeader() + container.GetHeaderBytes());
    out.trailer.assign(container.GetTrailer(), container.GetTrailer() + container.GetTrailerBytes());
    EXPECT_EQ(container.GetHeaderBytes(), container.GetHeaderSize());
    out.tree = ParseTree(out.trailer.data(), out.trailer.size());
    EXPECT_EQ(out.tree.children.size(), 1u);
    EXPECT_NE(out.tree.Find("moov/trak/mdia/minf/stbl/stsz"), nullptr);
    return out;
}

Generated GenerateBlocks(uint8_t type, MEDIA_CONTAINER_INPUT& input)
{
    MediaContainer_MP4 container(kDevice, Format(type));
    return GenerateBlocks(container, input);
}

Bytes BoxBytes(const Generated& out, const std::string& path)
{
    const Box* box = out.tree.Find(path);
    EXPECT_NE(box, nullptr) << path;
    return box ? box->bytes : Bytes();
}

const char* const kStbl = "moov/trak/mdia/minf/stbl/";

std::string StblPath(const char* box)
{
    return std::string(kStbl) + box;
}

}  // namespace

TEST(MediaContainerMP4, HeaderSizeFollowsTheCompressionType)
{
    const struct
    {
        uint8_t type;
        uint32_t size;
    } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 44}, {4, 48}, {5, 44}, {6, 0}, {255, 0}};
    for (const auto& c : cases)
    {
        MediaContainer_MP4 container(kDevice, Format(c.type));
        EXPECT_EQ(container.GetHeaderSize(), c.size) << int(c.type);
        EXPECT_EQ(container.SetHeaderSize(), c.size) << int(c.type);
        EXPECT_EQ(container.GetHeader(), nullptr);
        EXPECT_EQ(container.GetHeaderBytes(), 0u);
        EXPECT_EQ(container.GetTrailerBytes(), 0u);
        EXPECT_EQ(ContainerInfo(container).raw, Bytes(28, 0));
    }
}

// One H.264 frame: every byte of header and trailer, and where the parameter sets landed.
TEST(MediaContainerMP4, OneH264FrameGivesTheExactFile)
{
    const ParameterSets sets = FixtureSets("h264_baseline");
    ASSERT_FALSE(sets.sps.empty());
    ASSERT_FALSE(sets.pps.empty());
    ASSERT_EQ(sets.sps[2], 0xC0) << "constraint_set0 and constraint_set1";
    const uint32_t s = uint32_t(sets.sps.size());
    const uint32_t p = uint32_t(sets.pps.size());

    MEDIA_CONTAINER_INPUT input = Input(4, 10, 1, 5000);
    SetCodecInfo(&input, sets);
    input.TSRecords = Records({5000});
    const Generated out = GenerateBlocks(4, input);
    ASSERT_TRUE(out.ok);

    EXPECT_EQ(out.header, Cat({U32(32), Text("ftypisom"), U32(0x200), Text("isomiso2avc1mp41"), U32(8), Text("free"),
                               U32(5008), Text("mdat")}));
    const Bytes expected = Cat({
        U32(658 + s + p), Text("moov"),     U32(108),
        Text("mvhd"),     U32(0),           U32(0),
        U32(0),           U32(1000),        U32(33),
        U32(0x00010000),  U16(0x0100),      Bytes(10, 0),
        kMatrix,          Bytes(24, 0),     U32(2),
        U32(542 + s + p), Text("trak"),     U32(92),
        Text("tkhd"),     U32(3),           U32(0),
        U32(0),           U32(1),           U32(0),
        U32(33),          Bytes(8, 0),      Bytes(8, 0),
        kMatrix,          U32(176 << 16),   U32(144 << 16),
        U32(36),          Text("edts"),     U32(28),
        Text("elst"),     U32(0),           U32(1),
        U32(33),          U32(0),           U32(0x00010000),
        U32(406 + s + p), Text("mdia"),     U32(44),
        Text("mdhd"),     U32(0x01000000),  U64(0),
        U64(0),           U32(1000000),     U64(33333),
        U16(0x55C4),      U16(0),           U32(45),
        Text("hdlr"),     U32(0),           U32(0),
        Text("vide"),     Bytes(12, 0),     Text("VideoHandler"),
        Bytes(1, 0),      U32(309 + s + p), Text("minf"),
        U32(20),          Text("vmhd"),     U32(1),
        Bytes(8, 0),      U32(36),          Text("dinf"),
        U32(28),          Text("dref"),     U32(0),
        U32(1),           U32(12),          Text("url "),
        U32(1),           U32(245 + s + p), Text("stbl"),
        U32(121 + s + p), Text("stsd"),     U32(0),
        U32(1),           U32(105 + s + p), Text("avc1"),
        Bytes(6, 0),      U16(1),           Bytes(16, 0),
        U16(176),         U16(144),         U32(0x00480000),
        U32(0x00480000),  U32(0),           U16(1),
        Bytes(32, 0),     U16(24),          U16(0xFFFF),
        U32(19 + s + p),  Text("avcC"),     Hex("01 42 C0 0B FF E1"),
        U16(s),           sets.sps,         Hex("01"),
        U16(p),           sets.pps,         U32(24),
        Text("stts"),     U32(0),           U32(1),
        U32(1),           U32(33333),       U32(20),
        Text("stss"),     U32(0),           U32(1),
        U32(1),           U32(28),          Text("stsc"),
        U32(0),           U32(1),           U32(1),
        U32(1),           U32(1),           U32(24),
        Text("stsz"),     U32(0),           U32(0),
        U32(1),           U32(5000),        U32(20),
        Text("stco"),     U32(0),           U32(1),
        U32(48),
    });
    EXPECT_EQ(out.trailer, expected);

    // The sets lie in the trailer, which follows the header and the 5,000 frame bytes.
    EXPECT_EQ(out.info.VPSOffset, 0u);
    EXPECT_EQ(out.info.VPSLength, 0u);
    EXPECT_EQ(out.info.SPSOffset, 48u + 5000 + 539);
    EXPECT_EQ(out.info.SPSLength, s);
    EXPECT_EQ(out.info.PPSOffset, 48u + 5000 + 539 + s + 3);
    EXPECT_EQ(out.info.PPSLength, p);
    EXPECT_EQ(Bytes(expected.begin() + 539, expected.begin() + 539 + s), sets.sps);
    EXPECT_EQ(Bytes(expected.begin() + 539 + s + 3, expected.begin() + 539 + s + 3 + p), sets.pps);
}

// A single frame without key-frame groups: no stss, one chunk at the header's end.
TEST(MediaContainerMP4, OneJpegFrameHasOneChunkAndNoSyncTable)
{
    MEDIA_CONTAINER_INPUT input = Input(3, 1, 1, 777);
    input.TSRecords = Records({777});
    const Generated out = GenerateBlocks(3, input);
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.tree.Find(StblPath("stss")), nullptr);
    EXPECT_EQ(BoxBytes(out, StblPath("stts")), Cat({U32(24), Text("stts"), U32(0), U32(1), U32(1), U32(33333)}));
    EXPECT_EQ(BoxBytes(out, StblPath("stsc")), Cat({U32(28), Text("stsc"), U32(0), U32(1), U32(1), U32(1), U32(1)}));
    EXPECT_EQ(BoxBytes(out, StblPath("stsz")), Cat({U32(24), Text("stsz"), U32(0), U32(0), U32(1), U32(777)}));
    EXPECT_EQ(BoxBytes(out, StblPath("stco")), Cat({U32(20), Text("stco"), U32(0), U32(1), U32(44)}));
}

// 100 frames of 100,000 bytes with groups of 30: 41 frames fit 4 MiB, so a chunk holds one group.
TEST(MediaContainerMP4, ChunksHoldWholeGroupsOfPictures)
{
    const std::vector<uint32_t> sizes(100, 100000);
    for (const bool fromRecords : {true, false})
    {
        SCOPED_TRACE(fromRecords ? "timestamp records" : "frame-size queue");
        MEDIA_CONTAINER_INPUT input = Input(4, 30, 100, 10000000);
        SetCodecInfo(&input, FixtureSets("h264_main"));
        const std::deque<uint32_t> queue(sizes.begin(), sizes.end());
        if (fromRecords)
            input.TSRecords = Records(sizes);
        else
            input.FrameSizes = &queue;
        const Generated out = GenerateBlocks(4, input);
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(BoxBytes(out, StblPath("stsc")),
                  Cat({U32(40), Text("stsc"), U32(0), U32(2), U32(1), U32(30), U32(1), U32(4), U32(10), U32(1)}));
        EXPECT_EQ(BoxBytes(out, StblPath("stss")),
                  Cat({U32(32), Text("stss"), U32(0), U32(4), U32(1), U32(31), U32(61), U32(91)}));
        EXPECT_EQ(BoxBytes(out, StblPath("stco")), Cat({U32(32), Text("stco"), U32(0), U32(4), U32(48),
                                                        U32(48 + 3000000), U32(48 + 6000000), U32(48 + 9000000)}));
        Bytes stsz = Cat({U32(420), Text("stsz"), U32(0), U32(0), U32(100)});
        for (int i = 0; i < 100; ++i)
            stsz = Cat({stsz, U32(100000)});
        EXPECT_EQ(BoxBytes(out, StblPath("stsz")), stsz);
    }
}

// Timing: sample delta T / rate in single precision, media duration the larger of F x D and the
// recorded duration (64-bit), movie duration in milliseconds; timescales above 32 bits coarsened.
TEST(MediaContainerMP4, TimingFromTimescaleAndFrameRate)
{
    const struct
    {
        const char* name;
        uint64_t timescale;
        uint32_t frames;
        uint64_t recorded;
        uint32_t delta;  // stts
        uint32_t mdhdTimescale;
        uint64_t mediaDuration;  // mdhd
        uint32_t movieMs;        // mvhd, tkhd, elst
    } cases[] = {
        {"microseconds, recorded longer", 1000000, 300, 10000000, 33333, 1000000, 10000000, 10000},
        {"microseconds, frames longer", 1000000, 300, 0, 33333, 1000000, 9999900, 10000},
        // 300 x 33,333,334 exceeds 32 bits.
        {"nanoseconds", 1000000000, 300, 0, 33333334, 1000000000, 10000000200ull, 10000},
        {"nanoseconds, one hour", 1000000000, 108000, 0, 33333334, 1000000000, 3600000072000ull, 3600000},
        // 1e10 ticks per second do not fit 32 bits: T, D and M divided by 10.
        {"above 32 bits", 10000000000ull, 300, 0, 33333334, 1000000000, 10000000320ull, 10000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        MEDIA_CONTAINER_INPUT input = Input(3, 1, c.frames, uint64_t(c.frames) * 1000, 30.0f, c.timescale);
        input.Duration = c.recorded;
        input.TSRecords = Records(std::vector<uint32_t>(c.frames, 1000));
        const Generated out = GenerateBlocks(3, input);
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(BoxBytes(out, StblPath("stts")),
                  Cat({U32(24), Text("stts"), U32(0), U32(1), U32(c.frames), U32(c.delta)}));
        const Box* mdhd = out.tree.Find("moov/trak/mdia/mdhd");
        ASSERT_NE(mdhd, nullptr);
        EXPECT_EQ(mdhd->U(28, 4), c.mdhdTimescale);
        EXPECT_EQ(mdhd->U(32, 8), c.mediaDuration);
        EXPECT_EQ(out.tree.Find("moov/mvhd")->U(20, 4), 1000u);
        EXPECT_EQ(out.tree.Find("moov/mvhd")->U(24, 4), c.movieMs);
        EXPECT_EQ(out.tree.Find("moov/trak/tkhd")->U(28, 4), c.movieMs);
        EXPECT_EQ(out.tree.Find("moov/trak/edts/elst")->U(16, 4), c.movieMs);
    }
}

// JPEG: mp4v with esds, no stss, no parameter sets; depth 8 only for Mono.
TEST(MediaContainerMP4, JpegUsesElementaryStreamDescriptor)
{
    const struct
    {
        uint32_t pixelFormat;
        uint16_t depth;
    } cases[] = {{1, 8}, {6, 24}, {2, 24}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.pixelFormat);
        MEDIA_CONTAINER_INPUT input = Input(3, 1, 300, 6000000);
        input.PixelFormat = c.pixelFormat;
        input.TSRecords = Records(std::vector<uint32_t>(300, 20000));
        const Generated out = GenerateBlocks(3, input);
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.header, Cat({U32(28), Text("ftypisom"), U32(0x200), Text("isomiso2mp41"), U32(8), Text("free"),
                                   U32(6000008), Text("mdat")}));
        const Box* stsd = out.tree.Find(StblPath("stsd"));
        ASSERT_NE(stsd, nullptr);
        EXPECT_EQ(stsd->bytes.size(), 146u);
        const Box* entry = out.tree.Find(StblPath("stsd/mp4v"));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->offset, 437u);
        EXPECT_EQ(entry->bytes.size(), 130u);
        EXPECT_EQ(entry->U(82, 2), c.depth);
        // 6,000,000 bytes in 9.9999 s: 4,800,048 bits per second in single precision.
        EXPECT_EQ(BoxBytes(out, StblPath("stsd/mp4v/esds")),
                  Cat({U32(44), Text("esds"), U32(0), Hex("03 80 80 80 1B 00 01 00 04 80 80 80 0D 6C 11 00 00 00"),
                       U32(4800048), U32(4800048), Hex("06 80 80 80 01 02")}));
        EXPECT_EQ(out.tree.Find(StblPath("stss")), nullptr);
        EXPECT_EQ(out.tree.Find(StblPath("stts"))->offset, 567u);
        EXPECT_EQ(out.info.raw, Bytes(28, 0));
    }
}

// A JPEG bit rate beyond 32 bits is written as 0xFFFFFFFF.
TEST(MediaContainerMP4, JpegBitRateSaturates)
{
    MEDIA_CONTAINER_INPUT input = Input(3, 1, 2, 2000000000, 1000.0f);
    input.TSRecords = Records({1000000000, 1000000000});
    const Generated out = GenerateBlocks(3, input);
    ASSERT_TRUE(out.ok);
    const Box* esds = out.tree.Find(StblPath("stsd/mp4v/esds"));
    ASSERT_NE(esds, nullptr);
    EXPECT_EQ(esds->U(30, 4), 0xFFFFFFFFu);
    EXPECT_EQ(esds->U(34, 4), 0xFFFFFFFFu);
}

// Above 0xFFFFFFFF bytes of file before the trailer: 64-bit mdat header and co64.
TEST(MediaContainerMP4, LargeFilesUse64BitOffsets)
{
    const uint32_t big = 4294967000u;
    MEDIA_CONTAINER_INPUT input = Input(3, 1, 3, 1000ull + big + 2000);
    input.TSRecords = Records({1000, big, 2000});
    const Generated out = GenerateBlocks(3, input);
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.header, Cat({U32(28), Text("ftypisom"), U32(0x200), Text("isomiso2mp41"), U32(1), Text("mdat"),
                               U64(1000ull + big + 2000 + 16)}));
    EXPECT_EQ(out.tree.Find(StblPath("stco")), nullptr);
    EXPECT_EQ(BoxBytes(out, StblPath("co64")),
              Cat({U32(40), Text("co64"), U32(0), U32(3), U64(44), U64(1044), U64(1044ull + big)}));
    EXPECT_EQ(BoxBytes(out, StblPath("stsz")),
              Cat({U32(32), Text("stsz"), U32(0), U32(0), U32(3), U32(1000), U32(big), U32(2000)}));

    // The form changes exactly where header plus payload passes 0xFFFFFFFF.
    const struct
    {
        uint64_t payload;
        bool large;
    } edges[] = {{0xFFFFFFFFull - 44, false}, {0xFFFFFFFFull - 43, true}};
    for (const auto& edge : edges)
    {
        SCOPED_TRACE(edge.payload);
        MEDIA_CONTAINER_INPUT one = Input(3, 1, 2, edge.payload);
        one.TSRecords = Records({1000, uint32_t(edge.payload - 1000)});
        const Generated edgeOut = GenerateBlocks(3, one);
        ASSERT_TRUE(edgeOut.ok);
        EXPECT_EQ(edgeOut.header[27 + 4], edge.large ? 1 : 8);
        EXPECT_EQ(edgeOut.tree.Find(StblPath("co64")) != nullptr, edge.large);
    }
}

// The codec configuration of H.265 parameter sets, with the average frame rate and the sets'
// places in the file.
TEST(MediaContainerMP4, H265ConfigurationBox)
{
    const ParameterSets sets = FixtureSets("h265_main");
    const uint32_t v = uint32_t(sets.vps.size());
    const uint32_t s = uint32_t(sets.sps.size());
    const uint32_t p = uint32_t(sets.pps.size());
    const struct
    {
        float frameRate;
        uint16_t averageFrameRate;
    } cases[] = {{30.0f, 7680}, {255.99f, 65533}, {300.0f, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.frameRate);
        MEDIA_CONTAINER_INPUT input = Input(5, 10, 20, 200000, c.frameRate);
        SetCodecInfo(&input, sets);
        input.TSRecords = Records(std::vector<uint32_t>(20, 10000));
        const Generated out = GenerateBlocks(5, input);
        ASSERT_TRUE(out.ok);
        const Box* entry = out.tree.Find(StblPath("stsd/hev1"));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->offset, 437u);
        EXPECT_EQ(entry->bytes.size(), 86u + 46 + v + s + p);
        EXPECT_EQ(out.tree.Find(StblPath("stsd"))->bytes.size(), 102u + 46 + v + s + p);
        // Main profile (compatible with Main and Main 10), progressive and frame-only, level 60,
        // 4:2:0, 8 bits, one temporal layer, nested.
        EXPECT_EQ(
            BoxBytes(out, StblPath("stsd/hev1/hvcC")),
            Cat({U32(46 + v + s + p), Text("hvcC"), Hex("01 01 60 00 00 00 90 00 00 00 00 00 3C F0 00 FC FD F8 F8"),
                 U16(c.averageFrameRate), Hex("4F 03"), Hex("20 00 01"), U16(v), sets.vps, Hex("21 00 01"), U16(s),
                 sets.sps, Hex("22 00 01"), U16(p), sets.pps}));
        const uint64_t trailerStart = 44 + 200000;
        EXPECT_EQ(out.info.VPSOffset, trailerStart + 559);
        EXPECT_EQ(out.info.VPSLength, v);
        EXPECT_EQ(out.info.SPSOffset, trailerStart + 559 + v + 5);
        EXPECT_EQ(out.info.SPSLength, s);
        EXPECT_EQ(out.info.PPSOffset, trailerStart + 559 + v + 5 + s + 5);
        EXPECT_EQ(out.info.PPSLength, p);
        EXPECT_EQ(Bytes(out.trailer.begin() + 559, out.trailer.begin() + 559 + v), sets.vps);
        EXPECT_EQ(out.header, Cat({U32(28), Text("ftypisom"), U32(0x200), Text("isomiso2mp41"), U32(8), Text("free"),
                                   U32(200008), Text("mdat")}));
    }
}

// Where the boxes of the sample description lie, whatever the codec.
TEST(MediaContainerMP4, FixedPositionsInTheTrailer)
{
    const ParameterSets h264 = FixtureSets("h264_high_bframes");
    const ParameterSets h265 = FixtureSets("h265_main10");
    const struct
    {
        uint8_t type;
        const ParameterSets* sets;
        const char* entry;
        const char* codecBox;
    } cases[] = {{3, nullptr, "mp4v", "esds"}, {4, &h264, "avc1", "avcC"}, {5, &h265, "hev1", "hvcC"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.entry);
        MEDIA_CONTAINER_INPUT input = Input(c.type, 5, 10, 10000);
        if (c.sets)
            SetCodecInfo(&input, *c.sets);
        input.TSRecords = Records(std::vector<uint32_t>(10, 1000));
        const Generated out = GenerateBlocks(c.type, input);
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(std::string(out.trailer.begin() + 441, out.trailer.begin() + 445), c.entry);
        EXPECT_EQ(std::string(out.trailer.begin() + 527, out.trailer.begin() + 531), c.codecBox);
        if (c.type == 4)
        {
            EXPECT_EQ(Bytes(out.trailer.begin() + 539, out.trailer.begin() + 539 + h264.sps.size()), h264.sps);
        }
        else if (c.type == 5)
        {
            EXPECT_EQ(Bytes(out.trailer.begin() + 559, out.trailer.begin() + 559 + h265.vps.size()), h265.vps);
        }
        else
        {
            EXPECT_EQ(std::string(out.trailer.begin() + 571, out.trailer.begin() + 575), "stts");
        }
    }
}

// avcC takes profile and level from the parsed SPS and its byte 10 from the SPS's constraint byte.
TEST(MediaContainerMP4, AvcConfigurationFromTheSps)
{
    for (const char* fixture :
         {"h264_baseline", "h264_main", "h264_high10", "h264_high422", "h264_high444", "h264_interlaced", "h264_hrd"})
    {
        SCOPED_TRACE(fixture);
        const ParameterSets sets = FixtureSets(fixture);
        MEDIA_CONTAINER_INPUT input = Input(4, 10, 10, 10000);
        SetCodecInfo(&input, sets);
        input.TSRecords = Records(std::vector<uint32_t>(10, 1000));
        const Generated out = GenerateBlocks(4, input);
        ASSERT_TRUE(out.ok);
        const Box* avcc = out.tree.Find(StblPath("stsd/avc1/avcC"));
        ASSERT_NE(avcc, nullptr);
        EXPECT_EQ(Bytes(avcc->bytes.begin() + 8, avcc->bytes.begin() + 14),
                  Cat({Hex("01"), Bytes(sets.sps.begin() + 1, sets.sps.begin() + 4), Hex("FF E1")}));
    }
}

// The H.265 configuration from each parameter-set fixture, against ffmpeg's trace of the sets.
TEST(MediaContainerMP4, H265ConfigurationFromTheParameterSets)
{
    const struct
    {
        const char* fixture;
        uint8_t profileIdc;
        uint32_t compatibility;
        uint64_t constraints;
        uint8_t chroma;
        uint8_t bitDepthMinus8;
        uint8_t temporalLayers;
        uint8_t nested;
    } cases[] = {
        {"h265_main", 1, 0x6, 0x9, 1, 0, 1, 1},        {"h265_main10", 2, 0x4, 0x9, 1, 2, 1, 1},
        {"h265_main444", 4, 0x10, 0x1079, 3, 0, 1, 1}, {"h265_hrd", 1, 0x6, 0x9, 1, 0, 1, 1},
        {"h265_temporal", 1, 0x6, 0x9, 1, 0, 2, 0},
    };
    MediaContainer_MP4 container(kDevice, Format(5));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.fixture);
        MEDIA_CONTAINER_INPUT input{};
        SetCodecInfo(&input, FixtureSets(c.fixture));
        H26X_INFO info;
        std::memset(&info, 0xEE, sizeof(info));
        ASSERT_TRUE(container.SetCodecInfo_H26X(COMPRESSION_TYPE_H265, &input.CodecInfo, &info));
        EXPECT_EQ(info.H264Profile, 0);
        EXPECT_EQ(info.GeneralProfileSpace, 0);
        EXPECT_EQ(info.GeneralTierFlag, 0);
        EXPECT_EQ(info.GeneralProfileIdc, c.profileIdc);
        EXPECT_EQ(info.GeneralProfileCompatibilityFlags, c.compatibility);
        EXPECT_EQ(info.GeneralConstraintFlags, c.constraints);
        EXPECT_EQ(info.GeneralLevelIdc, 60);
        EXPECT_EQ(info.MinSpatialSegmentationIdc, 0);
        EXPECT_EQ(info.ParallelismType, 0);
        EXPECT_EQ(info.ChromaFormat, c.chroma);
        EXPECT_EQ(info.BitDepthLumaMinus8, c.bitDepthMinus8);
        EXPECT_EQ(info.BitDepthChromaMinus8, c.bitDepthMinus8);
        EXPECT_EQ(info.ConstantFrameRate, 1);
        EXPECT_EQ(info.NumTemporalLayers, c.temporalLayers);
        EXPECT_EQ(info.TemporalIdNested, c.nested);
        EXPECT_EQ(info.NALLengthSizeMinus1, 3);
    }

    // H.264 gives profile and level only; JPEG parses nothing.
    MEDIA_CONTAINER_INPUT input{};
    SetCodecInfo(&input, FixtureSets("h264_high10"));
    H26X_INFO info;
    ASSERT_TRUE(container.SetCodecInfo_H26X(COMPRESSION_TYPE_H264, &input.CodecInfo, &info));
    EXPECT_EQ(info.H264Profile, 110);
    EXPECT_EQ(info.H264Level, 11);
    EXPECT_EQ(info.GeneralProfileIdc, 0);
    EXPECT_EQ(info.NALLengthSizeMinus1, 3);
    ASSERT_TRUE(container.SetCodecInfo_H26X(COMPRESSION_TYPE_JPEG, &input.CodecInfo, &info));
    EXPECT_EQ(info.H264Profile, 0);
    EXPECT_EQ(info.NALLengthSizeMinus1, 3);
}

TEST(MediaContainerMP4, BigEndianBitsReversesTheBitOrder)
{
    const struct
    {
        uint8_t in, out;
    } cases[] = {{0x00, 0x00}, {0x01, 0x80}, {0x06, 0x60}, {0x09, 0x90}, {0x12, 0x48}, {0xF0, 0x0F}, {0xFF, 0xFF}};
    for (const auto& c : cases)
        EXPECT_EQ(MediaContainer_MP4::big_endian_bits(c.in), c.out) << int(c.in);
    for (int value = 0; value < 256; ++value)
        ASSERT_EQ(MediaContainer_MP4::big_endian_bits(MediaContainer_MP4::big_endian_bits(uint8_t(value))), value);
}

// Three parameter sets of the largest sizes the container information can describe
// (255 + 1,024 + 255 bytes and three start codes) are joined without overrunning anything.
TEST(MediaContainerMP4, LargestParameterSetsFit)
{
    ParameterSets sets = FixtureSets("h265_main");
    sets.vps.resize(255, 0);
    sets.sps.resize(1024, 0);
    sets.pps.resize(255, 0);
    // Trailing zero bytes end a unit; one more byte makes each set end in a non-zero byte.
    sets.vps.back() = 0x80;
    sets.sps.back() = 0x80;
    sets.pps.back() = 0x80;
    MEDIA_CONTAINER_INPUT input = Input(5, 10, 10, 10000);
    SetCodecInfo(&input, sets);
    input.TSRecords = Records(std::vector<uint32_t>(10, 1000));
    const Generated out = GenerateBlocks(5, input);
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.info.VPSLength, 255);
    EXPECT_EQ(out.info.SPSLength, 1024);
    EXPECT_EQ(out.info.PPSLength, 255);
    EXPECT_EQ(Bytes(out.trailer.begin() + 559, out.trailer.begin() + 559 + 255), sets.vps);
    EXPECT_EQ(out.tree.Find(StblPath("stsd/hev1/hvcC"))->bytes.size(), 46u + 255 + 1024 + 255);
}

// Sets as long as their fields allow, handed to the parser directly: the joined stream holds them.
TEST(MediaContainerMP4, ParserTakesSetsOfEveryAllowedLength)
{
    ParameterSets sets = FixtureSets("h265_main");
    sets.vps.resize(CODEC_INFO_VPS_MAX, 0);
    sets.sps.resize(CODEC_INFO_SPS_MAX, 0);
    sets.pps.resize(CODEC_INFO_PPS_MAX, 0);
    sets.vps.back() = sets.sps.back() = sets.pps.back() = 0x80;
    MEDIA_CONTAINER_INPUT input{};
    SetCodecInfo(&input, sets);
    MediaContainer_MP4 container(kDevice, Format(5));
    H26X_INFO info;
    ASSERT_TRUE(container.SetCodecInfo_H26X(COMPRESSION_TYPE_H265, &input.CodecInfo, &info));
    EXPECT_EQ(info.GeneralProfileIdc, 1);
    EXPECT_EQ(info.GeneralLevelIdc, 60);

    const LogCapture log;
    input.CodecInfo.SPSLength = CODEC_INFO_SPS_MAX + 1;
    EXPECT_FALSE(container.SetCodecInfo_H26X(COMPRESSION_TYPE_H265, &input.CodecInfo, &info));
    EXPECT_TRUE(log.Contains("Camera 7: MP4 - SPS length 1025 is above 1024")) << log.All();
}

// Frames written out of display order (B-frames): sizes and chunk offsets follow the file, and a
// ctts box gives each sample its display time; the edit list starts at the first frame shown.
TEST(MediaContainerMP4, ReorderedFramesGetCompositionOffsets)
{
    const ParameterSets sets = FixtureSets("h264_high_bframes");
    // Display order I0 B1 B2 P3 B4 B5 P6, written as I0 P3 B1 B2 P6 B4 B5.
    const std::vector<uint32_t> sizes = {9000, 1100, 1200, 3000, 1400, 1500, 3100};
    const std::vector<uint32_t> fileOrder = {0, 3, 1, 2, 6, 4, 5};
    MEDIA_CONTAINER_INPUT input = Input(4, 7, 7, 20300);
    SetCodecInfo(&input, sets);
    input.TSRecords = Records(sizes, fileOrder);
    std::vector<int> distances;
    for (int i = 0; i < 7; ++i)
        distances.push_back(input.TSRecords[i].ReorderDistance);
    EXPECT_EQ(distances, (std::vector<int>{3, 1, 4, -2, 1, 2, -2})) << "records as the camera stores them";
    const Generated out = GenerateBlocks(4, input);
    ASSERT_TRUE(out.ok);

    const uint32_t d = 33333;
    EXPECT_EQ(BoxBytes(out, StblPath("stsz")), Cat({U32(48), Text("stsz"), U32(0), U32(0), U32(7), U32(9000), U32(3000),
                                                    U32(1100), U32(1200), U32(3100), U32(1400), U32(1500)}));
    // Sample i is shown at position p: offset (p - i + 1) x D, one sample of decode delay.
    EXPECT_EQ(BoxBytes(out, StblPath("ctts")), Cat({U32(56), Text("ctts"), U32(0), U32(5), U32(1), U32(d), U32(1),
                                                    U32(3 * d), U32(2), U32(0), U32(1), U32(3 * d), U32(2), U32(0)}));
    const Box* stbl = out.tree.Find("moov/trak/mdia/minf/stbl");
    ASSERT_GE(stbl->children.size(), 3u);
    EXPECT_EQ(stbl->children[1].type, "stts");
    EXPECT_EQ(stbl->children[2].type, "ctts");
    EXPECT_EQ(out.tree.Find("moov/trak/edts/elst")->U(20, 4), d);
    EXPECT_EQ(BoxBytes(out, StblPath("stss")), Cat({U32(20), Text("stss"), U32(0), U32(1), U32(1)}));

    // The parameter sets stay where they are without reordering.
    MEDIA_CONTAINER_INPUT inOrder = Input(4, 7, 7, 20300);
    SetCodecInfo(&inOrder, sets);
    inOrder.TSRecords = Records(sizes);
    const Generated plain = GenerateBlocks(4, inOrder);
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(plain.tree.Find(StblPath("ctts")), nullptr);
    EXPECT_EQ(plain.tree.Find("moov/trak/edts/elst")->U(20, 4), 0u);
    EXPECT_EQ(plain.info.raw, out.info.raw);
    EXPECT_EQ(Bytes(out.trailer.begin() + 539, out.trailer.begin() + 539 + sets.sps.size()), sets.sps);
}

namespace
{
// Records of the H.264 stream with B-frames above (I0 B1 B2 P3 B4 B5 P6 written as I0 P3 B1 B2 P6 B4
// B5), the frame shown p-th recorded at timestamps[p].
DATA_TS* ReorderedRecords(const std::vector<uint64_t>& timestamps)
{
    const std::vector<uint32_t> fileOrder = {0, 3, 1, 2, 6, 4, 5};
    std::vector<DATA_TS> arrivals;
    for (const uint32_t shown : fileOrder)
    {
        DATA_TS record{};
        record.Timestamp = timestamps[shown];
        record.SetFrames(1);
        record.FrameBytes = 1000 + 100 * shown;
        arrivals.push_back(record);
    }
    return MallocRecords(CameraReorder(arrivals, arrivals.size()));
}

Generated ReorderedAt50Fps(const std::vector<uint64_t>& timestamps)
{
    MEDIA_CONTAINER_INPUT input = Input(4, 7, 7, 7 * 1000 + 2100, 50.0f);
    SetCodecInfo(&input, FixtureSets("h264_high_bframes"));
    input.TSRecords = ReorderedRecords(timestamps);
    const LogCapture log;
    Generated out = GenerateBlocks(4, input);
    EXPECT_TRUE(out.ok) << log.All();
    return out;
}

// FNV-1a of a block: a fingerprint of bytes written by an earlier version.
uint64_t Fingerprint(const Bytes& bytes)
{
    uint64_t hash = 14695981039346656037ull;
    for (const uint8_t byte : bytes)
        hash = (hash ^ byte) * 1099511628211ull;
    return hash;
}
}  // namespace

// A frame the camera dropped leaves its interval empty: the sample before the gap lasts that much
// longer, so every later frame is shown at its recorded time; reorder offsets and the edit list keep
// the frames in display order around it.
TEST(MediaContainerMP4, DroppedFramesLengthenTheSampleBefore)
{
    const uint64_t d = 20000;  // 50 frames per second at 1 MHz
    // Shown frames 0-3, then ten frames dropped: frame 4 is recorded at interval 14. Up to a third of
    // an interval of jitter changes nothing.
    const std::vector<uint64_t> slots = {0, 1, 2, 3, 14, 15, 16};
    const std::vector<int64_t> jitter = {0, 6000, -6000, 0, 6600, -6600, 3000};
    std::vector<uint64_t> exact, jittered;
    for (size_t p = 0; p < slots.size(); ++p)
    {
        exact.push_back(5000000 + slots[p] * d);
        jittered.push_back(uint64_t(int64_t(exact.back()) + jitter[p]));
    }
    const Generated out = ReorderedAt50Fps(exact);
    ASSERT_TRUE(out.ok);
    // Decoding follows the display slots: durations 1, 1, 1, 11, 1, 1, 1 intervals.
    EXPECT_EQ(BoxBytes(out, StblPath("stts")),
              Cat({U32(40), Text("stts"), U32(0), U32(3), U32(3), U32(d), U32(1), U32(11 * d), U32(3), U32(d)}));
    // Sample i shows the frame of slot s(p): offset s(p) - s(i) + 1 intervals (one of decode delay).
    EXPECT_EQ(BoxBytes(out, StblPath("ctts")), Cat({U32(56), Text("ctts"), U32(0), U32(5), U32(1), U32(d), U32(1),
                                                    U32(3 * d), U32(2), U32(0), U32(1), U32(3 * d), U32(2), U32(0)}));
    EXPECT_EQ(out.tree.Find("moov/trak/edts/elst")->U(20, 4), d);
    // The track lasts the recorded span: 17 intervals.
    EXPECT_EQ(out.tree.Find("moov/trak/mdia/mdhd")->U(32, 8), 17 * d);
    EXPECT_EQ(out.tree.Find("moov/mvhd")->U(24, 4), 340u);

    const Generated shaken = ReorderedAt50Fps(jittered);
    ASSERT_TRUE(shaken.ok);
    EXPECT_EQ(shaken.trailer, out.trailer);
}

// Records without a gap, even with jitter, give the bytes the writer gave when every sample lasted one
// interval.
TEST(MediaContainerMP4, RecordsWithoutGapsKeepTheirBytes)
{
    const uint64_t d = 20000;
    std::vector<uint64_t> exact, jittered;
    for (uint64_t p = 0; p < 7; ++p)
    {
        exact.push_back(5000000 + p * d);
        jittered.push_back(exact.back() + (p % 2 ? 9000 : 0) - (p % 3 ? 9000 : 0));
    }
    const Generated out = ReorderedAt50Fps(exact);
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(BoxBytes(out, StblPath("stts")), Cat({U32(24), Text("stts"), U32(0), U32(1), U32(7), U32(d)}));
    EXPECT_EQ(out.trailer.size(), 768u);
    EXPECT_EQ(Fingerprint(out.trailer), 14581578405458357863ull) << "the bytes the writer gave before gaps counted";
    const Generated shaken = ReorderedAt50Fps(jittered);
    ASSERT_TRUE(shaken.ok);
    EXPECT_EQ(shaken.trailer, out.trailer);
    EXPECT_EQ(shaken.header, out.header);
}

// Records stored in several batches, each reordered on its own, chain through the whole file.
TEST(MediaContainerMP4, ReorderedBatchesChainThrough)
{
    // A GOP of 4 written as I P B B, display timestamps 0..11, batches of 4 and 8 records.
    for (const size_t capacity : {size_t(4), size_t(8), size_t(12)})
    {
        SCOPED_TRACE(capacity);
        std::vector<DATA_TS> arrivals;
        const uint32_t writtenShown[12] = {0, 3, 1, 2, 4, 7, 5, 6, 8, 11, 9, 10};
        for (uint32_t k = 0; k < 12; ++k)
        {
            DATA_TS record{};
            record.Timestamp = 5000 + 10 * writtenShown[k];
            record.SetFrames(1);
            record.FrameBytes = 100 + k;  // size tells the file position
            arrivals.push_back(record);
        }
        MEDIA_CONTAINER_INPUT input = Input(4, 4, 12, 12 * 100 + 66);
        SetCodecInfo(&input, FixtureSets("h264_main"));
        input.TSRecords = MallocRecords(CameraReorder(arrivals, capacity));
        const Generated out = GenerateBlocks(4, input);
        ASSERT_TRUE(out.ok);
        const Box* stsz = out.tree.Find(StblPath("stsz"));
        ASSERT_NE(stsz, nullptr);
        for (uint32_t k = 0; k < 12; ++k)
            EXPECT_EQ(stsz->U(20 + 4 * k, 4), 100 + k) << k;
        EXPECT_NE(out.tree.Find(StblPath("ctts")), nullptr);
    }
}

namespace
{
// An input Generate must refuse: the change made to a valid input of the type and the message logged.
struct RefusedInput
{
    const char* name;
    uint8_t type;
    void (*change)(MEDIA_CONTAINER_INPUT*, const ParameterSets&);
    const char* message;
};

std::vector<RefusedInput> RefusedInputs()
{
    return {
        {"no frames", 4, [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) { in->FrameCount = 0; },
         "Camera 7: MP4 - Invalid frame count (0) or key-frame period (10)"},
        {"key-frame period 0", 4, [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) { in->KeyFramePeriod = 0; },
         "Camera 7: MP4 - Invalid frame count (10) or key-frame period (0)"},
        {"frame rate 0", 4, [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) { in->FrameRate = 0; },
         "Camera 7: MP4 - Invalid frame rate (0.000000)"},
        {"negative frame rate", 4, [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) { in->FrameRate = -30; },
         "Camera 7: MP4 - Invalid frame rate (-30.000000)"},
        {"NaN frame rate", 4,
         [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) {
             in->FrameRate = std::numeric_limits<float>::quiet_NaN();
         },
         "Camera 7: MP4 - Invalid frame rate (nan)"},
        {"infinite frame rate", 4,
         [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) {
             in->FrameRate = std::numeric_limits<float>::infinity();
         },
         "Camera 7: MP4 - Invalid frame rate (inf)"},
        {"timescale 0", 4, [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) { in->TicksPerSecond = 0; },
         "Camera 7: MP4 - Invalid timescale (0)"},
        {"sample duration beyond 64 bits", 4,
         [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) {
             in->TicksPerSecond = ~0ull;
             in->FrameRate = 1e-30f;
         },
         "Camera 7: MP4 - Invalid sample duration (inf)"},
        {"JPEG without duration", 3,
         [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) {
             // 3,000 frames per second of millisecond ticks: sample delta 0, so no time for a bit rate.
             in->TicksPerSecond = 1000;
             in->FrameRate = 3000;
             in->Duration = 0;
         },
         "Camera 7: MP4 - Invalid bit rate (10000 bytes in 0.000000 s)"},
        {"uncompressed", 1, [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) { in->CompressionType = 1; },
         "Camera 7: MP4 - Unsupported compression type (1)"},
        {"codec other than the recording's", 4,
         [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) { in->CompressionType = 5; },
         "Camera 7: MP4 - Compression type 5 differs from the recording's (4)"},
        {"payload smaller than the frame count", 4,
         [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) { in->PayloadBytes = 9; },
         "Camera 7: MP4 - Invalid average frame size (9 bytes in 10 frames)"},
        {"frame sizes beyond the payload", 4,
         [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) { in->PayloadBytes = 9999; },
         "Camera 7: MP4 - Frame sizes exceed the payload (10000 > 9999 bytes)"},
        {"no records and no size list", 4,
         [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) {
             std::free(in->TSRecords);
             in->TSRecords = nullptr;
         },
         "Camera 7: MP4 - Frame size list holds 0 of 10 frames"},
        {"H.264 without PPS", 4, [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) { in->CodecInfo.PPSLength = 0; },
         "Camera 7: Failed to find PPS"},
        {"H.264 without SPS", 4, [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) { in->CodecInfo.SPSLength = 0; },
         "Camera 7: Failed to find SPS in the compressed stream"},
        {"H.264 SPS unparsable", 4,
         [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) {
             in->CodecInfo.SPSLength = 2;  // NAL header and profile only
         },
         "Camera 7: Failed to parse SPS"},
        {"H.264 PPS of 256 bytes", 4,
         [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) { in->CodecInfo.PPSLength = 256; },
         "Camera 7: MP4 - PPS length 256 is above 255"},
        {"H.264 PPS length beyond its field", 4,
         [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) { in->CodecInfo.PPSLength = 60000; },
         "Camera 7: MP4 - PPS length 60000 is above 255"},
        {"SPS length beyond its field", 4,
         [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) { in->CodecInfo.SPSLength = 1025; },
         "Camera 7: MP4 - SPS length 1025 is above 1024"},
        {"H.265 VPS of 256 bytes", 5,
         [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) { in->CodecInfo.VPSLength = 256; },
         "Camera 7: MP4 - VPS length 256 is above 255"},
        {"H.265 without VPS", 5, [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) { in->CodecInfo.VPSLength = 0; },
         "Camera 7: Failed to find SPS"},
        {"H.265 without SPS", 5, [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) { in->CodecInfo.SPSLength = 0; },
         "Camera 7: Failed to find SPS"},
        {"H.265 without PPS", 5, [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) { in->CodecInfo.PPSLength = 0; },
         "Camera 7: Failed to find PPS"},
        {"H.265 VPS unparsable", 5,
         [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) { in->CodecInfo.VPSLength = 3; },
         "Camera 7: Failed to parse VPS"},
        {"H.265 SPS unparsable", 5,
         [](MEDIA_CONTAINER_INPUT* in, const ParameterSets&) { in->CodecInfo.SPSLength = 5; },
         "Camera 7: Failed to parse SPS"},
        {"H.265 sets in the wrong slots", 5,
         [](MEDIA_CONTAINER_INPUT* in, const ParameterSets& sets) {
             // The PPS where the SPS belongs: after the VPS no SPS follows.
             SetCodecInfo(in, ParameterSets{sets.vps, sets.pps, {}});
             in->CodecInfo.PPSLength = 1;
             in->CodecInfo.PPS[0] = 0x44;
         },
         "Camera 7: Failed to find SPS"},
    };
}

// Generate fails with the case's message, frees the records and leaves no blocks.
void ExpectRefused(const RefusedInput& c, const ParameterSets& sets)
{
    SCOPED_TRACE(c.name);
    MEDIA_CONTAINER_INPUT input = Input(c.type, 10, 10, 10000);
    SetCodecInfo(&input, sets);
    input.TSRecords = Records(std::vector<uint32_t>(10, 1000));
    c.change(&input, sets);
    MediaContainer_MP4 container(kDevice, Format(c.type));
    const LogCapture log;
    const Generated out = GenerateBlocks(container, input);
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(log.Contains(c.message)) << log.All();
    EXPECT_EQ(container.GetHeader(), nullptr);
    EXPECT_EQ(container.GetHeaderBytes(), 0u);
    EXPECT_EQ(container.GetTrailer(), nullptr);
    EXPECT_EQ(container.GetTrailerBytes(), 0u);
    EXPECT_EQ(out.info.raw, Bytes(28, 0));
}
}  // namespace

// Every refused input: Generate fails with its message, frees the records and leaves no blocks.
TEST(MediaContainerMP4, RefusedInputs)
{
    const ParameterSets h264 = FixtureSets("h264_main");
    const ParameterSets h265 = FixtureSets("h265_main");
    for (const RefusedInput& c : RefusedInputs())
        ExpectRefused(c, c.type == 5 ? h265 : h264);
}

// A record chain that leaves the records, or visits a record twice, is refused; the records are
// freed (AddressSanitizer checks for leaks and stray reads).
TEST(MediaContainerMP4, InvalidRecordChainIsRefused)
{
    const struct
    {
        const char* name;
        std::vector<int8_t> distances;
    } cases[] = {
        {"beyond the last record", {1, 1, 5, 1}}, {"before the first record", {2, -3, 1, 1}},
        {"a record visited twice", {1, 0, 1, 1}}, {"a cycle", {2, 1, -2, 1}},
        {"ends beyond the count", {1, 1, 1, 2}},  {"ends before the first record", {1, 1, 1, -4}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        MEDIA_CONTAINER_INPUT input = Input(3, 1, 4, 4000);
        input.TSRecords = Records({1000, 1000, 1000, 1000});
        for (size_t i = 0; i < c.distances.size(); ++i)
            input.TSRecords[i].ReorderDistance = c.distances[i];
        MediaContainer_MP4 container(kDevice, Format(3));
        const LogCapture log;
        const Generated out = GenerateBlocks(container, input);
        EXPECT_FALSE(out.ok);
        EXPECT_TRUE(log.Contains("Camera 7: MP4 - Invalid TS array")) << log.All();
        EXPECT_EQ(container.GetTrailer(), nullptr);
    }
}

// A second Generate replaces the blocks of the first.
TEST(MediaContainerMP4, GenerateAgainReplacesTheBlocks)
{
    MediaContainer_MP4 container(kDevice, Format(3));
    MEDIA_CONTAINER_INPUT first = Input(3, 1, 2, 2000);
    first.TSRecords = Records({1000, 1000});
    ASSERT_TRUE(GenerateBlocks(container, first).ok);
    MEDIA_CONTAINER_INPUT second = Input(3, 1, 3, 3000);
    second.TSRecords = Records({1000, 1000, 1000});
    const Generated out = GenerateBlocks(container, second);
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.tree.Find(StblPath("stsz"))->U(16, 4), 3u);
    MEDIA_CONTAINER_INPUT refused = Input(3, 1, 0, 3000);
    EXPECT_FALSE(GenerateBlocks(container, refused).ok);
    EXPECT_EQ(container.GetTrailer(), nullptr);
}
