#include "Node/Process/Process.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ClusterTopology.h"
#include "LogLib/Log.h"
#include "MediaIdGuids.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Notify.h"
#include "Node/PluginName.h"
#include "Node/Storage/RecordMetadata.h"
#include "Node/Storage/Storage.h"
#include "Node/StartStopLock.h"

Process g_Process;

namespace
{

// How long the node waits for a plugin to call Done after its Stop when it ends a job without it (a
// node that quits, an abandoned job whose start returned late), or for a starting plugin to return when
// it quits.
constexpr uint32_t kDoneWaitMs = 5000;

void* ProcessControlThreadProc(void* job)
{
    g_Process.ControlJob(*static_cast<ProcessJob*>(job));
    return nullptr;
}

// The plugin's factory and Start. Touches nothing of the node but the job and the log: an abandoned
// job's starter may return at any time, even while the node ends.
void* ProcessStarterThreadProc(void* argument)
{
    ProcessJob& job = *static_cast<ProcessJob*>(argument);
    PostProcessor* processor = job.create(Log, &job.nodeCB);
    const bool started = processor && processor->Start(&job.devices, job.first, job.last, job.outputPath,
                                                       job.parameters, sizeof(job.parameters));
    bool abandoned;
    {
        std::lock_guard<std::mutex> guard(job.startLock);
        job.processor = processor;
        job.startResult = started;
        job.startReturned = true;
        abandoned = job.abandoned;
    }
    if (!abandoned)
    {
        OS_SetEvent(job.wakeEvent);
        return nullptr;
    }
    // Nobody waits for this job any more and its work is not wanted: the plugin is asked to stop and,
    // once it has called Done, destroyed and unloaded as at a job's end. A plugin that does not end
    // stays loaded with its job, since its threads may still run in them.
    Log(LOG_LEVEL_ERROR, "Post processing plugin returned from its start after its job was abandoned");
    bool ended = !started;
    if (started)
    {
        processor->Stop();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDoneWaitMs);
        while (!job.done && std::chrono::steady_clock::now() < deadline)
            OS_WaitForEvent(job.wakeEvent, 100);
        ended = job.done;
    }
    if (ended)
    {
        if (processor)
            job.destroy(processor);
        OS_UnloadLibrary(job.library);
    }
    job.lateEnded = ended;
    job.starterLeaving = true;
    return nullptr;
}

template <size_t N>
void CopyText(char (&out)[N], const char* text)
{
    const size_t length = text ? strnlen(text, N - 1) : 0;
    if (length)
        std::memcpy(out, text, length);
    out[length] = 0;
}

void EndProcessState()
{
    if (g_pStatus->GetState() == PROCESS)
    {
        SetState(IDLE);
        Log(LOG_LEVEL_INFO, "Post processing stopped");
    }
    NotifyStatus();
}

}  // namespace

bool Process::Init()
{
    return true;
}

void Process::DeInit()
{
    ProcessJob* job;
    bool running;
    {
        StartStopLock lock;
        ReapJobs(true);
        job = m_pJob.get();
        if (!job)
            return;
        running = job->running;
        if (running)
            job->processor->Stop();
        else
            job->stopRequested = true;
    }
    // A timed wait that succeeds has joined the thread.
    if (!OS_WaitForThreadToFinishWithTimeout(job->controlThread, kDoneWaitMs))
    {
        Log(LOG_LEVEL_ERROR, running ? "Post processing plugin did not end its job - unloading it"
                                     : "Post processing plugin did not return from its start - abandoning its job");
        job->quit = true;
        OS_SetEvent(job->wakeEvent);
        OS_WaitForThreadToFinish(job->controlThread);
    }
    OS_CloseThreadHandle(job->controlThread);
    StartStopLock lock;
    // The control thread is gone (an abandoned job stays where it is).
    job->controlThread = nullptr;
    if (m_pJob.get() == job)
    {
        if (!job->ended)
            EndJob(*job);
        m_pJob.reset();
    }
}

