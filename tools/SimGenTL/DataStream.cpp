/*
 * Simulates one image stream: announced buffers are queued to an input list, filled by a frame
 * thread at the device's frame rate and moved to an output list, from which WaitEvent hands them
 * to the consumer. Each buffer's state says where it is in that cycle and decides which calls are
 * accepted. m_mutex guards the lists, states and counters and is released while pixels are
 * written; m_controlMutex keeps starting and stopping apart. A delivered buffer takes part again
 * only after it has been queued once more.
 */
#include "DataStream.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "InfoAnswer.h"

namespace simgentl
{

namespace
{

// A value that names no buffer of any stream, different for each buffer.
void* GarbageUser(unsigned index)
{
    return reinterpret_cast<void*>(uintptr_t(0xDEAD0000u) + index);
}

uint64_t GarbageTimestamp(uint64_t frame)
{
    // The value depends only on the frame number, so repeated queries of one buffer agree. Adding
    // 1 keeps frame 0 from giving 0, and the product is meant to wrap at 64 bits.
    uint64_t value = (frame + 1) * 0x9E3779B97F4A7C15ull;
    value ^= value >> 29;
    return value;
}

uint64_t MonotonicNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

DataStream::DataStream(std::shared_ptr<RemoteDevice> device, std::string name, FaultCheck faults)
    : m_device(std::move(device)), m_name(std::move(name)), m_faults(std::move(faults))
{}

DataStream::~DataStream()
{
    Close();
}

// The caller holds m_mutex. The handle is only compared with the known addresses and not
// dereferenced before it is found, so a revoked or foreign handle gives null.
DataStream::BUFFER* DataStream::Find(BUFFER_HANDLE buffer)
{
    auto* candidate = static_cast<BUFFER*>(buffer);
    return m_known.count(candidate) ? candidate : nullptr;
}

std::string DataStream::BufferName(BUFFER_HANDLE buffer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const BUFFER* known = Find(buffer);
    return known ? "#" + std::to_string(known->index) : "?";
}

GC_ERROR DataStream::AddBuffer(std::unique_ptr<BUFFER> buffer, BUFFER_HANDLE* handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Revoke does not give an index back, so the "#n" names in BufferName stay distinct. The
    // handle is the address of the BUFFER, which the unique_ptr keeps fixed while the vector
    // grows.
    buffer->index = m_nextIndex++;
    *handle = buffer.get();
    m_known.insert(buffer.get());
    m_buffers.push_back(std::move(buffer));
    return GC_ERR_SUCCESS;
}

GC_ERROR DataStream::Announce(void* base, size_t size, void* user, BUFFER_HANDLE* handle)
{
    if (!base || size == 0 || !handle)
        return GC_ERR_INVALID_PARAMETER;
    auto buffer = std::make_unique<BUFFER>();
    buffer->base = base;
    buffer->size = size;
    buffer->user = user;
    return AddBuffer(std::move(buffer), handle);
}

GC_ERROR DataStream::AllocAndAnnounce(size_t size, void* user, BUFFER_HANDLE* handle)
{
    if (size == 0 || !handle)
        return GC_ERR_INVALID_PARAMETER;
    // posix_memalign refuses alignments below the size of a pointer, so a profile value of 0,
    // which Info reports as not available, is raised to that size.
    size_t alignment = m_device->Profile().alignment;
    if (alignment < sizeof(void*))
        alignment = sizeof(void*);
    // The offset shifts the base off the alignment on purpose: alignment 64 with offset 16 gives a
    // base 16 bytes past a multiple of 64. `allocation` keeps the unshifted address, the one
    // std::free needs.
    const uint64_t offset = m_device->Profile().baseOffset;
    void* memory = nullptr;
    if (posix_memalign(&memory, alignment, size + offset) != 0)
        return GC_ERR_OUT_OF_MEMORY;
    // Bytes that no frame has written yet hold GUARD_BYTE.
    std::memset(memory, GUARD_BYTE, size + offset);
    auto buffer = std::make_unique<BUFFER>();
    buffer->allocation = memory;
    buffer->base = static_cast<uint8_t*>(memory) + offset;
    buffer->size = size;
    buffer->user = user;
    buffer->owned = true;
    return AddBuffer(std::move(buffer), handle);
}

GC_ERROR DataStream::Revoke(BUFFER_HANDLE handle, void** base, void** user)
{
    std::unique_ptr<BUFFER> revoked;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        BUFFER* buffer = Find(handle);
        if (!buffer)
            return GC_ERR_INVALID_HANDLE;
        // The frame thread writes to a buffer in this state without holding the mutex, so it
        // cannot be removed. Buffers in other states can be revoked, even while they are queued or
        // finished.
        if (buffer->state == BufferState::Filling)
            return GC_ERR_BUSY;
        std::erase(m_input, buffer);
        std::erase(m_output, buffer);
        m_known.erase(buffer);
        for (auto it = m_buffers.begin(); it != m_buffers.end(); ++it)
            if (it->get() == buffer)
            {
                // Ownership moves out of the list first, so the record outlives the erase and its
                // pointers can still be reported after the lock is released.
                revoked = std::move(*it);
                m_buffers.erase(it);
                break;
            }
    }
    // Memory that the stream allocated is freed below, so its address is not given out; the caller
    // gets back only a base it announced itself.
    if (base)
        *base = revoked->owned ? nullptr : revoked->base;
    if (user)
        *user = revoked->user;
    if (revoked->owned)
        std::free(revoked->allocation);
    return GC_ERR_SUCCESS;
}

GC_ERROR DataStream::Queue(BUFFER_HANDLE handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    BUFFER* buffer = Find(handle);
    if (!buffer)
        return GC_ERR_INVALID_HANDLE;
    // Only buffers that are in no list are accepted. Queuing the same one twice answers
    // GC_ERR_RESOURCE_IN_USE, which keeps every buffer in at most one list.
    if (buffer->state != BufferState::Announced && buffer->state != BufferState::Delivered)
        return GC_ERR_RESOURCE_IN_USE;
    buffer->state = BufferState::Input;
    m_input.push_back(buffer);
    if (m_waitingForBuffer)
        m_bufferQueued.notify_one();
    return GC_ERR_SUCCESS;
}

GC_ERROR DataStream::Flush(ACQ_QUEUE_TYPE operation)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto toAnnounced = [](std::deque<BUFFER*>& queue) {
        for (BUFFER* buffer : queue)
            buffer->state = BufferState::Announced;
        queue.clear();
    };
    switch (operation)
    {
    case ACQ_QUEUE_INPUT_TO_OUTPUT:
        for (BUFFER* buffer : m_input)
        {
            buffer->state = BufferState::Output;
            // Buffers moved by a flush carry no image, and newData tells the consumer so. They
            // count as fired events like filled ones; a buffer being filled is not part of the
            // move.
            buffer->newData = false;
            m_output.push_back(buffer);
            ++m_event.fired;
        }
        m_input.clear();
        m_changed.notify_all();
        return GC_ERR_SUCCESS;
    case ACQ_QUEUE_OUTPUT_DISCARD: toAnnounced(m_output); return GC_ERR_SUCCESS;
    case ACQ_QUEUE_ALL_TO_INPUT:
    case ACQ_QUEUE_UNQUEUED_TO_INPUT:
        // Finished buffers are first set back to Announced so that the loop below picks them up
        // too; with ACQ_QUEUE_UNQUEUED_TO_INPUT they stay in the output. The loop adds buffers in
        // the order they were announced, including those the consumer holds as Delivered.
        if (operation == ACQ_QUEUE_ALL_TO_INPUT)
            toAnnounced(m_output);
        for (const auto& buffer : m_buffers)
            if (buffer->state == BufferState::Announced || buffer->state == BufferState::Delivered)
            {
                buffer->state = BufferState::Input;
                m_input.push_back(buffer.get());
            }
        if (m_waitingForBuffer && !m_input.empty())
            m_bufferQueued.notify_one();
        return GC_ERR_SUCCESS;
    case ACQ_QUEUE_ALL_DISCARD:
        // A buffer being filled is in neither list, so it survives the discard and reaches the
        // output when its frame is done.
        toAnnounced(m_input);
        toAnnounced(m_output);
        return GC_ERR_SUCCESS;
    default: return GC_ERR_INVALID_PARAMETER;
    }
}

