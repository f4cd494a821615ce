// Fuzz target of the response mergers: one input becomes the answers of two or three nodes to every
// merged reply (203, 204, 205, 207, 208, 209, 211, 212) and to the MEDIA_GET_INFO step before a
// PROCESS_START; every merger runs on them. Under AddressSanitizer the gaps between the stored
// bodies are poisoned, so a merger that reads past a body is caught; the merged bodies are checked
// against the format (the media list's lengths, the strict decoders), and a failed check aborts.
//
// Input: byte 0 picks the node count (bit 0: 2 or 3), the arrival order (bits 1-2), which nodes
// answer with another reply code (bits 4-6) and the mode (bit 3). Raw mode: the rest is the nodes'
// bodies, each a u16 length and its bytes. Sample mode: valid bodies built in, changed by 8-byte
// patches {u8 node; u16 offset; u8 kind; u32 value} (kind bit 0: one byte, bit 1: cut the body).
//
// Threads: one caller at a time (the manager object is shared between runs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

void RunMergeFuzzInput(const uint8_t* data, size_t size);

// Sample-mode inputs without patches, one per node count and arrival order: seeds for the
// bounded random test and the libFuzzer corpus.
std::vector<std::vector<uint8_t>> MergeFuzzSeeds();
