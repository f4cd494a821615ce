/*
 * Adds the steps these cameras need on top of GenericCamera. The semantic pass looks for a second
 * green record and keeps its index; SetDeviceParameters later uses that index to copy a green
 * white-balance value to it. Initialisation picks the format, then the trigger, and stops at the
 * first of these that fails. The trigger choice depends on m_syncMode, so NegotiateTriggerMode has
 * to run before InitializeDevice.
 */
#include "Baumer.h"

#include "PluginFactory.h"

bool Baumer::GenerateParametersSemantic()
{
    return ThenMakeSteps(GenericCamera::GenerateParametersSemantic(), "GenerateParametersSemantic", [&] {
        // Sensors with two green pixels per cell list the second green right after the first.
        const unsigned green = SemanticID(SEMANTIC_WB_GREEN);
        // The next record counts only if its name contains "Green"; otherwise m_secondGreen stays
        // invalid and nothing is copied later.
        if (IsRecord(green) && IsRecord(green + 1) && ContainsNoCase(Record(green + 1).name, "Green"))
            m_secondGreen = green + 1;
        for (unsigned semantic : {SEMANTIC_GAMMA, SEMANTIC_BLACK_LEVEL})
            if (const unsigned id = SemanticID(semantic); IsRecord(id) && !Writable(id))
                Hide(id);
        return true;
    });
}

bool Baumer::InitializeDevice()
{
    return ThenMakeSteps(GenericCamera::InitializeDevice(), "InitializeDevice", [&] {
        if (!SelectNonRGBFormat())
            return false;
        if (const unsigned sequencer = Find("SequencerMode"); IsRecord(sequencer))
            m_access->SetEnum(sequencer, "Off");
        if (!SetTrigger())
            return false;
        if (IsRecord(Find("AcquisitionFrameRateEnable")))
            m_access->SetBool("AcquisitionFrameRateEnable", true);
        return true;
    });
}

// Returns true for a camera without a trigger mode, and false only when mode, source or selector
// refuses its value in sync mode 4. Refusals of activation, overlap and delay are ignored.
bool Baumer::SetTrigger()
{
    const unsigned mode = SemanticID(SEMANTIC_TRIGGER_MODE);
    if (!IsRecord(mode))
        return true;
    if (m_syncMode != SYNC_EXTERNAL_CAMERA)
    {
        m_access->SetEnum(mode, "Off");
        return true;
    }
    if (!m_access->SetEnum(mode, "On"))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set trigger mode", m_cameraId);
        return false;
    }
    const unsigned source = SemanticID(SEMANTIC_TRIGGER_SOURCE);
    const unsigned selector = SemanticID(SEMANTIC_TRIGGER_SELECTOR);
    if ((IsRecord(source) && !m_access->SetEnum(source, "Line0")) ||
        (IsRecord(selector) && !m_access->SetEnum(selector, "FrameStart")))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set trigger source", m_cameraId);
        return false;
    }
    if (const unsigned activation = SemanticID(SEMANTIC_TRIGGER_ACTIVATION); IsRecord(activation))
        m_access->SetEnum(activation, "RisingEdge");
    if (const unsigned overlap = Find("TriggerOverlap"); IsRecord(overlap))
        m_access->SetEnum(overlap, "ReadOut");
    if (const unsigned delay = SemanticID(SEMANTIC_TRIGGER_DELAY); IsRecord(delay))
        m_access->SetFloat(Record(delay).name, 0.0);
    return true;
}

bool Baumer::SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    const bool green = settings && count > 0 && settings[0].id == SemanticID(SEMANTIC_WB_GREEN);
    const bool result = GenericCamera::SetDeviceParameters(settings, count);
    // The result of the second write is dropped: the caller learns whether the base call
    // succeeded.
    if (result && green && IsRecord(m_secondGreen))
        Guarded("SetDeviceParameters", 0,
                [&] { return m_access->SetFloat(Record(m_secondGreen).name, settings[0].value.AsDouble()); });
    return result;
}

ACQ_CAMERA_CONTROL_PLUGIN(Baumer)