GC_ERROR DataStream::Start(uint64_t framesToAcquire)
{
    std::lock_guard<std::mutex> control(m_controlMutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The flag stays set after the last requested frame, because the thread then waits for the
        // stop. Another Start needs a Stop first.
        if (m_acquiring)
            return GC_ERR_RESOURCE_IN_USE;
        // The setup is taken once per acquisition, and the frame thread works from this copy until
        // the next Start.
        m_setup = m_device->FrameSetup();
        m_acquiring = true;
        m_stop = false;
        m_framesToAcquire = framesToAcquire == 0 ? GENTL_INFINITE : framesToAcquire;
    }
    m_thread = std::thread(&DataStream::FrameThread, this);
    return GC_ERR_SUCCESS;
}

// The caller holds m_controlMutex. Both conditions are notified because the thread may be sleeping
// on either, and the join happens without m_mutex, which the thread needs to wake up. Without a
// thread this only resets the flags.
void DataStream::StopThread()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_bufferQueued.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_acquiring = false;
}

GC_ERROR DataStream::Stop()
{
    std::lock_guard<std::mutex> control(m_controlMutex);
    StopThread();
    return GC_ERR_SUCCESS;
}

void DataStream::FrameThread()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A rate of zero or less falls back to 30 frames per second.
    const double rate = m_setup.frameRate > 0 ? m_setup.frameRate : 30.0;
    const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
    const auto start = std::chrono::steady_clock::now();
    const uint64_t startNs = MonotonicNs();
    // Shared with SkippedWhileWaiting, which Info calls from other threads while this one sleeps.
    m_start = start;
    m_period = period;
    for (uint64_t frame = 0; frame < m_framesToAcquire;)
    {
        const auto due = start + period * frame;
        if (m_changed.wait_until(lock, due, [&] { return m_stop; }))
            break;
        if (m_input.empty())
        {
            // No buffer: sleep until one is queued instead of waking every period, then skip the
            // periods that passed meanwhile; their frames are underruns, as a camera's would be.
            m_waitingForBuffer = true;
            m_waitFrom = frame;
            m_bufferQueued.wait(lock, [&] { return m_stop || !m_input.empty(); });
            // Read before the waiting flag is cleared, since the function answers 0 without it.
            // The lock is held through both additions, so a counter read by Info moves from the
            // live estimate to the stored value without counting a frame twice.
            const uint64_t skipped = SkippedWhileWaiting();
            m_waitingForBuffer = false;
            m_started += skipped;
            m_underruns += skipped;
            if (m_stop)
                break;
            // The loop goes on with the frame that is due now, and its number reflects the gap:
            // waiting from frame 5 with 3 skipped continues at frame 8.
            frame += skipped;
            continue;
        }
        ++m_started;
        BUFFER* buffer = m_input.front();
        m_input.pop_front();
        // This state protects the buffer while the lock is released: Revoke answers GC_ERR_BUSY
        // and Queue refuses it.
        buffer->state = BufferState::Filling;
        const uint64_t capacity = std::min<uint64_t>(buffer->size, m_setup.payload);
        lock.unlock();
        // With filling switched off the buffer still reports the full capacity as filled, though
        // its bytes are left as they were.
        uint64_t filled = capacity;
        if (m_device->Profile().fill)
            filled = FillPattern(m_setup.format, frame * m_device->Profile().frameStep,
                                 static_cast<uint8_t*>(buffer->base), capacity);
        lock.lock();
        buffer->filled = static_cast<size_t>(filled);
        buffer->frameId = frame;
        // The time stamp is the nominal due time, so consecutive frame IDs are exactly one period
        // apart however late the thread ran.
        buffer->timestampNs = startNs + static_cast<uint64_t>(period.count()) * frame;
        buffer->newData = true;
        buffer->state = BufferState::Output;
        m_output.push_back(buffer);
        ++m_event.fired;
        m_changed.notify_all();
        ++frame;
    }
    // Done (stopped, or the requested frames were sent): wait for the stop.
    m_changed.wait(lock, [&] { return m_stop; });
}

