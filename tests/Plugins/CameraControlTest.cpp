// Loading camera-control plugins and driving their start sequence (LoadCameraDLL, CameraControlPlugin).
#include <gtest/gtest.h>

#include <cstring>

#include "CameraControlPlugin.h"
#include "PluginGlobals.h"
#include "PluginHarness.h"

namespace
{

using acqtest::HarnessLog;
using acqtest::PluginPath;

// Installs the harness log as the host's log function and empties it, because most cases here are
// judged by the messages that loading and starting leave behind.
class PluginCameraControl : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PluginSetHost(HarnessLog::Function(), 0);
        HarnessLog::Clear();
    }
};

TEST_F(PluginCameraControl, MissingPluginNamesTheFullPath)
{
    CameraControlPlugin plugin;
    EXPECT_FALSE(plugin.LoadCameraDLL("camctl_does_not_exist"));
    EXPECT_FALSE(plugin.IsLoaded());
    const std::string path = PluginPath("camctl_does_not_exist");
    // The message has to carry an absolute path, so that it tells where the library was looked
    // for.
    EXPECT_EQ(path.front(), '/');
    EXPECT_TRUE(HarnessLog::Contains("Cannot load camera hardware plugin for '" + path + "'.", LOG_LEVEL_ERROR))
        << HarnessLog::Dump();
    // By default the loading line is written before the attempt, so it is present even though the
    // load fails.
    EXPECT_TRUE(HarnessLog::Contains("Loading camctl_does_not_exist camera plugin", LOG_LEVEL_ALWAYS));
}

TEST_F(PluginCameraControl, LibraryWithoutEntryPointsIsUnloaded)
{
    // A capture-hardware plugin is a shared object without CreateCameraHW.
    CameraControlPlugin plugin;
    // This file exists and can be opened, so the failure comes from the lookup of the entry
    // points; the error is the same as for a missing file.
    EXPECT_FALSE(plugin.LoadCameraDLL("grab_test", CameraPluginLoadLog::AfterLoad));
    EXPECT_FALSE(plugin.IsLoaded());
    EXPECT_TRUE(HarnessLog::Contains("Cannot load camera hardware plugin for '" + PluginPath("grab_test") + "'."));
}

TEST_F(PluginCameraControl, NamesThatLeaveTheExecutableDirectoryAreRefused)
{
    // A relative path, an absolute path and an empty name. The log is cleared for each, so that
    // every error found belongs to the name being tried.
    for (const char* name : {"../bin/camctl_test", "/tmp/evil", ""})
    {
        HarnessLog::Clear();
        CameraControlPlugin plugin;
        EXPECT_FALSE(plugin.LoadCameraDLL(name)) << name;
        EXPECT_TRUE(HarnessLog::Contains("Cannot load camera hardware plugin for", LOG_LEVEL_ERROR)) << name;
        // The loading line contains "camera plugin", and its absence shows that the name was
        // refused before any attempt. The error line says "camera hardware plugin" and so cannot
        // match by accident.
        EXPECT_FALSE(HarnessLog::Contains("camera plugin", LOG_LEVEL_ALWAYS)) << "no load attempt for " << name;
    }
    // For an overlong name only the refusal is checked, not the message.
    const std::string longName(3000, 'x');
    CameraControlPlugin plugin;
    EXPECT_FALSE(plugin.LoadCameraDLL(longName.c_str()));
}

// A parameter vector the test camera-control plugin understands, with an access object that is
// never asked for anything in these cases.
struct Camera
{
    std::vector<DEVICE_PARAMETER_DESC> parameters;
    // The trigger modes offered to the control plugin at the start of the negotiation.
    CAMERA_INTERFACE_INFO info{CAMERA_INTERFACE_CXP, TRIGGER_GRABBER_1 | TRIGGER_PULSE_WIDTH, 0};

    // A parameter's id is its position in the vector: after Root (0), Width gets 1.
    void Add(const char* name)
    {
        DEVICE_PARAMETER_DESC record;
        record.kind = DPK_PARAMETER;
        record.type = DPT_INT;
        std::strcpy(record.name, name);
        parameters.push_back(record);
    }
};

// The result holds pointers to the camera's members and to the caller's flag, so both have to live
// until the start is over.
CameraControlPlugin::StartArguments Arguments(Camera& camera, CAMERA_SYNC_MODE mode, bool* notified)
{
    CameraControlPlugin::StartArguments arguments;
    arguments.globalId = 12;
    arguments.parameters = &camera.parameters;
    arguments.info = &camera.info;
    arguments.syncMode = mode;
    arguments.enableNotifications = [](void* context) { *static_cast<bool*>(context) = true; };
    arguments.context = notified;
    return arguments;
}

TEST_F(PluginCameraControl, StartRunsTheSequenceAndKeepsTheNegotiatedModes)
{
    struct Case
    {
        CAMERA_SYNC_MODE mode;
        unsigned expectedModes;
    };
    // Without synchronisation both offered trigger modes remain; with an external camera as the
    // source none does.
    for (const Case& c : {Case{SYNC_NONE, TRIGGER_GRABBER_1 | TRIGGER_PULSE_WIDTH}, Case{SYNC_EXTERNAL_CAMERA, 0}})
    {
        // A fresh camera for each mode, because Start writes semantics into its records.
        Camera camera;
        camera.Add("Root");
        camera.Add("Width");
        bool notified = false;
        CameraControlPlugin plugin;
        ASSERT_TRUE(plugin.LoadCameraDLL("camctl_test")) << HarnessLog::Dump();
        ASSERT_TRUE(plugin.Start(Arguments(camera, c.mode, &notified)));
        EXPECT_TRUE(notified);
        EXPECT_EQ(plugin.TriggerModes(), c.expectedModes);
        // Width was added second, so its id is 1. The next line checks the same assignment in the
        // caller's own vector, which the plugin works on directly.
        EXPECT_EQ(plugin.Camera()->GetParameterID(SEMANTIC_WIDTH), 1u);
        EXPECT_EQ(camera.parameters[1].semantic, uint32_t(SEMANTIC_WIDTH));
        plugin.Stop();
        EXPECT_EQ(plugin.Camera(), nullptr);
    }
}

