// GenICamXml: the register map of a stand-in device and the GenICam description generated from its
// feature table.
//
// Register map of the remote port (all feature registers little-endian, 8 bytes):
//   0x0000 .. 0x0FFF   GigE Vision bootstrap: MAC address at 0x0008 (big-endian, top two bytes 0),
//                      first URL at 0x0200 (512 bytes)
//   0x10000 + 0x40 k   feature k of the table: +0x00 value, +0x08 available (1/0), +0x10 implemented,
//                      +0x18 minimum, +0x20 maximum, +0x28 increment, +0x30 locked (1 while RO)
//   0x200000 + 0x100 k string feature k, zero-terminated
//   0x1000000          the description (plain XML or a one-entry ZIP)
//   0x4000000          a ZIP whose entry inflates beyond 64 MiB (served only when a URL names it)
//
// The description is standard GenICam XML (schema 1.1): the root category "Root", one Category per
// table category listing its features, Integer / Float / Boolean / Enumeration / Command nodes whose
// value, limits, availability, implementation and lock state come from the registers above through
// IntReg / FloatReg nodes (all NoCache), StringReg nodes for strings, and the port "Device".
//
// Threads: none; pure functions of the table's structure.
#pragma once

#include <cstdint>
#include <string>

class FeatureTable;

namespace simgentl
{

inline constexpr uint64_t BOOTSTRAP_SIZE = 0x1000;
inline constexpr uint64_t MAC_REGISTER = 0x0008;
inline constexpr uint64_t URL_REGISTER = 0x0200;
inline constexpr uint64_t URL_REGISTER_SIZE = 0x200;
inline constexpr uint64_t FEATURE_BASE = 0x10000;
inline constexpr uint64_t FEATURE_STRIDE = 0x40;
inline constexpr uint64_t FEATURE_VALUE = 0x00;
inline constexpr uint64_t FEATURE_AVAILABLE = 0x08;
inline constexpr uint64_t FEATURE_IMPLEMENTED = 0x10;
inline constexpr uint64_t FEATURE_MIN = 0x18;
inline constexpr uint64_t FEATURE_MAX = 0x20;
inline constexpr uint64_t FEATURE_INC = 0x28;
inline constexpr uint64_t FEATURE_LOCKED = 0x30;
inline constexpr uint64_t STRING_BASE = 0x200000;
inline constexpr uint64_t STRING_STRIDE = 0x100;
inline constexpr uint64_t XML_BASE = 0x1000000;
inline constexpr uint64_t BOMB_BASE = 0x4000000;
// Feature registers end where the strings begin.
inline constexpr uint64_t MAX_FEATURES = (STRING_BASE - FEATURE_BASE) / FEATURE_STRIDE;

inline uint64_t FeatureAddress(size_t feature, uint64_t offset)
{
    return FEATURE_BASE + FEATURE_STRIDE * feature + offset;
}
inline uint64_t StringAddress(size_t feature)
{
    return STRING_BASE + STRING_STRIDE * feature;
}

// The description of `table` for a device of that vendor and model.
std::string GenerateGenICamXml(const FeatureTable& table, const std::string& vendor, const std::string& model);

}  // namespace simgentl
