// The device frame path: holders, the return of every buffer exactly once, stopping, the
// capture-processing plugin's answers and the end of a loop recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "CapProcTestLibrary.h"
#include "CaptureTestSupport.h"
#include "FramePathTestSupport.h"
#include "Node/Globals.h"
#include "TelemetryRecords.h"

using namespace capturetest;

namespace
{

constexpr CAPTURE_DEVICE_TYPE CAM = CAPTURE_DEVICE_TYPE__CAMERA;

// One run of RandomHolders: which plugin serves the cameras, the frame rate they are set to, and
// whether that plugin needs the emulator's extra steps.
struct PluginCase
{
    // Becomes the last part of the test's name, so gtest needs it unique and made of letters,
    // digits and underscores:
    // Plugins/RandomHolders.EveryBufferReturnsExactlyOnce/EmulatorAt200fps.
    const char* title;
    const char* plugin;
    double frameRate;
    // When set, the test writes emulator.cfg before configuring, turns the clock on once the
    // cameras have started and off again before they stop.
    bool emulator;
};

class RandomHolders : public CaptureFixture, public ::testing::WithParamInterface<PluginCase>
{};

}  // namespace

// Frames at full speed with every kind of holder keeping them for random times: every buffer comes
// back exactly once, and after each stop all of them are with the plugin again.
TEST_P(RandomHolders, EveryBufferReturnsExactlyOnce)
{
    const PluginCase& plugin = GetParam();
    constexpr uint32_t Cameras = 2, Buffers = 24, Cycles = 3;
    if (plugin.emulator)
        WriteConfig("emulator.cfg", "CameraImageFormat = 320, 240, 8, Mono\n");
    ASSERT_TRUE(Configure(Cameras, 0, {{CAM, 1, Cameras, "Holders", plugin.plugin}}));
    ASSERT_TRUE(Start()) << LastError();

    // The cameras are built on the ledger and not on the hardware it wraps, so that deliveries and
    // returns pass through it and can be compared after each cycle.
    LendingLedger ledger(g_Capture.GetHardware(CAM, 0));
    ASSERT_TRUE(ledger.SetPowerState(true));
    ASSERT_EQ(ledger.DetectDevices(Cameras), Cameras);

    CAPTURE_SHARED shared;
    shared.abortEvent = OS_CreateManualEvent(0);
    TestProcessorLibrary library;
    // The list mixes the three answers 0, 1 and 2, so frames that are kept, stored and dropped
    // follow each other closely. The table in CaptureProcessingAnswersAgainstRecording shows what
    // each answer leaves behind.
    ASSERT_TRUE(library.CreateAnswering({2, 0, 2, 1, 0, 2, 2, 1}, 4, 7));
    shared.captureProcessor = library.processor;
    // In storage mode the plugin is not asked at all, and the checks on its answers at the end
    // would fail.
    shared.recordingMode = RECORDING_MODE__BOTH;

    std::vector<std::unique_ptr<HolderCamera>> cameras;
    for (uint32_t i = 0; i < Cameras; ++i)
    {
        cameras.push_back(std::make_unique<HolderCamera>(i, &ledger, i, &shared, 1500));
        ASSERT_TRUE(cameras.back()->Init()) << LastError();
        ASSERT_TRUE(cameras.back()->AllocateBuffers(Buffers));
        // Frame rate and exposure time travel together.
        DEVICE_PARAMETER__SETTING timing[2] = {
            {ledger.GetParameterID(i, SEMANTIC_FRAME_RATE), LongDouble(plugin.frameRate)},
            {ledger.GetParameterID(i, SEMANTIC_EXPOSURE), LongDouble(50.0)}};
        ASSERT_TRUE(ledger.SetDeviceParameters(i, timing, 2)) << i;
    }
    {
        std::vector<Device*> routed;
        for (auto& camera : cameras)
            routed.push_back(camera.get());
        RoutedDevices::Get().Set(routed);
    }

    std::vector<CAPTURE_PROCESSOR_START_RECORD> records(Cameras);
    for (uint32_t i = 0; i < Cameras; ++i)
    {
        records[i].deviceType = CAM;
        // Device IDs count from 1 where the camera indices count from 0, so cameras 0 and 1 are
        // announced as 1 and 2.
        records[i].globalDeviceID = i + 1;
    }
    // Each cycle stops and restarts the same cameras with the same buffers, so a buffer missing
    // after one stop is reported under that cycle's number and not only at the end.
    for (uint32_t cycle = 0; cycle < Cycles; ++cycle)
    {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        SetState(RECORDING);
        for (auto& camera : cameras)
        {
            ASSERT_TRUE(camera->PrepareToStart());
            ASSERT_TRUE(camera->PrepareToRecord(nullptr, nullptr, nullptr));
            camera->OpenPreview();
        }
        // The processor starts before the cameras, since a started camera may deliver at once and
        // a frame in the recording state is shown to the processor.
        ASSERT_TRUE(library.processor->Start(records.data(), Cameras));
        for (auto& camera : cameras)
        {
            ASSERT_TRUE(camera->Start());
        }
        if (plugin.emulator)
        {
            ASSERT_TRUE(ledger.SetClockState(true));
        }
        // At least 600 ms, and until every camera delivered what the cycle checks.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        // At 200 frames a second, 600 ms already give about 120 frames, so this wait matters only
        // on a slow machine. It is an EXPECT because a timeout must still run the stop sequence
        // below.
        EXPECT_TRUE(nodetest::WaitUntil(
            [&] {
                return std::all_of(cameras.begin(), cameras.end(),
                                   [](const auto& camera) { return camera->FramesDelivered() > 10u; });
            },
            std::chrono::seconds(20)));
        if (plugin.emulator)
        {
            ASSERT_TRUE(ledger.SetClockState(false));
        }
        for (auto& camera : cameras)
        {
            EXPECT_TRUE(camera->Stop());
        }
        library.processor->Stop();
        for (auto& camera : cameras)
        {
            camera->FinishRecord();
            // Other holders may still keep frames when Stop returns, so the buffers are counted
            // only after this bounded wait.
            EXPECT_TRUE(camera->WaitForCaptureBuffers(Device::BufferReturnWaitMilliseconds));
            EXPECT_EQ(camera->GetBuffersWithPlugin(), static_cast<int32_t>(camera->GetBufferCount()));
            EXPECT_GT(camera->FramesDelivered(), 10u);
        }
        SetState(IDLE);
        // The totals alone would balance if one buffer were lost and another came back twice, so
        // the buffers still lent are checked too, and the ledger's violations after the last
        // cycle.
        EXPECT_EQ(ledger.StillLent(), 0u);
        EXPECT_EQ(ledger.Returned(), ledger.Delivered());
    }
    for (const std::string& violation : ledger.Violations())
        ADD_FAILURE() << violation;
    const CAPPROC_TEST_REPORT seen = library.Report();
    // Guards against a run that passes without testing anything: frames must really have been kept
    // and let go later, none may be left with the plugin, and it must have seen one stop a cycle.
    EXPECT_GT(seen.answered[2], 0u);
    EXPECT_GT(seen.releasedLater, 0u);
    EXPECT_EQ(seen.heldNow, 0u);
    EXPECT_EQ(seen.stops, Cycles);

    for (auto& camera : cameras)

    {
        EXPECT_TRUE(camera->DeInit());
    }
    // The cameras were given pointers to the ledger and to the shared block, so they are destroyed
    // before the power goes off and the abort event is destroyed.
    cameras.clear();
    ledger.SetPowerState(false);
    OS_DestroyEvent(shared.abortEvent);
}

