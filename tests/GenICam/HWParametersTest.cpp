// The camera's feature model on descriptions served by the producer stand-in: reading the description
// through the port's URLs, the walk that makes the parameter records, the change path, and the
// failure values of the feature access the camera-control plugin receives.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <functional>
#include <string>
#include <vector>

#include "GTLDeviceHWAccess.h"
#include "HWParameters.h"
#include "StandInDevice.h"

namespace
{

using acqtest::HarnessLog;
using gentltest::StandInDevice;

// Register block of feature k of a stand-in table (one line per feature, the root category is 0).
constexpr uint64_t FeatureBlock(unsigned k)
{
    // Each feature owns 64 bytes counted by its line in the table: feature 4 starts at 0x10100 and
    // ends before 0x10140, where feature 5 begins.
    return 0x10000 + 0x40ull * k;
}

// A feature model whose port can be told to fail: every access in [from, to) answers GC_ERR_IO.
class FlakyParameters : public HWParameters
{
public:
    using HWParameters::HWParameters;
    // A failing access returns here without reaching the base class, so the camera behind the port
    // sees no read and the buffer stays untouched.
    int Read(void* buffer, int64_t address, int64_t length) override
    {
        return Failing(address) ? GC_ERR_IO : HWParameters::Read(buffer, address, length);
    }
    int Write(const void* buffer, int64_t address, int64_t length) override
    {
        return Failing(address) ? GC_ERR_IO : HWParameters::Write(buffer, address, length);
    }
    // Sets the half-open range that fails from now on. Equal bounds make it empty, so FailRange(0,
    // 0) turns the failures off again.
    void FailRange(uint64_t from, uint64_t to)
    {
        m_from = from;
        m_to = to;
    }

private:
    bool Failing(int64_t address) const
    {
        // Judged by the start address alone; the length of the access plays no part. With the
        // range 0x10100 to 0x10140, a read at 0x10100 fails and one at 0x10140 goes through.
        return static_cast<uint64_t>(address) >= m_from.load() && static_cast<uint64_t>(address) < m_to.load();
    }
    // Both start at zero, an empty range, so a new model behaves like a plain HWParameters until
    // FailRange is called.
    std::atomic<uint64_t> m_from{0}, m_to{0};
};

// The change procedure's calls, in order.
struct ChangeRecorder
{
    struct Call
    {
        unsigned id;
        bool withValues;
        // A copy, because the change path may pass a temporary record; the tests look at it long
        // after the call has returned.
        DEVICE_PARAMETER_DESC record;
    };
    std::vector<Call> calls;

    // Static so that it can be handed to the HWParameters constructor as a plain function; the
    // context pointer given after it there must be the recorder itself.
    static void Procedure(void* context, const DEVICE_PARAMETER_DESC& record, bool withValues, unsigned id)
    {
        static_cast<ChangeRecorder*>(context)->calls.push_back({id, withValues, record});
    }
    std::vector<unsigned> Ids() const
    {
        std::vector<unsigned> ids;
        for (const Call& call : calls)
            ids.push_back(call.id);
        return ids;
    }
};

// Puts the level in front of each text, as in "[2] Camera 9: Orphan parameter Root", so one string
// comparison checks both.
std::vector<std::string> LogLines()
{
    std::vector<std::string> lines;
    for (const auto& line : HarnessLog::Lines())
        lines.push_back("[" + std::to_string(line.level) + "] " + line.text);
    return lines;
}

// ---- The walk ----

const char* const kWalkTable = R"(category Root
category ImageFormatControl display="Image Format Control" description="Size & format"
int Width category=ImageFormatControl value=64 min=16 max=640 inc=16 description="Width of the image"
enum PixelFormat category=ImageFormatControl entries="Mono8=0x01080001,Mono12=0x01100005,Mono16=0x01100007:NA,Mono14=0x01100025:NI" value=Mono12
int PayloadSize category=ImageFormatControl access=RO value=0
category Nested category=ImageFormatControl
bool ReverseX category=Nested value=1
category AcquisitionControl
float AcquisitionFrameRate category=AcquisitionControl value=100 min=1 max=1000
float ExposureTime category=AcquisitionControl value=1000 min=10 max=100000 inc=10
command AcquisitionStart category=AcquisitionControl
int Gain category=AcquisitionControl access=NA value=3
int Hidden category=AcquisitionControl access=NI value=4
category Unseen access=NI
int InUnseen category=Unseen value=1
string DeviceModelName access=RO value="Walk Cam"
int GevCurrentIPAddress access=RO value=0x0A000001 repr=IPV4Address
int Raw value=255 repr=HexNumber
int Mac access=RO value=0x0200000000AA repr=MACAddress
)";

