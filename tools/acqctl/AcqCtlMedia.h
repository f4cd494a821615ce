// Media commands of the stand-in client: the bodies of media-info, rename, notes, delete and upload,
// whose media ID is given as a location (recording, general or a number) and "media[/recording[/scene]]"
// in the GUIDs' text form (as media-list prints them), and the readable text of the media list
// (reply 203, a tree with scene flags and media IDs) and of the media information (reply 204). A reply
// may hold several nodes' bodies one after the other: each is printed in turn.
//
// Threads: none of its own; functions over the caller's data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/CtrlCodec.h"

// "recording", "general" or a number.
bool AcqCtlParseLocation(const std::string& text, uint32_t* location);
// "M[/R[/S]]" into the GUIDs of the ID (the levels not given stay zero).
bool AcqCtlParseMediaPath(const std::string& text, MEDIA_ID* id);

// <location> <media[/recording[/scene]]>
bool AcqCtlBuildMediaId(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error);
// <location> <media[/recording[/scene]]> <name>: the name of the deepest level given (at most 63 characters).
bool AcqCtlBuildMediaRename(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error);
// <location> <media/recording/scene> <notes> (at most 511 characters).
bool AcqCtlBuildMediaNotes(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error);

// Text of a 203 or 204 body; false when it is not readable (the caller then shows the bytes).
bool AcqCtlFormatMediaList(const uint8_t* data, uint64_t size, std::string* text);
bool AcqCtlFormatMediaInfo(const uint8_t* data, uint64_t size, std::string* text);
