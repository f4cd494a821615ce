// ConfigPushUndo: what a node keeps to undo its last configuration push, and the record that keeps it
// across the node's end (ConfigPushUndo[N].cfgbin beside the configuration files, through the
// configuration library). A node that took a push and ended before the manager's undo reached it is
// sent the undo when it connects again, and puts its files back from this record.
//
// The record, little-endian:
//   8 bytes  "ACQUNDO1"
//   u32      the push's request id
//   u32      which files it holds: bit 0 global.cfg, bit 1 local[N].cfg; no other bit
//   u64      size of the global text (0 without it), u64 size of the local text (0 without it)
//   bytes    the global text, then the local text, as the files stood before the push
//   u32      CRC-32 of every byte before it
// The file is written by this node, but it lies on a disk: it is read by one checked reader, and a
// record that is cut, too long, of unknown bits or of a wrong checksum is no record.
//
// Threads: none; pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct CONFIG_PUSH_UNDO
{
    uint32_t pushId = 0;
    // Each file the push changed, as it stood before; nothing for a file the push left.
    std::optional<std::string> global, local;
};

std::string ConfigPushUndo_Encode(const CONFIG_PUSH_UNDO& undo);
// False for anything but a whole record as written by ConfigPushUndo_Encode, with what is wrong with
// it in *reason (when not null), for the node's error report; *undo is then left as it was.
bool ConfigPushUndo_Decode(std::string_view bytes, CONFIG_PUSH_UNDO* undo, std::string* reason = nullptr);
