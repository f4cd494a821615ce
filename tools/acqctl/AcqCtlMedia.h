// Media commands of the stand-in client: the bodies of media-info, rename, notes, delete, upload and
// process, whose media ID is given as a location (recording, general or a number) and
// "media[/recording[/scene]]" in the GUIDs' text form (as media-list prints them; 0 for a GUID of
// zeros), and the readable text of the media list (reply 203, a tree with scene flags and media IDs)
// and of the media information (reply 204).
//
// Threads: reentrant, no state.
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
// <location> <media/recording/scene> <output path> [<first> <last>] [<word>...]: a PROCESS_START
// without entries (the manager adds them from the nodes' media information); the words, separated by
// blanks, are the plugin's parameter text (at most 1,023 characters).
bool AcqCtlBuildProcessStart(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error);

// Text of a 203 or 204 body; false (nothing written) when the body is not readable, *result tells why.
bool AcqCtlFormatMediaList(const uint8_t* data, uint64_t size, std::string* text, CTRL_DECODE_RESULT* result = nullptr);
bool AcqCtlFormatMediaInfo(const uint8_t* data, uint64_t size, std::string* text, CTRL_DECODE_RESULT* result = nullptr);
