// The GenApi facade over aravis on the descriptions the producer stand-in generates, with register
// access through the plugin's port (AccessPort over the stand-in's remote port): node types, values,
// limits, access modes, failing registers, commands, change callbacks, zipped descriptions and the
// node-map lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AccessPort.h"
#include "GenApi/GenApi.h"
#include "StandInDevice.h"

namespace
{

using GenApi::INode;
using GenApi::NodeMap;
using gentltest::StandInDevice;

const char* const kTable = R"(category Root
category ImageFormatControl display="Image Format Control" description="Size & format"
int Width category=ImageFormatControl value=64 min=16 max=640 inc=16 description="Width of the <image>"
int Height category=ImageFormatControl value=48 min=2 max=480 inc=2
enum PixelFormat category=ImageFormatControl entries="Mono8=0x01080001,Mono12=0x01100005,Mono16=0x01100007:NA,Mono14=0x01100025:NI" value=Mono8
int PayloadSize category=ImageFormatControl access=RO value=0
bool ReverseX category=ImageFormatControl value=0
category AcquisitionControl
float AcquisitionFrameRate category=AcquisitionControl value=100 min=1 max=1000
float ExposureTime category=AcquisitionControl value=1000 min=10 max=100000 inc=10
enum TriggerMode category=AcquisitionControl entries="Off=0,On=1" value=Off
enum ExposureAuto category=AcquisitionControl entries="Off=0,Continuous=2" value=Continuous
command AcquisitionStart category=AcquisitionControl
command Calibrate category=AcquisitionControl
int Gain category=AcquisitionControl access=NA value=3
int Hidden category=AcquisitionControl access=NI value=4
int Secret category=AcquisitionControl access=WO value=5
int Broken category=AcquisitionControl value=6
category DeviceControl
string DeviceModelName category=DeviceControl access=RO value="Aravis Cam"
int GevCurrentIPAddress category=DeviceControl access=RO value=0x0A000001 repr=IPV4Address
int DeviceTemperatureRaw category=DeviceControl access=RO value=255 repr=HexNumber
coupling bandwidth=3072000
)";

// Builds the chain device, port and node map afresh for each test, so a value written by one test
// does not reach the next. The parameter is the form in which the description is served, "plain"
// or "zip".
class GenApiFacade : public ::testing::TestWithParam<const char*>
{
protected:
    void SetUp() override
    {
        // Two features get special behaviour here: Calibrate's register keeps its command value,
        // so the command does not finish, and accesses to Broken's register fail. ASSERT ends
        // SetUp at once, because the steps below need the open device.
        ASSERT_TRUE(device.Open(kTable, std::string("xml=") + GetParam() + " stuck=Calibrate failregisters=Broken"));
        port = std::make_unique<AccessPort>(&device.gtl(), device.port, "Camera 1");
        bool zipped = false;
        const std::string description = device.Description(0, &zipped);
        // The device itself reports the form it served. Without this check, a device that ignored
        // the key would let the "zip" run pass on plain XML.
        EXPECT_EQ(zipped, std::string(GetParam()) == "zip");
        // The description is a local string that ends with SetUp, while the map is used throughout
        // the test body. The constructor therefore has to take everything it needs from the
        // buffer.
        map = std::make_unique<NodeMap>(port.get(), description.data(), description.size(), zipped);
        ASSERT_TRUE(map->Connect("Device"));
    }

    INode* Node(const char* name)
    {
        // An ASSERT macro needs a function returning void, so a missing name is only recorded here
        // and null is still returned. A caller that dereferences the result directly needs a name
        // that exists.
        INode* node = map->GetNode(name);
        EXPECT_NE(node, nullptr) << name;
        return node;
    }
    std::vector<std::string> Names(const std::vector<INode*>& nodes)
    {
        std::vector<std::string> names;
        for (INode* node : nodes)
            names.push_back(node->GetName());
        return names;
    }
    size_t Writes(const std::string& prefix) { return device.scenario->Count("GCWritePort CAM1.port " + prefix); }

