#include "Node/Streamer/MTStream.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <new>
#include <system_error>
#include <thread>

#include "LogLib/Log.h"
#include "Node/Globals.h"

std::atomic<uint32_t> g_uiGPUCount{0};

std::mutex MTStream::s_keptPoolsLock;
std::vector<std::unique_ptr<MTStream::KeptPool>> MTStream::s_keptPools;

namespace
{

constexpr uint64_t kNoTimingWindow = ~uint64_t(0);
constexpr unsigned long kOutputAlignment = 32;
constexpr uint32_t kShortestPoll = 1;
constexpr uint32_t kLongestPoll = 100;
constexpr uint32_t kDeInitPoll = 10;

using Clock = std::chrono::steady_clock;

uint32_t PollInterval(uint32_t ms)
{
    return std::clamp(ms, kShortestPoll, kLongestPoll);
}

// Decrements a counter that may be asked to go below 0 by a caller's mistake.
void DecrementFloor(std::atomic<uint32_t>& counter)
{
    uint32_t value = counter.load();
    while (value != 0 && !counter.compare_exchange_weak(value, value - 1))
    {}
}

}  // namespace

MTStream::MTStream(CREATE_STREAM_FN streamFactory)
    : m_streamFactory(streamFactory), m_inputQueue("MTStream::InputQueue", this),
      m_outputFreeList("MTStream::OutputFrameDescFreeList", this)
{}

MTStream::~MTStream()
{
    DeInit();
    m_inputQueue.clear();
    m_outputFreeList.clear();
}

bool MTStream::Refuse()
{
    Log(LOG_LEVEL_ERROR, "MTStream: Invalid parameters in initialization");
    return false;
}

void MTStream::LogProcessingError()
{
    if (!m_errorLogged.exchange(true))
        Log(LOG_LEVEL_ERROR, "CameraStream %u: Error processing", m_deviceNumber);
}

void MTStream::LogInvalidInput()
{
    if (!m_errorLogged.exchange(true))
        Log(LOG_LEVEL_ERROR,
            "CameraStream: Invalid input parameters (bSyncMode / pOutputFrameDesc / pfnInputBufferRelease)");
}

// ---- Initialisation ---------------------------------------------------------------------------

bool MTStream::Init(MT_STREAM_CONFIGURATION* c)
{
    if (!c || !c->Format || !c->Parameters || !m_streamFactory)
        return Refuse();
    if (m_ready.load() || m_inputSemaphore.IsCreated() || m_streams[0])
        return Refuse();
    if (c->Workers > 0 && (!c->OutputDelivery || c->QueueDepth < c->Workers || c->OutputBuffers < c->Workers))
        return Refuse();
    if (c->Workers == 0 && c->InputRelease)
        return Refuse();

    m_deviceType = c->DeviceType;
    m_deviceNumber = c->DeviceNumber;
    m_queueCapacity = std::min(c->QueueDepth, MaxQueueCapacity);
    m_outputCount = c->OutputBuffers;
    m_workerCount = std::min({c->Workers, std::max(g_uiCPUCount, 1u), MaxWorkers});
    m_flags = c->Flags;
    m_neverWait = (c->Flags & MT_STREAM_NEVER_WAIT) != 0;
    m_neverWaitForQueueRoom = (c->Flags & MT_STREAM_NEVER_WAIT_FOR_QUEUE) != 0;
    m_inputRelease = c->InputRelease;
    m_inputReleaseContext = c->InputReleaseContext;
    m_outputDelivery = c->OutputDelivery;
    m_outputDeliveryContext = c->OutputDeliveryContext;
    c->OutputDelivery = &MTStream::_DeliverOutput;
    c->OutputDeliveryContext = this;
    c->OutputRelease = &MTStream::_ReleaseOutput;
    c->OutputReleaseContext = this;

    m_taken = 0;
    m_delivered.store(0);
    m_waitingForTurn.store(0);
    m_drainRequests.store(0);
    m_deepestReorder.store(0);
    m_inWork.store(0);
    m_pluginInputs.store(0);
    m_lentOutputs.store(0);
    m_releasing.store(0);
    m_errorLogged.store(false);
    m_timingBatch = 1;
    m_timingCounter = 0;
    m_lastFrameNumber = 0;
    m_selfThreaded = false;

    int largestOutput = 0;
    if (!CreatePluginStreams(c, &largestOutput))
    {
        Release();
        return false;
    }
    c->Workers = m_workerCount;

    if (!m_selfThreaded)
    {
        m_outputSequence.reset(new (std::nothrow) uint64_t[std::max(m_outputCount, 1u)]());
        m_orderRing.reset(new (std::nothrow) std::atomic<FRAME_DESC*>[std::max(m_outputCount, 1u)]());
        if (!m_outputSequence || !m_orderRing || !AllocOutputBuffers(largestOutput))
        {
            Log(LOG_LEVEL_ERROR, "CameraStream %u: Out of memory for the output frames", m_deviceNumber);
            Release();
            return false;
        }
        m_workerIndexSource.store(0);
        if (m_workerCount > 0 && !StartWorkers())
        {
            Release();
            return false;
        }
    }
    else if (m_deviceType == CAPTURE_DEVICE_TYPE__CAMERA)
    {
        m_timingBatch = std::max<uint32_t>(c->Parameters->Compression.KeyFramePeriod, 1);
    }

    m_timing = std::make_unique<Timing>(std::max(m_workerCount, 1u));
    m_timingKey.store(kNoTimingWindow);
    m_ready.store(true);  // sequentially consistent: a full fence after everything above
    return true;
}