// Holds everything a loaded model points to. The model is declared last and so destroyed first,
// while the records, the recorder and the device it uses still exist.
class FeatureModel : public ::testing::Test
{
protected:
    void Load(const char* table, const std::string& keys = "")
    {
        // The device has to be open before the model is made, since the constructor takes the port
        // handle from it.
        ASSERT_TRUE(device.Open(table, keys));
        model = std::make_unique<FlakyParameters>(&device.gtl(), device.port, "Camera 9", &records,
                                                  ChangeRecorder::Procedure, &recorder);
        ASSERT_TRUE(model->LoadXML()) << HarnessLog::Dump();
    }
    // Finds a record by its feature name. An unknown name first reports the name, then at()
    // throws, so no test goes on with a reference past the end of the records.
    const DEVICE_PARAMETER_DESC& Record(const char* name)
    {
        const unsigned id = Id(name);
        EXPECT_LT(id, records.size()) << name;
        return records.at(id);
    }
    // Goes from name to node to record ID; a node that got no record yields INVALID_PARAMETER_ID.
    unsigned Id(const char* name) { return model->GetId(model->GetNode(name)); }

    StandInDevice device;
    std::vector<DEVICE_PARAMETER_DESC> records;
    ChangeRecorder recorder;
    std::unique_ptr<FlakyParameters> model;
};

// Checks the record numbering that the rest of the model relies on: a parent comes before its
// children, and an enumeration's entries follow it directly as its children.
TEST_F(FeatureModel, WalkMakesRootRecordZeroAndTheRestDepthFirst)
{
    Load(kWalkTable);
    struct Expected
    {
        const char* name;
        uint32_t kind;
        uint32_t type;
        uint32_t parent;
        uint32_t flags;
        std::vector<unsigned> children;
    };
    const uint32_t G = DPK_GROUP, P = DPK_PARAMETER, E = DPK_ENTRY, RO = DPF_READ_ONLY, NA = DPF_NOT_AVAILABLE,
                   HEX = DPF_SHOW_HEX, ROOT = INVALID_PARAMETER_ID;
    // The position in this table is the record ID. Mono14, Hidden and Unseen are missing because
    // they are NI, and InUnseen because the category above it is. Entries count as records, so
    // PayloadSize gets 7 after PixelFormat at 3 and its entries at 4 to 6.
    const Expected expected[] = {
        {"Root", G, 0, ROOT, RO, {1, 10, 15, 16, 17, 18}},
        {"ImageFormatControl", G, 0, 0, RO, {2, 3, 7, 8}},
        {"Width", P, DPT_INT, 1, 0, {}},
        {"PixelFormat", P, DPT_ENUM, 1, 0, {4, 5, 6}},
        {"Mono8", E, DPT_ENUM, 3, 0, {}},
        {"Mono12", E, DPT_ENUM, 3, 0, {}},
        {"Mono16", E, DPT_ENUM, 3, NA, {}},
        {"PayloadSize", P, DPT_INT, 1, RO, {}},
        {"Nested", G, 0, 1, RO, {9}},
        {"ReverseX", P, DPT_BOOL, 8, 0, {}},
        {"AcquisitionControl", G, 0, 0, RO, {11, 12, 13, 14}},
        {"AcquisitionFrameRate", P, DPT_FLOAT, 10, 0, {}},
        {"ExposureTime", P, DPT_FLOAT, 10, 0, {}},
        {"AcquisitionStart", P, DPT_COMMAND, 10, 0, {}},
        {"Gain", P, DPT_INT, 10, NA, {}},
        {"DeviceModelName", P, DPT_STRING, 0, RO, {}},
        {"GevCurrentIPAddress", P, DPT_INT, 0, RO | HEX, {}},
        {"Raw", P, DPT_INT, 0, HEX, {}},
        {"Mac", P, DPT_INT, 0, RO | HEX, {}},
    };
    // Must stop the test on a mismatch, because the loop below uses the record ID as an index into
    // the expected table.
    ASSERT_EQ(records.size(), std::size(expected)) << "NI features, NI entries and NI categories have no record";
    for (unsigned id = 0; id < records.size(); ++id)
    {
        const DEVICE_PARAMETER_DESC& record = records[id];
        const Expected& want = expected[id];
        EXPECT_STREQ(record.name, want.name) << id;
        EXPECT_EQ(record.kind, want.kind) << want.name;
        EXPECT_EQ(record.type, want.type) << want.name;
        EXPECT_EQ(record.parent, want.parent) << want.name;
        EXPECT_EQ(record.flags.load(), want.flags) << want.name;
        EXPECT_EQ(record.children, want.children) << want.name;
        EXPECT_EQ(record.semantic, 0u) << want.name;
        GenApi::INode* node = model->GetNode(id);
        EXPECT_EQ(model->GetId(node), id) << "node and record map to each other";
        // An entry's record carries the symbolic name, such as Mono8, which belongs to the
        // enumeration and need not be the name of the entry's node.
        EXPECT_EQ(record.kind == DPK_ENTRY ? node->GetSymbolic() : node->GetName(), want.name);
    }
    EXPECT_STREQ(Record("ImageFormatControl").displayName, "Image Format Control");
    // The ampersand has to be escaped in the XML, so this also shows that the text comes back
    // unescaped.
    EXPECT_STREQ(Record("ImageFormatControl").description, "Size & format");
    const DEVICE_PARAMETER_DESC& width = Record("Width");
    EXPECT_EQ(width.value.AsInt64(), 64);
    EXPECT_EQ(width.min.AsInt64(), 16);
    EXPECT_EQ(width.max.AsInt64(), 640);
    EXPECT_EQ(width.increment.AsInt64(), 16);
    EXPECT_STREQ(width.description, "Width of the image");
    // An enumeration's value is a record ID, not the number in its register. The register number
    // 0x01080001 is found in the record of the entry itself, as the next check shows for Mono8.
    EXPECT_EQ(Record("PixelFormat").value.AsInt64(), 5) << "the record of the current entry, Mono12";
    EXPECT_EQ(records[4].value.AsInt64(), 0x01080001);
    EXPECT_EQ(records[6].value.AsInt64(), 0) << "nothing is read of a node that is not available";
    EXPECT_EQ(Record("ReverseX").value.AsInt64(), 1);
    EXPECT_DOUBLE_EQ(Record("AcquisitionFrameRate").value.AsDouble(), 100.0);
    EXPECT_EQ(Record("AcquisitionFrameRate").increment.AsDouble(), 0.0) << "no increment in the description";
    EXPECT_DOUBLE_EQ(Record("ExposureTime").increment.AsDouble(), 10.0);
    EXPECT_EQ(Record("Gain").value.AsInt64(), 0) << "an NA feature gets no value";
    EXPECT_EQ(Record("Gain").max.AsInt64(), 0);
    EXPECT_STREQ(Record("DeviceModelName").description, "Walk Cam") << "a string's value is its description";
    EXPECT_EQ(Record("GevCurrentIPAddress").value.AsInt64(), 0x0A000001);
    EXPECT_EQ(model->GetId(model->GetNode("Hidden")), INVALID_PARAMETER_ID);
    EXPECT_EQ(model->GetId(nullptr), INVALID_PARAMETER_ID);
    // An ID one past the last record throws instead of giving a null node.
    EXPECT_THROW(model->GetNode(unsigned(records.size())), std::out_of_range);
    EXPECT_STREQ(model->PortName(), "Device");
}

