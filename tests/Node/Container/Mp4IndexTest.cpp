// Mp4Index: the boxes a reader finds in the blocks the container writes (where the media data ends,
// whether the index follows it, where a moved index ends the file) and the parameter sets it takes
// from the index, wherever the index lies; and the ways damaged bytes give none of them, read only
// inside the bytes given.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "Mp4TestSupport.h"
#include "Node/Storage/Container/Mp4Index.h"

using namespace mp4test;

namespace
{

// The index (the trailer block) of a 20-frame stream with the fixture's parameter sets.
Bytes WrittenIndex(uint8_t type, const ParameterSets& sets)
{
    MediaContainer_MP4 container(7, Format(type));
    MEDIA_CONTAINER_INPUT input = Input(type, 10, 20, 20000);
    if (type != 3)
        SetCodecInfo(&input, sets);
    input.TSRecords = Records(std::vector<uint32_t>(20, 1000));
    EXPECT_TRUE(container.Generate(&input));
    return Bytes(container.GetTrailer(), container.GetTrailer() + container.GetTrailerBytes());
}

// The blocks the writer makes for a JPEG stream of `payload` bytes of frames: the header block, which
// ends with the media data box's header, and the index.
struct Blocks
{
    Bytes header, index;
};
Blocks WrittenBlocks(uint64_t payload)
{
    MediaContainer_MP4 container(7, Format(3));
    MEDIA_CONTAINER_INPUT input = Input(3, 1, 2, payload);
    input.TSRecords = Records({1000, uint32_t(payload - 1000)});
    EXPECT_TRUE(container.Generate(&input));
    return {Bytes(container.GetHeader(), container.GetHeader() + container.GetHeaderBytes()),
            Bytes(container.GetTrailer(), container.GetTrailer() + container.GetTrailerBytes())};
}

// MediaDataEnd over a copy of exactly the bytes given, so that AddressSanitizer sees a read past them.
bool MediaDataEndOf(const Bytes& head, uint64_t at, uint64_t* end)
{
    const Bytes given(head);
    return Mp4Index::MediaDataEnd(given.data(), given.size(), at, end);
}

uint64_t FindIndexIn(const Bytes& bytes)
{
    const Bytes given(bytes);
    return Mp4Index::FindIndexAtEnd(given.data(), given.size());
}

struct Read
{
    bool ok = false;
    ParameterSets sets;
    std::string why;
    bool cleared = true;  // every length 0
};

// Reads the sets from the first `size` bytes of the index, given in a block of exactly that size so
// that AddressSanitizer sees a read past them.
Read ReadSets(const Bytes& index, uint8_t type, size_t size = SIZE_MAX)
{
    const Bytes given(index.begin(), index.begin() + std::min(size, index.size()));
    COMPRESSION_CODEC_INFO info;
    std::memset(&info, 0xEE, sizeof(info));
    const char* why = nullptr;
    Read read;
    read.ok = Mp4Index::ReadParameterSets(given.data(), given.size(), type, &info, &why);
    read.why = why ? why : "";
    read.sets.vps.assign(info.VPS, info.VPS + std::min<size_t>(info.VPSLength, CODEC_INFO_VPS_MAX));
    read.sets.sps.assign(info.SPS, info.SPS + std::min<size_t>(info.SPSLength, CODEC_INFO_SPS_MAX));
    read.sets.pps.assign(info.PPS, info.PPS + std::min<size_t>(info.PPSLength, CODEC_INFO_PPS_MAX));
    read.cleared = info.VPSLength == 0 && info.SPSLength == 0 && info.PPSLength == 0;
    return read;
}

struct Codec
{
    const char* fixture;
    uint8_t type;
    const char* configurationPath;
};
const Codec kCodecs[] = {
    {"h264_high_bframes", 4, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC"},
    {"h265_main", 5, "moov/trak/mdia/minf/stbl/stsd/hev1/hvcC"},
};

}  // namespace

// The sets come back as written, from the whole index or from its sample description alone; any
// shorter piece gives none.
TEST(Mp4Index, SetsOfTheWrittenIndexFromItsSampleDescription)
{
    for (const Codec& codec : kCodecs)
    {
        SCOPED_TRACE(codec.fixture);
        const ParameterSets sets = FixtureSets(codec.fixture);
        const Bytes index = WrittenIndex(codec.type, sets);
        const Box tree = ParseTree(index.data(), index.size());
        const Box* configuration = tree.Find(codec.configurationPath);
        ASSERT_NE(configuration, nullptr);
        const size_t descriptionEnd = configuration->offset + configuration->bytes.size();
        ASSERT_LT(descriptionEnd, index.size()) << "the sample tables follow the description";
        ASSERT_LE(descriptionEnd, Mp4Index::DescriptionBytes);

        for (size_t size : {index.size(), descriptionEnd})
        {
            const Read read = ReadSets(index, codec.type, size);
            ASSERT_TRUE(read.ok) << size << ": " << read.why;
            EXPECT_EQ(read.sets.vps, sets.vps);
            EXPECT_EQ(read.sets.sps, sets.sps);
            EXPECT_EQ(read.sets.pps, sets.pps);
        }
        for (size_t size = 0; size < descriptionEnd; ++size)
        {
            const Read read = ReadSets(index, codec.type, size);
            ASSERT_FALSE(read.ok) << "cut to " << size << " bytes";
            EXPECT_TRUE(read.cleared);
            EXPECT_FALSE(read.why.empty());
        }
    }
}

// Damage inside an index of whole size: the sets it cannot give whole and of their own kind are
// refused with the reason.
TEST(Mp4Index, DamagedIndexGivesNoSets)
{
    const ParameterSets h264 = FixtureSets("h264_high_bframes");
    const ParameterSets h265 = FixtureSets("h265_main");
    const Bytes avcIndex = WrittenIndex(4, h264);
    const Bytes hevcIndex = WrittenIndex(5, h265);
    const Box avcTree = ParseTree(avcIndex.data(), avcIndex.size());
    const Box hevcTree = ParseTree(hevcIndex.data(), hevcIndex.size());
    const size_t avcc = avcTree.Find(kCodecs[0].configurationPath)->offset;
    const size_t hvcc = hevcTree.Find(kCodecs[1].configurationPath)->offset;
    const size_t stsd = avcTree.Find("moov/trak/mdia/minf/stbl/stsd")->offset;
    const size_t sps = avcc + 8 + 8;  // avcC header, configuration up to the SPS length
    const size_t vpsArray = hvcc + 8 + 23;

    struct Case
    {
        const char* title;
        const Bytes* index;
        uint8_t type;
        size_t at;  // where the bytes are written
        Bytes bytes;
        const char* why;
    };
    const Case cases[] = {
        {"not an index", &avcIndex, 4, 4, Text("free"), "it is not an index"},
        {"the sample description renamed", &avcIndex, 4, stsd + 4, Text("stsx"), "it holds no sample description"},
        {"a box smaller than its header before the description", &avcIndex, 4, stsd, U32(4),
         "it holds no sample description"},
        {"no sample entry", &avcIndex, 4, stsd + 12, U32(0), "it describes no H.264 frames"},
        {"H.264 frames read as H.265", &avcIndex, 5, 0, {}, "it describes no H.265 frames"},
        {"the avcC box renamed", &avcIndex, 4, avcc + 4, Text("avcX"), "it holds no whole avcC box"},
        {"the avcC box longer than its sample entry", &avcIndex, 4, avcc, U32(0x10000), "it holds no whole avcC box"},
        {"a configuration of another version", &avcIndex, 4, avcc + 8, Hex("02"),
         "its avcC box is not a version 1 configuration"},
        {"the SPS longer than the box", &avcIndex, 4, sps - 2, U16(0x7FFF), "an SPS is cut"},
        {"the SPS of another unit type", &avcIndex, 4, sps, Hex("68"), "its first SPS is not an SPS"},
        {"no PPS", &avcIndex, 4, sps + h264.sps.size(), Hex("00"), "its avcC box lacks the SPS or the PPS"},
        {"the PPS longer than the box", &avcIndex, 4, sps + h264.sps.size() + 1, U16(0x7FFF), "a PPS is cut"},
        {"an H.265 VPS array of another type", &hevcIndex, 5, vpsArray, Hex("27"),
         "its hvcC box lacks the VPS, the SPS or the PPS"},
        {"an H.265 VPS longer than the box", &hevcIndex, 5, vpsArray + 3, U16(0x7FFF), "a parameter set is cut"},
        {"an H.265 VPS of another unit type", &hevcIndex, 5, vpsArray + 5, Hex("42"),
         "a parameter set is not of its array's type"},
        {"an H.265 configuration of another version", &hevcIndex, 5, hvcc + 8, Hex("00"),
         "its hvcC box is not a version 1"},
        {"a JPEG index", nullptr, 4, 0, {}, "it describes no H.264 frames"},
    };
    const Bytes jpegIndex = WrittenIndex(3, {});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        Bytes index = c.index ? *c.index : jpegIndex;
        ASSERT_LE(c.at + c.bytes.size(), index.size());
        std::copy(c.bytes.begin(), c.bytes.end(), index.begin() + c.at);
        const Read read = ReadSets(index, c.type);
        EXPECT_FALSE(read.ok);
        EXPECT_TRUE(read.cleared);
        EXPECT_EQ(read.why.rfind(c.why, 0), 0u) << read.why;
    }
}