    // Keep this order of members. They are destroyed from the last to the first, so the map goes
    // before the port whose raw pointer it was given, and the port before the device it was built
    // on.
    StandInDevice device;
    std::unique_ptr<AccessPort> port;
    std::unique_ptr<NodeMap> map;
};

TEST_P(GenApiFacade, CategoriesListTheirFeaturesInOrder)
{
    EXPECT_EQ(Names(Node("Root")->GetFeatures()),
              (std::vector<std::string>{"ImageFormatControl", "AcquisitionControl", "DeviceControl"}));
    EXPECT_EQ(Names(Node("ImageFormatControl")->GetFeatures()),
              (std::vector<std::string>{"Width", "Height", "PixelFormat", "PayloadSize", "ReverseX"}));
    EXPECT_EQ(Node("ImageFormatControl")->GetDisplayName(), "Image Format Control");
    EXPECT_EQ(Node("Width")->GetToolTip(), "Width of the <image>");
    EXPECT_EQ(Node("Height")->GetDisplayName(), "Height") << "a node without a display name shows its name";
    EXPECT_EQ(map->GetNode("NoSuchFeature"), nullptr);
    EXPECT_EQ(map->GetNode(nullptr), nullptr);
    // Compares pointers: callers may keep a node pointer and compare nodes by address, as the
    // enumeration test does with GetCurrentEntry.
    EXPECT_EQ(map->GetNode("Width"), map->GetNode("Width")) << "one node object per name";
}

TEST_P(GenApiFacade, InterfaceTypesAndAccessModes)
{
    struct Case
    {
        const char* name;
        GenApi::EInterfaceType type;
        GenApi::EAccessMode access;
    };
    // Width_SimValue and Device are not in the table. They come from the generated description,
    // which puts a node of its own behind Width and adds the port that SetUp connects.
    const Case cases[] = {
        {"Root", GenApi::intfICategory, GenApi::RO},
        {"Width", GenApi::intfIInteger, GenApi::RW},
        {"PayloadSize", GenApi::intfIInteger, GenApi::RO},
        {"Gain", GenApi::intfIInteger, GenApi::NA},
        {"Hidden", GenApi::intfIInteger, GenApi::NI},
        {"Secret", GenApi::intfIInteger, GenApi::WO},
        {"ReverseX", GenApi::intfIBoolean, GenApi::RW},
        {"AcquisitionFrameRate", GenApi::intfIFloat, GenApi::RW},
        {"PixelFormat", GenApi::intfIEnumeration, GenApi::RW},
        {"AcquisitionStart", GenApi::intfICommand, GenApi::RW},
        {"DeviceModelName", GenApi::intfIString, GenApi::RO},
        {"Width_SimValue", GenApi::intfIInteger, GenApi::RW},
        {"Device", GenApi::intfIPort, GenApi::RO},
    };
    for (const Case& c : cases)
    {
        INode* node = Node(c.name);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->GetPrincipalInterfaceType(), c.type) << c.name;
        EXPECT_EQ(node->GetAccessMode(), c.access) << c.name;
    }
    EXPECT_THROW(Node("Gain")->GetIntValue(), GenApi::GenericException) << "NA is not readable";
    EXPECT_THROW(Node("Secret")->GetIntValue(), GenApi::GenericException) << "WO is not readable";
    EXPECT_THROW(Node("Hidden")->SetIntValue(4), GenApi::GenericException);
    EXPECT_THROW(Node("PayloadSize")->SetIntValue(1), GenApi::GenericException) << "RO is not writable";
    // The count that follows covers everything since SetUp, so a result of 1 also shows that the
    // refused writes to Hidden and PayloadSize above never got as far as the port.
    Node("Secret")->SetIntValue(7);
    EXPECT_EQ(Writes("0x"), 1u) << "only the write-only integer reached the port";
    EXPECT_THROW(Node("Width")->GetFloatValue(), GenApi::GenericException) << "operations check the type";
}