// Feeds a handwritten description straight to ParseXML, so the table only serves to open the
// device. It covers features that get no record and one whose records must be taken back.
TEST_F(FeatureModel, NodesWithoutRecordsAndFailedRecordsLeaveNoGap)
{
    ASSERT_TRUE(device.Open(kWalkTable));
    model = std::make_unique<FlakyParameters>(&device.gtl(), device.port, "Camera 9", &records,
                                              ChangeRecorder::Procedure, &recorder);
    // A plain register, a feature name without a node, and an enumeration whose value register cannot
    // be read after its entries got records.
    const std::string xml = R"(<?xml version="1.0" encoding="utf-8"?>
<RegisterDescription ModelName="M" VendorName="V" StandardNameSpace="None" SchemaMajorVersion="1"
  SchemaMinorVersion="1" SchemaSubMinorVersion="0" MajorVersion="1" MinorVersion="0" SubMinorVersion="0"
  ProductGuid="6A1C5D2E-3B4F-4A6B-9C7D-8E9F0A1B2C3D" VersionGuid="0F1E2D3C-4B5A-4968-8776-655443322110"
  xmlns="http://www.genicam.org/GenApi/Version_1_1">
  <Category Name="Root"><pFeature>Before</pFeature><pFeature>Raw</pFeature><pFeature>Missing</pFeature>
    <pFeature>Mode</pFeature><pFeature>After</pFeature></Category>
  <Integer Name="Before"><Value>1</Value></Integer>
  <Register Name="Raw"><Address>0x10000</Address><Length>8</Length><AccessMode>RO</AccessMode>
    <pPort>Device</pPort></Register>
  <Enumeration Name="Mode"><EnumEntry Name="A"><Value>0</Value></EnumEntry>
    <EnumEntry Name="B"><Value>1</Value></EnumEntry><pValue>ModeRegister</pValue></Enumeration>
  <IntReg Name="ModeRegister"><Address>0x7000000</Address><Length>8</Length><AccessMode>RW</AccessMode>
    <pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>LittleEndian</Endianess></IntReg>
  <Integer Name="After"><Value>2</Value></Integer>
  <Port Name="Device"/>
</RegisterDescription>
)";
    // Adds eight bytes after the closing tag: five zeros, a space, a line feed and 0xFF. The size
    // passed on includes them, so the parser has to cope with a description that is followed by
    // filler.
    std::string padded = xml + std::string(5, '\0') + " \n\xff";
    ASSERT_TRUE(model->ParseXML(padded.data(), static_cast<unsigned>(padded.size()), false)) << HarnessLog::Dump();
    // Root, Before and After remain. Mode would have been 2 with its entries at 3 and 4; when its
    // value cannot be read all three go again, and After takes ID 2. IDs are positions, so a
    // leftover would shift each later one.
    ASSERT_EQ(records.size(), 3u) << HarnessLog::Dump();
    EXPECT_STREQ(records[1].name, "Before");
    EXPECT_STREQ(records[2].name, "After");
    EXPECT_EQ(records[0].children, (std::vector<unsigned>{1, 2}));
    EXPECT_EQ(model->GetId(model->GetNode("Mode")), INVALID_PARAMETER_ID);
    EXPECT_EQ(model->GetId(model->GetNode("Raw")), INVALID_PARAMETER_ID);
    EXPECT_TRUE(HarnessLog::Contains("Camera 9: Parameter Mode left out", LOG_LEVEL_ERROR)) << HarnessLog::Dump();
}

