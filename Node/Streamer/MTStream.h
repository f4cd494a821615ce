// MTStream: one processing stream of the node. It wraps one or more plugin Stream objects (see
// StreamPlugin.h) and runs them in one of three modes, fixed by each Init:
// - worker mode (configuration Workers > 0): node worker threads, one plugin Stream each; inputs wait
//   in a bounded queue, outputs come from the stream's own pool and reach the output delivery in the
//   order in which the inputs were accepted;
// - synchronous mode (Workers = 0): the caller's thread runs the single plugin Stream and gets the
//   output back from Process at once;
// - self-threaded mode (the plugin says so): one plugin Stream that threads itself; inputs are
//   forwarded at once and its outputs are passed on as the plugin delivers them.
//
// How a device uses a stream:
//   std::unique_ptr<MTStream> s = g_Streamer.CreateStream(type);  // null: no plugin (error reported)
//   MT_STREAM_CONFIGURATION c{type, deviceID, &format, &params, ticksPerSecond,
//                             inputRelease, ctx, outputDelivery, ctx, nullptr, nullptr,
//                             queueDepth, outputBuffers, workers, flags};
//   s->Init(&c);                    // c.Workers, c.Flags bit 31, c.OutputRelease/Context written
//   s->Process(frame, nullptr);     // worker/self-threaded: true = accepted; the input comes back
//                                   // through inputRelease exactly once
//   outputDelivery(ctx, out)        // in acceptance order; give it back: s->ReleaseOutput(out)
//   s->Process(&endOfStream, nullptr);  // a descriptor without data flushes an encoder
//   s->WaitForIdle(ms); MTStream::Destroy(s);
// Synchronous mode: c.InputRelease = null, Workers = 0; Process(frame, &out) returns the output,
// which the caller gives back with ReleaseOutput.
//
// Threads and locks:
// - Any thread may call Process; m_submitLock serialises Process, SetParameters and the start of
//   DeInit. Ready is tested under it, so an input accepted before DeInit is always seen by DeInit.
// - Worker threads wait for a queued input, then for a free output frame, on two SpinSemaphores and
//   take both together under m_takeLock, which also hands out the acceptance sequence of that input
//   (inputs leave the queue in acceptance order). The semaphores spin a few microseconds before they
//   sleep, and a worker that waits for an output frame does not sleep while in-order deliveries
//   progress (WaitForOutputFrame): a hand-off through the kernel for every frame would serialise the
//   pool on the delivering thread's wake-ups, and on the wake-up of whichever sleeper then holds the
//   oldest frame.
// - Outputs wait for their turn in an atomic ring; one thread at a time drains what is due (a
//   request counter elects it) under m_orderingLock, and the consumer's delivery callback runs under
//   that lock, so deliveries of one stream never overlap. Lock order: m_submitLock, then m_takeLock or a list's
//   own lock; m_orderingLock, then a list's own lock. The consumer may call ReleaseOutput and Process
//   of other streams from its callback.
// - Counters and flags shared between threads are atomics; the lists lock themselves.
// - m_poolLock guards the pool pointers against a ReleaseOutput that runs while DeInit stops the
//   stream; it is taken last (after any of the locks above) and only for a moment. Outputs still lent
//   when DeInit gives up keep their buffers: the pool moves to a process-wide list and is freed when
//   its last output comes back through this stream (or never, if it never comes back).
// - Init and DeInit are called by the stream's owner, never concurrently with each other.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Common/Timing.h"
#include "Node/Streamer/SpinSemaphore.h"
#include "StreamPlugin.h"
#include "TSList.h"
#include "sysport/sysport.h"

// GPUs the camera stream plugin reported when Streamer loaded it (0 until then). The stream front-end
// publishes it; streams and the operations above (Export's budget) read it.
extern std::atomic<uint32_t> g_uiGPUCount;

class MTStream
{
public:
    static constexpr uint32_t MaxWorkers = 16;
    static constexpr uint32_t MaxQueueCapacity = 1024;
    // DeInit gives up waiting for the stream to go idle after this long without any progress.
    static constexpr uint32_t DeInitStallMilliseconds = 2000;

    explicit MTStream(CREATE_STREAM_FN streamFactory);
    ~MTStream();
    MTStream(const MTStream&) = delete;
    MTStream& operator=(const MTStream&) = delete;

