// The simulated machine of the KYFGLib stand-in: the grabbers of the scenario, their handles, the
// synchronisation module, the write log and the event thread that delivers aux-data records.
//
// Threads: the KYFGLib calls and the test controls come from any thread and take `mutex` for their
// whole work, except that callbacks into the caller run without it (definitions on the calling
// thread, aux data on the event thread). The event thread marks a delivery in progress; unregistering
// a callback or closing a grabber waits (on the same mutex) until no delivery is in progress, unless
// it is called from a callback on the event thread itself. Lock order: `mutex` only.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KYFGLib.h"
#include "SimKayaGrabber.h"

namespace simkaya {

class System
{
public:
    static System& Instance();
    ~System();

    std::mutex mutex;

    // Everything below is called with `mutex` held (as `lock` where the call may wait).

    // Re-reads the scenario when no grabber is open, then reports the grabbers.
    int Scan(uint32_t* productIds, int capacity);
    Grabber* Device(unsigned index);
    // The open grabber of a grabber handle.
    Grabber* ByHandle(uint32_t handle);
    FGHANDLE Open(unsigned index);
    FGSTATUS Close(std::unique_lock<std::mutex>& lock, FGHANDLE handle);

    bool ModuleLevel() const;
    void SetLoopback(bool on) { m_loopback = on; }
    const std::string& LoadError() const { return m_loadError; }

    void Record(unsigned device, const std::string& text, FGSTATUS status);
    std::string WriteLog() const;
    void ClearWriteLog() { m_writeLog.clear(); }

    FGSTATUS RegisterAux(Grabber& grabber, KYFG_AUX_DATA_CALLBACK callback, void* context);
    FGSTATUS UnregisterAux(std::unique_lock<std::mutex>& lock, Grabber& grabber, KYFG_AUX_DATA_CALLBACK callback);
    // Queues a record for the device's callbacks; false when the device is not open.
    bool QueueAux(unsigned device, uint32_t type, uint8_t ioActive);
    bool WaitAuxIdle(std::unique_lock<std::mutex>& lock, unsigned timeoutMs);

private:
    struct AuxEvent
    {
        unsigned device;
        FGHANDLE handle;
        KYFG_AUX_DATA data;
    };

    System() = default;
    void Reload();
    void StartEventThread();
    void RunEvents();
    void WaitWhileDelivering(std::unique_lock<std::mutex>& lock);

    bool m_loopback = false;
    std::vector<std::unique_ptr<Grabber>> m_grabbers;
    std::string m_loadError;
    std::vector<std::string> m_writeLog;
    FGHANDLE m_nextHandle = 0x1001;

    std::deque<AuxEvent> m_events;
    bool m_delivering = false;
    bool m_stop = false;
    std::thread m_thread;
    std::thread::id m_threadId;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
};

}  // namespace simkaya
