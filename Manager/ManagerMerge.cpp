// Replies of merged steps.
//
// TODO(mergers): the reply-specific mergers (media lists and information, device information,
// parameter exchanges, parameter-set and storage-path intersections, the common storage path) and
// the PROCESS_START body built from the media information are not written yet. Until they are, a
// merged reply carries the answering nodes' bodies one after the other in arrival order, and
// PROCESS_START goes out with the client's body unchanged. The log reply (212) is complete: the
// nodes' entries in arrival order, then the manager's own entry with node ID 0.
#include <cstdlib>
#include <cstring>

#include "LogLib/Log.h"
#include "Manager/Manager.h"
#include "Manager/ManagerGlobals.h"
#include "Manager/PacketBuilder.h"
#include "Protocol/CtrlCodec.h"

namespace {

uint64_t NodeBit(uint32_t node) { return 1ull << (node - 1); }

// Appends the manager's own log as a 212 entry {u32 node ID 0; u32 length L; L bytes of text and
// its NUL}; an unreadable log gives the entry {0; 1; NUL}.
void AppendManagerLogEntry(PacketBuilder& builder)
{
    constexpr unsigned kEntryHead = 8;
    char* block = nullptr;
    const unsigned length = ReadLog(&block, kEntryHead);
    if (length == 0 || block == nullptr) {
        const uint32_t emptyEntry[2] = {0, 1};
        builder.Append(emptyEntry, sizeof(emptyEntry));
        builder.Append("", 1);
        return;
    }
    const uint32_t head[2] = {0, length};
    std::memcpy(block, head, sizeof(head));
    builder.Append(block, uint64_t(kEntryHead) + length);
    free(block);
}

}  // namespace

void Manager::MergeAndSendResponses()
{
    const ACTION_STEP& step = m_CurrentAction->steps[m_CurrentStep];
    const uint32_t nodeCount = ManagerNodeCount();
    bool anyBody = false;
    for (uint32_t n = 1; n <= nodeCount; n++) anyBody = anyBody || m_MergeOffsets[n] != MANAGER_NO_OFFSET;
    const bool allAnswered = m_ResponseMask[0] == m_SendMask;
    if (!nodeCount || !anyBody ||
        (!allAnswered && !g_ManagerGlobalConfig.AllowFailedNodes && !(step.flags & ACTION_STEP__PARTIAL))) {
        SendToClient(step.clientReply, nullptr, 0, m_ClientHeader.requestId, false);
        return;
    }
    // Stand-in merge: the answers' bodies in arrival order.
    Buffer merged(4096);
    PacketBuilder builder(merged);
    for (uint32_t node : m_AnswerList) {
        if (node == 0 || node > nodeCount || !(m_SendMask & NodeBit(node))) continue;
        if (m_MergeOffsets[node] == MANAGER_NO_OFFSET || !m_AnswerSizes[node]) continue;
        builder.Append(m_MergeBuffer.data + m_MergeOffsets[node], m_AnswerSizes[node]);
    }
    if (step.clientReply == RESPONSE__LOG) AppendManagerLogEntry(builder);
    if (builder.Failed()) Log(LOG_LEVEL_ERROR, "Out of memory merging the answers to %s", CtrlCommandName(step.request));
    SendToClient(step.clientReply, merged.data, builder.Failed() ? 0 : builder.Length(), m_ClientHeader.requestId, false);
}

bool Manager::UpdateProcessStartPacket()
{
    // Stand-in: the client's PROCESS_START body is sent as it came.
    return true;
}