TEST_F(FeatureModel, ARootThatIsNotTheFirstRecordIsAnOrphan)
{
    ASSERT_TRUE(device.Open(kWalkTable));
    // One record is already there, so Root would become record 1. Only record 0 may be without a
    // parent, hence the orphan message and no further records.
    records.resize(1);
    model = std::make_unique<FlakyParameters>(&device.gtl(), device.port, "Camera 9", &records,
                                              ChangeRecorder::Procedure, &recorder);
    // An orphan root does not count as a load failure: the node map is there even though the walk
    // added nothing.
    ASSERT_TRUE(model->LoadXML());
    EXPECT_EQ(records.size(), 1u) << "the walk stops at the orphan";
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"[2] Camera 9: Orphan parameter Root"}));
}

// The record vector is optional. Without it nodes are still found by name, but they have no IDs.
TEST_F(FeatureModel, WithoutARecordVectorOnlyTheNodeMapIsMade)
{
    ASSERT_TRUE(device.Open(kWalkTable));
    HWParameters plain(&device.gtl(), device.port, "Camera 9", nullptr, nullptr, nullptr);
    ASSERT_TRUE(plain.LoadXML());
    ASSERT_NE(plain.GetNode("Width"), nullptr);
    EXPECT_EQ(plain.GetId(plain.GetNode("Width")), INVALID_PARAMETER_ID);
}

// ---- Reading the description ----

struct LoadCase
{
    const char* keys;
    bool loaded;
    // The beginnings of the expected log lines, in order. The number of lines must match too, so
    // an empty list means a silent load.
    std::vector<std::string> log;
    const char* call;       // a call that must appear, or null
    const char* notCalled;  // a call that must not appear, or null
};

// Runs one load for each scenario and judges it from three sides: the result, the log of the model
// and the calls the producer received.
class DescriptionLoading : public ::testing::TestWithParam<LoadCase>
{};

TEST_P(DescriptionLoading, FollowsTheUrlsOfThePort)
{
    const LoadCase& c = GetParam();
    StandInDevice device;
    ASSERT_TRUE(device.Open(kWalkTable, c.keys));
    std::vector<DEVICE_PARAMETER_DESC> records;
    // No change procedure is given, which is enough here because nothing is written after the
    // load.
    HWParameters model(&device.gtl(), device.port, "Camera 3", &records, nullptr, nullptr);
    // Drops what opening the device may have logged, so that the lines compared below come from
    // LoadXML alone.
    HarnessLog::Clear();
    EXPECT_EQ(model.LoadXML(), c.loaded);
    // The walk table gives 19 records, and a failed load must leave the vector empty.
    EXPECT_EQ(records.size(), c.loaded ? 19u : 0u);
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), c.log.size()) << HarnessLog::Dump();
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind(c.log[i], 0), 0u) << lines[i] << " does not start with " << c.log[i];
    if (c.call)
    {
        EXPECT_GE(device.scenario->Count(c.call), 1u) << c.call;
    }
    if (c.notCalled)
    {
        EXPECT_EQ(device.scenario->Count(c.notCalled), 0u) << c.notCalled;
    }
}

const std::string E = "[2] Camera 3: ";

