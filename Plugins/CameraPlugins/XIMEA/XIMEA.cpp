/*
 * Adapts the generic camera control to maker-specific timing, throughput, trigger and bit-depth
 * features. The semantic pass must run first: it stores the bit-depth id and whether the
 * frame-rate-limit timing mode exists, which SetTimingMode and SetFormat read later.
 * Initialisation then sets timing, throughput, overlap and trigger, and finally disables packed
 * layouts depending on the link type. Most steps look their feature up and skip it when the camera
 * has no such record.
 */
#include "XIMEA.h"

#include <cstring>

#include "PluginFactory.h"

bool XIMEA::GenerateParametersSemantic()
{
    return ThenMakeSteps(GenericCamera::GenerateParametersSemantic(), "GenerateParametersSemantic", [&] {
        // May be INVALID_PARAMETER_ID; SetFormat checks the id before using it.
        m_sensorBitDepth = Find("SensorBitDepth");
        if (const unsigned pattern = SemanticID(SEMANTIC_TEST_PATTERN); IsRecord(pattern))
            Record(pattern).flags |= DPF_CLASS_NO_REALLOC | DPF_DEFERRED;
        const unsigned timing = Find("AcquisitionTimingMode");
        // True only when both the timing feature and its FrameRateLimit entry exist. The && order
        // keeps the entry lookup from running with an invalid feature id.
        m_frameRateLimit = IsRecord(timing) && IsRecord(m_access->FindParameterEnumID(timing, "FrameRateLimit"));

        // The maker's shutter, pixel correction and automatic exposure features are listed at the top.
        if (const unsigned shutter = Find("SensorShutterMode"); IsRecord(shutter))
        {
            Record(shutter).flags |= DPF_DEFERRED;
            MoveToNewParent(shutter, 0);
        }
        if (const unsigned badPixels = Find("BadpixelCorrection"); IsRecord(badPixels))
            MoveToNewParent(badPixels, 0);
        // Features are moved one at a time in this order, and a name the camera lacks is passed
        // over without affecting the others.
        for (const char* name : {"AEAGEnable", "AEAGExpPrio", "AEAGExpLim", "AEAGGainLim", "AEAGLevel"})
            if (const unsigned id = Find(name); IsRecord(id))
            {
                Record(id).semanticGroup = SEMANTIC_GROUP_EXPOSURE_AUTO;
                MoveToNewParent(id, 0);
            }
        UpdateSemanticMapping();
        return true;
    });
}

bool XIMEA::InitializeDevice()
{
    return ThenMakeSteps(GenericCamera::InitializeDevice(), "InitializeDevice", [&] {
        // None of these helpers returns a status: a refused setting does not fail initialisation.
        SetTimingMode();
        LimitThroughput();
        if (const unsigned overlap = Find("TriggerOverlap"); IsRecord(overlap))
        {
            m_access->SetEnum(overlap, "All");
            Hide(overlap);
        }
        SetTrigger();
        // Only PCI Express links carry the packed layouts at full speed.
        if (m_interface.interfaceType != CAMERA_INTERFACE_PCI)
            DisablePackedFormats();
        return true;
    });
}

void XIMEA::SetTimingMode()
{
    const unsigned timing = Find("AcquisitionTimingMode");
    if (!IsRecord(timing))
        return;
    // Without the FrameRateLimit entry the mode falls back to FrameRate, and the rate itself is
    // left alone.
    m_access->SetEnum(timing, m_frameRateLimit ? "FrameRateLimit" : "FrameRate");
    const unsigned rate = SemanticID(SEMANTIC_FRAME_RATE);
    if (m_frameRateLimit && IsRecord(rate))
        m_access->SetFloat(Record(rate).name, 30.0);
    // Hidden once set, because the plugin has made the choice.
    Hide(timing);
}

void XIMEA::LimitThroughput()
{
    const unsigned mode = Find("DeviceLinkThroughputLimitMode");
    if (!IsRecord(mode))
        return;
    Record(mode).flags |= DPF_DEFERRED;
    // The limit is lowered only after the limit mode has been switched on; if that fails, the
    // current limit stays as it is.
    if (!m_access->SetEnum(mode, "On"))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set 'DeviceLinkThroughputLimitMode'", m_cameraId);
        return;
    }
    const unsigned limit = Find("DeviceLinkThroughputLimit");
    if (!IsRecord(limit))
        return;
    // 90 % of the current limit leaves the link room for its own traffic.
    const long current = m_access->GetInt(Record(limit).name);
    // Integer division rounds the deducted tenth down: 400 gives 360, and 405 gives 365. Each call
    // starts from the limit the camera reports then, so a second call on an unchanged camera would
    // lower it further.
    const long lowered = current - current / 10;
    if (!m_access->SetInt(Record(limit).name, lowered))
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set 'DeviceLinkThroughputLimit' to %llu", m_cameraId,
            static_cast<unsigned long long>(lowered));
    Record(limit).flags |= DPF_DEFERRED;
}

void XIMEA::SetTrigger()
{
    const unsigned activation = SemanticID(SEMANTIC_TRIGGER_ACTIVATION);
    if (!IsRecord(activation))
        return;
    bool last = false;
    // In this mode the activation edge is set first, and source and delay follow only if the
    // camera accepted it. In other modes activation is set to Off, and source and delay are not
    // touched.
    if (m_syncMode == SYNC_EXTERNAL_CAMERA)
    {
        last = m_access->SetEnum(activation, "RisingEdge");
        if (last)
        {
            const unsigned source = SemanticID(SEMANTIC_TRIGGER_SOURCE);
            if (IsRecord(source))
                for (unsigned entry : Record(source).children)
                    if (std::strstr(Record(entry).name, "Line"))
                    {
                        last = m_access->SetEnum(source, Record(entry).name);
                        // Stops at the first entry whose name contains "Line": with Software,
                        // Line1, Line2 it picks Line1.
                        break;
                    }
            const unsigned delay = SemanticID(SEMANTIC_TRIGGER_DELAY);
            if (IsRecord(delay))
                last = m_access->SetFloat(Record(delay).name, 0.0);
        }
    }
    else
        last = m_access->SetEnum(activation, "Off");
    if (!last)
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set Trigger Activation parameter", m_cameraId);
}

void XIMEA::DisablePackedFormats()
{
    // Entries stay in their lists and are only flagged, for the Mono and Bayer lists of each
    // depth. A depth without lists gives a null pointer and is skipped.
    for (unsigned bits : {8u, 10u, 12u})
        if (FORMAT_LISTS* lists = FormatLists(bits))
            for (std::vector<_Available_PF_>* list : {&lists->mono, &lists->bayer})
                for (_Available_PF_& available : *list)
                    if (available.packed)
                        available.disabled = true;
}

bool XIMEA::SetFormat(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    // The sensor delivers the chosen depth; the result does not decide the format change.
    if (count == 2 && IsRecord(m_sensorBitDepth))
        if (const DEVICE_PARAMETER_DESC* size = ChosenEntry(settings[1], SEMANTIC_COMPONENT_SIZE))
            m_access->SetInt(Record(m_sensorBitDepth).name, static_cast<long>(size->value.AsInt64()));
    // The generic change runs in every case, also when the bit depth was not written because the
    // count is not 2, the feature is absent or no component size entry was found.
    return GenericCamera::SetFormat(settings, count);
}

ACQ_CAMERA_CONTROL_PLUGIN(XIMEA)