bool MTStream::CreatePluginStreams(MT_STREAM_CONFIGURATION* c, int* largestOutput)
{
    // The first stream decides the mode: only it may thread itself.
    Stream* first = m_streamFactory();
    if (!first)
        return false;
    m_streams[0] = first;
    if (first->IsSelfThreaded(c->Format, c->Parameters))
    {
        // A self-threaded plugin delivers through the stream; it cannot answer a caller that waits
        // for its output on the spot, nor mix with node workers.
        if (!m_outputDelivery)
            return Refuse();
        const bool decodesVideo = c->Format->Compression > STREAM_OUTPUT_JPEG &&
                                  c->Parameters->Compression.Type == STREAM_OUTPUT_UNCOMPRESSED;
        if (m_deviceType == CAPTURE_DEVICE_TYPE__CAMERA && decodesVideo)
            c->Parameters->Compression.KeyFramePeriod = static_cast<uint8_t>(m_outputCount);
        // Inputs come back through the stream, so that DeInit knows what the plugin still holds.
        if (m_inputRelease)
        {
            c->InputRelease = &MTStream::_ReleaseInput;
            c->InputReleaseContext = this;
        }
        m_selfThreaded = true;
        if (!first->Init(c))
        {
            m_selfThreaded = false;
            return false;
        }
        m_streamsInitialised = 1;
        c->Flags |= MT_STREAM_SELF_THREADED;
        m_workerCount = 1;
        return true;
    }
    c->Flags &= ~uint32_t(MT_STREAM_SELF_THREADED);
    const uint32_t count = std::max(m_workerCount, 1u);
    for (uint32_t i = 1; i < count; ++i)
    {
        m_streams[i] = m_streamFactory();
        if (!m_streams[i])
            return false;
        if (m_streams[i]->IsSelfThreaded(c->Format, c->Parameters))
            return Refuse();
    }
    // The streams set up at once, each on a thread of its own with its own copy of the configuration
    // (a plugin writes its results into the parameters): a plugin's set-up allocates and may touch
    // buffers of a picture's size, and one after another it delayed the first frame by the worker
    // count. The caller's thread sets up the first stream and writes the results into c.
    struct Copy
    {
        MT_STREAM_CONFIGURATION configuration;
        IMAGE_FORMAT format;
        CAMERA_STREAM_PARAMETERS parameters;
        bool initialised = false;
    };
    std::unique_ptr<Copy[]> copies(new (std::nothrow) Copy[count]);
    if (!copies)
        return false;
    std::thread helpers[MaxWorkers];
    for (uint32_t i = 1; i < count; ++i)
    {
        Copy& copy = copies[i];
        copy.configuration = *c;
        copy.format = *c->Format;
        copy.parameters = *c->Parameters;
        copy.configuration.Format = &copy.format;
        copy.configuration.Parameters = &copy.parameters;
        Stream* stream = m_streams[i];
        try
        {
            helpers[i] = std::thread([stream, &copy] { copy.initialised = stream->Init(&copy.configuration); });
        }
        catch (const std::system_error&)
        {
            copy.initialised = stream->Init(&copy.configuration);  // no thread to be had: set up here
        }
    }
    copies[0].initialised = first->Init(c);
    for (std::thread& helper : helpers)
        if (helper.joinable())
            helper.join();
    // Release de-initialises the first m_streamsInitialised streams; one set up past a failure is
    // de-initialised here.
    for (uint32_t i = 0; i < count; ++i)
    {
        if (!copies[i].initialised)
            continue;
        if (m_streamsInitialised == i)
            m_streamsInitialised = i + 1;
        else
            m_streams[i]->DeInit();
    }
    if (m_streamsInitialised < count)
        return false;
    for (uint32_t i = 0; i < count; ++i)
    {
        const int size = m_streams[i]->GetOutputSize();
        if (size < 0)
            return false;
        *largestOutput = std::max(*largestOutput, size);
    }
    return true;
}

