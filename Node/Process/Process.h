// Process: host of the post-processing plugin that runs over a stored recording (one global instance,
// g_Process). For each job it loads the library that local.cfg names (PostProcessPluginName, used as
// given), describes the recorded devices to the plugin, lends it the callbacks of _NodeCB and unloads
// it when the plugin has called Done. The node is in PROCESS from a successful Start to that end.
//
// Device directories: a device of this node (in the recording's layout) is read from the recording's
// own directory on this node's storage, whatever the request says; another node's device from the
// request's path, and only when that path lies below this node's storage (NodeCB's opens check it).
//
// Threads:
// - The network thread runs Init, Start, Stop and DeInit.
// - The done thread (one per job, from Start to the job's end) waits for the done event, then ends the
//   job: destroys the processor, unloads the library, sets IDLE.
// - The plugin's threads call the callbacks; Done only signals the done event.
// Locks: the node's start/stop lock (g_gsStartStopSync) guards the library, the processor, the job's
// records and the done event; Start, Stop, the done thread and DeInit take it. The failure end of
// Start and DeInit join the done thread without holding it (the done thread takes it). The callbacks
// read the job's records without a lock: they are written before the processor is created and
// emptied only after it was destroyed. The stop flag is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "ClusterTopology.h"
#include "CtrlProtocol.h"
#include "Node/Process/NodeCB.h"
#include "Node/Process/ProcessEntries.h"
#include "PostProcessor.h"
#include "sysport/sysport.h"

class Process
{
public:
    Process() : m_NodeCB(this) {}
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Init();  // returns true
    // Ends a job still running (a node that quits): asks the plugin to stop, waits a bounded time
    // for its Done, then ends the job without it.
    void DeInit();

    // Starts a job; every outcome sends a status notification. A failure reports its reason (code 2)
    // and leaves the node IDLE.
    bool Start(const MEDIA_ID* id, uint64_t first, uint64_t last, const void* parameters, uint32_t parameterSize,
               const char* outputPath, const RECORDED_DEVICE_INFO* entries, uint32_t count, uint32_t entriesSize);
    // Asks a running job's plugin to stop; the job ends when the plugin calls Done. Without a job a
    // status notification answers at once. Returns true.
    bool Stop();

    // Body of the done thread (entered through ProcessDoneThreadProc).
    void DoneThreadProc();

private:
    friend class _NodeCB;

    // Steps of Start under the start/stop lock; false: the failure end follows.
    bool LoadPlugin();
    bool StartDoneThread();
    bool DescribeDevices(const RECORDED_DEVICE_INFO* entries, uint32_t count, uint32_t entriesSize);
    // Failure end of Start, entered and left holding the start/stop lock once.
    void FailStart();
    // Joins and closes the done thread; the caller does not hold the start/stop lock.
    void JoinDoneThread();
    // Destroys the processor, unloads the library, empties the job, destroys the done event; IDLE
    // when the node was in PROCESS. Under the start/stop lock.
    void EndJob();

    MEDIA_ID m_Id{};
    std::unique_ptr<ClusterTopology> m_pTopology;  // the recording's layout; null: every device is remote
    std::vector<POST_PROCESSING__DEVICE_DESC> m_Devices;
    std::vector<PROCESS_DEVICE> m_Records;
    char m_szOutputPath[POST_PROCESSING_PATH_SIZE] = {};
    uint8_t m_Parameters[POST_PROCESSING_PARAMETER_SIZE] = {};
    OS_HANDLE m_hLibrary = nullptr;
    PostProcessor* m_pProcessor = nullptr;
    DESTROY_POST_PROCESSOR_FN m_pDestroy = nullptr;
    OS_HANDLE m_hDoneEvent = nullptr;
    OS_HANDLE m_hDoneThread = nullptr;
    std::atomic<bool> m_bStop{false};
    _NodeCB m_NodeCB;
};

extern Process g_Process;