TEST_P(GenApiFacade, IntegersReadAndWriteTheirRegistersWithinTheirRange)
{
    INode* width = Node("Width");
    EXPECT_EQ(width->GetIntValue(), 64);
    EXPECT_EQ(width->GetIntMin(), 16);
    EXPECT_EQ(width->GetIntMax(), 640);
    EXPECT_EQ(width->GetIntInc(), 16);
    EXPECT_EQ(width->GetIntIncMode(), GenApi::fixedIncrement);
    EXPECT_EQ(Node("PayloadSize")->GetIntInc(), 1) << "an integer without an increment steps by 1";
    width->SetIntValue(320);
    EXPECT_EQ(width->GetIntValue(), 320);
    EXPECT_EQ(Node("PayloadSize")->GetIntValue(), 320 * 48) << "computed by the camera when read";
    // The limit follows the new payload: 320 * 48 = 15360 bytes, and 3072000 / 15360 = 200 frames
    // per second, down from 1000.
    EXPECT_DOUBLE_EQ(Node("AcquisitionFrameRate")->GetFloatMax(), 3072000.0 / (320 * 48));
    EXPECT_EQ(Writes("0x10080 8 Width=320 -> 0"), 1u);

    // Drops the record of the successful write to 320, so that the counts below see only the
    // refused ones.
    device.scenario->ClearCalls();
    // Each value breaks exactly one rule. The valid values are 16 + n * 16 up to 640: 321 lies
    // between two steps, 656 is on a step (n = 40) but above 640, and 0 would be on a step but
    // lies below 16.
    EXPECT_THROW(width->SetIntValue(321), GenApi::GenericException) << "off the increment";
    EXPECT_THROW(width->SetIntValue(656), GenApi::GenericException) << "above the maximum";
    EXPECT_THROW(width->SetIntValue(0), GenApi::GenericException) << "below the minimum";
    EXPECT_EQ(Writes("0x"), 0u) << "refused before the port is written";
    // Passing false skips the facade's own range check, so the value does reach the port. The
    // refusal now comes from the camera as -1019, and it must still surface as an exception.
    EXPECT_THROW(width->SetIntValue(321, false), GenApi::GenericException) << "unverified: the camera refuses";
    EXPECT_EQ(Writes("0x10080 8 Width=321 refused -> -1019"), 1u);
    // A refused write must not leave 321 behind as the value the map reports.
    EXPECT_EQ(width->GetIntValue(), 320);

    EXPECT_EQ(Node("GevCurrentIPAddress")->GetRepresentation(), GenApi::IPV4Address);
    EXPECT_EQ(Node("DeviceTemperatureRaw")->GetRepresentation(), GenApi::HexNumber);
    EXPECT_EQ(width->GetRepresentation(), GenApi::Linear);
    EXPECT_EQ(Node("GevCurrentIPAddress")->GetIntValue(), 0x0A000001);
}

TEST_P(GenApiFacade, FloatsHaveAnIncrementOnlyWhenTheDescriptionGivesOne)
{
    INode* exposure = Node("ExposureTime");
    EXPECT_EQ(exposure->GetFloatIncMode(), GenApi::fixedIncrement);
    EXPECT_DOUBLE_EQ(exposure->GetFloatInc(), 10.0);
    INode* rate = Node("AcquisitionFrameRate");
    EXPECT_EQ(rate->GetFloatIncMode(), GenApi::noIncrement);
    EXPECT_THROW(rate->GetFloatInc(), GenApi::GenericException);

    EXPECT_DOUBLE_EQ(exposure->GetFloatValue(), 1000.0);
    EXPECT_DOUBLE_EQ(exposure->GetFloatMin(), 10.0);
    exposure->SetFloatValue(2500.0);
    EXPECT_DOUBLE_EQ(exposure->GetFloatValue(), 2500.0);
    EXPECT_THROW(exposure->SetFloatValue(5.0), GenApi::GenericException);
    // Comparisons with NaN are false, so a check of the form "below min or above max" would let it
    // through. The range check has to refuse it explicitly or test for being inside the range.
    EXPECT_THROW(exposure->SetFloatValue(std::nan("")), GenApi::GenericException) << "NaN is in no range";
    EXPECT_DOUBLE_EQ(exposure->GetFloatValue(), 2500.0);
}

