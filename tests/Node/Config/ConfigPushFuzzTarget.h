// Fuzz target of the setting-push (139) and device-information (141) parsers of the node's Config.
// Input: one byte choosing the parser (even: 139, odd: 141), then the body, copied into a heap block
// of exactly its size. An accepted body is checked against its format, and a failed check aborts.
// The configuration must be loaded first (PrepareConfigPushFuzzing, or a test's own load).
//
// Threads: the node's main thread only, one input at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes a two-node cluster (this node: node 2 with two emulated cameras) into a temporary
// program-data directory and loads it. For the libFuzzer program; tests load their own.
void PrepareConfigPushFuzzing();
void RunConfigPushFuzzInput(const uint8_t* data, size_t size);
