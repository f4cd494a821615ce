// The eBUS SDK's buffer as libgrab_pleora uses it: memory of the plugin attached to a buffer object
// that the stream fills.
//
// Threads: a buffer belongs either to the stream (queued until retrieved) or to the caller.
#pragma once

#include <cstdint>

#include "PvBase.h"

struct PvBufferImpl;

class PV_API PvBuffer
{
public:
    explicit PvBuffer(PvPayloadType type = PvPayloadTypeImage);
    ~PvBuffer();
    PvBuffer(const PvBuffer&) = delete;
    PvBuffer& operator=(const PvBuffer&) = delete;

    // Lends the caller's memory to the buffer until Detach.
    PvResult Attach(void* data, uint32_t size);
    PvResult Detach();
    void SetID(uint64_t id);
    uint64_t GetID() const;
    // The device's time stamp of the frame (0 when the stream has none).
    uint64_t GetTimestamp() const;
    // The stream's number of the block that carried the frame: it counts every frame the device sent,
    // those dropped on the way or for want of a queued buffer included (0 when the stream has none).
    uint64_t GetBlockID() const;

    PvBufferImpl* Impl() const { return m_impl; }

private:
    PvBufferImpl* m_impl;
};
