// Recording-device test tools:
// - PoolHardware: a capture hardware without a plugin whose descriptors the test delivers one by one
//   (each waits, bounded, for a free descriptor); frame n carries n in the first 8 bytes of each of
//   its frames. It reports the alignment it is told to, so the device writes direct or buffered. Its
//   descriptors may lie back to back in one block, and it can hold the releasing thread (the storage
//   writer) until the test lets it go on, so that frames queue up behind it.
// - RecordingCamera: a Camera with test access to its recording state; a compressed recording gets a
//   fake compression set-up (type and key-frame period given by the test), and the outputs handed back
//   are counted.
// - RecordingFixture: the capture fixture with a recording disk on the build tree's disk (direct I/O
//   behaves as on a recording disk there, not on a tmpfs) and a new recording.
//
// Threads: the test thread delivers; the device's storage thread returns descriptors. The pool's free
// list is guarded by its lock.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "CaptureTestSupport.h"
#include "FramePathTestSupport.h"
#include "MediaRecords.h"
#include "Node/Capture/Camera.h"
#include "Node/Storage/Storage.h"
#include "StorageTestSupport.h"
#include "ToolTestSupport.h"

namespace recordingtest
{

namespace fs = std::filesystem;
constexpr CAPTURE_DEVICE_TYPE CAM = CAPTURE_DEVICE_TYPE__CAMERA;

class PoolHardware : public capturetest::StubHardware
{
public:
    struct Settings
    {
        uint32_t frameSize = 4096;
        uint32_t paddedSize = 4096;
        uint32_t framesPerBuffer = 1;
        uint32_t buffers = 8;
        uint32_t alignment = 4096;  // reported to the device: below its sector size means buffered writes
        unsigned timestampFlags = 0;
        // One block for every descriptor, each right behind the one before (as the frames of one
        // hardware buffer lie), instead of a block each.
        bool contiguous = false;
    };

    explicit PoolHardware(const Settings& settings) : m_settings(settings)
    {
        const size_t bytes = size_t(settings.paddedSize) * settings.framesPerBuffer + 4096;
        if (settings.contiguous)
            m_block = static_cast<uint8_t*>(
                std::aligned_alloc(4096, (size_t(settings.paddedSize) * settings.buffers + 4096 + 4095) / 4096 * 4096));
        for (uint32_t i = 0; i < settings.buffers; ++i)
        {
            m_memory.push_back(settings.contiguous
                                   ? m_block + size_t(i) * settings.paddedSize
                                   : static_cast<uint8_t*>(std::aligned_alloc(4096, (bytes + 4095) / 4096 * 4096)));
            m_frames.emplace_back();
        }
        for (uint32_t i = 0; i < settings.buffers; ++i)
        {
            FRAME_DESC& frame = m_frames[i];
            frame.data = m_memory[i];
            frame.frameSize = settings.frameSize;
            frame.paddedFrameSize = settings.paddedSize;
            frame.framesInBuffer = settings.framesPerBuffer;
            frame.pluginHandle1 = i;
            m_free.push_back(&frame);
        }
    }
    ~PoolHardware() override
    {
        if (m_block)
            std::free(m_block);
        else
            for (uint8_t* memory : m_memory)
                std::free(memory);
    }

    bool AllocateBuffers(unsigned, unsigned* count, unsigned* alignment) override
    {
        *count = m_settings.buffers;
        *alignment = m_settings.alignment;
        return true;
    }
    void ReleaseCaptureBuffer(unsigned, FRAME_DESC* frame) override
    {
        std::unique_lock<std::mutex> guard(m_lock);
        if (m_holdReleases)
        {
            // The releasing thread (the storage writer) waits here until the test lets it go on.
            m_releasingThread = static_cast<pid_t>(syscall(SYS_gettid));
            m_releaseHeld = true;
            m_changed.notify_all();
            m_changed.wait(guard, [this] { return !m_holdReleases; });
        }
        frame->data = m_memory[frame->pluginHandle1];
        m_free.push_back(frame);
        m_changed.notify_all();
    }
    unsigned GetFrameSize(unsigned) override { return m_settings.frameSize; }
    unsigned GetPaddedFrameSize(unsigned) override { return m_settings.paddedSize; }
    void GetTimeStampInfo(unsigned, unsigned* domain, uint64_t* ticksPerSecond, unsigned* flags) override
    {
        *domain = 0;
        *ticksPerSecond = 1000000;
        *flags = m_settings.timestampFlags;
    }

