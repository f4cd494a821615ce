// The media library: the media-list and media-information bodies byte for byte, renaming, notes,
// the consistency test, and hostile metadata files.
#include <gtest/gtest.h>

#include <unistd.h>

#include "Container/Mp4TestSupport.h"
#include "Copied.h"
#include "Node/Storage/RecordMetadata.h"
#include "StorageTestSupport.h"
#include "tools/acqctl/AcqCtlMedia.h"

namespace
{

using namespace storagetest;
using storagetest::operator<<;

using mp4test::Hex;

// Bytes become two-digit pairs, each followed by a space, or by a newline after every 32nd byte,
// so a failed comparison shows the differing row. Both sides of a comparison go through this
// function, so the separators cancel out. OneScene also feeds its output back into Hex, which
// therefore has to skip spaces and newlines.
std::string ToHex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char digits[4];
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        std::snprintf(digits, sizeof(digits), "%02x", bytes[i]);
        text += digits;
        text += (i % 32 == 31) ? "\n" : " ";
    }
    return text;
}

// 11 is the count for a whole text: the three leading groups plus the eight single bytes. The
// constants below call this during static initialisation, before a test runs.
GUID Guid(const char* text)
{
    GUID guid{};
    EXPECT_EQ(Storage::GuidFromString(text, &guid), 11) << text;
    return guid;
}

// Media 01020304-0506-0708-090A-0B0C0D0E0F10 (bytes 04 03 02 01 06 05 08 07 09 .. 10), recording all
// 0xBB, scenes all 0xC1 and 0xC2.
const GUID kMedia = Guid("01020304-0506-0708-090A-0B0C0D0E0F10");
// With sixteen equal bytes, text order and memory order look alike. Only kMedia, whose bytes all
// differ, shows whether a GUID's first three groups are written in little-endian order.
const GUID kRecording = Guid("BBBBBBBB-BBBB-BBBB-BBBB-BBBBBBBBBBBB");
const GUID kScene1 = Guid("C1C1C1C1-C1C1-C1C1-C1C1-C1C1C1C1C1C1");
const GUID kScene2 = Guid("C2C2C2C2-C2C2-C2C2-C2C2-C2C2C2C2C2C2");
constexpr MEDIA_CREATION_TIME kTime{2024, 5, 6, 7, 8, 9};

const char kSummary0[] = "00000000 0000003f ffff7f7f";  // location 0, free 0.5, remaining FLT_MAX
// It has the shape of a record header, 32 bytes, with both lengths 0 and a GUID of 0xFF bytes. One
// closes each list: the scenes of a recording, the recordings of a media, the media of a location,
// and the locations.
const char kTerminator[] = "0000000000000000 0000000000000000 ffffffffffffffffffffffffffffffff";
// kTime as six little-endian u32 values: 2024 is 0x7E8, hence e8070000. Change both together.
const char kTimeHex[] = "e8070000 05000000 06000000 07000000 08000000 09000000";
// 1,500,000 is 0x16E360, stored low byte first in eight bytes. It matches the default duration of
// WriteScene.
const char kDurationHex[] = "60e3160000000000";  // 1,500,000 us

