// The factory side of libgrab_genicam: the registry of loaded producers and of plugin objects, and
// CreateGrabberObject, which the exported CreateCaptureHardware uses to make its plugin object.
//
// Threads: the node calls the factories on its control thread, one at a time; the registry takes no
// lock (see CTI.h).
#pragma once

#include <map>
#include <string>

#include "CTI.h"
#include "CaptureHardware.h"

class GTLGrabber;

// Producers by the producer path exactly as the configuration record gives it.
extern std::map<std::string, CTI*> g_CTI;
// The producer of each plugin object.
extern std::map<CaptureHardware*, CTI*> g_Obj2CTIMap;

GTLGrabber* CreateGrabberObject(CONFIGURATION__CAPTURE_HARDWARE__CAMERA* config, CTI* cti);