    // Delivers the next descriptor as frame `number` (the frames of a multi-frame descriptor are
    // number, number + 1, ...) at `timestamp`; a misaligned one has its data one byte off. False when
    // no descriptor came back within 5 s.
    bool Deliver(Device* device, uint64_t number, uint64_t timestamp, bool misaligned = false)
    {
        FRAME_DESC* frame = nullptr;
        {
            std::unique_lock<std::mutex> guard(m_lock);
            if (!m_changed.wait_for(guard, std::chrono::seconds(5), [this] { return !m_free.empty(); }))
                return false;
            // A contiguous pool hands its descriptors out in memory order, as a hardware buffer's
            // frames come.
            auto next = m_settings.contiguous ? std::min_element(m_free.begin(), m_free.end(),
                                                                 [](const FRAME_DESC* a, const FRAME_DESC* b) {
                                                                     return a->pluginHandle1 < b->pluginHandle1;
                                                                 })
                                              : m_free.end() - 1;
            frame = *next;
            m_free.erase(next);
        }
        uint8_t* data = m_memory[frame->pluginHandle1] + (misaligned ? 1 : 0);
        for (uint32_t f = 0; f < m_settings.framesPerBuffer; ++f)
        {
            const uint64_t value = number + f;
            for (uint32_t i = 0; i + sizeof(value) <= m_settings.paddedSize; i += sizeof(value))
                std::memcpy(data + size_t(f) * m_settings.paddedSize + i, &value, sizeof(value));
        }
        frame->data = data;
        frame->frameNumber = number;
        frame->timestamp = timestamp;
        frame->timeSpan = uint64_t(m_settings.framesPerBuffer - 1) * 10;
        device->DeliverCaptureBuffer(frame);
        return true;
    }

    // The next release, and every one after it, waits on its thread until OpenReleases.
    void HoldReleases()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_holdReleases = true;
        m_releaseHeld = false;
    }
    // Waits (at most 5 s) until a release is held; its thread's ID then.
    pid_t WaitForHeldRelease()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(5), [this] { return m_releaseHeld; }) ? m_releasingThread
                                                                                                    : 0;
    }
    void OpenReleases()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_holdReleases = false;
        m_changed.notify_all();
    }

    // Waits (at most 5 s) until every descriptor is back.
    bool AllBack()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(5), [this] { return m_free.size() == m_frames.size(); });
    }

private:
    Settings m_settings;
    std::vector<uint8_t*> m_memory;
    std::vector<FRAME_DESC> m_frames;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<FRAME_DESC*> m_free;
    uint8_t* m_block = nullptr;  // the one block of a contiguous pool
    bool m_holdReleases = false;
    bool m_releaseHeld = false;
    pid_t m_releasingThread = 0;
};

class RecordingCamera : public Camera
{
public:
    RecordingCamera(uint32_t localIndex, CaptureHardware* hardware, CAPTURE_SHARED* shared)
        : Camera(localIndex, hardware, localIndex, shared)
    {}
    ~RecordingCamera() override
    {
        Stop();
        FinishRecord();
    }

    // Set: the ring of a triggered recording has this many frames, whatever the frame rate.
    std::optional<uint64_t> ringFrames;
    // Key-frame period that the fake compression set-up reports.
    uint8_t keyFramePeriod = 1;

    void GetFixedDurationMetrics(float seconds, uint64_t* frames, uint64_t* bytes) override
    {
        if (!ringFrames)
            return Camera::GetFixedDurationMetrics(seconds, frames, bytes);
        *frames = *ringFrames;
        *bytes = *frames * GetPaddedFrameSize();
    }
    bool InitCompression() override
    {
        const uint8_t summary[4] = {m_shared->recordingFormat[m_deviceType].compression.type, keyFramePeriod, 1, 8};
        std::memcpy(m_compressionSummary, summary, sizeof(summary));
        m_groupOfPicturesOverOne = keyFramePeriod > 1;
        return true;
    }
    void ReleaseCompressedStorageStreamOutput(FRAME_DESC*) override { m_outputsReleased.fetch_add(1); }

    // Waits (at most 5 s) until `count` outputs came back.
    bool OutputsReleased(uint64_t count)
    {
        return nodetest::WaitUntil([&] { return m_outputsReleased.load() >= count; }, std::chrono::seconds(5));
    }
    uint64_t OutputsReleasedNow() const { return m_outputsReleased.load(); }

