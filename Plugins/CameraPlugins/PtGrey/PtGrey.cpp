/*
 * Narrows the generic camera control to the formats and trigger these cameras are used with. The
 * semantic pass has two halves: 16-bit formats are marked before the generic call, feature groups
 * after it. Initialisation then selects a non-RGB format, turns the automatic frame rate off and
 * sets up the line trigger, in that order.
 */
#include "PtGrey.h"

#include <cstring>

#include "PluginFactory.h"

namespace
{

using MARK = GenericCamera::FEATURE_MARK;

// Rows with DPF_HIDDEN carry that flag besides their group; the first two rows leave it out.
constexpr MARK kMarks[] = {
    {"BlackLevelAuto", SEMANTIC_NONE, SEMANTIC_GROUP_GAIN_AUTO},
    {"GammaEnabled", SEMANTIC_NONE, SEMANTIC_GROUP_ANALOG},
    {"Hue", SEMANTIC_NONE, SEMANTIC_GROUP_COLOR, DPF_HIDDEN},
    {"HueEnabled", SEMANTIC_NONE, SEMANTIC_GROUP_COLOR, DPF_HIDDEN},
    {"HueAuto", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO, DPF_HIDDEN},
    {"Saturation", SEMANTIC_NONE, SEMANTIC_GROUP_COLOR, DPF_HIDDEN},
    {"SaturationEnabled", SEMANTIC_NONE, SEMANTIC_GROUP_COLOR, DPF_HIDDEN},
    {"SaturationAuto", SEMANTIC_NONE, SEMANTIC_GROUP_WB_AUTO, DPF_HIDDEN},
};

// A single step instead of an array, which is why the call passes its address and a count of 1.
constexpr GenericCamera::INIT_STEP kFrameRateAutoOff{.kind = GenericCamera::INIT_IF_WRITABLE,
                                                     .name = "AcquisitionFrameRateAuto",
                                                     .external = "Off",
                                                     .message = "Camera %u: Failed to set %s",
                                                     .hide = true};

}  // namespace

bool PtGrey::GenerateParametersSemantic()
{
    // The 16-bit formats are never offered: marked before the generic pass builds the format lists.
    if (m_access && m_parameters)
        Guarded("GenerateParametersSemantic", 0, [&] {
            // Tests the name for "16" anywhere, so Mono16 and BayerRG16 both match while Mono8
            // does not. A camera without a PixelFormat record skips the loop.
            if (const unsigned format = Find("PixelFormat"); IsRecord(format))
                for (unsigned entry : Record(format).children)
                    if (std::strstr(Record(entry).name, "16"))
                        Record(entry).flags |= DPF_NOT_AVAILABLE;
            return 0;
        });
    return ThenMakeSteps(GenericCamera::GenerateParametersSemantic(), "GenerateParametersSemantic", [&] {
        ApplyMarks(kMarks);
        return true;
    });
}

bool PtGrey::InitializeDevice()
{
    return ThenMakeSteps(GenericCamera::InitializeDevice(), "InitializeDevice", [&] {
        if (!SelectNonRGBFormat())
            return false;
        // The result is not looked at: a camera that refuses this step still gets its trigger set
        // up. Only the format selection above can make this lambda return false.
        RunInitSequence(&kFrameRateAutoOff, 1);
        SetLineTrigger("Line0", "TriggerDelayEnabled");
        return true;
    });
}

ACQ_CAMERA_CONTROL_PLUGIN(PtGrey)
