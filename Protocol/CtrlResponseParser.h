// Incremental reader of one reply or notification: it says how many bytes it needs next (the header,
// the rest of the first text, each further entry's head and text, the body) and checks every part
// against its limits before it asks for the next, so a reader on a socket never allocates or waits
// for more than the validated counts allow. The whole-buffer decoder uses the same steps.
//
// Threads: one object per packet being read; no shared state.
#pragma once

#include <cstdint>

#include "Protocol/CtrlCodec.h"

class CtrlResponseParser
{
public:
    explicit CtrlResponseParser(const CTRL_RESPONSE_LIMITS& limits);

    // Bytes the next call to Feed must be given; 0 once the packet is complete or has failed.
    uint64_t NextPartSize() const { return m_need; }
    // Takes exactly NextPartSize() bytes. A result other than OK ends the packet.
    CTRL_DECODE_RESULT Feed(const uint8_t* part);
    bool Done() const { return m_phase == Phase::Done; }
    // The next part is the body: a reader may store it elsewhere (or drop it) and call BodyTaken
    // instead of Feed.
    bool WantsBody() const { return m_phase == Phase::Body; }
    void BodyTaken();
    bool Failed() const { return m_phase == Phase::Failed; }

    // Valid once the header was fed.
    const CTRL_RESPONSE__PACKET_HEADER& Header() const { return m_header; }
    // The packet read so far; complete once Done().
    const CtrlResponse& Response() const { return m_response; }
    CtrlResponse& Response() { return m_response; }

private:
    enum class Phase
    {
        Header,
        FirstText,
        EntryHead,
        EntryText,
        Body,
        Done,
        Failed
    };
    CTRL_DECODE_RESULT Fail();
    void AfterEntries();
    void NextEntry();

    CTRL_RESPONSE_LIMITS m_limits;
    Phase m_phase = Phase::Header;
    uint64_t m_need = sizeof(CTRL_RESPONSE__PACKET_HEADER);
    CTRL_RESPONSE__PACKET_HEADER m_header{};
    CTRL_ERROR_ENTRY__HEADER m_entry{};
    uint32_t m_entriesRead = 0;
    CtrlResponse m_response;
};