    // Recording on with a storage event but no storage thread: the test looks at the queue itself.
    void ArmWithoutWriter(bool compressed)
    {
        m_storageEvent = OS_CreateAutoEvent(0);
        m_compressionOn = compressed;
        m_recordingOn = true;
    }
    void DisarmWithoutWriter()
    {
        while (FRAME_DESC* frame = m_storageQueue.PopFront())
        {
            if (m_compressionOn)
                ReleaseCompressedStorageStreamOutput(frame);
            else
                ReleaseCaptureBuffer(frame, FRAME_HOLDER_STORAGE);
        }
        m_recordingOn = false;
        OS_DestroyEvent(m_storageEvent);
        m_storageEvent = nullptr;
    }
    bool StorageEventSet() { return OS_WaitForEvent(m_storageEvent, 0) != 0; }
    int32_t Queued() const { return m_storageQueue.Count(); }

    // The clock of the writes of records ahead of their batch (before PrepareToRecord); the storage
    // thread looks at it again when it is woken.
    void SetTimestampClock(TimestampFlushTimer::CLOCK clock) { m_timestampClock = clock; }
    void WakeWriter() { OS_SetEvent(m_storageEvent); }
    uint64_t Flushes() const { return m_timestampFlushes; }
    uint32_t TimestampCapacity() const { return m_timestampCapacity; }
    bool ReorderOn() const { return m_reorderOn; }
    bool StorageFailed() const { return m_storageFailed.load(); }
    bool RecordingOn() const { return m_recordingOn.load(); }
    uint64_t FramesWritten() const { return m_framesWritten.load(); }
    uint64_t FramesDelivered() const { return m_framesDelivered.load(); }
    uint64_t PostTriggerFrames() const { return m_postTriggerFrames; }
    uint64_t MinimumInterval() const { return m_minimumInterval; }
    // Waits (at most 10 s) until the writer has taken every queued descriptor.
    bool QueueDrained()
    {
        return nodetest::WaitUntil([&] { return m_storageQueue.Count() == 0; }, std::chrono::seconds(10));
    }

private:
    std::atomic<uint64_t> m_outputsReleased{0};
};

// Compressed outputs made by the test: size-byte payloads filled with their number.
class OutputPool
{
public:
    FRAME_DESC* Make(uint64_t number, uint64_t timestamp, uint32_t size)
    {
        m_data.push_back(std::vector<uint8_t>(std::max<uint32_t>(size, 1), static_cast<uint8_t>(number)));
        m_frames.push_back(std::make_unique<FRAME_DESC>());
        FRAME_DESC* frame = m_frames.back().get();
        frame->data = m_data.back().data();
        frame->frameSize = size;
        frame->paddedFrameSize = size;
        frame->framesInBuffer = 1;
        frame->frameNumber = number;
        frame->timestamp = timestamp;
        return frame;
    }

private:
    std::vector<std::vector<uint8_t>> m_data;
    std::vector<std::unique_ptr<FRAME_DESC>> m_frames;
};

class RecordingFixture : public capturetest::CaptureFixture
{
protected:
    // The fewest frames that one of the capture manager's first `count` cameras has written.
    static uint64_t FewestWritten(uint32_t count)
    {
        uint64_t fewest = ~uint64_t(0);
        for (uint32_t i = 0; i < count; ++i)
        {
            uint64_t written = 0;
            g_Capture.GetDevice(CAPTURE_DEVICE_TYPE__CAMERA, i)
                ->GetTelemetry(nullptr, nullptr, nullptr, &written, nullptr);
            fewest = std::min(fewest, written);
        }
        return fewest;
    }

    void SetUp() override
    {
        m_base = std::make_unique<acqtest::ScopedEnv>("TMPDIR", acqtest::OutputDir().parent_path().string());
        CaptureFixture::SetUp();
        m_disk = std::make_unique<acqtest::TempDir>("recording-disk");
        m_shared.abortEvent = OS_CreateManualEvent(0);
    }
    void TearDown() override
    {
        cameras.clear();
        m_hardware.clear();
        if (m_shared.abortEvent)
            OS_DestroyEvent(m_shared.abortEvent);
        CaptureFixture::TearDown();
        m_disk.reset();
        m_base.reset();
    }

