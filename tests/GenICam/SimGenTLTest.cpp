// The GenTL producer stand-in alone, through its entry points: what it exports, its lists and
// information, the remote port's registers and description (plain and zipped), its faults and its
// call log.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <set>

#include "GenTLTestSupport.h"
#include "PluginHarness.h"

namespace
{

using gentltest::Producer;
using gentltest::Scenario;

// Names are compared as whole sets, so a symbol exported in addition fails the test just as a
// missing one does. A set also drops duplicates, which is why the test checks its size separately.
const std::set<std::string> kEntryPoints = {"GCGetInfo",
                                            "GCInitLib",
                                            "GCCloseLib",
                                            "GCReadPort",
                                            "GCWritePort",
                                            "GCGetPortURL",
                                            "GCGetPortInfo",
                                            "GCRegisterEvent",
                                            "GCUnregisterEvent",
                                            "EventGetData",
                                            "EventGetDataInfo",
                                            "EventGetInfo",
                                            "EventFlush",
                                            "EventKill",
                                            "TLOpen",
                                            "TLClose",
                                            "TLGetNumInterfaces",
                                            "TLGetInterfaceID",
                                            "TLGetInterfaceInfo",
                                            "TLOpenInterface",
                                            "TLUpdateInterfaceList",
                                            "IFClose",
                                            "IFGetInfo",
                                            "IFGetNumDevices",
                                            "IFGetDeviceID",
                                            "IFUpdateDeviceList",
                                            "IFGetDeviceInfo",
                                            "IFOpenDevice",
                                            "DevGetPort",
                                            "DevGetNumDataStreams",
                                            "DevGetDataStreamID",
                                            "DevOpenDataStream",
                                            "DevGetInfo",
                                            "DevClose",
                                            "DSAnnounceBuffer",
                                            "DSAllocAndAnnounceBuffer",
                                            "DSFlushQueue",
                                            "DSStartAcquisition",
                                            "DSStopAcquisition",
                                            "DSGetInfo",
                                            "DSClose",
                                            "DSRevokeBuffer",
                                            "DSQueueBuffer",
                                            "DSGetBufferInfo",
                                            "GCGetNumPortURLs",
                                            "GCGetPortURLInfo"};

// The set is taken by value, so the erasing works on a copy and kEntryPoints stays whole. Erasing
// a name that is not in the set does nothing.
std::set<std::string> Without(std::set<std::string> names, const std::set<std::string>& removed)
{
    for (const std::string& name : removed)
        names.erase(name);
    return names;
}

TEST(SimGenTL, ExportsExactlyTheEntryPointsTheLoaderLooksUp)
{
    // Runs the nm program on a library in the output directory and returns the dynamic symbols the
    // library itself defines.
    const auto symbols = [](const char* file) {
        return acqtest::DefinedDynamicSymbols(ACQ_NM_PROGRAM, (acqtest::OutputDir() / file).string());
    };
    // Guards the expectation itself: a name typed twice above would collapse in the set and leave
    // fewer than 46, before any library is looked at.
    EXPECT_EQ(kEntryPoints.size(), 46u);
    EXPECT_EQ(symbols("libsimgentl.cti"), kEntryPoints);
    // This build leaves out four entry points, so 42 names must remain.
    EXPECT_EQ(symbols("libsimgentl_required.cti"),
              Without(kEntryPoints, {"GCGetInfo", "DSFlushQueue", "DSGetInfo", "DSRevokeBuffer"}));
    // One name short of the full list, 45 in all. The missing GCGetPortURLInfo is not among the
    // four that the previous library goes without.
    EXPECT_EQ(symbols("libsimgentl_incomplete.cti"), Without(kEntryPoints, {"GCGetPortURLInfo"}));
    // The plugin may export these four symbols and no others; a helper that becomes visible by
    // accident makes the sets differ.
    EXPECT_EQ(acqtest::DefinedDynamicSymbols(ACQ_NM_PROGRAM, acqtest::PluginPath("grab_genicam")),
              (std::set<std::string>{"CreateCaptureHardware", "DestroyCaptureHardware", "Log", "g_uiDebugOptions"}));
}

// GEV0 carries CAM1, CAM2 and CAM4, U3V0 carries CAM3. The keys set up the cases tested below:
// busy=1 refuses control, notready=2 makes two ID queries fail, listedafter=1 holds CAM4 back for
// one list update, and access=3 is reported as no access.
const char* const kTwoInterfaces = R"(
producer vendor="Sim Vendor GmbH" model="Sim Producer" tltype=Mixed
interface GEV0 tltype=GEV display="Sim GigE interface"
interface U3V0 tltype=U3V
device CAM1 interface=GEV0 vendor=Acme model=FastCam serial=S1 mac=00:11:22:33:44:55
device CAM2 interface=GEV0 vendor=Acme model=SlowCam serial=S2 busy=1
device CAM3 interface=U3V0 vendor=Other model=UsbCam serial=S3 notready=2
device CAM4 interface=GEV0 listedafter=1 tltype=U3V access=3
)";

