// The settings tree and the configuration list (reply 210). This program runs from a directory of
// its own beside the other programs, holding only the emulator plugin (libgrab_simulated.so): every
// other capture-hardware plugin counts as not installed here. Producers are found only in the
// producer directories a test names, copies of the producer stand-in linked beside it.
#include <gtest/gtest.h>

#include <cinttypes>
#include <filesystem>
#include <fstream>
#include <memory>
#include <strings.h>

#include "ConfigTestSupport.h"
#include "Node/Config/ConfigSettingID.h"
#include "Node/ErrorReport.h"

namespace
{

namespace fs = std::filesystem;
using namespace configtest;

// ---------------------------------------------------------------------------------------------------
// The tree

bool IsMakeSetting(const DEVICE_PARAMETER_DESC& record)
{
    // An ID packs the kind from bit 16 up, the make in the next lower byte and an index in the
    // lowest: 0x80400 is kind 8, make 4, index 0. The test for a positive value comes before the
    // casts, so zero and negative values are rejected first. Make settings have a nonzero kind and
    // make and index 0, which leaves out global settings such as 0x300.
    const int64_t id = record.value.AsInt64();
    return record.kind == DPK_PARAMETER && record.type == DPT_BOOL && id > 0 &&
           ConfigSetting::Kind(uint32_t(id)) != 0 && ConfigSetting::Make(uint32_t(id)) != 0 &&
           ConfigSetting::Index(uint32_t(id)) == 0;
}

// An enum record keeps its setting ID in increment, other parameter records keep it in value, so
// the field to compare depends on the type. Returns the first match as a pointer into the shared
// tree, or null when no record has the ID.
const DEVICE_PARAMETER_DESC* FindSetting(uint32_t id)
{
    for (const DEVICE_PARAMETER_DESC& record : Config::m_ConfigList)
        if (record.kind == DPK_PARAMETER &&
            (record.type == DPT_ENUM ? record.increment.AsInt64() : record.value.AsInt64()) == int64_t(id))
            return &record;
    return nullptr;
}

// The caption the tree shows for a catalogue make name.
std::string CaptionOf(uint32_t kind, const char* makeName)
{
    const std::string name = makeName;
    if (name == "Generic camera")
        return "Generic";
    if (name == "Vieworks")
        return "Viewworks";
    // This respelling applies to the ThunderBolt kind only; the same name under another kind must
    // be shown exactly as the catalogue has it.
    if (kind == HARDWARE_KIND__THUNDERBOLT && name == "Ximea")
        return "XIMEA";
    return name;
}

// Checks in both directions: each make record must lead to a filled cell whose caption it shows,
// and then the number of make records must equal the number of filled cells.
TEST(ConfigTree, HoldsEveryCatalogueMakeOnceUnderItsCatalogueID)
{
    const std::vector<DEVICE_PARAMETER_DESC>& tree = Config::m_ConfigList;
    // Other tests here address records by position (230, 270, 340, 345), so a record inserted into
    // the tree changes this size and may shift those positions as well.
    ASSERT_EQ(tree.size(), 350u);
    uint32_t makes = 0;
    for (const DEVICE_PARAMETER_DESC& record : tree)
    {
        if (!IsMakeSetting(record))
            continue;
        ++makes;
        const uint32_t id = uint32_t(record.value.AsInt64());
        const uint32_t kind = ConfigSetting::Kind(id), make = ConfigSetting::Make(id);
        SCOPED_TRACE(record.displayName);
        // IsMakeSetting only rules out a kind or make of zero. These upper bounds must hold before
        // the two numbers index the table, so they are fatal assertions.
        ASSERT_LT(kind, CONFIG_TABLE_HARDWARE_KINDS);
        ASSERT_LT(make, CONFIG_TABLE_MAKES);
        const CONFIG_TABLE_ENTRY& cell = Config::m_ConfigTable[0][kind][make];
        ASSERT_FALSE(cell.IsEmpty());
        EXPECT_EQ(CaptionOf(kind, cell.szMakeName), record.displayName);
    }
    uint32_t cells = 0;
    // The count starts at index 0 in both dimensions. A filled cell at kind 0 or make 0 would be
    // counted here although IsMakeSetting accepts no record for it.
    for (uint32_t kind = 0; kind < CONFIG_TABLE_HARDWARE_KINDS; ++kind)
        for (uint32_t make = 0; make < CONFIG_TABLE_MAKES; ++make)
            cells += Config::m_ConfigTable[0][kind][make].IsEmpty() ? 0 : 1;
    EXPECT_EQ(makes, cells) << "every catalogue cell is offered exactly once";
}

// Ties literal IDs to literal table positions, so a change in how IDs are packed is noticed even
// if tree and catalogue still agree with each other. 0x80400 has to be the cell at kind 8, make 4,
// which is read directly below.
TEST(ConfigTree, MakeIDsSelectTheirCatalogueCells)
{
    const DEVICE_PARAMETER_DESC* baumer = FindSetting(0x80400);
    ASSERT_TRUE(baumer);
    EXPECT_STREQ(baumer->displayName, "Baumer");
    const CONFIG_TABLE_ENTRY& cell = Config::m_ConfigTable[0][8][4];
    EXPECT_STREQ(cell.szHardwarePlugin, "grab_genicam");
    EXPECT_STREQ(cell.szProducer, "bgapi2_gige.cti");
    EXPECT_STREQ(cell.szCameraPlugin, "camctl_baumer");

    const struct
    {
        uint32_t id;
        const char* caption;
    } matrox[] = {
        {0x60600, "Imperx"}, {0x60500, "IO Industries"}, {0x60900, "Mikrotron"}, {0x60E00, "Vision Research"}};
    for (const auto& make : matrox)
    {
        const DEVICE_PARAMETER_DESC* record = FindSetting(make.id);
        ASSERT_TRUE(record) << std::hex << make.id;
        EXPECT_STREQ(record->displayName, make.caption);
    }
    // 0x300 has kind 0, so it is a setting of the node and not a make. It is a float record, and
    // FindSetting therefore finds it by its value field, while min and max hold the allowed range.
    const DEVICE_PARAMETER_DESC* memory = FindSetting(0x300);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->type, uint32_t(DPT_FLOAT));
    EXPECT_EQ(memory->min.AsDouble(), 20.0);
    EXPECT_EQ(memory->max.AsDouble(), 80.0);
}