// Tests prepare the tree in one of two ways: the Write functions lay down single metadata files
// with fixed contents, or CreateRecording and DeviceDriver make a recording through the storage.
// List and Info then fetch the reply bodies as plain vectors, releasing what the storage
// allocated.
class MediaLibrary : public StorageFixture
{
protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        OpenTestLog();
        // Media_GetList refuses while the state is RECORDING, so each test starts from IDLE.
        g_pStatus->SetState(IDLE);
    }

    // The tree's level files written directly, with fixed names, times and GUIDs.

    // One recording disk (and a general storage) with the probe's figures: free 0.5.
    void ConfigureDisks(uint32_t disks = 1, uint32_t cameras = 0, bool general = true)
    {
        Cluster cluster = Disks(disks, cameras);
        if (general)
            cluster.general = Dir("general").string();
        // The probe's figures are set before Configure receives the probe. An empty initialiser
        // takes its default figures, which give the free 0.5 in kSummary0.
        for (uint32_t i = 0; i < disks; ++i)
            m_Probe.Set(Disk(i).string(), {});
        m_Probe.Set(Root() / "general", {});
        Configure(cluster, &m_Probe);
    }

    fs::path Level(uint32_t disk, const GUID* media, const GUID* recording = nullptr, const GUID* scene = nullptr) const
    {
        // Only the GUIDs given add a directory, so the same function yields a disk's root, a
        // media, a recording or a scene. A lower level without its parents would give a path that
        // is not in the tree.
        fs::path path = Root() / ("disk" + std::to_string(disk));
        for (const GUID* guid : {media, recording, scene})
            if (guid)
                path /= GuidText(*guid);
        return path;
    }

    static void WriteBytes(const fs::path& file, const void* data, size_t size)
    {
        // Parent directories are created here, so a test can write a scene without first writing
        // its media or recording. The explicit size keeps NUL bytes in the written data.
        fs::create_directories(file.parent_path());
        acqtest::WriteFile(file, std::string(static_cast<const char*>(data), size));
    }

    void WriteVolume(uint32_t disk, const GUID& media, const char* name, const char* file = "volume.meta")
    {
        // Zeroing the struct and copying at most size - 1 characters guarantees a NUL.
        // NamesAndNotesWithoutTheirNulAreCut needs the opposite and fills its structs itself.
        VOLUME_METADATA volume{};
        std::strncpy(volume.Name, name, sizeof(volume.Name) - 1);
        WriteBytes(Level(disk, &media) / file, &volume, sizeof(volume));
    }

    // record.meta of a one-node cluster with `cameras` cameras on node 1, cut to `size` bytes if given.
    void WriteRecord(uint32_t disk, const GUID& media, const GUID& recording, const char* name, uint32_t cameras = 0,
                     size_t size = 0)
    {
        // The single node is node 1 and the cameras are device type 0. With the default of 0
        // cameras, Media_GetInfo has no device to describe.
        ClusterTopology topology(1, "Library", 1);
        topology.SetDeviceCount(0, 1, cameras);
        uint8_t image[RecordMetadata::MaximumSize];
        const uint32_t bytes = RecordMetadata::Build(name, kTime, &topology, image);
        // A given size replaces the built length and is read straight from image, so it must not
        // exceed RecordMetadata::MaximumSize.
        WriteBytes(Level(disk, &media, &recording) / "record.meta", image, size ? size : bytes);
    }

    void WriteScene(uint32_t disk, const GUID& media, const GUID& recording, const GUID& scene, const char* name,
                    uint64_t duration = 1500000, const char* notes = "")
    {
        // Names longer than 63 characters and notes longer than 511 are cut, which leaves the last
        // byte of each field 0. The duration goes in unchanged, so 0 can be written to make the
        // list mark the scene.
        SCENE_METADATA metadata{};
        std::strncpy(metadata.Name, name, sizeof(metadata.Name) - 1);
        metadata.Created = kTime;
        metadata.DurationMicroseconds = duration;
        std::strncpy(metadata.Notes, notes, sizeof(metadata.Notes) - 1);
        WriteBytes(Level(disk, &media, &recording, &scene) / "scene.meta", &metadata, sizeof(metadata));
    }

    std::vector<uint8_t> List(MEDIA_LOCATION location = MEDIA_LOCATION__RECORDING_STORAGE)
    {
        // The body comes from malloc and belongs to the caller, hence std::free after copying. If
        // the call fails, the null pointer and size 0 give an empty vector, and the test goes on
        // with the failure recorded.
        uint8_t* body = nullptr;
        uint32_t size = 0;
        EXPECT_TRUE(g_Storage.Media_GetList(location, &body, &size)) << LastErrorText();
        std::vector<uint8_t> bytes(body, body + size);
        std::free(body);
        return bytes;
    }

    // A directory as a client on another machine reaches it: "//<machine>" in front of the path.
    static std::string SeenFromElsewhere(const std::string& path)
    {
        // Passing one byte less than the zeroed buffer keeps a NUL at the end even if the host
        // name is cut.
        char host[256] = {};
        gethostname(host, sizeof(host) - 1);
        return "//" + std::string(host) + path;
    }

    // The info body of the ID (empty when the call fails).
    std::vector<uint8_t> Info(const MEDIA_ID& id, bool* ok = nullptr)
    {
        // Both objects belong to the caller and are deleted here. They start as null, so a failed
        // call that sets neither leaves nothing to copy, and deleting null does nothing. Callers
        // who must tell a failure from an empty body pass ok.
        Buffer* info = nullptr;
        uint32_t size = 0;
        ClusterTopology* topology = nullptr;
        const bool result = g_Storage.Media_GetInfo(&id, &info, &size, &topology);
        if (ok)
            *ok = result;
        std::vector<uint8_t> bytes;
        if (info)
            bytes.assign(info->data, info->data + size);
        delete info;
        delete topology;
        return bytes;
    }

    // Configure receives its address, so it has to outlive ConfigureDisks and is a member of the
    // fixture.
    FakeDiskProbe m_Probe;
};

// ---- The media list, byte for byte ----

// Media record "Vol" (length 36), recording "Take" (65), scene "S1" (72, notes "") and scene "S2" (73,
// notes "n"); totals: recording 65 + 72 + 73 + 32 = 242, media 36 + 242 + 32 = 310, location 374.
std::string SceneHex(const char* guidByte, const char* name, const char* flags, const char* notes, int length)
{
    // The GUID is one hex byte repeated 16 times, which is why the scene GUIDs used here consist
    // of equal bytes.
    const std::string guid = [&] {
        std::string bytes;
        for (int i = 0; i < 16; ++i)
            bytes += guidByte;
        return bytes;
    }();
    // A scene has no child records, so its own length and its total are the same. Only the lowest
    // byte is variable, so length must stay below 256: 72 gives 48 and seven zero bytes.
    char lengths[64];
    std::snprintf(lengths, sizeof(lengths), "%02x00000000000000 %02x00000000000000", length, length);
    // The flags stand between the GUID and the name. The fixed part is 32 header + 4 flags + 24
    // time + 8 duration + 2 NULs = 70 bytes, so "S1" without notes takes 72 and "S2" with "n"
    // takes 73.
    return std::string(lengths) + guid + flags + name + kTimeHex + kDurationHex + notes;
}