uint64_t DataStream::SkippedWhileWaiting() const
{
    // The caller holds m_mutex.
    if (!m_waitingForBuffer)
        return 0;
    // The frame that found no buffer and every later one due by now, except the one due now, which
    // takes the buffer that ends the wait.
    const uint64_t now = static_cast<uint64_t>((std::chrono::steady_clock::now() - m_start) / m_period);
    // With a 40 ms period and a wait from frame 5, at 330 ms `now` is 8 and the result is 3:
    // frames 5, 6 and 7 are lost and 8 takes the buffer. At 210 ms `now` is still 5, but frame 5
    // has already missed its turn, so the result is 1. The limit keeps frames beyond the requested
    // number out: with 7 requested, the first case gives 2.
    return std::min(std::max(now, m_waitFrom + 1), m_framesToAcquire) - m_waitFrom;
}

GC_ERROR DataStream::Info(STREAM_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size)
{
    const SCENARIO_DEVICE& profile = m_device->Profile();
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (command)
    {
    case STREAM_INFO_ID: return AnswerString(m_name, type, buffer, size);
    case STREAM_INFO_NUM_DELIVERED: return AnswerValue<uint64_t>(INFO_DATATYPE_UINT64, m_delivered, type, buffer, size);
    case STREAM_INFO_NUM_UNDERRUN:
        // The frames missed in a wait that is still going on are added, so the count grows even
        // while the frame thread sleeps.
        return AnswerValue<uint64_t>(INFO_DATATYPE_UINT64, m_underruns + SkippedWhileWaiting(), type, buffer, size);
    case STREAM_INFO_NUM_ANNOUNCED:
        return AnswerValue<size_t>(INFO_DATATYPE_SIZET, m_buffers.size(), type, buffer, size);
    case STREAM_INFO_NUM_QUEUED: return AnswerValue<size_t>(INFO_DATATYPE_SIZET, m_input.size(), type, buffer, size);
    case STREAM_INFO_NUM_AWAIT_DELIVERY:
        return AnswerValue<size_t>(INFO_DATATYPE_SIZET, m_output.size(), type, buffer, size);
    case STREAM_INFO_NUM_STARTED:
        return AnswerValue<uint64_t>(INFO_DATATYPE_UINT64, m_started + SkippedWhileWaiting(), type, buffer, size);
    case STREAM_INFO_PAYLOAD_SIZE:
        // The profile decides whether the stream reports no payload size, a fixed one or the
        // device's own. STREAM_INFO_DEFINES_PAYLOADSIZE follows the same setting, so the two
        // answers agree.
        if (profile.payload == PayloadReport::None)
            return GC_ERR_NOT_AVAILABLE;
        return AnswerValue<size_t>(INFO_DATATYPE_SIZET,
                                   profile.payload == PayloadReport::Fixed ? profile.fixedPayload
                                                                           : m_device->PayloadSize(),
                                   type, buffer, size);
    case STREAM_INFO_IS_GRABBING: return AnswerValue<bool8_t>(INFO_DATATYPE_BOOL8, m_acquiring, type, buffer, size);
    case STREAM_INFO_DEFINES_PAYLOADSIZE:
        return AnswerValue<bool8_t>(INFO_DATATYPE_BOOL8, profile.payload != PayloadReport::None, type, buffer, size);
    case STREAM_INFO_TLTYPE: return AnswerString(profile.tlType, type, buffer, size);
    case STREAM_INFO_BUF_ANNOUNCE_MIN:
        if (profile.announceMin == 0)
            return GC_ERR_NOT_AVAILABLE;
        return AnswerValue<size_t>(INFO_DATATYPE_SIZET, profile.announceMin, type, buffer, size);
    case STREAM_INFO_BUF_ALIGNMENT:
        if (profile.alignment == 0)
            return GC_ERR_NOT_AVAILABLE;
        return AnswerValue<size_t>(INFO_DATATYPE_SIZET, profile.alignment, type, buffer, size);
    default: return GC_ERR_NOT_IMPLEMENTED;
    }
}