// Ethernet and USB offer a make per index up to the kind's highest catalogue index, and the rest of
// the kind's block stays hidden; a catalogue altered to end at `highest` shows where the bound comes from.
TEST(ConfigTree, OffersEthernetAndUsbMakesUpToTheKindsHighestIndex)
{
    // Number of make slots each of the two groups reserves. The slots follow their group record
    // directly, so Ethernet, with its group at 230, occupies records 231 to 249.
    constexpr uint32_t kBlock = 19;
    // The reference tree is built afresh from the shipped table, so the comparison is between two
    // results of BuildConfigList and not with m_ConfigList, whose records listing can alter.
    const std::vector<DEVICE_PARAMETER_DESC> shipped = Config::BuildConfigList(Config::m_ConfigTable);
    const struct
    {
        uint32_t kind;
        uint32_t group;
        uint32_t highest;
    } cases[] = {
        {HARDWARE_KIND__ETHERNET, 230, 17},  // a make added after the last
        {HARDWARE_KIND__ETHERNET, 230, 19},  // the block full
        {HARDWARE_KIND__USB, 270, 14},       // the last two taken out
        {HARDWARE_KIND__USB, 270, 16},       // as shipped
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " up to make " << c.highest);
        // Each case edits its own copy, so the shipped table and the following cases are
        // unaffected.
        const auto catalogue = std::make_unique<CONFIG_TABLE>(Config::m_ConfigTable);
        // A reference to the row inside the copy: edits to cells are what BuildConfigList sees
        // when it is given the catalogue below.
        CONFIG_TABLE_ENTRY(&cells)[CONFIG_TABLE_MAKES] = catalogue->cells[CAPTURE_DEVICE_TYPE__CAMERA][c.kind];
        // Makes above the highest index are cleared, and empty ones up to it are filled with a
        // copy of make 1 under another name, so the row has no gaps. For USB ending at 14, makes
        // 15 and 16 become empty.
        for (uint32_t make = 1; make < CONFIG_TABLE_MAKES; ++make)
            if (make > c.highest)
                cells[make] = {};
            else if (cells[make].IsEmpty())
            {
                cells[make] = cells[1];
                cells[make].szMakeName = "Added make";
            }

        const std::vector<DEVICE_PARAMETER_DESC> tree = Config::BuildConfigList(*catalogue);
        // The size must not depend on the catalogue: slots without a make are hidden, not removed,
        // so the records behind the block keep their positions. It is fatal because the loops
        // below index both trees.
        ASSERT_EQ(tree.size(), shipped.size());
        ASSERT_EQ(tree[c.group].children.size(), kBlock);
        for (uint32_t make = 1; make <= kBlock; ++make)
        {
            SCOPED_TRACE(testing::Message() << "make " << make);
            const DEVICE_PARAMETER_DESC& record = tree[c.group + make];
            // Children are stored as positions in the tree. Make 3 of the Ethernet group is child
            // 2 and record 233.
            EXPECT_EQ(tree[c.group].children[make - 1], c.group + make);
            if (make <= c.highest)
            {
                EXPECT_TRUE(IsMakeSetting(record));
                EXPECT_EQ(record.value.AsInt64(), int64_t(ConfigSetting::MakeID(c.kind, make)));
                EXPECT_EQ(CaptionOf(c.kind, cells[make].szMakeName), record.displayName);
            }
            else
            {
                // A slot past the highest make stays in the tree with the ID 0, which
                // IsMakeSetting rejects, so it cannot be taken for a make.
                EXPECT_TRUE(record.flags.Any(DPF_HIDDEN));
                EXPECT_EQ(record.value.AsInt64(), 0);
            }
        }
        // Outside the kind's block the tree is the shipped one.
        for (uint32_t at = 0; at < tree.size(); ++at)
            if (at <= c.group || at > c.group + kBlock)
            {
                // The group record itself is compared too; for USB, with its group at 270, only
                // records 271 to 289 are left out.
                EXPECT_STREQ(tree[at].displayName, shipped[at].displayName) << "record " << at;
                EXPECT_EQ(tree[at].value.AsInt64(), shipped[at].value.AsInt64()) << "record " << at;
                EXPECT_EQ(tree[at].flags.load(), shipped[at].flags.load()) << "record " << at;
            }
    }
}

