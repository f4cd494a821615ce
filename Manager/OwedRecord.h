// OwedRecord: what the undo of configuration pushes owes one node across requests and across the
// manager's end (kept with the manager's files, OwedUndoFile.h): the undos of refused pushes it did
// not confirm, the cluster's configuration when a push stood without it, and why it refused that
// configuration. The action engine keeps one per node (ActionEngine.h).
//
// Threads: the manager's main thread only; no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The undo of a refused configuration push that a node did not confirm (lost before the undo reached
// it, or the undo failed there) and that it took or did not answer: sent, with the push's id, when
// the node connects again, until the node answers that it undid it or holds no undo of it, or takes
// a later push.
struct OwedUndo
{
    uint32_t pushId = 0;
    bool tookPush = false;  // else it did not answer the push: its own record decides
    std::shared_ptr<const std::vector<char>> body;
};

struct OwedRecord
{
    // Oldest first. A node holds the undo of its last push only, so at most one of them finds
    // something to undo; which one, only the node can tell.
    std::vector<OwedUndo> undos;
    // A push of the global configuration stood while the node was not connected: the manager's
    // global.cfg is sent to it as a push when it connects again, until it takes one.
    bool configuration = false;
    // Why the node refused the cluster's configuration at this connection; shown as its difference
    // from the cluster until it takes one.
    std::string configurationDifference;
};
