// OwedUndoFile: the record in which the manager keeps, beside global.cfg, the undos of configuration
// pushes that it owes the nodes (ConfigPushUndoOwed.cfgbin, through the configuration library), so
// that they outlive the manager: per node the undos it has not confirmed, and the push that was
// forwarded and is not decided yet, which a manager that starts again takes as refused (nothing told
// the client that it was taken), owing its undo to every node of the cluster.
//
// The record, little-endian:
//   8 bytes  "ACQOWED1"
//   u32      1 when a push is undecided, else 0; then, for it:
//              u32 its id, u32 1 when the manager puts back its global.cfg from the undo (else 0),
//              u64 size and the undo (the body of the CONFIG_PUSH__TEXT that undoes it)
//   u32      count of owed undos; each:
//              u32 node (1 to 64), u32 push id, u32 1 when the node took the push (0 when it did not
//              answer it, 2 when the entry owes it the cluster's global configuration instead: id 0,
//              the undo of an empty text), u64 size and the undo
//   u32      CRC-32 of every byte before it
// Every undo is a text push of one global text and no local text: the text, a NUL byte, a u32 0.
// The file is the manager's own, but it lies on a disk: it is read by one checked reader, and a record
// that is cut, too long, of unknown values or of a wrong checksum is no record.
//
// Threads: none; pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct OWED_UNDO_RECORD
{
    struct PUSH
    {
        uint32_t pushId = 0;
        bool restoreGlobal = false;  // the manager puts back its global.cfg from the undo's text
        std::string undo;
    };
    struct OWED
    {
        uint32_t node = 0;
        uint32_t pushId = 0;
        bool tookPush = false;  // else the node did not answer the push
        std::string undo;
    };
    std::optional<PUSH> undecided;
    std::vector<OWED> owed;
    // The nodes owed the cluster's global configuration (a push stood without them).
    std::vector<uint32_t> configurationOwed;
};

std::string OwedUndoFile_Encode(const OWED_UNDO_RECORD& record);
// False for anything but a whole record as OwedUndoFile_Encode writes it, with what is wrong in
// *reason; *record is then left as it was.
bool OwedUndoFile_Decode(std::string_view bytes, OWED_UNDO_RECORD* record, std::string* reason);

// The global text of an undo (the text before its NUL byte); false when the undo is not a text push
// of one global text and no local text.
bool OwedUndoFile_GlobalText(std::string_view undo, std::string* text);
