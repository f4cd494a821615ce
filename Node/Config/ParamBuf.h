// ParamBuf: the writer of a parameter-list token stream (the lists of reply 206, the settings of
// notification 302 and the configuration list of reply 210) into a growable Buffer.
//
// Token layouts (little-endian, packed; texts NUL-terminated, at most 255 characters):
// - group:   i32 0, i32 flags (0x200 or 0), i32 ID, name, description; closed by an end token
// - setting: i32 1, i32 flags word, i32 ID, display name, description (or a string's value),
//            i32 value type, i32 semantic, then for types 0-2 value (0 under 0x2000), minimum,
//            maximum, increment (8 bytes each); for type 3 the chosen entry's ID (8 bytes), u32 entry
//            count, per entry i32 ID and display name
// - end:     i32 2
//
// Before every token the buffer is grown to hold the token's largest size, and the write pointers are
// recomputed from the buffer's (possibly moved) data. A failed growth fails the writer.
//
// Threads: a ParamBuf belongs to the thread that writes the list. The descriptors' flags words are
// shared with the plugin and changed only with atomic operations; value cells are read atomically.
#pragma once

#include <cstdint>
#include <vector>

#include "Common/Buffer.h"
#include "CtrlProtocol.h"
#include "DeviceParameter.h"

class ParamBuf
{
public:
    // Largest sizes of the tokens, asked of the buffer before each is written.
    static constexpr uint32_t GroupTokenMax = 524;
    static constexpr uint32_t SettingHeaderMax = 532;
    static constexpr uint32_t NumericTailSize = 32;
    static constexpr uint32_t EndTokenSize = 4;
    static constexpr uint32_t GroupFlag = 0x200;
    static constexpr uint32_t TextMax = 255;

    using Table = std::vector<DEVICE_PARAMETER_DESC>;

    // A list that starts at `base` bytes into the buffer. `used` is one mark per parameter ID (all
    // clear at the start), or null when the writer need not track what it wrote.
    ParamBuf(Buffer& buffer, uint32_t base, uint8_t* used = nullptr);

    // Bytes written so far.
    uint32_t Length() const { return static_cast<uint32_t>(cur - begin); }

    bool PutGroup(const char* name, const char* description, uint32_t id, bool flag);
    bool EndGroup();
    // The setting token of `record` (ID `id`). With privacy the descriptor first receives flag 0x20; a
    // display name given first replaces the descriptor's own, so later lists show the same name.
    bool PutSetting(uint32_t id, DEVICE_PARAMETER_DESC* record, const char* displayName, Table* table, bool privacy);
    // A group record with everything below it not yet written, a parameter's setting, or nothing for an
    // enumeration entry (only marked). Nothing for a used or hidden ID.
    bool PutEntry(uint32_t id, Table* table, const char* displayName, bool privacy);
    // Marks a group used when each of its children (depth first) is used or hidden.
    void MarkGroupFullyUsed(uint32_t id, Table* table);

    // Token pieces, for writers of token layouts of their own (the configuration list): grow the
    // buffer for `bytes` more before putting them.
    bool Reserve(uint64_t bytes);
    void PutI32(int32_t value);
    void PutU32(uint32_t value);
    void PutCell(const LongDouble& value);
    void PutText(const char* text, size_t fieldSize);

    bool IsUsed(uint32_t id) const { return used && used[id] != Unused; }
    void MarkUsed(uint32_t id)
    {
        if (used)
            used[id] = Used;
    }

    uint8_t* begin = nullptr;
    uint8_t* cur = nullptr;
    uint8_t* used = nullptr;
    Buffer* buffer = nullptr;
    uint32_t base = 0;

private:
    // Marks: a group being written counts as used, so that a table whose groups list an ancestor as a
    // child cannot make the writer recurse without end.
    static constexpr uint8_t Unused = 0;
    static constexpr uint8_t Used = 1;
    static constexpr uint8_t InProgress = 2;

    bool MarkChildrenUsed(uint32_t id, Table* table);
};
