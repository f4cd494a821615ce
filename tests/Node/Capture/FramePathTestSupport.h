// Frame-path test tools:
// - LendingLedger: a CaptureHardware that forwards to a real plugin object and checks the lending of
//   every descriptor: each delivery must be followed by exactly one return before the next delivery of
//   the same descriptor, and nothing comes back that was not lent.
// - StubHardware: a CaptureHardware without a plugin whose frames the test delivers by hand; it
//   counts the returns and answers the lost-frame count the test sets.
// - HolderCamera: a Camera whose storage writer, preview stream and recording set-up are stand-ins
//   that keep each frame for a random time (0 to maxHoldMicroseconds) on threads of their own, so that
//   the holder bits are cleared in every order.
//
// Threads: the plugin's streaming threads deliver; the stand-in threads and the capture-processing
// plugin release; the test thread drives. Each tool guards its state with its own lock or atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "CaptureHardware.h"
#include "Node/Capture/Camera.h"
#include "ScriptedTable.h"
#include "TSList.h"

namespace capturetest
{

// Wraps or replaces capture hardware so that tests can follow each frame descriptor from delivery
// to return. With the ledger, a delivery enters Deliver, which marks the descriptor as lent and
// then calls the registered callback; ReleaseCaptureBuffer clears the mark and passes the
// descriptor on to the wrapped hardware. The stub only records returns, which a test counts by
// address. HolderCamera adds two threads that pop frames from the storage and preview queues and
// release each under its own holder bit. These threads use the camera's members, so they are
// joined before it goes away.
class ForwardingHardware : public CaptureHardware
{
public:
    // Only the pointer is kept and nothing here deletes it, so the real object must outlive the
    // wrapper.
    explicit ForwardingHardware(CaptureHardware* real) : m_real(real) {}

    bool Init() override { return m_real->Init(); }
    void DeInit() override { m_real->DeInit(); }
    unsigned DetectDevices(unsigned expected) override { return m_real->DetectDevices(expected); }
    void CloseDevice(unsigned idx) override { m_real->CloseDevice(idx); }
    bool InitializeDevice(unsigned idx) override { return m_real->InitializeDevice(idx); }
    bool ShutdownDevice(unsigned idx) override { return m_real->ShutdownDevice(idx); }
    bool SetPowerState(bool on) override { return m_real->SetPowerState(on); }
    bool SetAcquisitionState(unsigned idx, bool on) override { return m_real->SetAcquisitionState(idx, on); }
    bool SetClockState(bool on) override { return m_real->SetClockState(on); }
    bool AllocateBuffers(unsigned idx, unsigned* count, unsigned* alignment) override
    {
        return m_real->AllocateBuffers(idx, count, alignment);
    }
    bool FreeBuffers(unsigned idx) override { return m_real->FreeBuffers(idx); }
    void ReleaseCaptureBuffer(unsigned idx, FRAME_DESC* frame) override { m_real->ReleaseCaptureBuffer(idx, frame); }
    // Callback and context go through unchanged here, so the plugin calls the receiver directly; a
    // derived class that wants to see deliveries has to put its own function in between.
    bool RegisterDataReadyCallback(unsigned idx, DATA_READY_CALLBACK callback, void* context) override
    {
        return m_real->RegisterDataReadyCallback(idx, callback, context);
    }
    bool RegisterTriggerCallback(TRIGGER_CALLBACK callback, void* context) override
    {
        return m_real->RegisterTriggerCallback(callback, context);
    }
    bool RegisterParameterUpdateCallback(unsigned idx, PARAMETER_UPDATE_CALLBACK callback, void* context) override
    {
        return m_real->RegisterParameterUpdateCallback(idx, callback, context);
    }
    bool GetCaptureStatistic(unsigned idx, uint64_t* frames, uint64_t* lost, uint64_t* other) override
    {
        return m_real->GetCaptureStatistic(idx, frames, lost, other);
    }
    bool QueryDeviceParameters(unsigned idx, std::vector<DEVICE_PARAMETER_DESC>** parameters) override
    {
        return m_real->QueryDeviceParameters(idx, parameters);
    }
    unsigned GetParameterID(unsigned idx, DEVICE_PARAMETER_SEMANTIC semantic) override
    {
        return m_real->GetParameterID(idx, semantic);
    }
    DEVICE_PARAMETER_SEMANTIC GetParameterSemantic(unsigned idx, unsigned id) override
    {
        return m_real->GetParameterSemantic(idx, id);
    }
    bool SetDeviceParameters(unsigned idx, DEVICE_PARAMETER__SETTING* settings, unsigned count) override
    {
        return m_real->SetDeviceParameters(idx, settings, count);
    }
    bool GetDeviceParameter(unsigned idx, DEVICE_PARAMETER__SETTING* setting) override
    {
        return m_real->GetDeviceParameter(idx, setting);
    }
    bool SetFrameAccumulation(unsigned idx, unsigned* frames) override
    {
        return m_real->SetFrameAccumulation(idx, frames);
    }
    unsigned GetFrameSize(unsigned idx) override { return m_real->GetFrameSize(idx); }
    unsigned GetPaddedFrameSize(unsigned idx) override { return m_real->GetPaddedFrameSize(idx); }
    uint64_t GetMaxDataRate(unsigned idx) override { return m_real->GetMaxDataRate(idx); }
    void GetTimeStampInfo(unsigned idx, unsigned* domain, uint64_t* ticksPerSecond, unsigned* flags) override
    {
        m_real->GetTimeStampInfo(idx, domain, ticksPerSecond, flags);
    }
    void GetMetadata(void** data, unsigned* size) override { m_real->GetMetadata(data, size); }

protected:
    // Derived classes call through this pointer to reach the plugin after their own bookkeeping.
    // Not owned.
    CaptureHardware* m_real;
};

// Entries are keyed by descriptor address and stay in the map after a return with the value false,
// so a second return of the same descriptor is caught just like one that was never delivered.
class LendingLedger : public ForwardingHardware
{
public:
    using ForwardingHardware::ForwardingHardware;

