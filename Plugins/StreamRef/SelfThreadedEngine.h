// SelfThreadedEngine: the thread of a self-threaded stream. Inputs wait in a bounded queue; one
// engine thread hands each to the stream (Handler), which fills outputs from the engine's own pool
// and delivers them through the configuration's output delivery; the consumer gives them back
// through ReleaseOutput. An input without data marks the end of a stream.
//
// Threads: Submit, WaitForIdle and Stop come from the node's submitting thread; ReleaseOutput from
// any consumer thread; the handler runs on the engine thread only. m_mutex guards the queue, the
// free list and the counters; no callback into the node runs under it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "StreamPlugin.h"

class SelfThreadedEngine
{
public:
    class Handler
    {
    public:
        // One input; null ends the stream. Runs on the engine thread.
        virtual void HandleInput(FRAME_DESC* input) = 0;

    protected:
        ~Handler() = default;
    };

    SelfThreadedEngine() = default;
    ~SelfThreadedEngine();
    SelfThreadedEngine(const SelfThreadedEngine&) = delete;
    SelfThreadedEngine& operator=(const SelfThreadedEngine&) = delete;

    // Allocates the output pool and starts the thread. fakeBFrames: outputs are delivered in groups
    // of three a, b, c with the timestamps of a, c, b.
    bool Start(const MT_STREAM_CONFIGURATION& configuration, unsigned outputCount, size_t outputBytes, bool fakeBFrames,
               Handler* handler, std::string* error);
    // Ends the thread; queued inputs are released unprocessed. The pool is freed when every output
    // came back (else it is kept, so that a late release touches valid memory).
    void Stop();
    bool IsRunning() const { return m_thread.joinable(); }

    // Queues an input. A full queue waits for room, or refuses at once when the configuration
    // says never to wait (the end-of-stream mark always waits).
    bool Submit(FRAME_DESC* input);
    // Until every queued input is handled and every delivered output is back.
    void WaitForIdle();
    void ReleaseOutput(FRAME_DESC* output);

    // For the handler, on the engine thread.
    FRAME_DESC* AcquireOutput();  // waits for a free output; null when stopping
    void Deliver(FRAME_DESC* output);
    void DeliverHeld();  // end of stream: outputs held for the timestamp permutation
    void ReleaseInput(FRAME_DESC* input);

private:
    void ThreadProc();
    void DeliverNow(FRAME_DESC* output);
    void FreePool();

    STREAM_FRAME_CALLBACK m_inputRelease = nullptr;
    void* m_inputReleaseContext = nullptr;
    STREAM_FRAME_CALLBACK m_outputDelivery = nullptr;
    void* m_outputDeliveryContext = nullptr;
    bool m_neverWait = false;
    bool m_fakeBFrames = false;
    Handler* m_handler = nullptr;

    std::mutex m_mutex;
    std::condition_variable m_inputReady;  // an input was queued, or stop
    std::condition_variable m_queueRoom;   // an input was taken, or stop
    std::condition_variable m_outputFree;  // an output came back, or stop
    std::condition_variable m_idle;        // the engine went idle or an output came back
    std::vector<FRAME_DESC*> m_queue;      // ring
    size_t m_queueHead = 0, m_queueCount = 0;
    std::vector<FRAME_DESC*> m_free;
    unsigned m_outputCount = 0;
    unsigned m_lent = 0;  // delivered, not yet back
    bool m_busy = false;
    bool m_stop = false;

    std::unique_ptr<FRAME_DESC[]> m_outputs;
    uint8_t* m_buffer = nullptr;      // one aligned block for all outputs
    std::vector<FRAME_DESC*> m_held;  // engine thread only
    std::thread m_thread;
};