TEST_F(MediaLibrary, OneMediaOneRecordingTwoScenesByteForByte)
{
    ConfigureDisks();
    WriteVolume(0, kMedia, "Vol");
    WriteRecord(0, kMedia, kRecording, "Take");
    WriteScene(0, kMedia, kRecording, kScene1, "S1");
    WriteScene(0, kMedia, kRecording, kScene2, "S2", 1500000, "n");

    // The scenes come in the order the file system lists the recording's directory.
    std::vector<std::string> order;
    // A directory_iterator promises no order, so the expected body follows what it returns for the
    // unchanged directory instead of assuming that S1 comes first.
    for (const fs::directory_entry& entry : fs::directory_iterator(Level(0, &kMedia, &kRecording)))
        if (entry.is_directory())
            order.push_back(entry.path().filename().string());
    ASSERT_EQ(order.size(), 2u);
    // Name and notes are passed as hex with their NUL: 533100 is "S1", and 6e00 is the note "n".
    const std::string s1 = SceneHex("c1", "533100", "00000000", "00", 72);
    const std::string s2 = SceneHex("c2", "533200", "00000000", "6e00", 73);
    const std::string scenes = order[0] == GuidText(kScene1) ? s1 + s2 : s2 + s1;

    // The location's total of 374 covers its 32-byte header, the media's 310 bytes and the
    // terminator of the media list. The fourth terminator closes the locations and lies outside
    // that total, which explains the extra 32 in the size check.
    const std::string expected =
        std::string(kSummary0) +
        // location: 32 bytes, total 374 (0x176), key location 0
        "2000000000000000 7601000000000000 00000000 000000000000000000000000"
        // media "Vol": 36, total 310 (0x136), GUID bytes in memory order
        "2400000000000000 3601000000000000 04030201 0605 0807 090a0b0c0d0e0f10 566f6c00"
        // recording "Take": 65 (0x41), total 242 (0xf2), node count 1, time
        "4100000000000000 f200000000000000 bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb 01000000 54616b6500" +
        kTimeHex + scenes + kTerminator + kTerminator + kTerminator + kTerminator;
    const std::vector<uint8_t> body = List();
    EXPECT_EQ(body.size(), 12u + 374u + 32u);
    EXPECT_EQ(ToHex(body), ToHex(Hex(expected)));
}

// Media "Vol" / recording "Take" / scene "S1", the scene's flags and name varying.
std::string OneScene(const char* mediaName, const char* recordingName, const char* sceneName, const char* flags,
                     const char* duration = kDurationHex)
{
    // The three vectors include the NUL, while the constants 70, 61 and 33 already count it, hence
    // the "- 1" in each length.
    const std::vector<uint8_t> media(mediaName, mediaName + std::strlen(mediaName) + 1);
    const std::vector<uint8_t> recording(recordingName, recordingName + std::strlen(recordingName) + 1);
    const std::vector<uint8_t> scene(sceneName, sceneName + std::strlen(sceneName) + 1);
    // Lengths are built from the inside out, because each total includes its children and their
    // terminator. For "Vol", "Take" and "S1": scene 72, recording 65 + 72 + 32 = 169, media 36 +
    // 169 + 32 = 237, location 32 + 237 + 32 = 301.
    const uint64_t sceneLength = 70 + scene.size() - 1;
    const uint64_t recordingLength = 61 + recording.size() - 1;
    const uint64_t recordingTotal = recordingLength + sceneLength + 32;
    const uint64_t mediaLength = 33 + media.size() - 1;
    const uint64_t mediaTotal = mediaLength + recordingTotal + 32;
    const uint64_t locationTotal = 32 + mediaTotal + 32;
    // Copies the host's byte order, so the expected text is right on a little-endian machine, as
    // the fixed hex strings also assume.
    auto u64 = [](uint64_t value) {
        std::vector<uint8_t> bytes(8);
        std::memcpy(bytes.data(), &value, 8);
        return ToHex(bytes);
    };
    // Only three terminators are appended, for scenes, recordings and media. The test adds the
    // fourth, which closes the locations and is there even when the location is left out. The "00"
    // after the duration is the empty notes.
    return u64(32) + u64(locationTotal) + "00000000 000000000000000000000000" + u64(mediaLength) + u64(mediaTotal) +
           "04030201 0605 0807 090a0b0c0d0e0f10" + ToHex(media) + u64(recordingLength) + u64(recordingTotal) +
           "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb 01000000" + ToHex(recording) + kTimeHex + u64(sceneLength) +
           u64(sceneLength) + "c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1" + flags + ToHex(scene) + kTimeHex + duration + "00" +
           kTerminator + kTerminator + kTerminator;
}

// One media, one recording, one scene at most, written as the row says.
struct ListShape
{
    const char* title;
    // A null pointer means that neither the volume file nor record.meta is written.
    const char* volumeFile;  // "volume.meta" or "artist.meta"
    const char* names[3];    // media, recording, scene
    size_t recordSize;       // 0: the whole record.meta
    bool scene;
    uint64_t duration;
    std::string expected;  // hex after the summary
};