// ---------------------------------------------------------------------------------------------------
// The list

struct Pair
{
    uint32_t id;
    // The eight bytes as sent. They are an integer for settings such as an address or a sync mode,
    // but the bit pattern of a double for the memory share 0x300.
    int64_t value;
    bool operator==(const Pair& other) const { return id == other.id && value == other.value; }
};

// Lets the test framework print a mismatch readably: the ID in hexadecimal as the tests write it,
// then the stream is set back to decimal for the value.
std::ostream& operator<<(std::ostream& out, const Pair& pair)
{
    return out << "(0x" << std::hex << pair.id << ", " << std::dec << pair.value << ")";
}

// The decoded parts of one reply. The size counts all its bytes, including the four of the NodeID
// in front of the tree.
struct ConfigListReply
{
    std::vector<CtrlParamToken> tokens;
    std::vector<Pair> pairs;
    uint32_t size = 0;
};

// Writes one line per token in stream order. The golden file is compared with this text byte for
// byte, so a change to any format string here means the golden file has to be made again.
std::string Render(const std::vector<CtrlParamToken>& tokens)
{
    std::string text;
    for (const CtrlParamToken& token : tokens)
    {
        char line[600];
        if (token.kind == PARAM_TOKEN__GROUP)
            std::snprintf(line, sizeof(line), "group 0x%x flags 0x%x \"%s\"\n", token.id, token.flags,
                          token.name.c_str());
        else if (token.kind == PARAM_TOKEN__SETTING)
        {
            std::snprintf(line, sizeof(line), "setting 0x%x flags 0x%x type %d \"%s\"", token.id, token.flags,
                          token.valueType, token.name.c_str());
            std::string setting = line;
            // Relies on the numeric order of the DPT values: types up to DPT_FLOAT have their
            // value and range printed. The value is written as an integer even for a float; only
            // its range and step are written as floating point.
            if (token.valueType <= int32_t(DPT_FLOAT))
            {
                std::snprintf(line, sizeof(line), " value %" PRId64, token.value.AsInt64());
                setting += line;
                if (token.valueType == int32_t(DPT_FLOAT))
                    std::snprintf(line, sizeof(line), " [%g .. %g step %g]", token.minimum.AsDouble(),
                                  token.maximum.AsDouble(), token.increment.AsDouble());
                else
                    std::snprintf(line, sizeof(line), " [%" PRId64 " .. %" PRId64 " step %" PRId64 "]",
                                  token.minimum.AsInt64(), token.maximum.AsInt64(), token.increment.AsInt64());
                setting += line;
            }
            // An enum setting lists its selected value and then each option as number and text,
            // which is where a "Not Installed" suffix becomes visible in the golden file.
            if (token.valueType == int32_t(DPT_ENUM))
            {
                std::snprintf(line, sizeof(line), " value %" PRId64 " options", token.value.AsInt64());
                setting += line;
                for (const auto& entry : token.entries)
                    setting += " " + std::to_string(entry.first) + ":\"" + entry.second + "\"";
            }
            std::snprintf(line, sizeof(line), "%s\n", setting.c_str());
        }
        else
            std::snprintf(line, sizeof(line), "end\n");
        text += line;
    }
    return text;
}