// A URL of the wrong kind, or a description that does not parse, moves the load on to the next
// URL. A wrong size ends it, even with a good URL behind it: 33554433 is refused unread, while
// 33554432, exactly 32 MiB, is still requested. If the number of URLs is unknown, only the first
// is tried, so "other,xml" fails then. A failing GCGetPortURLInfo is replaced by GCGetPortURL, and
// a failing port info costs no more than the port's name.
INSTANTIATE_TEST_SUITE_P(
    Urls, DescriptionLoading,
    ::testing::Values(
        LoadCase{"", true, {}, "GCGetPortInfo CAM1.port 12 -> 0", nullptr},
        LoadCase{"xml=zip", true, {}, "GCReadPort CAM1.port 0x1000000", nullptr},
        LoadCase{"urls=other,xml", true, {E + "Incorrect XML URL"}, "GCGetPortURLInfo CAM1.port 1 0 -> 0", nullptr},
        LoadCase{"urls=other", false, {E + "Incorrect XML URL"}, nullptr, "GCReadPort"},
        LoadCase{"urls=size:33554433,xml", false, {E + "Incorrect XML size"}, nullptr, "GCReadPort"},
        LoadCase{"urls=size:1,xml", false, {E + "Incorrect XML size"}, nullptr, "GCReadPort"},
        LoadCase{
            "urls=size:33554432", false, {E + "Cannot read XML"}, "GCReadPort CAM1.port 0x1000000 33554432", nullptr},
        LoadCase{"xml=zip urls=bomb,xml", true, {E + "Cannot parse XML (the description"}, nullptr, nullptr},
        LoadCase{"fail=numurls", true, {E + "Unable to get device XML locations (-1001)"}, nullptr, nullptr},
        LoadCase{"fail=numurls urls=other,xml",
                 false,
                 {E + "Unable to get device XML locations (-1001)", E + "Incorrect XML URL"},
                 nullptr,
                 "GCGetPortURLInfo CAM1.port 1"},
        LoadCase{"fail=urlinfo", true, {}, "GCGetPortURL CAM1.port -> 0", nullptr},
        LoadCase{"fail=urlinfo,porturl",
                 false,
                 {E + "Failed to get neither URL info nor Port for XML"},
                 nullptr,
                 "GCReadPort"},
        LoadCase{"fail=read", false, {E + "Cannot read XML"}, nullptr, nullptr},
        LoadCase{
            "fail=portinfo", true, {E + "Cannot read device port info. Using default port name."}, nullptr, nullptr}));

// ---- The change path ----

const char* const kChangeTable = R"(category Root
int Width value=64 min=16 max=640 inc=16
int Height value=48 min=2 max=480 inc=2
enum PixelFormat entries="Mono8=0x01080001,Mono12=0x01100005" value=Mono8
int PayloadSize access=RO value=0
float AcquisitionFrameRate value=100 min=1 max=1000
float ExposureTime value=1000 min=10 max=100000
string DeviceModelName access=RO value="Change Cam"
command Preset sets="Width=128,Height=64"
coupling bandwidth=3072000
)";
// Counts the lines of the table above from 0, so a line added before PayloadSize changes it. It is
// not the record ID: the two entries of PixelFormat have records as well, which makes that 6.
constexpr unsigned kPayloadSizeFeature = 4;

