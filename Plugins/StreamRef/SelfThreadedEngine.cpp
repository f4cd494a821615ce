/*
 * Runs one thread that takes frame descriptors from a ring, hands each to a handler and moves
 * output descriptors between a fixed pool, the handler and the consumer. Start builds the ring and
 * the pool before the thread; Submit fills the ring, ThreadProc empties it, and the handler calls
 * back for outputs. A delivered output counts in m_lent until ReleaseOutput puts it on the free
 * list, where AcquireOutput finds it. Stop joins the thread before it empties the ring and frees
 * the pool.
 */
#include "SelfThreadedEngine.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "StreamRefLog.h"

namespace
{
constexpr size_t OUTPUT_ALIGNMENT = 32;
constexpr unsigned MAX_QUEUE_CAPACITY = 1024;
// Deliver swaps entries 1 and 2 of a full group, so the group must have three.
constexpr size_t FAKE_B_GROUP = 3;
}  // namespace

// A joinable std::thread must not be destroyed, or the program terminates.
SelfThreadedEngine::~SelfThreadedEngine()
{
    Stop();
}

bool SelfThreadedEngine::Start(const MT_STREAM_CONFIGURATION& configuration, unsigned outputCount, size_t outputBytes,
                               bool fakeBFrames, Handler* handler, std::string* error)
{
    if (m_thread.joinable() || !configuration.OutputDelivery || outputCount == 0)
    {
        *error = "invalid self-threaded configuration";
        return false;
    }
    m_inputRelease = configuration.InputRelease;
    m_inputReleaseContext = configuration.InputReleaseContext;
    m_outputDelivery = configuration.OutputDelivery;
    m_outputDeliveryContext = configuration.OutputDeliveryContext;
    m_neverWait = (configuration.Flags & MT_STREAM_NEVER_WAIT) != 0;
    m_fakeBFrames = fakeBFrames;
    m_handler = handler;

    // Rounding each output up to 32 bytes keeps every one aligned and gives aligned_alloc a
    // multiple of its alignment: 100 bytes take 128.
    const size_t stride = (outputBytes + OUTPUT_ALIGNMENT - 1) / OUTPUT_ALIGNMENT * OUTPUT_ALIGNMENT;
    try
    {
        // One slot more than asked, so the end-of-stream mark always finds room eventually.
        const unsigned capacity = std::clamp(configuration.QueueDepth, 1u, MAX_QUEUE_CAPACITY) + 1;
        m_queue.assign(capacity, nullptr);
        m_free.clear();
        m_free.reserve(outputCount);
        m_held.clear();
        m_held.reserve(FAKE_B_GROUP);
        m_outputs.reset(new FRAME_DESC[outputCount]);
    }
    catch (...)
    {
        *error = "out of memory";
        return false;
    }
    m_buffer = static_cast<uint8_t*>(std::aligned_alloc(OUTPUT_ALIGNMENT, stride * outputCount));
    if (!m_buffer)
    {
        m_outputs.reset();
        *error = "out of memory for the output buffers";
        return false;
    }
    for (unsigned i = 0; i < outputCount; ++i)
    {
        m_outputs[i].data = m_buffer + stride * i;
        m_outputs[i].pluginHandle1 = i;
        m_free.push_back(&m_outputs[i]);
    }
    m_outputCount = outputCount;
    m_queueHead = m_queueCount = 0;
    m_lent = 0;
    m_busy = false;
    m_stop = false;
    try
    {
        // The thread starts last, since ThreadProc reads the ring, the flags and the handler
        // without further set-up.
        m_thread = std::thread(&SelfThreadedEngine::ThreadProc, this);
    }
    catch (...)
    {
        FreePool();
        *error = "the stream thread could not be started";
        return false;
    }
    return true;
}

void SelfThreadedEngine::Stop()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock, so that a thread between its check and its wait cannot miss the
        // wake-up.
        m_stop = true;
    }
    m_inputReady.notify_all();
    m_queueRoom.notify_all();
    m_outputFree.notify_all();
    m_thread.join();
    // Inputs that were never handled go back to the node all the same.
    while (m_queueCount > 0)
    {
        FRAME_DESC* input = m_queue[m_queueHead];
        m_queueHead = (m_queueHead + 1) % m_queue.size();
        --m_queueCount;
        if (input)
            ReleaseInput(input);
    }
    m_held.clear();
    unsigned lent;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        lent = m_lent;
    }
    if (lent != 0)
    {
        StreamLog(LOG_LEVEL_ERROR,
                  "Camera stream: %u outputs not given back at the end of the stream; their buffers are kept", lent);
        // With both pointers let go, FreePool has nothing to free. It still zeroes m_outputCount,
        // so ReleaseOutput refuses a late output without reading it.
        m_outputs.release();
        m_buffer = nullptr;
    }
    FreePool();
}