    // Registers Deliver in place of the caller's callback and passes the address of the camera's
    // slot as context; from the slot Deliver finds the real callback, its context and the ledger.
    // The ledger must therefore live as long as the plugin may deliver.
    bool RegisterDataReadyCallback(unsigned idx, DATA_READY_CALLBACK callback, void* context) override
    {
        // Indices 0 to 7 have a slot; 8 and above are refused before the array is touched, and the
        // plugin is not asked.
        if (idx >= MaxCameras)
            return false;
        // Filled before the plugin learns of it, because a delivery may follow registration at
        // once and Deliver reads the slot without the lock.
        m_targets[idx] = {callback, context, this};
        return m_real->RegisterDataReadyCallback(idx, Deliver, &m_targets[idx]);
    }

    void ReleaseCaptureBuffer(unsigned idx, FRAME_DESC* frame) override
    {
        {
            // The mark is cleared before the plugin gets the descriptor back: it may deliver it
            // again at once from another thread, and a mark still set would be reported as a
            // double delivery. The inner scope ends the lock before the plugin is called.
            std::lock_guard<std::mutex> guard(m_lock);
            auto lent = m_lent.find(frame);
            if (lent == m_lent.end() || !lent->second)
                m_violations.push_back("a descriptor came back that was not lent");
            else
                lent->second = false;
            // Counts wrong returns too: one delivery followed by two returns gives Delivered 1,
            // Returned 2 and one violation.
            ++m_returned;
        }
        m_real->ReleaseCaptureBuffer(idx, frame);
    }