// Follows a write through the node map to the change procedure: the written feature, then the
// features whose values depend on it, each with a freshly read record.
TEST_F(FeatureModel, ChangePathReportsTheWrittenNodeAndWhatFollowedIt)
{
    Load(kChangeTable);
    GenApi::NodeMap& map = *model->NodeMap();
    // The walk leaves the semantic at 0, so it is set by hand here to see whether it survives into
    // the record passed to the procedure.
    records[Id("AcquisitionFrameRate")].semantic = SEMANTIC_FRAME_RATE;
    records[Id("AcquisitionFrameRate")].semanticGroup = SEMANTIC_GROUP_TIMING;

    map.GetNode("Width")->SetIntValue(320);
    EXPECT_TRUE(recorder.calls.empty()) << "parameter updates start switched off";

    model->EnableParametersUpdate(true);
    map.GetNode("Width")->SetIntValue(640);
    // Height and ExposureTime do not depend on the width and must not be reported.
    ASSERT_EQ(recorder.Ids(), (std::vector<unsigned>{Id("Width"), Id("PayloadSize"), Id("AcquisitionFrameRate")}));
    const ChangeRecorder::Call& width = recorder.calls[0];
    EXPECT_TRUE(width.withValues);
    EXPECT_EQ(width.record.value.AsInt64(), 640);
    EXPECT_EQ(width.record.max.AsInt64(), 640);
    EXPECT_EQ(width.record.type, uint32_t(DPT_INT));
    // Mono8 takes one byte for each pixel, so 640 by 48 gives 30,720 bytes.
    EXPECT_EQ(recorder.calls[1].record.value.AsInt64(), 640 * 48);
    EXPECT_EQ(recorder.calls[1].record.flags.load(), uint32_t(DPF_READ_ONLY));
    const ChangeRecorder::Call& rate = recorder.calls[2];
    // The limit is the bandwidth divided by the payload: 3,072,000 / 30,720 = 100. The table's own
    // maximum of 1000 would show a record that was not read again.
    EXPECT_DOUBLE_EQ(rate.record.max.AsDouble(), 100.0) << "3,072,000 bytes/s over 30,720-byte frames";
    EXPECT_DOUBLE_EQ(rate.record.value.AsDouble(), 100.0);
    EXPECT_EQ(rate.record.semantic, uint32_t(SEMANTIC_FRAME_RATE)) << "the temporary record keeps the semantics";
    EXPECT_EQ(rate.record.semanticGroup, uint32_t(SEMANTIC_GROUP_TIMING));

    // A command changes what it sets; the command itself has no refresh.
    recorder.calls.clear();
    // Sets the width and the height in one step, and both must arrive along with what depends on
    // them, in the order of their IDs.
    map.GetNode("Preset")->Execute();
    EXPECT_EQ(recorder.Ids(),
              (std::vector<unsigned>{Id("Width"), Id("Height"), Id("PayloadSize"), Id("AcquisitionFrameRate")}));

    // An enumeration reports the record of its new entry.
    recorder.calls.clear();
    map.GetNode("PixelFormat")->SetEnumIntValue(0x01100005);
    ASSERT_FALSE(recorder.calls.empty());
    EXPECT_EQ(recorder.calls[0].id, Id("PixelFormat"));
    // The written number is 0x01100005, but the reported value is the ID of the Mono12 record, 5
    // in this table.
    EXPECT_EQ(recorder.calls[0].record.value.AsInt64(),
              model->GetId(map.GetNode("PixelFormat")->GetEntryByName("Mono12")));

    model->EnableParametersUpdate(false);
    recorder.calls.clear();
    // The preset left the width at 128, so this is a real change and the silence comes from the
    // switch.
    map.GetNode("Width")->SetIntValue(320);
    EXPECT_TRUE(recorder.calls.empty());
}

// One unreadable feature must not end the refresh of the others or put a false value into its
// record.
TEST_F(FeatureModel, ARegisterThatFailsLeavesItsRecordAsItWas)
{
    Load(kChangeTable);
    GenApi::NodeMap& map = *model->NodeMap();
    model->EnableParametersUpdate(true);
    const int64_t payloadBefore = Record("PayloadSize").value.AsInt64();
    // Covers just the block of PayloadSize, 0x10100 up to 0x10140, so the width and the frame rate
    // stay readable.
    model->FailRange(FeatureBlock(kPayloadSizeFeature), FeatureBlock(kPayloadSizeFeature + 1));
    map.GetNode("Width")->SetIntValue(320);
    EXPECT_EQ(recorder.Ids(), (std::vector<unsigned>{Id("Width"), Id("AcquisitionFrameRate")}))
        << "the payload could not be read: no made-up value reaches its record";
    EXPECT_EQ(Record("PayloadSize").value.AsInt64(), payloadBefore);

    // Called for a node that cannot be read: logged, nothing refreshed.
    recorder.calls.clear();
    // The range still fails here. Calling the callback directly makes the unreadable feature the
    // changed one, not a follower of another.
    model->OnNodeChangedCallback(map.GetNode("PayloadSize"));
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_TRUE(HarnessLog::Contains("Camera 9: Parameter PayloadSize not refreshed", LOG_LEVEL_ERROR));
}

// ---- The feature access of the camera-control plugin ----

const char* const kAccessTable = R"(category Root
int Width value=64 min=16 max=640 inc=16
bool ReverseX value=0
float ExposureTime value=1000 min=10 max=100000
enum PixelFormat entries="Mono8=0x01080001,Mono12=0x01100005,Mono16=0x01100007:NA" value=Mono8
command AcquisitionStart
command Calibrate
string DeviceModelName access=RO value="Access Cam"
int PayloadSize access=RO value=0
)";

// Adds the access object on top of a loaded model. It is given a plain pointer to the model, and
// as a member of the derived class it is destroyed first.
class FeatureAccess : public FeatureModel
{
protected:
    void SetUp() override
    {
        // Calibrate is made to stay busy forever, which the timeout test needs; the other features
        // work normally.
        Load(kAccessTable, "stuck=Calibrate");
        access = std::make_unique<_DeviceHWAccess>(model.get());
    }
    std::unique_ptr<_DeviceHWAccess> access;
};

