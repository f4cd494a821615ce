// CRC-32 of IEEE 802.3 and zlib (reflected, polynomial 0xEDB88320). No state.
#pragma once

#include <cstdint>

// CRC-32 of `length` bytes continuing from `previous`: 0 starts a new checksum, an earlier result
// continues it over further data.
uint32_t crc32(uint32_t previous, const void* data, uint32_t length);

// The 256-entry table of the reflected polynomial.
extern const uint32_t crc32_tab[256];
