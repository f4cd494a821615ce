// What an export writes, counted by acqctl before it starts from the scene's media information
// (the progress notifications carry only the fraction done), by the node's own frame selection
// (Common/ExportFrameSelection.h) over each selected device's header: the frames of the range and
// the files they go to. Image sequences (raw, png, jpg, tif) write one file per picture, videos (y4m,
// mp4) one file per camera; other devices are not exported.
//
// Threads: reentrant, no state.
#pragma once

#include <cstdint>
#include <vector>

#include "Protocol/CtrlMediaBodies.h"

struct AcqCtlExportCount
{
    uint64_t frames = 0;
    uint64_t files = 0;
};

// The count of an EXPORT_START body against the scene's media information; false (nothing counted)
// when the body is not one export request or no selected device is in the information.
bool AcqCtlCountExport(const CtrlMediaInfo& info, const std::vector<uint8_t>& exportStart, AcqCtlExportCount* count);
