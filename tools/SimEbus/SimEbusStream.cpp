// PvStream and PvBuffer of the stand-in.
#include <algorithm>
#include <chrono>

#include "SimEbusDevice.h"
#include "SimEbusParameters.h"

namespace
{

using Code = PvResult::Code;

// A stream's own parameters: time-stamp source selection where the device has time stamps of its own,
// and the count of frames that came back with an image error.
std::string StreamFeatures(bool deviceTimestamps)
{
    std::string text = "category Root\nint ResultImageError value=0 min=0\n";
    // Without device time stamps both TimestampSource features are absent; the change listener
    // then returns early and DeviceTimestampsEffective answers false.
    if (deviceTimestamps)
        text += "enum TimestampSourcePreferred entries=\"Hardware=0,Software=1\" value=Software\n"
                "enum TimestampSourceEffective entries=\"Hardware=0,Software=1\" value=Software\n";
    return text;
}

uint64_t MonotonicNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

PvStreamImpl::PvStreamImpl(std::shared_ptr<simebus::SimDevice> device_) : device(std::move(device_))
{
    std::string error;
    // The table is filled before the listener is attached and before the parameter array is built
    // on its address.
    table.Parse(StreamFeatures(device->Profile().hwTimestamps), &error);
    // The source in effect follows the preferred one.
    table.SetChangeListener([this](const std::vector<size_t>& features) {
        // The listener is told which features changed and acts only when TimestampSourcePreferred
        // is among them. A report about any other feature, TimestampSourceEffective included, ends
        // here, so the SetEnum below does not set off another one.
        const size_t preferred = table.Find("TimestampSourcePreferred");
        if (preferred == FeatureTable::NPOS || std::find(features.begin(), features.end(), preferred) == features.end())
            return;
        const FEATURE feature = table.Snapshot(preferred);
        table.SetEnum("TimestampSourceEffective", feature.entries[feature.entry].name);
    });
    parameters = MakeParameterArray(
        std::make_unique<PvGenArrayImpl>(&table, device->Events(), nullptr, nullptr, std::set<std::string>{}));
}

PvStreamImpl::~PvStreamImpl()
{
    // The thread is joined first because it uses the queues and the table of this object, and
    // destroying a std::thread that is still joinable ends the process. The listener goes last; it
    // captures `this`.
    StopFrames();
    parameters->Impl()->Detach();
    table.SetChangeListener(nullptr);
}

bool PvStreamImpl::DeviceTimestampsEffective()
{
    const size_t effective = table.Find("TimestampSourceEffective");
    if (effective == FeatureTable::NPOS)
        return false;
    const FEATURE feature = table.Snapshot(effective);
    return feature.entries[feature.entry].name == "Hardware";
}

void PvStreamImpl::StartFrames(const simebus::FRAME_SETUP& setup)
{
    // A thread stays joinable until StopFrames joins it, even when it has made its last frame and
    // only idles. A new setup therefore takes effect only after StopFrames.
    if (frames.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Cleared before the thread exists; a flag left over from an earlier StopFrames would end
        // the new thread at its first wait.
        stopFrames = false;
    }
    frames = std::thread(&PvStreamImpl::FrameThread, this, setup);
}

// The flag is set under the mutex so that a thread about to sleep cannot miss it. The join happens
// without the mutex, because the thread has to lock it again to leave its wait. With no thread
// running this only sets the flag.
void PvStreamImpl::StopFrames()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopFrames = true;
    }
    changed.notify_all();
    if (frames.joinable())
        frames.join();
}

