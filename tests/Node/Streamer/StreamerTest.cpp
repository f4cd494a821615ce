// Streamer: loading the stream plugins named by local.cfg, the fatal errors of a failed load, the
// plugin-name rule, streams and parameter checks through the loaded plugin, readiness.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "../NodeTestSupport.h"
#include "Node/Config/Config.h"
#include "Node/Globals.h"
#include "Node/Streamer/Streamer.h"
#include "StreamProbe.h"
#include "StreamerTestSupport.h"

namespace streamertest
{
namespace
{

// Runs a Streamer against real shared libraries in the output directory and checks a load failure
// in the places it can show: the return value, the last error, the node status and the log. The
// StreamerLoad fixture first plants a benchmark cache, then a test calls Configure to write and
// load the node configuration, and only then Init. Tests that need to steer a plugin open the same
// library themselves and set its state before Init. TearDown unloads the plugins and restores the
// globals that the tests change.
std::string Library(const std::string& name)
{
    return (acqtest::OutputDir() / ("lib" + name + ".so")).string();
}

class StreamerLoad : public nodetest::NodeFixture
{
protected:
    void SetUp() override
    {
        NodeFixture::SetUp();
        m_savedGpuCount = g_uiGPUCount.load();
        // A cache of this machine and version: no benchmark runs.
        const uint8_t* identifier = reinterpret_cast<const uint8_t*>(m_identifier.data());
        // The table is zero bytes of the full expected length: these tests need a cache that is
        // accepted, not real measurements.
        acqtest::WriteFile(ConfigDir() / "CameraStreamPerf.bin",
                           CacheBytes(g_uiCurVer, identifier, std::string(PerformanceTable::TableBytes, '\0')));
    }
    void TearDown() override
    {
        // Also runs after tests that called DeInit themselves, so DeInit has to tolerate a second
        // call.
        m_streamer.DeInit();
        g_uiGPUCount.store(m_savedGpuCount);
        // The flag is global; left set, it would silence the error reports that later tests
        // expect.
        g_bDontSetAnyErrors = false;
        NodeFixture::TearDown();
    }

    void Configure(const std::string& cameraPlugin, uint32_t cameras = 0, const std::string& sensorPlugin = "")
    {
        WriteNodeConfig(ConfigDir(), cameraPlugin, cameras, sensorPlugin);
        // A failed ASSERT here returns from Configure only; the calling test still goes on.
        ASSERT_EQ(g_Config.LoadConfig(), 2);
        // Leaves the last error empty, so whatever a test reads afterwards comes from the Streamer
        // calls.
        ClearLastError();
    }
    std::string LastErrorText()
    {
        char text[g_uiErrorTextMaxLength];
        CopyLastError(text, sizeof(text), nullptr);
        return text;
    }

