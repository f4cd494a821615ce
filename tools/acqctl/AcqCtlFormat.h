// Readable text of replies, notifications and data-stream packets for the stand-in client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/CtrlCodec.h"
#include "tools/acqctl/AcqCtlStreamReader.h"
#include "tools/acqctl/AcqCtlText.h"

// How packets are shown. Verbose: a header line per packet (command, request id, step, sender, body
// size) and the numeric fields as they travel. Otherwise: a short title, error texts, words for flags
// and capabilities, storage times in hours and minutes.
struct AcqCtlView
{
    bool verbose = true;
    uint32_t request = 0;  // the request this run sent; 0 when it sent none (listen)
    // The parameter lists of the request's device type, when acqctl read them: values show in their type.
    const std::vector<CtrlParameterUpdate>* parameterLists = nullptr;
};

// The packet's text: its header line (verbose) or title, one line per error entry that carries a code
// or a text, then the decoded body (or its size and first bytes in hexadecimal when the body is not
// decoded or malformed). A progress notification is shown as its progress text (AcqCtlProgressText).
// *bodyReadable (when given): false when the body of a known kind could not be decoded.
std::string AcqCtlFormatResponse(const CtrlResponse& response, const AcqCtlView& view = AcqCtlView{},
                                 bool* bodyReadable = nullptr);
std::string AcqCtlFormatStreamPacket(const AcqCtlStreamPacket& packet);

// One error entry of a reply: "error from node 1: <text>" (its code in words when it has no text);
// verbose: "error of node 1: 2 request failed: <text>". Empty for an entry without code or text.
std::string AcqCtlErrorEntryText(const CtrlErrorEntry& entry, bool verbose);

// A progress notification's value: the fraction of a long operation, or, while recording, the
// recording's elapsed milliseconds. "export progress 45.0%", "recording 12.5 s".
std::string AcqCtlProgressText(float value, const char* operation, bool recording);

// What a request's progress notifications count: "power", "upload", "export", "post-processing"; ""
// for the others.
const char* AcqCtlOperationName(uint32_t request);

// What each word of the status means (the states, the flags, the compression capabilities and the
// cameras' states), for acqctl help status.
std::string AcqCtlStatusWordsText();