INSTANTIATE_TEST_SUITE_P(Plugins, RandomHolders,
                         ::testing::Values(PluginCase{"TestGrabAt10000fps", "grab_test", 10000.0, false},
                                           PluginCase{"EmulatorAt200fps", "grab_simulated", 200.0, true}),
                         [](const ::testing::TestParamInfo<PluginCase>& info) {
                             return std::string(info.param.title);
                         });

namespace
{

// A processor whose answer the test sets; it may hand a kept frame back before answering.
class AnsweringProcessor : public CaptureProcessor
{
public:
    bool Start(const CAPTURE_PROCESSOR_START_RECORD*, uint32_t) override { return true; }
    void Stop() override {}
    // Notes the holders before anything changes them. With releaseInside set, the frame's
    // processing hold is already gone when the answer to keep it reaches the caller.
    int ProcessFrame(CAPTURE_DEVICE_TYPE, uint32_t, FRAME_DESC* frame) override
    {
        holdersSeen = frame->holderMask.load();
        if (answer == CAPTURE_PROCESSOR_RESULT__KEEP && releaseInside)
            device->ReleaseCaptureBuffer(frame, FRAME_HOLDER_CAPTURE_PROCESSING);
        return answer;
    }

    // 0 lets go of the frame and leaves it to the recording, 1 also keeps it out of storage, 2
    // holds on to it while a recording camera stores it as well.
    int answer = 0;
    bool releaseInside = false;
    // Stays 0 until the processor is asked, which is how a test proves that it never was.
    uint32_t holdersSeen = 0;
    // SetUp points this at camera 0, so releaseInside works only for frames delivered through that
    // camera.
    Device* device = nullptr;
};

// Three cameras with four buffers each on stub hardware, prepared but never started. The tests
// hand in frames themselves and can check holders and returns right after each call, without
// waiting.
class FramePath : public CaptureFixture
{
protected:
    void SetUp() override
    {
        CaptureFixture::SetUp();
        ASSERT_TRUE(Configure(3, 0, {{CAM, 1, 3, "Stub", "grab_scripted"}}));
        shared.abortEvent = OS_CreateManualEvent(0);
        shared.captureProcessor = &processor;
        for (uint32_t i = 0; i < 3; ++i)
        {
            cameras.push_back(std::make_unique<HolderCamera>(i, &hardware, i, &shared, 0));
            ASSERT_TRUE(cameras.back()->Init());
            ASSERT_TRUE(cameras.back()->AllocateBuffers(4));
            ASSERT_TRUE(cameras.back()->PrepareToStart());
        }
        processor.device = cameras[0].get();
    }
    void TearDown() override
    {
        cameras.clear();
        OS_DestroyEvent(shared.abortEvent);
        // Tests leave the state at RECORDING or PREVIEW, so it is put back here for whatever runs
        // next.
        SetState(IDLE);
        CaptureFixture::TearDown();
    }

