// RequestBodies: checks of request bodies against this node's configuration, apart from the network
// class (they use none of its state). The dispatcher has already held each body to the bounds of its
// code; what is checked here is what those bounds cannot say.
//
// Threads: the network's main thread (they read the configuration and report the last error).
#pragma once

#include <cstdint>

#include "CtrlProtocol.h"

// Checks a parameter exchange (115, 117) of `size` bytes, at least one whole unit, against this
// node's devices: a known device type, at least one group, every group for a device of this node
// (or for every device, when the first group is), the groups filling the body exactly. False with
// the reason reported as the last error.
bool CheckDPE(const CTRL_PACKET__DEVICE_PARAMETERS_EXCHANGE* body, uint32_t size);

// Splits a text push (138): global text, then u32 count and count {u32 NodeID; local text}. The
// local text is this node's latest entry, or null. False when the body is malformed.
bool PreprocessPushNewConfigRequest_Text(char* body, uint32_t size, char*& globalText, char*& localText);
