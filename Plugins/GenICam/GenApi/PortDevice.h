// PortDevice: the aravis device behind a node map. It is an ArvDevice whose memory and register
// access goes through a GenApi::IPort (the GenTL producer's remote port); a failing access sets a
// GError in PortDeviceErrorQuark() whose code is the port's own result. It has no stream, no
// description of its own and no connection to lose.
//
// Threads: no state besides the port; the node map serialises every access.
#pragma once

#include <arv.h>

#include "GenApi.h"

// The error domain of failed port accesses; the error code is the port's result.
GQuark PortDeviceErrorQuark();

// A new device over `port` (which must outlive it); release it with g_object_unref.
ArvDevice* PortDeviceNew(GenApi::IPort* port);
