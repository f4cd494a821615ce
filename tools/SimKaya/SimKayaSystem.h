// The simulated machine of the KYFGLib stand-in: the grabbers of the scenario, their handles, the
// synchronisation module, the write log and the event thread. The event thread delivers aux-data
// records and the change notifications of camera features, runs the grabber timers and free-running
// cameras, follows each tick through the signals it drives (timers triggered by it, output lines it
// sources, the synchronisation module into every grabber's clock-in line) to the cameras it triggers,
// writes their frames into the queued buffers and hands full buffers to the streams' callbacks.
//
// Threads: the KYFGLib calls and the test controls come from any thread and take `mutex` for their
// whole work, except that callbacks into the caller run without it (definitions on the calling
// thread; aux data, change notifications and buffers on the event thread), and so does the writing of
// frame pixels. The event thread marks a delivery in progress while it works without the mutex;
// removing a callback, deleting a stream, stopping or closing a camera and closing a grabber wait (on
// the same mutex) until no delivery is in progress, unless called from a callback on the event thread
// itself. Lock order: `mutex` only.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KYFGLib.h"
#include "SimKayaGrabber.h"

namespace simkaya
{

class System
{
public:
    static System& Instance();
    static std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(Instance().mutex); }
    ~System();

    std::mutex mutex;

    // Everything below is called with `mutex` held (as `lock` where the call may wait).

    // Re-reads the scenario when no grabber is open, then reports the grabbers.
    int Scan(uint32_t* productIds, int capacity);
    Grabber* Device(unsigned index);
    // The open grabber of a grabber handle.
    Grabber* ByHandle(uint32_t handle);
    // The camera of a camera handle and its grabber (open or not); false when there is none.
    bool CameraOf(CAMHANDLE handle, Grabber** grabber, Camera** camera);
    // The open grabber and camera index addressed by a grabber-feature handle: a grabber handle
    // (camera -1) or the handle of a camera on an open grabber.
    Grabber* FeatureOwner(uint32_t handle, int* camera);
    // The stream of a stream handle with its camera; null when there is none.
    Stream* StreamOf(STREAM_HANDLE handle, Camera** camera);
    // The buffer of a buffer handle with its stream; null when there is none.
    StreamBuffer* BufferOf(STREAM_BUFFER_HANDLE handle, Stream** stream);
    STREAM_HANDLE NewStreamHandle() { return m_nextStream++; }

    // Camera acquisition (KYFG_CameraStart / KYFG_CameraStop / KYFG_CameraClose / KYFG_StreamDelete).
    FGSTATUS StartCamera(Camera& camera, Stream& stream, uint32_t frames);
    void StopCamera(std::unique_lock<std::mutex>& lock, Camera& camera);
    // mayAskRetry: the scenario's close_retry may answer FGSTATUS_RETRY once.
    FGSTATUS CloseCamera(std::unique_lock<std::mutex>& lock, Camera& camera, bool mayAskRetry = true);
    FGSTATUS DeleteStream(std::unique_lock<std::mutex>& lock, Camera& camera, STREAM_HANDLE stream);
    // Waits until the event thread is not delivering (returns at once on the event thread).
    void WaitWhileDelivering(std::unique_lock<std::mutex>& lock);
    // Wakes the event thread to look at its work and timing again.
    void Wake()
    {
        m_rescan = true;
        m_wake.notify_one();
    }
    // A rising edge driven into an input line from outside: the event thread follows it to what it
    // triggers.
    void LineEdge(unsigned device, const std::string& line);
    FGHANDLE Open(unsigned index);
    FGSTATUS Close(std::unique_lock<std::mutex>& lock, FGHANDLE handle);

    bool ModuleLevel() const;
    void SetLoopback(bool on) { m_loopback = on; }
    const std::string& LoadError() const { return m_loadError; }

    // A write-log line of the device's own features (camera < 0) or of one camera's grabber features.
    void Record(unsigned device, int camera, const std::string& text, FGSTATUS status);
    std::string WriteLog() const;
    void ClearWriteLog() { m_writeLog.clear(); }

    FGSTATUS RegisterAux(Grabber& grabber, KYFG_AUX_DATA_CALLBACK callback, void* context);
    FGSTATUS UnregisterAux(std::unique_lock<std::mutex>& lock, Grabber& grabber, KYFG_AUX_DATA_CALLBACK callback);
    // Queues a record for the device's callbacks; false when the device is not open.
    bool QueueAux(unsigned device, uint32_t type, uint8_t ioActive);
    // Waits until every queued aux-data record and change notification has been delivered.
    bool WaitIdle(std::unique_lock<std::mutex>& lock, unsigned timeoutMs);

private:
    struct AuxEvent
    {
        unsigned device;
        FGHANDLE handle;
        KYFG_AUX_DATA data;
    };

    using Work = std::vector<std::function<void()>>;

    System() = default;
    void Reload();
    void StartEventThread();
    void RunEvents();
    bool Idle() const;
    bool PendingChanges() const;
    // The earliest time the event thread has to act on its own; false when nothing runs.
    bool NextDeadline(Clock::time_point* when) const;
    // Collects, under the mutex, the work to run without it (SimKayaTriggers.cpp).
    void CollectAux(Work* work);
    void CollectChanges(Work* work);
    void CollectFrames(Clock::time_point now, Work* work);
    struct Propagation;
    void Signal(Grabber& grabber, const std::string& signal, Propagation* propagation);
    void CameraFrame(Camera& camera, Clock::time_point time, Work* work);
    void FreeRun(Camera& camera, Clock::time_point now, Work* work);

    bool m_loopback = false;
    std::vector<std::unique_ptr<Grabber>> m_grabbers;
    std::string m_loadError;
    std::vector<std::string> m_writeLog;
    std::string m_writeLogFile;
    FGHANDLE m_nextHandle = 0x1001;
    STREAM_HANDLE m_nextStream = 0x300001;

    struct LineEvent
    {
        unsigned device;
        std::string line;
        Clock::time_point time;
    };

    std::deque<AuxEvent> m_events;
    std::deque<LineEvent> m_edges;
    bool m_delivering = false;
    bool m_rescan = false;
    bool m_stop = false;
    std::thread m_thread;
    std::thread::id m_threadId;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
};

}  // namespace simkaya
