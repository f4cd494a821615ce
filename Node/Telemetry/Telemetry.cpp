/*
 * Collects timing values per device and turns them, with machine load and device counters, into
 * telemetry packets. Capture-side calls write into a flat slot table; the timer thread started by
 * Init wakes on m_timer, measures the load and calls Update, which takes one of two preallocated
 * buffers from m_freeList, fills it for the node's state and hands it to Queue. The buffer returns
 * through _StreamBufferRelease and cannot be used again until then. Init must succeed before Start
 * or Stop has an effect, and DeInit waits for the buffers, so whoever receives a packet has to
 * release it.
 */
#include "Node/Telemetry/Telemetry.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Notify.h"

Telemetry g_Telemetry;

namespace
{

constexpr float NotANumber = std::numeric_limits<float>::quiet_NaN();
// The final packet's system block, and the smallest payload block.
constexpr uint32_t MinimumPayload = 24;
// A timer that fires once to wake the thread at DeInit.
constexpr uint64_t WakeMilliseconds = 1;

void* TelemetryTimerProc(void* telemetry)
{
    static_cast<Telemetry*>(telemetry)->TimerProc();
    return nullptr;
}

// Capped at 64, so local indexes below the result fit the slot table, and Init and FillAcquisition
// count devices the same way.
uint32_t LocalDeviceCount(uint32_t type)
{
    const uint32_t count = g_Config.GetDeviceCount(type, 0);
    return count < Telemetry::DevicesPerType ? count : Telemetry::DevicesPerType;
}

}  // namespace

Telemetry::Telemetry() : m_timing(SlotCount), m_freeList("Telemetry", this)
{
    OS_InitializeGuardedCodeSection(&m_lock);
    ResetValues();
}

Telemetry::~Telemetry()
{
    DeInit();
    OS_DeleteGuardedCodeSection(&m_lock);
}

// Flattens the three positions into one index: type 1, local index 2, timing 3 gives 320 + 10 + 3
// = 333. Anything out of range gives SlotCount (640), one past the last slot, which callers can
// test for.
uint32_t Telemetry::SlotIndex(uint32_t type, uint32_t localIndex, uint32_t timing)
{
    if (type > CAPTURE_DEVICE_TYPE__SENSOR || localIndex >= DevicesPerType || timing >= SlotsPerDevice)
        return SlotCount;
    return type * SlotsPerType + localIndex * SlotsPerDevice + timing;
}

void Telemetry::ResetValues()
{
    m_timing.Reset();
    for (uint32_t slot = 0; slot < SlotCount; ++slot)
    {
        m_values[slot].store(NotANumber, std::memory_order_relaxed);
        m_set[slot].store(0, std::memory_order_relaxed);
    }
}

bool Telemetry::Init()
{
    if (m_initialised.load())
        return true;
    const uint64_t devices =
        uint64_t(LocalDeviceCount(CAPTURE_DEVICE_TYPE__CAMERA)) + LocalDeviceCount(CAPTURE_DEVICE_TYPE__SENSOR);
    const uint64_t size = TelemetryAcquisitionSize(devices);
    // With no devices the acquisition size could be smaller than the processing block, so the
    // minimum keeps room for it.
    m_payloadSize = static_cast<uint32_t>(size > MinimumPayload ? size : MinimumPayload);
    for (uint32_t k = 0; k < PacketBufferCount; ++k)
    {
        FRAME_DESC& buffer = m_buffers[k];
        buffer.Reset();
        m_payloads[k] = std::make_unique<uint8_t[]>(m_payloadSize);
        buffer.data = m_payloads[k].get();
        buffer.frameSize = buffer.paddedFrameSize = m_payloadSize;
        m_freeList.PushBack(&buffer);
    }

    // Cleared for an Init that follows a DeInit, or the new thread would leave its loop at once.
    m_stop = false;
    // The timer has to exist before the thread, which waits on it straight away.
    m_timer = OS_CreateTimer();
    if (!m_timer)
    {
        ReportError(ERROR_CODE__INIT_FAILURE, "Failed to create telemetry timer (%d)",
                    static_cast<int>(OS_GetLastError()));
        FreeBuffers();
        return false;
    }
    m_thread = OS_CreateThread(TelemetryTimerProc, this);
    if (!m_thread)
    {
        ReportError(ERROR_CODE__INIT_FAILURE, "Failed to create telemetry thread (%d)",
                    static_cast<int>(OS_GetLastError()));
        OS_DeleteTimer(m_timer);
        m_timer = nullptr;
        FreeBuffers();
        return false;
    }
    m_initialised = true;
    return true;
}

