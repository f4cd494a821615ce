// GTLCamera: settings and readings through the camera-control plugin, and the parameter-update path
// that the feature model runs after a node changed.
#include <exception>

#include "CaptureHardwareBase.h"
#include "GTLCamera.h"
#include "ParameterUpdate.h"
#include "PluginGlobals.h"

namespace
{

// Runs a call into the camera-control plugin; anything it throws is logged and gives `failure`.
template <typename Result, typename Body>
Result Guarded(unsigned globalId, const char* operation, Result failure, Body&& body) noexcept
{
    try
    {
        return body();
    }
    catch (const std::exception& error)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: %s failed (%s)", globalId, operation, error.what());
    }
    catch (...)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: %s failed", globalId, operation);
    }
    return failure;
}

}  // namespace

bool GTLCamera::SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    if (!SettingIdsValid(m_parameters, settings, count, m_globalId))
        return false;
    CameraHW* camera = m_cameraPlugin.Camera();
    if (!camera || !Guarded(m_globalId, "SetDeviceParameters", false,
                            [&] { return camera->SetDeviceParameters(settings, count); }))
        return false;
    // A new frame rate moves the exposure range: the node re-reads both.
    if (count > 0 && m_parameters[settings[0].id].semantic == SEMANTIC_FRAME_RATE && m_parameterUpdate)
    {
        std::vector<unsigned> ids;
        for (DEVICE_PARAMETER_SEMANTIC semantic : {SEMANTIC_FRAME_RATE, SEMANTIC_EXPOSURE})
        {
            const unsigned id = GetParameterID(semantic);
            if (id < m_parameters.size())
                ids.push_back(id);
        }
        m_parameterUpdate(&ids);
    }
    return true;
}

bool GTLCamera::GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting)
{
    if (setting->id >= m_parameters.size())
        return false;
    CameraHW* camera = m_cameraPlugin.Camera();
    if (!camera ||
        !Guarded(m_globalId, "GetDeviceParameter", false, [&] { return camera->GetDeviceParameter(setting); }))
        return false;
    // With an outside signal the rate is not the camera's to tell.
    if (SyncModeIsExternal(m_syncMode) && m_parameters[setting->id].semantic == SEMANTIC_FRAME_RATE)
        setting->value = LongDouble(0.0);
    return true;
}

void GTLCamera::_HWParamUpdateProc(void* camera, const DEVICE_PARAMETER_DESC& record, bool withValues, unsigned id)
{
    static_cast<GTLCamera*>(camera)->ParametersUpdateCallback(record, withValues, id);
}

void GTLCamera::ParametersUpdateCallback(const DEVICE_PARAMETER_DESC& update, bool withValues, unsigned id)
{
    if (id >= m_parameters.size())
        return;
    ParameterUpdate change(m_parameters[id], m_cameraPlugin.TriggerModes());
    change.Apply(update, withValues);

    std::vector<unsigned> ids{id};
    bool changed = false;
    if (CameraHW* camera = m_cameraPlugin.Camera())
        Guarded(m_globalId, "ParamUpdateCallback", 0, [&] {
            camera->ParamUpdateCallback(&ids, &changed);
            return 0;
        });
    if ((changed || change.Changed()) && m_parameterUpdate)
        m_parameterUpdate(&ids);
}