TEST_F(FeatureAccess, EveryOperationAnswersItsFailureValue)
{
    // Root is 0, Width 1, ReverseX 2, ExposureTime 3 and PixelFormat 4. Its entries follow
    // directly, so Mono8 is format + 1, Mono12 format + 2 and Mono16 format + 3.
    const unsigned format = Id("PixelFormat");
    const unsigned absentId = 9999;
    // Turns each kind of result into text so that one table can hold them all: a bool becomes "1"
    // or "0", a double gets six decimals, as in "500.000000".
    auto text = [](auto value) { return std::to_string(value); };
    struct Operation
    {
        const char* name;
        // Receives both a name and an ID; each operation uses the one it is addressed by and
        // ignores the other.
        std::function<std::string(const char* feature, unsigned id)> run;
        const char* feature;  // for the working and failing columns
        std::string works;    // after the operations above it in the table ran
        std::string fails;    // absent name (or ID) and failing registers alike
    };
    // The GetString entry captures it by reference, so it has to outlive the table.
    char buffer[64];
    // The order matters: the setters come first and the getters expect what they left, such as 128
    // for Width and Mono12 for PixelFormat. ReverseX has to be true by then, because false is also
    // the failure value of GetBool.
    const std::vector<Operation> operations = {
        {"SetBool", [&](const char* f, unsigned) { return text(access->SetBool(f, true)); }, "ReverseX", "1", "0"},
        {"SetInt", [&](const char* f, unsigned) { return text(access->SetInt(f, 128)); }, "Width", "1", "0"},
        {"SetInt on a boolean", [&](const char* f, unsigned) { return text(access->SetInt(f, 1)); }, "ReverseX", "1",
         "0"},
        {"SetFloat", [&](const char* f, unsigned) { return text(access->SetFloat(f, 500.0)); }, "ExposureTime", "1",
         "0"},
        {"SetEnum by name", [&](const char* f, unsigned) { return text(access->SetEnum(f, "Mono12")); }, "PixelFormat",
         "1", "0"},
        {"SetEnum by ID", [&](const char*, unsigned id) { return text(access->SetEnum(id, "Mono12")); }, "PixelFormat",
         "1", "0"},
        {"ExecuteCommand", [&](const char* f, unsigned) { return text(access->ExecuteCommand(f, 0)); },
         "AcquisitionStart", "1", "0"},
        {"GetBool", [&](const char* f, unsigned) { return text(access->GetBool(f)); }, "ReverseX", "1", "0"},
        {"GetInt", [&](const char* f, unsigned) { return text(access->GetInt(f)); }, "Width", "128", "-1"},
        {"GetInt of an enumeration", [&](const char* f, unsigned) { return text(access->GetInt(f)); }, "PixelFormat",
         text(0x01100005), "-1"},
        {"GetFloat", [&](const char* f, unsigned) { return text(access->GetFloat(f)); }, "ExposureTime", text(500.0),
         text(0.0)},
        {"GetEnum by name", [&](const char* f, unsigned) { return text(access->GetEnum(f)); }, "PixelFormat",
         text(format + 2), text(INVALID_PARAMETER_ID)},
        {"GetEnum by ID", [&](const char*, unsigned id) { return text(access->GetEnum(id)); }, "PixelFormat",
         text(format + 2), text(INVALID_PARAMETER_ID)},
        {"GetString",
         [&](const char* f, unsigned) {
             // Filled beforehand so that a failure has to clear the buffer; leaving it untouched
             // would return "stale" instead of an empty string.
             std::snprintf(buffer, sizeof(buffer), "stale");
             access->GetString(f, buffer, sizeof(buffer));
             return std::string(buffer);
         },
         "DeviceModelName", "Access Cam", ""},
        {"GetFloatMinMax",
         [&](const char* f, unsigned) {
             // Start values that match neither outcome, so limits that were not written would be
             // noticed. The integer version below does the same.
             double min = 1, max = 2;
             access->GetFloatMinMax(f, &min, &max);
             return text(min) + " " + text(max);
         },
         "ExposureTime", text(10.0) + " " + text(100000.0), text(double(FLT_MIN)) + " " + text(double(FLT_MAX))},
        {"GetIntMinMax",
         [&](const char* f, unsigned) {
             long min = 1, max = 2;
             access->GetIntMinMax(f, &min, &max);
             return text(min) + " " + text(max);
         },
         "Width", "16 640", text(INT64_MIN) + " " + text(INT64_MAX)},
    };
    // The working run comes last in each round, so its effect is still in place for the operations
    // further down the table.
    for (const Operation& operation : operations)
    {
        const unsigned id = Id(operation.feature);
        EXPECT_EQ(operation.run("NoSuchFeature", absentId), operation.fails) << operation.name << " of an absent name";
        EXPECT_EQ(operation.run(nullptr, absentId), operation.fails) << operation.name << " without a name";
        // Starts at the first feature block and reaches far beyond the last one, so every feature
        // register of the table fails while names and IDs can still be looked up.
        model->FailRange(0x10000, 0x4000000);
        EXPECT_EQ(operation.run(operation.feature, id), operation.fails) << operation.name << " on failing registers";
        model->FailRange(0, 0);
        EXPECT_EQ(operation.run(operation.feature, id), operation.works) << operation.name;
    }

    // Refusals of the node map and of the camera give the failure value too.
    EXPECT_FALSE(access->SetInt("Width", 100)) << "off the increment";
    EXPECT_FALSE(access->SetInt("ExposureTime", 100)) << "a float is no integer";
    EXPECT_FALSE(access->SetFloat("ExposureTime", 1.0)) << "below the minimum";
    EXPECT_FALSE(access->SetEnum("PixelFormat", "Mono16")) << "an entry that is not available";
    EXPECT_FALSE(access->SetEnum("PixelFormat", "Mono99"));
    EXPECT_FALSE(access->SetEnum("Width", "Mono8")) << "not an enumeration";
    EXPECT_FALSE(access->SetInt("PayloadSize", 1)) << "read-only";
    EXPECT_EQ(access->GetFloat("Width"), 0.0);
    EXPECT_FALSE(access->ExecuteCommand("Width", 0));

    // Lookups need no register.
    EXPECT_EQ(access->FindParameterID("Width"), Id("Width"));
    EXPECT_EQ(access->FindParameterID("NoSuchFeature"), INVALID_PARAMETER_ID);
    EXPECT_EQ(access->FindParameterID(nullptr), INVALID_PARAMETER_ID);
    // Mono16 cannot be selected, as shown above, but it has a record and so is still found.
    EXPECT_EQ(access->FindParameterEnumID(format, "Mono16"), format + 3);
    EXPECT_EQ(access->FindParameterEnumID(format, "Mono99"), INVALID_PARAMETER_ID);
    EXPECT_EQ(access->FindParameterEnumID(Id("Width"), "Mono8"), INVALID_PARAMETER_ID);
    EXPECT_EQ(access->FindParameterEnumID(absentId, "Mono8"), INVALID_PARAMETER_ID);

    // Once the feature model is gone nothing is reached.
    access->Detach();
    EXPECT_EQ(access->GetInt("Width"), -1);
    EXPECT_FALSE(access->SetBool("ReverseX", false));
    EXPECT_EQ(access->FindParameterID("Width"), INVALID_PARAMETER_ID);
}

