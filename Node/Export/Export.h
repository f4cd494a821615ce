// Export: exports a time range of a recording for selected devices of this node to image sequences
// or video files. Start copies the request, selects this node's devices and starts the job thread,
// which runs one ExportDevice per device, at most eight at once and within the node's CPU and GPU
// budget; the node is in EXPORT while the job thread runs.
//
// Threads and locks:
// - Init and DeInit run on the main thread; Start and Stop on the network thread (Stop also on the
//   job thread); Progress on the jobs' writer threads and, for a job's end, its reader thread.
// - Only the job thread creates, starts, reaps and destroys jobs. The start/stop lock
//   (g_gsStartStopSync) guards the job slots; the job thread never holds it while it waits.
// - Stop flags the export and every job under the lock and signals the job event; the job thread
//   then tears the jobs down. Stop from the network thread joins the job thread outside the lock.
// - Progress writes only the caller's own entry (an atomic) before the mean is taken; it does not take
//   the start/stop lock, since the job thread joins the threads that call it while it holds that lock.
//   The progress lock (taken last, held only to take the mean and send it) keeps the notifications in
//   order: a writer's lower mean is never sent after another writer's higher one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ClusterTopology.h"
#include "CtrlProtocol.h"
#include "Node/Export/ExportBufferStore.h"
#include "Node/Export/ExportDevice.h"
#include "Node/Export/ExportTypes.h"
#include "sysport/sysport.h"

class Export : public ExportJobOwner
{
public:
    static constexpr uint32_t JobSlots = 8;
    // Creates the job of one device (not initialised), which the export then owns; the default makes
    // an ExportCamera.
    using JobFactory = ExportDevice* (*)(Export* owner, uint32_t slot, uint32_t type, uint32_t number);

    // Creates the export event; on failure reports "Cannot create export event (%d)" (code 128).
    bool Init();
    // The node's end: stops a running export as Stop does, the first of the node's parts, so that no
    // further camera starts (each one not started is reported); waits for the job thread, destroys
    // the event, frees the request copy.
    void DeInit();
    bool Start(const MEDIA_ID* id, uint64_t first, uint64_t last, const char* exportRoot, uint32_t passThrough,
               const EXPORT_DEVICES_DESC* devices, uint32_t count);
    void Stop();
    // ---- The jobs' owner ----
    // Records the progress (0 to 1) of the job in the slot and sends the mean over all devices.
    void Progress(uint32_t slot, float value) override;
    // Called by a job's reader thread when the job ended (running flag already clear).
    void JobEnded() override { OS_SetEvent(m_hJobEvent); }
    // A job failed: the export stops at the job thread's next wake-up while devices remain.
    void Abort(uint32_t deviceNumber) override;
    const char* ExportRoot() const override { return m_szExportRoot; }
    // The export's jobs share read buffers; freed when the export ends.
    ExportBufferStore* ReadBufferStore() override { return &m_ReadBuffers; }
    bool IsAborted() const { return m_bAbort.load(); }

    // ---- Test seams ----
    void SetJobFactory(JobFactory factory) { m_JobFactory = factory; }
    // CPU cores and GPUs the job thread plans with; 0xFFFFFFFF = the node's counts.
    void SetBudgetForTest(uint32_t cpu, uint32_t gpu)
    {
        m_uiBudgetCPU = cpu;
        m_uiBudgetGPU = gpu;
    }
    // Most jobs that ran at once during the last export.
    uint32_t PeakRunningJobs() const { return m_uiPeakJobs.load(); }
    // Waits (bounded) until the job thread of the last export has done its work; true when it has.
    // Does not join: Start and Stop do.
    bool WaitForJobThread(uint32_t ms);
    float MeanProgress() const;
    size_t SelectedDevices() const { return m_Devices.size(); }

private:
    struct SLOT
    {
        std::unique_ptr<ExportDevice> job;
        uint32_t device = 0;  // index into m_Devices
        _EXPORT_HW_RES_USAGE usage{};
    };
    struct SELECTED
    {
        uint32_t DescIndex;
        uint32_t DeviceNumber;
        std::atomic<float> Progress{0.0f};
    };

    // How a device's job came out of StartDeviceJob.
    enum class JOB_START
    {
        Running,
        Failed,      // said in the log; the export goes on to the next device
        Stopped,     // the stop cut the start short: the device is one the export did not start
        DoesNotFit,  // over the budget beside the running jobs: tried again once a job has ended
    };

    static void* ExportDeviceSpawnThreadProc(void* self);
    // Starts a job for each selected device in turn, as the budget allows, then waits for the jobs.
    void JobThread();
    // Job thread: a slot without a job, -1 when every slot holds one.
    int FreeSlot();
    // Job thread: makes, initialises and starts the job of device `device` in slot `slot`.
    JOB_START StartDeviceJob(JobFactory factory, uint32_t slot, uint32_t device, uint32_t budgetCPU,
                             uint32_t budgetGPU);
    // Job thread: reaps the jobs that end until none is left or the export stops; whether a job was left.
    bool WaitForJobsToEnd();
    void SelectDevices();
    // The selected devices from `first` on that no job was started for (the export stopped or failed
    // before them): each named once.
    void NameDevicesNotStarted(uint32_t first);
    // Under the lock: de-initialises and destroys the jobs whose running flag is clear (all: every job).
    void Reap(bool all);
    // Under the lock: every job gone; IDLE; status notification (with the report that the node's end
    // stopped the export, when it did).
    void TearDown(bool nodeEnds);
    void JoinJobThread();
    void FlagStop();  // under the lock: the stop flags of the export and of every job; wakes the job thread
    bool Stopping() const { return m_bStop.load(); }

    OS_HANDLE m_hJobEvent = nullptr;
    std::unique_ptr<ClusterTopology> m_pTopology;
    char m_szExportRoot[2048] = {};
    MEDIA_ID m_Id{};
    uint64_t m_ullFirst = 0;
    uint64_t m_ullLast = 0;
    std::vector<EXPORT_DEVICES_DESC> m_Descs;
    std::vector<std::unique_ptr<SELECTED>> m_Devices;
    std::mutex m_ProgressLock;
    float m_fSentProgress = 0.0f;  // guarded by m_ProgressLock
    OS_HANDLE m_hJobThread = nullptr;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bNodeEnds{false};  // DeInit stops the export: the node quits or restarts
    SLOT m_Slots[JobSlots];
    std::atomic<bool> m_bAbort{false};
    std::atomic<uint32_t> m_uiFailedDevice{0};  // the device whose job failed first
    uint32_t m_uiUsedCPU = 0;
    uint32_t m_uiUsedGPU = 0;
    uint32_t m_uiBudgetCPU = 0xFFFFFFFF;
    uint32_t m_uiBudgetGPU = 0xFFFFFFFF;
    std::atomic<uint32_t> m_uiPeakJobs{0};
    std::atomic<bool> m_bJobThreadRunning{false};  // set by Start, cleared as the job thread returns
    JobFactory m_JobFactory = nullptr;
    ExportBufferStore m_ReadBuffers;
};

extern Export g_Export;
