// The plugin's log: lines go to the node's Log function handed to CreateStreamer; before that (or
// with a null function) they go nowhere. Any thread may log.
#pragma once

#include "LogLib/Log.h"

void SetStreamLog(LOG_FUNCTION log);
void StreamLog(LOG_LEVEL level, const char* format, ...) __attribute__((format(printf, 2, 3)));
