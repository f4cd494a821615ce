// Readable text of replies, notifications and data-stream packets for the stand-in client.
#pragma once

#include <string>

#include "Protocol/CtrlCodec.h"
#include "tools/acqctl/AcqCtlStreamReader.h"

// One header line, one line per error entry that carries a code or a text, then the decoded body
// (or its size and first bytes in hexadecimal when the body is not decoded or malformed).
// *bodyReadable (when given): false when the body of a known kind could not be decoded.
std::string AcqCtlFormatResponse(const CtrlResponse& response, bool* bodyReadable = nullptr);
std::string AcqCtlFormatStreamPacket(const AcqCtlStreamPacket& packet);
// printf into a string (lines of up to 1,023 characters).
std::string AcqCtlText(const char* format, ...) __attribute__((format(printf, 1, 2)));