    bool Init(MT_STREAM_CONFIGURATION* configuration);
    // Worker and self-threaded mode: output must be null; true = accepted. Synchronous mode: true =
    // processed, *output holds the result.
    bool Process(FRAME_DESC* input, FRAME_DESC** output);
    void DeliverOutput(FRAME_DESC* output);
    // An output the plugin failed on is delivered in its turn all the same, with nothing in it: its
    // buffer still holds whatever it held before. Every consumer gives it back unused.
    static bool IsEmptyOutput(const FRAME_DESC& output) { return output.frameSize == 0; }
    void ReleaseOutput(FRAME_DESC* output);
    // Waits without limit until no input is queued or in work and every output is back, checking
    // every `ms` milliseconds (clamped to 1 to 100); with `giveUp`, returns false once it is set. A
    // self-threaded plugin's own wait is not given up.
    bool WaitForIdle(uint32_t ms, const std::atomic<bool>* giveUp = nullptr);
    // Worker mode: hands the inputs still queued back through the input release, unprocessed; inputs
    // in work finish as usual. For an owner that no longer wants the outputs (a cancelled benchmark),
    // so that its stop waits for the frames in work only. The count handed back.
    uint32_t DropQueuedInputs();
    bool SetParameters(CAMERA_STREAM_PARAMETERS* parameters);
    // Milliseconds per frame of the whole stream since the last query; +infinity without samples.
    float GetCurrentPerformance();
    // Waits for idle (bounded: it gives up after DeInitStallMilliseconds without progress), stops
    // the workers, returns every input still queued through the input release and frees the pool;
    // a pool with outputs still lent is kept until they come back (see ReleaseOutput).
    // A self-threaded plugin's WaitForIdle is part of the wait: it must return once the plugin's
    // stream is de-initialised.
    void DeInit();
    // DeInit while the owner's pointer still reaches the stream (outputs that come back during the
    // stop are given back through that pointer), then deletes it and clears the pointer.
    static void Destroy(std::unique_ptr<MTStream>& stream);

    static void _DeliverOutput(void* context, FRAME_DESC* output);
    static void _ReleaseOutput(void* context, FRAME_DESC* output);

    bool IsReady() const { return m_ready.load(); }
    bool IsSelfThreaded() const { return m_selfThreaded; }
    uint32_t WorkerCount() const { return m_workerCount; }
    uint32_t QueueCapacity() const { return m_queueCapacity; }

    // Benchmark seam: outputs are delivered as they finish, without ordering. Set before Init.
    void BypassOrderingForBenchmark(bool bypass) { m_bypassOrdering = bypass; }
    // Most outputs that ever waited for their turn at the same time since Init.
    uint32_t DeepestReorderQueue() const { return m_deepestReorder.load(); }
    // Pools kept, process-wide, because outputs were still lent when their stream stopped.
    static size_t KeptPools();

private:
    static void* ThreadProc(void* argument);
    static void _ReleaseInput(void* context, FRAME_DESC* input);
    void ProcessThreadProc();
    void WaitForOutputFrame();
    bool ProcessSelfThreaded(FRAME_DESC* input);
    bool ProcessSynchronous(FRAME_DESC* input, FRAME_DESC** output);
    bool Submit(FRAME_DESC* input);
    void DeliverInOrder(FRAME_DESC* output);
    bool HandOver(FRAME_DESC* output);
    void DrainAsElected();
    void DrainDueOutputs();
    void ReleaseInput(FRAME_DESC* input);
    void LogProcessingError();
    void LogInvalidInput();
    bool Refuse();
    bool CreatePluginStreams(MT_STREAM_CONFIGURATION* configuration, int* largestOutput);
    bool StartWorkers();
    bool AllocOutputBuffers(int size);
    void FreeOutputBuffers();
    void FreeOrKeepOutputBuffers();
    bool ReleaseKeptOutput(FRAME_DESC* output);
    bool IsIdle() const;
    std::array<uint64_t, 6> ActivitySnapshot() const;
    void WaitForIdleBounded();
    void OpenTimingWindow(const FRAME_DESC* input);
    void CloseTimingWindow(const FRAME_DESC* output);
    bool WaitForSubmissionsToEnd();
    void StartPluginIdleWaiter();
    void Release();

