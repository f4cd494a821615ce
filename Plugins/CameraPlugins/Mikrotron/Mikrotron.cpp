/*
 * Drives the generic camera control with a table of trigger and exposure steps and one extra
 * feature mark. The mark is applied after the generic semantic pass, and the table runs after the
 * generic initialisation, both through ThenMakeSteps.
 */
#include "Mikrotron.h"

#include "PluginFactory.h"

namespace
{

using STEP = GenericCamera::INIT_STEP;

// In GenICam, trigger source and activation belong to the trigger picked by the selector, so the
// selector step stands before them. The fallback of the mode step differs from its first value
// only in letter case.
constexpr STEP kInitSequence[] = {
    {.semantic = SEMANTIC_TRIGGER_MODE,
     .external = "On",
     .fallback = "ON",
     .message = "Camera %u: Failed to set Trigger Mode"},
    {.semantic = SEMANTIC_TRIGGER_SELECTOR,
     .external = "FrameStart",
     .message = "Camera %u: Failed to set Trigger Selector"},
    {.semantic = SEMANTIC_TRIGGER_SOURCE,
     .external = "Line0",
     .other = "CXPTrigger",
     .message = "Camera %u: Failed to set Trigger Source"},
    {.semantic = SEMANTIC_TRIGGER_ACTIVATION,
     .external = "RisingEdge",
     .message = "Camera %u: Failed to set Trigger Activation"},
    // Whatever trigger bits were negotiated: the camera's exposure is the trigger pulse.
    {.semantic = SEMANTIC_EXPOSURE_MODE,
     .external = "TriggerWidth",
     .message = "Camera %u: Failed to set Exposure Mode"},
    g_InitStepRegionModeOff,
};

// Ties a maker-specific feature name to the test pattern semantic, so that code can ask for it by
// semantic instead of by name.
constexpr GenericCamera::FEATURE_MARK kMarks[] = {
    {"TestImageSelector", SEMANTIC_TEST_PATTERN, SEMANTIC_GROUP_IMAGE},
};

}  // namespace

bool Mikrotron::GenerateParametersSemantic()
{
    return ThenMakeSteps(GenericCamera::GenerateParametersSemantic(), "GenerateParametersSemantic", [&] {
        ApplyMarks(kMarks);
        return true;
    });
}

bool Mikrotron::InitializeDevice()
{
    return ThenMakeSteps(GenericCamera::InitializeDevice(), "InitializeDevice",
                         [&] { return RunInitSequence(kInitSequence); });
}

ACQ_CAMERA_CONTROL_PLUGIN(Mikrotron)
