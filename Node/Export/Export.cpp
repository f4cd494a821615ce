#include "Node/Export/Export.h"

#include <algorithm>
#include <cstring>

#include "Common/ExportContainers.h"
#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Export/ExportCamera.h"
#include "Node/Globals.h"
#include "Node/Notify.h"
#include "Node/RequestLoop.h"
#include "Node/StartStopLock.h"
#include "Node/Storage/Storage.h"
#include "Node/Streamer/MTStream.h"
#include "sysport/sysport.h"

Export g_Export;

namespace
{
const char* TypeWord(uint32_t type)
{
    return type == 0 ? "cameras" : "sensors";
}

thread_local bool t_onJobThread = false;

ExportDevice* CreateCameraJob(Export* owner, uint32_t slot, uint32_t type, uint32_t number)
{
    return new ExportCamera(owner, slot, type, number);
}
}  // namespace

bool Export::Init()
{
    m_hJobEvent = OS_CreateAutoEvent(0);
    if (!m_hJobEvent)
    {
        ReportError(ERROR_CODE__INIT_FAILURE, "Cannot create export event (%d)", static_cast<int>(OS_GetLastError()));
        return false;
    }
    return true;
}

void Export::DeInit()
{
    m_bNodeEnds = true;
    if (m_hJobThread)
        FlagStop();
    JoinJobThread();
    OS_DestroyEvent(m_hJobEvent);
    m_hJobEvent = nullptr;
    m_pTopology.reset();
    m_Descs.clear();
    m_Devices.clear();
}

void Export::JoinJobThread()
{
    if (!m_hJobThread)
        return;
    // The jobs' last writes speak for the request loop meanwhile.
    RequestLoopJoin(m_hJobThread);
    OS_CloseThreadHandle(m_hJobThread);
    m_hJobThread = nullptr;
}

bool Export::WaitForJobThread(uint32_t ms)
{
    // Polls the thread's own end mark: joining here would leave Start or Stop a thread joined twice.
    for (uint32_t waited = 0; m_bJobThreadRunning.load() && waited < ms; waited += 5)
        OS_Sleep(5);
    return !m_bJobThreadRunning.load();
}

void Export::SelectDevices()
{
    const uint32_t node = g_Config.GetLocalNodeID();
    const bool single = m_pTopology->GetNodeCount() == 1 && m_Id.location == MEDIA_LOCATION__GENERAL_STORAGE;
    for (uint32_t i = 0; i < m_Descs.size(); ++i)
    {
        const EXPORT_DEVICES_DESC& desc = m_Descs[i];
        const uint32_t type = static_cast<uint32_t>(desc.deviceType);
        if (type > 1)
        {
            Log(LOG_LEVEL_ERROR, "Unknown device type in export request (%u)", type);
            continue;
        }
        const uint32_t total = m_pTopology->GetDeviceCount(type, 0);
        if (static_cast<int32_t>(type) >= m_pTopology->GetDeviceTypeCount() || total == 0)
            continue;
        const uint32_t first = m_pTopology->GetFirstDeviceID(type, node);
        const uint32_t count = m_pTopology->GetDeviceCount(type, node);
        for (uint32_t j = 1; j <= total && j <= 4096; ++j)
        {
            if (!DeviceMaskSelects(desc, j))
                continue;
            if (single || (j >= first && j < first + count))
            {
                auto entry = std::make_unique<SELECTED>();
                entry->DescIndex = i;
                entry->DeviceNumber = j;
                m_Devices.push_back(std::move(entry));
            }
        }
    }
}