bool Process::Start(const MEDIA_ID* id, uint64_t first, uint64_t last, const void* parameters, uint32_t parameterSize,
                    const char* outputPath, const RECORDED_DEVICE_INFO* entries, uint32_t count, uint32_t entriesSize)
{
    StartStopLock lock;
    ReapJobs(false);
    if (m_pJob)
    {
        // The dispatcher starts a job only in IDLE, which a running job leaves only at its end.
        ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot start processing - busy");
        NotifyStatus();
        return false;
    }
    m_pJob = std::make_unique<ProcessJob>();
    ProcessJob& job = *m_pJob;
    job.id = *id;
    job.first = first;
    job.last = last;
    // The plugin may keep the output path and the parameters until the job ends.
    CopyText(job.outputPath, outputPath);
    std::memcpy(job.parameters, parameters,
                parameterSize < sizeof(job.parameters) ? parameterSize : sizeof(job.parameters));
    bool ready = LoadPlugin(job) && DescribeDevices(job, entries, count, entriesSize);
    if (ready)
    {
        job.wakeEvent = OS_CreateAutoEvent(0);
        if (!job.wakeEvent)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to create event during post processing initialization (%u)",
                        OS_GetLastError());
            ready = false;
        }
    }
    if (!ready)
    {
        Log(LOG_LEVEL_INFO, "Failed to start post processing");
        EndJob(job);
        m_pJob.reset();
        return false;
    }
    // The answer goes out before the plugin runs: whatever the plugin then does, the request is
    // answered and this thread serves the next one.
    SetState(PROCESS);
    NotifyStatus();
    job.controlThread = OS_CreateThread(ProcessControlThreadProc, &job);
    if (!job.controlThread)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to create thread during post processing initialization (%u)",
                    OS_GetLastError());
        Log(LOG_LEVEL_INFO, "Failed to start post processing");
        EndJob(job);
        m_pJob.reset();
        return false;
    }
    return true;
}

void Process::ControlJob(ProcessJob& job)
{
    job.starterThread = OS_CreateThread(ProcessStarterThreadProc, &job);
    if (!job.starterThread)
    {
        StartStopLock lock;
        ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to create thread during post processing initialization (%u)",
                    OS_GetLastError());
        Log(LOG_LEVEL_INFO, "Failed to start post processing");
        EndJob(job);
        return;
    }
    if (!WaitForStart(job))
    {
        StartStopLock lock;
        if (AbandonJob(job))
            return;
    }
    OS_WaitForThreadToFinish(job.starterThread);
    OS_CloseThreadHandle(job.starterThread);
    job.starterThread = nullptr;
    {
        StartStopLock lock;
        if (!job.startResult)
        {
            // A refusing Start gives its own reasons in the log; the client must still learn that the
            // job did not run.
            ReportError(ERROR_CODE__REQUEST_FAILED,
                        job.processor ? "Post processing plugin failed to start" : "Failed to create post processor");
            Log(LOG_LEVEL_INFO, "Failed to start post processing");
            EndJob(job);
            return;
        }
        job.running = true;
        Log(LOG_LEVEL_INFO, "Post processing started");
        if (job.stopRequested)
            job.processor->Stop();
    }
    while (!job.done && !job.quit)
        OS_WaitForEvent(job.wakeEvent, OS_INFINITE);
    // A node that ends without the plugin's Done ends the job itself.
    if (!job.done)
        return;
    StartStopLock lock;
    if (!job.ended)
        EndJob(job);
}

bool Process::WaitForStart(ProcessJob& job)
{
    using namespace std::chrono;
    const steady_clock::time_point deadline = steady_clock::now() + milliseconds(kStartDeadlineMs);
    while (!job.startReturned && !job.quit)
    {
        const int64_t left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0)
            break;
        OS_WaitForEvent(job.wakeEvent, static_cast<uint32_t>(left));
    }
    return job.startReturned;
}

bool Process::AbandonJob(ProcessJob& job)
{
    {
        std::lock_guard<std::mutex> guard(job.startLock);
        if (job.startReturned)
            return false;
        job.abandoned = true;
    }
    // A node that quits says why in DeInit.
    if (!job.quit)
        ReportError(ERROR_CODE__REQUEST_FAILED, "Post processing plugin is not responding");
    Log(LOG_LEVEL_INFO, "Post processing job abandoned");
    job.nextAbandoned = m_pAbandonedJobs;
    m_pAbandonedJobs = m_pJob.release();
    EndProcessState();
    return true;
}

bool Process::LoadPlugin(ProcessJob& job)
{
    char name[Config::PathSize];
    g_Config.GetPostProcessingPluginName(name);
    if (!name[0])
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Plugin for post processing is not defined in the config file");
        return false;
    }
    Log(LOG_LEVEL_INFO, "Loading Post Processing plugin %s", name);
    std::string reason;
    job.library = LoadPostProcessingPlugin(name, &reason);
    if (job.library)
    {
        job.create =
            reinterpret_cast<CREATE_POST_PROCESSOR_FN>(OS_GetProcAddress(job.library, CREATE_POST_PROCESSOR_NAME));
        job.destroy =
            reinterpret_cast<DESTROY_POST_PROCESSOR_FN>(OS_GetProcAddress(job.library, DESTROY_POST_PROCESSOR_NAME));
        if (job.create && job.destroy)
            return true;
        reason = std::string("it has no ") + (job.create ? DESTROY_POST_PROCESSOR_NAME : CREATE_POST_PROCESSOR_NAME);
    }
    if (job.library)
        OS_UnloadLibrary(job.library);
    job.library = nullptr;
    job.create = nullptr;
    job.destroy = nullptr;
    ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to load post processing plugin '%s': %s", name, reason.c_str());
    return false;
}