    uint32_t m_deviceType = 0;
    uint32_t m_deviceNumber = 0;
    std::atomic<bool> m_ready{false};
    bool m_selfThreaded = false;
    bool m_neverWait = false;
    bool m_neverWaitForQueueRoom = false;
    bool m_bypassOrdering = false;
    std::recursive_mutex m_submitLock;
    CREATE_STREAM_FN m_streamFactory;
    Stream* m_streams[MaxWorkers] = {};
    uint32_t m_streamsInitialised = 0;  // plugin streams whose Init succeeded
    uint32_t m_queueCapacity = 0;
    uint32_t m_outputCount = 0;
    uint32_t m_workerCount = 0;
    uint32_t m_flags = 0;
    STREAM_FRAME_CALLBACK m_inputRelease = nullptr;
    void* m_inputReleaseContext = nullptr;
    STREAM_FRAME_CALLBACK m_outputDelivery = nullptr;
    void* m_outputDeliveryContext = nullptr;

    struct AlignedFree
    {
        void operator()(uint8_t* block) const { _aligned_free(block); }
    };

    TSList<FRAME_DESC> m_inputQueue;
    SpinSemaphore m_inputSemaphore;
    // The output pool: the frames (their addresses are the pool's positions) and, at the same
    // positions, the buffers their data points into.
    std::unique_ptr<FRAME_DESC[]> m_outputFrames;
    std::unique_ptr<std::unique_ptr<uint8_t, AlignedFree>[]> m_outputBuffers;
    // Acceptance sequence of the input each output was made from (index = position in the pool).
    std::unique_ptr<uint64_t[]> m_outputSequence;
    TSList<FRAME_DESC> m_outputFreeList;
    SpinSemaphore m_outputSemaphore;
    std::mutex m_poolLock;

    // A pool whose outputs were still lent when the stream stopped.
    struct KeptPool
    {
        std::unique_ptr<FRAME_DESC[]> frames;
        std::unique_ptr<std::unique_ptr<uint8_t, AlignedFree>[]> buffers;
        uint32_t count = 0;
        uint32_t lent = 0;  // under the stream's m_poolLock
        bool Holds(const FRAME_DESC* frame) const { return frame >= frames.get() && frame < frames.get() + count; }
    };
    KeptPool* m_keptPool = nullptr;  // the last pool kept by this stream; under m_poolLock
    static std::mutex s_keptPoolsLock;
    static std::vector<std::unique_ptr<KeptPool>> s_keptPools;  // reachable: kept on purpose

    // Outputs that finished ahead of their turn, at their acceptance sequence modulo the output
    // count. Inputs leave the queue in acceptance order, so the n-th input taken is the n-th accepted
    // (m_taken). A worker holds its output frame from taking an input until the output is delivered,
    // so at most output-count sequences are taken and undelivered: no slot is ever overwritten, and
    // no frame number is compared (numbers need not rise).
    std::unique_ptr<std::atomic<FRAME_DESC*>[]> m_orderRing;
    uint64_t m_taken = 0;  // under m_takeLock
    // The delivery counters on a cache line of their own: workers write them at every frame.
    // Outputs delivered: under m_orderingLock in worker mode; self-threaded, counted as the plugin
    // delivers (the progress DeInit watches for while an encoder flushes).
    alignas(64) std::atomic<uint64_t> m_delivered{0};
    std::atomic<uint32_t> m_waitingForTurn{0};
    std::atomic<uint32_t> m_drainRequests{0};  // deliveries asked for; the one that found 0 drains
    std::atomic<uint32_t> m_deepestReorder{0};
    alignas(64) std::mutex m_takeLock;
    std::recursive_mutex m_orderingLock;
    std::atomic<uint32_t> m_inWork{0};     // inputs taken by a worker and not yet released
    std::atomic<uint32_t> m_releasing{0};  // ReleaseOutput calls under way (DeInit waits for them)

    // Self-threaded mode: what the plugin holds, for the bounded wait of DeInit.
    std::atomic<uint32_t> m_pluginInputs{0};
    std::atomic<uint32_t> m_lentOutputs{0};
    // DeInit of a self-threaded stream: the plugin's own WaitForIdle on a helper thread, and its end.
    std::thread m_pluginIdleWaiter;
    std::atomic<bool> m_pluginIdle{true};

    uint32_t m_timingBatch = 1;
    OS_HANDLE m_workerThreads[MaxWorkers] = {};
    std::atomic<uint32_t> m_workerIndexSource{0};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_errorLogged{false};
    std::unique_ptr<Timing> m_timing;
    uint32_t m_timingCounter = 0;  // under m_submitLock
    std::atomic<uint64_t> m_timingKey{~uint64_t(0)};
    uint64_t m_lastFrameNumber = 0;  // under m_submitLock
};
