// ActionEngine: carries out the client's requests, one at a time, each as a multi-step action across
// the nodes (Protocol/ActionTable.h): the request's record, its destinations, the nodes' answers, the
// time-out, the continuation to the next step, the reply, and the rollback of a failed action. It
// also runs a node's connection handshake as an action, keeps the progress of the work the last
// action with progress started, and the undo of configuration pushes (ActionEnginePushUndo.cpp): the
// push kept as undecided, its undo, and what each node is owed of it (OwedRecord.h).
//
// It reaches the nodes and the client only through NodeSide (NodeSide.h), which the manager's
// connection side implements: it sends steps and replies, reads what a node's status says and has a
// node's packet taken into its record there. Merged replies are ResponseMerger's (ResponseMerger.h).
//
// Threads: the manager's main thread only (the manager runs every request and connection on it,
// Manager.h); no lock. A call into NodeSide may come back into the engine (a node lost on a send
// ends its connection, which leaves it out of the progress and sends the cluster status).
#pragma once

#include <cstdint>
#include <string>

#include "Common/Buffer.h"
#include "CtrlProtocol.h"
#include "Manager/NodeSide.h"
#include "Manager/OwedRecord.h"
#include "Manager/RequestRecord.h"
#include "Manager/ResponseMerger.h"
#include "Protocol/ActionTable.h"

class PacketBuilder;

class ActionEngine
{
public:
    // `nodes` must outlive the engine.
    explicit ActionEngine(NodeSide& nodes);
    ActionEngine(const ActionEngine&) = delete;
    ActionEngine& operator=(const ActionEngine&) = delete;

    // ---- Requests ----
    // Makes the record of the client's request with this header fresh: no entry, answer or push state
    // of the last request stays. Returns the block of the last request's body, for the client's inbox
    // to use again.
    Buffer NewRequest(const CTRL_REQUEST__PACKET_HEADER& header);
    // Carries out the request NewRequest started, whose whole body this is: answers it at once, or
    // starts its action (replying at once when it cannot start).
    void CarryOutRequest(Buffer body);
    // Starts the connection handshake of a node that just identified itself: the undos and the
    // configuration it is owed, then its first step.
    void StartHandshake(uint32_t node);
    // The handshaken node's status came: on to the handshake's next step.
    void AdvanceHandshake();
    // A node's packet during an action that is not a handshake; `body` its body (null without one).
    void ProcessNodeResponseForAction(const CTRL_RESPONSE__PACKET_HEADER* header, const char* body);
    // Ends the running action; a node's own report that no reply has shown yet goes out in a status.
    void EndAction();

    // ---- Time ----
    // The running action's time-out has run out: its silent destinations are "Not responding".
    void ProcessTimeout();
    // The running action's time-out less `waitedMs`, as the main loop counts the time it waited; a
    // time-out that runs out is carried out.
    void PassActionTime(uint64_t waitedMs);
    // Time-out of the main loop's wait: -1 without an action, else the action's remaining time; 1
    // when only nodes in `notConnected` still owe an answer (none will come).
    int WaitTimeoutMs(uint64_t notConnected);

    // ---- Node reports ----
    // Joins a node's error (code, text) to its entry for the request.
    void SaveNodeError(uint32_t node, uint32_t code, const char* text);
    // A report on a node that is no part of the running action's outcome: it joins the node's entry;
    // outside an action it is the node's error for the request, as its own status notification is.
    void AddNodeReport(uint32_t node, uint32_t code, const char* text);
    // Whether node `node` is a destination of the running action that still owes its answer.
    bool AwaitsAnswerFrom(uint32_t node) const;
    // A node's progress figure: renews the action's time-out when it advanced, and returns the
    // cluster's progress.
    float TakeProgress(uint32_t node, float progress);
    // A node lost while it recorded: out of the cluster's progress until it reports again.
    void LeaveOutOfProgress(uint32_t node);
    // The cluster status went to the client: a node's own report is shown.
    void ClusterStatusSent() { m_Run.ownReportUnsent = false; }

    // ---- The undo of configuration pushes (ActionEnginePushUndo.cpp) ----
    // The manager's start: takes the undos an earlier run kept; a push it had not decided is refused
    // (the manager's global.cfg put back) and its undo owed to every node.
    void TakeKeptUndos();
    // The answer of a node being handshaken to an undo it was owed.
    void TakeOwedUndoAnswer(const CTRL_RESPONSE__PACKET_HEADER* header);
    // The answer of a node being handshaken to the cluster's configuration it was owed.
    void TakeOwedConfigurationAnswer(const CTRL_RESPONSE__PACKET_HEADER* header);
    // What node `node` (1..CTRL_MAX_NODE_ID) is owed; tests set a node's past through it too.
    const OwedRecord& Owed(uint32_t node) const { return m_Owed[node]; }
    OwedRecord& Owed(uint32_t node) { return m_Owed[node]; }

    // ---- State ----
    // The running action; null when none runs.
    const ACTION_DESC* CurrentAction() const { return m_Run.action; }
    // The run of the current (or last) action.
    const ActionRun& Run() const { return m_Run; }
    // The client's current (or last) request, whose entries every full reply carries.
    const ClientRequest& Request() const { return m_Request; }

private:
    NodeSide& m_Nodes;
    // The client's request, from its arrival until the next one's, and the run of the current (or
    // last) action; each made fresh when its request starts.
    ClientRequest m_Request;
    ActionRun m_Run;
    // Answer bodies of the current step and the parts of a split request, placed by m_Run's offsets;
    // its 16 MiB are kept for the life of the process.
    Buffer m_MergeBuffer;
    // The replies of merged steps, from m_Run's answers in m_MergeBuffer.
    ResponseMerger m_Merger;
    // The progress of the work the last action with progress started; made fresh by its StartRun.
    ProgressRecord m_Progress;
    // What the undo of pushes owes each node ([0] not used).
    OwedRecord m_Owed[MANAGER_SLOTS];
    // The id of the last push this manager forwarded.
    uint32_t m_LastPushId = 0;