void Telemetry::DeInit()
{
    if (m_timer)
    {
        OS_EnterGuardedCodeSection(&m_lock);
        OS_CancelTimer(m_timer);
        m_running = false;
        OS_LeaveGuardedCodeSection(&m_lock);
        // The stop flag is set before the timer is made due, so the woken thread sees it and
        // leaves. In the reverse order the thread could miss it and go back to waiting on a timer
        // that does not fire again.
        m_stop = true;
        OS_SetTimerDue(m_timer, WakeMilliseconds);
        if (m_thread)
        {
            OS_WaitForThreadToFinish(m_thread);
            OS_CloseThreadHandle(m_thread);
            m_thread = nullptr;
        }
        OS_DeleteTimer(m_timer);
        m_timer = nullptr;
    }
    // False after a failed Init, which has freed its own buffers; with the free list empty, the
    // wait below would never end.
    if (m_initialised.load())
    {
        // Buffers still queued for the data stream come back through the release callback.
        while (m_freeList.Count() < static_cast<int32_t>(PacketBufferCount))
            OS_Yield();
        FreeBuffers();
        m_initialised = false;
    }
}

void Telemetry::FreeBuffers()
{
    m_freeList.clear();
    for (uint32_t k = 0; k < PacketBufferCount; ++k)
    {
        m_buffers[k].Reset();
        m_payloads[k].reset();
    }
}

bool Telemetry::Start()
{
    if (!m_initialised.load())
        return false;
    // Reset before the timer is armed, so the first packet carries no value from an earlier run.
    ResetValues();
    OS_EnterGuardedCodeSection(&m_lock);
    const bool armed = OS_SetTimerPeriod(m_timer, PeriodMilliseconds) != 0;
    m_running = armed;
    OS_LeaveGuardedCodeSection(&m_lock);
    if (!armed)
    {
        ReportError(ERROR_CODE__INIT_FAILURE, "Failed to create telemetry timer");
        return false;
    }
    return true;
}

void Telemetry::Stop()
{
    if (!m_initialised.load())
        return;
    // Cancelling, clearing m_running and sending the last packet happen under one lock, so a
    // concurrent TimedUpdate sends either before this packet or not at all.
    OS_EnterGuardedCodeSection(&m_lock);
    OS_CancelTimer(m_timer);
    m_running = false;
    ResetValues();
    Update(true, nullptr);
    OS_LeaveGuardedCodeSection(&m_lock);
}

void Telemetry::ResetTimings()
{
    ResetValues();
}

void Telemetry::TimedUpdate()
{
    OS_EnterGuardedCodeSection(&m_lock);
    if (m_running.load())
        Update(true, nullptr);
    OS_LeaveGuardedCodeSection(&m_lock);
}

void Telemetry::BeginTiming(uint32_t type, uint32_t localIndex, uint32_t timing)
{
    m_timing.Start(SlotIndex(type, localIndex, timing));
}

void Telemetry::EndTiming(uint32_t type, uint32_t localIndex, uint32_t timing, uint32_t samples)
{
    m_timing.StopAndAccumulate(SlotIndex(type, localIndex, timing), samples);
}

// Writes the value directly, past the accumulator; the mark then keeps FillAcquisition from
// replacing it with a measurement.
void Telemetry::SetTiming(uint32_t type, uint32_t localIndex, uint32_t timing, float value)
{
    const uint32_t slot = SlotIndex(type, localIndex, timing);
    if (slot >= SlotCount)
        return;
    m_values[slot].store(value, std::memory_order_relaxed);
    m_set[slot].store(1, std::memory_order_relaxed);
}

float Telemetry::GetTiming(uint32_t type, uint32_t localIndex, uint32_t timing)
{
    const uint32_t slot = SlotIndex(type, localIndex, timing);
    return slot < SlotCount ? m_values[slot].load(std::memory_order_relaxed) : NotANumber;
}

