/*
 * Keeps the simulated grabbers, turns handles into objects, opens, starts and closes them, and
 * runs the loop that calls back into the program. Callers holding the mutex change state or queue
 * records and wake the loop. Each pass of the loop collects work under the mutex, sets
 * m_delivering, runs the work unlocked and then notifies the waiters. Whatever removes a callback
 * or stream depends on that flag to know when the old work is finished.
 */
#include "SimKayaSystem.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace simkaya
{

System& System::Instance()
{
    static System system;
    return system;
}

System::~System()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Set under the mutex, so the event thread cannot miss it between testing its condition
        // and going to sleep. The mutex is released before join because that thread needs it to
        // finish.
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

// Destroys the grabbers with their cameras, so pointers handed out earlier become invalid; Scan
// therefore calls this only while no grabber is open. A loopback setting made since the last load
// is lost.
void System::Reload()
{
    m_grabbers.clear();
    m_writeLog.clear();
    m_writeLogFile.clear();
    m_loadError.clear();
    m_loopback = false;
    const char* path = std::getenv("ACQ_SIMKAYA_SCENARIO");
    if (!path || !*path)
        return;  // a machine without KAYA grabbers
    Scenario scenario;
    if (!LoadScenario(path, &scenario, &m_loadError))
    {
        std::fprintf(stderr, "libkyfg_sim: %s\n", m_loadError.c_str());
        return;
    }
    m_loopback = scenario.loopback;
    m_writeLogFile = scenario.writeLog;
    for (size_t i = 0; i < scenario.grabbers.size(); ++i)
    {
        m_grabbers.push_back(std::make_unique<Grabber>(scenario.grabbers[i], static_cast<unsigned>(i), this));
        if (!m_grabbers.back()->LoadCameras(&m_loadError))
        {
            std::fprintf(stderr, "libkyfg_sim: %s\n", m_loadError.c_str());
            m_grabbers.clear();
            return;
        }
    }
}

int System::Scan(uint32_t* productIds, int capacity)
{
    const bool anyOpen = std::any_of(m_grabbers.begin(), m_grabbers.end(), [](const auto& g) { return g->handle; });
    if (!anyOpen)
        Reload();
    // The full count is returned even if the array is null or too small, so a caller can ask for
    // the count first.
    for (int i = 0; productIds && i < capacity && i < static_cast<int>(m_grabbers.size()); ++i)
        productIds[i] = m_grabbers[i]->Profile().productId;
    return static_cast<int>(m_grabbers.size());
}

Grabber* System::Device(unsigned index)
{
    return index < m_grabbers.size() ? m_grabbers[index].get() : nullptr;
}

Grabber* System::ByHandle(uint32_t handle)
{
    // Closed grabbers have handle 0, so without this test 0 would find one of them.
    if (handle == 0)
        return nullptr;
    for (const auto& grabber : m_grabbers)
        if (grabber->handle == handle)
            return grabber.get();
    return nullptr;
}

// The handle itself carries device and camera index, so no search is needed. The outputs are
// written only on success.
bool System::CameraOf(CAMHANDLE handle, Grabber** grabber, Camera** camera)
{
    unsigned device = 0;
    unsigned index = 0;
    if (!Grabber::SplitCameraHandle(handle, &device, &index))
        return false;
    Grabber* owner = Device(device);
    Camera* found = owner ? owner->CameraAt(index) : nullptr;
    if (!found)
        return false;
    *grabber = owner;
    *camera = found;
    return true;
}

Grabber* System::FeatureOwner(uint32_t handle, int* camera)
{
    *camera = -1;
    Grabber* grabber = nullptr;
    Camera* found = nullptr;
    if (CameraOf(handle, &grabber, &found))
    {
        *camera = static_cast<int>(found->Index());
        return grabber->handle ? grabber : nullptr;
    }
    return ByHandle(handle);
}

Stream* System::StreamOf(STREAM_HANDLE handle, Camera** camera)
{
    if (handle == 0)
        return nullptr;
    for (const auto& grabber : m_grabbers)
        for (unsigned i = 0; i < grabber->CameraCount(); ++i)
            if (Stream* stream = grabber->CameraAt(i)->FindStream(handle))
            {
                *camera = grabber->CameraAt(i);
                return stream;
            }
    return nullptr;
}

StreamBuffer* System::BufferOf(STREAM_BUFFER_HANDLE handle, Stream** stream)
{
    Camera* camera = nullptr;
    // The upper 32 bits of a buffer handle are its stream's handle: 0x0030000100000002 belongs to
    // stream 0x300001.
    Stream* owner = StreamOf(static_cast<STREAM_HANDLE>(handle >> 32), &camera);
    StreamBuffer* buffer = owner ? owner->Buffer(handle) : nullptr;
    if (buffer)
        *stream = owner;
    return buffer;
}

// All checks come before the first change, so a refused start leaves camera and stream as they
// were.
FGSTATUS System::StartCamera(Camera& camera, Stream& stream, uint32_t frames)
{
    if (!camera.open)
        return FGSTATUS_INVALID_HANDLE;
    if (camera.started)
        return FGSTATUS_DEVICE_BUSY;
    FrameGeometry geometry;
    if (!camera.Geometry(&geometry))
        return FGSTATUS_OPERATION_FAILED;
    // Every buffer must hold the payload the camera sends now.
    for (const StreamBuffer& buffer : stream.buffers)
        if (buffer.size < geometry.payload)
            return FGSTATUS_INVALID_ARGUMENT;
    camera.geometry = geometry;
    camera.started = true;
    camera.running = &stream;
    camera.framesSent = 0;
    camera.framesLeft = frames;
    camera.freeRunOrigin = Clock::now();
    camera.freeRunTicks = 0;
    camera.freeRunRate = 0;
    stream.current = -1;
    stream.segment = 0;
    Wake();
    return FGSTATUS_OK;
}

void System::StopCamera(std::unique_lock<std::mutex>& lock, Camera& camera)
{
    if (camera.started && camera.running && camera.running->current >= 0)
    {
        // A buffer filled in part goes back to the head of the queue.
        camera.running->queue.push_front(static_cast<size_t>(camera.running->current));
        camera.running->current = -1;
        camera.running->segment = 0;
    }
    // Cleared before the wait, which can release the mutex: other threads must already see the
    // camera as stopped.
    camera.started = false;
    camera.running = nullptr;
    WaitWhileDelivering(lock);
}

FGSTATUS System::CloseCamera(std::unique_lock<std::mutex>& lock, Camera& camera, bool mayAskRetry)
{
    if (!camera.open)
        return FGSTATUS_OK;
    // The first close answers FGSTATUS_RETRY and leaves the camera open; the second goes through
    // and clears the flag, so the next open and close repeat this.
    if (mayAskRetry && camera.Fails("close_retry") && !camera.closeRetried)
    {
        camera.closeRetried = true;
        return FGSTATUS_RETRY;
    }
    // Stopping comes first because camera.running points to one of the streams deleted below.
    StopCamera(lock, camera);
    camera.parameterCallback = nullptr;
    camera.parameterContext = nullptr;
    camera.DeleteStreams();
    camera.TakeChanges();
    camera.open = false;
    camera.closeRetried = false;
    return FGSTATUS_OK;
}

FGSTATUS System::DeleteStream(std::unique_lock<std::mutex>& lock, Camera& camera, STREAM_HANDLE handle)
{
    // The running stream must be detached from the camera before it is freed; any other may still
    // be in use by the current delivery, hence the wait. An unknown handle also gives FGSTATUS_OK.
    if (camera.running && camera.running->handle == handle)
        StopCamera(lock, camera);
    else
        WaitWhileDelivering(lock);
    auto& streams = camera.streams;
    streams.erase(std::remove_if(streams.begin(), streams.end(),
                                 [&](const std::unique_ptr<Stream>& stream) { return stream->handle == handle; }),
                  streams.end());
    return FGSTATUS_OK;
}

FGHANDLE System::Open(unsigned index)
{
    Grabber* grabber = Device(index);
    if (!grabber || grabber->handle || grabber->Fails("open"))
        return INVALID_FGHANDLE;
    grabber->handle = m_nextHandle++;
    StartEventThread();
    return grabber->handle;
}

FGSTATUS System::Close(std::unique_lock<std::mutex>& lock, FGHANDLE handle)
{
    Grabber* grabber = ByHandle(handle);
    if (!grabber)
        return FGSTATUS_INVALID_HANDLE;
    grabber->auxCallbacks.clear();
    grabber->parameterCallback = nullptr;
    grabber->parameterContext = nullptr;
    for (unsigned i = 0; i < grabber->CameraCount(); ++i)
        CloseCamera(lock, *grabber->CameraAt(i), false);
    grabber->handle = 0;
    // Closing the cameras can release the mutex, and records could be queued in that time. Once
    // the handle is 0 QueueAux refuses, so erasing here leaves none behind.
    m_events.erase(
        std::remove_if(m_events.begin(), m_events.end(), [&](const AuxEvent& event) { return event.handle == handle; }),
        m_events.end());
    WaitWhileDelivering(lock);
    // Erasing records can make the system idle without a pass of the event thread, so waiters in
    // WaitIdle are told here.
    m_idle.notify_all();
    return FGSTATUS_OK;
}

bool System::ModuleLevel() const
{
    if (!m_loopback)
        return false;
    return std::any_of(m_grabbers.begin(), m_grabbers.end(), [](const auto& g) { return g->DrivesModule(); });
}

void System::Record(unsigned device, int camera, const std::string& text, FGSTATUS status)
{
    // Camera 1 of device 0 gives "CAM0.1 text", the device itself "FG0 text"; a status other than
    // FGSTATUS_OK follows in hex after " !".
    std::string line =
        (camera < 0 ? "FG" + std::to_string(device) : "CAM" + std::to_string(device) + "." + std::to_string(camera)) +
        " " + text;
    if (status != FGSTATUS_OK)
    {
        char code[16];
        std::snprintf(code, sizeof(code), " !%x", status);
        line += code;
    }
    m_writeLog.push_back(line);
    // A program that loads the stand-in (the node) shows its writes to a test in another process.
    if (!m_writeLogFile.empty())
        if (FILE* file = std::fopen(m_writeLogFile.c_str(), "a"))
        {
            std::fprintf(file, "%s\n", line.c_str());
            std::fclose(file);
        }
}

std::string System::WriteLog() const
{
    std::string text;
    for (const std::string& line : m_writeLog)
        text += line + "\n";
    return text;
}

FGSTATUS System::RegisterAux(Grabber& grabber, KYFG_AUX_DATA_CALLBACK callback, void* context)
{
    if (!callback)
        return FGSTATUS_INVALID_ARGUMENT;
    if (grabber.Fails("aux_register"))
        return FGSTATUS_OPERATION_FAILED;
    // The function identifies a registration: registering it again replaces the context and keeps
    // its place, so the list holds each function once.
    for (AuxCallback& registered : grabber.auxCallbacks)
        if (registered.function == callback)
        {
            registered.context = context;
            return FGSTATUS_OK;
        }
    grabber.auxCallbacks.push_back({callback, context});
    return FGSTATUS_OK;
}

FGSTATUS System::UnregisterAux(std::unique_lock<std::mutex>& lock, Grabber& grabber, KYFG_AUX_DATA_CALLBACK callback)
{
    auto& callbacks = grabber.auxCallbacks;
    callbacks.erase(std::remove_if(callbacks.begin(), callbacks.end(),
                                   [&](const AuxCallback& registered) { return registered.function == callback; }),
                    callbacks.end());
    // The entry is gone already, but work collected earlier may still call it. On the event thread
    // this returns at once.
    WaitWhileDelivering(lock);
    return FGSTATUS_OK;
}

bool System::QueueAux(unsigned device, uint32_t type, uint8_t ioActive)
{
    Grabber* grabber = Device(device);
    if (!grabber || !grabber->handle)
        return false;
    AuxEvent event{device, grabber->handle, {}};
    event.data.messageType = type;
    event.data.ioActive = ioActive;
    m_events.push_back(event);
    m_wake.notify_one();
    return true;
}

// Part of the event thread's wake condition, so code that adds a change must also notify m_wake,
// or the thread may sleep on.
bool System::PendingChanges() const
{
    for (const auto& grabber : m_grabbers)
        for (unsigned i = 0; i < grabber->CameraCount(); ++i)
            if (grabber->CameraAt(i)->HasChanges())
                return true;
    return false;
}

// m_delivering covers work already collected but still running. Free-running cameras and timers
// are not looked at, so the system can be idle between their ticks.
bool System::Idle() const
{
    return m_events.empty() && m_edges.empty() && !m_delivering && !PendingChanges();
}

// False on timeout. From a callback on the event thread it cannot succeed, since m_delivering
// stays set until the callback has returned.
bool System::WaitIdle(std::unique_lock<std::mutex>& lock, unsigned timeoutMs)
{
    return m_idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return Idle(); });
}