class ConfigList : public ConfigFixture
{
protected:
    // The reply as the dispatcher sends it: NodeID, tree, pairs.
    std::optional<ConfigListReply> List(const CONFIG_LIST_ADDRESSES& addresses = {})
    {
        // Deliberately short of a whole reply: the nine global pairs alone take 108 bytes.
        // GetConfigList has to enlarge the buffer, so buffer.data must be read again after the
        // call and not kept from before it.
        Buffer buffer(64);
        // The size goes in as the number of bytes already used, here the NodeID, and comes back as
        // the end of the reply.
        uint32_t size = 4;
        const uint32_t node = g_Config.GetLocalNodeID();
        std::memcpy(buffer.data, &node, 4);
        // Clears earlier errors, so the text a caller prints when there is no reply belongs to
        // this call.
        ClearLastError();
        if (!g_Config.GetConfigList(buffer, &size, addresses))
            return std::nullopt;
        ConfigListReply reply;
        reply.size = size;
        // The decoder reports how many bytes the tree took, and that is what locates the pair
        // count: it lies at 4 + consumed.
        uint64_t consumed = 0;
        EXPECT_EQ(CtrlDecodeParamList(buffer.data + 4, size - 4, &reply.tokens, &consumed), CTRL_DECODE__OK);
        uint64_t at = 4 + consumed;
        uint32_t count = 0;
        EXPECT_LE(at + 4, size);
        std::memcpy(&count, buffer.data + at, 4);
        at += 4;
        // A pair takes 12 bytes, four for the ID and eight for the value. The product is formed in
        // 64 bits so that a corrupt count cannot wrap round and match the size by chance.
        EXPECT_EQ(at + uint64_t(count) * 12, size) << "the pairs end the reply";
        // The expectations above do not stop the function, so the loop checks the remaining bytes
        // itself and a wrong count cannot lead it past the end of the reply.
        for (uint32_t i = 0; i < count && at + 12 <= size; ++i, at += 12)
        {
            Pair pair;
            // Copied byte by byte because pairs are packed 12 bytes apart, which leaves the 64-bit
            // values without their natural alignment.
            std::memcpy(&pair.id, buffer.data + at, 4);
            std::memcpy(&pair.value, buffer.data + at + 4, 8);
            reply.pairs.push_back(pair);
        }
        return reply;
    }
    // Matches kind as well as ID, since groups and settings share one token list. The result
    // points into the reply and is valid only as long as the reply is; it is null when the token
    // is absent, as for a hidden group.
    static const CtrlParamToken* Token(const ConfigListReply& reply, int32_t kind, uint32_t id)
    {
        for (const CtrlParamToken& token : reply.tokens)
            if (token.kind == kind && uint32_t(token.id) == id)
                return &token;
        return nullptr;
    }
    static std::vector<Pair> GlobalPairs(int64_t memory = 0)
    {
        // The pairs that open the list for each camera configuration tested here. The memory share
        // is sent as the bits of a double, so 50.0 is copied into the integer and not converted.
        // Their order is part of the expectation, and one test replaces entries by position.
        double share = 50.0;
        std::memcpy(&memory, &share, 8);
        return {{1, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {0x100, 0}, {0x200, 0}, {0x300, memory}};
    }
};

constexpr const char* kEmulatorLocal =
    "NodeID = 1\n[Camera]\nCaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
    "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n";

TEST_F(ConfigList, EmulatorOnlyNodeGivesTheGoldenStream)
{
    // The 2 is the result of loading and not a node ID: it is expected here although the local
    // file says NodeID = 1.
    ASSERT_EQ(Load(Global(1, 0), kEmulatorLocal), 2);
    std::optional<ConfigListReply> reply = List();
    ASSERT_TRUE(reply) << LastError();

    std::vector<Pair> expected = GlobalPairs();
    // The hardware kind comes first and its camera make second: kind 1, then make 1 of kind 1.
    expected.push_back({0x10000, 0});
    expected.push_back({0x10100, 0});
    EXPECT_EQ(reply->pairs, expected);

    // The golden rendering was made once with Render from this stream and checked by hand against the
    // tree (hidden groups and slots absent, flags of what this directory lacks).
    const fs::path golden = acqtest::SourceDir() / "tests/Node/Config/fixtures/EmulatorOnlyList.txt";
    const std::string rendered = Render(reply->tokens);
    EXPECT_EQ(rendered, acqtest::ReadFile(golden)) << "the stream as rendered now:\n" << rendered;
    // Checked apart from the golden file, so making that file again cannot let a hidden group slip
    // into the expected text. The rendering is also printed on a mismatch, ready to be inspected.
    for (const char* hidden : {"Unused", "Active Silicon", "BitFlow", "Matrox", "Silicon Software", "ThunderBolt"})
        EXPECT_EQ(rendered.find(hidden), std::string::npos) << hidden;
}

TEST_F(ConfigList, AddressesPairsAreTheOnesPassedIn)
{
    ASSERT_EQ(Load(Global(1, 0), kEmulatorLocal), 2);
    // Network byte order as the network side holds them; the top bit set must not turn negative.
    const CONFIG_LIST_ADDRESSES addresses{0x0100000A, 0x0200A8C0, 0xFEFFFFFF};
    std::optional<ConfigListReply> reply = List(addresses);
    ASSERT_TRUE(reply) << LastError();
    std::vector<Pair> expected = GlobalPairs();
    // The positions are those of GlobalPairs: entry 0 has the ID 1, entry 6 has 0x100 and entry 7
    // has 0x200.
    expected[0].value = 0x0100000A;  // MANAGER_IP
    expected[6].value = 0x0200A8C0;  // CONTROL_IP
    // Widened without a sign this is 4278190079; passing through a signed 32-bit integer would
    // give -16777217.
    expected[7].value = 0xFEFFFFFF;  // STREAM_IP
    expected.push_back({0x10000, 0});
    expected.push_back({0x10100, 0});
    EXPECT_EQ(reply->pairs, expected);
}

TEST_F(ConfigList, MissingPleoraPluginDisablesItsProviderOptionsOnce)
{
    ASSERT_EQ(Load(Global(1, 0), kEmulatorLocal), 2);
    // Listing marks options in the shared tree, which outlives the reply. The second round shows
    // that a name already marked does not get the suffix again.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        std::optional<ConfigListReply> reply = List();
        ASSERT_TRUE(reply);
        const CtrlParamToken* ethernet = Token(*reply, PARAM_TOKEN__SETTING, 0xFF0004);
        const CtrlParamToken* usb = Token(*reply, PARAM_TOKEN__SETTING, 0xFF0005);
        ASSERT_TRUE(ethernet && usb);
        ASSERT_EQ(ethernet->entries.size(), 3u);
        EXPECT_EQ(ethernet->entries[0].second, "Pleora eBus driver - Not Installed -");
        ASSERT_EQ(usb->entries.size(), 1u);
        EXPECT_EQ(usb->entries[0].second, "Pleora eBus driver - Not Installed -");
        // Looked up in the tree by position, because the entries of a token carry just a number
        // and a text and no flags.
        EXPECT_TRUE(Config::m_ConfigList[340].flags.Any(DPF_READ_ONLY));
        EXPECT_TRUE(Config::m_ConfigList[345].flags.Any(DPF_READ_ONLY));
    }
}