    // Makes a fresh run of `action` for request `requestId` (0 for a handshake), at its first step.
    void StartRun(const ACTION_DESC& action, uint32_t requestId);
    // Sends the current step to its destinations; false when it cannot be sent (the manager's error
    // or the run's refusal says why).
    bool ExecuteActionStep();
    // The reply of a request that could not start or continue: RESPONSE__GENERAL with the errors.
    void ReplyGeneral();
    // The replies of GET_STATUS and GET_CONFIG, which the manager answers itself.
    void ReplyStatus();
    void ReplyConfiguration();
    // An export of a single device: the cluster's progress is that device's node's.
    void NoteSingleDeviceExport();
    // Destinations of the first step by the action's mode; false when the request cannot be served.
    bool SelectDestinations();
    bool SelectOwner();
    // A parameter exchange split by the nodes that own its devices: each node's part in the merge
    // buffer; false (the manager's error set) when the body is invalid.
    bool SplitParameterExchange();
    // Appends to `merge` the groups of the client's exchange that address a device in [first, last)
    // or every device: how many, -1 when a group runs past the body.
    int64_t AppendOwnedGroups(PacketBuilder& merge, uint32_t groupCount, uint64_t first, uint64_t last) const;
    bool CheckClientBodySize() const;
    // Sends the current step's request to its destinations (and to a stop's nodes that missed an
    // earlier step), noting which connections took it.
    void SendStep();
    // Records a destination's answer to the current step (its body in the merge buffer when the step
    // merges); false when it cannot be kept.
    bool RecordAnswer(const CTRL_RESPONSE__PACKET_HEADER* header, const char* body);
    // Every destination answered the current step, or its time-out ran out: on to the next step, the
    // rollback or the end.
    void ContinueAction();
    // A step that failed (and is not a stop's that goes on): the rollback, or the end of the action
    // with the cluster status.
    void EndFailedStep();
    // The client's reply to the current step, as the step says.
    void SendStepReply();
    // The first step of a configuration push has its answers: who took it; false when its outcome,
    // taken everywhere, could not be kept.
    bool DecidePushAnswers();
    void ExecuteActionRollback();
    // A destination that still owes its answer and reports a fraction done beyond its last one is
    // working: the action's time-out starts again.
    void RenewTimeoutOnProgress(uint32_t sender, float progress);
    // Destinations whose answer to the current step refused it (code 2 or more, not marked offline).
    uint64_t RefusingNodes() const;
    // A node's status notification during an action that is not its answer to the step (nor to a
    // recovery request): its status is taken already; its report reaches the client with the
    // action's replies and, when none shows the cluster status, with one after the action.
    void TakeOwnReport(const CTRL_RESPONSE__PACKET_HEADER* header, bool destination);
    // A destination's answer (`command`, with error code `code` and text `text`) to the stop of work
    // that ends by itself: a 200 without error says that it had nothing to stop, its work had ended
    // before, and so does a status notification without error whose text holds that line (its work
    // was done when the stop came); its entry says so (CTRL_TEXT__NOTHING_TO_STOP), as the status that
    // shows it stopped cannot.
    void NoteNothingToStop(uint32_t node, uint32_t command, uint32_t code, const char* text);
    // A start's destination that came into the state the action takes it to and has left it again
    // for one where the action does not take it (IsWhereActionTakesNode) stopped its work by itself:
    // the start failed there, as the cluster state, which follows the action only when every node is
    // where it takes it, says too. Its entry keeps the node's own reason, which may have come as a
    // tolerated failure (code 1).
    void FailNodesThatLeftTheWork();

    // ---- The undo of configuration pushes (ActionEnginePushUndo.cpp) ----
    // Stores a configuration push before it is forwarded and keeps what undoes it, on disk too, as a
    // push not decided yet; false (the client has its reply) when the manager refuses it.
    bool TakeConfigurationPush(bool text);
    // Every destination took the push: it stands, and the undos owed to them of earlier pushes are
    // dropped (their records are this push's now). False, with the reason in the push's record, when
    // that outcome could not be kept on disk.
    bool DecidePushTaken();
    // A configuration push that a node refused, or that a node did not answer: the manager's global
    // configuration as it was, and the rollback narrowed to the destinations that took it or did not
    // answer.
    void UndoConfiguration();
    // A node's answer to the undo of the push in the rollback.
    void TakeUndoAnswer(const CTRL_RESPONSE__PACKET_HEADER* header);
    // The end of a configuration push's rollback: the manager's entry says what each node's answer to
    // the undo was; those that took the push or did not answer it, and did not answer the undo or
    // could not do it, are owed the undo (kept on disk).
    void FinishConfigurationUndo();
    // Sends node `node` the undos it is owed; true when one was sent.
    bool SendOwedUndos(uint32_t node);
    // Sends node `node` the manager's global configuration when it is owed it; true when sent.
    bool SendOwedConfiguration(uint32_t node);
    // Writes the undos owed to nodes, and the push not decided yet, beside global.cfg
    // (OwedUndoFile.h); false (errno set) when they could not be written.
    bool KeepOwedUndos();
};
