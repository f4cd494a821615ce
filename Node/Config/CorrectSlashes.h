// CorrectSlashes: the one spelling of a path the node keeps. The configuration's storage and producer
// paths, the storage tree's paths and the processing entries all pass through it, so that paths
// written with '\' (as the client may send them) or with doubled separators compare and join alike.
//
// Threads: none of its own; a pure function over the caller's buffer.
#pragma once

// Rewrites the path in place: '\' and '/' become '/', a run of separators becomes one. Null is ignored.
void CorrectSlashes(char* path);
