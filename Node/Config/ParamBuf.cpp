/*
 * Turns parameter descriptors into a token stream that starts at base in a growable buffer.
 * PutEntry walks the table downwards from one ID, writing groups through PutGroup and EndGroup and
 * parameters through PutSetting; these call Reserve before the unchecked Put pieces. PutEntry and
 * MarkGroupFullyUsed share the marks in used, so an ID already written is passed over later. A
 * false result means the buffer could not grow; it is handed up through the recursion and leaves a
 * partial list.
 */
#include "Node/Config/ParamBuf.h"

#include <cstring>

namespace
{

// Children outside the table (a faulty plugin table) are passed over.
bool ValidID(uint32_t id, const ParamBuf::Table* table)
{
    return table && id < table->size();
}

bool Hidden(const DEVICE_PARAMETER_DESC& record)
{
    return (record.flags.load() & DPF_HIDDEN) != 0;
}

}  // namespace

ParamBuf::ParamBuf(Buffer& target, uint32_t start, uint8_t* marks) : used(marks), buffer(&target), base(start)
{
    // A buffer without a block gets one at the first token.
    if (buffer->data && base <= buffer->size)
        begin = reinterpret_cast<uint8_t*>(buffer->data) + base;
    cur = begin;
}

bool ParamBuf::Reserve(uint64_t bytes)
{
    // The length is taken before growing, because growth may move the block and leave cur and
    // begin dangling. Before the first token both are null and the length is 0.
    const uint64_t length = static_cast<uint64_t>(cur - begin);
    if (!buffer->Grow(static_cast<uint64_t>(base) + length + bytes) || !buffer->data)
        return false;
    begin = reinterpret_cast<uint8_t*>(buffer->data) + base;
    cur = begin + length;
    return true;
}

void ParamBuf::PutI32(int32_t value)
{
    std::memcpy(cur, &value, sizeof(value));
    cur += sizeof(value);
}

void ParamBuf::PutU32(uint32_t value)
{
    std::memcpy(cur, &value, sizeof(value));
    cur += sizeof(value);
}

void ParamBuf::PutCell(const LongDouble& value)
{
    std::memcpy(cur, &value, sizeof(value));
    cur += sizeof(value);
}

void ParamBuf::PutText(const char* text, size_t fieldSize)
{
    // A null text, or an empty one, still puts its terminating NUL, so the reader finds every
    // field in place.
    const size_t length = text ? strnlen(text, fieldSize < TextMax ? fieldSize : TextMax) : 0;
    if (length)
        std::memcpy(cur, text, length);
    cur[length] = 0;
    cur += length + 1;
}

bool ParamBuf::PutGroup(const char* name, const char* description, uint32_t id, bool flag)
{
    if (!Reserve(GroupTokenMax))
        return false;
    PutI32(PARAM_TOKEN__GROUP);
    PutU32(flag ? GroupFlag : 0);
    PutU32(id);
    PutText(name, TextMax);
    PutText(description, TextMax);
    return true;
}

bool ParamBuf::EndGroup()
{
    if (!Reserve(EndTokenSize))
        return false;
    PutI32(PARAM_TOKEN__END);
    return true;
}

bool ParamBuf::PutSetting(uint32_t id, DEVICE_PARAMETER_DESC* record, const char* displayName, Table* table,
                          bool privacy)
{
    // Set before the flags are loaded below, so this very token already carries it.
    if (privacy)
        record->flags |= DPF_PRIVATE;
    if (displayName)
    {
        std::strncpy(record->displayName, displayName, TextMax);
        record->displayName[TextMax] = 0;
    }
    if (!Reserve(SettingHeaderMax))
        return false;
    const uint32_t flags = record->flags.load();
    PutI32(PARAM_TOKEN__SETTING);
    PutU32(flags);
    PutU32(id);
    PutText(record->displayName, sizeof(record->displayName));
    PutText(record->description, sizeof(record->description));
    PutU32(record->type);
    PutU32(record->semantic);

    if (record->type <= DPT_FLOAT)
    {
        if (!Reserve(NumericTailSize))
            return false;
        // A hidden value is replaced by an empty cell, not left out, so the tail stays four cells
        // of 8 bytes.
        PutCell((flags & DPF_VALUE_HIDDEN) ? LongDouble() : record->value.Load());
        PutCell(record->min.Load());
        PutCell(record->max.Load());
        PutCell(record->increment.Load());
    }
    else if (record->type == DPT_ENUM)
    {
        // The count precedes the entries, so both loops must skip the same children or the reader
        // loses its place.
        uint32_t count = 0;
        for (uint32_t entry : record->children)
            count += ValidID(entry, table) ? 1 : 0;
        // The value cell and the count take 12 bytes, each entry an ID and up to 256 bytes of
        // text: two entries reserve 532.
        if (!Reserve(12 + uint64_t(count) * (4 + 256)))
            return false;
        PutCell(record->value.Load());
        PutU32(count);
        for (uint32_t entry : record->children)
        {
            if (!ValidID(entry, table))
                continue;
            PutU32(entry);
            PutText((*table)[entry].displayName, sizeof((*table)[entry].displayName));
        }
    }
    return true;
}

bool ParamBuf::PutEntry(uint32_t id, Table* table, const char* displayName, bool privacy)
{
    // Skipping is success; false would end the whole walk.
    if (!ValidID(id, table) || IsUsed(id))
        return true;
    DEVICE_PARAMETER_DESC& record = (*table)[id];
    if (Hidden(record))
        return true;
    switch (record.kind)
    {
    case DPK_GROUP:
    {
        // Marked before the descent, so a descendant that lists this group again finds it used and
        // returns.
        if (used)
            used[id] = InProgress;
        const bool written = id == 0 ? PutGroup("Manufacturer specific", "", 0, false)
                                     : PutGroup(record.displayName, record.description, id, false);
        if (!written)
            return false;
        for (uint32_t child : record.children)
            if (!PutEntry(child, table, nullptr, privacy))
                return false;
        if (used)
            used[id] = MarkChildrenUsed(id, table) ? Used : Unused;
        return EndGroup();
    }
    case DPK_PARAMETER:
        if (!PutSetting(id, &record, displayName, table, privacy))
            return false;
        MarkUsed(id);
        return true;
    default: MarkUsed(id); return true;
    }
}

// True when every child is used or hidden after the children were marked in turn.
bool ParamBuf::MarkChildrenUsed(uint32_t id, Table* table)
{
    bool all = true;
    for (uint32_t child : (*table)[id].children)
    {
        if (!ValidID(child, table))
            continue;
        // Called for each valid child even once all is false, so that later sibling groups still
        // get their marks.
        MarkGroupFullyUsed(child, table);
        all = all && (IsUsed(child) || Hidden((*table)[child]));
    }
    return all;
}

void ParamBuf::MarkGroupFullyUsed(uint32_t id, Table* table)
{
    // A group in progress is an ancestor of itself in a faulty table, or is being written: its own
    // writer marks it.
    if (!used || !ValidID(id, table) || (*table)[id].kind != DPK_GROUP || used[id] != Unused)
        return;
    // With one child used and the other hidden the group ends as Used; one visible unmarked child
    // returns it to Unused, and PutEntry can still write it.
    used[id] = InProgress;
    used[id] = MarkChildrenUsed(id, table) ? Used : Unused;
}
