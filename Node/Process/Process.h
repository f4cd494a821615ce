// Process: host of the post-processing plugin that runs over a stored recording (one global instance,
// g_Process). For each job it loads the library that local.cfg names (PostProcessPluginName, used as
// given), describes the recorded devices to the plugin, lends it the callbacks of _NodeCB and unloads
// it when the plugin has called Done. The node is in PROCESS from a successful Start to that end.
//
// Device directories: a device of this node (in the recording's layout) is read from the recording's
// own directory on this node's storage, whatever the request says; another node's device from the
// request's path, and only when that path lies below this node's storage (NodeCB's opens check it).
//
// Starting: the request thread loads the library and describes the devices, then hands the job over
// and answers at once (state PROCESS); the plugin's factory and Start run on a starter thread of the
// job. A plugin that has not returned from them within kStartDeadlineMs is reported "Post processing
// plugin is not responding" and its job abandoned (state IDLE): the node keeps serving requests and
// can quit whatever the plugin does. A plugin that crashes takes the node down: it runs in the node's
// process.
//
// Threads:
// - The network thread runs Init, Start, Stop and DeInit.
// - Per job a control thread (from Start to the job's end) and a starter thread (the plugin's factory
//   and Start); see ProcessJob.h.
// - The plugin's threads call the callbacks; Done only signals the job's control thread.
// Locks: the node's start/stop lock (g_gsStartStopSync) guards m_pJob, m_pAbandonedJobs, the job's
// library and processor and the node state changes here; Start, Stop, DeInit and the control thread
// take it, never the starter thread (it may outlive the node's globals in an abandoned job). DeInit
// waits for a control thread without holding it.
#pragma once

#include <cstdint>
#include <memory>

#include "CtrlProtocol.h"
#include "Node/Process/ProcessJob.h"

class Process
{
public:
    // How long the plugin's factory and Start together may take before the job is abandoned: ample for
    // a plugin that only sets its work going, as the contract asks.
    static constexpr uint32_t kStartDeadlineMs = 10000;

    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Init();  // returns true
    // Ends a job still running (a node that quits): asks the plugin to stop, waits a bounded time
    // for its Done (or for its start to return), then ends or abandons the job without it.
    void DeInit();

    // Starts a job. A failure before the plugin runs reports its reason (code 2), leaves the node IDLE
    // and answers with a status notification (false). Otherwise the node enters PROCESS, answers with
    // a status notification and the plugin starts off this thread (true); a plugin that then fails,
    // or does not return in time, ends the job with its reason and another status notification.
    bool Start(const MEDIA_ID* id, uint64_t first, uint64_t last, const void* parameters, uint32_t parameterSize,
               const char* outputPath, const RECORDED_DEVICE_INFO* entries, uint32_t count, uint32_t entriesSize);
    // Asks a running job's plugin to stop (one that is still starting, once its Start returned); the
    // job ends when the plugin calls Done. Without a job a status notification answers at once.
    // Returns true.
    bool Stop();

    // Body of a job's control thread.
    void ControlJob(ProcessJob& job);

private:
    // Steps of Start under the start/stop lock; false: the failure end follows.
    bool LoadPlugin(ProcessJob& job);
    bool DescribeDevices(ProcessJob& job, const RECORDED_DEVICE_INFO* entries, uint32_t count, uint32_t entriesSize);
    // Waits for the plugin's start until the deadline or the node's end; true when it returned.
    static bool WaitForStart(ProcessJob& job);
    // Under the start/stop lock: the plugin did not return in time. False when its start returned
    // after all (the job goes on).
    bool AbandonJob(ProcessJob& job);
    // Destroys the processor, unloads the library, empties the job; IDLE when the node was in PROCESS.
    // Under the start/stop lock.
    void EndJob(ProcessJob& job);
    // Frees a job that has ended and abandoned jobs whose plugins have been unloaded since, and joins
    // the threads of jobs that have left (waitForLateStarts: also the starters that returned late and
    // are ending their jobs). Under the start/stop lock (those threads no longer take it).
    void ReapJobs(bool waitForLateStarts);

    std::unique_ptr<ProcessJob> m_pJob;
    // Linked through ProcessJob::nextAbandoned; freed only once a late start has unloaded its plugin,
    // since the plugin may run in them until then (a plain pointer, so that not even the end of the
    // process frees them under a running plugin).
    ProcessJob* m_pAbandonedJobs = nullptr;
};

extern Process g_Process;
