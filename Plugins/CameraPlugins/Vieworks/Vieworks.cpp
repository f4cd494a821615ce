/*
 * Leaves the semantic mapping to GenericCamera and adds a fixed trigger table to its
 * initialisation. The table's result becomes the result of the lambda given to ThenMakeSteps.
 */
#include "Vieworks.h"

#include "PluginFactory.h"

namespace
{

using STEP = GenericCamera::INIT_STEP;

// Timed exposure means the exposure time feature, not the pulse width, sets the exposure length.
// The selector step precedes source and activation because GenICam applies those two to the
// selected trigger.
constexpr STEP kInitSequence[] = {
    {.semantic = SEMANTIC_EXPOSURE_MODE, .external = "Timed", .message = "Camera %u: Failed to set Exposure Mode"},
    {.semantic = SEMANTIC_TRIGGER_MODE, .external = "On", .message = "Camera %u: Failed to set Trigger Mode"},
    {.semantic = SEMANTIC_TRIGGER_SELECTOR,
     .external = "ExposureStart",
     .message = "Camera %u: Failed to set Trigger Selector"},
    {.semantic = SEMANTIC_TRIGGER_SOURCE,
     .external = "LineIn0",
     .other = "CXPin",
     .message = "Camera %u: Failed to set Trigger Source"},
    {.semantic = SEMANTIC_TRIGGER_ACTIVATION,
     .external = "RisingEdge",
     .message = "Camera %u: Failed to set Trigger Activation"},
};

}  // namespace

// The generic mapping serves these cameras as it is.
bool Vieworks::GenerateParametersSemantic()
{
    return GenericCamera::GenerateParametersSemantic();
}

bool Vieworks::InitializeDevice()
{
    return ThenMakeSteps(GenericCamera::InitializeDevice(), "InitializeDevice",
                         [&] { return RunInitSequence(kInitSequence); });
}

ACQ_CAMERA_CONTROL_PLUGIN(Vieworks)
