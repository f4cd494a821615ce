// Device detection of libgrab_genicam over the producer stand-in, one scenario per row: the exact
// log lines with their interface, connection and camera numbers, the cameras made, and the producer
// calls (attempts are counted in the call log, not by wall time).
#include <gtest/gtest.h>

#include "GenICamHarness.h"
#include "GenTLTestSupport.h"

namespace
{

using acqtest::CameraRecordEntry;
using gentltest::Grabber;
using gentltest::GrabberSetup;
using gentltest::HarnessLog;
using gentltest::Scenario;

// Logged lines are compared as whole strings, level included, so a message that moves to another
// level fails its row even when its text is unchanged.
const std::string A = "[2147483647] ";  // LOG_LEVEL_ALWAYS
const std::string E = "[2] ";           // LOG_LEVEL_ERROR
// The plugin line comes before the line of the camera it is loaded for and is repeated for each
// camera, so a row that makes two cameras with this plugin lists it twice.
const std::string LOADED = A + "Loading camctl_generic camera plugin";

struct DetectionCase
{
    // Becomes the last part of the test's name. GoogleTest accepts only letters, digits and
    // underscores there and demands that it be unique in the suite.
    std::string name;
    std::string scenario;
    GrabberSetup setup;
    // The argument of DetectDevices: how many cameras are wanted, which may be more or fewer than
    // the scenario offers.
    unsigned expected;
    // The value DetectDevices must return, which is also the number of cameras the test closes
    // afterwards.
    unsigned detected;
    // Every line logged by DetectDevices, in order; a line ending in '*' matches by its start. The
    // device line is "%s %s %s %s" with the suffix last, so a suffix follows the serial after two blanks.
    std::vector<std::string> lines;
    // Call-log lines starting with the text, and how many there must be.
    std::vector<std::pair<std::string, size_t>> calls;
};

// GoogleTest finds this overload by its name and the argument's namespace. Without it a failing
// row would be printed as the raw bytes of the struct.
void PrintTo(const DetectionCase& c, std::ostream* out)
{
    *out << c.name;
}

// The default record has an empty match text and a MAC of 0, and both leave the device
// unrestricted: the row with the wrong transport layer makes CAM2 without a single IFOpenDevice to
// read an address. A maximum detection time of 0 leaves the number of attempts to the interface
// string, as the DetectionTiming table shows.
GrabberSetup EntrySetup(const std::string& kind, unsigned maxDetectionTime = 0,
                        std::vector<CameraRecordEntry> records = {
                            CameraRecordEntry{"Generic", "camctl_generic", "", 0}})
{
    GrabberSetup setup;
    setup.interfaceKind = kind;
    setup.maxDetectionTime = maxDetectionTime;
    setup.cameras = std::move(records);
    return setup;
}

// A GigE interface "GEV0" shown as "G" with the given device lines.
std::string GigE(const std::string& devices)
{
    // The display name is what detection logs as "FG 0 is G"; the U3V row gives none and expects
    // no such line.
    return "interface GEV0 tltype=GEV display=G\n" + devices;
}

// Builds one device line whose vendor, model and serial follow from the ID, so that a log line can
// be traced to its device. The extra keys go at the end of the line.
std::string Device(const std::string& id, const std::string& keys = "", const std::string& interface = "GEV0")
{
    // Cuts the three letters in front of the number: "CAM12" gives "12", hence model M12 and
    // serial S12. The ID must have at least three characters, or substr throws.
    const std::string n = id.substr(3);
    return "device " + id + " interface=" + interface + " vendor=V model=M" + n + " serial=S" + n + " " + keys + "\n";
}

// Detection runs in two phases, and the order of the expected lines shows it: the first settles
// the device list and access, the second reads the strings and makes the cameras. So the access
// error of CAM2 stands before the loading line of CAM1. The closing "x out of y" line is expected
// when fewer cameras were made than wanted, except where the interface string itself is refused.
std::vector<DetectionCase> Cases()
{
    // Interface lines count from 0 but device lines count from 1, so the devices of "FG 1 is H"
    // are logged under "FG 2". The connection is the position in that interface's list and starts
    // again at 1, while the camera number runs on across interfaces: CAM3 is connection 1 and
    // camera 3.
    const std::string G = A + "FG 0 is G";
    // A skipped device shows the number of cameras made so far, a made one its own new number:
    // after "Connection 1 - Camera 0 - Skipping (MAC)" the next device is "Connection 2 - Camera
    // 1". Call counts follow from the series length. With 2000 ms a GEV series has two attempts,
    // so the device that is never ready fails twice, and the third list update belongs to the
    // fresh series.
    return {
        {"ExpectedCountZeroMakesNothing",
         GigE(Device("CAM1") + Device("CAM2")),
         EntrySetup("GEV"),
         0,
         0,
         {G, A + "FG 1 - Connection 1 - Camera 0: V M1 S1  - Skipping (Count)"},
         {{"IFUpdateDeviceList GEV0", 1}, {"IFOpenDevice", 0}}},
        {"WrongTransportLayerTypeIsSkippedAsCount",
         GigE(Device("CAM1", "tltype=U3V") + Device("CAM2")),
         EntrySetup("GEV"),
         2,
         1,
         {G, A + "FG 1 - Connection 1 - Camera 0: V M1 S1  - Skipping (Count)", LOADED,
          A + "FG 1 - Connection 2 - Camera 1: V M2 S2 ", E + "1 out of 2 cameras detected."},
         {{"IFOpenDevice", 0}}},
        {"MacMismatchIsSkipped",
         GigE(Device("CAM1", "mac=00:11:22:33:44:66") + Device("CAM2", "mac=00:11:22:33:44:55")),
         EntrySetup("GEV", 0, {CameraRecordEntry{"Generic", "camctl_generic", "", 0x001122334455ull}}),
         2,
         1,
         {G, A + "FG 1 - Connection 1 - Camera 0: V M1 S1  - Skipping (MAC)", LOADED,
          A + "FG 1 - Connection 2 - Camera 1: V M2 S2 ", E + "1 out of 2 cameras detected."},
         {{"IFOpenDevice GEV0 CAM1 2 -> 0", 1},
          {"GCReadPort CAM1.port 0x8 8 -> 0", 1},
          {"DevClose CAM1 -> 0", 1},
          {"GCReadPort CAM2.port 0x8 8 -> 0", 1}}},
        {"DeviceNotReadyIsGivenUpAndTheNextGetsAFreshSeries",
         GigE(Device("CAM1") + Device("CAM2", "notready=always") + Device("CAM3")),
         EntrySetup("GEV", 2000),
         3,
         2,
         {G, LOADED, A + "FG 1 - Connection 1 - Camera 1: V M1 S1 ", LOADED,
          A + "FG 1 - Connection 3 - Camera 2: V M3 S3 ", E + "2 out of 3 cameras detected."},
         {{"IFUpdateDeviceList GEV0 timeout=2000", 3}, {"IFGetDeviceID GEV0 1 -> -1014", 2}}},
        {"VendorNotAvailableRetriesAfterThePause",
         GigE(Device("CAM1", "fail=vendor=-1014*1")),
         EntrySetup("GEV", 2000),
         1,
         1,
         {G, LOADED, A + "FG 1 - Connection 1 - Camera 1: V M1 S1 "},
         {{"IFUpdateDeviceList GEV0", 2}, {"IFGetDeviceInfo GEV0 CAM1 2 -> 0", 3}}},
        {"TwoInterfacesShareTheLocalIndices",
         "interface GEV0 tltype=GEV display=G\ninterface GEV1 tltype=GEV display=H\n" + Device("CAM1") +
             Device("CAM2") + Device("CAM3", "", "GEV1") + Device("CAM4", "", "GEV1"),
         EntrySetup("GEV"),
         3,
         3,
         {G, LOADED, A + "FG 1 - Connection 1 - Camera 1: V M1 S1 ", LOADED,
          A + "FG 1 - Connection 2 - Camera 2: V M2 S2 ", A + "FG 1 is H", LOADED,
          A + "FG 2 - Connection 1 - Camera 3: V M3 S3 "},
         {{"IFUpdateDeviceList GEV1", 1}}},
        {"CameraWhosePluginFailsTakesNoIndex",
         GigE("device CAM1 interface=GEV0 vendor=\"Broken Inc\" model=M1 serial=S1\n" + Device("CAM2")),
         EntrySetup("GEV", 0,
                    {CameraRecordEntry{"Broken", "camctl_missing", "broken", 0},
                     CameraRecordEntry{"Generic", "camctl_generic", "", 0}}),
         2,
         1,
         {G, A + "Loading camctl_missing camera plugin", E + "Cannot load camera hardware plugin for '*", LOADED,
          A + "FG 1 - Connection 2 - Camera 1: V M2 S2 ", E + "1 out of 2 cameras detected."},
         {}},
        {"DeviceWithoutRecordIsLeftOut",
         GigE(Device("CAM1")),
         EntrySetup("GEV", 0, {CameraRecordEntry{"Other", "camctl_generic", "other,else", 0}}),
         1,
         0,
         {G, E + "Camera 1: Cannot find configuration", E + "0 out of 1 cameras detected."},
         {}},
        {"BusyGigEDeviceIsNotAccessible",
         GigE(Device("CAM1", "busy=1") + Device("CAM2")),
         EntrySetup("GEV"),
         2,
         1,
         {G, E + "FG 1 / Connection 1: Device is not accessible - skipping", LOADED,
          A + "FG 1 - Connection 2 - Camera 1: V M2 S2 ", E + "1 out of 2 cameras detected."},
         {{"IFOpenDevice GEV0 CAM1 4 -> -1004", 1}}},
        {"InaccessibleUsbDeviceIsNotOpened",
         "interface U3V0 tltype=U3V\n" + Device("CAM1", "access=3", "U3V0") + Device("CAM2", "", "U3V0"),
         EntrySetup("U3V"),
         2,
         1,
         {E + "FG 1 / Connection 1: Device is not accessible - skipping", LOADED,
          A + "FG 1 - Connection 2 - Camera 1: V M2 S2 ", E + "1 out of 2 cameras detected."},
         {{"IFOpenDevice", 0}, {"IFUpdateDeviceList U3V0 timeout=2000", 1}}},
        // The first phase would start over without end on a GigE device that is never accessible but
        // can be opened: three series that settle nothing more, then it is left out.
        {"GigEDeviceThatNeverSettlesEndsTheScan",
         GigE(Device("CAM1") + Device("CAM2", "access=3")),
         EntrySetup("GEV"),
         2,
         1,
         {G, E + "FG 1 / Connection 2: Device is not accessible - skipping", LOADED,
          A + "FG 1 - Connection 1 - Camera 1: V M1 S1 ", E + "1 out of 2 cameras detected."},
         {{"IFOpenDevice GEV0 CAM2 4 -> 0", 4}, {"IFUpdateDeviceList GEV0", 4}}},
        {"ListUpdateThatKeepsFailingEndsTheScan",
         "interface GEV0 tltype=GEV display=G fail=update@1\n" + Device("CAM1") + Device("CAM2", "access=3"),
         EntrySetup("GEV"),
         2,
         1,
         {G, E + "FG 0: Unable to get device list (-1001)", E + "FG 0: Unable to get device list (-1001)",
          E + "FG 0: Unable to get device list (-1001)", E + "FG 1 / Connection 2: Device is not accessible - skipping",
          LOADED, A + "FG 1 - Connection 1 - Camera 1: V M1 S1 ", E + "1 out of 2 cameras detected."},
         {{"IFUpdateDeviceList GEV0", 4}}},
        {"InterfaceInformationErrorEndsDetection",
         "interface GEV0 tltype=GEV fail=display=-1010\ninterface GEV1 tltype=GEV\n" + Device("CAM1", "", "GEV1"),
         EntrySetup("GEV"),
         1,
         0,
         {E + "FG 0: Unable to get interface info (-1010)", E + "0 out of 1 cameras detected."},
         {{"IFUpdateDeviceList", 0}}},
        {"DeviceIdErrorLeavesOnlyThatDeviceOut",
         GigE(Device("CAM1", "fail=id=-1010") + Device("CAM2")),
         EntrySetup("GEV"),
         2,
         1,
         {G, E + "FG 1 / Connection 1: Unable to get device ID (-1010)", LOADED,
          A + "FG 1 - Connection 2 - Camera 1: V M2 S2 ", E + "1 out of 2 cameras detected."},
         {}},
        {"AccessStatusErrorLeavesOnlyThatDeviceOut",
         GigE(Device("CAM1", "fail=access=-1010") + Device("CAM2")),
         EntrySetup("GEV"),
         2,
         1,
         {G, E + "FG 1 / Connection 1: Unable to get device access status (-1010)", LOADED,
          A + "FG 1 - Connection 2 - Camera 1: V M2 S2 ", E + "1 out of 2 cameras detected."},
         {}},
        {"InformationErrorOfTheFirstPhaseKeepsTheDeviceUsable",
         GigE(Device("CAM1", "fail=vendor=-1010*1")),
         EntrySetup("GEV"),
         1,
         1,
         {G, E + "FG 1 / Connection 1: Unable to get device info (-1010)", LOADED,
          A + "FG 1 - Connection 1 - Camera 1: V M1 S1 "},
         {}},
        {"InformationErrorOfTheSecondPhaseLeavesTheStringEmpty",
         GigE(Device("CAM1", "fail=serial=-1010")),
         EntrySetup("GEV"),
         1,
         1,
         {G, E + "FG 1 / Connection 1: Unable to get device info (-1010)", LOADED,
          A + "FG 1 - Connection 1 - Camera 1: V M1  "},
         {}},
        {"IdErrorOfTheSecondPhaseLeavesTheDeviceOut",
         GigE(Device("CAM1", "fail=id=-1010@1")),
         EntrySetup("GEV"),
         1,
         0,
         {G, E + "FG 1 / Connection 1: Unable to get device ID (-1010)", E + "0 out of 1 cameras detected."},
         {}},
        {"DeviceCountErrorIsAnEmptyList",
         "interface GEV0 tltype=GEV display=G fail=count=-1010\n" + Device("CAM1"),
         EntrySetup("GEV"),
         1,
         0,
         {G, E + "FG 0: Unable to get device count (-1010)", E + "FG 0: No connected devices",
          E + "0 out of 1 cameras detected."},
         {{"IFUpdateDeviceList GEV0", 1}}},
        {"MixedIsNoInterfaceStringOfDetection",
         "interface MIX0 tltype=Mixed\n" + Device("CAM1", "", "MIX0"),
         EntrySetup("Mixed"),
         1,
         0,
         {E + "Unknown interface type in the config (Mixed)"},
         {{"IFUpdateDeviceList", 0}}},
        {"StringsThatFillTheirBufferAreCutTo255Characters",
         "producer sloppystrings=1\ninterface GEV0 tltype=GEV display=" + std::string(300, 'D') + "\n" +
             "device CAM1 interface=GEV0 vendor=" + std::string(300, 'V') + " model=M1 serial=S1\n",
         EntrySetup("GEV"),
         1,
         1,
         {A + "FG 0 is " + std::string(255, 'D'), LOADED,
          A + "FG 1 - Connection 1 - Camera 1: " + std::string(255, 'V') + " M1 S1 "},
         {}},
    };
}

// The fixture holds no state; whatever a row needs is built inside the test body, so rows can run
// alone or in a different order.
class DetectionMatrix : public ::testing::TestWithParam<DetectionCase>
{};

// Runs one row: start the grabber on the scenario, detect once, then compare the return value, the
// log and the producer's calls before closing anything.
TEST_P(DetectionMatrix, LogsAndCamerasAsTheScenarioDemands)
{
    const DetectionCase& c = GetParam();
    // Declared before the grabber so that it is destroyed after it: the producer's scenario is
    // still in place while the grabber is torn down.
    Scenario scenario(c.scenario);
    Grabber grabber(c.setup);
    ASSERT_TRUE(grabber.Create()) << HarnessLog::Dump();
    ASSERT_TRUE(grabber->Init()) << HarnessLog::Dump();
    // Drops what Create and Init caused, so that the expected lines and counts concern
    // DetectDevices alone.
    scenario.ClearCalls();
    HarnessLog::Clear();
    // A wrong count does not stop the test, because the log comparison below usually tells which
    // device was lost.
    EXPECT_EQ(grabber->DetectDevices(c.expected), c.detected);

    // Taken before the cameras are closed, so that nothing logged by the shutdown can enter the
    // comparison.
    const std::vector<std::string> lines = gentltest::LogLines();
    const std::string all = HarnessLog::Dump();
    // Has to stop the test on a mismatch, since the loop uses the index of a logged line to read
    // the expected ones.
    ASSERT_EQ(lines.size(), c.lines.size()) << all;
    for (size_t i = 0; i < lines.size(); ++i)
    {
        const std::string& expected = c.lines[i];
        // The asterisk is removed and rfind with position 0 tests only the start: "plugin for '*"
        // accepts whatever follows the quote, such as a loader message that differs between
        // systems. The check for an empty string comes first because back() on one is undefined.
        if (!expected.empty() && expected.back() == '*')
            EXPECT_EQ(lines[i].rfind(expected.substr(0, expected.size() - 1), 0), 0u) << "line " << i << "\n" << all;
        else
            EXPECT_EQ(lines[i], expected) << "line " << i << "\n" << all;
    }
    // Counting goes by the start of the call, so the length of the text sets how strict it is:
    // "IFOpenDevice" with 0 forbids opening on each interface, while "IFOpenDevice GEV0 CAM2 4 ->
    // 0" pins device, access mode and result.
    for (const auto& [prefix, count] : c.calls)
        EXPECT_EQ(scenario.Count(prefix), count) << prefix;

    // Camera indices start at 0 and have no gaps for skipped devices, so the camera logged as
    // "Camera 1" is closed with index 0.
    for (unsigned idx = 0; idx < c.detected; ++idx)
        grabber->CloseDevice(idx);
    grabber->DeInit();
}

// Names each test after its row instead of its position, so that a filter or a failure report
// stays valid when rows are inserted.
INSTANTIATE_TEST_SUITE_P(Rows, DetectionMatrix, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<DetectionCase>& info) { return info.param.name; });

