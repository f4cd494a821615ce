// DeviceMetadataFile: reading a recorded device's metadata file ("<stem>.meta.<id>": the 332-byte
// DEVICE_METADATA_HEADER and its tail) the one way every reader of the recording tree needs it (the
// recording reader, the media information and the consistency test). The file may come from a disk
// that another machine or an interrupted recording wrote: its tail length is checked against the
// file's size and a fixed limit before it sizes anything.
//
// Threads: none of its own; functions over the caller's memory and files.
#pragma once

#include <cstdint>

#include "Common/Buffer.h"
#include "MediaRecords.h"

namespace DeviceMetadataFile
{

constexpr uint32_t HeaderSize = sizeof(DEVICE_METADATA_HEADER);
// No device writes a tail of this size (a camera's is 68 bytes); anything longer is damage.
constexpr uint32_t MaxTailLength = 1u << 20;

enum READ_RESULT : uint32_t
{
    READ__OK = 0,
    READ__NOT_OPENED,    // the file does not open
    READ__NO_SIZE,       // its size cannot be taken
    READ__SHORT_HEADER,  // fewer than 332 bytes
    READ__BAD_TAIL,      // tail length 0, above the file's remaining bytes or above MaxTailLength
    READ__SHORT_TAIL,    // the tail could not be read whole
};

// Reads the header and its tail to out->data + offset (out grown to fit): HeaderSize + tail bytes.
// *fileSize (may be null) receives the file's size once known. The reason of a failure is left in
// the last error (OS_GetLastError; EINVAL for a bad tail, ENODATA for a short file).
READ_RESULT Read(const char* path, Buffer* out, uint64_t offset, uint64_t* fileSize);

// The rule of every reader: a header whose reserved words at 316, 320 or 324 are not all 0 is a raw
// recording's from an older writer (flags, data start and suffix cleared); otherwise the suffix is
// forced to end at byte 283. Returns whether frames are of variable size (flag bit 0).
bool Interpret(DEVICE_METADATA_HEADER* header);

// Whether the suffix may become part of the data file's name: letters and digits only, so that a
// damaged or crafted file cannot make the reader open another file than the device's own.
bool SuffixIsPlain(const DEVICE_METADATA_HEADER& header);

// The time from the header's first to its last frame in microseconds (0 without a clock or when the
// last lies before the first): the duration a scene lists for the device.
uint64_t DurationMicroseconds(const DEVICE_METADATA_HEADER& header);

}  // namespace DeviceMetadataFile
