/*
 * Adapts the generic camera control to one camera family by wrapping three of its steps.
 * GenerateParametersSemantic looks up the SensorBitDepth feature and applies the marks table,
 * InitializeDevice adds the trigger sequence to the generic one, and SetFormat sets the sensor
 * depth before passing the format on. SetFormat relies on the feature id found in the first step,
 * so parameters must be generated before a format is set.
 */
#include "Adimec.h"

#include "PluginFactory.h"

namespace
{

using STEP = GenericCamera::INIT_STEP;

// Steps with a semantic address a parameter by its role, the rest by the camera's own feature
// name.
constexpr STEP kInitSequence[] = {
    {.semantic = SEMANTIC_EXPOSURE_MODE,
     .external = "TimedTriggerControl",
     .message = "Camera %u: Failed to set Exposure Mode"},
    {.semantic = SEMANTIC_TRIGGER_SOURCE,
     .external = "IO_Connector",
     .other = "Trigger",
     .message = "Camera %u: Failed to set Trigger"},
    {.semantic = SEMANTIC_TRIGGER_ACTIVATION,
     .external = "RisingEdge",
     .message = "Camera %u: Failed to set Trigger Activation"},
    {.kind = GenericCamera::INIT_BLIND, .name = "TriggerDeglitchTime", .value = GenericCamera::INIT_INT, .number = 0},
    {.kind = GenericCamera::INIT_OPTIONAL, .name = "ReadOutMode", .external = "AreaScan", .hide = true},
    {.kind = GenericCamera::INIT_OPTIONAL, .name = "GainSelector", .external = "All"},
};

using MARK = GenericCamera::FEATURE_MARK;

constexpr MARK kMarks[] = {
    {"TestImageSelector", SEMANTIC_TEST_PATTERN, SEMANTIC_GROUP_IMAGE},
    {"FrameAverage", SEMANTIC_NONE, SEMANTIC_GROUP_IMAGE, DPF_CLASS_NO_REALLOC | DPF_DEFERRED},
    {"InterfaceUtilization", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_DEFERRED},
    {"SensorBitDepth", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
    {"Band", SEMANTIC_NONE, SEMANTIC_GROUP_NONE, DPF_HIDDEN},
    {"ProgrammableGainAmplifier", SEMANTIC_NONE, SEMANTIC_GROUP_ANALOG},
    {"WhiteBalanceWidth", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
    {"WhiteBalanceHeight", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
    {"WhiteBalanceOffsetX", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
    {"WhiteBalanceOffsetY", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
    {"WhiteBalanceCalibrate", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
    {"WhiteBalanceStatus", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO},
};

}  // namespace

bool Adimec::GenerateParametersSemantic()
{
    // The generic call is an argument, so it has run before these steps look up the id and add the
    // marks.
    return ThenMakeSteps(GenericCamera::GenerateParametersSemantic(), "GenerateParametersSemantic", [&] {
        m_sensorBitDepth = Find("SensorBitDepth");
        ApplyMarks(kMarks);
        return true;
    });
}

bool Adimec::InitializeDevice()
{
    return ThenMakeSteps(GenericCamera::InitializeDevice(), "InitializeDevice",
                         [&] { return RunInitSequence(kInitSequence); });
}

bool Adimec::SetFormat(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    // The count is tested first because settings[1] exists only when two settings are passed. A
    // size of 10 selects Resolution_10_Bit; a size outside 8, 10 and 12, such as 16, leaves the
    // depth alone, and the generic call still decides the result.
    if (count == 2 && IsRecord(m_sensorBitDepth))
        if (const DEVICE_PARAMETER_DESC* size = ChosenEntry(settings[1], SEMANTIC_COMPONENT_SIZE))
        {
            const int64_t bits = size->value.AsInt64();
            const char* depth = bits == 8    ? "Resolution_8_Bit"
                                : bits == 10 ? "Resolution_10_Bit"
                                : bits == 12 ? "Resolution_12_Bit"
                                             : nullptr;
            if (depth)
                m_access->SetEnum(m_sensorBitDepth, depth);
        }
    return GenericCamera::SetFormat(settings, count);
}

ACQ_CAMERA_CONTROL_PLUGIN(Adimec)
