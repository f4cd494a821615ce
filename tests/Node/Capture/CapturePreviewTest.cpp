// Preview through the capture manager: devices that cannot be prepared or started are left out and
// the others preview; the stop ends every running device, also when the clock is still on.
#include <gtest/gtest.h>

#include "CaptureTestSupport.h"
#include "Node/ErrorReport.h"

using namespace capturetest;

namespace
{

constexpr CAPTURE_DEVICE_TYPE CAM = CAPTURE_DEVICE_TYPE__CAMERA;

// The tests share the global capture manager, so PowerOn configures, starts and powers it up for
// one hardware script, and PowerOff takes it down again. A table-driven test can thus run each
// case on freshly configured devices. Both helpers end by clearing the last error, which keeps
// set-up and tear-down messages out of the next check.
class CapturePreview : public CaptureFixture
{
protected:
    void PowerOn(const std::string& hardware, uint32_t cameras, bool allowFailed = false)
    {
        ASSERT_TRUE(Configure(cameras, 0, {{CAM, 1, cameras, hardware, "grab_scripted"}}, allowFailed));
        ASSERT_TRUE(Start()) << LastError();
        ASSERT_TRUE(g_Capture.SetPowerState(true)) << LastError();
        ClearLastError();
    }
    void PowerOff()
    {
        g_Capture.SetPowerState(false);
        g_Capture.Deinit();
        m_started = false;
        ClearLastError();
    }
    // Gives one character per camera, position 0 first, so "101" means that only the second of
    // three is not running. A failed comparison then shows the whole pattern at once.
    std::string Running(uint32_t cameras)
    {
        std::string flags;
        for (uint32_t position = 0; position < cameras; ++position)
            flags += g_pStatus->GetDeviceFlag(CAM, position, NODE_STATUS_DEVICE__RUNNING) ? '1' : '0';
        return flags;
    }
};

}  // namespace

TEST_F(CapturePreview, DevicesThatFailAreLeftOutAndThePreviewStarts)
{
    struct Case
    {
        const char* hardware;
        ERROR_CODE code;
        const char* running;
        const char* error;
    };
    // The script counts devices from 0 and the error text from 1: acquire-fails=2 stops position
    // 2, giving "110" and "Camera 3".
    const Case cases[] = {
        {"Rig", ERROR_CODE__NONE, "111", ""},
        // Left out at power-on: its placeholder does not preview.
        {"Rig buffers-fail=1", ERROR_CODE__NONE, "101", ""},
        {"Rig acquire-fails=2", ERROR_CODE__DEVICE_FAILURE, "110", "Camera 3: Failed to start"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.hardware);
        PowerOn(c.hardware, 3, true);
        // Leftovers of a triggered recording are planted here, since the checks for false below
        // would otherwise pass even if StartPreview reset nothing.
        g_pStatus->SetFlag(NODE_STATUS_FLAG__WAITING_FOR_TRIGGER, true);
        g_pStatus->SetFlag(NODE_STATUS_FLAG__TRIGGERED_RECORDING, true);
        g_Capture.Shared().triggered = true;

        // True in all three cases: a camera that fails to start shows up only in the last error.
        EXPECT_TRUE(g_Capture.StartPreview());
        EXPECT_EQ(g_pStatus->GetState(), PREVIEW);
        EXPECT_EQ(GetLastErrorCode(), c.code);
        EXPECT_EQ(LastError(), c.error);
        EXPECT_EQ(Running(3), c.running);
        // A preview is never a loop recording.
        EXPECT_FALSE(g_Capture.Shared().triggered.load());
        EXPECT_FALSE(g_pStatus->GetFlag(NODE_STATUS_FLAG__WAITING_FOR_TRIGGER));
        EXPECT_FALSE(g_pStatus->GetFlag(NODE_STATUS_FLAG__TRIGGERED_RECORDING));
        EXPECT_TRUE(LogShows("Preview started"));
        // The third case leaves DEVICE_FAILURE behind, which would spoil the check after the stop.
        ClearLastError();

        EXPECT_TRUE(g_Capture.StopPreview());
        EXPECT_EQ(g_pStatus->GetState(), IDLE);
        EXPECT_EQ(Running(3), "000");
        EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__NONE);
        EXPECT_TRUE(LogShows("Preview stopped"));
        PowerOff();
    }
}

TEST_F(CapturePreview, StopSwitchesTheClockOffAndToleratesItsFailure)
{
    struct Case
    {
        const char* hardware;
        ERROR_CODE code;
        const char* error;
        const char* calls;
    };
    const Case cases[] = {
        {"Cam", ERROR_CODE__NONE, "", "Cam clock on\nCam clock off\n"},
        {"Cam clock-off-fails", ERROR_CODE__DEVICE_FAILURE,
         "Failed to set clock camera state\nFailed to set clock mode to OFF",
         "Cam clock-off-fails clock on\nCam clock-off-fails clock off\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.hardware);
        PowerOn(c.hardware, 2);
        ASSERT_TRUE(g_Capture.StartPreview());
        // Discards the calls logged so far, so that the comparison below begins with "clock on".
        ScriptedCalls();
        ASSERT_TRUE(g_Capture.SetClockState(true));
        ClearLastError();
        // Succeeds even when the clock cannot be switched off; the failure is left in the last
        // error.
        EXPECT_TRUE(g_Capture.StopPreview());
        EXPECT_EQ(ScriptedCalls(), c.calls);
        EXPECT_EQ(g_pStatus->GetState(), IDLE);
        EXPECT_EQ(Running(2), "00");
        EXPECT_EQ(GetLastErrorCode(), c.code);
        EXPECT_EQ(LastError(), c.error);
        PowerOff();
        // Cleared by hand so that a failed clock-off cannot leave the flag set for whatever runs
        // next.
        g_pStatus->SetFlag(NODE_STATUS_FLAG__CLOCK_ACTIVE, false);
    }
}

// Power-off while previewing stops the preview first.
TEST_F(CapturePreview, PowerOffEndsThePreview)
{
    PowerOn("Rig", 2);
    ASSERT_TRUE(g_Capture.StartPreview());
    EXPECT_EQ(Running(2), "11");
    // StopPreview is not called here, so the idle state and the log line must come from the
    // power-off.
    EXPECT_TRUE(g_Capture.SetPowerState(false));
    EXPECT_EQ(g_pStatus->GetState(), IDLE);
    EXPECT_EQ(Running(2), "00");
    EXPECT_TRUE(LogShows("Preview stopped"));
}
