// Capture: the recording format, recording start and stop (also into the capture-processing plugin and
// as a triggered loop), the trigger, and the trigger thread that acts on a plugin's trigger.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "LogLib/Log.h"
#include "Node/Capture/Capture.h"
#include "Node/Capture/Device.h"
#include "Node/Capture/PhantomDev.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Notify.h"
#include "Node/StartStopLock.h"
#include "Node/Storage/Storage.h"
#include "Node/Telemetry/Telemetry.h"

namespace
{

// Runs a recording into storage, into the capture-processing plugin or into both, optionally as a
// loop that keeps the seconds around a trigger. StartRecording resets the shared state, creates
// the medium and takes the devices through prepare and start; a failure on that path goes to
// FailRecordingStart, which borrows StopRecording for the cleanup. A trigger comes either as a
// direct call under the StartStopLock or from a plugin's callback, which only notes it and wakes
// the trigger thread. Both routes end in ActOnTrigger, which accepts one trigger per recording.
constexpr uint64_t ReportPeriodMilliseconds = 500;
// Frames in flight reach the devices before they stop.
constexpr uint32_t StopSettleMilliseconds = 500;

// Names of the compression types in messages.
const char* const CompressionTypeName[11] = {"Invalid", "Uncomressed", "LZW", "JPEG", "H.264", "H.265", "", "", "", "",
                                             ""};

const char* CompressionName(uint8_t type)
{
    // The table has eleven entries, so a type of 11 or more gives an empty string.
    return type < std::size(CompressionTypeName) ? CompressionTypeName[type] : "";
}

uint64_t WallClockNanoseconds()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// A ring of the last seconds and a post-trigger time within it: anything else would divide by zero,
// convert an unrepresentable value or let the post-trigger frames overwrite the ring's start.
bool ValidLoopTimes(float ringSeconds, float postTriggerSeconds)
{
    // Both ends of the post-trigger range pass. With a 10 s ring, 0 s keeps only what came before
    // the trigger, and 10 s leaves no room for it.
    return std::isfinite(ringSeconds) && std::isfinite(postTriggerSeconds) && ringSeconds > 0.0f &&
           postTriggerSeconds >= 0.0f && postTriggerSeconds <= ringSeconds;
}

}  // namespace

// ---- Recording format ----

bool Capture::SetRecordingFormat(const MEDIA_FORMAT* format)
{
    // Only adds the lock; StartRecording already holds it and calls ApplyRecordingFormat directly.
    StartStopLock lock;
    return ApplyRecordingFormat(format);
}

// Keeps the format in the camera slot of the shared state and then lets the devices take it up.
// After the first refusal the remaining devices are not asked. The format pointer must not be
// null.
bool Capture::ApplyRecordingFormat(const MEDIA_FORMAT* format)
{
    MEDIA_FORMAT& current = m_shared.recordingFormat[CAPTURE_DEVICE_TYPE__CAMERA];
    // A bytewise comparison also sees padding, so equal formats can count as different; that costs
    // only another pass over the devices.
    if (std::memcmp(&current, format, sizeof(MEDIA_FORMAT)) == 0)
        return true;
    current = *format;
    bool accepted = true;
    ForEachDevice([&](CAPTURE_DEVICE_TYPE, uint32_t, Device* device) {
        if (accepted)
            accepted = device->SetRecordingFormat();
    });
    return accepted;
}

// ---- Start ----

