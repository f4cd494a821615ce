// The test hooks currently set (RefStream_SetTestHooks); a copy, safe from any thread.
#pragma once

#include "StreamRef.h"

REF_STREAM_TEST_HOOKS CurrentTestHooks();
