// Client streams and deferred device parameters of the stand-in client: the bodies of stream-set,
// stream-stop, apply, param-save and param-load, and stream-start, which starts a device's preview
// stream and reads its frames from the node's data stream (saving each frame's data when asked).
//
// Threads: everything runs on the caller's thread; no state.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Protocol/CtrlCodec.h"

struct AcqCtlOptions;

// The client bytes of the stream plugin, as a preview or a playback stream delivers them:
// uncompressed 8-bit pictures (02 00 00 08), or JPEG pictures (4:2:0, quality 0.85).
void AcqCtlSetRawOutput(PREVIEW_STREAM_PARAMETERS* parameters);
void AcqCtlSetJpegOutput(PREVIEW_STREAM_PARAMETERS* parameters);
// <type> <device> <scale> full|<w>x<h>+<left>+<top> raw|jpeg into the stream parameters.
bool AcqCtlParseStreamParameters(const std::vector<std::string>& arguments, size_t first, uint32_t* type,
                                 uint32_t* device, PREVIEW_STREAM_PARAMETERS* parameters, std::string* error);
bool AcqCtlBuildStreamSet(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error);
// <type> <device>
bool AcqCtlBuildStreamStop(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error);

// stream-start <node> <type> <device> <scale> <region> raw|jpeg [frames [directory]]: connects to the
// node's data stream, sends STREAM_START (client stream id = the request id) and prints the frames of
// that stream until `frames` (default 10) came or the time-out passed; with a directory each frame's
// data goes to <directory>/frame-<number>.raw or .jpg.
int AcqCtlStreamStart(const AcqCtlOptions& options, const std::vector<std::string>& arguments, std::ostream& out,
                      std::ostream& err);