bool MTStream::StartWorkers()
{
    m_stop.store(false);
    if (!m_inputSemaphore.Create(0))
    {
        Log(LOG_LEVEL_ERROR, "CameraStream: Failed to create input queue semaphore (%u)", static_cast<unsigned>(errno));
        return false;
    }
    if (!m_outputSemaphore.Create(m_outputCount))
    {
        Log(LOG_LEVEL_ERROR, "CameraStream: Failed to create output queue semaphore (%u)",
            static_cast<unsigned>(errno));
        return false;
    }
    for (uint32_t i = 0; i < m_workerCount; ++i)
    {
        m_workerThreads[i] = OS_CreateThread(&MTStream::ThreadProc, this);
        if (!m_workerThreads[i])
        {
            Log(LOG_LEVEL_ERROR, "CameraStream: Failed to create thread (%u)", OS_GetLastError());
            return false;
        }
    }
    return true;
}

bool MTStream::AllocOutputBuffers(int size)
{
    if (size <= 0 || m_outputCount == 0)
        return true;
    m_outputFrames.reset(new (std::nothrow) FRAME_DESC[m_outputCount]);
    m_outputBuffers.reset(new (std::nothrow) std::unique_ptr<uint8_t, AlignedFree>[m_outputCount]);
    if (!m_outputFrames || !m_outputBuffers)
    {
        FreeOutputBuffers();
        return false;
    }
    for (uint32_t i = 0; i < m_outputCount; ++i)
    {
        m_outputBuffers[i].reset(
            static_cast<uint8_t*>(_aligned_malloc(static_cast<unsigned long>(size), kOutputAlignment)));
        if (!m_outputBuffers[i])
        {
            FreeOutputBuffers();
            return false;
        }
        m_outputFrames[i].data = m_outputBuffers[i].get();
        m_outputFreeList.PushBack(&m_outputFrames[i]);
    }
    return true;
}

void MTStream::FreeOutputBuffers()
{
    m_outputFreeList.clear();
    m_outputBuffers.reset();
    m_outputFrames.reset();
}

// At the end of the stream: outputs a consumer still holds (a slow client's send, a writer that gave
// up late) may still be read, so their pool is kept rather than freed. Outputs that wait for their
// turn in the ring are not lent: nobody reads them any more.
void MTStream::FreeOrKeepOutputBuffers()
{
    std::lock_guard<std::mutex> pool(m_poolLock);
    const uint32_t back = static_cast<uint32_t>(m_outputFreeList.Count()) + m_waitingForTurn.load();
    if (!m_outputFrames || back >= m_outputCount)
    {
        FreeOutputBuffers();
        return;
    }
    const uint32_t lent = m_outputCount - back;
    Log(LOG_LEVEL_ERROR, "CameraStream %u: %u outputs not given back at the end of the stream; their buffers are kept",
        m_deviceNumber, lent);
    m_outputFreeList.clear();
    KeptPool* kept = new (std::nothrow) KeptPool;
    if (kept)
    {
        kept->frames = std::move(m_outputFrames);
        kept->buffers = std::move(m_outputBuffers);
        kept->count = m_outputCount;
        kept->lent = lent;
        try
        {
            std::lock_guard<std::mutex> list(s_keptPoolsLock);
            s_keptPools.emplace_back(kept);
            m_keptPool = kept;
            return;
        }
        catch (const std::bad_alloc&)
        {
            m_outputFrames = std::move(kept->frames);
            m_outputBuffers = std::move(kept->buffers);
            delete kept;
        }
    }
    // No room to keep track of it: the pool is left allocated for good.
    (void)m_outputFrames.release();
    (void)m_outputBuffers.release();
}