// The group for kind 8 is disabled because none of its makes is usable here, while the emulator's
// group stays enabled. The flags are masked, so other bits set on a token do not matter.
TEST_F(ConfigList, MissingProducerDisablesTheMakeAndAKindWithoutMakes)
{
    ASSERT_EQ(Load(Global(1, 0), kEmulatorLocal), 2);
    std::optional<ConfigListReply> reply = List();
    ASSERT_TRUE(reply);
    const CtrlParamToken* basler = Token(*reply, PARAM_TOKEN__SETTING, 0x80300);
    const CtrlParamToken* ethernet = Token(*reply, PARAM_TOKEN__GROUP, 0x80000);
    const CtrlParamToken* emulator = Token(*reply, PARAM_TOKEN__GROUP, 0x10000);
    ASSERT_TRUE(basler && ethernet && emulator);
    EXPECT_EQ(basler->flags & DPF_READ_ONLY, int32_t(DPF_READ_ONLY));
    EXPECT_EQ(ethernet->flags & DPF_READ_ONLY, int32_t(DPF_READ_ONLY));
    EXPECT_EQ(emulator->flags & DPF_READ_ONLY, 0) << "libgrab_simulated.so lies beside this program";
}

TEST_F(ConfigList, ProducerInAProducerDirectoryEnablesItsMakeAndKind)
{
    // A producer counts as installed when the GenTL plugin would load it: the stand-in under the
    // catalogue's names, and a file of another producer's name that is no library.
    acqtest::TempDir producers("acq-producers");
    // Both names are copies of the same loadable library, because a file's presence is not enough;
    // the text file written below is the counterexample.
    for (const char* name : {"ProducerGEV.cti", "bgapi2_gige.cti"})
        std::filesystem::copy_file(acqtest::OutputDir() / "libsimgentl.cti", producers.path() / name);
    acqtest::WriteFile(producers.path() / "ProducerU3V.cti", "producer");
    // Has to be in place before List, which is when the producers are looked for, and stays in
    // scope until the end of the test.
    EnvSetting path("GENICAM_GENTL64_PATH", producers.str().c_str());
    ASSERT_EQ(Load(Global(1, 0), kEmulatorLocal), 2);
    std::optional<ConfigListReply> reply = List();
    ASSERT_TRUE(reply);
    const CtrlParamToken* basler = Token(*reply, PARAM_TOKEN__SETTING, 0x80300);
    const CtrlParamToken* ethernet = Token(*reply, PARAM_TOKEN__GROUP, 0x80000);
    const CtrlParamToken* generic = Token(*reply, PARAM_TOKEN__SETTING, 0x80100);
    const CtrlParamToken* providers = Token(*reply, PARAM_TOKEN__SETTING, 0xFF0004);
    ASSERT_TRUE(basler && ethernet && generic && providers);
    EXPECT_EQ(basler->flags & DPF_READ_ONLY, 0);
    EXPECT_EQ(ethernet->flags & DPF_READ_ONLY, 0);
    EXPECT_EQ(generic->flags & DPF_READ_ONLY, 0) << "a generic provider (Baumer GAPI) is installed";
    // Option 0 belongs to another driver; option 1 is the one whose producer was copied, so its
    // text must have no suffix.
    EXPECT_EQ(providers->entries[1].second, "Baumer GAPI driver");
    // 0x90300 is make 3 of kind 9. The comparison with 0x80300, the same make number under kind 8,
    // shows that each kind is judged by its own producer.
    EXPECT_EQ(Token(*reply, PARAM_TOKEN__SETTING, 0x90300)->flags & DPF_READ_ONLY, int32_t(DPF_READ_ONLY))
        << "a producer file that does not load is not installed";
    EXPECT_EQ(Token(*reply, PARAM_TOKEN__SETTING, 0x80500)->flags & DPF_READ_ONLY, int32_t(DPF_READ_ONLY))
        << "Emergent is shown disabled whatever is installed";
}

