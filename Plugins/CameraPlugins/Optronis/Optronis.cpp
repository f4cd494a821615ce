/*
 * Runs a fixed set-up table and keeps the offered frame-rate maximum below the camera's value. The
 * maximum is lowered once at the end of initialisation and again whenever the frame rate is among
 * the changed parameters, since both paths end in LowerFrameRateMax.
 */
#include "Optronis.h"

#include "PluginFactory.h"

namespace
{

using STEP = GenericCamera::INIT_STEP;

constexpr STEP kInitSequence[] = {
    {.semantic = SEMANTIC_EXPOSURE_MODE, .external = "Timed", .message = "Camera %u: Failed to set Exposure Mode"},
    {.kind = GenericCamera::INIT_OPTIONAL,
     .name = "Granularity",
     .external = "On",
     .message = "Camera %u: Failed to set %s",
     .hide = true},
    {.semantic = SEMANTIC_ACQUISITION_MODE,
     .external = "CoaxPress",
     .message = "Camera %u: Failed to set AcquisitionsMode"},
};

}  // namespace

bool Optronis::InitializeDevice()
{
    return ThenMakeSteps(GenericCamera::InitializeDevice(), "InitializeDevice", [&] {
        // A failed sequence ends initialisation here, before the maximum is touched.
        if (!RunInitSequence(kInitSequence))
            return false;
        LowerFrameRateMax(SemanticID(SEMANTIC_FRAME_RATE));
        return true;
    });
}

void Optronis::ParamUpdateCallback(std::vector<unsigned>* changedIds, bool* reportFlag)
{
    // The generic handler runs first, so the lowering below works on the record as that handler
    // left it.
    GenericCamera::ParamUpdateCallback(changedIds, reportFlag);
    if (!changedIds || !m_parameters)
        return;
    Guarded("ParamUpdateCallback", 0, [&] {
        for (unsigned id : *changedIds)
            if (Record(id).semantic == SEMANTIC_FRAME_RATE)
            {
                LowerFrameRateMax(id);
                // The maximum has just changed as well, so the caller is told to report; a null
                // flag pointer is allowed.
                if (reportFlag)
                    *reportFlag = true;
            }
        return 0;
    });
}

// The camera cannot hold its own maximum: the node is offered one frame per second less.
void Optronis::LowerFrameRateMax(unsigned id)
{
    if (!IsRecord(id))
        return;
    DEVICE_PARAMETER_DESC& rate = Record(id);
    // A maximum of 100.0 becomes 99.0.
    StoreFrameRateMax(rate, NumericValue(rate, rate.max.Load()) - 1.0);
}

ACQ_CAMERA_CONTROL_PLUGIN(Optronis)