// Attempts of one series on an empty list, by interface string and MaxDetectionTime; there is no
// pause between them, so the whole table runs in no time.
TEST(DetectionTiming, AttemptsAndListUpdateTimeOutFollowTheInterfaceString)
{
    // One combination of interface string and detection time, with the list updates it must cause.
    struct Case
    {
        const char* kind;
        unsigned maxDetectionTime;
        // With a time given, the rows agree with whole steps of 3000 ms for CXP and 1000 ms for
        // the others, and at least one attempt: 12000 gives 4 for CXP, 4500 gives 4 for GEV, and
        // 999 still gives 1.
        unsigned attempts;
        // Kept as text because it is looked up in the call log. The long value is 2 to the power
        // of 64 minus 1, which GenTL defines as an infinite timeout.
        const char* timeout;
    };
    // The lower-case "cxp" row shows that case does not matter: 7499 ms gives 2 attempts, where
    // steps of 1000 ms would give 7.
    const Case cases[] = {
        {"CXP", 0, 6, "18446744073709551615"},
        {"CXP", 1000, 1, "18446744073709551615"},
        {"CXP", 12000, 4, "18446744073709551615"},
        {"cxp", 7499, 2, "18446744073709551615"},
        {"GEV", 0, 3, "2000"},
        {"GEV", 999, 1, "2000"},
        {"GEV", 4500, 4, "2000"},
        {"U3V", 0, 1, "2000"},
        {"U3V", 3000, 3, "2000"},
        {"PCI", 2000, 2, "2000"},
        {"Custom", 0, 1, "2000"},
        {"Custom", 1999, 1, "2000"},
    };
    for (const Case& c : cases)
    {
        // The interface has no device line, so no attempt finds anything and the series runs to
        // its full length.
        Scenario scenario(std::string("interface IF0 tltype=") + c.kind + " display=I\n");
        // Without this the two log checks at the end could be met by lines of the previous case.
        HarnessLog::Clear();
        Grabber grabber(EntrySetup(c.kind, c.maxDetectionTime));
        // Init runs only if Create succeeded, since the arrow operator needs a created grabber.
        ASSERT_TRUE(grabber.Create() && grabber->Init()) << c.kind;
        EXPECT_EQ(grabber->DetectDevices(1), 0u);
        // The " -> 0" after the timeout ends the number, so "2000" cannot match a longer value,
        // and it restricts the count to updates that succeeded.
        EXPECT_EQ(scenario.Count(std::string("IFUpdateDeviceList IF0 timeout=") + c.timeout + " -> 0"), c.attempts)
            << c.kind << " " << c.maxDetectionTime;
        EXPECT_TRUE(HarnessLog::Contains("FG 0: No connected devices", LOG_LEVEL_ERROR));
        EXPECT_TRUE(HarnessLog::Contains("0 out of 1 cameras detected.", LOG_LEVEL_ERROR));
        grabber->DeInit();
    }
}

