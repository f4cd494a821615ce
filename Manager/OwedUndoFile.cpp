/*
 * Encodes the record of owed undos as one byte string and reads it back: magic, an optional
 * undecided push, a counted run of per-node entries, and a checksum over all before it. Owed undos
 * and owed configurations share one entry layout, told apart by the third word. Decoding tests
 * magic and checksum first, then parses into a local record that reaches the caller only when
 * everything fits. A change to the layout has to be made in both directions.
 */
#include "Manager/OwedUndoFile.h"

#include <cstring>
#include <utility>

#include "Common/RecordBytes.h"
#include "CtrlProtocol.h"

namespace
{

constexpr char kMagic[8] = {'A', 'C', 'Q', 'O', 'W', 'E', 'D', '1'};
constexpr size_t kChecksumSize = 4;
// The smallest owed entry: node, id, flag, size and an undo of an empty global text.
constexpr uint64_t kSmallestEntry = 4 + 4 + 4 + 8 + 5;
// What an owed entry is, in its third word.
constexpr uint32_t kDidNotAnswer = 0, kTookPush = 1, kConfigurationOwed = 2;
// A text push of an empty global text and no local text.
constexpr char kEmptyUndo[] = "\0\0\0\0\0";

void PutUndo(std::string& out, const std::string& undo)
{
    // The size goes first because an undo contains NUL bytes and so has no usable terminator; the
    // undo of an empty text takes 8 + 5 = 13 bytes.
    RecordPut(out, undo.size(), 8);
    out.append(undo);
}

bool GetUndo(RecordReader& reader, std::string* undo)
{
    uint64_t size = 0;
    std::string_view bytes;
    if (!reader.Get(8, &size) || !reader.Take(size, &bytes))
        return false;
    // The extracted text is dropped: the call only tests the undo's form, and the caller's string
    // is set after it passes.
    std::string text;
    if (!OwedUndoFile_GlobalText(bytes, &text))
        return false;
    *undo = std::string(bytes);
    return true;
}

}  // namespace

std::string OwedUndoFile_Encode(const OWED_UNDO_RECORD& record)
{
    std::string out(kMagic, sizeof(kMagic));
    RecordPut(out, record.undecided ? 1 : 0, 4);
    if (record.undecided)
    {
        RecordPut(out, record.undecided->pushId, 4);
        RecordPut(out, record.undecided->restoreGlobal ? 1 : 0, 4);
        PutUndo(out, record.undecided->undo);
    }
    // One count for both lists, since decoding reads them as a single run: 2 undos and 1
    // configuration give 3.
    RecordPut(out, record.owed.size() + record.configurationOwed.size(), 4);
    for (const OWED_UNDO_RECORD::OWED& owed : record.owed)
    {
        RecordPut(out, owed.node, 4);
        RecordPut(out, owed.pushId, 4);
        RecordPut(out, owed.tookPush ? kTookPush : kDidNotAnswer, 4);
        PutUndo(out, owed.undo);
    }
    for (const uint32_t node : record.configurationOwed)
    {
        RecordPut(out, node, 4);
        RecordPut(out, 0, 4);
        RecordPut(out, kConfigurationOwed, 4);
        // The length is given because a string built from the bare pointer would end at the first
        // NUL; the 1 taken off is the literal's own terminator, 6 - 1 = 5.
        PutUndo(out, std::string(kEmptyUndo, sizeof(kEmptyUndo) - 1));
    }
    RecordSeal(out);
    return out;
}

bool OwedUndoFile_Decode(std::string_view bytes, OWED_UNDO_RECORD* record, std::string* reason)
{
    auto refuse = [&](const char* why) {
        *reason = why;
        return false;
    };
    // The length test comes first: it keeps memcmp inside the bytes and the subtraction below from
    // wrapping.
    if (bytes.size() < sizeof(kMagic) + kChecksumSize || std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0)
        return refuse("not a record of owed undos");
    const size_t checked = bytes.size() - kChecksumSize;
    if (RecordChecksum(bytes.substr(0, checked)) != static_cast<uint32_t>(RecordGet(bytes, checked, 4)))
        return refuse("its checksum does not match");
    RecordReader reader(bytes.substr(sizeof(kMagic), checked - sizeof(kMagic)));
    OWED_UNDO_RECORD decoded;
    uint64_t undecided = 0, count = 0;
    if (!reader.Get(4, &undecided) || undecided > 1)
        return refuse("unknown values");
    if (undecided)
    {
        uint64_t pushId = 0, restore = 0;
        OWED_UNDO_RECORD::PUSH push;
        if (!reader.Get(4, &pushId) || !reader.Get(4, &restore) || restore > 1 || !GetUndo(reader, &push.undo))
            return refuse("its undecided push is not whole");
        push.pushId = static_cast<uint32_t>(pushId);
        push.restoreGlobal = restore == 1;
        decoded.undecided = std::move(push);
    }
    // A count the bytes left cannot hold is refused before anything is made for it.
    if (!reader.Get(4, &count) || count > reader.Left() / kSmallestEntry)
        return refuse("its count of owed undos does not match its length");
    // With 60 bytes left after the count, 60 / 25 lets at most 2 entries reach this loop.
    for (uint64_t i = 0; i < count; ++i)
    {
        uint64_t node = 0, pushId = 0, took = 0;
        OWED_UNDO_RECORD::OWED owed;
        if (!reader.Get(4, &node) || !reader.Get(4, &pushId) || !reader.Get(4, &took) || !GetUndo(reader, &owed.undo))
            return refuse("an owed undo is not whole");
        if (node < 1 || node > CTRL_MAX_NODE_ID || took > kConfigurationOwed)
            return refuse("unknown values");
        if (took == kConfigurationOwed)
        {
            // A configuration entry has no undo of its own, so only the exact filler the encoder
            // writes is accepted.
            if (pushId != 0 || owed.undo != std::string_view(kEmptyUndo, sizeof(kEmptyUndo) - 1))
                return refuse("unknown values");
            decoded.configurationOwed.push_back(static_cast<uint32_t>(node));
            continue;
        }
        owed.node = static_cast<uint32_t>(node);
        owed.pushId = static_cast<uint32_t>(pushId);
        owed.tookPush = took == 1;
        decoded.owed.push_back(std::move(owed));
    }
    if (reader.Left() != 0)
        return refuse("its length does not match what it holds");
    *record = std::move(decoded);
    return true;
}

// Accepts only a push with a global text and no local ones: "abc" and five zero bytes pass, and
// the first 8 - 5 = 3 characters are returned.
bool OwedUndoFile_GlobalText(std::string_view undo, std::string* text)
{
    // The text, its NUL byte and a count of 0 local texts.
    constexpr size_t kTail = 1 + sizeof(uint32_t);
    if (undo.size() < kTail || undo.substr(undo.size() - kTail) != std::string_view("\0\0\0\0\0", kTail))
        return false;
    const std::string_view global = undo.substr(0, undo.size() - kTail);
    // A NUL before the tail means the text ended earlier and other bytes follow it, so the undo is
    // refused.
    if (global.find('\0') != std::string_view::npos)
        return false;
    *text = std::string(global);
    return true;
}
