// The software features on running cameras, in process: the auto-exposure brings a libgrab_test camera
// whose brightness follows its exposure to the gray target and keeps it there; a digital white-balance
// change reaches the preview stream's plugin; and the stress scenario, preview + JPEG compression +
// auto-exposure + white balance + a capture-processing plugin keeping frames, started and stopped 100
// times, after each of which every buffer is back with its plugin.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <thread>

#include "CapProcTestLibrary.h"
#include "CaptureTestSupport.h"
#include "FramePathTestSupport.h"
#include "Node/Capture/AutoExposure.h"
#include "Node/Capture/WhiteBalance.h"
#include "Node/Streamer/Streamer.h"
#include "ParameterTestSupport.h"
#include "StreamCameraSupport.h"
#include "Streamer/StreamFormats.h"
#include "Streamer/StreamProbe.h"

using namespace capturetest;

namespace
{

constexpr CAPTURE_DEVICE_TYPE CAM = CAPTURE_DEVICE_TYPE__CAMERA;

// The emulator's camera 1: 320 x 256 Bayer, the test card.
std::string BayerEmulatorCfg()
{
    const std::string images = (acqtest::SourceDir() / "Plugins/Simulated/config/EmulatorImages").string();
    return "CameraImagesPath = \"" + images +
           "/\"\nCameraImageFormat = 320, 256, 8, BayerRG\nCameraImage1 = \"TestCard.bmp\"\n";
}

// A StreamCamera previewing the whole frame with the white balance of the camera's preview
// parameters, and compressing to JPEG.
class PreviewCamera : public StreamCamera
{
public:
    using StreamCamera::StreamCamera;

    void PreviewSetUp(const PREVIEW_STREAM_PARAMETERS*, IMAGE_FORMAT* format,
                      CAMERA_STREAM_PARAMETERS* parameters) override
    {
        *format = GetImageFormat();
        *parameters = streamertest::ScaledParams(*format, 1, STREAM_OUTPUT_UNCOMPRESSED);
        OS_EnterGuardedCodeSection(&m_deviceLock);
        parameters->ColorTemperature = m_previewParameters.ColorTemperature;
        parameters->RedGain = m_previewParameters.RedGain;
        parameters->BlueGain = m_previewParameters.BlueGain;
        m_previewParameters = *parameters;
        OS_LeaveGuardedCodeSection(&m_deviceLock);
    }
    bool OpenCompression()
    {
        const IMAGE_FORMAT format = GetImageFormat();
        return StreamCamera::OpenCompression(format, streamertest::ScaledParams(format, 1, STREAM_OUTPUT_JPEG));
    }
};

class SoftFeatureScenario : public CaptureFixture
{
protected:
    void TearDown() override
    {
        cameras.clear();
        if (m_streamerStarted)
            g_Streamer.DeInit();
        CaptureFixture::TearDown();
    }
    bool StartStreamer()
    {
        m_streamerStarted = g_Streamer.Init();
        return m_streamerStarted && g_Streamer.IsStreamerReady(CAM, OS_INFINITE);
    }
    // Powers the position's hardware on and detects its camera.
    CaptureHardware* PowerOn(uint32_t entry)
    {
        CaptureHardware* hardware = g_Capture.GetHardware(CAM, entry);
        EXPECT_NE(hardware, nullptr);
        if (!hardware || !hardware->SetPowerState(true) || hardware->DetectDevices(1) != 1)
            return nullptr;
        m_powered.push_back(hardware);
        return hardware;
    }
    void PowerOff()
    {
        for (CaptureHardware* hardware : m_powered)
            hardware->SetPowerState(false);
        m_powered.clear();
    }
    PreviewCamera& Make(uint32_t position, CaptureHardware* hardware)
    {
        cameras.push_back(std::make_unique<PreviewCamera>(position, hardware, 0, &shared));
        EXPECT_TRUE(cameras.back()->Init()) << LastError();
        EXPECT_TRUE(cameras.back()->AllocateBuffers(16)) << LastError();
        return *cameras.back();
    }
    static bool Set(Camera& camera, uint32_t id, LongDouble value)
    {
        DEVICE_PARAMETER__SETTING setting{id, value};
        return camera.SetDeviceParameter(&setting, false);
    }