    uint64_t Delivered() const { return m_delivered.load(); }
    uint64_t Returned()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_returned;
    }
    // Counts the marks that are set. With no violations and no delivery or return under way it
    // equals Delivered minus Returned: 5 deliveries and 3 returns leave 2.
    uint64_t StillLent()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        uint64_t count = 0;
        for (const auto& entry : m_lent)
            count += entry.second ? 1 : 0;
        return count;
    }
    // The holder masks of the descriptors still lent (which parties keep them).
    std::vector<uint32_t> LentHolderMasks()
    {
        // The masks are read from the descriptors themselves, so the pool they lie in must still
        // exist when this is called.
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<uint32_t> masks;
        for (const auto& entry : m_lent)
            if (entry.second)
                masks.push_back(entry.first->holderMask.load());
        return masks;
    }
    std::vector<std::string> Violations()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_violations;
    }

private:
    static constexpr unsigned MaxCameras = 8;
    struct TARGET
    {
        DATA_READY_CALLBACK callback;
        void* context;
        LendingLedger* ledger;
    };

    // Being static, it has no object of its own; everything it needs comes from the slot passed as
    // context.
    static void Deliver(void* context, FRAME_DESC* frame)
    {
        auto* target = static_cast<TARGET*>(context);
        {
            std::lock_guard<std::mutex> guard(target->ledger->m_lock);
            // Looking up an unknown descriptor inserts it as false, so a first delivery is no
            // violation.
            bool& lent = target->ledger->m_lent[frame];
            if (lent)
                target->ledger->m_violations.push_back("a descriptor was delivered while still lent");
            // Set after a violation as well, so the next single return counts as a proper one.
            lent = true;
        }
        target->ledger->m_delivered.fetch_add(1);
        // Called with the lock released, since the receiver may return the frame within the
        // callback and ReleaseCaptureBuffer takes the same non-recursive mutex. For the same
        // reason the mark is already set by now.
        target->callback(target->context, frame);
    }

    TARGET m_targets[MaxCameras] = {};
    std::mutex m_lock;
    std::unordered_map<FRAME_DESC*, bool> m_lent;
    std::vector<std::string> m_violations;
    uint64_t m_returned = 0;
    std::atomic<uint64_t> m_delivered{0};
};

// Frames delivered by the test; every operation succeeds.
class StubHardware : public CaptureHardware
{
public:
    bool Init() override { return true; }
    void DeInit() override {}
    unsigned DetectDevices(unsigned expected) override { return expected; }
    void CloseDevice(unsigned) override {}
    bool InitializeDevice(unsigned) override { return true; }
    bool ShutdownDevice(unsigned) override { return true; }
    bool SetPowerState(bool) override { return true; }
    bool SetAcquisitionState(unsigned, bool) override { return true; }
    bool SetClockState(bool) override { return true; }
    // Leaves count and alignment as the caller set them.
    bool AllocateBuffers(unsigned, unsigned*, unsigned*) override { return true; }
    bool FreeBuffers(unsigned) override { return true; }
    // Keeps one entry per return, duplicates included, so that Returns can tell a frame handed
    // back twice from one handed back once. The frame itself is not read.
    void ReleaseCaptureBuffer(unsigned, FRAME_DESC* frame) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_returns.push_back(frame);
    }
    // Callback and context are dropped: the stub never delivers by itself.
    bool RegisterDataReadyCallback(unsigned, DATA_READY_CALLBACK, void*) override { return true; }
    bool RegisterTriggerCallback(TRIGGER_CALLBACK, void*) override { return false; }
    bool RegisterParameterUpdateCallback(unsigned, PARAMETER_UPDATE_CALLBACK, void*) override { return true; }
    // Only the lost count can be set; the camera index is ignored, so every camera gets the same
    // answer.
    bool GetCaptureStatistic(unsigned, uint64_t* frames, uint64_t* lost, uint64_t* other) override
    {
        *frames = *other = 0;
        *lost = m_lost.load();
        return true;
    }
    // Hands out the stub's own table, not a copy, so the pointer is good only while the stub
    // lives.
    bool QueryDeviceParameters(unsigned, std::vector<DEVICE_PARAMETER_DESC>** parameters) override
    {
        *parameters = &m_parameters;
        return true;
    }
    unsigned GetParameterID(unsigned, DEVICE_PARAMETER_SEMANTIC) override { return INVALID_PARAMETER_ID; }
    DEVICE_PARAMETER_SEMANTIC GetParameterSemantic(unsigned, unsigned) override { return SEMANTIC_NONE; }
    bool SetDeviceParameters(unsigned, DEVICE_PARAMETER__SETTING*, unsigned) override { return false; }
    bool GetDeviceParameter(unsigned, DEVICE_PARAMETER__SETTING* setting) override
    {
        // The ID is the index into the table: with 10 records, 0 to 9 are answered and 10 is
        // refused. The kind of record is not checked.
        if (setting->id >= m_parameters.size())
            return false;
        setting->value = m_parameters[setting->id].value.Load();
        return true;
    }
    bool SetFrameAccumulation(unsigned, unsigned*) override { return true; }
    unsigned GetFrameSize(unsigned) override { return 4096; }
    unsigned GetPaddedFrameSize(unsigned) override { return 4096; }
    uint64_t GetMaxDataRate(unsigned) override { return 4096; }
    // A million ticks per second makes one tick a microsecond.
    void GetTimeStampInfo(unsigned, unsigned* domain, uint64_t* ticksPerSecond, unsigned* flags) override
    {
        *domain = 0;
        *ticksPerSecond = 1000000;
        *flags = 0;
    }
    void GetMetadata(void** data, unsigned* size) override
    {
        *data = nullptr;
        *size = 0;
    }

    // What GetCaptureStatistic answers as lost frames (all bits set: not counted).
    void SetLost(uint64_t lost) { m_lost.store(lost); }

    // Forgets the returns so far: a later pool may lie at the addresses of an earlier one.
    void ClearReturns()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_returns.clear();
    }

    // Compares addresses only, so a count covers whatever pool used that address since the last
    // ClearReturns.
    size_t Returns(const FRAME_DESC* frame)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t count = 0;
        for (const FRAME_DESC* returned : m_returns)
            count += returned == frame ? 1 : 0;
        return count;
    }

