/*
 * Adds one fixed trigger set-up to the generic camera control. Both overrides pass the result of
 * the GenericCamera call to ThenMakeSteps together with a lambda for the extra work: refreshing
 * the semantic mapping, or running the two-step table.
 */
#include "KayaCam.h"

#include "PluginFactory.h"

namespace
{

using STEP = GenericCamera::INIT_STEP;

// The trigger source step carries a second name in .other beside the external one.
constexpr STEP kInitSequence[] = {
    {.semantic = SEMANTIC_EXPOSURE_MODE,
     .external = "TriggerTimed",
     .message = "Camera %u: Failed to set TriggerTimed"},
    {.semantic = SEMANTIC_TRIGGER_SOURCE,
     .external = "Line1",
     .other = "LinkTrigger0",
     .message = "Camera %u: Failed to set TriggerSource"},
};

}  // namespace

bool KayaCam::GenerateParametersSemantic()
{
    return ThenMakeSteps(GenericCamera::GenerateParametersSemantic(), "GenerateParametersSemantic", [&] {
        UpdateSemanticMapping();
        return true;
    });
}

bool KayaCam::InitializeDevice()
{
    return ThenMakeSteps(GenericCamera::InitializeDevice(), "InitializeDevice",
                         [&] { return RunInitSequence(kInitSequence); });
}

ACQ_CAMERA_CONTROL_PLUGIN(KayaCam)