    // The hardware, shared block and processor are declared before the cameras that point to them,
    // so they are also destroyed after them.
    StubHardware hardware;
    CAPTURE_SHARED shared;
    AnsweringProcessor processor;
    std::vector<std::unique_ptr<HolderCamera>> cameras;
};

}  // namespace

TEST_F(FramePath, FramesArrivingWhileStoppingReturnAtOnce)
{
    HolderCamera& camera = *cameras[0];
    // With recording on, the frame would normally be queued for storage. An empty queue therefore
    // shows that stopping takes precedence.
    camera.SetRecordingOn(true);
    camera.SetStopping(true);
    FRAME_DESC frame;
    camera.DeliverCaptureBuffer(&frame);
    EXPECT_EQ(hardware.Returns(&frame), 1u);
    EXPECT_EQ(frame.holderMask.load(), 0u);
    EXPECT_EQ(camera.FramesDelivered(), 0u);
    EXPECT_EQ(camera.StorageQueued(), 0);
    EXPECT_EQ(camera.GetBuffersWithPlugin(), 4);
}

TEST_F(FramePath, CaptureProcessingAnswersAgainstRecording)
{
    struct Case
    {
        int answer;
        bool recording;
        uint32_t heldAfter;  // holders left once the capture thread is done
        bool stored;
    };
    const Case cases[] = {
        {0, true, FRAME_HOLDER_STORAGE, true},
        {1, true, 0, false},
        {2, true, FRAME_HOLDER_CAPTURE_PROCESSING | FRAME_HOLDER_STORAGE, true},
        {0, false, 0, false},
        {1, false, 0, false},
        {2, false, FRAME_HOLDER_CAPTURE_PROCESSING, false},
    };
    HolderCamera& camera = *cameras[0];
    SetState(RECORDING);
    shared.recordingMode = RECORDING_MODE__BOTH;
    // A fresh descriptor for each case, so the return count of each starts at 0 and must end at
    // exactly 1.
    FRAME_DESC frames[std::size(cases)];
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE("answer " + std::to_string(c.answer) + (c.recording ? ", recording" : ", not recording"));
        ASSERT_TRUE(camera.PrepareToStart());
        camera.SetRecordingOn(c.recording);
        processor.answer = c.answer;
        FRAME_DESC& frame = frames[i];
        camera.DeliverCaptureBuffer(&frame);
        // The plugin's bit was already set when it was asked.
        EXPECT_EQ(processor.holdersSeen, uint32_t(FRAME_HOLDER_CAPTURE | FRAME_HOLDER_CAPTURE_PROCESSING));
        EXPECT_EQ(frame.holderMask.load(), c.heldAfter);
        // The queue holds at most this case's frame, because every stored frame is popped before
        // the case ends.
        EXPECT_EQ(camera.StorageQueued(), c.stored ? 1 : 0);
        // A frame with a holder left must not be back yet. For answer 2 while recording, both bits
        // remain: releasing the processing hold leaves the storage bit and no return, and
        // releasing that one brings the count to 1.
        EXPECT_EQ(hardware.Returns(&frame), c.heldAfter ? 0u : 1u);
        // The remaining holders let go in turn; the last one returns the buffer, once.
        if (c.heldAfter & FRAME_HOLDER_CAPTURE_PROCESSING)
        {
            EXPECT_NE(camera.ReleaseCaptureBuffer(&frame, FRAME_HOLDER_CAPTURE_PROCESSING),
                      FrameHolderRelease::NotHeld);
        }
        if (c.stored)
        {
            EXPECT_EQ(camera.PopStorage(), &frame);
            camera.ReleaseCaptureBuffer(&frame, FRAME_HOLDER_STORAGE);
        }
        EXPECT_EQ(hardware.Returns(&frame), 1u);
        EXPECT_EQ(camera.GetBuffersWithPlugin(), 4);
    }
    camera.SetRecordingOn(false);
}