private:
    std::vector<DEVICE_PARAMETER_DESC> m_parameters = scripted::BasicCameraTable();
    std::mutex m_lock;
    std::vector<FRAME_DESC*> m_returns;
    std::atomic<uint64_t> m_lost{0};
};

// A Camera with stand-ins for the storage writer and the preview stream.
class HolderCamera : public Camera
{
public:
    HolderCamera(uint32_t localIndex, CaptureHardware* hardware, uint32_t hardwareIndex, CAPTURE_SHARED* shared,
                 uint32_t maxHoldMicroseconds)
        : Camera(localIndex, hardware, hardwareIndex, shared), m_maxHold(maxHoldMicroseconds),
          m_previewQueue("HolderCamera::PreviewQueue", this)
    {}
    // Both threads use members of this class, so they are joined here, before those members and
    // the base are destroyed. Destroying a std::thread that is still joinable would end the
    // process.
    ~HolderCamera() override { StopHolders(); }

    // The recording set-up of the storage stand-in: frames are "written" after a random delay.
    bool PrepareToRecord(const GUID*, const GUID*, const GUID*) override
    {
        if (!m_storageEvent)
            m_storageEvent = OS_CreateAutoEvent(0);
        // Cleared before the thread starts; left set from an earlier FinishRecord, it would make
        // the new writer leave at the first empty queue.
        m_storageFinish = false;
        m_recordingOn = true;
        // Assigning to a thread that is still joinable ends the process, so FinishRecord must come
        // between two calls.
        m_storageWriter = std::thread([this] { DrainStorage(); });
        return true;
    }
    void FinishRecord() override
    {
        // Without a running writer there is nothing to finish, which lets StopHolders and the
        // destructor call this again.
        if (!m_storageWriter.joinable())
            return;
        // The flag goes up before the event: a writer woken first could miss the flag and wait out
        // another timeout.
        m_storageFinish = true;
        OS_SetEvent(m_storageEvent);
        m_storageWriter.join();
        m_recordingOn = false;
    }

