// Detection of libgrab_pleora: USB and GigE modes, the count and MAC rules, camera records, numbering
// and the addresses handed to the cameras.
#include "PleoraTestSupport.h"

namespace
{

using acqtest::CameraRecordEntry;
using pleoratest::GenericRecord;
using pleoratest::LogTexts;
using pleoratest::PleoraTest;

// The mix decides the cases below: G1 to G3 sit on a network interface and have MAC and IP
// addresses, U1 is on USB, and O1 is on an interface of neither kind and has no MAC, so both modes
// visit it but only USB mode can create it.
const char* const kBench = R"(
interface NET0 type=network ip=192.168.10.1
interface USB0 type=usb
interface OTHER0 type=other
device G1 interface=NET0 vendor="Acme GmbH" manufacturer=AcmeInfo model=G1 serial=S1 mac=02:00:00:00:00:01 ip=192.168.10.11
device G2 interface=NET0 vendor="Acme GmbH" manufacturer=AcmeInfo model=G2 serial=S2 mac=02:00:00:00:00:02 ip=192.168.10.12
device G3 interface=NET0 vendor="Acme GmbH" manufacturer=AcmeInfo model=G3 serial=S3 mac=02:00:00:00:00:03 ip=192.168.10.13
device U1 interface=USB0 vendor="Acme GmbH" manufacturer=AcmeInfo model=U1 serial=S4
device O1 interface=OTHER0 vendor="Acme GmbH" manufacturer=AcmeInfo model=O1 serial=S5
)";

// Expected lines carry the bracketed number too, so the comparison covers it as well as the text.
// LOADING is built from A at start-up and therefore must stand below it.
const std::string A = "[2147483647] ", E = "[2] ";
const std::string LOADING = A + "Loading camctl_generic camera plugin";

struct DetectionCase
{
    const char* name;
    std::string entryName;
    // A single record is taken without comparing vendors. With several, the vendor pattern must
    // match: "basler" and "ximea" leave an Acme device without a camera, while "ximea,acme" finds
    // it. A record with a MAC turns the list into an allow list, so only 02:00:00:00:00:02 passes
    // even though another record has MAC 0.
    std::vector<CameraRecordEntry> records;
    std::string scenario;
    // The upper limit passed to DetectDevices. A scan that falls short of it adds the closing "out
    // of" line to the log; a limit of 0 lists nothing and logs nothing.
    unsigned expected;
    unsigned detected;
    // The full log in order. The camera number in it advances only when a camera is created: G1
    // skipped for its MAC leaves 0 free, so G2 is also listed as camera 0.
    std::vector<std::string> log;
};

class PleoraDetection : public pleoratest::PleoraTest, public ::testing::WithParamInterface<DetectionCase>
{};

TEST_P(PleoraDetection, ListsCreatesAndSkipsDevices)
{
    const DetectionCase& c = GetParam();
    setup.name = c.entryName;
    // A first ID other than 0 keeps the global number apart from the list index: the log says
    // camera 0 while its configuration is looked up as camera 5.
    setup.firstId = 5;
    setup.cameras = c.records;
    ASSERT_NE(Create(c.scenario), nullptr);
    // Creating the hardware logs lines of its own; they are removed so that the comparison covers
    // the detection alone.
    acqtest::HarnessLog::Clear();
    EXPECT_EQ(hardware->DetectDevices(c.expected), c.detected);
    EXPECT_EQ(LogTexts(), c.log);
    EXPECT_EQ(hardware->CameraCount(), c.detected);
    for (unsigned i = 0; i < c.detected; ++i)
    {
        ASSERT_NE(hardware->Camera(i), nullptr);
        EXPECT_EQ(hardware->Camera(i)->GlobalID(), 5 + i) << "cameras are numbered from the first global ID";
    }
}