bool Process::DescribeDevices(ProcessJob& job, const RECORDED_DEVICE_INFO* entries, uint32_t count,
                              uint32_t entriesSize)
{
    RECORD_METADATA* record = nullptr;
    // A record.meta that could not be read leaves the pointer null although the reader succeeds.
    if (!g_Storage.Process_GetRecordMetadata(&job.id, nullptr, &record, nullptr) || !record)
    {
        std::free(record);
        ReportError(ERROR_CODE__REQUEST_FAILED, "Can't get record metadata in post processing initialization");
        return false;
    }
    // The reader has checked the file against its type count (at most two types, 160 + 264 bytes per
    // type present, no node count above 64, no device number beyond 4096). A layout that still cannot
    // be read makes every device remote; a previous job's layout is never used.
    std::unique_ptr<ClusterTopology> topology;
    if (record->NodeCount <= ClusterTopology::MaxNodes && record->DeviceTypeCount >= 1 &&
        record->DeviceTypeCount <= RecordMetadata::MaximumTypes)
        topology = RecordMetadata::ReadTopology(record, RecordMetadata::HeadSize + uint64_t(record->DeviceTypeCount) *
                                                                                       RecordMetadata::TypeSize);
    std::free(record);

    if (!ProcessEntries::Parse(entries, count, entriesSize, &job.records))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Invalid data path in post processing initialization");
        return false;
    }
    const uint32_t node = g_Config.GetLocalNodeID();
    job.devices.reserve(job.records.size());
    for (PROCESS_DEVICE& device : job.records)
    {
        const uint32_t type = device.deviceType;
        bool local = false;
        if (topology && type < static_cast<uint32_t>(topology->GetDeviceTypeCount()))
        {
            const uint64_t firstNumber = topology->GetFirstDeviceID(type, node);
            const uint64_t devices = topology->GetDeviceCount(type, node);
            local = firstNumber != ClusterTopology::NoID && device.deviceNumber >= firstNumber &&
                    device.deviceNumber < firstNumber + devices;
        }
        device.remote = !local;
        char directory[Storage::PathSize];
        const MediaIdGuids ids(job.id);  // pointers into the packed record could be misaligned
        // This node's devices are read where the recording put them, not where the request says.
        if (local && g_Storage.GetMediaPath_RecordedConfig(
                         directory, static_cast<MEDIA_LOCATION>(job.id.location), &ids.media, &ids.recording,
                         &ids.scene, static_cast<CAPTURE_DEVICE_TYPE>(type), device.deviceNumber, topology.get()))
            device.path = directory;
        job.devices.push_back({device.deviceType, device.deviceNumber, device.remote});
    }
    return true;
}

void Process::EndJob(ProcessJob& job)
{
    if (job.processor && job.destroy)
        job.destroy(job.processor);
    job.processor = nullptr;
    job.destroy = nullptr;
    job.create = nullptr;
    if (job.library)
        OS_UnloadLibrary(job.library);
    job.library = nullptr;
    std::vector<POST_PROCESSING__DEVICE_DESC>().swap(job.devices);
    std::vector<PROCESS_DEVICE>().swap(job.records);
    job.running = false;
    job.ended = true;
    EndProcessState();
}

void Process::ReapJobs(bool waitForLateStarts)
{
    if (m_pJob && m_pJob->ended)
    {
        if (m_pJob->controlThread)
        {
            OS_WaitForThreadToFinish(m_pJob->controlThread);
            OS_CloseThreadHandle(m_pJob->controlThread);
        }
        m_pJob.reset();
    }
    for (ProcessJob** link = &m_pAbandonedJobs; *link;)
    {
        ProcessJob* job = *link;
        if (job->controlThread)
        {
            OS_WaitForThreadToFinish(job->controlThread);
            OS_CloseThreadHandle(job->controlThread);
            job->controlThread = nullptr;
        }
        // A starter that returned late ends within a bounded time; one still in the plugin is left.
        if (job->starterThread && (job->starterLeaving || (waitForLateStarts && job->startReturned)))
        {
            OS_WaitForThreadToFinish(job->starterThread);
            OS_CloseThreadHandle(job->starterThread);
            job->starterThread = nullptr;
            if (job->lateEnded)
            {
                *link = job->nextAbandoned;
                delete job;
                continue;
            }
        }
        link = &job->nextAbandoned;
    }
}

bool Process::Stop()
{
    StartStopLock lock;
    if (!m_pJob || m_pJob->ended)
        NotifyStatus();
    else if (m_pJob->running)
        m_pJob->processor->Stop();
    else
        m_pJob->stopRequested = true;  // delivered once the plugin's Start returned
    return true;
}
