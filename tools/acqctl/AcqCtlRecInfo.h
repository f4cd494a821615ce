// acqctl rec-info <scene directory>: prints each recorded device's metadata header and tail and checks
// them against the device's data and timestamp files: metadata size = 332 + tail, timestamp file a
// whole number of records whose frames add up to the header's, raw data = data start + frames x frame
// size, every raw record at index x frame size with reorder distance 1 and indices running in order
// (or wrapping once, for a ring), first and last timestamps those of the first and last records.
//
// Threads: runs on the caller's thread; reads files only.
#pragma once

#include <ostream>
#include <string>

// 0 when every device was read and every check passed; 1 when a check failed, a file could not be read
// or the directory holds no device metadata file.
int AcqCtlRecInfo(const std::string& sceneDirectory, std::ostream& out, std::ostream& err);