// The modes stop differently at the expected count. GigE with 2 expected still lists G3 as skipped
// and ends before O1, while USB with 1 expected ends without naming O1. With 5 expected, GigE
// reaches O1, cannot get its MAC and reports 3 out of 5. A MAC with characters that are no hex
// digits, or with five groups instead of six, counts as missing, and the scan goes on to the next
// device.
INSTANTIATE_TEST_SUITE_P(
    Cases, PleoraDetection,
    ::testing::Values(
        DetectionCase{"UsbInAnyCaseScansOnlyNonNetworkInterfaces",
                      "uSb",
                      {GenericRecord()},
                      kBench,
                      3,
                      2,
                      {A + "Camera 0: AcmeInfo U1   S/N:S4", LOADING, A + "Camera 1: AcmeInfo O1   S/N:S5", LOADING,
                       E + "2 out of 3 cameras detected."}},
        DetectionCase{"UsbEndsAtTheExpectedCount",
                      "USB",
                      {GenericRecord()},
                      kBench,
                      1,
                      1,
                      {A + "Camera 0: AcmeInfo U1   S/N:S4", LOADING}},
        DetectionCase{"GigEListsTheThirdCameraAsSkippedByCount",
                      "GigE",
                      {GenericRecord()},
                      kBench,
                      2,
                      2,
                      {A + "Camera 0: AcmeInfo G1   S/N:S1 ", LOADING, A + "Camera 1: AcmeInfo G2   S/N:S2 ", LOADING,
                       A + "Camera 2: AcmeInfo G3   S/N:S3  - Skipping (Count)."}},
        DetectionCase{"GigEScansOtherInterfacesButNotUsbOnes",
                      "GigE",
                      {GenericRecord()},
                      kBench,
                      5,
                      3,
                      {A + "Camera 0: AcmeInfo G1   S/N:S1 ", LOADING, A + "Camera 1: AcmeInfo G2   S/N:S2 ", LOADING,
                       A + "Camera 2: AcmeInfo G3   S/N:S3 ", LOADING,
                       A + "Camera 3: AcmeInfo O1   S/N:S5 Cannot get MAC address",
                       E + "3 out of 5 cameras detected."}},
        DetectionCase{"MalformedMacIsSkipped",
                      "GigE",
                      {GenericRecord()},
                      "interface N type=network\n"
                      "device X interface=N manufacturer=M model=X serial=1 mac=02:00:zz:00:00:01\n"
                      "device Y interface=N manufacturer=M model=Y serial=2 mac=02:00:00:00:01\n"
                      "device Z interface=N manufacturer=M model=Z serial=3 mac=02:00:00:00:00:09\n",
                      2,
                      1,
                      {A + "Camera 0: M X   S/N:1 Cannot get MAC address",
                       A + "Camera 0: M Y   S/N:2 Cannot get MAC address", A + "Camera 0: M Z   S/N:3 ", LOADING,
                       E + "1 out of 2 cameras detected."}},
        DetectionCase{"MacAllowListLetsOnlyListedDevicesPass",
                      "GigE",
                      {GenericRecord("acme", 0), GenericRecord("acme", 0x020000000002ull)},
                      kBench,
                      3,
                      1,
                      {A + "Camera 0: AcmeInfo G1   S/N:S1  - Skipping (MAC)", A + "Camera 0: AcmeInfo G2   S/N:S2 ",
                       LOADING, A + "Camera 1: AcmeInfo G3   S/N:S3  - Skipping (MAC)",
                       A + "Camera 1: AcmeInfo O1   S/N:S5 Cannot get MAC address",
                       E + "1 out of 3 cameras detected."}},
        DetectionCase{"NoMatchingRecordCreatesNoCamera",
                      "USB",
                      {GenericRecord("basler"), GenericRecord("ximea")},
                      kBench,
                      2,
                      0,
                      {A + "Camera 0: AcmeInfo U1   S/N:S4", E + "Cannot find configuration for camera 5",
                       A + "Camera 0: AcmeInfo O1   S/N:S5", E + "Cannot find configuration for camera 5",
                       E + "0 out of 2 cameras detected."}},
        DetectionCase{"RecordFoundByVendorPattern",
                      "USB",
                      {GenericRecord("basler"), GenericRecord("ximea,acme")},
                      kBench,
                      1,
                      1,
                      {A + "Camera 0: AcmeInfo U1   S/N:S4", LOADING}},
        DetectionCase{"SingleRecordIsTakenWithoutComparison",
                      "USB",
                      {GenericRecord("basler")},
                      kBench,
                      1,
                      1,
                      {A + "Camera 0: AcmeInfo U1   S/N:S4", LOADING}},
        DetectionCase{"ExpectedZeroCreatesNothing", "USB", {GenericRecord()}, kBench, 0, 0, {}},
        DetectionCase{"FailedFindDetectsNothing",
                      "GigE",
                      {GenericRecord()},
                      std::string("system fail=find\n") + kBench,
                      2,
                      0,
                      {E + "Failed to find devices"}}),
    [](const ::testing::TestParamInfo<DetectionCase>& info) { return std::string(info.param.name); });

