// Fuzz target of the PROCESS_START entries parser. Input: a u32 entry count (little-endian; fewer
// than four bytes give count 0), then the entries' bytes, copied into a heap block of exactly their
// size. An accepted body is checked against the format, and a failed check aborts.
//
// Threads: reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

void RunProcessEntriesFuzzInput(const uint8_t* data, size_t size);
