// The software camera emulator (libgrab_simulated) against callers that break its contract: a frame
// released twice, a descriptor that is not the camera's, a null object to destroy. Each is logged at
// level 2 and ignored; the process and the cameras carry on.
#include <gtest/gtest.h>

#include "CameraHW.h"
#include "CaptureHardware.h"
#include "PluginHarness.h"
#include "Plugins/Simulated/EmulatorParameters.h"
#include "TestSupport.h"

namespace
{

using acqtest::CaptureHarness;
using acqtest::HarnessLog;

TEST(PluginSimulatedContract, CallerFaultsAreLoggedAndIgnored)
{
#ifndef NDEBUG
    GTEST_SKIP() << "debug builds break into the debugger on caller faults";
#endif
    acqtest::TempProgramData programData;
    acqtest::WriteFile(programData.configDir() / "emulator.cfg", "");
    HarnessLog::Clear();
    CaptureHarness harness;
    ASSERT_TRUE(harness.Load("grab_simulated")) << harness.Error();
    auto entry = acqtest::MakeCaptureHardwareConfig("Emulator", "grab_simulated", 1, 2);
    ASSERT_TRUE(harness.Create(entry.get()));
    CaptureHardware* hardware = harness.Hardware();
    ASSERT_TRUE(hardware->Init()) << HarnessLog::Dump();
    ASSERT_EQ(hardware->DetectDevices(2), 2u);
    std::vector<FRAME_DESC*> held[2];
    for (unsigned idx = 0; idx < 2; ++idx)
    {
        ASSERT_TRUE(hardware->InitializeDevice(idx)) << HarnessLog::Dump();
        DEVICE_PARAMETER__SETTING rate{EP_FRAME_RATE, LongDouble(100.0)};
        ASSERT_TRUE(hardware->SetDeviceParameters(idx, &rate, 1));
        ASSERT_TRUE(harness.Prepare(idx, 2, 4096, 1)) << harness.Error();
        ASSERT_TRUE(harness.Start(idx));
        ASSERT_TRUE(harness.WaitForDelivered(idx, 1));
        ASSERT_TRUE(harness.Stop(idx));
        held[idx] = harness.Held(idx);
        ASSERT_FALSE(held[idx].empty());
        harness.ReleaseAll(idx);
    }

    // A second release of a frame already back.
    hardware->ReleaseCaptureBuffer(0, held[0][0]);
    EXPECT_EQ(HarnessLog::Count("Camera 1: Frame 0 released more often than delivered", LOG_LEVEL_ERROR), 1u)
        << HarnessLog::Dump();
    // A descriptor no camera made, and one of the second camera returned to the first.
    FRAME_DESC stranger;
    hardware->ReleaseCaptureBuffer(0, &stranger);
    hardware->ReleaseCaptureBuffer(0, held[1][0]);
    EXPECT_EQ(HarnessLog::Count("Camera 1: Released frame does not belong to this camera", LOG_LEVEL_ERROR), 2u)
        << HarnessLog::Dump();
    // Destroying nothing.
    auto destroy =
        reinterpret_cast<DESTROY_CAPTURE_HARDWARE_FN>(harness.Library().Symbol(DESTROY_CAPTURE_HARDWARE_NAME));
    ASSERT_NE(destroy, nullptr);
    destroy(nullptr);
    EXPECT_EQ(HarnessLog::Count("DestroyCaptureHardware called without an object", LOG_LEVEL_ERROR), 1u);

    // None of it disturbed the cameras: both deliver again, every buffer comes round.
    for (unsigned idx = 0; idx < 2; ++idx)
    {
        SCOPED_TRACE(idx);
        const uint64_t delivered = harness.Delivered(idx);
        harness.ReturnAtOnce(idx);
        ASSERT_TRUE(harness.Start(idx));
        EXPECT_TRUE(harness.WaitForDelivered(idx, delivered + 6));
        ASSERT_TRUE(harness.Stop(idx));
        EXPECT_TRUE(harness.Violations(idx).empty());
        EXPECT_TRUE(hardware->FreeBuffers(idx));
        EXPECT_TRUE(hardware->ShutdownDevice(idx));
    }
}

}  // namespace
