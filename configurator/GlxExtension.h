// Whole-word search in a GLX extension string.
#pragma once

// True when `name` occurs in the space-separated `extensions` as a whole word: at the start or
// after a space, and followed by a space or the end. A longer name that merely begins with
// `name` (GLX_ARB_create_context_profile for GLX_ARB_create_context) does not count.
bool HasExtension(const char* extensions, const char* name);
