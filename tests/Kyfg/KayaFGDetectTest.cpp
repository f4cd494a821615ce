// Camera detection: the two scans, the expected count, configuration records, camera-control plugins,
// trigger modes offered and time-stamp domains.
#include <gtest/gtest.h>

#include "KyfgTestSupport.h"

namespace
{

using acqtest::CameraRecordEntry;
using kyfgtest::Grabber;
using kyfgtest::KayaFGTest;
using kyfgtest::Logged;

using KayaFGDetect = KayaFGTest;

// The keys must end with a newline, since tests join several sections into one scenario text and
// the next header has to start on its own line.
std::string Camera(const std::string& keys)
{
    return "[camera]\n" + keys;
}

// The index passed to Camera and InitializeDevice starts at 0, while the global ID and the number
// in the log start at the first ID, here 1. Closing the device also deletes its camera object, so
// Camera(0) is null afterwards.
TEST_F(KayaFGDetect, CameraLineAndPluginLoad)
{
    KayaFG* fg = CreateAndInit(Grabber(0x200) +
                               Camera("vendor = KAYA Instruments\nmodel = Iron 2000\nserial = 12345\nlink = 2\n"));
    ASSERT_NE(fg, nullptr);
    EXPECT_EQ(fg->DetectDevices(1), 1u);
    EXPECT_TRUE(Logged("Camera 1: KAYA Instruments Iron 2000 SN: 12345   [link 2]", LOG_LEVEL_ALWAYS));
    EXPECT_TRUE(Logged("Loading camctl_test camera plugin", LOG_LEVEL_ALWAYS));
    ASSERT_NE(fg->Camera(0), nullptr);
    EXPECT_TRUE(fg->Camera(0)->ControlPlugin().IsLoaded());
    EXPECT_EQ(fg->Camera(0)->GlobalID(), 1u);
    EXPECT_EQ(fg->Camera(0)->CameraIndex(), 0u);
    EXPECT_TRUE(fg->InitializeDevice(0)) << acqtest::HarnessLog::Dump();
    EXPECT_EQ(SimKaya_CameraState(0, 0), 1);
    fg->CloseDevice(0);
    EXPECT_EQ(SimKaya_CameraState(0, 0), 0) << "a camera deleted while open is closed";
    EXPECT_EQ(fg->Camera(0), nullptr);
}

TEST_F(KayaFGDetect, CameraTextsThatFillTheirFieldsAreCopiedWhole)
{
    // Texts of exactly KY_CAMERA_INFO_TEXT_SIZE characters leave no room for a terminating zero. A
    // copy that looked for one would run on past the field, and the different letters would show
    // it in the logged line.
    const std::string vendor(KY_CAMERA_INFO_TEXT_SIZE, 'V');
    const std::string model(KY_CAMERA_INFO_TEXT_SIZE, 'M');
    const std::string serial(KY_CAMERA_INFO_TEXT_SIZE, 'S');
    setup.firstId = 3;
    KayaFG* fg = CreateAndInit(Grabber(0x200) +
                               Camera("vendor = " + vendor + "\nmodel = " + model + "\nserial = " + serial + "\n"));
    ASSERT_NE(fg, nullptr);
    EXPECT_EQ(fg->DetectDevices(1), 1u);
    EXPECT_TRUE(Logged("Camera 3: " + vendor + " " + model + " SN: " + serial + "   [link 0]", LOG_LEVEL_ALWAYS));
}

TEST_F(KayaFGDetect, ScanIsRepeatedOnceWhenCamerasAreMissing)
{
    struct Case
    {
        unsigned lateScan;  // first scan that finds the second camera
        unsigned found;
        bool shortfallLogged;
    };
    // A camera that appears in scan 2 is found by the repeat, giving 2 and no error. One that
    // needs scan 3 is missed, giving 1, so there is no third scan and the shortfall is logged only
    // after the second.
    for (const Case& c : {Case{2, 2, false}, Case{3, 1, true}})
    {
        acqtest::HarnessLog::Clear();
        KayaFG* fg = CreateAndInit(Grabber(0x200) + Camera("link = 0\n") +
                                   Camera("link = 1\nfirst_scan = " + std::to_string(c.lateScan) + "\n"));
        ASSERT_NE(fg, nullptr);
        EXPECT_EQ(fg->DetectDevices(2), c.found);
        EXPECT_EQ(Logged("1 out of 2 cameras detected.", LOG_LEVEL_ERROR), c.shortfallLogged);
    }
}

// Four cameras are present and two are expected. Both places go to the first grabber, which is why
// both cameras report domain 0 and index 2 holds no camera.
TEST_F(KayaFGDetect, MoreCamerasThanExpectedFillTheFirstGrabberFirst)
{
    KayaFG* fg = CreateAndInit(Grabber(0x200, "", 2) + Grabber(0x200, "", 2));
    ASSERT_NE(fg, nullptr);
    EXPECT_EQ(fg->DetectDevices(2), 2u);
    EXPECT_TRUE(Logged("Detected more cameras than expected (4 > 2)", LOG_LEVEL_INFO));
    for (unsigned idx = 0; idx < 2; ++idx)
    {
        // The starting values differ from the expected ones, so an output that GetTimeStampInfo
        // leaves unset fails the test.
        unsigned domain = 99;
        uint64_t ticks = 0;
        unsigned flags = 99;
        fg->GetTimeStampInfo(idx, &domain, &ticks, &flags);
        EXPECT_EQ(domain, 0u);
        EXPECT_EQ(ticks, 1000000000u);
        EXPECT_EQ(flags, 0u);
    }
    EXPECT_EQ(fg->Camera(2), nullptr);
}

TEST_F(KayaFGDetect, TimeStampDomainIsTheGrabber)
{
    KayaFG* fg = CreateAndInit(Grabber(0x200, "", 2) + Grabber(0x210, "", 2));
    ASSERT_NE(fg, nullptr);
    ASSERT_EQ(fg->DetectDevices(4), 4u);
    // Global IDs run on across grabbers while the camera index restarts on each. For idx 2 that
    // means domain 1, global ID 3 and camera index 0.
    const unsigned expected[] = {0, 0, 1, 1};
    for (unsigned idx = 0; idx < 4; ++idx)
    {
        unsigned domain = 99;
        uint64_t ticks = 0;
        unsigned flags = 99;
        fg->GetTimeStampInfo(idx, &domain, &ticks, &flags);
        EXPECT_EQ(domain, expected[idx]) << idx;
        EXPECT_EQ(fg->Camera(idx)->GlobalID(), 1 + idx);
        EXPECT_EQ(fg->Camera(idx)->CameraIndex(), idx % 2);
    }
    EXPECT_EQ(fg->CamerasOnGrabber(0), 2u);
    EXPECT_EQ(fg->CamerasOnGrabber(1), 2u);
}

// The first grabber has a camera and its scan works, but the failure on the second makes the whole
// detection return 0 and leaves no camera behind. The log counts grabbers from 1, so device 1 is
// FG 2.
TEST_F(KayaFGDetect, FailedScanEndsDetection)
{
    KayaFG* fg = CreateAndInit(Grabber(0x200, "", 1) + Grabber(0x200, "fail = camera_scan\n", 1));
    ASSERT_NE(fg, nullptr);
    EXPECT_EQ(fg->DetectDevices(2), 0u);
    EXPECT_TRUE(Logged("FG 2: Error detecting cameras connected to this device", LOG_LEVEL_ERROR));
    EXPECT_EQ(fg->CameraCount(), 0u);
}

TEST_F(KayaFGDetect, CamerasWithoutInfoRecordOrPluginAreSkipped)
{
    // A record's name need not equal the whole vendor text: "Mikrotron" serves "Mikrotron GmbH".
    // Having several records matters too, because a lone record would also accept Acme.
    setup.cameras = {CameraRecordEntry{"Basler", "camctl_test", "basler"},
                     CameraRecordEntry{"Mikrotron", "camctl_missing", "mikrotron"},
                     CameraRecordEntry{"KAYA", "camctl_test", "kaya"}};
    // The four cameras fail at successive stages: reading the info, finding a record, loading the
    // plugin; the last one passes them all.
    KayaFG* fg = CreateAndInit(Grabber(0x200) + Camera("vendor = KAYA\nfail = info\n") + Camera("vendor = Acme\n") +
                               Camera("vendor = Mikrotron GmbH\nlink = 1\n") + Camera("vendor = KAYA\nlink = 2\n"));
    ASSERT_NE(fg, nullptr);
    EXPECT_EQ(fg->DetectDevices(4), 1u);
    // A camera that is not created takes no global ID.
    EXPECT_TRUE(Logged("FG 1: Error getting cameras 1 info", LOG_LEVEL_ERROR));
    EXPECT_TRUE(Logged("FG 1: Cannot find configuration for camera 1", LOG_LEVEL_ERROR));
    // The camera line is logged before its plugin is loaded, so Mikrotron appears as camera 1
    // although it is then dropped. The KAYA camera takes the same number, and camera 1 is
    // announced twice.
    EXPECT_TRUE(Logged("Camera 1: Mikrotron GmbH Camera SN: SN0-2   [link 1]", LOG_LEVEL_ALWAYS));
    EXPECT_TRUE(Logged("Loading camctl_missing camera plugin", LOG_LEVEL_ALWAYS));
    EXPECT_TRUE(acqtest::HarnessLog::Contains(
        "Cannot load camera hardware plugin for '" + acqtest::PluginPath("camctl_missing") + "'.", LOG_LEVEL_ERROR));
    ASSERT_NE(fg->Camera(0), nullptr);
    EXPECT_EQ(fg->Camera(0)->GlobalID(), 1u);
    EXPECT_TRUE(Logged("Camera 1: KAYA Camera SN: SN0-3   [link 2]", LOG_LEVEL_ALWAYS));
    EXPECT_TRUE(Logged("1 out of 4 cameras detected.", LOG_LEVEL_ERROR));
}

// With a single record the vendor is not compared, so a Basler record serves an Acme camera. With
// three records, as in the test above, the same vendor is refused.
TEST_F(KayaFGDetect, SingleRecordIsUsedForAnyVendor)
{
    setup.cameras = {CameraRecordEntry{"Basler", "camctl_test", "basler"}};
    KayaFG* fg = CreateAndInit(Grabber(0x200) + Camera("vendor = Acme\n"));
    ASSERT_NE(fg, nullptr);
    EXPECT_EQ(fg->DetectDevices(1), 1u);
}

TEST_F(KayaFGDetect, OfferedTriggerModesAndInterfaceType)
{
    struct Case
    {
        const char* name;
        uint32_t productId;
        unsigned cameras;
        unsigned syncMode;
        unsigned offered;
        uint32_t interfaceType;
    };
    // The master grabber offers edge triggers only once each of its timers clocks a camera.
    const Case cases[] = {
        {"master with as many cameras as timers", 0x200, 4, SYNC_ACROSS_GRABBERS, 3, CAMERA_INTERFACE_CXP},
        {"master with fewer cameras than timers", 0x200, 3, SYNC_ACROSS_GRABBERS, 7, CAMERA_INTERFACE_CXP},
        {"no master in sync mode 1", 0x200, 4, SYNC_IN_GRABBER, 7, CAMERA_INTERFACE_CXP},
        {"GigE Vision model", 0x222, 1, SYNC_NONE, 7, CAMERA_INTERFACE_GEV},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        setup.syncMode = c.syncMode;
        KayaFG* fg = CreateAndInit("[system]\nloopback = on\n" + Grabber(c.productId, "", c.cameras));
        ASSERT_NE(fg, nullptr);
        ASSERT_EQ(fg->DetectDevices(c.cameras), c.cameras);
        // The offer is a property of the grabber, so every camera on it must report the same
        // modes, including those detected before the last timer was taken.
        for (unsigned idx = 0; idx < c.cameras; ++idx)
        {
            EXPECT_EQ(fg->Camera(idx)->InterfaceInfo().triggerModes, c.offered);
            EXPECT_EQ(fg->Camera(idx)->InterfaceInfo().interfaceType, c.interfaceType);
            EXPECT_EQ(fg->Camera(idx)->InterfaceInfo().linkSpeed, 0u);
        }
    }
}

// Initialisation succeeds even if no grabber could be opened, so callers have to look at OpenCount
// or the detection result. Detection returns 0 whether two cameras or none are expected.
TEST_F(KayaFGDetect, NoGrabberOpenFindsNothing)
{
    KayaFG* fg = CreateAndInit(Grabber(0x999));
    ASSERT_NE(fg, nullptr);
    EXPECT_EQ(fg->OpenCount(), 0u);
    EXPECT_EQ(fg->DetectDevices(2), 0u);
    EXPECT_EQ(fg->DetectDevices(0), 0u);
}

}  // namespace
