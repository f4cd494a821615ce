// Media requests and replies of the stand-in client: bodies of MEDIA_GET_INFO and PROCESS_START
// from the command line, readable text of the media list (203) and media information (204).
//
// Threads: reentrant, no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/CtrlCodec.h"

// <location> <media GUID> <recording GUID> <scene GUID>: a MEDIA_ID (location: recording, general
// or a number; a GUID of zeros may be written 0).
bool AcqCtlBuildMediaId(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error);
// The MEDIA_ID arguments, then <output path> [<first> <last>]: a PROCESS_START without entries
// (the manager adds them from the nodes' media information).
bool AcqCtlBuildProcessStart(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error);

// Text of a 203 or 204 body; false (nothing appended) when the body is not readable, *result tells why.
bool AcqCtlFormatMediaList(const std::vector<uint8_t>& body, std::string* text, CTRL_DECODE_RESULT* result);
bool AcqCtlFormatMediaInfo(const std::vector<uint8_t>& body, std::string* text, CTRL_DECODE_RESULT* result);