bool Capture::StartRecording(const char* mediaName, const GUID* media, const char* recordingName, const GUID* recording,
                             const char* sceneName, const GUID* scene, bool triggered, float ringSeconds,
                             float postTriggerSeconds, RECORDING_MODE mode, const MEDIA_FORMAT* format)
{
    StartStopLock lock;
    // Checked before any state changes, so this refusal can return directly and needs no cleanup
    // through FailRecordingStart.
    if (triggered && !ValidLoopTimes(ringSeconds, postTriggerSeconds))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED,
                    "Invalid loop recording times (ring %g s, post-trigger %g s): the ring must be longer than 0 "
                    "and hold the post-trigger time",
                    static_cast<double>(ringSeconds), static_cast<double>(postTriggerSeconds));
        NotifyStatus();
        return false;
    }

    g_pStatus->SetFlag(NODE_STATUS_FLAG__RECORDING_STORAGE_FULL, false);
    // Zero means that no device start was attempted yet, which FailRecordingStart tests. The
    // cleared m_mediaCreated keeps StopRecording away from the storage until this start has its
    // own medium.
    m_shared.startCounter = 0;
    m_mediaCreated = false;
    ApplyRecordingFormat(format);  // a refusal shows when the devices prepare

    m_shared.triggered = triggered;
    g_pStatus->SetFlag(NODE_STATUS_FLAG__WAITING_FOR_TRIGGER, triggered);
    g_pStatus->SetFlag(NODE_STATUS_FLAG__TRIGGERED_RECORDING, triggered);
    m_shared.recordingMode = mode;
    // Read once, so that all clock domains share the same start time.
    const uint64_t now = WallClockNanoseconds();
    for (CAPTURE_SHARED_TS& domain : m_shared.clockDomains)
    {
        // The highest value as first and zero as last timestamp mean that no frame was seen;
        // DomainDurationMicroseconds answers 0 for them.
        domain.firstTimestamp = ~uint64_t(0);
        domain.lastTimestamp = 0;
        domain.startTime = now;
    }

    const bool stored = mode == RECORDING_MODE__STORAGE || mode == RECORDING_MODE__BOTH;
    if (stored && !PrepareRecordingMedia(mediaName, media, recordingName, recording, sceneName, scene, triggered,
                                         ringSeconds, postTriggerSeconds))
        return FailRecordingStart();

    // Every device takes each step in turn. A device that fails a step is left out (code 1) when failed
    // devices are allowed, and fails the start otherwise.
    const bool failedAllowed = g_Config.IsFailedDevicesAllowed();
    // One bit per position and type: cameras at positions 0 and 2 give 5. Positions must stay
    // below 64 for the shift to be valid.
    uint64_t startMask[CAPTURE_DEVICE_TYPE__COUNT] = {};
    ForEachDevice(
        [&](CAPTURE_DEVICE_TYPE type, uint32_t position, Device*) { startMask[type] |= uint64_t(1) << position; });
    bool failed = false;
    // Runs one call on the devices still in the mask and returns false only when the whole start
    // has to fail. If position 1 fails with a mask of 7 and failures are allowed, the mask becomes
    // 5 and later steps pass that device by.
    auto step = [&](auto&& call) {
        ForEachDevice([&](CAPTURE_DEVICE_TYPE type, uint32_t position, Device* device) {
            const uint64_t bit = uint64_t(1) << position;
            // The order of the tests matters: the call comes last, so it is not made once the
            // start has failed or on a device already left out.
            if (failed || !(startMask[type] & bit) || call(device))
                return;
            if (!failedAllowed)
            {
                failed = true;
                return;
            }
            SetLastErrorCode(ERROR_CODE__DEVICE_FAILURE);
            startMask[type] &= ~bit;
        });
        return !failed;
    };
    if (!step([](Device* device) { return device->PrepareToStart(); }) ||
        !step([&](Device* device) { return device->PrepareToRecord(media, recording, scene); }))
        return FailRecordingStart();

    // The plugin starts after the devices are prepared and before their Start calls, so it is
    // already running when they begin to acquire.
    if ((mode == RECORDING_MODE__CAPTURE_PROCESSOR || mode == RECORDING_MODE__BOTH) && !StartCaptureProcessor())
        return FailRecordingStart();

    // Taken before the first device starts, since ActOnTrigger measures the elapsed time from
    // here.
    m_shared.startCounter = OS_QueryPerformanceCounter();
    if (!step([](Device* device) { return device->Start(); }))
        return FailRecordingStart();
    // Devices left out are tolerated, but a start that leaves none of the node's devices acquiring
    // would answer success and record nothing.
    bool anyDevice = false, anyStarted = false;
    ForEachDevice([&](CAPTURE_DEVICE_TYPE type, uint32_t position, Device* device) {
        // Placeholders count neither as present nor as started, so a node that has nothing else
        // still starts successfully.
        if (dynamic_cast<PhantomDev*>(device))
            return;
        anyDevice = true;
        anyStarted = anyStarted || (startMask[type] & (uint64_t(1) << position)) != 0;
    });
    if (anyDevice && !anyStarted)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "No device could be started");
        return FailRecordingStart();
    }

    if (triggered && stored)
    {
        // Cameras that did not start never finish. A mask left empty (every camera position a
        // placeholder, or every camera left out) can never be completed by a trigger: the recording
        // stops itself at once.
        const uint64_t started = startMask[CAPTURE_DEVICE_TYPE__CAMERA];
        uint64_t before = m_shared.pendingMask.load();
        // The devices are already running and may change the mask meanwhile, so a plain store
        // could undo their change. With mask 15, camera 0 finished (14) and camera 2 left out
        // (started is 11), the result is 14 & 11 = 10. On success, before holds the value that was
        // replaced.
        while (!m_shared.pendingMask.compare_exchange_weak(before, before & started))
        {}
        if ((before & started) == 0)
            OS_SetEvent(m_shared.abortEvent);
    }

    SetState(RECORDING);
    g_Telemetry.Start();
    // Without the timer the recording goes on, so a failure here is only logged.
    if (!OS_SetTimerPeriod(m_reportTimer, ReportPeriodMilliseconds))
        Log(LOG_LEVEL_ERROR, "Cannot set reporting thread timer (%d)", static_cast<int>(OS_GetLastError()));
    Log(LOG_LEVEL_INFO, "Recording started");
    NotifyStatus();
    return true;
}

