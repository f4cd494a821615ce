// The simulated machine of the uEye API stand-in: the camera table built from the scenario, the
// system-level failures, the call log and the lookup of cameras by device ID, camera ID and handle.
//
// Threads: `Lock()` guards the table, the scenario and the load error; the call log has its own lock,
// taken last (never while waiting for a camera's lock). Camera objects are never destroyed, so the
// pointers the lookups return stay valid after the table's lock is released; what they point to is
// guarded by the camera's own mutex. Lock order: table, then camera, then call log.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "SimUEyeCamera.h"
#include "SimUEyeScenario.h"
#include "uEyeApi.h"

namespace simueye
{

class System
{
public:
    static System& Instance();

    std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(m_mutex); }

    // Reads the scenario again when no camera is open (table lock held).
    void Refresh();
    // Closes every camera, then reads the scenario again.
    void Reset();

    // Table lock held for these.
    unsigned Count() const { return m_count; }
    Camera* At(unsigned index) const { return index < m_count ? m_cameras[index].get() : nullptr; }
    const std::string& LoadError() const { return m_loadError; }
    bool TakeSystemFailure(const std::string& call, int* code);

    // A present camera by device ID, by camera ID (0: the first closed one), or an open one by handle;
    // null when none. They take the table lock themselves.
    Camera* ByDeviceId(uint32_t deviceId);
    Camera* ByCameraId(uint32_t cameraId);
    Camera* ByHandle(HIDS handle);

    // Appends "C<camera> <text>" (and " -> <result>" when it failed) to the call log.
    void LogCall(unsigned camera, const std::string& text, int result);
    std::string CallLog();
    void ClearCallLog();

private:
    System() = default;
    // The first camera of the table for which `match` (called with the camera's lock held) is true.
    template <typename Match>
    Camera* FindCamera(Match match);

    std::mutex m_mutex;
    std::array<std::unique_ptr<Camera>, MAX_CAMERAS> m_cameras;
    unsigned m_count = 0;
    FailureTable m_systemFailures;
    std::string m_loadError;

    std::mutex m_logMutex;
    std::string m_callLog;
};

// "%g" of a double, for the call log.
std::string Number(double value);

}  // namespace simueye
