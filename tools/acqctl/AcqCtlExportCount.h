// What an export writes, counted by acqctl before it starts from the scene's media information
// (the progress notifications carry only the fraction done): the frames of the range of each selected
// device and the files they go to. Image sequences (raw, png, jpg, tif) write one file per frame,
// videos (y4m, mp4, mkv) one file per device.
//
// Threads: reentrant, no state.
#pragma once

#include <cstdint>
#include <vector>

#include "MediaRecords.h"
#include "Protocol/CtrlMediaBodies.h"

struct AcqCtlExportCount
{
    uint64_t frames = 0;
    uint64_t files = 0;
};

// Frames one device's export writes for the range [firstUs, lastUs] from the device's first frame,
// found as the node finds them: the range's end is clipped to the recording, the frames lie on the grid
// of the recorded rate, and a fixed rate below it (fps > 0) takes every frame at least 1 / fps after the
// one before. An output of one constant rate repeats frames across the camera's gaps and so fills the
// grid; any other output writes the recorded frames alone.
uint64_t AcqCtlExportFrames(const DEVICE_METADATA_HEADER& header, float recordedRate, uint64_t firstUs, uint64_t lastUs,
                            float fps, bool constantRate);

// The count of an EXPORT_START body against the scene's media information; false (nothing counted)
// when the body is not one export request or no selected device is in the information.
bool AcqCtlCountExport(const CtrlMediaInfo& info, const std::vector<uint8_t>& exportStart, AcqCtlExportCount* count);