GC_ERROR DataStream::BufferInfo(BUFFER_HANDLE handle, BUFFER_INFO_CMD command, INFO_DATATYPE* type, void* out,
                                size_t* size)
{
    const SCENARIO_DEVICE& profile = m_device->Profile();
    std::lock_guard<std::mutex> lock(m_mutex);
    const BUFFER* buffer = Find(handle);
    if (!buffer)
        return GC_ERR_INVALID_HANDLE;
    const bool garbageTimes = profile.garbage.count("timestamp") > 0;
    const uint64_t timestampNs = garbageTimes ? GarbageTimestamp(buffer->frameId) : buffer->timestampNs;
    // The product needs 128 bits: 10000 seconds are 1e13 ns, and times a frequency of 125000000
    // that is 1.25e21, beyond 64 bits. Divided by 1e9 it gives 1.25e12 ticks.
    const uint64_t ticks =
        static_cast<uint64_t>(static_cast<unsigned __int128>(timestampNs) * profile.timestampFrequency / 1000000000u);
    switch (command)
    {
    case BUFFER_INFO_BASE: return AnswerValue<void*>(INFO_DATATYPE_PTR, buffer->base, type, out, size);
    case BUFFER_INFO_SIZE: return AnswerValue<size_t>(INFO_DATATYPE_SIZET, buffer->size, type, out, size);
    case BUFFER_INFO_USER_PTR:
        return AnswerValue<void*>(INFO_DATATYPE_PTR,
                                  profile.garbage.count("user") ? GarbageUser(buffer->index) : buffer->user, type, out,
                                  size);
    case BUFFER_INFO_TIMESTAMP: return AnswerValue<uint64_t>(INFO_DATATYPE_UINT64, ticks, type, out, size);
    case BUFFER_INFO_NEW_DATA: return AnswerValue<bool8_t>(INFO_DATATYPE_BOOL8, buffer->newData, type, out, size);
    case BUFFER_INFO_IS_QUEUED:
        return AnswerValue<bool8_t>(INFO_DATATYPE_BOOL8, buffer->state == BufferState::Input, type, out, size);
    case BUFFER_INFO_IS_ACQUIRING:
        return AnswerValue<bool8_t>(INFO_DATATYPE_BOOL8, buffer->state == BufferState::Filling, type, out, size);
    case BUFFER_INFO_IS_INCOMPLETE: return AnswerValue<bool8_t>(INFO_DATATYPE_BOOL8, 0, type, out, size);
    case BUFFER_INFO_TLTYPE: return AnswerString(profile.tlType, type, out, size);
    case BUFFER_INFO_SIZE_FILLED:
        // The garbage value is larger than the buffer: a size of 100 reports 100007 bytes filled.
        return AnswerValue<size_t>(INFO_DATATYPE_SIZET,
                                   profile.garbage.count("filled") ? buffer->size * 1000 + 7 : buffer->filled, type,
                                   out, size);
    // Width, height and pixel format come from the setup of the latest Start and are not stored
    // with each buffer.
    case BUFFER_INFO_WIDTH: return AnswerValue<size_t>(INFO_DATATYPE_SIZET, m_setup.format.width, type, out, size);
    case BUFFER_INFO_HEIGHT: return AnswerValue<size_t>(INFO_DATATYPE_SIZET, m_setup.format.height, type, out, size);
    case BUFFER_INFO_FRAMEID: return AnswerValue<uint64_t>(INFO_DATATYPE_UINT64, buffer->frameId, type, out, size);
    case BUFFER_INFO_PIXELFORMAT:
        return AnswerValue<uint64_t>(INFO_DATATYPE_UINT64, static_cast<uint64_t>(m_setup.pixelFormat), type, out, size);
    case BUFFER_INFO_TIMESTAMP_NS:
        if (!profile.nsTimestamps)
            return GC_ERR_NOT_IMPLEMENTED;
        return AnswerValue<uint64_t>(INFO_DATATYPE_UINT64, timestampNs, type, out, size);
    default: return GC_ERR_NOT_IMPLEMENTED;
    }
}