    std::string m_identifier = MachineIdentifier();
    // Declared before the streamer and so destroyed after it, which keeps the capture in place
    // while the streamer is torn down.
    LogCapture m_log;
    Streamer m_streamer;
    uint32_t m_savedGpuCount = 0;
};

// One failing camera plugin name and the exact message it must produce. The message is a
// std::string because it contains the library path, which is built at run time.
struct LoadFailure
{
    // Becomes the test name's suffix, so it must be unique and limited to characters GoogleTest
    // accepts.
    const char* name;
    const char* plugin;
    std::string expectedMessage;
};

class StreamerLoadFailure : public StreamerLoad, public ::testing::WithParamInterface<LoadFailure>
{};

TEST_P(StreamerLoadFailure, IsFatalWithCode129AndLoadsNothing)
{
    // libstream_probe stays loaded here so that its CreateStreamer can be told to fail.
    void* probe = dlopen(Library("stream_probe").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(probe, nullptr) << dlerror();
    auto control = reinterpret_cast<STREAM_PROBE_CONTROL_FN>(dlsym(probe, STREAM_PROBE_CONTROL_NAME));
    ASSERT_NE(control, nullptr);
    // Loading the same library again yields the same instance, so the streamer's CreateStreamer
    // call reads this flag. It is set for every case but matters only to the one that names
    // stream_probe.
    control()->refuseCreateStreamer.store(1);

    // The sensor plugin is a loadable one, so finding it not loaded shows that Init stopped at the
    // camera plugin.
    Configure(GetParam().plugin, 2, "stream_ref");
    EXPECT_FALSE(m_streamer.Init());
    const std::string message = GetParam().expectedMessage;
    EXPECT_EQ(LastErrorText(), message);
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__CONFIG_FAILURE);
    EXPECT_EQ(g_pStatus->GetErrorCode(), ERROR_CODE__CONFIG_FAILURE);
    EXPECT_EQ(g_pStatus->GetState(), ERROR);
    EXPECT_TRUE(m_log.Contains(message, LOG_LEVEL_ERROR)) << m_log.Dump();
    EXPECT_FALSE(m_streamer.IsPluginLoaded(CAPTURE_DEVICE_TYPE__CAMERA));
    EXPECT_FALSE(m_streamer.IsPluginLoaded(CAPTURE_DEVICE_TYPE__SENSOR)) << "the sensor plugin is not tried";

    // dlclose only drops this test's reference; if another keeps the library mapped, the flag
    // would survive into later tests.
    control()->refuseCreateStreamer.store(0);
    dlclose(probe);
}

// The cases fail at successive stages: opening the library, finding its entry point, running
// CreateStreamer. The last three names break the name rule and share the suffix 22, unlike the
// well-formed but missing name with 2. Library puts "lib" in front, so "/tmp/x" is reported as
// "lib/tmp/x.so" below the output directory, not as an absolute path.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamerLoadFailure,
    ::testing::Values(
        LoadFailure{"MissingLibrary", "no_such_plugin",
                    "Can't load streaming plugin " + Library("no_such_plugin") + " (2)"},
        LoadFailure{"MissingEntryPoint", "grab_test",
                    "Can't find streaming plugin " + Library("grab_test") + " entry point"},
        LoadFailure{"CreateStreamerFails", "stream_probe",
                    "Can't initialize streaming plugin " + Library("stream_probe")},
        LoadFailure{"ParentDirectory", "../x", "Can't load streaming plugin " + Library("../x") + " (22)"},
        LoadFailure{"AbsolutePath", "/tmp/x", "Can't load streaming plugin " + Library("/tmp/x") + " (22)"},
        LoadFailure{"HiddenName", ".x", "Can't load streaming plugin " + Library(".x") + " (22)"}),
    [](const ::testing::TestParamInfo<LoadFailure>& info) { return std::string(info.param.name); });

// Dots are refused by position, not by number: "a..b" passes while ".", ".." and ".hidden" fail
// for their leading dot. Slashes, backslashes, spaces, semicolons, newlines and non-ASCII letters
// are refused, as is the empty name.
TEST(StreamerPluginName, OnlySafeNamesAreAccepted)
{
    const struct
    {
        const char* name;
        bool accepted;
    } cases[] = {
        {"stream_ref", true}, {"Stream-Ref.2", true}, {"a..b", true}, {"", false},     {".", false},
        {"..", false},        {"../x", false},        {"a/b", false}, {"/abs", false}, {".hidden", false},
        {"a b", false},       {"a\\b", false},        {"é", false},   {"a;b", false},  {"x\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Streamer::IsSafePluginName(c.name), c.accepted) << '"' << c.name << '"';
}

// A failed Init does not roll back: the camera plugin loaded before the sensor failure stays
// loaded until DeInit, which callers therefore still owe after a false return.
TEST_F(StreamerLoad, SensorPluginFailureAfterTheCameraPluginIsFatal)
{
    Configure("stream_ref", 2, "../y");
    EXPECT_FALSE(m_streamer.Init());
    EXPECT_EQ(LastErrorText(), "Can't load streaming plugin " + Library("../y") + " (22)");
    EXPECT_TRUE(m_streamer.IsPluginLoaded(CAPTURE_DEVICE_TYPE__CAMERA)) << "DeInit unloads it";
    m_streamer.DeInit();
    EXPECT_FALSE(m_streamer.IsPluginLoaded(CAPTURE_DEVICE_TYPE__CAMERA));
}

// With g_bDontSetAnyErrors set, the return value is the only sign of failure: last error, node
// state and log all stay untouched.
TEST_F(StreamerLoad, SuppressedErrorsFailWithoutAReport)
{
    Configure("../x", 2);
    g_bDontSetAnyErrors = true;
    EXPECT_FALSE(m_streamer.Init());
    g_bDontSetAnyErrors = false;
    EXPECT_EQ(LastErrorText(), "");
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__NONE);
    EXPECT_NE(g_pStatus->GetState(), ERROR);
    EXPECT_FALSE(m_log.Contains("Can't load"));
}

TEST_F(StreamerLoad, StreamRefLoadsAndServesStreams)
{
    RefPlugin hooks;  // the same library instance the streamer loads
    ASSERT_TRUE(hooks.Loaded());
    REF_STREAM_TEST_HOOKS settings = RefPlugin::NoHooks();
    // The hook must be set before Init, which copies the plugin's figure into g_uiGPUCount.
    settings.GPUCount = 3;
    hooks.SetHooks(settings);

    Configure("stream_ref", 2);
    ASSERT_TRUE(m_streamer.Init()) << LastErrorText();
    EXPECT_TRUE(m_log.Contains("Loading stream_ref plugin"));
    EXPECT_EQ(g_uiGPUCount.load(), 3u) << "the first u32 of the streamer's information block";
    EXPECT_TRUE(m_streamer.IsStreamerReady(CAPTURE_DEVICE_TYPE__CAMERA, 0)) << "the cache was valid";
    // A device type without a plugin has nothing to measure, so it counts as ready with progress
    // 1.
    EXPECT_TRUE(m_streamer.IsStreamerReady(CAPTURE_DEVICE_TYPE__SENSOR, 0));
    EXPECT_EQ(m_streamer.GetBenchmarkingProgress(CAPTURE_DEVICE_TYPE__CAMERA), 1.0f);
    EXPECT_EQ(m_streamer.GetBenchmarkingProgress(CAPTURE_DEVICE_TYPE__SENSOR), 1.0f);
    EXPECT_FALSE(m_log.Contains("Benchmarking"));

    IMAGE_FORMAT format = MonoFormat(64, 16);
    CAMERA_STREAM_PARAMETERS params = ScaledParams(format, 2);
    EXPECT_TRUE(m_streamer.CheckParameters(CAPTURE_DEVICE_TYPE__CAMERA, &format, &params));
    params.OutputWidth = 200;
    EXPECT_FALSE(m_streamer.CheckParameters(CAPTURE_DEVICE_TYPE__CAMERA, &format, &params))
        << "output wider than the input";
    EXPECT_FALSE(m_streamer.CheckParameters(CAPTURE_DEVICE_TYPE__SENSOR, &format, &params)) << "no sensor plugin";

    std::unique_ptr<MTStream> stream(m_streamer.CreateStream(CAPTURE_DEVICE_TYPE__CAMERA));
    ASSERT_TRUE(stream);
    // Rebuilt because the check above left an output width of 200, wider than the 64-pixel input.
    params = ScaledParams(format, 2);
    StreamSink sink;
    MT_STREAM_CONFIGURATION c = sink.Configuration(&format, &params, 2, 4, 2);
    sink.Attach(stream.get());
    ASSERT_TRUE(stream->Init(&c));
    InputFrames frames(4, FrameBytes(format));
    for (uint64_t n = 0; n < 4; ++n)
        ASSERT_TRUE(stream->Process(frames.Next(n, static_cast<int64_t>(n)), nullptr));
    ASSERT_TRUE(sink.WaitForOutputs(4));
    // Scaling 64 x 16 by 2 gives 32 x 8, so each of the four 8-bit mono outputs holds 256 bytes.
    EXPECT_EQ(sink.DeliveredSizes(), (std::vector<uint32_t>(4, 32 * 8)));
    // The stream must go before DeInit unloads the plugin whose code it uses, and while the sink
    // and input frames declared after it still exist.
    stream.reset();

    m_streamer.DeInit();
    EXPECT_TRUE(m_log.Contains("Unloading streaming plugin for Camera devices"));
    EXPECT_FALSE(m_log.Contains("Unloading streaming plugin for Sensor devices"));
}

// A missing name is a milder failure than a bad one: Init succeeds and only logs, once rather than
// per camera. The error surfaces when a stream is requested, as ERROR_CODE__REQUEST_FAILED, and
// the node stays out of ERROR.
TEST_F(StreamerLoad, MissingPluginNameWithCamerasOnlyLogs)
{
    Configure("", 2);
    EXPECT_TRUE(m_streamer.Init());
    EXPECT_EQ(m_log.Count("Stream plugin module for the Cameras is not defined in the config file", LOG_LEVEL_ERROR),
              1u)
        << m_log.Dump();
    EXPECT_EQ(LastErrorText(), "");
    EXPECT_NE(g_pStatus->GetState(), ERROR);

    // Without a plugin a stream cannot be made: a request's error, not a fatal one.
    EXPECT_EQ(m_streamer.CreateStream(CAPTURE_DEVICE_TYPE__CAMERA), nullptr);
    EXPECT_EQ(LastErrorText(), "Stream plugin module for the Cameras was not loaded");
    EXPECT_EQ(GetLastErrorCode(), ERROR_CODE__REQUEST_FAILED);
    EXPECT_NE(g_pStatus->GetState(), ERROR);
}

// The complaint depends on the device count: the same empty name that is logged with two cameras
// passes unmentioned with none.
TEST_F(StreamerLoad, MissingPluginNameWithoutDevicesIsSilent)
{
    Configure("", 0);
    EXPECT_TRUE(m_streamer.Init());
    EXPECT_FALSE(m_log.Contains("is not defined in the config file"));
}

}  // namespace
}  // namespace streamertest
