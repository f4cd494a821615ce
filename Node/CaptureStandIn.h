// The capture manager is Node/Capture/Capture.h. Its deferred-apply and saved-parameter-set operations
// are still STAND-INS (CaptureStandIn.cpp): each reports "Capture is not available" (code 2) and fails.
// They are replaced as those parts of the capture side are built.
#pragma once

#include "Node/Capture/Capture.h"