// Leaving out works upwards: a recording that is unreadable or has no scene is dropped, a media
// without recordings goes with it, and then the location record too, so those rows expect an empty
// string. The flag text 00000080 is 0x80000000 in little-endian order, which is bit 31. The rows
// call OneScene during static initialisation, so it may use only data that is
// constant-initialised, such as the hex arrays.
const ListShape kShapes[] = {
    {"location without media", nullptr, {}, 0, false, 0, ""},
    {"volume name from artist.meta",
     "artist.meta",
     {"Old", "Take", "S1"},
     0,
     true,
     1500000,
     OneScene("Old", "Take", "S1", "00000000")},
    {"record.meta of 423 bytes leaves out the recording and its media",
     "volume.meta",
     {"Vol", "Take", "S1"},
     423,
     true,
     1500000,
     ""},
    {"duration 0 sets bit 31",
     "volume.meta",
     {"Vol", "Take", "S1"},
     0,
     true,
     0,
     OneScene("Vol", "Take", "S1", "00000080", "0000000000000000")},
    {"empty names are No name",
     "volume.meta",
     {"", "", ""},
     0,
     true,
     1500000,
     OneScene("No name", "No name", "No name", "00000000")},
    {"recording without scenes leaves out its media", "volume.meta", {"Vol", "Take", "S1"}, 0, false, 0, ""},
};

// Joins the fixture with the rows, so that each row gets its own tree and its own SetUp.
class MediaListShapes : public MediaLibrary, public ::testing::WithParamInterface<ListShape>
{};

TEST_P(MediaListShapes, ListedAsThePartsSay)
{
    const ListShape& shape = GetParam();
    ConfigureDisks();
    if (shape.volumeFile)
    {
        WriteVolume(0, kMedia, shape.names[0], shape.volumeFile);
        WriteRecord(0, kMedia, kRecording, shape.names[1], 0, shape.recordSize);
    }
    // Written apart from the volume and the record, so a row can have a recording without a scene.
    if (shape.scene)
        WriteScene(0, kMedia, kRecording, kScene1, shape.names[2], shape.duration);
    // The closing terminator is expected in every row. With an empty shape the body is 12 + 32 =
    // 44 bytes.
    const std::string expected = std::string(kSummary0) + shape.expected + kTerminator;
    EXPECT_EQ(ToHex(List()), ToHex(Hex(expected)));
}

INSTANTIATE_TEST_SUITE_P(Shapes, MediaListShapes, ::testing::ValuesIn(kShapes), ByTitle());

// The summary is sent even when the location has no path. A location with a path but no media has
// the same 44 bytes and differs only in its summary values.
TEST_F(MediaLibrary, LocationWithoutPathsIs44Bytes)
{
    ConfigureDisks(1, 0, false);
    // General storage: no path; its summary is free 1.0 and remaining 0.
    EXPECT_EQ(ToHex(List(MEDIA_LOCATION__GENERAL_STORAGE)),
              ToHex(Hex(std::string("01000000 0000803f 00000000") + kTerminator)));
}