// Two devices more than the limit, to show that those beyond it are reported one by one and left
// alone.
TEST(DetectionLimits, OnlyTheFirst32DevicesOfAListAreScanned)
{
    std::string body = "interface GEV0 tltype=GEV display=G\n";
    for (int i = 1; i <= 34; ++i)
        body += Device("CAM" + std::to_string(i));
    Scenario scenario(body);
    HarnessLog::Clear();
    Grabber grabber(EntrySetup("GEV"));
    ASSERT_TRUE(grabber.Create() && grabber->Init());
    // 40 is more than the 34 devices offered, so the wanted count cannot be what ends the scan;
    // only the limit of 32 explains the result.
    EXPECT_EQ(grabber->DetectDevices(40), 32u);
    // Exactly one line per device: going over the list again in the second phase must not repeat
    // the message.
    EXPECT_EQ(
        HarnessLog::Count("FG 1 / Connection 33: Device beyond the first 32 of the list - skipping", LOG_LEVEL_ERROR),
        1u);
    EXPECT_EQ(
        HarnessLog::Count("FG 1 / Connection 34: Device beyond the first 32 of the list - skipping", LOG_LEVEL_ERROR),
        1u);
    // The last device inside the limit is still made, which guards against stopping one too early.
    EXPECT_EQ(HarnessLog::Count("FG 1 - Connection 32 - Camera 32: V M32 S32 ", LOG_LEVEL_ALWAYS), 1u);
    // The error lines write "Connection 33:" with a colon, so this text would match only a camera
    // or skip line for that device.
    EXPECT_FALSE(HarnessLog::Contains("Connection 33 - Camera"));
    EXPECT_TRUE(HarnessLog::Contains("32 out of 40 cameras detected.", LOG_LEVEL_ERROR));
    // The producer counts list positions from 0, so index 32 is the device logged as connection
    // 33.
    EXPECT_EQ(scenario.Count("IFGetDeviceID GEV0 32"), 0u) << "position 33 is never asked for";
    // Closes indices 0 to 31, the 32 cameras made, before the grabber is shut down.
    for (unsigned idx = 0; idx < 32; ++idx)
        grabber->CloseDevice(idx);
    grabber->DeInit();
}

}  // namespace