bool Capture::PrepareRecordingMedia(const char* mediaName, const GUID* media, const char* recordingName,
                                    const GUID* recording, const char* sceneName, const GUID* scene, bool triggered,
                                    float ringSeconds, float postTriggerSeconds)
{
    // A loop recording accepts only type 1, the uncompressed entry of the table. The test comes
    // before the medium is created, so a refusal leaves nothing for StopRecording to update.
    const uint8_t compression = m_shared.recordingFormat[CAPTURE_DEVICE_TYPE__CAMERA].compression.type;
    if (triggered && compression != 1)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Compression is not supported in loop recording mode");
        Log(LOG_LEVEL_INFO, "Recording compression = %s", CompressionName(compression));
        return false;
    }
    const bool created = g_Storage.Recording_CreateMedia(mediaName, media, recordingName, recording, sceneName, scene);
    Log(LOG_LEVEL_INFO, "Recording compression = %s", CompressionName(compression));
    if (!created)
        return false;
    // Set as soon as the medium exists, so that StopRecording completes its metadata even if a
    // later step of the start fails.
    m_mediaCreated = true;
    if (!triggered)
        return true;

    Log(LOG_LEVEL_INFO, "Triggered recording mode");
    m_shared.ringSeconds = ringSeconds;
    m_shared.postTriggerSeconds = postTriggerSeconds;
    // A sequentially consistent store: the devices see the mask before they start.
    m_shared.pendingMask.store(PositionMask(PositionCount(CAPTURE_DEVICE_TYPE__CAMERA)), std::memory_order_seq_cst);
    m_shared.triggerReceived = false;
    // Triggers that came after the last recording's stop are not this recording's.
    m_triggerRequests = 0;
    m_triggerTime = 0;
    // Comes after the resets above, which would otherwise erase a trigger that a plugin sends
    // right after registration.
    RegisterTriggerCallbacks(true);
    return true;
}

bool Capture::StartCaptureProcessor()
{
    CaptureProcessor* processor = m_shared.captureProcessor.load();
    if (!processor)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Capture Processing plugin is not available");
        return false;
    }
    std::vector<CAPTURE_PROCESSOR_START_RECORD> records;
    BuildCaptureProcessingStartRecords(records);
    // The records are local, so the pointer is valid only until this method returns.
    if (processor->Start(records.data(), static_cast<uint32_t>(records.size())))
        return true;
    ReportError(ERROR_CODE__REQUEST_FAILED, "Capture Processing pluging failed to Start");
    m_shared.startCounter = OS_QueryPerformanceCounter();
    return false;
}

// Passes this as the context that the static TriggerCallback gets back, and removes the
// registration with two null pointers. Only camera hardware is asked.
void Capture::RegisterTriggerCallbacks(bool on)
{
    for (const CAPTURE_HARDWARE_DESC& desc : m_hardwareLists[CAPTURE_DEVICE_TYPE__CAMERA])
    {
        // A plugin without trigger input answers false, which is not an error.
        const bool registered = on ? desc.hardware->RegisterTriggerCallback(TriggerCallback, this)
                                   : desc.hardware->RegisterTriggerCallback(nullptr, nullptr);
        if (on)
            Log(LOG_LEVEL_INFO, "%s trigger callback was%s registered on %s device", "Camera", registered ? "" : " not",
                desc.name);
    }
}