TEST_F(MediaLibrary, ListIsRefusedWhenBusyOrForAnUnknownLocation)
{
    ConfigureDisks();
    uint8_t* body = nullptr;
    uint32_t size = 0;
    g_pStatus->SetState(RECORDING);
    EXPECT_FALSE(g_Storage.Media_GetList(MEDIA_LOCATION__RECORDING_STORAGE, &body, &size));
    EXPECT_TRUE(ErrorTextHas("Cannot get media list - busy"));
    // Leaves RECORDING, so the second refusal comes from the location and not from the busy check.
    g_pStatus->SetState(PLAYBACK);
    // Without this, the text of the first refusal could still be there when the second is checked.
    ClearLastError();
    // The list uses key 0 for the recording storage and 1 for the general storage, so 2 names
    // neither.
    EXPECT_FALSE(g_Storage.Media_GetList(static_cast<MEDIA_LOCATION>(2), &body, &size));
    EXPECT_TRUE(ErrorTextHas("Invalid media location"));
    // Neither refusal may touch the outputs: a caller that frees the body after a failure must
    // find its null pointer.
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(MediaLibrary, LongListGrowsItsBlock)
{
    // Enough scenes for more than the first 1 MiB of the block: every record is there and whole.
    ConfigureDisks();
    WriteVolume(0, kMedia, "Vol");
    WriteRecord(0, kMedia, kRecording, "Take");
    // The longest notes that fit the 512-byte field with their NUL, to make each scene record as
    // large as possible for its short name.
    std::string notes(511, 'x');
    constexpr uint32_t kScenes = 1400;  // 582 bytes each: more than three quarters of 1 MiB
    // Each scene needs a GUID of its own, because the GUID names its directory. A repeated one
    // would overwrite an earlier scene and the body would come out 582 bytes short.
    for (uint32_t i = 0; i < kScenes; ++i)
        WriteScene(0, kMedia, kRecording, MakeGuid(10000 + i), "S", 1000, notes.c_str());
    const std::vector<uint8_t> body = List();
    // In numbers: 12 + 32 + 36 + 65 + 814,800 + 128 = 815,073 bytes.
    ASSERT_EQ(body.size(), 12u + 32 + 36 + 65 + kScenes * (70 + 1 + 511) + 4 * 32u);
    uint64_t locationTotal = 0;
    // Skips the 12-byte summary and the location's own length to reach its total. That total
    // leaves out the summary and the last terminator: 815,073 - 44 = 815,029. It is only known
    // once the last scene is written, so it must also be right after the block has grown.
    std::memcpy(&locationTotal, body.data() + 12 + 8, sizeof(locationTotal));
    EXPECT_EQ(locationTotal, body.size() - 12 - 32);
}

// ---- Media information ----

TEST_F(MediaLibrary, InfoWithoutDevicesOnThisNodeIsFourBytes)
{
    ConfigureDisks();
    WriteVolume(0, kMedia, "Vol");
    WriteRecord(0, kMedia, kRecording, "Take");
    WriteScene(0, kMedia, kRecording, kScene1, "S1");
    bool ok = false;
    // Only the device count is sent. With no device there is neither a client path nor a device
    // map. The trailing space comes from ToHex.
    EXPECT_EQ(ToHex(Info({0, kMedia, kRecording, kScene1}, &ok)), "00 00 00 00 ");
    EXPECT_TRUE(ok);
}

TEST_F(MediaLibrary, ClientPathFollowsTheLocalClientSource)
{
    ConfigureDisks(1, 1);
    ASSERT_TRUE(CreateRecording(4100)) << LastErrorText();
    DeviceDriver device(DeviceDriver::Settings{});
    ASSERT_TRUE(device.Prepare(m_Media, m_Recording, m_Scene)) << LastErrorText();
    ASSERT_TRUE(device.Store());
    ASSERT_TRUE(device.Finish());
    const MEDIA_ID id{0, m_Media, m_Recording, m_Scene};
    const std::string scene = ScenePath(0, m_Media, m_Recording, m_Scene).string();
    const std::string remote = SeenFromElsewhere(scene);

    // The reply ends with the client path, its NUL and the 40-byte empty device map.
    const struct
    {
        const char* name;
        STORAGE_LOCAL_CLIENT_SOURCE source;
        std::string path;
    } cases[] = {
        {"no source", nullptr, remote},
        {"client elsewhere", [] { return false; }, remote},
        {"client on this machine", [] { return true; }, scene},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_Storage.SetLocalClientSource(c.source);
        const std::vector<uint8_t> info = Info(id);
        // Stops the test before the offsets below can run in front of the vector's beginning.
        ASSERT_GE(info.size(), c.path.size() + 1 + 40);
        // No device map was stored, so the reply ends with 40 zero bytes. The path is found by
        // counting backwards from there, past its NUL, without needing the length of the camera
        // metadata.
        const size_t end = info.size() - 40;
        EXPECT_EQ(info[end - 1], 0);
        EXPECT_EQ(std::string(info.begin() + (end - 1 - c.path.size()), info.begin() + (end - 1)), c.path);
        const std::string bytes(info.begin(), info.end());
        // The remote path ends with the local one, so the comparison above would also accept a
        // remote path where the local one is expected. Searching for the machine's name in front
        // tells the two apart.
        EXPECT_EQ(bytes.find(remote) != std::string::npos, c.path == remote) << "the machine's name in front";
    }
}

TEST_F(MediaLibrary, InfoListsEachCameraWithHeaderTailClientPathAndDeviceMap)
{
    ConfigureDisks(1, 2);
    ASSERT_TRUE(CreateRecording(4000)) << LastErrorText();
    for (uint32_t camera = 0; camera < 2; ++camera)
    {
        DeviceDriver::Settings settings;
        // The driver counts cameras from 0, while the file names and the reply count from 1: index
        // 0 writes camera.meta.1.
        settings.localIndex = camera;
        DeviceDriver device(settings);
        ASSERT_TRUE(device.Prepare(m_Media, m_Recording, m_Scene)) << LastErrorText();
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(device.Store());
        ASSERT_TRUE(device.Finish());
    }
    const MEDIA_ID id{0, m_Media, m_Recording, m_Scene};
    const std::string scene = ScenePath(0, m_Media, m_Recording, m_Scene).string();
    // Seen from another machine: "//<machine>" in front of the normalised path.
    const std::string client = SeenFromElsewhere(scene);

    std::vector<uint8_t> expected = Hex("02000000");
    for (uint32_t camera = 1; camera <= 2; ++camera)
    {
        // The expected body takes the metadata file as stored, header and tail together, because
        // the reply carries those bytes unchanged.
        const std::vector<uint8_t> metadata = ReadBytes(fs::path(scene) / ("camera.meta." + std::to_string(camera)));
        ASSERT_EQ(metadata.size(), 400u);
        // Two little-endian u32 values, the device type 0 and the device number. The number is put
        // in as a single digit, so this holds for cameras 1 to 9.
        const std::vector<uint8_t> head = Hex("00000000 0" + std::to_string(camera) + "000000");
        expected.insert(expected.end(), head.begin(), head.end());
        expected.insert(expected.end(), metadata.begin(), metadata.end());
        expected.insert(expected.end(), client.begin(), client.end());
        expected.push_back(0);
    }
    // No DeviceMapInfo.cfgbin yet: 40 zero bytes.
    std::vector<uint8_t> withoutMap = expected;
    withoutMap.resize(withoutMap.size() + 40, 0);
    EXPECT_EQ(ToHex(Info(id)), ToHex(withoutMap));

    // With the map stored, its bytes: a 40-byte header announcing the 8 bytes after it.
    Buffer map(48);
    // Different values in each position make a shifted or swapped byte visible. The payload size
    // is then written over four of them.
    for (uint32_t i = 0; i < 48; ++i)
        map.data[i] = static_cast<char>(i);
    // The header must announce exactly what follows it: 40 + 8 = 48 bytes.
    const uint32_t payload = 8;
    std::memcpy(map.data + offsetof(DEVICE_MAP_BLOCK_HEADER, payloadSize), &payload, sizeof(payload));
    ASSERT_TRUE(g_Storage.Media_StoreDeviceMapInfo(&map, 48));
    std::vector<uint8_t> withMap = expected;
    withMap.insert(withMap.end(), map.data, map.data + 48);
    EXPECT_EQ(ToHex(Info(id)), ToHex(withMap));
    // Covers both calls above: a scene without a map file is normal and sets no error, unlike the
    // damaged files below.
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__NONE);

    // A map that does not describe itself (empty, cut, a header announcing other bytes) would make the
    // whole reply unreadable: the empty block goes instead, and the client hears why (code 1).
    const fs::path mapFile = fs::path(scene) / "DeviceMapInfo.cfgbin";
    // Read before the loop, which overwrites the file in each round.
    const std::string whole = acqtest::ReadFile(mapFile);
    // The four cases are 0 bytes, 30 (inside the header), 47 (one payload byte missing) and 49
    // (one byte too many). The size must match exactly in both directions.
    for (const std::string& damaged : {std::string(), whole.substr(0, 30), whole.substr(0, 47), whole + "x"})
    {
        SCOPED_TRACE(damaged.size());
        acqtest::WriteFile(mapFile, damaged);
        ClearLastError();
        EXPECT_EQ(ToHex(Info(id)), ToHex(withoutMap));
        EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__DEVICE_FAILURE);
        EXPECT_TRUE(ErrorTextHas("Device map file " + mapFile.string() + " is damaged (" +
                                 std::to_string(damaged.size()) + " bytes): not sent"))
            << LastErrorText();
    }

    // The topology alone.
    ClusterTopology* topology = nullptr;
    // Null pointers for the body and its size ask for the topology only. The topology belongs to
    // the caller, which deletes it.
    ASSERT_TRUE(g_Storage.Media_GetInfo(&id, nullptr, nullptr, &topology));
    ASSERT_NE(topology, nullptr);
    EXPECT_EQ(topology->GetDeviceCount(0, 1), 2u);
    delete topology;
}