TEST_F(ConfigList, TwoBaslerCamerasGiveSixteenPairs)
{
    ASSERT_EQ(Load(Global(0, 2),
                   "NodeID = 2\n[Camera]\nCaptureDevice = \"ethernet\", \"grab_genicam\"\n"
                   "CTI = \"ProducerGEV.cti\", \"GEV\"\nSyncMode = 4\nCameraModel1 = \"Basler\", \"camctl_basler\"\n"
                   "CameraModel2 = \"Basler\", \"camctl_basler\", MAC=00:30:53:0A:0B:0C\n"),
              2);
    std::optional<ConfigListReply> reply = List();
    ASSERT_TRUE(reply) << LastError();
    std::vector<Pair> expected = GlobalPairs();
    // Seven camera pairs after the nine global ones make sixteen. The kind, the sync mode and the
    // provider come once, then a make and a MAC pair for each camera. The IDs repeat, so only the
    // order tells which MAC belongs to which camera. A camera without a MAC gives 0, and
    // 00:30:53:0A:0B:0C becomes 0x0030530A0B0C.
    const std::vector<Pair> cameras = {{0x80000, 0},
                                       {0xFF0001, 4},
                                       {0xFF0004, 0},
                                       {0x80300, 0},
                                       {0x8FF01, 0},
                                       {0x80300, 0},
                                       {0x8FF01, 0x0030530A0B0C}};
    expected.insert(expected.end(), cameras.begin(), cameras.end());
    EXPECT_EQ(reply->pairs.size(), 16u);
    EXPECT_EQ(reply->pairs, expected);
}