// Undoes a partial start and returns false for the caller to pass on. The state is set to
// RECORDING even though the start failed, because StopRecording returns at once in any other
// state.
bool Capture::FailRecordingStart()
{
    if (m_shared.startCounter.load() == 0)
        m_shared.startCounter = OS_QueryPerformanceCounter();
    // StopRecording cleans up; its own notification is held back so that the one sent here carries
    // the start's error.
    SetState(RECORDING);
    {
        const NotificationHold hold;
        Log(LOG_LEVEL_ERROR, "Failed to start recording");

        // The start's error is copied first, because StopRecording can replace the error code with
        // its own.
        std::vector<char> kept(g_uiErrorTextMaxLength);
        ERROR_CODE keptCode = ERROR_CODE__NONE;
        CopyLastError(kept.data(), static_cast<uint32_t>(kept.size()), &keptCode);
        // StopRecording takes the StartStopLock that StartRecording still holds, so the lock has
        // to let the same thread in again.
        StopRecording();
        ClearLastError();
        // A start that failed is never reported as a success.
        if (keptCode == ERROR_CODE__NONE)
            keptCode = ERROR_CODE__REQUEST_FAILED;
        // The kept text goes through "%s" so that a percent sign in it is not read as a format.
        ReportError(keptCode, "%s", kept.data());
    }
    NotifyStatus();
    return false;
}

// ---- Stop ----

bool Capture::StopRecording()
{
    StartStopLock lock;
    if (g_pStatus->GetState() != RECORDING)
        return false;
    // The order is clock off, wait, then device stops; stopping the devices earlier would cut off
    // frames still in flight.
    if (g_pStatus->GetFlag(NODE_STATUS_FLAG__CLOCK_ACTIVE))
    {
        const NotificationHold hold;
        if (!SetClockState(false))
            ReportError(ERROR_CODE__DEVICE_FAILURE, "Failed to set clock mode to OFF");
    }
    // The lock is held during the wait, so a start or trigger from another thread is delayed by at
    // least this time.
    OS_Sleep(StopSettleMilliseconds);

    bool result = true;
    // One failed Stop does not keep the others from being stopped. Only these failures make the
    // method return false.
    ForEachDevice([&](CAPTURE_DEVICE_TYPE type, uint32_t position, Device* device) {
        if (g_pStatus->GetDeviceFlag(type, position, NODE_STATUS_DEVICE__RUNNING) && !device->Stop())
            result = false;
    });
    OS_CancelTimer(m_reportTimer);
    const uint32_t mode = m_shared.recordingMode.load();
    if (mode == RECORDING_MODE__CAPTURE_PROCESSOR || mode == RECORDING_MODE__BOTH)
    {
        // A start that failed before or in the plugin's Start also comes through here, so the
        // plugin can get a Stop without a successful Start.
        if (CaptureProcessor* processor = m_shared.captureProcessor.load())
            processor->Stop();
    }
    // A trigger that is noted before this takes effect does no harm: the trigger thread has to
    // wait for the lock and then finds the state no longer RECORDING.
    if (m_shared.triggered.load())
        RegisterTriggerCallbacks(false);
    // A separate pass from the cleanup, so that all devices have finished their records before the
    // first one is cleaned up.
    ForEachDevice([](CAPTURE_DEVICE_TYPE, uint32_t, Device* device) { device->FinishRecord(); });
    ForEachDevice([](CAPTURE_DEVICE_TYPE, uint32_t, Device* device) { device->StopCleanup(); });
    // Failures while stopping are tolerated.
    if (GetLastErrorCode() != ERROR_CODE__NONE)
        SetLastErrorCode(ERROR_CODE__DEVICE_FAILURE);

    // A start that failed before its medium existed must not write into the previous recording's scene.
    if ((mode == RECORDING_MODE__STORAGE || mode == RECORDING_MODE__BOTH) && m_mediaCreated)
    {
        m_mediaCreated = false;
        // Comes after FinishRecord, when the clock domains' last timestamps cover the finished
        // recording.
        g_Storage.Recording_UpdateMetadata(RecordingDurationMicroseconds());
        Buffer map;
        uint32_t size = 0;
        if (g_Config.GetDeviceMapInfo(map, &size))
            g_Storage.Media_StoreDeviceMapInfo(&map, size);
    }
    g_Telemetry.Stop();
    SetState(IDLE);
    NotifyStatus();
    LogRecordingStatistics();
    Log(LOG_LEVEL_INFO, "Recording stopped");
    return result;
}