TEST_P(GenApiFacade, EnumerationsKeepTheDescriptionsEntryOrder)
{
    INode* format = Node("PixelFormat");
    // Sorting by name would give Mono12, Mono14, Mono16, Mono8, so this fails if the entries pass
    // through a container ordered by name.
    EXPECT_EQ(Names(format->GetEntries()), (std::vector<std::string>{"Mono8", "Mono12", "Mono16", "Mono14"}));
    std::vector<GenApi::EAccessMode> modes;
    for (INode* entry : format->GetEntries())
        modes.push_back(entry->GetAccessMode());
    // An entry has an access mode of its own: RO when it can be selected, since the entry itself
    // is not written, and otherwise the NA or NI given after its value in the table.
    EXPECT_EQ(modes, (std::vector<GenApi::EAccessMode>{GenApi::RO, GenApi::RO, GenApi::NA, GenApi::NI}));
    EXPECT_EQ(format->GetCurrentEntry(), format->GetEntryByName("Mono8"));
    EXPECT_EQ(format->GetEntryByName("Mono12")->GetSymbolic(), "Mono12");
    EXPECT_EQ(format->GetEntryByName("Mono12")->GetEntryValue(), 0x01100005);
    EXPECT_EQ(format->GetEntryByName("Mono99"), nullptr);

    format->SetEnumIntValue(0x01100005);
    EXPECT_EQ(format->GetEnumIntValue(), 0x01100005);
    EXPECT_EQ(format->GetCurrentEntry()->GetSymbolic(), "Mono12");
    // Mono12 takes two bytes per pixel here, so the payload doubles from 3072 to 6144.
    EXPECT_EQ(Node("PayloadSize")->GetIntValue(), 64 * 48 * 2);
    EXPECT_THROW(format->SetEnumIntValue(0x01100007), GenApi::GenericException) << "an NA entry";
    EXPECT_THROW(format->SetEnumIntValue(12345), GenApi::GenericException) << "no entry";

    // Two enumerations with an entry of the same name keep their own entries.
    Node("ExposureAuto")->SetEnumIntValue(Node("ExposureAuto")->GetEntryByName("Off")->GetEntryValue());
    Node("TriggerMode")->SetEnumIntValue(Node("TriggerMode")->GetEntryByName("On")->GetEntryValue());
    // ExposureAuto started at Continuous = 2, so reading 0 proves that the write took effect and
    // that the later write to TriggerMode did not touch it.
    EXPECT_EQ(Node("ExposureAuto")->GetEnumIntValue(), 0);
    EXPECT_EQ(Node("TriggerMode")->GetEnumIntValue(), 1);
    EXPECT_EQ(Writes("0x10280 8 TriggerMode=On -> 0"), 1u);
}

TEST_P(GenApiFacade, BooleansStringsAndCommands)
{
    INode* reverse = Node("ReverseX");
    EXPECT_FALSE(reverse->GetBoolValue());
    reverse->SetBoolValue(true);
    EXPECT_TRUE(reverse->GetBoolValue());
    EXPECT_EQ(Node("DeviceModelName")->GetStringValue(), "Aravis Cam");

    INode* start = Node("AcquisitionStart");
    start->Execute();
    EXPECT_EQ(Writes("0x10300 8 AcquisitionStart executed -> 0"), 1u);
    EXPECT_TRUE(start->IsDone()) << "the register no longer holds the command value";
    INode* calibrate = Node("Calibrate");
    calibrate->Execute();
    EXPECT_FALSE(calibrate->IsDone()) << "a command whose register keeps the command value runs on";
}

