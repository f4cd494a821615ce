// RequestLoop: whether the node's request loop is alive. The manager takes a node for gone when
// nothing comes from it for its silence bound (Protocol/CtrlLiveness.h); the node's sign of life
// speaks for the loop that serves the manager's requests, so that a node whose loop hangs (a
// deadlock, a plugin call that never returns) is reported "Not responding" instead of looking idle.
//
// The loop advances when it takes a request or its idle wait wakes. A long step on it advances it by
// reporting progress (a progress notification, a bounded wait that looks again) or by computing: the
// processor time of its thread counts as progress, so that a step inside a plugin, which cannot
// report (parsing a large camera description at power-on), keeps the node alive while it works,
// and a step that waits for something that never comes does not.
//
// A long step that waits for work done on other threads (a drain of the storage queue, the join of a
// thread that finishes its work) speaks for the loop through a RequestLoopWork while that work
// advances: a figure of the work that changes (frames written), progress reported from any thread,
// or, for a join, the process's other threads computing; work that stands still (a disk that hangs,
// a thread blocked on a lock) does not, so that the node is still reported.
//
// A test hook holds the loop: when the environment names a file in ACQ_HOLD_REQUEST_LOOP, the loop
// waits between two requests for as long as that file exists (a stop signal ends the wait).
//
// Threads: RequestLoopBegin, RequestLoopAdvanced and RequestLoopHoldForTest on the loop's thread
// (RequestLoopAdvanced is ignored on any other thread, so that the progress of a recording's threads
// does not speak for the loop); RequestLoopWorkReported and RequestLoopOnLoopThread on any thread; a
// RequestLoopWork on the thread that waits (it speaks only when that is the loop's); a
// RequestLoopWatch on one watching thread. Shared state is atomic.
#pragma once

#include <cstdint>

#include "sysport/sysport.h"

// How long the loop may go without advancing before the node stops giving signs of life. A loop
// that hangs is reported by the manager within this and its silence bound.
inline constexpr uint32_t REQUEST_LOOP_STALL_MS = 5000;

// The calling thread is the request loop's from now on; it has advanced.
void RequestLoopBegin();
// The loop advanced (a request taken, its idle wait woke, a long step reported progress). Ignored
// on any thread other than the loop's.
void RequestLoopAdvanced();
// Waits while the file named by ACQ_HOLD_REQUEST_LOOP exists; returns at once without it.
void RequestLoopHoldForTest();
// Work on some thread reported progress (a progress notification): a RequestLoopWork that looks next
// takes it for an advance of the work it waits for.
void RequestLoopWorkReported();
// True on the thread of the latest RequestLoopBegin.
bool RequestLoopOnLoopThread();

// Called by the watch (on its thread) each time it counts the loop's computing as an advance, so that a
// long step that cannot report (a plugin's parse) reports through it; null: none. Set by the step.
void SetRequestLoopComputingHook(void (*hook)());

// Whether a thread computes: the share of the time between two looks that its processor time grew.
class ThreadComputing
{
public:
    // True when `cpuNs` (processor time used, -1 when it cannot be read: a thread that has ended)
    // grew by at least a small share of the time since the last look; false at the first look.
    bool Look(int64_t cpuNs, int64_t nowMs);

private:
    int64_t m_lastLookMs = 0;
    int64_t m_lastCpuNs = -1;
};

// A long step on the loop that waits for work elsewhere; see above.
class RequestLoopWork
{
public:
    // With `othersCompute`, the processor time of the process's other threads than the loop's counts
    // as the work's advance (the work runs on threads the step waits for, and nothing else computes
    // meanwhile).
    explicit RequestLoopWork(bool othersCompute = false) : m_othersCompute(othersCompute) {}
    // One look, every 100 ms or so: the loop advances when `figure` changed since the last look,
    // progress was reported meanwhile, or the other threads computed.
    void Look(uint64_t figure = 0);

private:
    bool m_othersCompute;
    ThreadComputing m_computing;
    uint64_t m_figure = 0;
    uint64_t m_reports = 0;
    bool m_looked = false;
};

// On the loop: joins a thread that finishes work, the process's computing and reported progress
// speaking for the loop meanwhile (RequestLoopWork); as OS_WaitForThreadToFinish.
int RequestLoopJoin(OS_HANDLE thread);

// One watcher's view of the loop: it keeps the processor time of the loop's thread it saw last.
class RequestLoopWatch
{
public:
    // True when the loop advanced within stallMs, counting the processor time its thread used since
    // the last look as an advance when it is more than a small share of the time between looks.
    // False while no loop has begun.
    bool Alive(uint32_t stallMs);

private:
    ThreadComputing m_computing;
    uint64_t m_generation = 0;
};