size_t MTStream::KeptPools()
{
    std::lock_guard<std::mutex> list(s_keptPoolsLock);
    return s_keptPools.size();
}

// Under m_poolLock. True when the output belongs to the pool this stream kept; the pool goes once
// all of its outputs are back.
bool MTStream::ReleaseKeptOutput(FRAME_DESC* output)
{
    if (!m_keptPool || !m_keptPool->Holds(output))
        return false;
    if (m_keptPool->lent > 0 && --m_keptPool->lent == 0)
    {
        std::unique_ptr<KeptPool> done;
        {
            std::lock_guard<std::mutex> list(s_keptPoolsLock);
            for (std::unique_ptr<KeptPool>& pool : s_keptPools)
                if (pool.get() == m_keptPool)
                {
                    done = std::move(pool);
                    pool = std::move(s_keptPools.back());
                    s_keptPools.pop_back();
                    break;
                }
        }
        m_keptPool = nullptr;
    }
    return true;
}

// ---- Submission -------------------------------------------------------------------------------

bool MTStream::Process(FRAME_DESC* input, FRAME_DESC** output)
{
    if (!input)
        return false;
    std::lock_guard<std::recursive_mutex> submit(m_submitLock);
    if (!m_ready.load())
        return false;
    if (m_selfThreaded)
    {
        if (output)
        {
            LogInvalidInput();
            return false;
        }
        return ProcessSelfThreaded(input);
    }
    if (!m_outputFrames)
        return false;
    if (!input->data)
        return true;  // an end-of-stream mark means nothing to node workers
    if ((m_workerCount > 0) == (output != nullptr))
    {
        LogInvalidInput();
        return false;
    }
    return m_workerCount > 0 ? Submit(input) : ProcessSynchronous(input, output);
}

bool MTStream::Submit(FRAME_DESC* input)
{
    for (;;)
    {
        // Ready is tested at every turn: DeInit may be waiting for the submit lock.
        if (m_stop.load() || !m_ready.load())
            return false;
        if (m_inputQueue.Count() < static_cast<int32_t>(m_queueCapacity))
        {
            if (m_inputQueue.PushBack(input) == TSList<FRAME_DESC>::PUSH_REFUSED)
            {
                Log(LOG_LEVEL_ERROR, "CameraStream %u: Frame %llu sits in too many queues", m_deviceNumber,
                    static_cast<unsigned long long>(input->frameNumber));
                return false;
            }
            m_inputSemaphore.Release(1);
            return true;
        }
        if (m_neverWait || m_neverWaitForQueueRoom)
            return false;
        OS_Yield();
    }
}

bool MTStream::ProcessSynchronous(FRAME_DESC* input, FRAME_DESC** output)
{
    FRAME_DESC* frame;
    for (;;)
    {
        if (!m_ready.load())
            return false;
        frame = m_outputFreeList.PopFront();
        if (frame)
            break;
        if (m_neverWait)
            return false;
        OS_Yield();
    }
    m_timing->Start(0);
    const int result = m_streams[0]->Process(input, frame);
    m_timing->StopAndAccumulate(0, 1);
    if (result == STREAM_PROCESS_DONE)
    {
        *output = frame;
        m_errorLogged.store(false);
        return true;
    }
    m_outputFreeList.PushBack(frame);
    LogProcessingError();
    return false;
}

bool MTStream::ProcessSelfThreaded(FRAME_DESC* input)
{
    const bool counted = input->data && m_inputRelease;
    if (input->data)
        OpenTimingWindow(input);
    if (counted)
        m_pluginInputs.fetch_add(1);  // before the plugin may hand it back on its own thread
    const int result = m_streams[0]->Process(input, nullptr);
    if (result == STREAM_PROCESS_DONE || result == STREAM_PROCESS_ACCEPTED)
    {
        m_errorLogged.store(false);
        return true;
    }
    if (counted)
        DecrementFloor(m_pluginInputs);
    LogProcessingError();
    return false;
}

// Self-threaded timing: one window covers m_timingBatch inputs (a group of pictures) and closes when
// the output of the input that opened it comes out. Inputs without data (end of stream) are not
// frames and are not timed.
void MTStream::OpenTimingWindow(const FRAME_DESC* input)
{
    if (++m_timingCounter >= m_timingBatch || input->frameNumber == 0)
    {
        m_timingCounter = 0;
        const uint64_t candidate = input->frameNumber != 0 ? input->frameNumber : m_lastFrameNumber;
        uint64_t none = kNoTimingWindow;
        m_timingKey.compare_exchange_strong(none, candidate);
        m_timing->Start(0);
    }
    m_lastFrameNumber = input->frameNumber;
}