void SelfThreadedEngine::FreePool()
{
    m_outputs.reset();
    std::free(m_buffer);
    m_buffer = nullptr;
    m_free.clear();
    m_outputCount = 0;
}

// False means that the input was not queued and the engine keeps no pointer to it. With a
// QueueDepth of 4 the ring has 5 slots: frames stop at 4, and only the mark may take the fifth.
bool SelfThreadedEngine::Submit(FRAME_DESC* input)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const bool endOfStream = input->data == nullptr;
    // The last slot is kept for the end-of-stream mark.
    const size_t frameCapacity = m_queue.size() - 1;
    for (;;)
    {
        if (m_stop || !m_thread.joinable())
            return false;
        if (m_queueCount < (endOfStream ? m_queue.size() : frameCapacity))
            break;
        if (m_neverWait && !endOfStream)
            return false;
        m_queueRoom.wait(lock);
    }
    // The end-of-stream mark is queued as null: the caller's descriptor may be gone by the time the
    // engine reaches it.
    m_queue[(m_queueHead + m_queueCount) % m_queue.size()] = endOfStream ? nullptr : input;
    ++m_queueCount;
    lock.unlock();
    m_inputReady.notify_one();
    return true;
}

void SelfThreadedEngine::WaitForIdle()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return m_stop || (m_queueCount == 0 && !m_busy && m_lent == 0); });
}

void SelfThreadedEngine::ReleaseOutput(FRAME_DESC* output)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool ours = m_outputCount != 0 && output >= &m_outputs[0] && output < &m_outputs[0] + m_outputCount;
        if (!ours || m_lent == 0)
        {
            StreamLog(LOG_LEVEL_ERROR, "Camera stream: released output is not one of the stream's lent outputs");
            return;
        }
        --m_lent;
        m_free.push_back(output);
    }
    m_outputFree.notify_one();
    m_idle.notify_all();
}

FRAME_DESC* SelfThreadedEngine::AcquireOutput()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_outputFree.wait(lock, [this] { return m_stop || !m_free.empty(); });
    if (m_stop)
        return nullptr;
    FRAME_DESC* output = m_free.back();
    m_free.pop_back();
    return output;
}

void SelfThreadedEngine::DeliverNow(FRAME_DESC* output)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted before the callback: the consumer may give the output back before the callback
        // returns, and ReleaseOutput refuses when m_lent is 0.
        ++m_lent;
    }
    m_outputDelivery(m_outputDeliveryContext, output);
}

void SelfThreadedEngine::Deliver(FRAME_DESC* output)
{
    if (!m_fakeBFrames)
    {
        DeliverNow(output);
        return;
    }
    // A held output is neither free nor lent: WaitForIdle does not wait for it, and the pool needs
    // at least three outputs to fill a group.
    m_held.push_back(output);
    if (m_held.size() < FAKE_B_GROUP)
        return;
    // Only the timestamps move: pictures stamped 0, 33, 66 leave in the same order as 0, 66, 33.
    std::swap(m_held[1]->timestamp, m_held[2]->timestamp);
    DeliverHeld();
}

void SelfThreadedEngine::DeliverHeld()
{
    for (FRAME_DESC* output : m_held)
        DeliverNow(output);
    m_held.clear();
}

void SelfThreadedEngine::ReleaseInput(FRAME_DESC* input)
{
    if (m_inputRelease)
        m_inputRelease(m_inputReleaseContext, input);
}

void SelfThreadedEngine::ThreadProc()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        m_inputReady.wait(lock, [this] { return m_stop || m_queueCount > 0; });
        // Stop wins over queued inputs; Stop() gives those back after the join.
        if (m_stop)
            break;
        FRAME_DESC* input = m_queue[m_queueHead];
        m_queueHead = (m_queueHead + 1) % m_queue.size();
        --m_queueCount;
        // Set in the same locked section as the removal, so WaitForIdle cannot see an empty queue
        // while an input is on its way to the handler.
        m_busy = true;
        // AcquireOutput and DeliverNow lock m_mutex themselves, so the handler must run without
        // it.
        lock.unlock();
        m_queueRoom.notify_one();
        m_handler->HandleInput(input);
        lock.lock();
        m_busy = false;
        m_idle.notify_all();
    }
}