// Converts the span between first and last timestamp to microseconds, or gives 0 if the domain has
// no tick rate, no frames or reversed timestamps. At 1,000,000,000 ticks per second, a span of
// 2,500,000,000 ticks gives 2,500,000. Multiplying before dividing keeps the fraction of a second;
// at that rate the product would pass 64 bits after about 5.1 hours.
uint64_t Capture::DomainDurationMicroseconds(const CAPTURE_SHARED_TS& domain)
{
    if (domain.ticksPerSecond == 0 || domain.lastTimestamp == 0 || domain.firstTimestamp == ~uint64_t(0) ||
        domain.lastTimestamp < domain.firstTimestamp)
        return 0;
    // 128 bits: hours at a GHz rate times a million overflow 64.
    const unsigned __int128 microseconds =
        static_cast<unsigned __int128>(domain.lastTimestamp - domain.firstTimestamp) * 1000000u / domain.ticksPerSecond;
    // At a low tick rate even the quotient can exceed 64 bits; it is then capped instead of
    // wrapping to a small value.
    return microseconds > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(microseconds);
}

// The domains run side by side, so the longest one counts, not their sum. Without a usable domain
// the result is 0.
uint64_t Capture::RecordingDurationMicroseconds() const
{
    uint64_t longest = 0;
    for (const CAPTURE_SHARED_TS& domain : m_shared.clockDomains)
        longest = std::max(longest, DomainDurationMicroseconds(domain));
    return longest;
}

// StopRecording calls this after StopCleanup, so the devices' counters have to outlast their
// cleanup.
void Capture::LogRecordingStatistics()
{
    Log(LOG_LEVEL_INFO, "Statistic (Captured / Dropped / Stored / Transmission issues):");
    ForEachDevice([](CAPTURE_DEVICE_TYPE, uint32_t, Device* device) {
        uint32_t freeBuffers = 0;
        uint64_t frames = 0, lost = 0, written = 0, other = 0;
        device->GetTelemetry(&freeBuffers, &frames, &lost, &written, &other);
        Log(LOG_LEVEL_INFO, "%s %u: %lld/%s/%lld/%lld ", device->TypeName(), device->GetGlobalDeviceID(),
            static_cast<long long>(frames), TelemetryLostFramesText(lost).c_str(), static_cast<long long>(written),
            static_cast<long long>(other));
    });
}

// ---- Trigger ----

void Capture::TriggerCallback(bool fromRequest)
{
    StartStopLock lock;
    // The request's reply reports; the other callers notify.
    ActOnTrigger(OS_QueryPerformanceCounter(), !fromRequest);
}

// Called by a camera plugin with the context given at registration. It does not take the
// StartStopLock, so the plugin's thread never waits here for a start or stop in progress.
void Capture::TriggerCallback(void* capture)
{
    auto* self = static_cast<Capture*>(capture);
    if (!self)
        return;
    // Only the first trigger's moment is kept: later ones are ignored anyway.
    uint64_t none = 0;
    // Stores the time only if none is kept yet. Time, count and event are set in this order, so
    // that the thread woken by the event finds both values.
    self->m_triggerTime.compare_exchange_strong(none, OS_QueryPerformanceCounter());
    self->m_triggerRequests.fetch_add(1);
    OS_SetEvent(self->m_triggerEvent);
}