TEST_F(FramePath, AFrameKeptAndReleasedBeforeTheAnswerIsNotLost)
{
    HolderCamera& camera = *cameras[0];
    SetState(RECORDING);
    shared.recordingMode = RECORDING_MODE__CAPTURE_PROCESSOR;
    processor.answer = CAPTURE_PROCESSOR_RESULT__KEEP;
    // The release comes before the answer, so the caller must not set the processing bit again on
    // reading it. If it did, nobody would clear the bit, and the frame would never return.
    processor.releaseInside = true;
    FRAME_DESC frame;
    camera.DeliverCaptureBuffer(&frame);
    EXPECT_EQ(frame.holderMask.load(), 0u);
    EXPECT_EQ(hardware.Returns(&frame), 1u);
    EXPECT_EQ(camera.GetBuffersWithPlugin(), 4);
}

TEST_F(FramePath, NoProcessingOutsideRecordingOrInStorageMode)
{
    HolderCamera& camera = *cameras[0];
    // Keeping is the answer that would give a wrong call away: the frame would still be held and
    // its return count would be 0.
    processor.answer = CAPTURE_PROCESSOR_RESULT__KEEP;
    shared.recordingMode = RECORDING_MODE__STORAGE;
    SetState(RECORDING);
    FRAME_DESC first;
    camera.DeliverCaptureBuffer(&first);
    // The first frame had the right state but the wrong mode; this one has the right mode but the
    // wrong state.
    SetState(PREVIEW);
    shared.recordingMode = RECORDING_MODE__BOTH;
    FRAME_DESC second;
    camera.DeliverCaptureBuffer(&second);
    EXPECT_EQ(processor.holdersSeen, 0u);
    EXPECT_EQ(hardware.Returns(&first), 1u);
    EXPECT_EQ(hardware.Returns(&second), 1u);
}

// Post-trigger targets 2, 0 and 1: the camera that finishes last sets the abort event, once; a target
// of 0 is met by the first frame after the trigger.
TEST_F(FramePath, TheLastTriggeredCameraSetsTheAbortEventOnce)
{
    const uint64_t targets[] = {2, 0, 1};
    for (uint32_t i = 0; i < 3; ++i)
    {
        cameras[i]->SetRecordingOn(true);
        cameras[i]->SetPostTriggerFrames(targets[i]);
    }
    shared.triggered = true;
    // One bit a camera, bit 0 for cameras[0]. A camera clears its own bit when it is done, and the
    // one that leaves the mask at 0 sets the event.
    shared.pendingMask = 0b111;
    FRAME_DESC frames[16];
    int next = 0;
    // Pops and releases what was stored at once, so each frame is back before the next. A finished
    // camera stores nothing, and PopStorage then gives null.
    auto deliver = [&](uint32_t camera) {
        FRAME_DESC& frame = frames[next++];
        cameras[camera]->DeliverCaptureBuffer(&frame);
        if (FRAME_DESC* stored = cameras[camera]->PopStorage())
            cameras[camera]->ReleaseCaptureBuffer(stored, FRAME_HOLDER_STORAGE);
    };

    // Ring frames before the trigger change nothing.
    for (uint32_t i = 0; i < 3; ++i)
        deliver(i);
    EXPECT_EQ(shared.pendingMask.load(), 0b111u);

    shared.triggerReceived = true;
    deliver(1);  // target 0: done at its first frame after the trigger
    EXPECT_EQ(shared.pendingMask.load(), 0b101u);
    // The first of camera 0's two frames, so its bit stays set; the next delivery clears bit 2 and
    // takes the mask from 0b101 to 0b001.
    deliver(0);
    deliver(2);  // target 1 reached
    EXPECT_EQ(shared.pendingMask.load(), 0b001u);
    EXPECT_FALSE(OS_WaitForEvent(shared.abortEvent, 0));
    deliver(0);  // target 2 reached: the last pending camera
    EXPECT_EQ(shared.pendingMask.load(), 0u);
    EXPECT_TRUE(OS_WaitForEvent(shared.abortEvent, 0));

    // After that, frames go straight back and never set the event again.
    OS_ResetEvent(shared.abortEvent);
    for (uint32_t i = 0; i < 3; ++i)
        deliver(i);
    EXPECT_FALSE(OS_WaitForEvent(shared.abortEvent, 0));
    for (int i = 0; i < next; ++i)
    {
        EXPECT_EQ(hardware.Returns(&frames[i]), 1u) << i;
    }
    // Camera 0 was handed four frames, but the last came after it had finished and is not counted.
    EXPECT_EQ(cameras[0]->FramesDelivered(), 3u);  // one ring frame and its two post-trigger frames
    for (auto& camera : cameras)
        camera->SetRecordingOn(false);
}

