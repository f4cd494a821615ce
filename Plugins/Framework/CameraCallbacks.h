// CameraCallbacks: what every camera object of a capture-hardware plugin keeps for the node besides its
// SDK state: the callbacks the node registers (NodeCallback: data ready, parameter update), and the
// counters behind the frame numbers and GetCaptureStatistic (CaptureCounters). The camera classes
// hold them as members; they have no common base, and CaptureHardwareBase drives them by template.
//
// Frame path: both are used once per delivered frame, so both are inline and non-virtual. Calling a
// NodeCallback is the one indirect call through the node's function pointer that delivery always
// made; numbering a frame is a plain load and store (no locked instruction), because only one thread
// numbers the frames of a camera. Nothing here allocates.
//
// Threads and locks: neither class locks.
// - A NodeCallback is registered on the control thread and called on the delivery thread (or, for
//   parameter updates, the plugin's own update thread, which its header names). Where delivery or an SDK's change thread
//   runs while the node may register, the plugin guards the callback with its own lock (the emulator's
//   queue lock, the KAYA guard, the eBUS update mutex) or calls a copy it took before delivery started
//   (uEye). A NodeCallback is a value: copying it copies the function and its context together.
// - CaptureCounters: frames are numbered by one thread at a time (the delivery thread, or whoever holds
//   the plugin's delivery lock); Restart runs while no frame is being numbered (acquisition start,
//   before delivery begins). Lost frames may be counted from any thread. Any thread may read the counts.
#pragma once

#include <atomic>
#include <cstdint>

#include "CaptureHardware.h"

// One callback of the node with its context.
template <typename Function>
class NodeCallback
{
public:
    // Takes the pair the node registers; always true (what Register...Callback answers).
    bool Register(Function function, void* context)
    {
        m_function = function;
        m_context = context;
        return true;
    }

    explicit operator bool() const { return m_function != nullptr; }

    // Calls the function with the registered context; only when one is registered.
    template <typename... Args>
    void operator()(Args... args) const
    {
        m_function(m_context, args...);
    }

private:
    Function m_function = nullptr;
    void* m_context = nullptr;
};

using DataReadyCallback = NodeCallback<DATA_READY_CALLBACK>;
using ParameterUpdateCallback = NodeCallback<PARAMETER_UPDATE_CALLBACK>;

// Frame numbers of one acquisition and the frames lost in it.
class CaptureCounters
{
public:
    // Acquisition start: numbering from 0 again, nothing lost.
    void Restart()
    {
        m_frames.store(0);
        m_lost.store(0);
    }

    // The number of the next frame, which is counted with it (0-based from the start). A relaxed load
    // and store rather than a fetch-and-add: only one thread numbers frames, so the frame path needs no
    // locked instruction, and readers on other threads still see whole values.
    uint64_t NextFrameNumber()
    {
        const uint64_t number = m_frames.load(std::memory_order_relaxed);
        m_frames.store(number + 1, std::memory_order_relaxed);
        return number;
    }

    // Frames that fell due but could not be made (no free buffer, for a camera whose frame numbers
    // follow its clock): their numbers are used up and they count as lost. The numbering thread only.
    void PassOverLost(uint64_t frames)
    {
        m_frames.store(m_frames.load(std::memory_order_relaxed) + frames, std::memory_order_relaxed);
        m_lost.fetch_add(frames);
    }

    // Frames the hardware made but the plugin could not deliver (no buffer reference, no timestamp,
    // no packer): counted as lost, they take no number.
    void CountLost(uint64_t frames) { m_lost.fetch_add(frames); }

    // Frames numbered since the start: the number the next frame gets.
    uint64_t Frames() const { return m_frames.load(); }
    uint64_t Lost() const { return m_lost.load(); }

private:
    std::atomic<uint64_t> m_frames{0};
    std::atomic<uint64_t> m_lost{0};
};