// Every byte of the sample description overwritten in turn, with 0x00 and 0xFF: whatever the result,
// nothing is read outside the bytes given, and sets given are whole and of their kind.
TEST(Mp4Index, EveryByteOfTheDescriptionOverwrittenStaysInside)
{
    for (const Codec& codec : kCodecs)
    {
        SCOPED_TRACE(codec.fixture);
        const Bytes written = WrittenIndex(codec.type, FixtureSets(codec.fixture));
        const Box tree = ParseTree(written.data(), written.size());
        const Box* configuration = tree.Find(codec.configurationPath);
        ASSERT_NE(configuration, nullptr);
        const size_t end = configuration->offset + configuration->bytes.size();
        for (size_t at = 0; at < end; ++at)
            for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF)})
            {
                Bytes index = written;
                index[at] = value;
                const Read read = ReadSets(index, codec.type, end);
                if (!read.ok)
                    continue;
                ASSERT_FALSE(read.sets.sps.empty()) << at;
                ASSERT_FALSE(read.sets.pps.empty()) << at;
                const int spsType = codec.type == 5 ? (read.sets.sps[0] >> 1) & 0x3F : read.sets.sps[0] & 0x1F;
                EXPECT_EQ(spsType, codec.type == 5 ? 33 : 7) << at;
            }
    }
}