GC_ERROR DataStream::RegisterEvent(EVENT_HANDLE* event)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A stream has a single event object, so a second registration is refused until the first is
    // removed. The handle points into this stream and is valid no longer than it.
    if (m_event.registered)
        return GC_ERR_RESOURCE_IN_USE;
    m_event.registered = true;
    // A kill left over from an earlier registration must not abort the first wait of this one.
    m_event.killed = false;
    *event = &m_event;
    return GC_ERR_SUCCESS;
}

GC_ERROR DataStream::UnregisterEvent()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_event.registered)
            return GC_ERR_INVALID_ID;
        m_event.registered = false;
    }
    // Wakes waiting calls, which see the registration gone and answer GC_ERR_ABORT.
    m_changed.notify_all();
    return GC_ERR_SUCCESS;
}

bool DataStream::EventRegistered()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_event.registered;
}

GC_ERROR DataStream::WaitEvent(void* out, size_t* size, uint64_t timeoutMs)
{
    if (!out || !size)
        return GC_ERR_INVALID_PARAMETER;
    const unsigned eventSize = m_device->Profile().eventSize;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_event.registered)
        return GC_ERR_INVALID_HANDLE;
    auto ready = [&] { return !m_output.empty() || m_event.killed || !m_event.registered; };
    if (timeoutMs == GENTL_INFINITE)
        m_changed.wait(lock, ready);
    else if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
        return GC_ERR_TIMEOUT;
    // A kill goes before finished buffers, which stay in the output for the next call. Clearing
    // the flag makes one kill end one wait.
    if (m_event.killed || !m_event.registered)
    {
        m_event.killed = false;
        return GC_ERR_ABORT;
    }
    // The needed size is reported and the buffer stays in the output, so the caller can repeat the
    // call with more room.
    if (*size < eventSize)
    {
        *size = eventSize;
        return GC_ERR_BUFFER_TOO_SMALL;
    }
    // The injected fault is asked for before the buffer is taken out, so a failed call loses no
    // frame.
    GC_ERROR fault = GC_ERR_SUCCESS;
    if (Fails("event", &fault))
        return fault;
    BUFFER* buffer = m_output.front();
    m_output.pop_front();
    buffer->state = BufferState::Delivered;
    ++m_delivered;
    const EVENT_NEW_BUFFER_DATA data{buffer, m_device->Profile().garbage.count("user") ? GarbageUser(buffer->index)
                                                                                       : buffer->user};
    std::memcpy(out, &data, eventSize);
    *size = eventSize;
    return GC_ERR_SUCCESS;
}

