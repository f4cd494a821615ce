// What an export writes, counted by acqctl before it starts from the scene's media information
// (the progress notifications carry only the fraction done), by the node's own rules: the writer each
// camera goes through (Common/ExportRoute.h) and its frame selection (Common/ExportFrameSelection.h)
// over the camera's header. Image sequences (png, jpg, tif) write one file per picture, videos (y4m,
// mp4) one file per camera; other devices are not exported.
//
// A figure is exact unless the camera dropped frames and where its gaps fall decides what the node
// writes (a fixed rate or part of the recording through the node's own MP4 writer), or the node's
// stream plugin decides the writer and the two writers would write different counts: such figures are
// not known here and are said to be so, never guessed.
//
// Threads: reentrant, no state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Protocol/CtrlMediaBodies.h"

struct AcqCtlCameraCount
{
    uint32_t camera = 0;  // global number
    uint64_t frames = 0;  // pictures: the recorded frames and their repeats
    uint64_t files = 0;
    bool exact = true;
};

struct AcqCtlExportCount
{
    uint64_t frames = 0;
    uint64_t files = 0;
    bool framesExact = true;
    bool filesExact = true;
    std::vector<uint32_t> inexact;  // the cameras whose figures are not known
    std::vector<AcqCtlCameraCount> cameras;
    bool imageSequence = false;  // a file per picture (else a video file per camera)
    // A fixed rate (fps=F) above a camera's recorded rate keeps the recorded one: the lowest such
    // recorded rate, 0 when the request's rate is above none.
    float keptRate = 0.0f;
};

// The count of an EXPORT_START body against the scene's media information; false (nothing counted)
// when the body is not one export request or no selected device is in the information.
bool AcqCtlCountExport(const CtrlMediaInfo& info, const std::vector<uint8_t>& exportStart, AcqCtlExportCount* count);

// The line that says a fixed rate above the recorded one was not taken: "fps=25: the recorded 10 fps
// is the highest; the files keep it"; empty when the rate was taken.
std::string AcqCtlKeptRateText(const AcqCtlExportCount& count, const std::vector<uint8_t>& exportStart);

// The totals of the cameras that `counted` keeps (the cameras of the nodes that ran their part).
AcqCtlExportCount AcqCtlExportCountOf(const std::vector<AcqCtlCameraCount>& cameras,
                                      const std::function<bool(uint32_t camera)>& counted);

// "8 files, 512 frames, 67.4 frames/s" (no rate without seconds); where figures are not known:
// "1 files; frames not counted (camera 1 dropped frames)".
std::string AcqCtlExportCountText(const AcqCtlExportCount& count, double seconds);