    // The delayed preview stream stand-in: every frame is taken and handed back later.
    void OpenPreview()
    {
        m_previewPeriod = 0;
        m_previewTolerance = 0;
        // Reset before the thread starts, or DrainPreview would leave at once after an earlier
        // StopStream.
        m_previewStop = false;
        m_previewOn = true;
        m_previewer = std::thread([this] { DrainPreview(); });
    }
    bool StopStream() override
    {
        Camera::StopStream();
        if (m_previewer.joinable())
        {
            // DrainPreview leaves on this flag even with frames still queued. Once it is joined,
            // the loop below hands back the rest, which would otherwise keep their preview bit and
            // never return to the hardware.
            m_previewStop = true;
            m_previewer.join();
        }
        // Like a stream's end, every input still queued goes back.
        while (FRAME_DESC* frame = m_previewQueue.PopFront())
            ReleaseCaptureBuffer(frame, FRAME_HOLDER_PREVIEW);
        return true;
    }
    // The frame is counted before the push, so a refused one counts as well; false reports that
    // the queue did not take it.
    bool FeedPreviewStreamer(FRAME_DESC* frame) override
    {
        m_previewFrames.fetch_add(1);
        return m_previewQueue.PushBack(frame) != TSList<FRAME_DESC>::PUSH_REFUSED;
    }

    void StopHolders()
    {
        StopStream();
        FinishRecord();
    }

    // Test access to the device's state.
    void SetStopping(bool stopping) { m_stopping = stopping; }
    // Changes only the flag and starts no writer, so queued frames stay until the test takes them
    // with PopStorage.
    void SetRecordingOn(bool on) { m_recordingOn = on; }
    void SetPostTriggerFrames(uint64_t frames) { m_postTriggerFrames = frames; }
    uint64_t FramesDelivered() const { return m_framesDelivered.load(); }
    int32_t StorageQueued() const { return m_storageQueue.Count(); }
    // Popping does not release: as in DrainStorage, whoever pops the frame must still release the
    // storage holder's bit.
    FRAME_DESC* PopStorage() { return m_storageQueue.PopFront(); }

private:
    void Pause(std::mt19937& random) const
    {
        // The added 1 makes the maximum reachable: a hold of 3 gives 0, 1, 2 or 3 microseconds. A
        // hold of 0 skips the sleep altogether.
        if (m_maxHold)
            std::this_thread::sleep_for(std::chrono::microseconds(random() % (m_maxHold + 1)));
    }
    void DrainStorage()
    {
        // A fixed seed per camera repeats the same series of random numbers in every run, while
        // cameras differ: index 0 gives 1, index 1 gives 8. DrainPreview uses other factors, so
        // its delays differ from these.
        std::mt19937 random(m_localIndex * 7 + 1);
        for (;;)
        {
            // The queue is emptied before the finish flag is looked at, so frames queued before
            // FinishRecord are still written and released.
            while (FRAME_DESC* frame = m_storageQueue.PopFront())
            {
                Pause(random);
                // Counted before the release, so that a frame whose storage bit is clear is
                // already in the count.
                m_framesWritten.fetch_add(1);
                ReleaseCaptureBuffer(frame, FRAME_HOLDER_STORAGE);
            }
            if (m_storageFinish)
                return;
            // The result is ignored: after a signal or a timeout the queue and the flag are looked
            // at again, so a missed signal only costs a delay.
            OS_WaitForEvent(m_storageEvent, 10);
        }
    }
    void DrainPreview()
    {
        std::mt19937 random(m_localIndex * 13 + 5);
        while (!m_previewStop)
        {
            FRAME_DESC* frame = m_previewQueue.PopFront();
            if (!frame)
            {
                // Nothing signals this queue, so an empty one is polled; the short sleep also
                // bounds how long an idle thread takes to see the stop flag.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            Pause(random);
            ReleaseCaptureBuffer(frame, FRAME_HOLDER_PREVIEW);
        }
    }

    uint32_t m_maxHold;
    std::thread m_storageWriter;
    std::thread m_previewer;
    std::atomic<bool> m_previewStop{false};
    TSList<FRAME_DESC> m_previewQueue;
};

}  // namespace capturetest
