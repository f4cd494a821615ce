/*
 * Turns a node's status body into the manager's record, reading front to back: a fixed head, one
 * variable-length block per device type, then a tail with storage summaries, error and node id.
 * The offset that walks the device blocks stops where the tail begins, so the table must be walked
 * before the error can be read. A lost connection clears its error through SetError, which shares
 * one growable text buffer with the status bodies.
 */
#include "Manager/NodeStatusRecord.h"

#include <cstring>
#include <new>

NodeStatusRecord::NodeStatusRecord() : m_ErrorText(256)
{
    if (m_ErrorText.data)
        m_ErrorText.data[0] = 0;
}

bool NodeStatusRecord::TakeStatusBody(const uint8_t* body, uint64_t size)
{
    if (size <= 25)
        return false;
    NODE_STATUS_HEAD head;
    std::memcpy(&head, body, sizeof(head));
    uint32_t typeCount;
    std::memcpy(&typeCount, body + offsetof(CTRL_PACKET__RESPONSE_STATUS, deviceTypeCount), sizeof(typeCount));
    state = head.state;
    std::memcpy(statusBytes, body + 4, sizeof(statusBytes));
    deviceTypeCount = typeCount;

    // Dropped before the count is checked, so a body refused from here on leaves no device table
    // of an earlier status.
    types.clear();
    uint64_t offset = sizeof(CTRL_PACKET__RESPONSE_STATUS);
    // Every type needs at least its count word: a count that the body cannot hold is refused before
    // anything is allocated for it.
    if (uint64_t(typeCount) * 4 > size - offset)
    {
        deviceTypeCount = 0;
        return false;
    }
    if (typeCount)
    {
        types.resize(typeCount);
        for (NODE_DEVICE_FLAGS& type : types)
        {
            uint32_t count = 0;
            // The count word is read only when four bytes are left, and the sum is 64-bit so a
            // huge count cannot wrap: a count of 3 needs 4 + 4 * 3 = 16 bytes.
            const bool fits =
                size - offset >= 4 && (std::memcpy(&count, body + offset, 4), 4 + 4 * uint64_t(count) <= size - offset);
            if (!fits)
            {
                types.clear();
                deviceTypeCount = 0;
                return false;
            }
            offset += 4;
            type.count = count;
            for (auto& array : type.flags)
            {
                array.reset(new (std::nothrow) uint8_t[count ? count : 1]);
                if (!array)
                {
                    types.clear();
                    deviceTypeCount = 0;
                    return false;
                }
                std::memcpy(array.get(), body + offset, count);
                offset += count;
            }
        }
    }

    const uint64_t x = offset;
    // A refusal here keeps the new state, status bytes and device table beside the earlier error
    // and node id.
    if (size < x + sizeof(CTRL_PACKET__RESPONSE_STATUS_TAIL))
        return false;
    CTRL_PACKET__RESPONSE_STATUS_TAIL tail;
    std::memcpy(&tail, body + x, sizeof(tail));
    summary[0] = tail.summary[0];
    summary[1] = tail.summary[1];
    if (size < x + sizeof(CTRL_PACKET__RESPONSE_STATUS_TAIL) + uint64_t(tail.textLength))
        return false;

    // The text ends at its first NUL or after L characters, whichever comes first.
    const char* text = reinterpret_cast<const char*>(body + x + offsetof(CTRL_PACKET__RESPONSE_STATUS_TAIL, text));
    const size_t length = strnlen(text, tail.textLength);
    errorCode = tail.errorCode;
    // If the buffer does not grow, the text is cut to it: with a size of 256, a text of 300
    // characters keeps 255 and the NUL goes to index 255.
    if (m_ErrorText.Grow(uint64_t(length) + 1) || m_ErrorText.size)
    {
        const size_t kept = length < m_ErrorText.size ? length : m_ErrorText.size - 1;
        std::memcpy(m_ErrorText.data, text, kept);
        m_ErrorText.data[kept] = 0;
    }
    nodeId = tail.nodeId;
    return true;
}

void NodeStatusRecord::SetError(uint32_t code, const char* text)
{
    errorCode = code;
    const size_t length = text ? std::strlen(text) : 0;
    if (m_ErrorText.Grow(uint64_t(length) + 1) || m_ErrorText.size)
    {
        const size_t kept = length < m_ErrorText.size ? length : m_ErrorText.size - 1;
        // A null text has length 0 and must not reach memcpy, even for zero bytes.
        if (kept)
            std::memcpy(m_ErrorText.data, text, kept);
        m_ErrorText.data[kept] = 0;
    }
}

void NodeStatusRecord::ResetForLostConnection()
{
    state = OFFLINE;
    std::memset(statusBytes, 0, sizeof(statusBytes));
    SetError(ERROR_CODE__NONE, "");
    for (NODE_DEVICE_FLAGS& type : types)
        for (auto& array : type.flags)
            if (array)
                std::memset(array.get(), 0, type.count);
}