void Telemetry::TimerProc()
{
    while (!m_stop.load())
    {
        OS_WaitForTimer(m_timer);
        // Checked again after the wait, since DeInit wakes the thread just to end it and no packet
        // should follow.
        if (m_stop.load())
            break;
        TELEMETRY_DATA__SYSTEM system{};
        UpdateSystemStats(&system);
        Update(false, &system);
    }
}

void Telemetry::UpdateSystemStats(TELEMETRY_DATA__SYSTEM* system)
{
    if (FILE* file = std::fopen(m_procStatPath.c_str(), "r"))
    {
        // The aggregate line: a leading word of up to 5 characters, then the counters.
        char word[6] = {};
        uint64_t numbers[16];
        uint32_t count = 0;
        if (std::fscanf(file, "%5s", word) == 1)
        {
            unsigned long long number = 0;
            // Reading stops at the first word that is no number, such as the label of the next
            // line, or after 16 counters.
            while (count < 16 && std::fscanf(file, "%llu", &number) == 1)
                numbers[count++] = number;
        }
        std::fclose(file);
        if (count >= 4)
        {
            uint64_t total = 0;
            for (uint32_t i = 0; i < count; ++i)
                total += numbers[i];
            const uint64_t idle = numbers[3];
            // Busy share since the previous reading: idle from 800 to 850 and total from 1000 to
            // 1100 gives 1 - 50/100 = 0.5. Subtracting as doubles avoids unsigned wrap-around if a
            // counter goes backwards, and the clamp keeps the result within 0 to 1. Two equal
            // readings give 0/0, a NaN, which is reported as full load.
            const double busy = 1.0 - (static_cast<double>(idle) - static_cast<double>(m_previousIdle)) /
                                          (static_cast<double>(total) - static_cast<double>(m_previousTotal));
            system->processorLoad = std::isnan(busy) ? 1.0f
                                                     : static_cast<float>(busy < 0.0   ? 0.0
                                                                          : busy > 1.0 ? 1.0
                                                                                       : busy);
            m_previousIdle = idle;
            m_previousTotal = total;
        }
    }
    unsigned long total = 0, freeBytes = 0;
    OS_GetPhysicalMemoryInfo(&total, &freeBytes);
    // A quarter free gives 0.75; a total of 0 gives 0 instead of a division by zero.
    system->memoryLoad =
        total ? static_cast<float>(1.0 - static_cast<double>(freeBytes) / static_cast<double>(total)) : 0.0f;
}

void Telemetry::Update(bool final, const TELEMETRY_DATA__SYSTEM* system)
{
    FRAME_DESC* buffer = m_freeList.PopFront();
    if (!buffer)
        return;  // both still queued: this second is skipped

    TELEMETRY_DATA__SYSTEM block{};
    if (system)
        block = *system;
    if (final)
        block = TELEMETRY_DATA__SYSTEM{NotANumber, NotANumber, {NotANumber, NotANumber}};

    uint8_t* payload = buffer->data;
    // Cleared because a reused buffer still holds its last packet; the upload packet is sent as
    // these zeros.
    std::memset(payload, 0, m_payloadSize);
    // The buffer now belongs to this call, and each branch passes it on: to Queue or, for a state
    // that sends nothing, back to the free list. A buffer dropped here would leave DeInit waiting
    // forever.
    switch (g_pStatus ? g_pStatus->GetState() : OFFLINE)
    {
    case PREVIEW:
    case RECORDING: Queue(buffer, TELEMETRY_KIND__ACQUISITION, FillAcquisition(payload, final, block)); return;
    case UPLOAD: Queue(buffer, TELEMETRY_KIND__UPLOAD, TELEMETRY_UPLOAD_SIZE); return;
    case PROCESS:
        std::memcpy(payload, &block, sizeof(block));
        Queue(buffer, TELEMETRY_KIND__PROCESSING, TELEMETRY_PROCESSING_SIZE);
        return;
    default: m_freeList.PushBack(buffer); return;
    }
}