bool Export::Start(const MEDIA_ID* id, uint64_t first, uint64_t last, const char* exportRoot, uint32_t,
                   const EXPORT_DEVICES_DESC* devices, uint32_t count)
{
    StartStopLock lock;
    JoinJobThread();
    m_pTopology.reset();
    for (SLOT& slot : m_Slots)
        slot = SLOT{};
    m_bAbort = false;
    m_uiFailedDevice = 0;
    m_uiUsedCPU = m_uiUsedGPU = 0;
    m_uiPeakJobs = 0;
    m_Id = *id;
    m_ullFirst = first;
    m_ullLast = last;
    std::memset(m_szExportRoot, 0, sizeof(m_szExportRoot));
    std::strncpy(m_szExportRoot, exportRoot, sizeof(m_szExportRoot) - 1);
    m_Descs.assign(devices, devices + count);
    m_Devices.clear();
    {
        std::lock_guard<std::mutex> progress(m_ProgressLock);
        m_fSentProgress = 0.0f;
    }
    ClusterTopology* topology = nullptr;
    const bool found = g_Storage.Media_GetInfo(id, nullptr, nullptr, &topology);
    m_pTopology.reset(topology);
    if (found && m_pTopology)
        SelectDevices();
    OS_ResetEvent(m_hJobEvent);
    m_bStop = false;
    m_bNodeEnds = false;
    m_bJobThreadRunning = true;
    m_hJobThread = OS_CreateThread(ExportDeviceSpawnThreadProc, this);
    if (!m_hJobThread)
        m_bJobThreadRunning = false;
    if (m_hJobThread)
        SetState(EXPORT);
    else
        ReportError(ERROR_CODE__REQUEST_FAILED, "Cannot create export thread (%d)",
                    static_cast<int>(OS_GetLastError()));
    // A node that holds none of the export's cameras is not held in EXPORT: the manager keeps the
    // cluster in EXPORT while another node still exports, also when this one is back in IDLE before
    // every node answered the start.
    NotifyStatus();
    return true;
}

void Export::FlagStop()
{
    StartStopLock lock;
    m_bStop = true;
    for (SLOT& slot : m_Slots)
        if (slot.job)
            slot.job->Stop();
    OS_SetEvent(m_hJobEvent);
}

void Export::Stop()
{
    FlagStop();
    // The job thread tears the jobs down and ends EXPORT; only another thread may wait for it.
    if (t_onJobThread)
        return;
    JoinJobThread();
    // Also without a job thread (it ended already) the stop is answered and EXPORT left.
    StartStopLock lock;
    if (g_pStatus->GetState() == EXPORT)
        SetState(IDLE);
    NotifyStatus();
}

void Export::Abort(uint32_t deviceNumber)
{
    uint32_t none = 0;
    m_uiFailedDevice.compare_exchange_strong(none, deviceNumber);
    m_bAbort.store(true);
}

void Export::Progress(uint32_t slot, float value)
{
    // No start/stop lock: the job thread holds it while it joins the writers that call this. The
    // slot's entry was set before the job started its threads, and the vector is fixed while the
    // job thread runs.
    if (slot >= JobSlots || m_Slots[slot].device >= m_Devices.size())
        return;
    // Writers of one job report out of order: a device's progress only grows.
    std::atomic<float>& progress = m_Devices[m_Slots[slot].device]->Progress;
    float previous = progress.load();
    while (value > previous && !progress.compare_exchange_weak(previous, value))
    {}
    g_Storage.UpdateStorageFreeSpace(MEDIA_LOCATION__GENERAL_STORAGE);
    // Writers finishing together would otherwise send their means in any order, and the manager keeps
    // the last one: a finished export could stay below 100%.
    std::lock_guard<std::mutex> lock(m_ProgressLock);
    const float mean = MeanProgress();
    if (mean < m_fSentProgress)
        return;
    m_fSentProgress = mean;
    NotifyProgress(mean);
}

float Export::MeanProgress() const
{
    if (m_Devices.empty())
        return 0.0f;
    double sum = 0.0;
    for (const auto& device : m_Devices)
        sum += device->Progress.load();
    return static_cast<float>(sum / static_cast<double>(m_Devices.size()));
}

void* Export::ExportDeviceSpawnThreadProc(void* self)
{
    auto* exporter = static_cast<Export*>(self);
    t_onJobThread = true;
    exporter->JobThread();
    exporter->m_bJobThreadRunning = false;
    return nullptr;
}