TEST_F(ConfigList, DetectionTimeInSecondsAndNoProviderPairForKaya)
{
    const struct
    {
        uint32_t milliseconds;
        int64_t seconds;
    } cases[] = {{0, 15}, {30000, 30}};
    // The file holds milliseconds and the list seconds, so 30000 becomes 30. A time of 0 is listed
    // as 15 and not as 0.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.milliseconds);
        ASSERT_EQ(
            Load(Global(1, 0), "NodeID = 1\nMaxMemUseAllowed = 0%\n[Camera]\nCaptureDevice = \"KAYA Instruments frame "
                               "grabber\", \"grab_kyfg\"\nMaxDetectionTime = " +
                                   std::to_string(c.milliseconds) + "\nCameraModel = \"KAYA\", \"camctl_kaya\"\n"),
            2);
        std::optional<ConfigListReply> reply = List();
        ASSERT_TRUE(reply) << LastError();
        std::vector<Pair> expected = GlobalPairs();
        // Kind 5 with make 9. Unlike the Ethernet list there is no 0xFF0004 pair for a provider
        // and no MAC pair after the make.
        const std::vector<Pair> kaya = {
            {0x50000, 0}, {0xFF0001, 0}, {0xFF0002, c.seconds}, {0xFF0003, 0}, {0x50900, 0}};
        expected.insert(expected.end(), kaya.begin(), kaya.end());
        EXPECT_EQ(reply->pairs, expected) << "MaxMemUseAllowed 0 is listed as 50.0";
    }
}

TEST_F(ConfigList, SensorHardwareFailsTheListAndLeavesTheSize)
{
    ASSERT_EQ(Load(Global(0, 0, "SensorsConnectedToNode1 = 1\n"),
                   "NodeID = 1\n[Sensor]\nCaptureDevice = \"Rig\", \"grab_scripted\"\n"),
              2);
    Buffer buffer(64);
    // As in List, four bytes count as used on entry. A failed call must leave that number alone,
    // so a caller never takes a partly written list for a reply.
    uint32_t size = 4;
    EXPECT_FALSE(g_Config.GetConfigList(buffer, &size, CONFIG_LIST_ADDRESSES{}));
    EXPECT_EQ(size, 4u);
    EXPECT_NE(LastError().find("Failed to generate configuration list (not camera)"), std::string::npos) << LastError();
}

// ---------------------------------------------------------------------------------------------------
// Round trip: the list's pairs pushed back give the same configuration.

