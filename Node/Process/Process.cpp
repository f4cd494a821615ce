#include "Node/Process/Process.h"

#include <cstdlib>
#include <cstring>

#include "LogLib/Log.h"
#include "Node/Config/Config.h"
#include "Node/ErrorReport.h"
#include "Node/Globals.h"
#include "Node/Network/Network.h"
#include "Node/Storage/RecordMetadata.h"
#include "Node/Storage/Storage.h"
#include "Node/StartStopLock.h"

Process g_Process;

namespace {

// How long a node that quits waits for a running job's plugin to call Done after its Stop.
constexpr uint32_t kDeInitDoneWaitMs = 5000;

void* ProcessDoneThreadProc(void* process)
{
    static_cast<Process*>(process)->DoneThreadProc();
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

}  // namespace

bool Process::Init()
{
    return true;
}

void Process::DeInit()
{
    bool running;
    {
        StartStopLock lock;
        running = m_pProcessor != nullptr;
        if (running)
            m_pProcessor->Stop();
    }
    if (running && m_hDoneThread)
    {
        // A timed wait that succeeds has joined the thread.
        if (OS_WaitForThreadToFinishWithTimeout(m_hDoneThread, kDeInitDoneWaitMs))
        {
            OS_CloseThreadHandle(m_hDoneThread);
            m_hDoneThread = nullptr;
        }
        else
        {
            Log(LOG_LEVEL_ERROR, "Post processing plugin did not end its job - unloading it");
            // Under the lock: the done thread destroys the event under it.
            StartStopLock lock;
            m_bStop = true;
            if (m_hDoneEvent)
                OS_SetEvent(m_hDoneEvent);
        }
    }
    JoinDoneThread();
    StartStopLock lock;
    if (m_pProcessor)
        EndJob();
}

bool Process::Start(const MEDIA_ID* id, uint64_t first, uint64_t last, const void* parameters,
                    uint32_t parameterSize, const char* outputPath, const RECORDED_DEVICE_INFO* entries,
                    uint32_t count, uint32_t entriesSize)
{
    OS_EnterGuardedCodeSection(&g_gsStartStopSync);
    // A finished job's done thread has left the lock behind: joining it cannot wait on this lock.
    JoinDoneThread();
    m_Id = *id;
    m_bStop = false;
    bool started = LoadPlugin() && StartDoneThread() && DescribeDevices(entries, count, entriesSize);
    if (started)
    {
        // The plugin may keep the output path and the parameters until the job ends.
        CopyText(m_szOutputPath, outputPath);
        std::memset(m_Parameters, 0, sizeof(m_Parameters));
        std::memcpy(m_Parameters, parameters, parameterSize < sizeof(m_Parameters) ? parameterSize : sizeof(m_Parameters));
        auto create = reinterpret_cast<CREATE_POST_PROCESSOR_FN>(OS_GetProcAddress(m_hLibrary, CREATE_POST_PROCESSOR_NAME));
        m_pProcessor = create(Log, &m_NodeCB);
        if (!m_pProcessor)
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to create post processor");
            started = false;
        }
    }
    if (started)
        started = m_pProcessor->Start(&m_Devices, first, last, m_szOutputPath, m_Parameters, sizeof(m_Parameters));
    if (!started)
    {
        FailStart();
        OS_LeaveGuardedCodeSection(&g_gsStartStopSync);
        return false;
    }
    SetState(PROCESS);
    Log(LOG_LEVEL_INFO, "Post processing started");
    g_Network.SendStatusNotification();
    OS_LeaveGuardedCodeSection(&g_gsStartStopSync);
    return true;
}

bool Process::LoadPlugin()
{
    char name[Config::PathSize];
    g_Config.GetPostProcessingPluginName(name);
    if (!name[0])
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Plugin for post processing is not defined in the config file");
        return false;
    }
    Log(LOG_LEVEL_INFO, "Loading Post Processing plugin %s", name);
    m_hLibrary = OS_LoadLibrary(name);
    if (m_hLibrary)
    {
        m_pDestroy = reinterpret_cast<DESTROY_POST_PROCESSOR_FN>(OS_GetProcAddress(m_hLibrary, DESTROY_POST_PROCESSOR_NAME));
        if (OS_GetProcAddress(m_hLibrary, CREATE_POST_PROCESSOR_NAME) && m_pDestroy)
            return true;
    }
    const int error = static_cast<int>(OS_GetLastError());
    if (m_hLibrary)
        OS_UnloadLibrary(m_hLibrary);
    m_hLibrary = nullptr;
    m_pDestroy = nullptr;
    ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to load post processing plugin '%s' (%d)", name, error);
    return false;
}

bool Process::StartDoneThread()
{
    m_hDoneEvent = OS_CreateAutoEvent(0);
    if (!m_hDoneEvent)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to create event during post processing initialization (%u)",
                    OS_GetLastError());
        return false;
    }
    m_hDoneThread = OS_CreateThread(ProcessDoneThreadProc, this);
    if (!m_hDoneThread)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Failed to create thread during post processing initialization (%u)",
                    OS_GetLastError());
        return false;
    }
    return true;
}

