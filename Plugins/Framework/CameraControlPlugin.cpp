/*
 * Loads a camera-control library, creates one camera object through its factory, and takes both
 * down again in reverse order. Loading must succeed before Start, which runs the set-up steps in a
 * fixed order and stops at the first failure. Stop shuts the device down and destroys the object
 * but keeps the library, so Start can follow again. The destroy step is shared by Stop and Unload,
 * and the object never outlives the library holding its code.
 */
#include "CameraControlPlugin.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "PluginGlobals.h"

CameraControlPlugin::~CameraControlPlugin()
{
    Unload();
}

bool CameraControlPlugin::LoadCameraDLL(const char* pluginName, CameraPluginLoadLog order)
{
    // Releases an earlier library first and leaves both factory pointers null, which the combined
    // check after binding relies on.
    Unload();
    const char* name = pluginName ? pluginName : "";

    char directory[CAMERA_PLUGIN_PATH_MAX + 1];
    OS_GetExePath(directory, sizeof(directory));
    const int length = std::snprintf(m_path, sizeof(m_path), "%slib%s.so", directory, name);
    // snprintf returns the length the full path would have needed, so a value above
    // CAMERA_PLUGIN_PATH_MAX means m_path was cut off.
    const bool pathTooLong = length < 0 || static_cast<unsigned>(length) > CAMERA_PLUGIN_PATH_MAX;
    // The name comes from the configuration, which a client may push: it selects a file in the
    // executable's directory and nothing else.
    if (pathTooLong || name[0] == 0 || std::strchr(name, '/'))
    {
        OS_SetLastError(pathTooLong ? ENAMETOOLONG : EINVAL);
        Log(LOG_LEVEL_ERROR, "Cannot load camera hardware plugin for '%s'. (%d)", m_path,
            static_cast<int>(OS_GetLastError()));
        return false;
    }

    if (order == CameraPluginLoadLog::BeforeLoad)
        Log(LOG_LEVEL_ALWAYS, "Loading %s camera plugin", name);
    m_library = OS_LoadLibrary(m_path);
    if (order == CameraPluginLoadLog::AfterLoad)
        Log(LOG_LEVEL_ALWAYS, "Loading %s camera plugin", name);

    if (m_library)
    {
        m_create = reinterpret_cast<CREATE_CAMERA_HW_FN>(OS_GetProcAddress(m_library, CREATE_CAMERA_HW_NAME));
        m_destroy = reinterpret_cast<DESTROY_CAMERA_HW_FN>(OS_GetProcAddress(m_library, DESTROY_CAMERA_HW_NAME));
    }
    if (!m_library || !m_create || !m_destroy)
    {
        // Logged before the library is unloaded, so that the unload cannot replace the error code
        // being reported.
        Log(LOG_LEVEL_ERROR, "Cannot load camera hardware plugin for '%s'. (%d)", m_path,
            static_cast<int>(OS_GetLastError()));
        if (m_library)
            OS_UnloadLibrary(m_library);
        m_library = nullptr;
        m_create = nullptr;
        m_destroy = nullptr;
        return false;
    }
    return true;
}

void CameraControlPlugin::Unload()
{
    // The object goes first, because its code and m_destroy live in the library. ShutdownDevice is
    // not called on this path; only Stop does that.
    DestroyCamera();
    if (m_library)
        OS_UnloadLibrary(m_library);
    m_library = nullptr;
    m_create = nullptr;
    m_destroy = nullptr;
}

bool CameraControlPlugin::Start(const StartArguments& arguments)
{
    // A Start that failed after creating the object leaves m_camera set, so another Start is
    // refused until Stop has run.
    if (!m_create || m_camera)
        return false;
    m_globalId = arguments.globalId;
    m_triggerModes = 0;
    try
    {
        m_camera =
            m_create(arguments.globalId, arguments.access, arguments.parameters, arguments.info, Log, g_uiDebugOptions);
        if (!m_camera)
            return false;
        if (arguments.negotiate)
        {
            const unsigned offered = arguments.info ? arguments.info->triggerModes : 0;
            // The mask drops modes the capture side did not offer: offered 0b0011 and an answer of
            // 0b0110 leave 0b0010. Without info nothing is offered and the result is 0.
            m_triggerModes = m_camera->NegotiateTriggerMode(offered, arguments.syncMode) & offered;
        }
        if (arguments.enumerateParameters && !arguments.enumerateParameters(arguments.context))
            return false;
        if (!m_camera->GenerateParametersSemantic())
            return false;
        if (arguments.enableNotifications)
            arguments.enableNotifications(arguments.context);
        return m_camera->InitializeDevice();
    }
    catch (const std::exception& error)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Camera plugin failed (%s)", arguments.globalId, error.what());
    }
    catch (...)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Camera plugin failed", arguments.globalId);
    }
    return false;
}

void CameraControlPlugin::Stop()
{
    if (!m_camera)
        return;
    try
    {
        m_camera->ShutdownDevice();
    }
    catch (...)
    {
        // The exception ends here so that the object is still destroyed below.
        Log(LOG_LEVEL_ERROR, "Camera %u: Camera plugin failed while shutting down", m_globalId);
    }
    DestroyCamera();
}

void CameraControlPlugin::DestroyCamera()
{
    if (!m_camera)
        return;
    try
    {
        if (m_destroy)
            m_destroy(m_camera);
    }
    catch (...)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Camera plugin failed while being destroyed", m_globalId);
    }
    // Cleared even when the destroy call threw, so the same object is never destroyed twice.
    m_camera = nullptr;
}
