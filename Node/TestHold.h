// TestHold: the hooks by which tests hold a node's thread at a chosen point (the request loop between
// two requests, the upload between the end of its copy and its end). Each hook is named by an
// environment variable that names a file: the thread waits while that file exists.
//
// Threads: called on the thread to be held; keeps no state.
#pragma once

// Waits while the file `hold` exists (a stop signal ends the wait), logging "<what> held while
// <file> exists" and "<what> no longer held"; returns at once when hold is null or empty or names no
// file.
void HoldWhileFileExists(const char* hold, const char* what);
