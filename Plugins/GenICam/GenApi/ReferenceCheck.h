// The check a description passes before any of its nodes is evaluated. Aravis follows a node's
// references (pValue, pMin, pMax, pInc, SwissKnife variables, pSelected, pIsAvailable, ...) and a
// category's features without any guard: a node that refers back to itself makes it loop for ever or
// overflow the stack, and so does a chain of references thousands of levels deep. The check builds
// three graphs over the description's nodes: the categories' pFeature links, the selectors' pSelected
// links, and every other node reference (pInvalidator links are left out: they are never followed
// while evaluating). It refuses a cycle in any of them, or a chain longer than MAX_REFERENCE_DEPTH,
// naming the node. The graphs are kept apart because a selected feature whose address depends on its
// selector is the ordinary form of a selector, not a loop. Every node and link is visited once: the
// time is linear in the size of the description.
#pragma once

#include <cstdint>

struct _ArvGc;

namespace GenApi
{

// Longest chain of references (or of nested categories) a description may hold.
inline constexpr uint32_t MAX_REFERENCE_DEPTH = 64;

// Throws GenericException naming the node at fault.
void CheckReferences(_ArvGc* genicam);

}  // namespace GenApi
