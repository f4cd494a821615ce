// Commands of the stand-in client that read the nodes' data streams while they drive the cluster, so
// that one command shows a whole step to the user:
//   recording-start ... --for <seconds>  records for that time, then stops: the elapsed time and the
//       cameras' frames on one progress line (the progress notifications and the nodes' telemetry),
//       then what each camera recorded (the scene's media information);
//   playback --save <directory> ...      sends the playback requests and reads every node's data
//       stream until each request has its end packet from each node, saving the frames; a node whose
//       stream closes, or that the manager reports lost or silent, is named at once and not waited for.
// The data streams are found through the cluster status (each node's streaming address); the control
// connection and every stream are read through one AcqCtlRequestWatch.
//
// Threads: everything runs on the caller's thread; no state.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tools/acqctl/AcqCtlClient.h"

struct AcqCtlOptions;

// startBody: a RECORDING_START body.
int AcqCtlRecordFor(AcqCtlClient& client, const AcqCtlOptions& options, const std::vector<uint8_t>& startBody,
                    double seconds, std::ostream& out, std::ostream& err);
// body: a PLAYBACK_GET_DATA body; frames are saved as <directory>/<type>-<device>-<request>-<frame>.bin.
int AcqCtlPlaybackRead(AcqCtlClient& client, const AcqCtlOptions& options, const std::vector<uint8_t>& body,
                       const std::string& directory, std::ostream& out, std::ostream& err);