uint32_t Telemetry::FillAcquisition(uint8_t* payload, bool final, const TELEMETRY_DATA__SYSTEM& system)
{
    TELEMETRY_DATA__ACQUISITION head{system, 0};
    // The buffers were sized at Init, so the record count is bounded by what fits, even if the
    // configuration has grown since.
    const uint64_t room = (m_payloadSize - sizeof(head)) / sizeof(TELEMETRY_DATA__DEVICE);
    const bool clockActive = g_pStatus && g_pStatus->GetFlag(NODE_STATUS_FLAG__CLOCK_ACTIVE);
    uint8_t* at = payload + sizeof(head);
    for (const uint32_t type : {uint32_t(CAPTURE_DEVICE_TYPE__CAMERA), uint32_t(CAPTURE_DEVICE_TYPE__SENSOR)})
    {
        const uint32_t devices = LocalDeviceCount(type);
        for (uint32_t local = 0; local < devices && head.deviceCount < room; ++local)
        {
            TELEMETRY_DATA__DEVICE entry{};
            entry.deviceType = type;
            entry.globalDeviceID = g_Config.GetGlobalDeviceID(type, local);
            for (uint32_t timing = 0; timing < SlotsPerDevice; ++timing)
            {
                const uint32_t slot = SlotIndex(type, local, timing);
                // A value from SetTiming stays as it is. Otherwise the accumulator is drained into
                // the slot, divided by 1000: 2500 microseconds become 2.5, and no samples become
                // NaN. With the clock inactive the last stored value is repeated and the
                // accumulator is not read.
                if (clockActive && !m_set[slot].load(std::memory_order_relaxed))
                {
                    uint64_t samples = 0;
                    const float microseconds = m_timing.QueryAndReset(slot, &samples);
                    m_values[slot].store(samples ? microseconds / 1000.0f : NotANumber, std::memory_order_relaxed);
                }
                entry.timings[timing] = m_values[slot].load(std::memory_order_relaxed);
            }
            uint64_t written = 0;
            // Loaded once, so the pointer tested is the pointer called even if SetDeviceSource
            // changes it meanwhile.
            if (const DEVICE_SOURCE source = m_deviceSource.load())
            {
                // The source writes aligned copies, which go into the packed record after it.
                uint32_t freeBuffers = 0;
                uint64_t frames = 0, lostFrames = 0, otherLosses = 0;
                source(static_cast<CAPTURE_DEVICE_TYPE>(type), local, &freeBuffers, &frames, &lostFrames, &written,
                       &otherLosses);
                entry.freeBuffers = freeBuffers;
                entry.frames = frames;
                entry.lostFrames = lostFrames;
                entry.otherLosses = otherLosses;
            }
            if (final)
                entry.freeBuffers = TELEMETRY_FINAL_FREE_BUFFERS;
            std::memcpy(at, &entry, sizeof(entry));
            at += sizeof(entry);
            ++head.deviceCount;
        }
    }
    // The head goes in last because its device count is known only now.
    std::memcpy(payload, &head, sizeof(head));
    return static_cast<uint32_t>(TelemetryAcquisitionSize(head.deviceCount));
}

// The packet points to the payload buffer and names the callback that returns it. The descriptor
// itself lives on this call's stack, so a receiver must not keep its address after returning.
void Telemetry::Queue(FRAME_DESC* buffer, uint32_t kind, uint32_t size)
{
    NETWORK_STREAM_PACKET_DESC packet{};
    packet.type = STREAM_PACKET__TELEMETRY;
    packet.headerLength = sizeof(STREAM_TELEMETRY_HEADER);
    const STREAM_TELEMETRY_HEADER header{kind};
    std::memcpy(packet.header, &header, sizeof(header));
    packet.dataLength = size;
    packet.frame = buffer;
    packet.callback = &Telemetry::_StreamBufferRelease;
    packet.context = this;
    if (m_sink)
        m_sink(m_sinkContext, &packet);
    else
        NotifyStream(&packet);
}

void Telemetry::_StreamBufferRelease(void* telemetry, FRAME_DESC* frame)
{
    static_cast<Telemetry*>(telemetry)->StreamBufferRelease(frame);
}

void Telemetry::StreamBufferRelease(FRAME_DESC* frame)
{
    if (frame)
        m_freeList.PushBack(frame);
}

void Telemetry::SetDeviceSource(DEVICE_SOURCE source)
{
    m_deviceSource.store(source);
}

void Telemetry::SetPacketSink(PACKET_SINK sink, void* context)
{
    m_sink = sink;
    m_sinkContext = context;
}

void Telemetry::SetProcStatPath(const std::string& path)
{
    m_procStatPath = path;
}