void MTStream::CloseTimingWindow(const FRAME_DESC* output)
{
    if (output->frameNumber != m_timingKey.load())
        return;
    m_timing->StopAndAccumulate(0, m_timingBatch);
    m_timingKey.store(kNoTimingWindow);
}

// ---- Workers and delivery ---------------------------------------------------------------------

void* MTStream::ThreadProc(void* argument)
{
    static_cast<MTStream*>(argument)->ProcessThreadProc();
    return nullptr;
}

void MTStream::ProcessThreadProc()
{
    const uint32_t index = m_workerIndexSource.fetch_add(1);
    Stream* stream = m_streams[index];
    while (!m_stop.load())
    {
        m_inputSemaphore.Wait();
        if (m_stop.load())
            continue;
        // An input is waiting: it is taken only together with a free output frame, so that a
        // consumer that keeps its outputs throttles the stream.
        WaitForOutputFrame();
        if (m_stop.load())
            break;  // the input stays queued; DeInit returns it

        FRAME_DESC* input = nullptr;
        FRAME_DESC* output;
        uint64_t sequence = 0;
        {
            // The output first: WaitForIdle sees the queue empty only after the free list shrank.
            std::lock_guard<std::mutex> take(m_takeLock);
            output = m_outputFreeList.PopFront();
            if (output)
                input = m_inputQueue.PopFront();
            if (input)
            {
                sequence = m_taken++;
                m_inWork.fetch_add(1);
            }
        }
        if (!input)
        {
            // Cannot happen while the semaphores count the lists; the counts are put right again.
            if (output)
                m_outputFreeList.PushBack(output);
            else
                m_inputSemaphore.Release(1);
            m_outputSemaphore.Release(1);
            OS_Yield();
            continue;
        }

        m_outputSequence[output - m_outputFrames.get()] = sequence;
        m_timing->Start(index);
        const int result = stream->Process(input, output);
        m_timing->StopAndAccumulate(index, 1);
        if (result == STREAM_PROCESS_DONE)
        {
            m_errorLogged.store(false);
        }
        else
        {
            output->frameNumber = input->frameNumber;
            output->timestamp = input->timestamp;
            output->frameSize = 0;  // nothing to store, delivered in its turn all the same
            LogProcessingError();
        }
        // Delivered (or left for its turn) before its input goes back: a consumer may take the input's
        // release as the sign that its output has arrived (playback waits for its decoder so).
        DeliverInOrder(output);
        ReleaseInput(input);
        m_inWork.fetch_sub(1);
    }
}

// Output frames that wait for their turn come back as soon as the frames before them are delivered.
// While deliveries go on, or for a moment after they paused (the frame that holds them up may wait
// for a processor: yielding gives it one), a worker waits without sleeping: a sleeper would make the
// delivering thread pay a wake-up for every frame it gives back, and a woken worker that then holds
// the oldest frame makes everyone wait for its wake-up in turn. It sleeps once deliveries stand
// still: a slow frame ahead, or a consumer that keeps its outputs.
void MTStream::WaitForOutputFrame()
{
    constexpr uint32_t kChecksPerLook = 64;
    constexpr auto kPatience = std::chrono::microseconds(200);
    uint64_t delivered = m_delivered.load(std::memory_order_relaxed);
    Clock::time_point progressed = Clock::now();
    for (uint32_t checks = 1; !m_outputSemaphore.TryWait(); ++checks)
    {
        if (checks % kChecksPerLook != 0)
        {
            _mm_pause();
            continue;
        }
        const uint64_t now = m_delivered.load(std::memory_order_relaxed);
        if (now != delivered)
        {
            delivered = now;
            progressed = Clock::now();
            continue;
        }
        if (m_stop.load(std::memory_order_relaxed) || Clock::now() - progressed > kPatience)
        {
            m_outputSemaphore.Wait();
            return;
        }
        OS_Yield();
    }
}

void MTStream::ReleaseInput(FRAME_DESC* input)
{
    if (m_inputRelease)
        m_inputRelease(m_inputReleaseContext, input);
}

void MTStream::_ReleaseInput(void* context, FRAME_DESC* input)
{
    MTStream* stream = static_cast<MTStream*>(context);
    if (input && input->data)
        DecrementFloor(stream->m_pluginInputs);
    stream->ReleaseInput(input);
}

