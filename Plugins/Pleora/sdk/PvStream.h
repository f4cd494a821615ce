// The eBUS SDK's stream as libgrab_pleora uses it: buffers queued for filling and retrieved when
// filled, the stream's parameter array, and for GigE Vision its local address.
//
// Threads: one thread may wait in RetrieveBuffer while others queue buffers or abort; AbortQueuedBuffers
// hands every queued buffer back with the operation result ABORTED and ends a waiting retrieval.
#pragma once

#include <cstdint>

#include "PvBase.h"
#include "PvBuffer.h"
#include "PvGenParameter.h"
#include "PvSystem.h"

struct PvStreamImpl;

class PV_API PvStream
{
public:
    // A PvStreamGEV for GigE Vision device information; null with the reason in *result.
    static PvStream* CreateAndOpen(const PvDeviceInfo* info, PvResult* result);
    // Closes when open and deletes the stream (null is ignored).
    static void Free(PvStream* stream);

    virtual ~PvStream();
    PvStream(const PvStream&) = delete;
    PvStream& operator=(const PvStream&) = delete;

    PvResult Close();
    PvGenParameterArray* GetParameters();
    uint32_t GetQueuedBufferMaximum() const;
    // Buffers the stream holds: queued, being filled or filled and not yet retrieved.
    uint32_t GetQueuedBufferCount() const;
    PvResult QueueBuffer(PvBuffer* buffer);
    // timeoutMs 0xFFFFFFFF waits without limit.
    PvResult RetrieveBuffer(PvBuffer** buffer, PvResult* operationResult, uint32_t timeoutMs);
    PvResult AbortQueuedBuffers();

    explicit PvStream(PvStreamImpl* impl) : m_impl(impl) {}

protected:
    PvStreamImpl* m_impl;
};

class PV_API PvStreamGEV : public PvStream
{
public:
    using PvStream::PvStream;
    PvString GetLocalIPAddress() const;
    uint16_t GetLocalPort() const;
};
