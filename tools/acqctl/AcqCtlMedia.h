// Media commands of the stand-in client: the bodies of media-info, rename, notes, delete, upload,
// process and export, whose media ID is given as a location (recording, general or a number) and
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
#include "Protocol/CtrlMediaBodies.h"

// "recording", "general" or a number.
bool AcqCtlParseLocation(const std::string& text, uint32_t* location);
// "M[/R[/S]]" into the GUIDs of the ID (the levels not given stay zero).
bool AcqCtlParseMediaPath(const std::string& text, MEDIA_ID* id);
// The first `levels` GUIDs of the ID as "M[/R[/S]]".
std::string AcqCtlMediaPathText(const MEDIA_ID& id, int levels);

// Finds what a media path names in a media list: "M[/R[/S]]" whose parts are GUIDs or names (a part
// is taken as a GUID first), or one scene name alone when no media has that name. Sets the GUIDs of
// the levels given (the others stay zero), their number and, for a scene, its duration in
// microseconds. False with the reason when nothing or more than one entry matches (the candidates
// listed with their GUID paths).
struct AcqCtlFoundMedia
{
    MEDIA_ID id{};
    int levels = 0;
    uint64_t durationUs = 0;
};
bool AcqCtlFindMedia(const CtrlMediaList& list, const std::string& path, AcqCtlFoundMedia* found, std::string* error);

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

// <location> <media/recording/scene> <export root> <first µs> <last µs> <cameras> <container> [key=value...]:
// an EXPORT_START with one camera record. Cameras: "all" or global numbers and ranges ("1,3-5");
// container: png, jpg, tif, y4m or mp4 (raw and mkv are refused: the nodes write neither). Keys:
// compression (none, lzw, jpg, h264, h265), level (low, medium, high or 0-2), quality (0-1), scale, fps
// (negative keeps the recorded timing), bits (above 8 asks for 16-bit output), gop (key-frame period),
// type (camera or sensor).
bool AcqCtlBuildExportStart(const std::vector<std::string>& arguments, std::vector<uint8_t>* body, std::string* error);
// The containers the nodes export ("png, jpg, tif, y4m, mp4") and the values of compression=
// ("none|lzw|jpg|h264|h265"), as their lists hold them.
std::string AcqCtlExportContainerNames();
std::string AcqCtlExportCompressionChoices();

// Text of a 203 or 204 body; false (nothing written) when the body is not readable, *result tells why.
bool AcqCtlFormatMediaList(const uint8_t* data, uint64_t size, std::string* text, CTRL_DECODE_RESULT* result = nullptr);
bool AcqCtlFormatMediaInfo(const uint8_t* data, uint64_t size, std::string* text, CTRL_DECODE_RESULT* result = nullptr);