// A capture plugin that builds the vector only from the SDK's definitions does so between the
// negotiation and the semantic generation: the semantics see what it added, and its refusal ends the start.
TEST_F(PluginCameraControl, EnumerationStepRunsAfterNegotiationAndBeforeSemantics)
{
    struct Enumeration
    {
        // Declared before the plugin and so destroyed after it, which keeps the parameters alive
        // as long as the object that was given pointers to them.
        Camera camera;
        CameraControlPlugin plugin;
        bool succeed = true;
        unsigned modesSeen = 0xFF;
        bool notified = false;
    };
    for (const bool succeed : {true, false})
    {
        Enumeration state;
        state.succeed = succeed;
        state.camera.Add("Root");
        ASSERT_TRUE(state.plugin.LoadCameraDLL("camctl_test")) << HarnessLog::Dump();
        CameraControlPlugin::StartArguments arguments = Arguments(state.camera, SYNC_NONE, &state.notified);
        arguments.enumerateParameters = [](void* context) {
            auto* self = static_cast<Enumeration*>(context);
            // Read inside the callback to prove the order: the negotiated modes are already known
            // at this point.
            self->modesSeen = self->plugin.TriggerModes();
            // Width comes into being only here, so it can receive a semantic only if the
            // generation runs after this step.
            self->camera.Add("Width");
            return self->succeed;
        };
        // The callback set by Arguments treats the context as a bool. The context is now the whole
        // state, so the callback has to be replaced along with it.
        arguments.enableNotifications = [](void* context) { static_cast<Enumeration*>(context)->notified = true; };
        arguments.context = &state;
        EXPECT_EQ(state.plugin.Start(arguments), succeed);
        EXPECT_EQ(state.modesSeen, unsigned(TRIGGER_GRABBER_1 | TRIGGER_PULSE_WIDTH));
        EXPECT_EQ(state.notified, succeed);
        // In the refused run Width has been added all the same, but it keeps SEMANTIC_NONE because
        // the start ended before the semantics were generated.
        EXPECT_EQ(state.camera.parameters[1].semantic, uint32_t(succeed ? SEMANTIC_WIDTH : SEMANTIC_NONE));
        state.plugin.Stop();
    }
}

TEST_F(PluginCameraControl, RefusedCameraStopsBeforeNotificationsAndInitialisation)
{
    Camera camera;
    // camctl_test turns down a camera that has a parameter of this name.
    camera.Add("_TestRefuseCamera_");
    bool notified = false;
    CameraControlPlugin plugin;
    ASSERT_TRUE(plugin.LoadCameraDLL("camctl_test"));
    EXPECT_FALSE(plugin.Start(Arguments(camera, SYNC_NONE, &notified)));
    EXPECT_FALSE(notified);
    EXPECT_NE(plugin.Camera(), nullptr);  // the caller's shutdown destroys it
    plugin.Stop();
    EXPECT_EQ(plugin.Camera(), nullptr);
}

TEST_F(PluginCameraControl, ThrowingConstructionGivesNullAndNoException)
{
    Camera camera;
    camera.Add("_TestThrowOnCreate_");
    // Calls the library's exported functions directly, to see the null pointer that
    // CameraControlPlugin would turn into a failed Start.
    acqtest::PluginLibrary library;
    ASSERT_TRUE(library.Load("camctl_test"));
    auto create = reinterpret_cast<CREATE_CAMERA_HW_FN>(library.Symbol(CREATE_CAMERA_HW_NAME));
    ASSERT_NE(create, nullptr);
    CameraHW* object = nullptr;
    // The exception thrown during construction has to stay inside the library. The 4 passed here
    // is the camera number in the message checked below.
    EXPECT_NO_THROW(object = create(4, nullptr, &camera.parameters, &camera.info, HarnessLog::Function(), 0));
    EXPECT_EQ(object, nullptr);
    EXPECT_TRUE(HarnessLog::Contains("Camera 4: Cannot create camera control object", LOG_LEVEL_ERROR));

    auto destroy = reinterpret_cast<DESTROY_CAMERA_HW_FN>(library.Symbol(DESTROY_CAMERA_HW_NAME));
    ASSERT_NE(destroy, nullptr);
    EXPECT_NO_THROW(destroy(nullptr));  // null does nothing

    // The same failure once more through CameraControlPlugin: Start returns false and no camera
    // object is left, unlike a refused camera, whose object stays until Stop.
    bool notified = false;
    CameraControlPlugin plugin;
    ASSERT_TRUE(plugin.LoadCameraDLL("camctl_test"));
    EXPECT_FALSE(plugin.Start(Arguments(camera, SYNC_NONE, &notified)));
    EXPECT_EQ(plugin.Camera(), nullptr);
}

}  // namespace