// The caller must hold the StartStopLock, which keeps the state and triggerReceived from changing
// between the test and the update. A second trigger in the same recording is logged and otherwise
// ignored.
void Capture::ActOnTrigger(uint64_t when, bool notify)
{
    if (g_pStatus->GetState() != RECORDING || !m_shared.triggered.load() || m_shared.triggerReceived.load())
    {
        Log(LOG_LEVEL_INFO, "Trigger signal ignored");
        return;
    }
    g_pStatus->SetFlag(NODE_STATUS_FLAG__WAITING_FOR_TRIGGER, false);
    m_shared.triggerReceived = true;

    // The elapsed time counts the part before the trigger that the ring holds.
    const double frequency = static_cast<double>(g_ullRDTCSFreq);
    // Ticks of the ring that lie before the trigger. With a 10 s ring, 3 s post-trigger time and
    // 1000 ticks per second this is 7000. A trigger 20000 ticks after the start keeps 7000 of
    // them, so startCounter moves to 7000 before the trigger; one after 4000 ticks keeps all 4000,
    // and startCounter stays where it was.
    const double pre = std::trunc(static_cast<double>(m_shared.ringSeconds) * frequency) -
                       std::trunc(static_cast<double>(m_shared.postTriggerSeconds) * frequency);
    const uint64_t start = m_shared.startCounter.load();
    // The callbacks are registered before startCounter is taken, so a trigger can be older than
    // the start. It then counts as zero elapsed time instead of wrapping to a huge value.
    const uint64_t elapsed = when > start ? when - start : 0;
    const uint64_t kept = pre < static_cast<double>(elapsed) ? static_cast<uint64_t>(pre) : elapsed;
    m_shared.startCounter = when - kept;

    ForEachDevice([](CAPTURE_DEVICE_TYPE, uint32_t, Device* device) { device->OnTrigger(); });
    if (notify)
        NotifyStatus();
    Log(LOG_LEVEL_INFO, "Trigger signal received");
}

// ---- Trigger thread ----

bool Capture::StartTriggerThread()
{
    // Cleared before the thread exists; a flag left from an earlier stop would end the new thread
    // at once.
    m_triggerStop = false;
    m_triggerEvent = OS_CreateAutoEvent(0);
    if (!m_triggerEvent)
    {
        ReportError(ERROR_CODE__INIT_FAILURE, "Failed to create Trigger event (%d)",
                    static_cast<int>(OS_GetLastError()));
        return false;
    }
    m_triggerThread = OS_CreateThread(Capture_TriggerThreadProc, this);
    // The event stays open on this failure; StopTriggerThread releases it.
    if (!m_triggerThread)
    {
        ReportError(ERROR_CODE__INIT_FAILURE, "Failed to create Trigger thread (%d)",
                    static_cast<int>(OS_GetLastError()));
        return false;
    }
    return true;
}

// Tests each handle on its own, so it also works after a start that got only as far as the event,
// and a second call finds nothing left to release.
void Capture::StopTriggerThread()
{
    // Set before the event: a thread woken first could still read false and go back to an endless
    // wait.
    m_triggerStop = true;
    if (m_triggerEvent)
        OS_SetEvent(m_triggerEvent);
    if (m_triggerThread)
    {
        // The caller must not hold the StartStopLock here, because the thread may be waiting for
        // it and would then never finish. The event is destroyed only afterwards, as the thread
        // waits on it until its end.
        OS_WaitForThreadToFinish(m_triggerThread);
        OS_CloseThreadHandle(m_triggerThread);
        m_triggerThread = nullptr;
    }
    if (m_triggerEvent)
    {
        OS_DestroyEvent(m_triggerEvent);
        m_triggerEvent = nullptr;
    }
}

void* Capture::Capture_TriggerThreadProc(void* capture)
{
    static_cast<Capture*>(capture)->TriggerThreadProc();
    return nullptr;
}

void Capture::TriggerThreadProc()
{
    while (!m_triggerStop)
    {
        if (!OS_WaitForEvent(m_triggerEvent, OS_INFINITE))
            Log(LOG_LEVEL_ERROR, "WaitForSingleObject failed (%d)", static_cast<int>(OS_GetLastError()));
        if (m_triggerStop)
            break;
        // Held for one round only and released before the next wait, so that starts and stops can
        // run in between.
        StartStopLock lock;
        // Several triggers can merge into one wake-up of the auto event, so the counter tells how
        // many there were. After a failed wait it is normally 0 and the round does nothing.
        const uint32_t requests = m_triggerRequests.exchange(0);
        const uint64_t when = m_triggerTime.exchange(0);
        // The time can be missing: a callback between the two exchanges raises the counter for the
        // next round, while its time, or the earlier one it left in place, is taken in this round.
        // The next round then uses the current time.
        for (uint32_t i = 0; i < requests; ++i)
            ActOnTrigger(when ? when : OS_QueryPerformanceCounter(), true);
    }
}
