// Pieces of libgrab_genicam that the node cannot reach through the plugin's exports: a producer
// released once more than it was opened, and camera operations on a camera that was never opened.
#include <gtest/gtest.h>

#include "CTI.h"
#include "GTLCamera.h"
#include "PluginGlobals.h"
#include "PluginHarness.h"

namespace
{

using acqtest::HarnessLog;

class GenICamUnit : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PluginSetHost(HarnessLog::Function(), 0);
        HarnessLog::Clear();
    }
};

TEST_F(GenICamUnit, ProducerReleasedWithoutUsersIsAContractBreak)
{
    CTI cti(nullptr);
    EXPECT_EQ(cti.DeInit(), 0u);
    EXPECT_EQ(HarnessLog::Count("CTI::DeInit reference count == 0", LOG_LEVEL_ERROR), 1u);
    EXPECT_EQ(cti.References(), 0u);
}

TEST_F(GenICamUnit, CameraDeliversOneFramePerBufferAndRefusesUnknownParameters)
{
    GTL_ENTRY_POINTS entryPoints{};
    GTLCamera camera(&entryPoints);
    unsigned frames = 4;
    EXPECT_TRUE(camera.SetFrameAccumulation(&frames));
    EXPECT_EQ(frames, 1u);
    EXPECT_EQ(camera.GetParameterSemantic(3), SEMANTIC_NONE);
    EXPECT_TRUE(HarnessLog::Contains("Camera 0: Invalid parameter ID (GetParameterSemantic)", LOG_LEVEL_ERROR));
    EXPECT_EQ(camera.GetParameterID(SEMANTIC_NONE), INVALID_PARAMETER_ID) << "no camera-control object yet";
    EXPECT_EQ(camera.GetFrameSize(), 0u) << "no size is known before the device is open";
    EXPECT_FALSE(camera.SetAcquisitionState(true)) << "no camera-control object to start";
    EXPECT_TRUE(camera.ShutdownDevice()) << "nothing to shut down";
    EXPECT_TRUE(camera.ShutdownDevice());
}

}  // namespace