    // Configures `count` cameras on one recording disk and creates a new recording.
    void SetUpRecording(uint32_t count, bool allowFailed = false)
    {
        ASSERT_TRUE(Configure(count, 0, {{CAM, 1, count, "Pool", "grab_test"}}, allowFailed,
                              "RecordingStorage1 = \"" + m_disk->path().string() + "\"\n"));
        ASSERT_TRUE(g_Storage.Init());
        ASSERT_FALSE(g_pStatus->GetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_UNAVAILABLE)) << LastError();
        m_media = storagetest::MakeGuid(500);
        m_recording = storagetest::MakeGuid(501);
        m_scene = storagetest::MakeGuid(502);
        ASSERT_TRUE(g_Storage.Recording_CreateMedia("Media", &m_media, "Take", &m_recording, "Scene", &m_scene))
            << LastError();
        SetState(RECORDING);
    }

    // Hardware that outlives every camera of the test.
    PoolHardware& NewHardware(const PoolHardware::Settings& settings)
    {
        m_hardware.push_back(std::make_unique<PoolHardware>(settings));
        return *m_hardware.back();
    }

    // A camera at the position over the hardware, initialised, with its buffers.
    RecordingCamera* AddCamera(uint32_t position, CaptureHardware* hardware)
    {
        cameras.push_back(std::make_unique<RecordingCamera>(position, hardware, &m_shared));
        RecordingCamera* camera = cameras.back().get();
        EXPECT_TRUE(camera->Init()) << LastError();
        EXPECT_TRUE(camera->AllocateBuffers(8)) << LastError();
        return camera;
    }

    // A raw triggered recording of the camera at position 0 over the hardware into a ring of
    // `ringFrames` frames (a ring of 4 s with 1 s after the trigger), not yet prepared.
    RecordingCamera* AddRingCamera(PoolHardware& hardware, uint64_t ringFrames)
    {
        RecordingCamera* camera = AddCamera(0, &hardware);
        camera->ringFrames = ringFrames;
        SetFormat(0, 1);
        SetTriggered(4.0f, 1.0f);
        return camera;
    }

    bool Prepare(RecordingCamera* camera)
    {
        return camera->PrepareToStart() && camera->PrepareToRecord(&m_media, &m_recording, &m_scene);
    }
    // Stop and finish, as Capture ends a recording.
    void Finish(RecordingCamera* camera)
    {
        EXPECT_TRUE(camera->Stop());
        camera->FinishRecord();
    }

    void SetFormat(uint32_t container, uint8_t compression)
    {
        m_shared.recordingFormat[CAM] = MEDIA_FORMAT{};
        m_shared.recordingFormat[CAM].container = container;
        m_shared.recordingFormat[CAM].compression.type = compression;
    }
    void SetTriggered(float ringSeconds, float postTriggerSeconds)
    {
        m_shared.triggered = true;
        m_shared.ringSeconds = ringSeconds;
        m_shared.postTriggerSeconds = postTriggerSeconds;
    }

    fs::path Scene() const
    {
        return m_disk->path() / storagetest::GuidText(m_media) / storagetest::GuidText(m_recording) /
               storagetest::GuidText(m_scene);
    }
    // The packed header on an 8-byte boundary, so that its 64-bit fields (but DataStart) can be read
    // in place.
    struct alignas(8) Aligned : DEVICE_METADATA_HEADER
    {};
    Aligned Header(uint32_t id) const
    {
        Aligned header{};
        const std::vector<uint8_t> bytes = storagetest::ReadBytes(Scene() / ("camera.meta." + std::to_string(id)));
        if (bytes.size() >= sizeof(header))
            std::memcpy(&header, bytes.data(), sizeof(header));
        return header;
    }
    std::vector<DATA_TS> Records(uint32_t id) const
    {
        return storagetest::ReadRecords(Scene() / ("camera.ts." + std::to_string(id)));
    }
    std::vector<uint8_t> Data(uint32_t id, const std::string& suffix = "") const
    {
        return storagetest::ReadBytes(Scene() / ("camera.data." + std::to_string(id) + suffix));
    }
    tooltest::ProgramRun RecInfo() const { return tooltest::RunProgram("acqctl", {"rec-info", Scene().string()}); }
    bool AbortSet() const { return OS_WaitForEvent(m_shared.abortEvent, 0) != 0; }

    std::unique_ptr<acqtest::ScopedEnv> m_base;
    std::unique_ptr<acqtest::TempDir> m_disk;
    CAPTURE_SHARED m_shared;
    GUID m_media{}, m_recording{}, m_scene{};
    std::vector<std::unique_ptr<PoolHardware>> m_hardware;
    std::vector<std::unique_ptr<RecordingCamera>> cameras;
};

}  // namespace recordingtest
