// NodeStatusRecord: the manager's copy of one node's status, taken from the node's status bodies
// (201 and 301), partly from its progress notifications, and marked by the manager itself (lost
// connection, time-out, configuration mismatch). The cluster status is computed from these.
//
// Unlike the node's own status record, the device table here is sized by what the node reports,
// not by the manager's topology: a node whose configuration differs still shows what it has.
//
// Threads: the manager's main thread only; no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Common/Buffer.h"
#include "CtrlProtocol.h"

// Per device type: the node's devices and their four flag arrays (running, streaming, deferred,
// placeholder), one byte per device in the node's local order.
struct NODE_DEVICE_FLAGS
{
    uint32_t count = 0;
    std::unique_ptr<uint8_t[]> flags[4];
};

class NodeStatusRecord
{
public:
    NodeStatusRecord();
    NodeStatusRecord(const NodeStatusRecord&) = delete;
    NodeStatusRecord& operator=(const NodeStatusRecord&) = delete;

    // Takes a status body (layout CTRL_PACKET__RESPONSE_STATUS). False when the body does not hold
    // what its fields announce; the record then keeps what was copied before the fault.
    bool TakeStatusBody(const uint8_t* body, uint64_t size);

    // Error code and text (the text is cut to what the buffer can hold).
    void SetError(uint32_t code, const char* text);
    const char* ErrorText() const { return m_ErrorText.data ? m_ErrorText.data : ""; }

    // A lost connection: OFFLINE, status bytes, error and every device flag cleared; the device
    // table, the storage summaries and the NodeID stay.
    void ResetForLostConnection();

    uint32_t state = OFFLINE;
    uint8_t statusBytes[NODE_STATUS_BYTES] = {};
    STORAGE_SUMMARY summary[2] = {};
    uint32_t errorCode = ERROR_CODE__NONE;
    uint32_t deviceTypeCount = 0;
    std::vector<NODE_DEVICE_FLAGS> types;  // absent until the first status arrived
    uint32_t nodeId = 0;

private:
    Buffer m_ErrorText;
};