void PvStreamImpl::FrameThread(simebus::FRAME_SETUP setup)
{
    // Nanoseconds per frame: a rate of 25 gives 1e9 / 25 = 40000000, which is 40 ms.
    const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / setup.frameRate));
    const auto start = std::chrono::steady_clock::now();
    const uint64_t startNs = MonotonicNs();
    std::unique_lock<std::mutex> lock(mutex);
    for (uint64_t frame = 0;; ++frame)
    {
        // Each due time is counted from the start and not from the previous frame, so delays do
        // not add up: at 40 ms, frame 3 is due 120 ms after the start however late frame 2 was.
        // The wait answers true only for a stop; other notifications of `changed` leave it
        // waiting.
        if (changed.wait_until(lock, start + period * frame, [&] { return stopFrames; }))
            return;
        if (setup.frameCount && frame >= setup.frameCount)
        {
            changed.wait(lock, [&] { return stopFrames; });
            return;
        }
        // Frames count from 0 and block IDs from 1, so dropEvery=3 loses frames 2, 5 and 8, which
        // leaves gaps at block IDs 3, 6 and 9. A dropped frame takes no buffer from the input
        // queue.
        if (input.empty() || (setup.dropEvery && (frame + 1) % setup.dropEvery == 0))
        {
            ++device->framesDropped;
            continue;
        }
        PvBuffer* buffer = input.front();
        input.pop_front();
        // While the pixels are written without the mutex, the buffer is in neither queue.
        // `filling` keeps it in the held count, and its `stream` pointer stays set, so
        // PvBuffer::Detach answers BUSY and cannot take the memory away.
        filling = buffer;
        PvBufferImpl* target = buffer->Impl();
        const uint64_t capacity = std::min<uint64_t>(target->size, setup.payload);
        lock.unlock();
        FillPattern(setup.format, frame, target->data, capacity);
        const bool imageError = setup.imageErrorEvery && (frame + 1) % setup.imageErrorEvery == 0;
        lock.lock();
        // The time stamp is the nominal due time, not the moment of filling: frame 3 at 40 ms gets
        // startNs + 120000000. It is 0 when the setup has device time stamps off.
        target->timestamp = setup.deviceTimestamps ? startNs + static_cast<uint64_t>(period.count()) * frame : 0;
        // As GigE Vision numbers blocks: from 1, counting the frames dropped for want of a buffer.
        target->blockId = frame + 1;
        filling = nullptr;
        output.push_back(FILLED{buffer, imageError ? uint32_t(Code::IMAGE_ERROR) : uint32_t(Code::OK)});
        ++sent;
        if (imageError)
            ++imageErrors;
        // The count is copied while the mutex is held, since the table is updated after it has
        // been released.
        const uint64_t errors = imageErrors;
        changed.notify_all();
        if (imageError)
        {
            lock.unlock();
            table.SetInt("ResultImageError", static_cast<int64_t>(errors));
            lock.lock();
        }
    }
}

// The caller holds the mutex. Finished buffers count until they are retrieved: two waiting, one
// finished and one being filled make 4.
uint32_t PvStreamImpl::HeldLocked() const
{
    return static_cast<uint32_t>(input.size() + output.size() + (filling ? 1 : 0));
}

// The caller holds the mutex. The buffers are not deleted, as they belong to whoever created them;
// clearing `stream` lets them be detached or queued again.
void PvStreamImpl::ForgetBuffersLocked()
{
    for (PvBuffer* buffer : input)
        buffer->Impl()->stream = nullptr;
    for (const FILLED& filled : output)
        filled.buffer->Impl()->stream = nullptr;
    input.clear();
    output.clear();
}

// ---- PvStream ----

PvStream* PvStream::CreateAndOpen(const PvDeviceInfo* info, PvResult* result)
{
    PvResult ignored;
    result = result ? result : &ignored;
    if (!info || !info->Impl() || !info->Impl()->device)
    {
        *result = Code::INVALID_PARAMETER;
        return nullptr;
    }
    // The unique_ptr frees the implementation when the device refuses the stream. After release()
    // the PvStream owns it and deletes it in its destructor.
    auto impl = std::make_unique<PvStreamImpl>(info->Impl()->device);
    *result = impl->device->OpenStream(impl.get());
    if (result->IsFailure())
        return nullptr;
    if (impl->device->Profile().gev)
        return new PvStreamGEV(impl.release());
    return new PvStream(impl.release());
}

void PvStream::Free(PvStream* stream)
{
    delete stream;
}

PvStream::~PvStream()
{
    Close();
    delete m_impl;
}

PvResult PvStream::Close()
{
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        if (!m_impl->open)
            return Code::NOT_CONNECTED;
    }
    // Called without the mutex: StopFrames locks it and joins a thread that needs it, so stopping
    // the frames from inside CloseStream would otherwise deadlock.
    m_impl->device->CloseStream(m_impl);
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        // Undelivered buffers are let go without passing through RetrieveBuffer. A call waiting
        // there wakes up, finds the output empty and answers NOT_CONNECTED, because it tests
        // `open` before the abort count.
        m_impl->open = false;
        m_impl->ForgetBuffersLocked();
        ++m_impl->aborts;
    }
    m_impl->changed.notify_all();
    return Code::OK;
}

PvGenParameterArray* PvStream::GetParameters()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->open ? m_impl->parameters.get() : nullptr;
}

uint32_t PvStream::GetQueuedBufferMaximum() const
{
    return m_impl->device->Profile().queueMax;
}

uint32_t PvStream::GetQueuedBufferCount() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->HeldLocked();
}

