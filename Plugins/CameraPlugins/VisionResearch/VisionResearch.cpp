/*
 * Adds a short trigger and image-source table to the generic initialisation and leaves the
 * semantic pass as inherited.
 */
#include "VisionResearch.h"

#include "PluginFactory.h"

namespace
{

using STEP = GenericCamera::INIT_STEP;

// The image source is an optional step addressed by feature name, while the two trigger steps are
// addressed by semantic.
constexpr STEP kInitSequence[] = {
    {.semantic = SEMANTIC_TRIGGER_MODE,
     .external = "TriggerModeOn",
     .message = "Camera %u: Failed to set Trigger Mode"},
    {.semantic = SEMANTIC_TRIGGER_SOURCE,
     .external = "GPIO0",
     .other = "SWTRIGGER",
     .message = "Camera %u: Failed to set Trigger"},
    {.kind = GenericCamera::INIT_OPTIONAL, .name = "ImageSource", .external = "imgsrc0", .hide = true},
};

}  // namespace

bool VisionResearch::InitializeDevice()
{
    return ThenMakeSteps(GenericCamera::InitializeDevice(), "InitializeDevice",
                         [&] { return RunInitSequence(kInitSequence); });
}

ACQ_CAMERA_CONTROL_PLUGIN(VisionResearch)