bool Process::DescribeDevices(const RECORDED_DEVICE_INFO* entries, uint32_t count, uint32_t entriesSize)
{
    m_Devices.clear();
    m_Records.clear();
    RECORD_METADATA* record = nullptr;
    // A record.meta that could not be read leaves the pointer null although the reader succeeds.
    if (!g_Storage.Process_GetRecordMetadata(&m_Id, nullptr, &record, nullptr) || !record)
    {
        std::free(record);
        ReportError(ERROR_CODE__REQUEST_FAILED, "Can't get record metadata in post processing initialization");
        return false;
    }
    // The reader has checked the file against its type count (at most two types, 160 + 264 bytes per
    // type present, no node count above 64, no device number beyond 4096). A layout that still cannot
    // be read makes every device remote; a previous job's layout is never used.
    m_pTopology.reset();
    if (record->NodeCount <= ClusterTopology::MaxNodes && record->DeviceTypeCount >= 1 &&
        record->DeviceTypeCount <= RecordMetadata::MaximumTypes)
        m_pTopology = RecordMetadata::ReadTopology(
            record, RecordMetadata::HeadSize + uint64_t(record->DeviceTypeCount) * RecordMetadata::TypeSize);
    std::free(record);

    if (!ProcessEntries::Parse(entries, count, entriesSize, &m_Records))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Invalid data path in post processing initialization");
        return false;
    }
    const uint32_t node = g_Config.GetLocalNodeID();
    m_Devices.reserve(m_Records.size());
    for (PROCESS_DEVICE& device : m_Records)
    {
        const uint32_t type = device.deviceType;
        bool local = false;
        if (m_pTopology && type < static_cast<uint32_t>(m_pTopology->GetDeviceTypeCount()))
        {
            const uint64_t firstNumber = m_pTopology->GetFirstDeviceID(type, node);
            const uint64_t devices = m_pTopology->GetDeviceCount(type, node);
            local = firstNumber != ClusterTopology::NoID && device.deviceNumber >= firstNumber &&
                    device.deviceNumber < firstNumber + devices;
        }
        device.remote = !local;
        char directory[Storage::PathSize];
        // This node's devices are read where the recording put them, not where the request says.
        if (local && g_Storage.GetMediaPath_RecordedConfig(directory, static_cast<MEDIA_LOCATION>(m_Id.location),
                                                            &m_Id.media, &m_Id.recording, &m_Id.scene,
                                                            static_cast<CAPTURE_DEVICE_TYPE>(type),
                                                            device.deviceNumber, m_pTopology.get()))
            device.path = directory;
        m_Devices.push_back({device.deviceType, device.deviceNumber, device.remote});
    }
    return true;
}

void Process::FailStart()
{
    Log(LOG_LEVEL_INFO, "Failed to start post processing");
    m_bStop = true;
    if (m_hDoneEvent)
        OS_SetEvent(m_hDoneEvent);
    // The done thread may be waiting for this lock (a plugin that called Done inside Start): it is
    // joined without the lock, and ends at once on seeing the stop flag.
    OS_LeaveGuardedCodeSection(&g_gsStartStopSync);
    JoinDoneThread();
    OS_EnterGuardedCodeSection(&g_gsStartStopSync);
    EndJob();
}

void Process::JoinDoneThread()
{
    if (!m_hDoneThread)
        return;
    OS_WaitForThreadToFinish(m_hDoneThread);
    OS_CloseThreadHandle(m_hDoneThread);
    m_hDoneThread = nullptr;
}

void Process::EndJob()
{
    if (m_pProcessor && m_pDestroy)
        m_pDestroy(m_pProcessor);
    m_pProcessor = nullptr;
    m_pDestroy = nullptr;
    if (m_hLibrary)
        OS_UnloadLibrary(m_hLibrary);
    m_hLibrary = nullptr;
    std::vector<POST_PROCESSING__DEVICE_DESC>().swap(m_Devices);
    std::vector<PROCESS_DEVICE>().swap(m_Records);
    m_pTopology.reset();
    if (m_hDoneEvent)
        OS_DestroyEvent(m_hDoneEvent);
    m_hDoneEvent = nullptr;
    if (g_pStatus->GetState() == PROCESS)
    {
        SetState(IDLE);
        Log(LOG_LEVEL_INFO, "Post processing stopped");
    }
    g_Network.SendStatusNotification();
}

void Process::DoneThreadProc()
{
    OS_WaitForEvent(m_hDoneEvent, OS_INFINITE);
    if (m_bStop)
        return;
    StartStopLock lock;
    // A start that failed after the plugin's Done held the lock meanwhile; its failure end cleans up.
    if (m_bStop)
        return;
    EndJob();
}

bool Process::Stop()
{
    StartStopLock lock;
    if (m_pProcessor)
        m_pProcessor->Stop();
    else
        g_Network.SendStatusNotification();
    return true;
}