void MTStream::DeliverOutput(FRAME_DESC* output)
{
    if (!output)
        return;
    if (m_selfThreaded)
    {
        CloseTimingWindow(output);
        m_delivered.fetch_add(1);
        m_lentOutputs.fetch_add(1);
        m_outputDelivery(m_outputDeliveryContext, output);
        return;
    }
    DeliverInOrder(output);
}

// A worker leaves its output at its acceptance sequence and goes back to work; one thread at a
// time (the one whose request found none pending) delivers every output that is due, under the
// ordering lock. A request that arrives while a drain runs makes that drain look once more, after
// the request's output was left, so no output waits once it is due.
void MTStream::DeliverInOrder(FRAME_DESC* output)
{
    if (HandOver(output))
        DrainAsElected();
}

// Leaves the output at its acceptance sequence (or, ordering bypassed, delivers it at once). True
// when this thread is elected to deliver what is due.
bool MTStream::HandOver(FRAME_DESC* output)
{
    if (m_bypassOrdering)
    {
        std::lock_guard<std::recursive_mutex> ordering(m_orderingLock);
        m_delivered.store(m_delivered.load(std::memory_order_relaxed) + 1);
        m_outputDelivery(m_outputDeliveryContext, output);
        return false;
    }
    const uint64_t sequence = m_outputSequence[output - m_outputFrames.get()];
    // Counted before it can be seen: the drain that delivers it counts it out.
    const uint32_t waiting = m_waitingForTurn.fetch_add(1) + 1;
    m_orderRing[sequence % m_outputCount].store(output);
    if (sequence != m_delivered.load() && waiting > m_deepestReorder.load())  // ahead of its turn
        m_deepestReorder.store(waiting);
    return m_drainRequests.fetch_add(1) == 0;
}

void MTStream::DrainAsElected()
{
    uint32_t requests = 1;
    do
    {
        DrainDueOutputs();
        requests = m_drainRequests.fetch_sub(requests) - requests;
    } while (requests != 0);
}

void MTStream::DrainDueOutputs()
{
    std::lock_guard<std::recursive_mutex> ordering(m_orderingLock);
    uint64_t next = m_delivered.load(std::memory_order_relaxed);
    for (;;)
    {
        std::atomic<FRAME_DESC*>& slot = m_orderRing[next % m_outputCount];
        FRAME_DESC* due = slot.load();
        if (!due)
            break;
        slot.store(nullptr);
        m_waitingForTurn.fetch_sub(1);
        m_outputDelivery(m_outputDeliveryContext, due);
        m_delivered.store(++next);
    }
}

void MTStream::_DeliverOutput(void* context, FRAME_DESC* output)
{
    static_cast<MTStream*>(context)->DeliverOutput(output);
}

void MTStream::ReleaseOutput(FRAME_DESC* output)
{
    if (!output)
        return;
    // Counted while under way: DeInit must not destroy the semaphore or the plugin stream between
    // the frame's return and the end of this call.
    m_releasing.fetch_add(1);
    if (m_selfThreaded)
    {
        if (m_streams[0])
            m_streams[0]->ReleaseOutput(output);
        DecrementFloor(m_lentOutputs);
    }
    else
    {
        std::unique_lock<std::mutex> pool(m_poolLock);
        if (m_outputFrames && output >= m_outputFrames.get() && output < m_outputFrames.get() + m_outputCount)
        {
            m_outputFreeList.PushBack(output);
            if (m_workerCount > 0)
                m_outputSemaphore.Release(1);
        }
        else if (!ReleaseKeptOutput(output))
        {
            pool.unlock();
            Log(LOG_LEVEL_ERROR, "CameraStream %u: Released output is not one of the stream's output frames",
                m_deviceNumber);
        }
    }
    m_releasing.fetch_sub(1);
}

void MTStream::_ReleaseOutput(void* context, FRAME_DESC* output)
{
    static_cast<MTStream*>(context)->ReleaseOutput(output);
}

// ---- Idle, parameters, performance ------------------------------------------------------------

// The counts are read in the order in which a frame passes them, and m_releasing last: a release
// whose frame is already counted back is seen while it is still under way.
bool MTStream::IsIdle() const
{
    bool idle;
    if (m_selfThreaded)
        idle = m_pluginInputs.load() == 0 && m_lentOutputs.load() == 0 && m_pluginIdle.load();
    else
        idle = m_inputQueue.Count() == 0 && m_inWork.load() == 0 &&
               (!m_outputFrames || m_outputFreeList.Count() == static_cast<int32_t>(m_outputCount));
    return idle && m_releasing.load() == 0;
}

