// CameraControlPlugin: one camera's camera-control plugin as a capture-hardware plugin holds it: the
// library (LoadCameraDLL), its two factories and the CameraHW object they made. Every call into the
// other plugin is guarded, so a fault there ends as a false result here.
//
// Threads: the capture plugin's control thread loads, starts and stops it; the CameraHW object is then
// also used from the capture plugin's parameter-update path (see CameraHW.h).
#pragma once

#include <vector>

#include "CameraHW.h"
#include "sysport/sysport.h"

// Longest path of a camera-control plugin file.
inline constexpr unsigned CAMERA_PLUGIN_PATH_MAX = 2047;

// Where the "Loading %s camera plugin" line is written.
enum class CameraPluginLoadLog
{
    BeforeLoad,  // libgrab_genicam, libgrab_ueye
    AfterLoad,   // libgrab_pleora, libgrab_kyfg: after the load attempt, before binding
};

class CameraControlPlugin
{
public:
    CameraControlPlugin() = default;
    ~CameraControlPlugin();
    CameraControlPlugin(const CameraControlPlugin&) = delete;
    CameraControlPlugin& operator=(const CameraControlPlugin&) = delete;

    // Builds "<exe dir>lib<pluginName>.so", loads it and binds CreateCameraHW / DestroyCameraHW.
    // False after logging "Cannot load camera hardware plugin for '%s'. (%d)" with the full path.
    // A name that would leave the executable's directory (a '/') or an over-long path is refused the
    // same way without loading anything.
    bool LoadCameraDLL(const char* pluginName, CameraPluginLoadLog order = CameraPluginLoadLog::BeforeLoad);
    // Destroys a remaining CameraHW object, then unloads the library.
    void Unload();
    bool IsLoaded() const { return m_library != nullptr; }
    // The path of the last LoadCameraDLL (for messages and tests).
    const char* Path() const { return m_path; }

    // Initialisation steps 4 to 8 of a camera: create the CameraHW object, negotiate the trigger mode
    // (when `negotiate`), let the capture plugin build the parameter vector or set the device up where
    // it does so only now (`enumerateParameters`), generate the semantics, switch notifications on,
    // initialise. Any failure returns false and leaves the caller to shut the camera down (Stop).
    struct StartArguments
    {
        unsigned globalId = 0;
        DeviceHWAccess* access = nullptr;
        std::vector<DEVICE_PARAMETER_DESC>* parameters = nullptr;
        CAMERA_INTERFACE_INFO* info = nullptr;
        bool negotiate = true;
        CAMERA_SYNC_MODE syncMode = SYNC_NONE;
        // Called after the trigger negotiation (TriggerModes() is known) and before semantic
        // generation; false fails the start. May be null.
        bool (*enumerateParameters)(void* context) = nullptr;
        // Called between semantic generation and InitializeDevice; may be null.
        void (*enableNotifications)(void* context) = nullptr;
        void* context = nullptr;
    };
    bool Start(const StartArguments& arguments);

    // Trigger modes in effect after Start: the negotiated mask AND the offered modes (0 when not
    // negotiated).
    unsigned TriggerModes() const { return m_triggerModes; }

    // CameraHW ShutdownDevice, then DestroyCameraHW; nothing when there is no object.
    void Stop();

    // The CameraHW object, null before Start or after Stop.
    CameraHW* Camera() const { return m_camera; }

private:
    void DestroyCamera();

    OS_HANDLE m_library = nullptr;
    CREATE_CAMERA_HW_FN m_create = nullptr;
    DESTROY_CAMERA_HW_FN m_destroy = nullptr;
    CameraHW* m_camera = nullptr;
    unsigned m_globalId = 0;
    unsigned m_triggerModes = 0;
    char m_path[CAMERA_PLUGIN_PATH_MAX + 1] = {};
};