TEST_P(GenApiFacade, FailingRegistersFailTheAccessWithTheProducersCode)
{
    INode* broken = Node("Broken");
    // The first access shows that even asking for the access mode fails when the register does.
    // The second passes false, so the facade's range check cannot be the source of the error.
    for (auto access :
         std::vector<std::function<void()>>{[&] { broken->GetAccessMode(); }, [&] { broken->SetIntValue(7, false); }})
    {
        try
        {
            access();
            ADD_FAILURE() << "a failing register must fail the access";
        }
        catch (const GenApi::GenericException& error)
        {
            EXPECT_TRUE(error.PortError()) << error.what();
            EXPECT_EQ(error.Code(), GC_ERR_IO) << error.what();
        }
    }
    try
    {
        // 7 is below Width's minimum of 16, so the facade refuses it before the port is involved.
        // PortError() is what lets a caller tell the two kinds of failure apart.
        Node("Width")->SetIntValue(7);
        ADD_FAILURE() << "out of range";
    }
    catch (const GenApi::GenericException& error)
    {
        EXPECT_FALSE(error.PortError()) << "a refusal of the facade is no port error";
    }
}

TEST_P(GenApiFacade, ChangeCallbacksRunForTheWrittenNodeAndEveryNodeThatChanged)
{
    // An entry appears only when a callback runs, so comparing the whole map also proves that the
    // other registered nodes were not called. The lambdas hold references to locals of this body,
    // so nothing may write to the map once it has ended.
    std::map<std::string, int> calls;
    for (const char* name : {"Width", "Height", "PayloadSize", "AcquisitionFrameRate", "PixelFormat", "ReverseX",
                             "AcquisitionStart", "Broken"})
        map->RegisterCallback(Node(name), [&](INode* node) { ++calls[node->GetName()]; });

    Node("Width")->SetIntValue(320);
    // Width goes from 64 to 320, which moves the payload from 3072 to 15360 and the frame-rate
    // maximum from 1000 to 200. The frame rate itself stays at 100, so a changed limit alone is
    // enough to run a node's callback.
    EXPECT_EQ(calls, (std::map<std::string, int>{{"Width", 1}, {"PayloadSize", 1}, {"AcquisitionFrameRate", 1}}))
        << "the payload and the frame-rate range followed the width; a node that cannot be read is left out";

    calls.clear();
    Node("Width")->SetIntValue(320);
    // The written node is reported even when its value stays the same; other nodes are reported
    // only on a real change.
    EXPECT_EQ(calls, (std::map<std::string, int>{{"Width", 1}})) << "nothing else changed";

    calls.clear();
    Node("AcquisitionStart")->Execute();
    EXPECT_EQ(calls, (std::map<std::string, int>{{"AcquisitionStart", 1}}));

    calls.clear();
    EXPECT_THROW(Node("Width")->SetIntValue(321), GenApi::GenericException);
    EXPECT_TRUE(calls.empty()) << "a refused write changes nothing";

    // A callback may write again on the same thread; the nested write reports its own changes.
    calls.clear();
    bool nested = false;
    map->RegisterCallback(Node("ReverseX"), [&](INode*) {
        if (!nested)
        {
            // Set before the nested write, so that a callback entered again from within that write
            // would not write once more.
            nested = true;
            Node("Height")->SetIntValue(96);
        }
    });
    Node("ReverseX")->SetBoolValue(true);
    EXPECT_EQ(calls["ReverseX"], 1);
    EXPECT_EQ(calls["Height"], 1);
    // Height going from 48 to 96 doubles the payload, and the nested write reports it. The count
    // stays at 1 because the outer write to ReverseX must not report the same change again when it
    // finishes.
    EXPECT_EQ(calls["PayloadSize"], 1);
}

