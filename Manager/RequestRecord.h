// The records of one request, each made fresh when its request starts, so that nothing of an earlier
// request can be read as this one's:
// - ClientRequest: the client's request from its arrival until the next one arrives: what it asked,
//   each node's error entry for it, and, for a configuration push, what undoes it. Its entries travel
//   in every full reply until then, also in the statuses sent between actions.
// - ActionRun: one run of an action, a client request's or a node's connection handshake: its step,
//   destinations, the answers of the step and the time left.
// - ProgressRecord: the progress of the work the last action with progress started (a recording's
//   elapsed time, an export's fraction done). Made fresh when such an action starts and kept across
//   the actions between (a status request while the cluster records).
// What lasts beyond a request (a node's connection and status, an undo owed to a node) is in the
// node's record (NodeRecord.h).
//
// Threads: the manager's main thread only; no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common/Buffer.h"
#include "CtrlProtocol.h"
#include "Protocol/ActionTable.h"

inline constexpr uint32_t MANAGER_SLOTS = CTRL_MAX_NODE_ID + 1;  // slot 0 the client, n node n
inline constexpr uint32_t MANAGER_NO_OFFSET = 0xFFFFFFFF;
inline constexpr uint32_t MANAGER_BUFFER_SIZE = 16 * 1024 * 1024;  // the merge buffer's size

// A configuration push: the id the nodes know it by (its own, so that no push of another request
// with the same id can be taken for it), the text push that undoes it on a node (the global text the
// manager held before, or an empty one when the push held no global text; a node puts back what it
// kept itself), whether the manager has a global text to restore, whether it is still undecided
// (kept so on disk: a manager that ends then takes it as refused), the destinations that refused it,
// those that took it (answered its first step without refusing) and those that were sent it and did
// not answer (silent: only their own records can tell whether they took it),
// the rollback's destinations and their answers to the undo (undone; the push changed none of its
// files: nothing to put back; holds no undo of it: nothing was undone; could not undo it), and the manager's entry as far as the rollback has written it.
struct ConfigurationPush
{
    uint32_t pushId = 0;
    std::vector<char> undoBody;
    bool undoGlobal = false;
    bool undecided = false;
    uint64_t refusingNodes = 0;
    uint64_t takers = 0;
    uint64_t silent = 0;
    // Destinations it could not be sent to (not connected): they took nothing, and a push that
    // stands, stands without them.
    uint64_t unsent = 0;
    uint64_t undoDestinations = 0;
    uint64_t undoConfirmed = 0;
    uint64_t undoUnchanged = 0;
    uint64_t undoNothing = 0;
    uint64_t undoFailed = 0;
    std::string undoText;
    // Why the outcome of a push that every node took could not be kept (it is refused then).
    std::string unkept;
};

struct ClientRequest
{
    // A node's error entry for the request.
    struct Node
    {
        int32_t errorCode = 0;  // the worst code of its answers
        Buffer errorTexts{0};   // their texts, joined by line feeds
        // The worst code of the status notifications it sent of its own during the action that do
        // not count in its outcome: its entry shows the higher of the two codes.
        int32_t reportCode = 0;
    };

    CTRL_REQUEST__PACKET_HEADER header{};
    Buffer body{0};
    Node nodes[MANAGER_SLOTS];
    ConfigurationPush push;
};

struct ActionRun
{
    // A node's answer to the current step.
    struct Node
    {
        uint32_t mergeOffset = MANAGER_NO_OFFSET;  // its body (or its part of a split request) in the merge buffer
        uint32_t splitSize = 0;                    // the size of its part of a split request
        uint32_t answerCommand = 0;
        uint32_t answerSize = 0;
    };

    const ACTION_DESC* action = nullptr;  // null: the run has ended
    uint32_t step = 0;
    uint32_t requestId = 0;  // the client's request id; 0 for a handshake
    // The id its requests to the nodes carry and their answers echo: the client's, but a
    // configuration push's own (ConfigurationPush::pushId).
    uint32_t nodeRequestId = 0;
    uint64_t sendMask = 0;  // bit n-1: node n is a destination of the current step, whose answer is awaited
    // A stop: the destinations that missed one of its steps; sent the later steps, not waited for.
    uint64_t missedMask = 0;
    uint64_t responseMask[2] = {};  // bit n-1: node n has answered; [0] the forward steps, [1] the rollback
    // Bit n-1: node n's connection took the current step's request (whole, or part of it when its
    // send timed out); a node without a connection was sent nothing.
    uint64_t sentMask = 0;
    std::vector<uint32_t> answerList;  // nodes whose answer to the current step was recorded, in arrival order
    // Bit n-1: destination n came into the action's end state during the run (its status showed it
    // there after another state).
    uint64_t arrivedMask = 0;
    bool rollback = false;
    int32_t remainingTime = 0;  // ms left; 0 = no time-out armed
    uint32_t mergeLength = 0;   // bytes used in the merge buffer
    Node nodes[MANAGER_SLOTS];
    // A node's own status notification came during the run, and no cluster status has gone to the
    // client since.
    bool ownReportUnsent = false;
    // Why the first step could not be sent, in the client's words; "Invalid request" when empty.
    std::string refusal;
};

struct ProgressRecord
{
    struct Node
    {
        float progress = 0.0f;  // its last figure
        // Lost while it recorded: out of the cluster's mean (and its divisor) until it reports
        // progress again.
        bool leftOut = false;
    };

    Node nodes[MANAGER_SLOTS];
    // An export of a single device: the cluster's progress is that device's node's.
    bool singleDevice = false;

    // The cluster's progress over nodes 1..nodeCount: the mean of their figures, a node left out
    // counted in neither the sum nor the divisor.
    float Cluster(uint32_t nodeCount) const;
};
