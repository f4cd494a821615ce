// _MEDIA_LIST_ENTRY: one node of the merged media-list tree. The tree holds only pointers into the
// nodes' answer bodies in the merge buffer; the merge owns the tree and drops it when it returns.
//
// Threads: the manager's main thread only.
#pragma once

#include <cstdint>
#include <vector>

// One node's record of an entry: `record` points at its MEDIA_LIST_ENTRY_HEADER (for the root: at
// the node's body, with `length` 12, the storage summary); `end` is where the record's extent (its
// total length) ends inside the body, the limit of its child list.
struct MEDIA_LIST_RECORD_REF
{
    const uint8_t* record;
    uint64_t length;
    const uint8_t* end;

    bool HasChildList() const { return uint64_t(end - record) != length; }
};

struct _MEDIA_LIST_ENTRY
{
    std::vector<MEDIA_LIST_RECORD_REF> records;  // one per node that holds the entry, in node order
    std::vector<_MEDIA_LIST_ENTRY> children;
};
