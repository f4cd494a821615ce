// ProcessJob: one post-processing job - the plugin's library and processor, the job's devices and
// everything the plugin reads back through its callbacks (_NodeCB, which points at its job). Process
// owns the job that runs. A job whose plugin has not returned from its factory or its Start by the
// deadline is abandoned: the node goes on without it and never frees it, since the plugin may still
// run in it and call back; only a late return of the plugin's Start, followed by its Done, ends it.
//
// Threads: the request thread fills the job before its threads start. The starter thread makes the
// processor and calls its Start; the control thread waits for that (with the deadline), then for the
// plugin's Done, and ends the job; the plugin's threads call the callbacks.
// Locks: startLock orders the starter's "Start returned" against the control thread's "abandoned",
// so that exactly one of them decides the fate of a late start; it is the job's own, so it lives as
// long as an abandoned job. Everything else the threads share is either written before the threads
// start (devices, records, paths, entry points) or atomic; processor, running and stopRequested are
// read and written under the node's start/stop lock once the start has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "CtrlProtocol.h"
#include "Node/Process/NodeCB.h"
#include "Node/Process/ProcessEntries.h"
#include "PostProcessor.h"
#include "sysport/sysport.h"

struct ProcessJob
{
    ProcessJob() : nodeCB(this) {}
    ~ProcessJob()
    {
        if (wakeEvent)
            OS_DestroyEvent(wakeEvent);
    }
    ProcessJob(const ProcessJob&) = delete;
    ProcessJob& operator=(const ProcessJob&) = delete;

    // What the plugin is given; fixed before the plugin runs.
    MEDIA_ID id{};
    uint64_t first = 0;
    uint64_t last = 0;
    std::vector<POST_PROCESSING__DEVICE_DESC> devices;
    std::vector<PROCESS_DEVICE> records;
    char outputPath[POST_PROCESSING_PATH_SIZE] = {};
    uint8_t parameters[POST_PROCESSING_PARAMETER_SIZE] = {};

    OS_HANDLE library = nullptr;
    CREATE_POST_PROCESSOR_FN create = nullptr;
    DESTROY_POST_PROCESSOR_FN destroy = nullptr;
    PostProcessor* processor = nullptr;  // once the start returned (null: the factory refused)

    // Auto-reset; set when the start returns, when the plugin calls Done and when the node ends the job.
    OS_HANDLE wakeEvent = nullptr;
    OS_HANDLE controlThread = nullptr;
    OS_HANDLE starterThread = nullptr;

    std::mutex startLock;
    std::atomic<bool> startReturned{false};
    bool startResult = false;            // what Start returned; under startLock
    std::atomic<bool> abandoned{false};  // set under startLock
    std::atomic<bool> done{false};       // the plugin called Done
    std::atomic<bool> quit{false};       // the node ends without waiting any longer
    bool running = false;                // the start succeeded and the job is under way
    bool stopRequested = false;          // a stop that came while the plugin was starting
    bool ended = false;                  // processor destroyed, library unloaded
    // An abandoned job's starter after a late return: it has ended the job (lateEnded, written before)
    // and only leaves.
    bool lateEnded = false;
    std::atomic<bool> starterLeaving{false};

    _NodeCB nodeCB;
    ProcessJob* nextAbandoned = nullptr;  // Process's list of abandoned jobs
};
