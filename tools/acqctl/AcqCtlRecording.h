// Recording commands of the stand-in client: the bodies of recording-format (SET_RECORDING_MODE, a
// MEDIA_FORMAT) and recording-start (RECORDING_START: three names, fresh GUIDs, mode, loop times and
// the format).
//
// Format options, each a word and its value:
//   --container raw|mp4                        what the frames are recorded to: raw frames to raw data
//                                              files, compressed ones to MP4 files (the default for
//                                              each); any other container is refused, as the node
//                                              would write the same file under another name
//   --compression raw|jpeg|h264|h265           (default raw)
//   --level low|medium|high|N                  JPEG level (medium unless a level or a quality is given),
//                                              or the H.264/H.265 level passed on
//   --quality Q                                JPEG quality 0..1
//   --bitrate B                                H.264/H.265 bits per second
//   --jpeg-option N                            JPEG option byte
// recording-start <media> <recording> <scene> [format options] [--mode storage|processor|both|N]
//                 [--triggered <ring seconds> <post-trigger seconds>]
//
// Threads: reentrant, no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CtrlProtocol.h"

bool AcqCtlBuildRecordingFormat(const std::vector<std::string>& arguments, std::vector<uint8_t>* body,
                                std::string* error);
bool AcqCtlBuildRecordingStart(const std::vector<std::string>& arguments, std::vector<uint8_t>* body,
                               std::string* error);
// JPEG pictures without a level or a quality get level medium, in a recording as in an export (the
// nodes refuse JPEG settings that give neither).
void AcqCtlCompleteJpegQuality(COMPRESSION_SETTINGS* compression);
// "media M/R/S" with the GUIDs of a RECORDING_START body, as media-list and media-info take them;
// empty for a body of another size.
std::string AcqCtlRecordingIds(const std::vector<uint8_t>& body);
