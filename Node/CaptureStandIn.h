// The capture manager is Node/Capture/Capture.h. Its recording, trigger, deferred-apply and
// saved-parameter-set operations are still STAND-INS (CaptureStandIn.cpp): each reports "Capture is
// not available" (code 2) and fails, and those that answer with a status notification send it, so that
// every request still gets its answer. They are replaced as those parts of the capture side are built.
#pragma once

#include "Node/Capture/Capture.h"