PvResult PvStream::QueueBuffer(PvBuffer* buffer)
{
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        if (!m_impl->open)
            return Code::NOT_CONNECTED;
        if (!buffer || !buffer->Impl()->data)
            return Code::INVALID_PARAMETER;
        // A buffer can be held by one stream at a time and is released by retrieving it. With
        // queueMax 4, four held buffers make the fifth call BUSY even if all four are already
        // filled.
        if (buffer->Impl()->stream || m_impl->HeldLocked() >= m_impl->device->Profile().queueMax)
            return Code::BUSY;
        // The injected fault is asked for last, so a call refused for another reason does not use
        // it up.
        if (m_impl->device->Fails("queue"))
            return Code::GENERIC_ERROR;
        buffer->Impl()->stream = m_impl;
        m_impl->input.push_back(buffer);
    }
    m_impl->changed.notify_all();
    return Code::OK;
}

PvResult PvStream::RetrieveBuffer(PvBuffer** buffer, PvResult* operationResult, uint32_t timeoutMs)
{
    ++m_impl->device->retrieveCalls;
    if (!buffer)
        return Code::INVALID_PARAMETER;
    *buffer = nullptr;
    if (m_impl->device->Fails("retrieve"))
        return Code::GENERIC_ERROR;
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    // The abort count is remembered at entry, so only an abort or close that happens during this
    // wait ends it; earlier ones do not.
    const uint64_t aborts = m_impl->aborts;
    auto ready = [&] { return !m_impl->output.empty() || m_impl->aborts != aborts || !m_impl->open; };
    if (timeoutMs == 0xFFFFFFFFu)
        m_impl->changed.wait(lock, ready);
    else
        m_impl->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    // Buffers come before every other outcome. After AbortQueuedBuffers a waiting call thus
    // receives an aborted buffer with OK as its return value and ABORTED in operationResult; the
    // ABORTED return below is left for a call that finds the output empty.
    if (!m_impl->output.empty())
    {
        const PvStreamImpl::FILLED filled = m_impl->output.front();
        m_impl->output.pop_front();
        filled.buffer->Impl()->stream = nullptr;
        *buffer = filled.buffer;
        if (operationResult)
            *operationResult = filled.result;
        return Code::OK;
    }
    if (!m_impl->open)
        return Code::NOT_CONNECTED;
    if (m_impl->aborts != aborts)
    {
        if (operationResult)
            *operationResult = Code::ABORTED;
        return Code::ABORTED;
    }
    return Code::TIMEOUT;
}

PvResult PvStream::AbortQueuedBuffers()
{
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        if (!m_impl->open)
            return Code::NOT_CONNECTED;
        // Waiting buffers go behind the finished ones in their queue order and still have to be
        // retrieved before they can be queued again. A buffer being filled is not touched and
        // arrives later with its normal result.
        for (PvBuffer* buffer : m_impl->input)
            m_impl->output.push_back(PvStreamImpl::FILLED{buffer, Code::ABORTED});
        m_impl->input.clear();
        ++m_impl->aborts;
    }
    m_impl->changed.notify_all();
    return Code::OK;
}

PvString PvStreamGEV::GetLocalIPAddress() const
{
    return PvString(m_impl->device->HostIp());
}

uint16_t PvStreamGEV::GetLocalPort() const
{
    return m_impl->device->LocalPort();
}

// ---- PvBuffer ----

PvBuffer::PvBuffer(PvPayloadType) : m_impl(new PvBufferImpl) {}

PvBuffer::~PvBuffer()
{
    // A buffer deleted while a stream holds it leaves that stream's queues.
    if (PvStreamImpl* stream = m_impl->stream)
    {
        std::lock_guard<std::mutex> lock(stream->mutex);
        std::erase(stream->input, this);
        std::erase_if(stream->output, [&](const PvStreamImpl::FILLED& filled) { return filled.buffer == this; });
    }
    delete m_impl;
}

PvResult PvBuffer::Attach(void* data, uint32_t size)
{
    // Memory can be attached only to an empty buffer; replacing it takes a Detach first.
    if (m_impl->stream || m_impl->data)
        return Code::BUSY;
    if (!data || size == 0)
        return Code::INVALID_PARAMETER;
    m_impl->data = static_cast<uint8_t*>(data);
    m_impl->size = size;
    return Code::OK;
}

PvResult PvBuffer::Detach()
{
    // The frame thread writes to the attached memory without holding the mutex, so it must stay
    // attached until the buffer has been retrieved.
    if (m_impl->stream)
        return Code::BUSY;
    if (!m_impl->data)
        return Code::NOT_FOUND;
    m_impl->data = nullptr;
    m_impl->size = 0;
    return Code::OK;
}

void PvBuffer::SetID(uint64_t id)
{
    // The ID is the caller's own mark: the frame thread sets the time stamp and the block ID but
    // leaves this value alone.
    m_impl->id = id;
}

uint64_t PvBuffer::GetID() const
{
    return m_impl->id;
}

uint64_t PvBuffer::GetTimestamp() const
{
    return m_impl->timestamp;
}

uint64_t PvBuffer::GetBlockID() const
{
    return m_impl->blockId;
}