// One box header in every form: 32-bit and 64-bit sizes, a size of 0 running to the end of what holds
// it, a box longer than the bytes (cut), and the headers that do not fit or declare less than
// themselves.
TEST(Mp4Index, BoxHeadersAreCheckedAgainstTheBytesGiven)
{
    const struct
    {
        const char* title;
        Bytes bytes;
        uint64_t at;
        bool ok;
        uint64_t payload, end, size;
        bool whole;
    } cases[] = {
        {"32-bit", Cat({U32(12), Text("free"), U32(0)}), 0, true, 8, 12, 12, true},
        {"32-bit after another box", Cat({U32(8), Text("free"), U32(9), Text("skip"), Hex("00")}), 8, true, 16, 17, 9,
         true},
        {"64-bit", Cat({U32(1), Text("mdat"), U64(20), U32(0)}), 0, true, 16, 20, 20, true},
        {"to the end of what holds it", Cat({U32(0), Text("moov"), U32(0), U32(0)}), 0, true, 8, 16, 0, true},
        {"longer than the bytes", Cat({U32(100), Text("mdat"), U32(0)}), 0, true, 8, 12, 100, false},
        {"64-bit longer than the bytes", Cat({U32(1), Text("mdat"), U64(1ull << 40)}), 0, true, 16, 16, 1ull << 40,
         false},
        {"smaller than its header", Cat({U32(7), Text("free"), U32(0)}), 0, false, 0, 0, 0, false},
        {"64-bit smaller than its header", Cat({U32(1), Text("mdat"), U64(15)}), 0, false, 0, 0, 0, false},
        {"header cut", Cat({U32(8), Text("fre")}), 0, false, 0, 0, 0, false},
        {"64-bit header cut", Cat({U32(1), Text("mdat"), U32(0)}), 0, false, 0, 0, 0, false},
        {"beyond the bytes", Cat({U32(8), Text("free")}), 9, false, 0, 0, 0, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        const Bytes given(c.bytes);
        Mp4Index::Box box;
        ASSERT_EQ(Mp4Index::BoxAt(given.data(), c.at, given.size(), &box), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(box.start, c.at);
        EXPECT_EQ(box.payload, c.payload);
        EXPECT_EQ(box.end, c.end);
        EXPECT_EQ(box.size, c.size);
        EXPECT_EQ(box.whole, c.whole);
    }
}

// The header block the writer puts in front of the frames ends with the media data box's header, in
// its 32-bit form up to the last file size it holds and in its 64-bit form beyond: the media data ends
// where the frames do, and the written index follows there to the file's end.
TEST(Mp4Index, TheWrittenMediaDataEndsWhereItsFramesDoAndTheIndexFollows)
{
    for (const uint64_t payload : {20000ull, 0xFFFFFFFFull - 44, 0xFFFFFFFFull - 43})
    {
        SCOPED_TRACE(payload);
        const Blocks blocks = WrittenBlocks(payload);
        ASSERT_GE(blocks.header.size(), 16u);
        const uint64_t at = blocks.header.size() - 16;
        const Bytes head(blocks.header.end() - 16, blocks.header.end());
        uint64_t end = 0;
        ASSERT_TRUE(MediaDataEndOf(head, at, &end));
        EXPECT_EQ(end, blocks.header.size() + payload);

        const Bytes index(blocks.index.begin(), blocks.index.begin() + 16);
        EXPECT_TRUE(Mp4Index::IsIndex(index.data(), index.size(), blocks.index.size()));
        EXPECT_FALSE(Mp4Index::IsIndex(index.data(), index.size(), blocks.index.size() + 1));
        EXPECT_FALSE(Mp4Index::IsIndex(index.data(), index.size(), blocks.index.size() - 1));
        EXPECT_FALSE(Mp4Index::IsIndex(index.data(), 7, blocks.index.size())) << "a header cut";
    }
}

// Heads that do not end with a media data box's header, or whose box runs to the file's end or past
// 64 bits, give no end.
TEST(Mp4Index, DamagedHeadsGiveNoMediaDataEnd)
{
    const Bytes free8 = Cat({U32(8), Text("free")});
    const struct
    {
        const char* title;
        Bytes head;
        uint64_t at;
    } cases[] = {
        {"the media data box renamed", Cat({free8, U32(5000), Text("mdax")}), 28},
        {"a box of 4 bytes in front", Cat({U32(4), Text("free"), U32(5000), Text("mdat")}), 28},
        {"a box in front that holds the header", Cat({U32(16), Text("free"), U32(5000), Text("mdat")}), 28},
        {"a box in front longer than the bytes", Cat({U32(17), Text("free"), U32(5000), Text("mdat")}), 28},
        {"the media data to the file's end", Cat({free8, U32(0), Text("mdat")}), 28},
        {"the media data smaller than its header", Cat({free8, U32(7), Text("mdat")}), 28},
        {"64-bit, smaller than its header", Cat({U32(1), Text("mdat"), U64(15)}), 28},
        {"64-bit, to the file's end", Cat({U32(1), Text("mdat"), U64(0)}), 28},
        {"64-bit, its end past 64 bits", Cat({U32(1), Text("mdat"), U64(~0ull - 20)}), 28},
        {"the header not at the end", Cat({U32(16), Text("mdat"), U64(0)}), 28},
        {"no bytes", {}, 28},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        uint64_t end = 0;
        EXPECT_FALSE(MediaDataEndOf(c.head, c.at, &end));
    }
}

// An index moved up behind what is left of the media data ends the file: it is found there, and not
// where the bytes hold "moov" without a box that runs to their end.
TEST(Mp4Index, AnIndexIsFoundWhereItRunsToTheEndOfTheFile)
{
    const Bytes index = WrittenBlocks(20000).index;
    Bytes frames(3000);
    std::mt19937 noise(3);
    for (uint8_t& byte : frames)
        byte = static_cast<uint8_t>(noise());
    const Bytes decoy = Cat({U32(40), Text("moov")});  // a box that ends before the bytes do
    std::copy(decoy.begin(), decoy.end(), frames.begin() + 100);
    const Bytes file = Cat({frames, index});
    EXPECT_EQ(FindIndexIn(file), frames.size());
    EXPECT_EQ(FindIndexIn(index), 0u);
    // Cut anywhere, the index no longer ends the bytes: none is found, and nothing is read outside them.
    for (size_t cut = 1; cut < index.size(); ++cut)
    {
        const Bytes cutFile(file.begin(), file.end() - cut);
        ASSERT_EQ(FindIndexIn(cutFile), cutFile.size()) << "cut by " << cut;
    }
    // An index declaring no size runs to the end by definition.
    Bytes open = file;
    std::copy_n(U32(0).begin(), 4, open.begin() + frames.size());
    EXPECT_EQ(FindIndexIn(open), frames.size());
    EXPECT_EQ(FindIndexIn({}), 0u);
}

// Every byte of a written head overwritten in turn, with 0x00 and 0xFF: whatever the result, nothing
// is read outside the bytes given, and an end given lies behind the head.
TEST(Mp4Index, EveryByteOfTheHeadOverwrittenStaysInside)
{
    for (const uint64_t payload : {20000ull, 0xFFFFFFFFull - 43})
    {
        const Blocks blocks = WrittenBlocks(payload);
        const Bytes written(blocks.header.end() - 16, blocks.header.end());
        for (size_t at = 0; at < written.size(); ++at)
            for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF)})
            {
                Bytes head = written;
                head[at] = value;
                uint64_t end = 0;
                if (MediaDataEndOf(head, 1000, &end))
                {
                    EXPECT_GE(end, 1016u) << at;
                }
            }
    }
}