void Export::Reap(bool all)
{
    for (SLOT& slot : m_Slots)
    {
        if (!slot.job || (!all && slot.job->IsRunning()))
            continue;
        if (all)
            slot.job->Stop();
        slot.job->DeInit();
        slot.job.reset();
        m_uiUsedCPU -= slot.usage.CPU;
        m_uiUsedGPU -= slot.usage.GPU;
        slot.usage = {};
    }
}

void Export::TearDown(bool nodeEnds)
{
    StartStopLock lock;
    Reap(true);
    if (nodeEnds)
        ReportError(ERROR_CODE__REQUEST_FAILED,
                    "Export stopped: the node is ending; the files exported before the stop stay");
    m_ReadBuffers.Clear();
    if (g_pStatus->GetState() == EXPORT)
        SetState(IDLE);
    NotifyStatus();
}

void Export::NameDevicesNotStarted(uint32_t first)
{
    for (uint32_t d = first; d < m_Devices.size(); ++d)
    {
        const uint32_t number = m_Devices[d]->DeviceNumber;
        if (m_Descs[m_Devices[d]->DescIndex].deviceType != 0)
            continue;  // never exported: said as the export met them
        // A client that stopped the export knows why the rest was not; a failure, or the node's end,
        // the client hears.
        if (m_bAbort.load())
            ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Not exported: the export stopped when camera %u failed",
                        number, m_uiFailedDevice.load());
        else if (m_bNodeEnds.load())
            ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Not exported: the node is ending", number);
        else
            Log(LOG_LEVEL_INFO, "Camera %u: Not exported: the export was stopped", number);
    }
}

void Export::JobThread()
{
    const uint32_t budgetCPU = m_uiBudgetCPU != 0xFFFFFFFF ? m_uiBudgetCPU : g_uiCPUCount;
    const uint32_t budgetGPU = m_uiBudgetGPU != 0xFFFFFFFF ? m_uiBudgetGPU : g_uiGPUCount.load();
    JobFactory factory = m_JobFactory ? m_JobFactory : CreateCameraJob;
    if (!m_pTopology)
    {
        TearDown(false);
        Log(LOG_LEVEL_INFO, "Nothing to export (RecordedTopology is NULL)");
        return;
    }
    auto waitAndReap = [this]() {
        OS_WaitForEvent(m_hJobEvent, OS_INFINITE);
        StartStopLock lock;
        Reap(false);
    };
    uint32_t tried = 0;  // the devices before it were started, failed or skipped
    for (uint32_t d = 0; d < m_Devices.size() && !Stopping(); ++d)
    {
        const uint32_t type = m_Descs[m_Devices[d]->DescIndex].deviceType;
        if (type != 0)
        {
            Log(LOG_LEVEL_INFO, "Export to %s is not supported", TypeWord(type));
            tried = d + 1;
            continue;
        }
        for (;;)
        {
            const int free = FreeSlot();
            if (free >= 0)
            {
                const JOB_START start = StartDeviceJob(factory, static_cast<uint32_t>(free), d, budgetCPU, budgetGPU);
                if (start == JOB_START::Stopped)
                    break;
                if (start != JOB_START::DoesNotFit)
                {
                    tried = d + 1;
                    break;
                }
            }
            waitAndReap();  // no slot, or did not fit: wait for a job to end, then try the same device again
            if (Stopping() || m_bAbort)
                break;
        }
        if (m_bAbort && !Stopping())
        {
            m_bStop = true;
            break;
        }
    }
    NameDevicesNotStarted(tried);
    const bool anyJob = WaitForJobsToEnd();
    // The node's end stopped jobs that ran or were still to come: the client hears that the export
    // was not done, not only that the node went.
    const bool cut = Stopping() && (anyJob || tried < m_Devices.size());
    TearDown(cut && m_bNodeEnds.load());
    Log(LOG_LEVEL_INFO, "Export finished");
}