// Counts the reads of the command register to see how often the wait asks whether the command is
// done.
TEST_F(FeatureAccess, ExecuteCommandWaitsUntilDoneAndReportsACommandThatNeverCompletes)
{
    struct Case
    {
        const char* command;
        // The line of the command in the table, counted from 0, which gives its register block: 5
        // is 0x10140 and 6 is 0x10180.
        unsigned feature;
        int timeoutMs;
        bool done;
        size_t doneQuestions;  // reads of the command register
    };
    // A timeout of zero or less does not wait: it succeeds without a read, even for the stuck
    // command. Otherwise a finished command takes one read, and the counts for the stuck one fit a
    // first read plus one for each 50 ms begun: 2 for 50, 3 for 100 and 4 for 120.
    const Case cases[] = {
        {"AcquisitionStart", 5, 0, true, 0}, {"AcquisitionStart", 5, 2500, true, 1}, {"Calibrate", 6, 0, true, 0},
        {"Calibrate", 6, -50, true, 0},      {"Calibrate", 6, 50, false, 2},         {"Calibrate", 6, 100, false, 3},
        {"Calibrate", 6, 120, false, 4},
    };
    for (const Case& c : cases)
    {
        char reads[64];
        // Count compares the start of a log line, so the text must match the log's format: address
        // in upper-case hex, then the length. The space at the end keeps a length such as 80 from
        // matching.
        std::snprintf(reads, sizeof(reads), "GCReadPort CAM1.port 0x%llX 8 ",
                      static_cast<unsigned long long>(FeatureBlock(c.feature)));
        // Each case counts from an empty log, otherwise the reads of the load and of earlier cases
        // would be added.
        device.scenario->ClearCalls();
        EXPECT_EQ(access->ExecuteCommand(c.command, c.timeoutMs), c.done) << c.command << " " << c.timeoutMs;
        EXPECT_EQ(device.scenario->Count(reads), c.doneQuestions) << c.command << " " << c.timeoutMs;
    }
}

}  // namespace