TEST_F(PleoraTest, CamerasGetTheirAddressesInterfaceAndEntrySettings)
{
    setup.linkSpeed = 10000;
    setup.deviceOptions = 8;
    setup.syncMode = 4;
    ASSERT_NE(Create(kBench), nullptr);
    ASSERT_EQ(hardware->DetectDevices(1), 1u);
    eBusCamera* camera = hardware->Camera(0);
    EXPECT_EQ(camera->CameraIP(), 0xC0A80A0Bu) << "192.168.10.11";
    EXPECT_EQ(camera->HostIP(), 0xC0A80A01u) << "the adapter's address";
    EXPECT_EQ(camera->InterfaceInfo().interfaceType, uint32_t(CAMERA_INTERFACE_GEV));
    EXPECT_EQ(camera->InterfaceInfo().triggerModes, 0u);
    EXPECT_EQ(camera->InterfaceInfo().linkSpeed, 10000u);

    setup.name = "usb";
    // The second Create works from the changed name, so the camera pointer from the first
    // detection is not used again but fetched anew below.
    ASSERT_NE(Create(kBench), nullptr);
    ASSERT_EQ(hardware->DetectDevices(1), 1u);
    camera = hardware->Camera(0);
    // Neither U1 nor its interface has an IP address, so both values are 0.
    EXPECT_EQ(camera->CameraIP(), 0u);
    EXPECT_EQ(camera->HostIP(), 0u);
    EXPECT_EQ(camera->InterfaceInfo().interfaceType, uint32_t(CAMERA_INTERFACE_U3V));
}

TEST_F(PleoraTest, CameraWhosePluginCannotLoadIsNotCreated)
{
    setup.name = "USB";
    // As the only record it is taken for both devices. U1's failed load does not count towards the
    // one expected camera, so the scan goes on to O1 and tries the same plugin again: two loading
    // lines, no camera.
    setup.cameras = {CameraRecordEntry{"Missing", "camctl_missing", "", 0}};
    ASSERT_NE(Create(kBench), nullptr);
    EXPECT_EQ(hardware->DetectDevices(1), 0u);
    EXPECT_EQ(hardware->Camera(0), nullptr);
    EXPECT_EQ(pleoratest::LoggedCount("Loading camctl_missing camera plugin"), 2u) << "both USB devices were tried";
}

TEST_F(PleoraTest, NonCameraEntryIsRefusedAndHardwareObjectAnswersAsDocumented)
{
    auto sensor = acqtest::MakeCaptureHardwareConfig("Sensors", "grab_pleora", 1, 1, 1);
    EXPECT_EQ(eBus::Create(sensor.get()), nullptr);

    ASSERT_NE(Create(kBench), nullptr);
    EXPECT_TRUE(pleoratest::Logged("Initialized eBus", LOG_LEVEL_ALWAYS));
    EXPECT_TRUE(hardware->SetPowerState(false));
    EXPECT_TRUE(hardware->SetClockState(true));
    EXPECT_FALSE(hardware->RegisterTriggerCallback(nullptr, nullptr));
    // Both start with values that are neither null nor 0, so the checks prove that the call
    // cleared them.
    void* data = this;
    unsigned size = 3;
    hardware->GetMetadata(&data, &size);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(hardware->InitializeDevice(7)) << "no camera at that index";
}

}  // namespace