int Export::FreeSlot()
{
    StartStopLock lock;
    for (uint32_t s = 0; s < JobSlots; ++s)
        if (!m_Slots[s].job)
            return static_cast<int>(s);
    return -1;
}

Export::JOB_START Export::StartDeviceJob(JobFactory factory, uint32_t free, uint32_t d, uint32_t budgetCPU,
                                         uint32_t budgetGPU)
{
    const uint32_t type = m_Descs[m_Devices[d]->DescIndex].deviceType;
    const uint32_t number = m_Devices[d]->DeviceNumber;
    SLOT& slot = m_Slots[free];
    _EXPORT_HW_RES_USAGE usage{};
    std::unique_ptr<ExportDevice> created(factory(this, free, type, number));
    ExportDevice* job = created.get();
    const auto* parameters =
        reinterpret_cast<const EXPORT_PARAMETERS*>(m_Descs[m_Devices[d]->DescIndex].exportParameters);
    const bool ok = job->Init(&m_Id, m_pTopology.get(), m_ullFirst, m_ullLast, parameters, &usage);
    bool fitsNow = true;
    {
        StartStopLock lock;
        slot.job = std::move(created);
        slot.device = d;
        slot.usage = {};
        const bool anyRunning = m_uiUsedCPU || m_uiUsedGPU ||
                                std::any_of(std::begin(m_Slots), std::end(m_Slots),
                                            [&](const SLOT& s) { return s.job && s.job.get() != job; });
        // A job larger than the whole budget runs alone rather than never.
        const bool fits = m_uiUsedCPU + usage.CPU <= budgetCPU && m_uiUsedGPU + usage.GPU <= budgetGPU;
        fitsNow = !ok || fits || !anyRunning;
        if (!ok || !fitsNow || Stopping())
        {
            job->DeInit();
            slot.job.reset();
        }
    }
    // The job starts outside the lock: its start may wait on another program (the outside
    // encoder's connection), and a stop meanwhile flags the job in its slot, which ends that wait.
    const bool started = slot.job && job->Start();
    bool running = false;
    {
        StartStopLock lock;
        if (started)
        {
            slot.usage = usage;
            m_uiUsedCPU += usage.CPU;
            m_uiUsedGPU += usage.GPU;
            running = true;
            uint32_t jobs = 0;
            for (const SLOT& s : m_Slots)
                jobs += s.job ? 1 : 0;
            if (jobs > m_uiPeakJobs)
                m_uiPeakJobs = jobs;
        }
        else if (slot.job)
        {
            job->DeInit();
            slot.job.reset();
        }
    }
    if (!fitsNow)
        return JOB_START::DoesNotFit;
    // A start the stop cut short is no failure: the camera is one the export did not start.
    if (!running && Stopping())
        return JOB_START::Stopped;
    if (!running)
    {
        Log(LOG_LEVEL_ERROR, "Exporting %s %u failed", TypeWord(type), number);
        return JOB_START::Failed;
    }
    Log(LOG_LEVEL_INFO, "Exporting %s %u [%llu - %llu] -> %s (%s)   Q:%u   Scale:%.2f   FPS:%.2f", TypeWord(type),
        number, static_cast<unsigned long long>(m_ullFirst), static_cast<unsigned long long>(m_ullLast),
        ExportContainerName(parameters->Container), ExportCompressionName(parameters->Compression.type),
        parameters->Compression.level, static_cast<double>(parameters->Scale),
        static_cast<double>(parameters->FrameRate));
    return JOB_START::Running;
}

bool Export::WaitForJobsToEnd()
{
    for (;;)
    {
        bool anyJob = false;
        {
            StartStopLock lock;
            Reap(false);
            for (const SLOT& s : m_Slots)
                anyJob = anyJob || s.job;
        }
        if (!anyJob || Stopping())
            return anyJob;
        OS_WaitForEvent(m_hJobEvent, OS_INFINITE);
    }
}