// ---- The client's reading of both bodies ----

TEST_F(MediaLibrary, ClientReadsBothBodiesAndRefusesEveryCutOne)
{
    ConfigureDisks(1, 1);
    ASSERT_TRUE(CreateRecording(6000)) << LastErrorText();
    DeviceDriver device({});
    ASSERT_TRUE(device.Prepare(m_Media, m_Recording, m_Scene));
    ASSERT_TRUE(device.Store());
    ASSERT_TRUE(device.Finish());
    // The duration is given in microseconds, so the text below must say 2.500000 s.
    ASSERT_TRUE(g_Storage.Recording_UpdateMetadata(2500000));
    const MEDIA_ID id{0, m_Media, m_Recording, m_Scene};
    ASSERT_TRUE(g_Storage.Media_SetNotes(&id, "first take"));

    const std::vector<uint8_t> list = List();
    std::string text;
    ASSERT_TRUE(AcqCtlFormatMediaList(list.data(), list.size(), &text));
    const std::string ids = GuidText(m_Media) + "/" + GuidText(m_Recording) + "/" + GuidText(m_Scene);
    EXPECT_NE(text.find("  recording storage: free 50.0%"), std::string::npos) << text;
    EXPECT_NE(text.find("    media \"Media\"  id " + GuidText(m_Media) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("      recording \"Take\", 1 node(s), created "), std::string::npos) << text;
    EXPECT_NE(text.find("duration 2.500000 s, flags 0x00000000  id " + ids + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("notes \"first take\""), std::string::npos) << text;

    const std::vector<uint8_t> info = Info(id);
    ASSERT_TRUE(AcqCtlFormatMediaInfo(info.data(), info.size(), &text));
    EXPECT_NE(text.find("device type 0, device 1: \"Cam\", 1 frames of 4096 bytes"), std::string::npos) << text;
    EXPECT_NE(text.find("device map: 40 bytes"), std::string::npos) << text;

    // Every body cut short is refused, never read past its end; cut exactly before the 40-byte
    // device map it is a whole body without a map.
    for (size_t size = 1; size < list.size(); ++size)
        EXPECT_FALSE(AcqCtlFormatMediaList(list.data(), size, &text)) << size;
    // A body that ends just before the map is the one shorter length accepted. Cuts inside the
    // map, even by one byte, are refused.
    for (size_t size = 1; size < info.size(); ++size)
        EXPECT_EQ(AcqCtlFormatMediaInfo(info.data(), size, &text), size == info.size() - 40) << size;
}

// ---- Renaming and notes ----

TEST_F(MediaLibrary, RenameKeepsTheBytesAfterTheNewNameOnEveryDisk)
{
    ConfigureDisks(2);
    for (uint32_t disk = 0; disk < 2; ++disk)
    {
        WriteVolume(disk, kMedia, "LongVolumeName");
        WriteRecord(disk, kMedia, kRecording, "Take");
        WriteScene(disk, kMedia, kRecording, kScene1, "Scene one", 1000, "old notes");
    }
    // Zero GUIDs for the recording and the scene select the media itself, so volume.meta is
    // renamed.
    const GUID zero{};
    const MEDIA_ID media{0, kMedia, zero, zero};
    const MEDIA_ID scene{0, kMedia, kRecording, kScene1};
    ASSERT_TRUE(g_Storage.Media_Rename(&media, "Ab")) << LastErrorText();
    for (uint32_t disk = 0; disk < 2; ++disk)
    {
        const std::vector<uint8_t> volume = ReadBytes(Level(disk, &kMedia) / "volume.meta");
        ASSERT_EQ(volume.size(), 64u);
        // Only "Ab" and its NUL are written, over "Lon", and the rest of the old name stays behind
        // them. The explicit length of 15 keeps the comparison from ending at the first NUL.
        EXPECT_EQ(std::string(volume.begin(), volume.begin() + 15), std::string("Ab\0gVolumeName", 15)) << disk;
    }
    ASSERT_TRUE(g_Storage.Media_Rename(&scene, "Second"));
    ASSERT_TRUE(g_Storage.Media_SetNotes(&scene, "new"));
    for (uint32_t disk = 0; disk < 2; ++disk)
    {
        SCENE_METADATA stored;
        const std::vector<uint8_t> bytes = ReadBytes(Level(disk, &kMedia, &kRecording, &kScene1) / "scene.meta");
        ASSERT_EQ(bytes.size(), sizeof(stored));
        std::memcpy(&stored, bytes.data(), sizeof(stored));
        EXPECT_STREQ(stored.Name, "Second");
        // "Second" with its NUL fills bytes 0 to 6, so bytes 7 and 8 still hold the end of the old
        // name.
        EXPECT_EQ(std::string(stored.Name + 7, 2), "ne");  // the end of "Scene one" behind the new NUL
        EXPECT_STREQ(stored.Notes, "new");
        // "new" with its NUL fills bytes 0 to 3. A write like the one for names would leave the
        // "n" of "notes" at index 4.
        EXPECT_EQ(stored.Notes[4], 0);  // the notes field is rewritten whole ("old notes" is gone)
        EXPECT_EQ(Copied(stored.DurationMicroseconds), 1000u);
    }
    const std::vector<uint8_t> record = ReadBytes(Level(0, &kMedia, &kRecording) / "record.meta");
    // Renaming the media and the scene must leave the recording between them alone.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data())), "Take");
}

TEST_F(MediaLibrary, RenameTriesEveryDiskAndReportsTheOneLackingTheFile)
{
    ConfigureDisks(2);
    // Only the second disk has the media, so the failure on the first comes before the disk that
    // can succeed. The 2 in the message is ENOENT.
    WriteVolume(1, kMedia, "Vol");
    const GUID zero{};
    const MEDIA_ID id{0, kMedia, zero, zero};
    EXPECT_FALSE(g_Storage.Media_Rename(&id, "New"));
    EXPECT_TRUE(ErrorTextHas("Media file " + (Level(0, &kMedia) / "volume.meta").string() + " is missing (2)"))
        << LastErrorText();
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
    // The disk after the missing one is renamed all the same.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ReadBytes(Level(1, &kMedia) / "volume.meta").data())), "New");

    ClearLastError();
    const MEDIA_ID scene{0, kMedia, kRecording, kScene1};
    EXPECT_FALSE(g_Storage.Media_SetNotes(&scene, "x"));
    EXPECT_TRUE(ErrorTextHas("is missing (2)")) << LastErrorText();
}

// ---- Consistency and hostile files ----

struct Hostile
{
    const char* title;
    // Receives the scene's and the recording's directory on disk 0, after the recording is
    // complete.
    void (*damage)(const fs::path& scene, const fs::path& recording);
    bool listed;   // the scene is still listed
    bool damaged;  // with bit 31
    bool infoOk;   // Media_GetInfo's result
    // Compared only when infoOk is true; rows with a failing call put 0 here.
    uint32_t infoDevices;
};

void Patch(const fs::path& file, size_t offset, const void* data, size_t size)
{
    // Reads the whole file, changes it in memory and writes it back. A patch beyond the end
    // lengthens the file, filling a gap with zeros; the row that appends four bytes at offset 400
    // relies on this.
    std::vector<uint8_t> bytes = ReadBytes(file);
    if (bytes.size() < offset + size)
        bytes.resize(offset + size);
    std::memcpy(bytes.data() + offset, data, size);
    acqtest::WriteFile(file, std::string(bytes.begin(), bytes.end()));
}

void PatchU32(const fs::path& file, size_t offset, uint32_t value)
{
    Patch(file, offset, &value, sizeof(value));
}

// Damage in record.meta makes Media_GetInfo fail. An unusable or missing camera.meta.1 only
// removes that device from the reply, and damage to the data file, the suffix or scene.meta leaves
// the device described. The scene stays listed in each row. The tail length sits at offset 328, so
// a 400-byte file has 400 - 332 = 68 bytes of tail, and 69 claims one too many.
const Hostile kHostile[] = {
    {"whole", [](const fs::path&, const fs::path&) {}, true, false, true, 1},
    {"node count 65", [](const fs::path&, const fs::path& r) { PatchU32(r / "record.meta", 88, 65); }, true, true,
     false, 0},
    {"a million device types", [](const fs::path&, const fs::path& r) { PatchU32(r / "record.meta", 156, 1000000); },
     true, true, false, 0},
    {"tail length 3,452,816,844",
     [](const fs::path& s, const fs::path&) { PatchU32(s / "camera.meta.1", 328, 3452816844u); }, true, true, true, 0},
    {"tail length beyond the file", [](const fs::path& s, const fs::path&) { PatchU32(s / "camera.meta.1", 328, 69); },
     true, true, true, 0},
    {"metadata file longer than its tail",
     [](const fs::path& s, const fs::path&) { PatchU32(s / "camera.meta.1", 400, 0); }, true, true, true, 1},
    {"data file shorter than its frames",
     [](const fs::path& s, const fs::path&) { fs::resize_file(s / "camera.data.1", 4096); }, true, true, true, 1},
    {"suffix leaving the scene",
     [](const fs::path& s, const fs::path&) { Patch(s / "camera.meta.1", 276, "/../x", 6); }, true, true, true, 1},
    {"short scene.meta", [](const fs::path& s, const fs::path&) { fs::resize_file(s / "scene.meta", 100); }, true, true,
     true, 1},
    {"device metadata missing", [](const fs::path& s, const fs::path&) { fs::remove(s / "camera.meta.1"); }, true, true,
     true, 0},
};

class MediaHostile : public MediaLibrary, public ::testing::WithParamInterface<Hostile>
{};

TEST_P(MediaHostile, DamageIsMarkedAndNeverTrusted)
{
    const Hostile& c = GetParam();
    ConfigureDisks(1, 1);
    ASSERT_TRUE(CreateRecording(5000)) << LastErrorText();
    DeviceDriver device({});
    ASSERT_TRUE(device.Prepare(m_Media, m_Recording, m_Scene));
    // Four frames of 4096 bytes make 16,384 bytes of data, so cutting the data file to 4096 leaves
    // one frame where the metadata counts four.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(device.Store());
    ASSERT_TRUE(device.Finish());
    ASSERT_TRUE(g_Storage.Recording_UpdateMetadata(40));
    const fs::path scene = ScenePath(0, m_Media, m_Recording, m_Scene);
    // Damage comes last, on a finished recording, so what the row changes is the only difference
    // from the "whole" row, which must pass the check.
    c.damage(scene, scene.parent_path());

    const MEDIA_ID id{0, m_Media, m_Recording, m_Scene};
    EXPECT_EQ(g_Storage.Media_CheckConsistency(&id), !c.damaged);
    const std::vector<uint8_t> body = List();
    // Summary, location, media "Media", recording "Take": the scene record's flags sit right after its
    // header.
    const size_t sceneAt = 12 + 32 + (33 + 5) + (61 + 4);
    // 44 bytes is a body with no location record, only the summary and the last terminator.
    ASSERT_EQ(body.size() > 44, c.listed);
    if (c.listed)
    {
        uint32_t flags = 0;
        std::memcpy(&flags, body.data() + sceneAt + 32, sizeof(flags));
        EXPECT_EQ(flags, c.damaged ? MEDIA_LIST_SCENE_DAMAGED : 0u);
    }
    bool ok = false;
    const std::vector<uint8_t> info = Info(id, &ok);
    EXPECT_EQ(ok, c.infoOk);
    // After a failed call the vector is empty, and reading a count from it would go out of bounds.
    if (ok)
    {
        uint32_t count = 0;
        std::memcpy(&count, info.data(), sizeof(count));
        EXPECT_EQ(count, c.infoDevices);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, MediaHostile, ::testing::ValuesIn(kHostile), ByTitle());

TEST_F(MediaLibrary, NamesAndNotesWithoutTheirNulAreCut)
{
    ConfigureDisks();
    VOLUME_METADATA volume;
    // Fills all 64 bytes, so no NUL is left in the field. The list must stop at the field's end
    // and send 63 characters with a NUL of its own.
    std::memset(volume.Name, 'v', sizeof(volume.Name));
    WriteBytes(Level(0, &kMedia) / "volume.meta", &volume, sizeof(volume));
    WriteRecord(0, kMedia, kRecording, "Take");
    SCENE_METADATA scene{};
    std::memset(scene.Name, 's', sizeof(scene.Name));
    std::memset(scene.Notes, 'n', sizeof(scene.Notes));
    scene.DurationMicroseconds = 5;
    WriteBytes(Level(0, &kMedia, &kRecording, &kScene1) / "scene.meta", &scene, sizeof(scene));
    const std::vector<uint8_t> body = List();
    // Media 33 + 63, recording 65, scene 70 + 63 + 511.
    ASSERT_EQ(body.size(), 12u + 32 + 96 + 65 + 644 + 4 * 32u);
    // These three offsets are the places of the NULs: 139 for the media name, 304 for the scene
    // name, and 848 for the notes, the last byte of the scene record.
    EXPECT_EQ(body[12 + 32 + 32 + 63], 0);
    EXPECT_EQ(body[12 + 32 + 96 + 65 + 32 + 4 + 63], 0);
    EXPECT_EQ(body[12 + 32 + 96 + 65 + 643], 0);
}

TEST_F(MediaLibrary, GuidTextIsReadCaseInsensitivelyAndWholeOrNotAtAll)
{
    GUID guid{};
    EXPECT_EQ(Storage::GuidFromString("01020304-0506-0708-090a-0B0C0D0E0F10", &guid), 11);
    EXPECT_EQ(guid, kMedia);
    // Three groups can be read before the text ends. The GUID still held kMedia from the call
    // above, so the zero value shows that a partial result is cleared and not left mixed with old
    // bytes.
    EXPECT_EQ(Storage::GuidFromString("01020304-0506-07", &guid), 3);
    EXPECT_EQ(guid, GUID{});
    EXPECT_EQ(Storage::GuidFromString("not a guid", &guid), 0);
    EXPECT_EQ(guid, GUID{});
}

}  // namespace