std::vector<CtrlConfigGroup> PushFromPairs(const std::vector<Pair>& pairs, uint32_t node)
{
    // Group 0 carries the settings shared by all nodes, and the other group those of the given
    // node. IDs up to 8 go to the first; the rest, including the memory share 0x300, go to the
    // second.
    CtrlConfigGroup global{0, {}}, own{node, {}};
    for (const Pair& pair : pairs)
    {
        if (pair.id == 1 || pair.id == 0x100 || pair.id == 0x200)
            continue;  // read-only addresses
        DEVICE_PARAMETER__SETTING setting{};
        setting.id = pair.id;
        // The value goes back as the same 64-bit integer it came as, so the memory share keeps the
        // bits of its double.
        setting.value = LongDouble::FromInt64(pair.value);
        (pair.id <= 8 ? global : own).settings.push_back(setting);
    }
    std::vector<CtrlConfigGroup> groups{global};
    // The push names both nodes in ascending order, with an empty group for the one not listed.
    // The node has to be 1 or 2, otherwise its settings would be in no group.
    for (uint32_t n = 1; n <= 2; ++n)
        groups.push_back(n == node ? own : CtrlConfigGroup{n, {}});
    return groups;
}

TEST_F(ConfigList, PairsPushedBackGiveTheSameConfiguration)
{
    // Offline: the node may name the GenTL plugin, which is not installed beside this program.
    ASSERT_EQ(Load(Global(0, 3, "AllowFailedDevices = 1\nNodesOffline = 2\n"),
                   "NodeID = 2\nMaxMemUseAllowed = 35%\n[Camera 1-2]\nCaptureDevice = \"Ethernet\", \"grab_genicam\"\n"
                   "CTI = \"ProducerGEV.cti\", \"GEV\"\nSyncMode = 4\nCameraModel1 = \"Basler\", \"camctl_basler\"\n"
                   "CameraModel2 = \"Basler\", \"camctl_basler\", MAC=00:30:53:0A:0B:0C\n[Camera 3]\n"
                   "CaptureDevice = \"Software Emulator\", \"grab_simulated\"\n"
                   "CameraModel = \"Software Camera Emulator\", \"grab_simulated\"\n"),
              2);
    std::optional<ConfigListReply> reply = List();
    ASSERT_TRUE(reply) << LastError();
    ASSERT_TRUE(Push(PushBody(PushFromPairs(reply->pairs, 2)))) << LastError();

    // Loads again from the configuration files, so the checks below see what the push wrote and
    // not what was still in memory.
    ASSERT_EQ(g_Config.LoadConfig(), 2) << ReadConfig("local.cfg");
    EXPECT_TRUE(g_Config.IsFailedDevicesAllowed());
    // The file and the list give a percentage, the getter a fraction: 35% must come back as 0.35.
    EXPECT_FLOAT_EQ(g_Config.GetMaxMemUseAllowed(), 0.35f);
    ASSERT_EQ(CameraEntries(), 2u) << ReadConfig("local.cfg");
    const CONFIGURATION__CAPTURE_HARDWARE__CAMERA* ethernet = Camera(0);
    EXPECT_STREQ(ethernet->Name, "Ethernet");
    EXPECT_STREQ(ethernet->PluginName, "grab_genicam");
    EXPECT_STREQ(ethernet->CTI, "ProducerGEV.cti");
    EXPECT_EQ(ethernet->SyncMode, 4u);
    // The pairs carry no device numbers. The ranges 1-2 and 3 have to be rebuilt from the order of
    // the kinds and the number of makes that follow each.
    EXPECT_EQ(ethernet->FirstDeviceID, 1u);
    EXPECT_EQ(ethernet->LastDeviceID, 2u);
    ASSERT_EQ(ethernet->Cameras.size(), 2u);
    EXPECT_EQ(ethernet->Cameras[0]->MAC, 0u);
    // The MAC has to stay with the second camera; the first had none and must still read 0.
    EXPECT_EQ(ethernet->Cameras[1]->MAC, 0x0030530A0B0Cu);
    const CONFIGURATION__CAPTURE_HARDWARE__CAMERA* emulator = Camera(1);
    EXPECT_STREQ(emulator->PluginName, "grab_simulated");
    EXPECT_EQ(emulator->FirstDeviceID, 3u);
    EXPECT_EQ(emulator->LastDeviceID, 3u);

    // Listing the reloaded configuration must give the same pairs in the same order, which also
    // covers listed settings that have no check of their own above.
    std::optional<ConfigListReply> again = List();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pairs, reply->pairs);
}

}  // namespace
