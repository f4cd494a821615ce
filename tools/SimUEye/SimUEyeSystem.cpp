/*
 * Holds the table of simulated cameras and keeps it in step with the scenario file named by an
 * environment variable. Refresh fills the slots, the lookups search them under the table lock and
 * each camera's own lock, and system failures are used up as calls take them. The call log is kept
 * apart under its own mutex.
 */
#include "SimUEyeSystem.h"

#include <cstdio>
#include <cstdlib>

namespace simueye
{

System& System::Instance()
{
    static System system;
    return system;
}

void System::Refresh()
{
    // One open camera keeps the whole table as it is, including the last load error.
    for (unsigned i = 0; i < m_count; ++i)
    {
        std::lock_guard<std::mutex> guard(m_cameras[i]->mutex);
        if (m_cameras[i]->open)
            return;
    }
    Scenario scenario;
    m_loadError.clear();
    const char* path = std::getenv("ACQ_SIMUEYE_SCENARIO");
    // An unset or empty variable gives a machine without cameras and no error; a failed load gives
    // the same with the error kept.
    if (path && *path && !LoadScenario(path, &scenario, &m_loadError))
        scenario = Scenario();

    m_systemFailures = scenario.systemFailures;
    for (unsigned i = 0; i < MAX_CAMERAS; ++i)
    {
        if (!m_cameras[i] && i < scenario.cameras.size())
            m_cameras[i] = std::make_unique<Camera>(i);
        if (!m_cameras[i])
            continue;
        std::lock_guard<std::mutex> guard(m_cameras[i]->mutex);
        // Going from three cameras to one keeps slots 1 and 2 allocated but not present, so
        // pointers to them stay valid.
        m_cameras[i]->present = i < scenario.cameras.size();
        if (m_cameras[i]->present)
        {
            m_cameras[i]->profile = scenario.cameras[i];
            m_cameras[i]->failures = scenario.cameras[i].failures;
        }
    }
    m_count = static_cast<unsigned>(scenario.cameras.size());
}

void System::Reset()
{
    // Held through Refresh, which expects it. The mutex is not recursive, so the lookups must not
    // be called meanwhile.
    std::unique_lock<std::mutex> table = Lock();
    for (const std::unique_ptr<Camera>& camera : m_cameras)
    {
        if (!camera)
            continue;
        std::unique_lock<std::mutex> lock(camera->mutex);
        camera->Close(lock);
    }
    Refresh();
}

bool System::TakeSystemFailure(const std::string& call, int* code)
{
    const auto found = m_systemFailures.find(call);
    if (found == m_systemFailures.end())
        return false;
    *code = found->second.code;
    // With a count of 2, the second call reaches 0 and erases the entry, and the third finds none.
    if (found->second.remaining != NO_COUNT_LIMIT && --found->second.remaining == 0)
        m_systemFailures.erase(found);
    return true;
}

template <typename Match>
Camera* System::FindCamera(Match match)
{
    std::unique_lock<std::mutex> table = Lock();
    for (unsigned i = 0; i < m_count; ++i)
    {
        Camera& camera = *m_cameras[i];
        std::lock_guard<std::mutex> guard(camera.mutex);
        if (match(camera))
            return &camera;
    }
    return nullptr;
}

Camera* System::ByDeviceId(uint32_t deviceId)
{
    return FindCamera([&](const Camera& camera) { return camera.profile.deviceId == deviceId; });
}

Camera* System::ByCameraId(uint32_t cameraId)
{
    return FindCamera([&](const Camera& camera) {
        // ID 0 also skips cameras marked in use; a nonzero ID matches whatever their state.
        return cameraId == 0 ? !camera.open && !camera.profile.inUse : camera.profile.cameraId == cameraId;
    });
}

Camera* System::ByHandle(HIDS handle)
{
    return FindCamera([&](const Camera& camera) { return camera.open && camera.profile.cameraId == handle; });
}

void System::LogCall(unsigned camera, const std::string& text, int result)
{
    std::lock_guard<std::mutex> guard(m_logMutex);
    m_callLog += "C" + std::to_string(camera) + " " + text;
    if (result != IS_SUCCESS)
        m_callLog += " -> " + std::to_string(result);
    m_callLog += "\n";
}

std::string System::CallLog()
{
    std::lock_guard<std::mutex> guard(m_logMutex);
    return m_callLog;
}

void System::ClearCallLog()
{
    std::lock_guard<std::mutex> guard(m_logMutex);
    m_callLog.clear();
}

std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

}  // namespace simueye