    acqtest::ScopedEnv m_reduced{"ACQ_STREAM_BENCH", acqtest::kReducedBenchmark};
    bool m_streamerStarted = false;
    std::vector<CaptureHardware*> m_powered;
    CAPTURE_SHARED shared;
    std::vector<std::unique_ptr<PreviewCamera>> cameras;
};

TEST_F(SoftFeatureScenario, AverageGrayReachesTheTargetAndStays)
{
    ASSERT_TRUE(Configure(1, 0, {{CAM, 1, 1, "AE", "grab_test", "", "brightness"}}));
    ASSERT_TRUE(Start()) << LastError();
    CaptureHardware* hardware = PowerOn(0);
    ASSERT_NE(hardware, nullptr);
    PreviewCamera& camera = Make(0, hardware);
    const uint32_t exposureID = camera.GetSemanticMap()[SEMANTIC_EXPOSURE];
    ASSERT_NE(exposureID, INVALID_PARAMETER_ID);
    // A dark start: 200 µs gives pixel bytes of 40 (10 of 63 after the shift).
    ASSERT_TRUE(Set(camera, exposureID, LongDouble(200.0))) << LastError();
    AutoExposure* autoExposure = camera.GetAutoExposure();
    ASSERT_NE(autoExposure, nullptr);
    const uint32_t mode = camera.GetSemanticMap()[SEMANTIC_SW_AE_MODE];
    ASSERT_TRUE(Set(camera, mode, LongDouble::FromInt64(mode + 1 + AUTOEXPOSURE_MODE__AVERAGE_GRAY)));

    ASSERT_TRUE(camera.PrepareToStart()) << LastError();
    ASSERT_EQ(camera.GetAutoExposure(), autoExposure);
    ASSERT_TRUE(camera.Start()) << LastError();

    // The grid's sum for an exposure: every sample is (exposure / 5) >> 2.
    const AutoExposure::GRID grid = autoExposure->GetGrid();
    const auto sumAt = [&](float exposure) {
        const int level = std::min(255, static_cast<int>(exposure / 5.0f));
        return int64_t(level >> 2) * grid.samples;
    };
    const auto onTarget = [&] {
        return std::llabs(sumAt(autoExposure->GetExposure()) - autoExposure->GetGraySum()) <=
               autoExposure->GetGrayTolerance();
    };
    ASSERT_TRUE(
        nodetest::WaitUntil([&] { return onTarget() && autoExposure->GetStep() == 0.0f; }, std::chrono::seconds(30)))
        << "exposure " << autoExposure->GetExposure() << ", step " << autoExposure->GetStep();
    // It stays there.
    for (int k = 0; k < 10; ++k)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(onTarget()) << "exposure " << autoExposure->GetExposure();
    }
    EXPECT_EQ(camera.GetImageFormat().Exposure, autoExposure->GetExposure());

    EXPECT_TRUE(camera.Stop());
    camera.StopCleanup();
    EXPECT_TRUE(camera.WaitForCaptureBuffers(Device::BufferReturnWaitMilliseconds));
    EXPECT_TRUE(camera.DeInit());
    cameras.clear();
    PowerOff();
}

TEST_F(SoftFeatureScenario, ADigitalChangeReachesThePreviewPlugin)
{
    WriteConfig("emulator.cfg", BayerEmulatorCfg());
    ASSERT_TRUE(Configure(1, 0, {{CAM, 1, 1, "Emulator", "grab_simulated"}}, false,
                          "CameraStreamPluginName = \"stream_probe\"\n"));
    ASSERT_TRUE(Start()) << LastError();
    ASSERT_TRUE(StartStreamer()) << LastError();
    OS_HANDLE probe = OS_LoadLibrary((acqtest::OutputDir() / "libstream_probe.so").string().c_str());
    ASSERT_NE(probe, nullptr);
    auto* control = reinterpret_cast<STREAM_PROBE_CONTROL_FN>(OS_GetProcAddress(probe, STREAM_PROBE_CONTROL_NAME))();

    CaptureHardware* hardware = PowerOn(0);
    ASSERT_NE(hardware, nullptr);
    PreviewCamera& camera = Make(0, hardware);
    WhiteBalance* balance = camera.GetWhiteBalance();
    ASSERT_NE(balance, nullptr);
    EXPECT_FALSE(balance->HasHardwareGains());
    ASSERT_TRUE(balance->SetMode(WHITEBALANCE_MODE__MANUAL));
    ASSERT_TRUE(camera.PrepareToStart()) << LastError();
    ASSERT_TRUE(camera.Start()) << LastError();
    PREVIEW_STREAM_PARAMETERS preview{};
    preview.scale = 1;
    ASSERT_TRUE(camera.StartStream(7, &preview, 0)) << LastError();

    // Each change reaches every plugin stream of the preview (one per worker).
    uint64_t before = control->setParameters.load();
    const uint32_t temperature = camera.GetSemanticMap()[SEMANTIC_SW_WB_COLOR_TEMPERATURE];
    const uint32_t red = camera.GetSemanticMap()[SEMANTIC_SW_WB_37];
    ASSERT_TRUE(Set(camera, temperature, LongDouble::FromInt64(4200)));
    EXPECT_GT(control->setParameters.load(), before);
    EXPECT_EQ(control->colorTemperature.load(), 4200u);
    EXPECT_EQ(control->redGain.load(), 1.0f);
    before = control->setParameters.load();
    ASSERT_TRUE(Set(camera, red, LongDouble(1.5)));
    EXPECT_GT(control->setParameters.load(), before);
    EXPECT_EQ(control->colorTemperature.load(), 4200u);
    EXPECT_EQ(control->redGain.load(), 1.5f);
    EXPECT_EQ(control->blueGain.load(), 1.0f);
    // Without a preview the setting waits in the parameters.
    ASSERT_TRUE(camera.StopStream());
    before = control->setParameters.load();
    ASSERT_TRUE(Set(camera, temperature, LongDouble::FromInt64(3000)));
    EXPECT_EQ(control->setParameters.load(), before);

    EXPECT_TRUE(camera.Stop());
    camera.StopCleanup();
    EXPECT_TRUE(camera.DeInit());
    cameras.clear();
    PowerOff();
    OS_UnloadLibrary(probe);
}

