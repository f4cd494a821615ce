#include "Basler.h"

#include <cfloat>

#include "PluginFactory.h"

bool Basler::GenerateParametersSemantic()
{
    return ThenMakeSteps(GenericCamera::GenerateParametersSemantic(), "GenerateParametersSemantic", [&] {
        const unsigned resulting = Find("ResultingFrameRate");
        m_resultingFrameRate =
            IsRecord(resulting) && !Record(resulting).flags.Any(DPF_NOT_AVAILABLE) ? resulting : INVALID_PARAMETER_ID;
        Mark("LightSourcePreset", SEMANTIC_NONE, SEMANTIC_GROUP_COLOR);
        UpdateSemanticMapping();
        return true;
    });
}

bool Basler::InitializeDevice()
{
    return ThenMakeSteps(GenericCamera::InitializeDevice(), "InitializeDevice", [&] {
        if (!SelectNonRGBFormat())
            return false;
        const unsigned mode = SemanticID(SEMANTIC_TRIGGER_MODE);
        if (IsRecord(mode))
        {
            if (m_syncMode == SYNC_EXTERNAL_CAMERA)
            {
                if (!m_access->SetEnum(mode, "On"))
                {
                    Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set trigger mode", m_cameraId);
                    return false;
                }
                // Standard cameras name the first input "Line1", older ones "Line 1".
                if (!SelectFirstEntry(SemanticID(SEMANTIC_TRIGGER_SOURCE), {"Line1", "Line 1"}))
                {
                    Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set trigger source", m_cameraId);
                    return false;
                }
                m_access->SetInt("TriggerActivation", 0);
            }
            else
                m_access->SetEnum(mode, "Off");
        }
        if (const unsigned immediate = Find("BslImmediateTriggerMode"); IsRecord(immediate))
            m_access->SetEnum(immediate, "Off");
        DetectMaxFrameRate();
        return true;
    });
}

// ResultingFrameRate shows the rate the camera reaches with its image size and link: asked for its
// highest rate at the shortest exposure, it shows the real maximum. The rate and exposure it ran with
// are then restored.
//
// The highest rate asked for is what the frame-rate feature takes now, not the record's maximum:
// after a first detection that holds the rate measured for the previous image size, and a smaller
// image could then never show the higher rate it reaches.
void Basler::DetectMaxFrameRate()
{
    const unsigned rateId = SemanticID(SEMANTIC_FRAME_RATE);
    const unsigned exposureId = SemanticID(SEMANTIC_EXPOSURE);
    if (!IsRecord(m_resultingFrameRate) || !IsRecord(rateId) || !IsRecord(exposureId))
        return;
    DEVICE_PARAMETER_DESC& rate = Record(rateId);
    DEVICE_PARAMETER_DESC& exposure = Record(exposureId);
    DEVICE_PARAMETER_DESC& resulting = Record(m_resultingFrameRate);
    // Taken before the writes: the update path refreshes both records from what is written below.
    const double runningRate = resulting.value.AsDouble();
    const double runningExposure = NumericValue(exposure, exposure.value.Load());

    m_access->SetFloat(exposure.name, NumericValue(exposure, exposure.min.Load()));
    double featureMin = 0, featureMax = 0;
    m_access->GetFloatMinMax(rate.name, &featureMin, &featureMax);
    // The access answers FLT_MAX when it cannot read the limits.
    double max = featureMax > 0 && featureMax < FLT_MAX ? featureMax : NumericValue(rate, rate.max.Load());
    if (!(max > 0))
        max = 10000;
    m_maxFrameRate = max;
    m_access->SetFloat(rate.name, max);
    const double measured = m_access->GetFloat(resulting.name);
    if (measured > 0)
        m_maxFrameRate = measured;
    StoreFrameRateMax(rate, m_maxFrameRate);
    m_access->SetFloat(rate.name, runningRate);
    m_access->SetFloat(exposure.name, runningExposure);
    // A plugin may report the restored rate before the ResultingFrameRate it changes, and the
    // frame-rate record would keep the rate of the probe: both show the rate the camera runs at.
    const LongDouble running(m_access->GetFloat(resulting.name));
    resulting.value.Store(running);
    rate.value.Store(running);
}

bool Basler::SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    const bool width = settings && count > 0 && settings[0].id == SemanticID(SEMANTIC_WIDTH);
    const bool result = GenericCamera::SetDeviceParameters(settings, count);
    if (result && width)
        Guarded("SetDeviceParameters", 0, [&] {
            EndResizeReports();
            DetectMaxFrameRate();
            return 0;
        });
    return result;
}

bool Basler::GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting)
{
    const bool result = GenericCamera::GetDeviceParameter(setting);
    if (setting && IsRecord(m_resultingFrameRate) && setting->id == SemanticID(SEMANTIC_FRAME_RATE))
        Guarded("GetDeviceParameter", 0, [&] {
            // The records show the rate the camera reaches; the setting keeps what was asked for.
            const LongDouble measured(m_access->GetFloat(Record(m_resultingFrameRate).name));
            Record(setting->id).value.Store(measured);
            Record(m_resultingFrameRate).value.Store(measured);
            return 0;
        });
    return result;
}

void Basler::ParamUpdateCallback(std::vector<unsigned>* changedIds, bool* reportFlag)
{
    GenericCamera::ParamUpdateCallback(changedIds, reportFlag);
    if (!changedIds || !IsRecord(m_resultingFrameRate))
        return;
    Guarded("ParamUpdateCallback", 0, [&] {
        const unsigned rateId = SemanticID(SEMANTIC_FRAME_RATE);
        for (unsigned id : *changedIds)
        {
            if (id != rateId)
                continue;
            DEVICE_PARAMETER_DESC& rate = Record(id);
            const LongDouble resulting = Record(m_resultingFrameRate).value.Load();
            if (rate.value.AsDouble() != resulting.AsDouble() && reportFlag)
                *reportFlag = true;
            rate.value.Store(resulting);
        }
        return 0;
    });
}

ACQ_CAMERA_CONTROL_PLUGIN(Basler)
