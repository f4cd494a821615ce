// ZipArchive: a ZIP archive of one entry, deflated with zlib, as devices serve compressed GenICam
// descriptions: local file header, data, central directory, end record (no data descriptor, no
// ZIP64, so an entry is below 4 GiB).
//
// Threads: none; pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace simgentl
{

// The archive holding `content` under `name`; empty when zlib fails.
std::string ZipOneEntry(const std::string& name, const std::string& content);

// The archive of an entry of `size` zero bytes, compressed piece by piece (a small file that inflates
// to a large one).
std::string ZipZeros(const std::string& name, uint64_t size);

}  // namespace simgentl