// Cycles of the stress scenario; fewer under the sanitizers, whose runs the suite's time-out bounds.
// There a detection (a frame through a camera stream) may still hold its frame for several seconds
// when the cameras stop: the wait for the buffers is longer.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int StressCycles = 30;
constexpr uint32_t BufferWaitMilliseconds = 20000;
#else
constexpr int StressCycles = 100;
constexpr uint32_t BufferWaitMilliseconds = Device::BufferReturnWaitMilliseconds;
#endif

TEST_F(SoftFeatureScenario, StressStartAndStopWithEveryHolder)
{
    WriteConfig("emulator.cfg", BayerEmulatorCfg());
    ASSERT_TRUE(Configure(2, 0,
                          {{CAM, 1, 1, "Emulator", "grab_simulated"}, {CAM, 2, 2, "AE", "grab_test", "", "brightness"}},
                          false, "CameraStreamPluginName = \"stream_ref\"\n"));
    ASSERT_TRUE(Start()) << LastError();
    ASSERT_TRUE(StartStreamer()) << LastError();
    CaptureHardware* emulator = PowerOn(0);
    CaptureHardware* fake = PowerOn(1);
    ASSERT_TRUE(emulator && fake);
    LendingLedger emulatorLedger(emulator);
    LendingLedger fakeLedger(fake);
    PreviewCamera& bayer = Make(0, &emulatorLedger);
    PreviewCamera& mono = Make(1, &fakeLedger);
    // The emulator at 500 fps (frame rate and exposure time travel together), so that every cycle
    // sees its frames.
    DEVICE_PARAMETER__SETTING timing[2] = {{emulatorLedger.GetParameterID(0, SEMANTIC_FRAME_RATE), LongDouble(500.0)},
                                           {emulatorLedger.GetParameterID(0, SEMANTIC_EXPOSURE), LongDouble(50.0)}};
    ASSERT_TRUE(emulatorLedger.SetDeviceParameters(0, timing, 2));
    ASSERT_TRUE(Set(mono, mono.GetSemanticMap()[SEMANTIC_EXPOSURE], LongDouble(200.0)));
    ASSERT_TRUE(mono.GetAutoExposure()->SetMode(AUTOEXPOSURE_MODE__AVERAGE_GRAY));
    ASSERT_TRUE(bayer.GetWhiteBalance()->SetMode(WHITEBALANCE_MODE__MANUAL));
    RoutedDevices::Get().Set({&bayer, &mono});

    shared.abortEvent = OS_CreateManualEvent(0);
    TestProcessorLibrary library;
    ASSERT_TRUE(library.CreateAnswering({2, 0, 2, 1}, 3, 11));
    shared.captureProcessor = library.processor;
    shared.recordingMode = RECORDING_MODE__BOTH;
    std::vector<CAPTURE_PROCESSOR_START_RECORD> records(2);
    for (uint32_t i = 0; i < 2; ++i)
    {
        records[i].deviceType = CAM;
        records[i].globalDeviceID = i + 1;
    }

    // What the checks after the cycles need: frames of both cameras in the cycle (their counts start
    // again with each), and outputs of both streams and a detection in any.
    const auto everyHolderServed = [&] {
        return bayer.FramesDelivered() > 0 && mono.FramesDelivered() > 0 &&
               bayer.previewOutputs.load() + mono.previewOutputs.load() > 0 &&
               bayer.compressedOutputs.load() + mono.compressedOutputs.load() > 0 &&
               bayer.GetWhiteBalance()->DetectionsRun() > 0;
    };
    std::mt19937 random(5);
    PREVIEW_STREAM_PARAMETERS preview{};
    preview.scale = 1;
    for (int cycle = 0; cycle < StressCycles; ++cycle)
    {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        SetState(RECORDING);
        for (PreviewCamera* camera : {&bayer, &mono})
        {
            ASSERT_TRUE(camera->PrepareToStart()) << LastError();
            ASSERT_TRUE(camera->OpenCompression()) << LastError();
        }
        ASSERT_NE(bayer.GetWhiteBalance(), nullptr);
        ASSERT_NE(mono.GetAutoExposure(), nullptr);
        ASSERT_EQ(bayer.GetAutoExposure(), nullptr);  // the emulator's exposure is read-only
        ASSERT_TRUE(library.processor->Start(records.data(), 2));
        for (PreviewCamera* camera : {&bayer, &mono})
        {
            ASSERT_TRUE(camera->Start()) << LastError();
            ASSERT_TRUE(camera->StartStream(cycle, &preview, 0)) << LastError();
        }
        ASSERT_TRUE(emulatorLedger.SetClockState(true));
        // Settings change while frames pass: a detection, a temperature, a tint.
        bayer.GetWhiteBalance()->ExecDetect();
        bayer.GetWhiteBalance()->SetK(2500 + random() % 7000, true);
        bayer.GetWhiteBalance()->SetRBGain(0.5f + (random() % 50) / 20.0f, random() % 2, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 60));
        // On a busy machine a short window may pass without a frame: the first cycle and the last keep
        // the clocks on until every holder has had what the checks after the cycles look for.
        if (cycle == 0 || cycle + 1 == StressCycles)
        {
            EXPECT_TRUE(nodetest::WaitUntil(everyHolderServed, std::chrono::milliseconds(20000)))
                << "frames " << bayer.FramesDelivered() << " / " << mono.FramesDelivered() << ", outputs "
                << bayer.previewOutputs.load() + mono.previewOutputs.load() << " preview, "
                << bayer.compressedOutputs.load() + mono.compressedOutputs.load() << " compressed, detections "
                << bayer.GetWhiteBalance()->DetectionsRun();
        }
        ASSERT_TRUE(emulatorLedger.SetClockState(false));
        for (PreviewCamera* camera : {&bayer, &mono})
            EXPECT_TRUE(camera->Stop());
        library.processor->Stop();
        for (PreviewCamera* camera : {&bayer, &mono})
        {
            camera->FinishRecord();
            camera->StopCleanup();
            EXPECT_TRUE(camera->WaitForCaptureBuffers(BufferWaitMilliseconds));
            EXPECT_EQ(camera->GetBuffersWithPlugin(), static_cast<int32_t>(camera->GetBufferCount()));
        }
        SetState(IDLE);
        for (LendingLedger* ledger : {&emulatorLedger, &fakeLedger})
            for (uint32_t mask : ledger->LentHolderMasks())
                ADD_FAILURE() << "a frame still lent, holders 0x" << std::hex << mask;
        if (HasFailure())
            break;
    }
    for (LendingLedger* ledger : {&emulatorLedger, &fakeLedger})
    {
        EXPECT_EQ(ledger->Returned(), ledger->Delivered());
        for (const std::string& violation : ledger->Violations())
            ADD_FAILURE() << violation;
    }
    EXPECT_GT(mono.FramesDelivered(), 0u);
    EXPECT_GT(bayer.FramesDelivered(), 0u);
    EXPECT_GT(bayer.previewOutputs.load() + mono.previewOutputs.load(), 0u);
    EXPECT_GT(bayer.compressedOutputs.load() + mono.compressedOutputs.load(), 0u);
    EXPECT_GT(bayer.GetWhiteBalance()->DetectionsRun(), 0u);
    EXPECT_EQ(library.Report().heldNow, 0u);

    for (PreviewCamera* camera : {&bayer, &mono})
        EXPECT_TRUE(camera->DeInit());
    RoutedDevices::Get().Set({});
    cameras.clear();
    PowerOff();
    OS_DestroyEvent(shared.abortEvent);
}

}  // namespace