bool MTStream::WaitForIdle(uint32_t ms, const std::atomic<bool>* giveUp)
{
    if (m_selfThreaded)
    {
        if (m_streams[0])
            m_streams[0]->WaitForIdle(ms);
        return true;
    }
    const uint32_t poll = PollInterval(ms);
    while (!IsIdle())
    {
        if (giveUp && giveUp->load())
            return false;
        OS_Sleep(poll);
    }
    return true;
}

uint32_t MTStream::DropQueuedInputs()
{
    std::lock_guard<std::recursive_mutex> submit(m_submitLock);
    if (m_selfThreaded || m_workerCount == 0)
        return 0;
    uint32_t dropped = 0;
    for (;;)
    {
        FRAME_DESC* input;
        {
            std::lock_guard<std::mutex> take(m_takeLock);
            input = m_inputQueue.PopFront();
        }
        if (!input)
            return dropped;
        // Its count stays on the input semaphore: the worker that takes the count finds no input and
        // gives its output frame back.
        ReleaseInput(input);
        ++dropped;
    }
}

std::array<uint64_t, 6> MTStream::ActivitySnapshot() const
{
    return {m_delivered.load(),
            static_cast<uint64_t>(m_inputQueue.Count()),
            static_cast<uint64_t>(m_outputFreeList.Count()),
            m_inWork.load(),
            m_pluginInputs.load(),
            m_lentOutputs.load() + (uint64_t(m_releasing.load()) << 32)};
}

// Waits as long as the stream makes progress; a stream that stands still (a consumer that keeps its
// outputs, a plugin that stopped delivering) is given up after DeInitStallMilliseconds.
void MTStream::WaitForIdleBounded()
{
    std::array<uint64_t, 6> seen = ActivitySnapshot();
    Clock::time_point lastChange = Clock::now();
    while (!IsIdle())
    {
        OS_Sleep(kDeInitPoll);
        const std::array<uint64_t, 6> now = ActivitySnapshot();
        if (now != seen)
        {
            seen = now;
            lastChange = Clock::now();
            continue;
        }
        if (Clock::now() - lastChange >= std::chrono::milliseconds(DeInitStallMilliseconds))
        {
            // Self-threaded: the inputs the plugin has not handed back yet.
            const uint32_t queued =
                m_selfThreaded ? m_pluginInputs.load() : static_cast<uint32_t>(m_inputQueue.Count());
            const uint32_t notBack = m_selfThreaded   ? m_lentOutputs.load()
                                     : m_outputFrames ? m_outputCount - static_cast<uint32_t>(m_outputFreeList.Count())
                                                      : 0;
            Log(LOG_LEVEL_ERROR,
                "CameraStream %u: Not idle after %u ms without progress (%u inputs queued, %u outputs not given back); "
                "stopping anyway",
                m_deviceNumber, DeInitStallMilliseconds, queued, notBack);
            return;
        }
    }
}

bool MTStream::SetParameters(CAMERA_STREAM_PARAMETERS* parameters)
{
    if (!parameters)
        return false;
    std::lock_guard<std::recursive_mutex> submit(m_submitLock);
    if (!m_ready.load())
        return false;
    if (m_selfThreaded)
        return m_streams[0]->SetParameters(parameters);

    const uint32_t count = std::max(m_workerCount, 1u);
    bool reallocate = false;
    for (uint32_t i = 0; i < count; ++i)
    {
        const int answer = m_streams[i]->CheckParameters(parameters);
        if (answer < 0)
            return false;
        reallocate = reallocate || answer == 1;
    }
    if (reallocate)
    {
        WaitForIdle(kLongestPoll);
        FreeOutputBuffers();
    }
    bool applied = true;
    for (uint32_t i = 0; i < count && applied; ++i)
        applied = m_streams[i]->SetParameters(parameters);
    int largest = 0;
    bool sized = true;
    for (uint32_t i = 0; i < count; ++i)
    {
        const int size = m_streams[i]->GetOutputSize();
        sized = sized && size >= 0;
        largest = std::max(largest, size);
    }
    // A freed pool is made again even after a refusal, so the stream goes on with what it has.
    if (reallocate && sized && !AllocOutputBuffers(largest))
        return false;
    return applied && sized;
}