TEST_F(FramePath, ATriggerAloneFinishesACameraWithoutPostTriggerFrames)
{
    cameras[0]->SetPostTriggerFrames(0);
    shared.triggered = true;
    shared.triggerReceived = true;
    shared.pendingMask = 0b001;
    // No frame is delivered here: the trigger itself must clear the bit. As camera 0 is the only
    // one pending, that also sets the event.
    cameras[0]->OnTrigger();
    EXPECT_EQ(shared.pendingMask.load(), 0u);
    EXPECT_TRUE(OS_WaitForEvent(shared.abortEvent, 0));
}

// A descriptor already in every list it can join cannot be queued for storage: it goes back to the
// plugin at once, and its frames count as lost in the device's telemetry.
TEST_F(FramePath, AFrameTheStorageQueueRefusesIsReturnedAndCountedLost)
{
    HolderCamera& camera = *cameras[0];
    camera.SetRecordingOn(true);
    FRAME_DESC stored, refused;
    // Three frames in one buffer show that the loss is counted in frames and not in buffers.
    refused.framesInBuffer = 3;
    std::vector<std::unique_ptr<TSList<FRAME_DESC>>> lists;
    for (int i = 0; i < 8; ++i)
    {
        lists.push_back(std::make_unique<TSList<FRAME_DESC>>("elsewhere"));
        ASSERT_NE(lists.back()->PushBack(&refused), TSList<FRAME_DESC>::PUSH_REFUSED);
    }

    camera.DeliverCaptureBuffer(&stored);
    // Starts at a wrong value, so a call that left it untouched would fail the check for 0.
    uint64_t lost = 7;
    camera.GetTelemetry(nullptr, nullptr, &lost, nullptr, nullptr);
    EXPECT_EQ(lost, 0u) << "a queued frame is not lost";

    camera.DeliverCaptureBuffer(&refused);
    EXPECT_EQ(refused.holderMask.load(), 0u);
    EXPECT_EQ(hardware.Returns(&refused), 1u);
    EXPECT_EQ(camera.StorageQueued(), 1);
    // With what the plugin lost: a count it does not keep stays not counted, never a sum.
    const struct
    {
        // The device adds its own 3 lost frames to the plugin's count, so 0 gives 3 and 5 gives 8,
        // while the marker for not counted passes through unchanged.
        uint64_t plugin, reported;
    } totals[] = {{0, 3}, {5, 8}, {TELEMETRY_LOST_NOT_COUNTED, TELEMETRY_LOST_NOT_COUNTED}};
    for (const auto& total : totals)
    {
        hardware.SetLost(total.plugin);
        camera.GetTelemetry(nullptr, nullptr, &lost, nullptr, nullptr);
        EXPECT_EQ(lost, total.reported) << "plugin " << total.plugin << ", every frame of the refused buffer";
    }
    // Back to 0 so that the last check sees the device's own count alone; with the marker still
    // set it could not read 0.
    hardware.SetLost(0);

    ASSERT_EQ(camera.PopStorage(), &stored);
    camera.ReleaseCaptureBuffer(&stored, FRAME_HOLDER_STORAGE);
    // The refused push must leave the descriptor's places in the other eight lists intact.
    for (auto& list : lists)
        EXPECT_EQ(list->PopFront(), &refused);
    ASSERT_TRUE(camera.PrepareToStart());
    camera.GetTelemetry(nullptr, nullptr, &lost, nullptr, nullptr);
    EXPECT_EQ(lost, 0u) << "each start counts afresh";
    camera.SetRecordingOn(false);
}