TEST(SimGenTL, ListsInterfacesAndDevicesWithTheirInformation)
{
    // The scenario has to exist before GCInitLib runs, because that call reads it. Until then the
    // producer answers with its built-in vendor name.
    Scenario scenario(kTwoInterfaces);
    Producer producer;
    ASSERT_TRUE(producer.Loaded());
    auto& gtl = producer.gtl;
    EXPECT_EQ(Producer::Text([&](auto t, auto b, auto s) { return gtl.GCGetInfo(TL_INFO_VENDOR, t, b, s); }),
              "SimGenTL")
        << "the scenario is read by GCInitLib";
    ASSERT_EQ(gtl.GCInitLib(), GC_ERR_SUCCESS);
    EXPECT_EQ(Producer::Text([&](auto t, auto b, auto s) { return gtl.GCGetInfo(TL_INFO_VENDOR, t, b, s); }),
              "Sim Vendor GmbH");
    // A second initialisation is refused, not counted, so the single GCCloseLib at the end is
    // enough to shut the library down and the one after it fails.
    EXPECT_EQ(gtl.GCInitLib(), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(Producer::Text([&](auto t, auto b, auto s) { return gtl.GCGetInfo(TL_INFO_MODEL, t, b, s); }),
              "Sim Producer");
    EXPECT_EQ(Producer::Text([&](auto t, auto b, auto s) { return gtl.GCGetInfo(TL_INFO_TLTYPE, t, b, s); }), "Mixed");

    ASSERT_EQ(gtl.TLOpen(&producer.tl), GC_ERR_SUCCESS);
    // Starts at a value no step expects, so a call that reports success without writing the count
    // is noticed.
    uint32_t count = 99;
    ASSERT_EQ(gtl.TLGetNumInterfaces(producer.tl, &count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 0u) << "interfaces are listed by the first update";
    bool8_t changed = 0;
    ASSERT_EQ(gtl.TLUpdateInterfaceList(producer.tl, &changed, GENTL_INFINITE), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 1);
    ASSERT_EQ(gtl.TLGetNumInterfaces(producer.tl, &count), GC_ERR_SUCCESS);
    ASSERT_EQ(count, 2u);
    char id[64];
    // The size goes in as the buffer's capacity and comes back as the bytes used, terminator
    // included: "U3V0" gives 4 + 1 = 5.
    size_t size = sizeof(id);
    ASSERT_EQ(gtl.TLGetInterfaceID(producer.tl, 1, id, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(id, "U3V0");
    EXPECT_EQ(size, 5u);
    // A buffer that is too small still yields the size needed, so a caller can ask again with 5
    // bytes. From here on size no longer holds the capacity of id and must be set again before the
    // next query.
    size = 2;
    EXPECT_EQ(gtl.TLGetInterfaceID(producer.tl, 0, id, &size), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(Producer::Text([&](auto t, auto b, auto s) {
                  return gtl.TLGetInterfaceInfo(producer.tl, "U3V0", INTERFACE_INFO_TLTYPE, t, b, s);
              }),
              "U3V");

    // The helper opens the interface and also updates its device list once, as the call log test
    // shows. That is the first update, so the count is 2 here and the explicit update further down
    // is the second one, which adds CAM4.
    IF_HANDLE gev = producer.OpenInterface("GEV0");
    ASSERT_NE(gev, nullptr);
    EXPECT_EQ(
        Producer::Text([&](auto t, auto b, auto s) { return gtl.IFGetInfo(gev, INTERFACE_INFO_DISPLAYNAME, t, b, s); }),
        "Sim GigE interface");
    ASSERT_EQ(gtl.IFGetNumDevices(gev, &count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 2u) << "CAM4 shows up from the second update on";
    ASSERT_EQ(gtl.IFUpdateDeviceList(gev, &changed, 100), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 1);
    ASSERT_EQ(gtl.IFGetNumDevices(gev, &count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 3u);

    // Both helpers ask through the GEV0 handle, so they find a device just when it is listed on
    // that interface. The command decides whether the answer is text or a number.
    auto deviceText = [&](const char* device, DEVICE_INFO_CMD command) {
        return Producer::Text(
            [&](auto t, auto b, auto s) { return gtl.IFGetDeviceInfo(gev, device, command, t, b, s); });
    };
    auto deviceValue = [&](const char* device, DEVICE_INFO_CMD command, GC_ERROR* error = nullptr) {
        return Producer::Value(
            [&](auto t, auto b, auto s) { return gtl.IFGetDeviceInfo(gev, device, command, t, b, s); }, error);
    };
    EXPECT_EQ(deviceText("CAM1", DEVICE_INFO_VENDOR), "Acme");
    EXPECT_EQ(deviceText("CAM1", DEVICE_INFO_MODEL), "FastCam");
    EXPECT_EQ(deviceText("CAM1", DEVICE_INFO_SERIAL_NUMBER), "S1");
    // CAM1 has no tltype of its own and takes GEV from its interface, while CAM4 overrides it with
    // U3V on the same interface.
    EXPECT_EQ(deviceText("CAM1", DEVICE_INFO_TLTYPE), "GEV");
    EXPECT_EQ(deviceText("CAM4", DEVICE_INFO_TLTYPE), "U3V");
    EXPECT_EQ(deviceValue("CAM1", DEVICE_INFO_ACCESS_STATUS), uint64_t(DEVICE_ACCESS_STATUS_READWRITE));
    EXPECT_EQ(deviceValue("CAM2", DEVICE_INFO_ACCESS_STATUS), uint64_t(DEVICE_ACCESS_STATUS_BUSY));
    EXPECT_EQ(deviceValue("CAM4", DEVICE_INFO_ACCESS_STATUS), uint64_t(DEVICE_ACCESS_STATUS_NOACCESS));
    GC_ERROR error = GC_ERR_SUCCESS;
    deviceValue("CAM3", DEVICE_INFO_VENDOR, &error);
    EXPECT_EQ(error, GC_ERR_INVALID_ID) << "CAM3 is on the other interface";

    // A busy device opens read-only but not for control; an open device reports that it is open.
    DEV_HANDLE device = nullptr;
    // The refused open must not leave the device held, or the read-only open on the next line
    // would fail too.
    EXPECT_EQ(gtl.IFOpenDevice(gev, "CAM2", DEVICE_ACCESS_EXCLUSIVE, &device), GC_ERR_RESOURCE_IN_USE);
    ASSERT_EQ(gtl.IFOpenDevice(gev, "CAM2", DEVICE_ACCESS_READONLY, &device), GC_ERR_SUCCESS);
    EXPECT_EQ(deviceValue("CAM2", DEVICE_INFO_ACCESS_STATUS), uint64_t(DEVICE_ACCESS_STATUS_OPEN_READONLY));
    EXPECT_EQ(gtl.DevClose(device), GC_ERR_SUCCESS);
    // A closed handle is recognised and answered with an error, so closing twice is reported.
    EXPECT_EQ(gtl.DevClose(device), GC_ERR_INVALID_HANDLE);
    ASSERT_EQ(gtl.IFOpenDevice(gev, "CAM1", DEVICE_ACCESS_EXCLUSIVE, &device), GC_ERR_SUCCESS);
    DEV_HANDLE second = nullptr;
    // Exclusive access shuts out even a reader, so the second open fails although it asks for
    // less.
    EXPECT_EQ(gtl.IFOpenDevice(gev, "CAM1", DEVICE_ACCESS_READONLY, &second), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(deviceValue("CAM1", DEVICE_INFO_ACCESS_STATUS), uint64_t(DEVICE_ACCESS_STATUS_OPEN_READWRITE));
    EXPECT_EQ(
        Producer::Text([&](auto t, auto b, auto s) { return gtl.DevGetInfo(device, DEVICE_INFO_MODEL, t, b, s); }),
        "FastCam");

    // The not-ready device: two answers GC_ERR_NOT_AVAILABLE, then its ID.
    IF_HANDLE u3v = producer.OpenInterface("U3V0");
    ASSERT_NE(u3v, nullptr);
    // Set again before each query, since the call may overwrite it with the length it used or
    // needs.
    size = sizeof(id);
    EXPECT_EQ(gtl.IFGetDeviceID(u3v, 0, id, &size), GC_ERR_NOT_AVAILABLE);
    size = sizeof(id);
    EXPECT_EQ(gtl.IFGetDeviceID(u3v, 0, id, &size), GC_ERR_NOT_AVAILABLE);
    size = sizeof(id);
    ASSERT_EQ(gtl.IFGetDeviceID(u3v, 0, id, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(id, "CAM3");
    // U3V0 has one device, so index 1 is the first one past the end.
    EXPECT_EQ(gtl.IFGetDeviceID(u3v, 1, id, &size), GC_ERR_INVALID_INDEX);

    // Closing the transport layer closes what is below it.
    EXPECT_EQ(gtl.TLClose(producer.tl), GC_ERR_SUCCESS);
    // These handles were still open when the transport layer closed. They must now be answered as
    // invalid, not followed to objects that are gone.
    EXPECT_EQ(gtl.DevClose(device), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(gtl.IFClose(gev), GC_ERR_INVALID_HANDLE);
    // The handle ended with TLClose, so it is cleared to keep the stale value from being used
    // through the producer object.
    producer.tl = nullptr;
    EXPECT_EQ(gtl.GCCloseLib(), GC_ERR_SUCCESS);
    EXPECT_EQ(gtl.GCCloseLib(), GC_ERR_NOT_INITIALIZED);
}

// The order of the lines matters: a feature's position, counted from Root at 0, gives its register
// addresses, and the enum after the fixture repeats that order. Add a feature in the middle and
// both must change. The coupling line sets the bandwidth that limits the frame rate: at 64 x 48
// bytes it allows 3072000 / 3072 = 1000 frames per second.
const char* const kPortTable = R"(category Root
int Width value=64 min=16 max=640 inc=16
int Height value=48 min=2 max=480 inc=2
enum PixelFormat entries="Mono8=0x01080001,Mono12=0x01100005" value=Mono8
int PayloadSize access=RO value=1
float AcquisitionFrameRate value=100 min=1 max=1000
float ResultingFrameRate access=RO value=100
int Gain access=NA value=3
int Hidden access=NI value=4
string DeviceModelName access=RO value="Port Cam"
command AcquisitionStart
command Trigger
coupling bandwidth=3072000
)";

// Opens CAM1 with kPortTable and gives the tests short ways to its remote port. Each test calls
// Open itself, since the device keys differ from test to test, and the handles stay valid until
// TearDown.
class PortTest : public ::testing::Test
{
protected:
    void Open(const std::string& deviceKeys)
    {
        // The extra keys are appended to the device line, so they can add faults or change the way
        // the description is served. An empty string leaves the plain device.
        scenario = std::make_unique<Scenario>("interface GEV0 tltype=GEV\n"
                                              "device CAM1 interface=GEV0 mac=02:AB:CD:EF:01:23 features=cam.txt " +
                                              deviceKeys + "\n");
        // The table must be in place before producer.Open, which initialises the library: a
        // features file that cannot be found makes GCInitLib fail.
        scenario->AddFile("cam.txt", kPortTable);
        ASSERT_TRUE(producer.Loaded());
        ASSERT_TRUE(producer.Open());
        interface = producer.OpenInterface("GEV0");
        ASSERT_NE(interface, nullptr);
        ASSERT_EQ(producer.gtl.IFOpenDevice(interface, "CAM1", DEVICE_ACCESS_EXCLUSIVE, &device), GC_ERR_SUCCESS);
        ASSERT_EQ(producer.gtl.DevGetPort(device, &port), GC_ERR_SUCCESS);
    }
    // Runs after a failed assertion as well, and before the members are destroyed, so the library
    // is closed while the scenario still exists.
    void TearDown() override { producer.Close(); }

    // The size is a copy, so the count that GCReadPort writes back is dropped and callers can pass
    // a plain sizeof.
    GC_ERROR Read(uint64_t address, void* buffer, size_t size)
    {
        return producer.gtl.GCReadPort(port, address, buffer, &size);
    }
    // A failed read is reported with the address in hex and does not end the test; the value
    // returned is then normally the initial 0.
    int64_t ReadValue(uint64_t address)
    {
        int64_t value = 0;
        EXPECT_EQ(Read(address, &value, sizeof(value)), GC_ERR_SUCCESS) << std::hex << address;
        return value;
    }
    double ReadFloat(uint64_t address)
    {
        double value = 0;
        EXPECT_EQ(Read(address, &value, sizeof(value)), GC_ERR_SUCCESS) << std::hex << address;
        return value;
    }
    // The type sets the number of bytes written, so callers name it: Write<int64_t>(address, 320)
    // sends 8 bytes, whereas a deduced int would send fewer and be refused by a value register.
    template <typename T>
    GC_ERROR Write(uint64_t address, T value)
    {
        size_t size = sizeof(value);
        return producer.gtl.GCWritePort(port, address, &value, &size);
    }
    // Without an error pointer the code is not passed on, so tests that expect a failure hand one
    // in. For an index past the list the text comes back empty.
    std::string Url(uint32_t index, GC_ERROR* error = nullptr)
    {
        return Producer::Text(
            [&](auto t, auto b, auto s) { return producer.gtl.GCGetPortURLInfo(port, index, URL_INFO_URL, t, b, s); },
            error);
    }
    // The description named by a Local URL.
    std::string ReadDescription(const std::string& url)
    {
        // The pattern skips everything up to the first semicolon and reads two hexadecimal
        // numbers: "Local:CAM1.xml;1000000;2000001" gives address 0x1000000 and length 0x2000001.
        // The variables are unsigned long long because %llx demands exactly that type.
        unsigned long long address = 0, size = 0;
        EXPECT_EQ(std::sscanf(url.c_str(), "%*[^;];%llx;%llx", &address, &size), 2) << url;
        std::string data(size, '\0');
        EXPECT_EQ(Read(address, data.data(), size), GC_ERR_SUCCESS);
        return data;
    }

    // Register addresses of feature k (index in the table, root 0).
    static uint64_t Feature(size_t k, uint64_t offset = 0) { return 0x10000 + 0x40 * k + offset; }

    // Declared before the producer so that it is destroyed after it: unloading the library still
    // writes a line to the call log, and the scenario has to be there for it.
    std::unique_ptr<Scenario> scenario;
    Producer producer;
    IF_HANDLE interface = nullptr;
    DEV_HANDLE device = nullptr;
    PORT_HANDLE port = nullptr;
};

// Counts from 1 because the Root category takes index 0. Feature(WIDTH) is thus 0x10000 + 0x40 =
// 0x10040 and Feature(PIXEL_FORMAT) is 0x10000 + 0xC0 = 0x100C0, the addresses seen in the call
// log.
enum : size_t
{
    WIDTH = 1,
    HEIGHT,
    PIXEL_FORMAT,
    PAYLOAD,
    FRAME_RATE,
    RESULTING_RATE,
    GAIN,
    HIDDEN,
    MODEL_NAME,
    START,
    TRIGGER,
};

TEST_F(PortTest, BootstrapHoldsTheMacAndTheFirstUrl)
{
    Open("");
    // The six bytes of the address fill the end of an eight-byte field in the order they are
    // written, which leaves two zero bytes in front.
    uint8_t mac[8] = {};
    ASSERT_EQ(Read(8, mac, sizeof(mac)), GC_ERR_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 8), (std::vector<uint8_t>{0, 0, 0x02, 0xAB, 0xCD, 0xEF, 0x01, 0x23}));
    char url[512] = {};
    ASSERT_EQ(Read(0x200, url, sizeof(url)), GC_ERR_SUCCESS);
    EXPECT_EQ(std::string(url), Url(0));
    // Searching backwards from position 0 can match at the start alone, so a result of 0 means the
    // URL begins with this text. The length that follows is left open, as it depends on the
    // description generated.
    EXPECT_EQ(std::string(url).rfind("Local:CAM1.xml;1000000;", 0), 0u) << url;
    // The older call without an index must name the same description as URL 0, as must the text in
    // the bootstrap register.
    char old[512] = {};
    size_t size = sizeof(old);
    ASSERT_EQ(producer.gtl.GCGetPortURL(port, old, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(old, url);
    EXPECT_EQ(Producer::Text([&](auto t, auto b, auto s) {
                  return producer.gtl.GCGetPortInfo(port, PORT_INFO_PORTNAME, t, b, s);
              }),
              "Device");
    uint32_t urls = 0;
    EXPECT_EQ(producer.gtl.GCGetNumPortURLs(port, &urls), GC_ERR_SUCCESS);
    EXPECT_EQ(urls, 1u);
    int64_t nothing = 0;
    // No register lies at 0x8000, between the bootstrap area and the features, and the read must
    // fail instead of returning zeros.
    EXPECT_EQ(Read(0x8000, &nothing, sizeof(nothing)), GC_ERR_INVALID_ADDRESS);
}

TEST_F(PortTest, FeatureRegistersFollowTheTable)
{
    // The two keys act at the end of this test: Trigger keeps its command value, and each access
    // to Height's value register fails.
    Open("stuck=Trigger failregisters=Height");
    // Each feature owns a block of 0x40 bytes with its value at offset 0. The following reads
    // cover the offsets for available, implemented, minimum, maximum, increment and locked.
    EXPECT_EQ(ReadValue(Feature(WIDTH)), 64);
    EXPECT_EQ(ReadValue(Feature(WIDTH, 0x18)), 16);
    EXPECT_EQ(ReadValue(Feature(WIDTH, 0x20)), 640);
    EXPECT_EQ(ReadValue(Feature(WIDTH, 0x28)), 16);
    EXPECT_EQ(ReadValue(Feature(WIDTH, 0x08)), 1) << "available";
    EXPECT_EQ(ReadValue(Feature(WIDTH, 0x10)), 1) << "implemented";
    EXPECT_EQ(ReadValue(Feature(WIDTH, 0x30)), 0) << "not locked";
    EXPECT_EQ(ReadValue(Feature(PAYLOAD, 0x30)), 1) << "RO is locked";
    EXPECT_EQ(ReadValue(Feature(GAIN, 0x08)), 0) << "NA";
    // NA and NI differ here: Gain exists but cannot be used at present, while Hidden is not
    // implemented at all.
    EXPECT_EQ(ReadValue(Feature(GAIN, 0x10)), 1);
    EXPECT_EQ(ReadValue(Feature(HIDDEN, 0x10)), 0) << "NI";
    // The register holds the number of the enum entry; its name appears in the table and the call
    // log.
    EXPECT_EQ(ReadValue(Feature(PIXEL_FORMAT)), 0x01080001);
    char model[256] = {};
    // Strings do not fit the eight-byte value registers and lie in slots of 0x100 bytes from
    // 0x200000, numbered by the same feature index: DeviceModelName, number 9, is at 0x200900.
    ASSERT_EQ(Read(0x200000 + 0x100 * MODEL_NAME, model, sizeof(model)), GC_ERR_SUCCESS);
    EXPECT_STREQ(model, "Port Cam");

    // PayloadSize and the frame-rate maximum are computed when read.
    EXPECT_EQ(ReadValue(Feature(PAYLOAD)), 64 * 48);
    EXPECT_EQ(Write<int64_t>(Feature(WIDTH), 320), GC_ERR_SUCCESS);
    EXPECT_EQ(Write<int64_t>(Feature(PIXEL_FORMAT), 0x01100005), GC_ERR_SUCCESS);
    // The new format takes two bytes per pixel, so 320 * 48 * 2 = 30720 replaces the earlier 3072.
    // The value=1 given for PayloadSize in the table does not show up in either result.
    EXPECT_EQ(ReadValue(Feature(PAYLOAD)), 320 * 48 * 2);
    // The bandwidth divided by the new payload is 3072000 / 30720 = 100, so the limit has dropped
    // from the 1000 in the table.
    EXPECT_DOUBLE_EQ(ReadFloat(Feature(FRAME_RATE, 0x20)), 3072000.0 / (320 * 48 * 2));
    EXPECT_DOUBLE_EQ(ReadFloat(Feature(RESULTING_RATE)), 3072000.0 / (320 * 48 * 2));

    // Refused writes: off the increment, out of range, RO, NA, a string, a limit register.
    EXPECT_EQ(Write<int64_t>(Feature(WIDTH), 321), GC_ERR_INVALID_VALUE);
    // 5000 exceeds the 1000 in the table as well as the 100 computed for the current payload.
    EXPECT_EQ(Write<double>(Feature(FRAME_RATE), 5000.0), GC_ERR_INVALID_VALUE);
    EXPECT_EQ(Write<int64_t>(Feature(PAYLOAD), 5), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(Write<int64_t>(Feature(GAIN), 5), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(Write<int64_t>(0x200000 + 0x100 * MODEL_NAME, 5), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(Write<int64_t>(Feature(WIDTH, 0x20), 5), GC_ERR_ACCESS_DENIED);
    // 32 would be a valid width, within 16 to 640 and a multiple of 16, so the refusal comes from
    // the four-byte size.
    EXPECT_EQ(Write<int32_t>(Feature(WIDTH), 32), GC_ERR_ACCESS_DENIED) << "a value register is 8 bytes";
    // Width still holds the last accepted value, so none of the refused writes left a trace.
    EXPECT_EQ(ReadValue(Feature(WIDTH)), 320);

    // A command register clears when done; a stuck one keeps the command value.
    EXPECT_EQ(Write<int64_t>(Feature(START), 1), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadValue(Feature(START)), 0);
    EXPECT_EQ(Write<int64_t>(Feature(TRIGGER), 1), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadValue(Feature(TRIGGER)), 1);
    EXPECT_EQ(Write<int64_t>(Feature(START), 2), GC_ERR_INVALID_VALUE);

    int64_t value = 0;
    // Height has a table entry like Width, but failregisters makes its value register answer with
    // an I/O error. The 8 written next is within its range and on its increment, so the value is
    // not what is refused.
    EXPECT_EQ(Read(Feature(HEIGHT), &value, sizeof(value)), GC_ERR_IO);
    EXPECT_EQ(Write<int64_t>(Feature(HEIGHT), 8), GC_ERR_IO);

    // The log gives the feature's name beside the address and shows the enum entry by name.
    // Checking the size first keeps the two index accesses within the list.
    const auto writes = scenario->Calls("GCWritePort CAM1.port");
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[0], "GCWritePort CAM1.port 0x10040 8 Width=320 -> 0");
    EXPECT_EQ(writes[1], "GCWritePort CAM1.port 0x100C0 8 PixelFormat=Mono12 -> 0");
}

// Unpacks the archive by hand and checks its header on the way. The header's numbers are
// little-endian, and each char passes through uint8_t first, as a negative char would otherwise
// spread its sign over the higher bytes.
std::string Inflate(const std::string& zip)
{
    // One entry: the local header, then raw deflate data.
    const auto u16 = [&](size_t at) { return unsigned(uint8_t(zip[at])) | unsigned(uint8_t(zip[at + 1])) << 8; };
    const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    EXPECT_EQ(u32(0), 0x04034B50u);
    EXPECT_EQ(u16(8), 8u) << "deflated";
    // The fixed header is 30 bytes long, followed by the file name and an extra field whose
    // lengths are at 26 and 28; the compressed data begins after both.
    const size_t compressed = u32(18), inflated = u32(22), start = 30 + u16(26) + u16(28);
    std::string out(inflated, '\0');
    z_stream stream{};
    // Negative window bits tell zlib to expect raw deflate data, as ZIP stores it, without the
    // zlib header and checksum. That is why the CRC is compared separately below.
    inflateInit2(&stream, -MAX_WBITS);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + start));
    stream.avail_in = static_cast<uInt>(compressed);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // The output buffer has exactly the size the header promises, so Z_STREAM_END in a single call
    // shows that the data ends within it.
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    inflateEnd(&stream);
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())), u32(14));
    return out;
}

TEST_F(PortTest, DescriptionIsServedPlain)
{
    Open("");
    // Goes the way a client would: ask for the URL, take address and length from it, then read
    // that range through the port.
    const std::string xml = ReadDescription(Url(0));
    EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
    EXPECT_NE(xml.find("<Category Name=\"Root\">"), std::string::npos);
    EXPECT_NE(xml.find("<pFeature>Width</pFeature>"), std::string::npos);
    EXPECT_NE(xml.find("<Integer Name=\"Width\">"), std::string::npos);
    EXPECT_NE(xml.find("<Address>0x10040</Address>"), std::string::npos) << "Width's value register";
    EXPECT_NE(xml.find("</RegisterDescription>"), std::string::npos);
}

TEST_F(PortTest, DescriptionIsServedAsOneDeflatedZipEntry)
{
    Open("xml=zip");
    const std::string url = Url(0);
    EXPECT_EQ(url.rfind("Local:CAM1.zip;1000000;", 0), 0u) << url;
    const std::string zip = ReadDescription(url);
    const std::string xml = Inflate(zip);
    EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
    EXPECT_NE(xml.find("<Integer Name=\"Width\">"), std::string::npos);
    // An archive smaller than its content shows that the entry was really compressed, not just
    // wrapped.
    EXPECT_LT(zip.size(), xml.size());
}

TEST_F(PortTest, UrlListServesTheCasesAReaderMustHandle)
{
    // The four entries become URL indexes 0 to 3 in the order given. In the fail list, urlinfo*1
    // fails a single time, whereas portinfo carries no count.
    Open("urls=other,size:33554433,bomb,xml fail=urlinfo*1,portinfo");
    uint32_t urls = 0;
    ASSERT_EQ(producer.gtl.GCGetNumPortURLs(port, &urls), GC_ERR_SUCCESS);
    ASSERT_EQ(urls, 4u);
    GC_ERROR error = GC_ERR_SUCCESS;
    // Uses up the one planned failure; without this call the next query for URL 0 would be the one
    // to fail.
    Url(0, &error);
    EXPECT_EQ(error, GC_ERR_ERROR) << "the first URL info fails once";
    EXPECT_EQ(Url(0), "file:///SimGenTL/CAM1.xml");
    // The size key is decimal but the URL is hexadecimal: 33554433 is 32 MiB plus one byte,
    // 0x2000001. The test checks the text alone and does not read that much.
    EXPECT_EQ(Url(1), "Local:CAM1.xml;1000000;2000001");
    const std::string bomb = Url(2);
    EXPECT_EQ(bomb.rfind("Local:CAM1_bomb.zip;4000000;", 0), 0u) << bomb;
    const std::string zip = ReadDescription(bomb);
    // The archive takes less than 256 KiB although its header announces 64 * 1048576 + 1 =
    // 67108865 bytes. The test reads that number from the header and does not inflate the data.
    EXPECT_LT(zip.size(), 256u * 1024);
    const auto u32 = [&](size_t at) {
        return uint32_t(uint8_t(zip[at])) | uint32_t(uint8_t(zip[at + 1])) << 8 | uint32_t(uint8_t(zip[at + 2])) << 16 |
               uint32_t(uint8_t(zip[at + 3])) << 24;
    };
    EXPECT_EQ(u32(0), 0x04034B50u);
    EXPECT_EQ(u32(22), (64u << 20) + 1) << "inflates beyond 64 MiB";
    EXPECT_EQ(ReadDescription(Url(3)).rfind("<?xml", 0), 0u);
    Producer::Text(
        [&](auto t, auto b, auto s) { return producer.gtl.GCGetPortInfo(port, PORT_INFO_PORTNAME, t, b, s); }, &error);
    EXPECT_EQ(error, GC_ERR_ERROR);
    EXPECT_EQ(Url(4, &error), "");
    EXPECT_EQ(error, GC_ERR_INVALID_INDEX);
}

TEST(SimGenTL, FaultsAnswerTheirCodesAsOftenAsTheScenarioSays)
{
    {
        // Each block has its own scenario and producer, both gone before the next block starts, so
        // no fault carries over. A fault reads as name=code, with *n for how often it fails and @n
        // for how many successes come first; without a code the answer is GC_ERR_ERROR.
        Scenario scenario("producer fail=GCInitLib=-1005\n");
        Producer producer;
        EXPECT_EQ(producer.gtl.GCInitLib(), GC_ERR_ACCESS_DENIED);
        // A failed initialisation leaves the library uninitialised, so the next call is refused
        // for that reason.
        EXPECT_EQ(producer.gtl.TLOpen(&producer.tl), GC_ERR_NOT_INITIALIZED);
    }
    {
        Scenario scenario("producer fail=TLOpen=-1010\n");
        Producer producer;
        ASSERT_EQ(producer.gtl.GCInitLib(), GC_ERR_SUCCESS);
        EXPECT_EQ(producer.gtl.TLOpen(&producer.tl), GC_ERR_IO);
        // The library itself stays initialised when the transport layer fails to open, so it still
        // has to be closed.
        EXPECT_EQ(producer.gtl.GCCloseLib(), GC_ERR_SUCCESS);
    }
    {
        // Two list updates fail, then the list comes; the count fails after one success.
        Scenario scenario("interface GEV0 fail=update=-1011*2,count@1\ndevice CAM1 interface=GEV0\n");
        Producer producer;
        ASSERT_TRUE(producer.Open());
        IF_HANDLE gev = nullptr;
        // Opened with the raw entry point because producer.OpenInterface also updates the device
        // list, which would use up one of the two planned failures.
        ASSERT_EQ(producer.gtl.TLOpenInterface(producer.tl, "GEV0", &gev), GC_ERR_SUCCESS);
        bool8_t changed = 0;
        EXPECT_EQ(producer.gtl.IFUpdateDeviceList(gev, &changed, 10), GC_ERR_TIMEOUT);
        EXPECT_EQ(producer.gtl.IFUpdateDeviceList(gev, &changed, 10), GC_ERR_TIMEOUT);
        EXPECT_EQ(producer.gtl.IFUpdateDeviceList(gev, &changed, 10), GC_ERR_SUCCESS);
        uint32_t count = 0;
        EXPECT_EQ(producer.gtl.IFGetNumDevices(gev, &count), GC_ERR_SUCCESS);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(producer.gtl.IFGetNumDevices(gev, &count), GC_ERR_ERROR);
        // Asked again to show that a fault without a count does not go away after the first
        // failure.
        EXPECT_EQ(producer.gtl.IFGetNumDevices(gev, &count), GC_ERR_ERROR);
        producer.Close();
    }
    {
        Scenario scenario("producer fail=GCGetInfo\n");
        Producer producer;
        ASSERT_EQ(producer.gtl.GCInitLib(), GC_ERR_SUCCESS);
        GC_ERROR error = GC_ERR_SUCCESS;
        Producer::Text([&](auto t, auto b, auto s) { return producer.gtl.GCGetInfo(TL_INFO_VENDOR, t, b, s); }, &error);
        EXPECT_EQ(error, GC_ERR_ERROR);
        producer.gtl.GCCloseLib();
    }
}

TEST(SimGenTL, MalformedScenarioFailsTheInitialisation)
{
    // Each text breaks one rule: a missing name, an unknown interface, an access value out of
    // range, a missing table file, an unknown key, a code that is not a number, an unknown kind of
    // line and an open quote.
    const char* const kBad[] = {
        "interface\n",
        "device CAM1 interface=NONE\n",
        "interface GEV0\ndevice CAM1 interface=GEV0 access=9\n",
        "interface GEV0\ndevice CAM1 interface=GEV0 features=missing.txt\n",
        "interface GEV0 colour=blue\n",
        "interface GEV0 fail=update=abc\n",
        "camera X\n",
        "interface GEV0 display=\"unterminated\n",
    };
    for (const char* text : kBad)
    {
        // A fresh scenario and producer for each text, so one failed initialisation cannot
        // influence the next. The text is printed on failure to tell which case it was.
        Scenario scenario(text);
        Producer producer;
        EXPECT_EQ(producer.gtl.GCInitLib(), GC_ERR_INVALID_PARAMETER) << text;
    }
    Scenario scenario("interface GEV0\ndevice CAM1 interface=GEV0 features=bad.txt\n");
    // The file exists this time, so the failure must come from what is in it.
    scenario.AddFile("bad.txt", "int Width\n");
    Producer producer;
    EXPECT_EQ(producer.gtl.GCInitLib(), GC_ERR_INVALID_PARAMETER) << "a table without its root category";
}

TEST(SimGenTL, SloppyStringsFillTheBufferWithoutTerminator)
{
    // Longer than the 256-byte buffer below, so the text cannot fit and has to be cut off.
    const std::string vendor(300, 'V');
    Scenario scenario("producer sloppystrings=1\ninterface GEV0\ndevice CAM1 interface=GEV0 vendor=" + vendor + "\n");
    Producer producer;
    ASSERT_TRUE(producer.Open());
    IF_HANDLE gev = producer.OpenInterface("GEV0");
    char text[256];
    // Filled with another letter first, so a V in the last byte proves that the producer wrote all
    // the way to the end.
    std::memset(text, 'x', sizeof(text));
    size_t size = sizeof(text);
    INFO_DATATYPE type = 0;
    // The call reports success although the text was cut, instead of GC_ERR_BUFFER_TOO_SMALL. The
    // result must not be treated as a C string, since nothing ends it.
    ASSERT_EQ(producer.gtl.IFGetDeviceInfo(gev, "CAM1", DEVICE_INFO_VENDOR, &type, text, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(text[255], 'V') << "no terminator";
    producer.Close();
}

TEST(SimGenTL, CallLogRecordsEveryCallAndTheUnload)
{
    Scenario scenario("interface GEV0 tltype=GEV\ndevice CAM1 interface=GEV0\n");
    {
        // The inner block destroys the producer before the log is read, because the last expected
        // entry, "unload", is written when the library goes.
        Producer producer;
        ASSERT_TRUE(producer.Open());
        IF_HANDLE gev = producer.OpenInterface("GEV0");
        ASSERT_NE(gev, nullptr);
        DEV_HANDLE device = nullptr;
        ASSERT_EQ(producer.gtl.IFOpenDevice(gev, "CAM1", DEVICE_ACCESS_READONLY, &device), GC_ERR_SUCCESS);
        producer.gtl.DevClose(device);
        producer.gtl.IFClose(gev);
        producer.Close();
    }
    // The whole log is compared in order, including what the helpers do: Open accounts for the
    // first three calls, OpenInterface for the next two and Close for TLClose and GCCloseLib.
    // Changing the calls or timeouts in a helper therefore changes this list. The 2 after CAM1 is
    // the read-only access flag.
    EXPECT_EQ(scenario.Calls(),
              (std::vector<std::string>{"GCInitLib -> 0", "TLOpen -> 0", "TLUpdateInterfaceList TL timeout=1000 -> 0",
                                        "TLOpenInterface TL GEV0 -> 0", "IFUpdateDeviceList GEV0 timeout=1000 -> 0",
                                        "IFOpenDevice GEV0 CAM1 2 -> 0", "DevClose CAM1 -> 0", "IFClose GEV0 -> 0",
                                        "TLClose TL -> 0", "GCCloseLib -> 0", "unload"}));
}

}  // namespace