GC_ERROR DataStream::KillEvent()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_event.registered)
            return GC_ERR_INVALID_HANDLE;
        // The flag stays set when nobody is waiting; the next WaitEvent then aborts at once.
        m_event.killed = true;
    }
    m_changed.notify_all();
    return GC_ERR_SUCCESS;
}

GC_ERROR DataStream::FlushEvent()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_event.registered)
        return GC_ERR_INVALID_HANDLE;
    // The discarded buffers are not queued again by this; they remain Announced until Queue or
    // Flush puts them back into the input. The fired count is not reduced.
    for (BUFFER* buffer : m_output)
        buffer->state = BufferState::Announced;
    m_output.clear();
    return GC_ERR_SUCCESS;
}

GC_ERROR DataStream::EventInfo(EVENT_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_event.registered)
        return GC_ERR_INVALID_HANDLE;
    switch (command)
    {
    case EVENT_EVENT_TYPE: return AnswerValue<int32_t>(INFO_DATATYPE_INT32, EVENT_NEW_BUFFER, type, buffer, size);
    case EVENT_NUM_IN_QUEUE: return AnswerValue<size_t>(INFO_DATATYPE_SIZET, m_output.size(), type, buffer, size);
    case EVENT_NUM_FIRED: return AnswerValue<uint64_t>(INFO_DATATYPE_UINT64, m_event.fired, type, buffer, size);
    case EVENT_SIZE_MAX:
    case EVENT_INFO_DATA_SIZE_MAX:
        return AnswerValue<size_t>(INFO_DATATYPE_SIZET, sizeof(EVENT_NEW_BUFFER_DATA), type, buffer, size);
    default: return GC_ERR_NOT_IMPLEMENTED;
    }
}

void DataStream::Close()
{
    {
        std::lock_guard<std::mutex> control(m_controlMutex);
        // The thread has to be gone before the buffers are, as it may be writing to one of them
        // without the lock.
        StopThread();
    }
    std::vector<std::unique_ptr<BUFFER>> buffers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_event.registered = false;
        m_input.clear();
        m_output.clear();
        m_known.clear();
        // The list is emptied under the lock and the memory freed after it. Calls that come later
        // find no known handle, and a second Close, such as the one from the destructor, has
        // nothing left to free. Memory announced by the caller is left alone.
        buffers.swap(m_buffers);
    }
    m_changed.notify_all();
    for (const auto& buffer : buffers)
        if (buffer->owned)
            std::free(buffer->allocation);
}

}  // namespace simgentl