float MTStream::GetCurrentPerformance()
{
    constexpr float kNoSamples = std::numeric_limits<float>::infinity();
    if (!m_timing)
        return kNoSamples;
    if (m_selfThreaded)
    {
        const float microseconds = m_timing->QueryAndReset(0);
        if (microseconds <= 0.0f)
            return kNoSamples;
        const float gpus = static_cast<float>(std::max(g_uiGPUCount.load(), 1u));
        return 0.001f / (gpus / microseconds);
    }
    double framesPerMicrosecond = 0.0;
    for (uint32_t i = 0; i < m_timing->SlotCount(); ++i)
    {
        const float microseconds = m_timing->QueryAndReset(i);
        if (microseconds > 0.0f)
            framesPerMicrosecond += 1.0 / microseconds;
    }
    return framesPerMicrosecond > 0.0 ? static_cast<float>(0.001 / framesPerMicrosecond) : kNoSamples;
}

// ---- Shutdown ---------------------------------------------------------------------------------

void MTStream::DeInit()
{
    m_ready.store(false);
    // A Process that tested ready before has finished its submission once the lock is free. A
    // self-threaded plugin may hold it waiting for room that never comes: then the plugin is
    // stopped first (Release takes the lock again before the streams are deleted).
    if (WaitForSubmissionsToEnd())
    {
        if (m_selfThreaded && m_streams[0])
            StartPluginIdleWaiter();
        if (m_streams[0])
            WaitForIdleBounded();
    }
    else
    {
        Log(LOG_LEVEL_ERROR, "CameraStream %u: A submission is still blocked; stopping anyway", m_deviceNumber);
    }
    Release();
}

void MTStream::Destroy(std::unique_ptr<MTStream>& stream)
{
    if (!stream)
        return;
    stream->DeInit();
    stream.reset();
}

// A self-threaded plugin may still work on what it already handed back (an encoder flushing its last
// frames after the end-of-stream mark): only its own WaitForIdle knows. It runs on a helper thread
// while DeInit watches for progress; stopping the plugin ends that wait too.
void MTStream::StartPluginIdleWaiter()
{
    m_pluginIdle.store(false);
    try
    {
        m_pluginIdleWaiter = std::thread([this] {
            m_streams[0]->WaitForIdle(kDeInitPoll);
            m_pluginIdle.store(true);
        });
    }
    catch (const std::system_error&)
    {
        m_pluginIdle.store(true);  // without the helper, the node-side counts decide alone
    }
}

// True once the submit lock was free (taken and given back) within DeInitStallMilliseconds.
bool MTStream::WaitForSubmissionsToEnd()
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(DeInitStallMilliseconds);
    for (;;)
    {
        if (m_submitLock.try_lock())
        {
            m_submitLock.unlock();
            return true;
        }
        if (Clock::now() >= deadline)
            return false;
        OS_Sleep(kShortestPoll);
    }
}

void MTStream::Release()
{
    m_stop.store(true);
    if (m_inputSemaphore.IsCreated())
        m_inputSemaphore.Release(m_workerCount);
    if (m_outputSemaphore.IsCreated())
        m_outputSemaphore.Release(m_workerCount);
    for (OS_HANDLE& thread : m_workerThreads)
    {
        if (!thread)
            continue;
        OS_WaitForThreadToFinish(thread);
        OS_CloseThreadHandle(thread);
        thread = nullptr;
    }
    m_inputSemaphore.Destroy();
    m_outputSemaphore.Destroy();

    // A self-threaded plugin hands back the inputs it still queues while it stops.
    for (uint32_t i = 0; i < m_streamsInitialised; ++i)
        m_streams[i]->DeInit();
    m_streamsInitialised = 0;
    if (m_pluginIdleWaiter.joinable())
        m_pluginIdleWaiter.join();
    m_pluginIdle.store(true);
    {
        std::lock_guard<std::recursive_mutex> submit(m_submitLock);
        for (Stream*& stream : m_streams)
        {
            delete stream;
            stream = nullptr;
        }
    }
    while (FRAME_DESC* input = m_inputQueue.PopFront())
        ReleaseInput(input);

    FreeOrKeepOutputBuffers();
    m_orderRing.reset();
    m_outputSequence.reset();
    m_waitingForTurn.store(0);
    m_timing.reset();
    m_selfThreaded = false;
}