void System::WaitWhileDelivering(std::unique_lock<std::mutex>& lock)
{
    // Only this thread clears m_delivering, so waiting for it here would never end.
    if (std::this_thread::get_id() == m_threadId)
        return;  // a callback closing or unregistering on the event thread itself
    m_idle.wait(lock, [&] { return !m_delivering; });
}

void System::StartEventThread()
{
    if (m_thread.joinable())
        return;
    m_thread = std::thread([this] { RunEvents(); });
    // Open's caller holds the mutex and RunEvents takes it first, so the id is in place before any
    // callback runs.
    m_threadId = m_thread.get_id();
}

void System::RunEvents()
{
    std::unique_lock<std::mutex> lock(mutex);
    Work work;
    for (;;)
    {
        Clock::time_point deadline;
        const auto ready = [&] {
            return m_stop || m_rescan || !m_events.empty() || !m_edges.empty() || PendingChanges();
        };
        if (NextDeadline(&deadline))
            m_wake.wait_until(lock, deadline, ready);
        else
            m_wake.wait(lock, ready);
        if (m_stop)
            return;
        // Cleared under the mutex before collecting, so a Wake that comes during the delivery
        // causes another pass.
        m_rescan = false;
        work.clear();
        CollectAux(&work);
        CollectChanges(&work);
        CollectFrames(Clock::now(), &work);
        if (work.empty())
        {
            m_idle.notify_all();
            continue;
        }
        // Set before the mutex is released, so a thread that removes a callback from now on waits
        // for this batch.
        m_delivering = true;
        lock.unlock();
        for (const auto& step : work)
            step();
        lock.lock();
        m_delivering = false;
        m_idle.notify_all();
    }
}

}  // namespace simkaya
