/*
 * Corrects the test pattern record after the generic steps: once when the records get their
 * semantics, and again whenever that record is among the changed ones.
 */
#include "IDSCameraControl.h"

#include <algorithm>
#include <cstring>

#include "PluginFactory.h"

bool IDSCameraControl::GenerateParametersSemantic()
{
    return ThenMakeSteps(GenericCamera::GenerateParametersSemantic(), "GenerateParametersSemantic", [&] {
        const unsigned model = SemanticID(SEMANTIC_MODEL);
        const unsigned pattern = SemanticID(SEMANTIC_TEST_PATTERN);
        // The match is case-sensitive and finds GV anywhere in the model text; other models keep
        // the pattern's flags.
        if (IsRecord(model) && IsRecord(pattern) && std::strstr(Record(model).description, "GV"))
            Record(pattern).flags |= DPF_CLASS_NO_REALLOC | DPF_DEFERRED;
        UpdateSemanticMapping();
        return true;
    });
}

void IDSCameraControl::ParamUpdateCallback(std::vector<unsigned>* changedIds, bool* reportFlag)
{
    // The generic callback clears the bit too: whether it was set is known only before it runs.
    const unsigned pattern = SemanticID(SEMANTIC_TEST_PATTERN);
    const bool reported = changedIds && IsRecord(pattern) &&
                          std::find(changedIds->begin(), changedIds->end(), pattern) != changedIds->end();
    const bool wasReadOnly = reported && Record(pattern).flags.Any(DPF_READ_ONLY);
    GenericCamera::ParamUpdateCallback(changedIds, reportFlag);
    if (!reported)
        return;
    // The bit goes on each report of the pattern. The report flag is only ever raised, so a true
    // from the generic callback survives.
    Record(pattern).flags &= ~unsigned(DPF_READ_ONLY);
    if (wasReadOnly && reportFlag)
        *reportFlag = true;
}

ACQ_CAMERA_CONTROL_PLUGIN(IDSCameraControl)
