// Playback commands of the stand-in client: the body of PLAYBACK_GET_DATA from entries given as
//   [sensor:]<device>,<start>,<end>,<step>[,<flags>[,<period ms>[,<request id>]]]
// with start, end and step in the recording's ticks ("-" as end: to the end of the recording),
// flags a number or names joined by '+' (back, forward, cancel, create, update, nearest, single;
// "-" for none; without flags: create) and a request id that defaults to the entry's position
// (1, 2, ...). Every entry asks for the whole picture, unscaled and uncompressed (JPEG pictures with
// the option --jpeg anywhere among the entries); the readable summary lists the request ids.
//
// Threads: reentrant, no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/CtrlCodec.h"

bool AcqCtlBuildPlaybackRequests(const std::vector<std::string>& arguments, std::vector<uint8_t>* body,
                                 std::string* error);
// One line per entry of a PLAYBACK_GET_DATA body: request id, device, range, step, flags and period.
std::string AcqCtlDescribePlaybackRequests(const std::vector<uint8_t>& body);
