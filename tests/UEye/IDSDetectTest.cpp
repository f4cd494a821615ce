// Detection: which cameras of the SDK's list an entry takes, the device lines, and what a camera made
// by detection holds.
#include <gtest/gtest.h>

#include "UEyeTestSupport.h"

namespace
{

using acqtest::CameraRecordEntry;
using acqtest::HarnessLog;
using ueyetest::Camera;
using ueyetest::Logged;

// The fixture reads back HarnessLog, which keeps its lines until Clear, so a test that checks a
// second scenario clears it first or the earlier lines would count again.
class IDSDetect : public ueyetest::IDSTest
{
protected:
    // The device lines and detection summaries that were logged, in order.
    std::vector<std::string> DetectionLines()
    {
        std::vector<std::string> lines;
        // The rfind call with position 0 is a prefix test, so "Connection " must start the line,
        // while the summary text may stand anywhere in it.
        for (const HarnessLog::Line& line : HarnessLog::Lines())
            if (line.text.rfind("Connection ", 0) == 0 || line.text.find("cameras detected") != std::string::npos)
                lines.push_back(line.text);
        return lines;
    }
};

// A description without an interface key acts as a USB camera: the table below expects USB entries
// to take these two and GigE entries to skip them.
const std::string USB_A = Camera("model = A\nfull_model = UI-A-Full\n");
const std::string USB_C = Camera("model = C\nfull_model = UI-C-Full\n");
// This MAC equals 0x001122334455 in the allow-list case, whereas the one of GIGE_D matches no
// record there.
const std::string GIGE_B = Camera("interface = gige\nfull_model = GV-B-Full\nmac = 00:11:22:33:44:55\n");
const std::string GIGE_D = Camera("interface = gige\nfull_model = GV-D-Full\nmac = 00:07:30:00:00:09\n");

// One row gives the entry's settings, the scenario and the results expected of a single
// DetectDevices call.
struct DetectionCase
{
    const char* name;
    const char* entryName;
    const char* interfaceKind;
    // One camera record is made for each value. 0 stands for a record without a MAC, so {0, 0}
    // filters nothing, but a single nonzero value turns the list into a filter that the 0 beside
    // it does not open up.
    std::vector<uint64_t> recordMacs;
    std::string scenario;
    // The number of cameras asked for, passed to DetectDevices. It may differ from the number of
    // devices in the scenario.
    unsigned expected;
    unsigned made;
    // Compared whole and in order, including the space after the model name. A made camera shows
    // its number from 1 and a skipped device shows 0: in the first row A, B and C give 1, 0 and 2.
    // The summary appears when a non-empty list yields fewer cameras than expected, with the
    // expected count as its second number.
    std::vector<std::string> lines;
};

TEST_F(IDSDetect, TakesTheCamerasOfItsTransportAndListsTheOthers)
{
    const DetectionCase cases[] = {
        {"usb entry skips gige",
         "USB",
         "U3V",
         {0},
         USB_A + GIGE_B + USB_C,
         3,
         2,
         {"Connection 1 - Camera 1: UI-A-Full ", "Connection 2 - Camera 0: GV-B-Full  - Skipping",
          "Connection 3 - Camera 2: UI-C-Full ", "2 out of 3 cameras detected."}},
        {"usb entry name compared without case",
         "usb",
         "U3V",
         {0},
         GIGE_B + USB_A,
         1,
         1,
         {"Connection 1 - Camera 0: GV-B-Full  - Skipping", "Connection 2 - Camera 1: UI-A-Full "}},
        {"gige entry skips usb",
         "GigE",
         "GEV",
         {0},
         USB_A + GIGE_B,
         2,
         1,
         {"Connection 1 - Camera 0: UI-A-Full  - Skipping", "Connection 2 - Camera 1: GV-B-Full ",
          "1 out of 2 cameras detected."}},
        {"allow-list passes only listed macs",
         "GigE",
         "GEV",
         {0, 0x001122334455ull},
         GIGE_D + GIGE_B,
         2,
         1,
         {"Connection 1 - Camera 0: GV-D-Full  - Skipping (MAC)", "Connection 2 - Camera 1: GV-B-Full ",
          "1 out of 2 cameras detected."}},
        {"empty allow-list passes every gige camera",
         "GigE",
         "GEV",
         {0, 0},
         GIGE_D + GIGE_B,
         2,
         2,
         {"Connection 1 - Camera 1: GV-D-Full ", "Connection 2 - Camera 2: GV-B-Full "}},
        {"later devices are not listed once enough are made",
         "USB",
         "U3V",
         {0},
         USB_A + USB_C + GIGE_B,
         1,
         1,
         {"Connection 1 - Camera 1: UI-A-Full "}},
        {"device information failure skips the device",
         "USB",
         "U3V",
         {0},
         Camera("full_model = UI-X\nfail = DeviceInfo\n") + USB_C,
         2,
         1,
         {"Connection 1 - Camera 0: UI-X  - Skipping", "Connection 2 - Camera 1: UI-C-Full ",
          "1 out of 2 cameras detected."}},
        {"no camera at all", "USB", "U3V", {0}, "", 2, 0, {}},
        {"nothing expected", "USB", "U3V", {0}, USB_A, 0, 0, {}},
    };
    for (const DetectionCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The log and setup outlive a row, so both are reset here; otherwise lines and records of
        // the previous row would leak into this one.
        HarnessLog::Clear();
        setup.name = c.entryName;
        setup.interfaceKind = c.interfaceKind;
        setup.cameras.clear();
        for (uint64_t mac : c.recordMacs)
        {
            CameraRecordEntry record;
            record.plugin = "camctl_ids";
            record.mac = mac;
            setup.cameras.push_back(record);
        }
        // Setup is filled before Create, as in the other tests. A failed ASSERT ends the whole
        // test, so the remaining rows would not run, while a failed EXPECT lets them go on.
        ASSERT_NE(Create(c.scenario), nullptr);
        ASSERT_TRUE(hardware->Init());
        EXPECT_EQ(hardware->DetectDevices(c.expected), c.made);
        EXPECT_EQ(hardware->CameraCount(), c.made);
        EXPECT_EQ(DetectionLines(), c.lines);
        for (unsigned idx = 0; idx < c.made; ++idx)
            ASSERT_NE(hardware->Camera(idx), nullptr);
        // One index past the last made camera must answer null; in the rows that make none, this
        // is index 0.
        EXPECT_EQ(hardware->Camera(c.made), nullptr);
    }
}

TEST_F(IDSDetect, CameraHoldsItsIdentityInterfaceAndControlPlugin)
{
    setup.name = "GigE";
    // Lower case on purpose: the result must still be CAMERA_INTERFACE_GEV, though the table above
    // writes "GEV".
    setup.interfaceKind = "gev";
    setup.firstId = 7;
    ASSERT_NE(Create(USB_A + GIGE_D + GIGE_B), nullptr);
    ASSERT_EQ(hardware->DetectDevices(2), 2u);
    for (unsigned idx = 0; idx < 2; ++idx)
    {
        const IDSCamera& camera = *hardware->Camera(idx);
        // Global ids run on from firstId, giving 7 and 8 here.
        EXPECT_EQ(camera.GlobalID(), 7 + idx);
        EXPECT_EQ(camera.InterfaceInfo().interfaceType, uint32_t(CAMERA_INTERFACE_GEV));
        EXPECT_EQ(camera.InterfaceInfo().triggerModes, 0u);
        EXPECT_EQ(camera.InterfaceInfo().linkSpeed, 0u);
        EXPECT_TRUE(camera.ControlPlugin().IsLoaded());
        EXPECT_EQ(camera.Handle(), 0u) << "detection does not open the camera";
    }
    // The device id follows the SDK's list, not the made cameras: USB_A takes 1 although it is
    // skipped, so the two GigE cameras hold 2 and 3.
    EXPECT_EQ(hardware->Camera(0)->CameraInfo().deviceId, 2u);
    EXPECT_EQ(hardware->Camera(1)->CameraInfo().deviceId, 3u);
    // The plugin load is logged once per made camera; the skipped one adds none.
    EXPECT_EQ(ueyetest::LoggedCount("Loading camctl_ids camera plugin"), 2u);

    // Domain and flags start at 99, a value not expected back, so the checks fail if the call
    // leaves them unwritten.
    unsigned domain = 99;
    uint64_t ticks = 0;
    unsigned flags = 99;
    hardware->GetTimeStampInfo(1, &domain, &ticks, &flags);
    EXPECT_EQ(domain, 1u);
    EXPECT_EQ(ticks, 10000000u);
    EXPECT_EQ(flags, 0u);

    // Any other interface string is USB3 or other.
    setup.name = "USB";
    setup.interfaceKind = "U3V";
    ASSERT_NE(Create(USB_A), nullptr);
    ASSERT_EQ(hardware->DetectDevices(1), 1u);
    EXPECT_EQ(hardware->Camera(0)->InterfaceInfo().interfaceType, uint32_t(CAMERA_INTERFACE_U3V));
}

TEST_F(IDSDetect, CameraWithoutRecordOrPluginIsNotMade)
{
    setup.cameras.clear();
    ASSERT_NE(Create(USB_A + USB_C), nullptr);
    EXPECT_EQ(hardware->DetectDevices(2), 0u);
    EXPECT_TRUE(Logged("Camera plugin is not defined", LOG_LEVEL_ERROR));
    // With no record at all, the error comes once for each of the two devices, and neither gets a
    // device line.
    EXPECT_EQ(ueyetest::LoggedCount("Camera plugin is not defined"), 2u);
    EXPECT_FALSE(HarnessLog::Contains("Connection 1"));
    EXPECT_TRUE(Logged("0 out of 2 cameras detected.", LOG_LEVEL_ERROR));

    HarnessLog::Clear();
    CameraRecordEntry record;
    // The record's plugin name becomes a library file name, here libcamctl_missing.so, which
    // cannot be loaded, so the camera is dropped.
    record.plugin = "camctl_missing";
    setup.cameras = {record};
    ASSERT_NE(Create(USB_A), nullptr);
    EXPECT_EQ(hardware->DetectDevices(1), 0u);
    EXPECT_TRUE(HarnessLog::Contains("Cannot load camera hardware plugin for '", LOG_LEVEL_ERROR));
    EXPECT_TRUE(HarnessLog::Contains("libcamctl_missing.so'"));
    EXPECT_FALSE(HarnessLog::Contains("Connection 1"));
}

TEST_F(IDSDetect, ListFailuresAnswerNoCamera)
{
    ASSERT_NE(Create("[system]\nfail = GetCameraList\n" + USB_A), nullptr);
    EXPECT_EQ(hardware->DetectDevices(1), 0u);
    EXPECT_TRUE(Logged("Failed to get camera list (-1)", LOG_LEVEL_ERROR));

    HarnessLog::Clear();
    ASSERT_NE(Create("[system]\nfail = GetNumberOfCameras\n" + USB_A), nullptr);
    EXPECT_EQ(hardware->DetectDevices(1), 0u);
    // A failed count ends detection before the summary, unlike a list whose cameras could not be
    // made.
    EXPECT_FALSE(HarnessLog::Contains("cameras detected"));
}

TEST_F(IDSDetect, TextsThatFillTheirFieldsAreTerminated)
{
    // 32 characters fill the full model name's field, 16 the model's and the serial number's.
    const std::string fullModel = "UI-5000SE-C-HQ-Rev.2-ABCDEFGHIJK";
    // Keep this text and the serial at exactly 16 characters when editing them; the size check
    // below covers just the full model name.
    const std::string model = "UI-5000SE-C-HQ12";
    const std::string serial = "4103123456789012";
    ASSERT_EQ(fullModel.size(), 32u);
    IDSCamera* camera =
        Open(Camera("model = " + model + "\nfull_model = " + fullModel + "\nserial = " + serial + "\n"));
    ASSERT_NE(camera, nullptr);
    EXPECT_TRUE(Logged("Connection 1 - Camera 1: " + fullModel + " ", LOG_LEVEL_ALWAYS));
    // Building a std::string from the description reads up to the first null character, so a
    // missing terminator would add stray characters and break the equality.
    EXPECT_EQ(std::string(Record("DeviceModelName").description), model);
    EXPECT_EQ(std::string(Record("DeviceSerialNumber").description), serial);
}

TEST_F(IDSDetect, PowerOffDeletesTheCameras)
{
    IDSCamera* camera = Open(USB_A);
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(ueyetest::Value(0, "open"), 1.0);
    EXPECT_TRUE(hardware->SetPowerState(true));
    // Switching power on must leave existing cameras in place; switching it off is what deletes
    // them.
    EXPECT_NE(hardware->Camera(0), nullptr);
    EXPECT_TRUE(hardware->SetPowerState(false));
    // The pointer from Open is dangling from here on, so the checks go through hardware and the
    // simulated camera's "open" value.
    EXPECT_EQ(hardware->Camera(0), nullptr);
    EXPECT_EQ(hardware->CameraCount(), 0u);
    EXPECT_EQ(ueyetest::Value(0, "open"), 0.0) << "power-off closes the camera";
    // A new detection makes the camera again.
    EXPECT_EQ(hardware->DetectDevices(1), 1u);
    // Detection leaves the camera closed, so initializing it shows that the new one is usable
    // after the power cycle.
    EXPECT_TRUE(hardware->InitializeDevice(0));
}

}  // namespace