TEST_P(GenApiFacade, CallbacksRunWithTheNodeMapLockHeld)
{
    std::atomic<bool> lockedElsewhere{false};
    map->RegisterCallback(Node("Width"), [&](INode*) {
        // The attempt needs a second thread: the mutex is recursive, so the thread running the
        // callback could take it again and the test would prove nothing.
        std::thread other([&] {
            // Only tries the lock. A blocking lock would deadlock, since the callback holds the
            // map while it waits in join() for this thread.
            std::unique_lock<std::recursive_mutex> lock(map->Lock(), std::try_to_lock);
            lockedElsewhere = lock.owns_lock();
        });
        other.join();
    });
    Node("Width")->SetIntValue(128);
    EXPECT_FALSE(lockedElsewhere.load()) << "another thread cannot enter the map during a callback";
    std::unique_lock<std::recursive_mutex> lock(map->Lock(), std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
}

// SetUp has already connected "Device", so the first call also shows that connecting the same port
// again succeeds. A name that cannot be connected gives false, not an exception.
TEST_P(GenApiFacade, PortsAreConnectedByName)
{
    EXPECT_TRUE(map->Connect("Device"));
    EXPECT_TRUE(map->Connect("")) << "without a name the map keeps its ports";
    EXPECT_FALSE(map->Connect("TLDevice")) << "no port of that name";
    EXPECT_FALSE(map->Connect("Width")) << "a node that is no port";
}

// Runs every TEST_P above once per form. SetUp compares the parameter with "zip", so these strings
// must match that spelling.
INSTANTIATE_TEST_SUITE_P(Served, GenApiFacade, ::testing::Values("plain", "zip"));

TEST(GenApiFacadeDescriptions, RefusesBombsAndDescriptionsWithoutRoot)
{
    StandInDevice device;
    // The order of urls gives the index for Description(): 0 is the normal description, here
    // zipped, and 1 is the bomb.
    ASSERT_TRUE(device.Open(kTable, "xml=zip urls=xml,bomb"));
    AccessPort port(&device.gtl(), device.port, "Camera 1");
    bool zipped = false;
    const std::string bomb = device.Description(1, &zipped);
    ASSERT_TRUE(zipped);
    EXPECT_LT(bomb.size(), 1u << 20) << "small on the wire";
    try
    {
        // The constructor is expected to throw, so ADD_FAILURE is reached only if the oversized
        // entry was accepted. The message is checked as well, because another parse error would
        // also throw a GenericException.
        NodeMap map(&port, bomb.data(), bomb.size(), true);
        ADD_FAILURE() << "an entry that inflates beyond 64 MiB is refused";
    }
    catch (const GenApi::GenericException& error)
    {
        EXPECT_NE(std::string(error.what()).find("more than 64 MiB"), std::string::npos) << error.what();
    }

    const std::string notXml = "this is no description";
    EXPECT_THROW(NodeMap(&port, notXml.data(), notXml.size(), false), GenApi::GenericException);
    EXPECT_THROW(NodeMap(&port, notXml.data(), notXml.size(), true), GenApi::GenericException) << "no archive";
    // Well-formed XML with a category named Main but none named Root, so the refusal comes from
    // the missing root and not from the parser.
    const std::string noRoot = R"(<?xml version="1.0"?><RegisterDescription ModelName="M" VendorName="V"
        xmlns="http://www.genicam.org/GenApi/Version_1_1"><Category Name="Main"/></RegisterDescription>)";
    EXPECT_THROW(NodeMap(&port, noRoot.data(), noRoot.size(), false), GenApi::GenericException);
    const std::string plain = device.Description(0, &zipped);
    // A zip archive keeps its central directory at the end, so the first half of the bytes has
    // lost the index of its entries.
    EXPECT_THROW(NodeMap(&port, plain.data(), plain.size() / 2, true), GenApi::GenericException)
        << "a truncated archive";
}

}  // namespace
