#include "SimKayaSystem.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace simkaya {

System& System::Instance()
{
    static System system;
    return system;
}

System::~System()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void System::Reload()
{
    m_grabbers.clear();
    m_writeLog.clear();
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
    for (size_t i = 0; i < scenario.grabbers.size(); ++i)
        m_grabbers.push_back(std::make_unique<Grabber>(scenario.grabbers[i], static_cast<unsigned>(i), this));
}

int System::Scan(uint32_t* productIds, int capacity)
{
    const bool anyOpen = std::any_of(m_grabbers.begin(), m_grabbers.end(), [](const auto& g) { return g->handle; });
    if (!anyOpen)
        Reload();
    for (int i = 0; productIds && i < capacity && i < static_cast<int>(m_grabbers.size()); ++i)
        productIds[i] = m_grabbers[i]->Spec().productId;
    return static_cast<int>(m_grabbers.size());
}

Grabber* System::Device(unsigned index)
{
    return index < m_grabbers.size() ? m_grabbers[index].get() : nullptr;
}

Grabber* System::ByHandle(uint32_t handle)
{
    if (handle == 0)
        return nullptr;
    for (const auto& grabber : m_grabbers)
        if (grabber->handle == handle)
            return grabber.get();
    return nullptr;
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
    grabber->handle = 0;
    m_events.erase(std::remove_if(m_events.begin(), m_events.end(),
                                  [&](const AuxEvent& event) { return event.handle == handle; }),
                   m_events.end());
    WaitWhileDelivering(lock);
    m_idle.notify_all();
    return FGSTATUS_OK;
}

bool System::ModuleLevel() const
{
    if (!m_loopback)
        return false;
    return std::any_of(m_grabbers.begin(), m_grabbers.end(), [](const auto& g) { return g->DrivesModule(); });
}

void System::Record(unsigned device, const std::string& text, FGSTATUS status)
{
    std::string line = "FG" + std::to_string(device) + " " + text;
    if (status != FGSTATUS_OK)
    {
        char code[16];
        std::snprintf(code, sizeof(code), " !%x", status);
        line += code;
    }
    m_writeLog.push_back(line);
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

bool System::WaitAuxIdle(std::unique_lock<std::mutex>& lock, unsigned timeoutMs)
{
    return m_idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return m_events.empty() && !m_delivering; });
}

void System::WaitWhileDelivering(std::unique_lock<std::mutex>& lock)
{
    if (std::this_thread::get_id() == m_threadId)
        return;  // a callback closing or unregistering on the event thread itself
    m_idle.wait(lock, [&] { return !m_delivering; });
}

void System::StartEventThread()
{
    if (m_thread.joinable())
        return;
    m_thread = std::thread([this] { RunEvents(); });
    m_threadId = m_thread.get_id();
}

void System::RunEvents()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;)
    {
        m_wake.wait(lock, [&] { return m_stop || !m_events.empty(); });
        if (m_stop)
            return;
        AuxEvent event = m_events.front();
        m_events.pop_front();
        Grabber* grabber = Device(event.device);
        if (!grabber || grabber->handle != event.handle)
        {
            m_idle.notify_all();
            continue;
        }
        const std::vector<AuxCallback> callbacks = grabber->auxCallbacks;
        m_delivering = true;
        lock.unlock();
        for (const AuxCallback& callback : callbacks)
            callback.function(&event.data, callback.context);
        lock.lock();
        m_delivering = false;
        m_idle.notify_all();
    }
}

}  // namespace simkaya
