// The count each export job of a node logs at its end, "Exported Camera 1: 612 frames (0), 3 repeated
// to keep the recorded times", written by the node and read back by a client from the node's log (the
// figure a client cannot count beforehand where a camera dropped frames): the frames the job's outputs
// hold on disk, the last read's result, the frames written again across the camera's gaps (their
// pictures count too) and, after "; ", the frames written and then removed with an output that could
// not be finished. One function writes the line and one reads it, so that node and client agree.
//
// Threads: reentrant, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct EXPORTED_COUNT
{
    std::string typeWord = "Camera";  // "Camera" or "Sensor"
    uint32_t device = 0;              // global number
    uint64_t frames = 0;              // on disk
    int result = 0;                   // of the job's last read
    uint64_t repeated = 0;
    uint64_t removed = 0;  // written, then removed with their output
};

// The line (without a line end).
std::string ExportedCountLine(const EXPORTED_COUNT& count);

// The count of a line that ExportedCountLine wrote (a log's line: without its line end, with anything
// after its figures); false for any other text.
bool ParseExportedCountLine(std::string_view line, EXPORTED_COUNT* count);
