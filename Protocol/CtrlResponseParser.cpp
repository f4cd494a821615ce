/*
 * Builds a CtrlResponse from one packet fed part by part, as a small state machine. Each Feed call
 * consumes the m_need bytes that the step before asked for, then sets the next phase and its size.
 * NextEntry leads through the entries after the first, which comes with the header, and
 * AfterEntries goes on to the body or straight to the end. A value outside its limits ends in
 * Fail, and no later call leaves that phase.
 */
#include "Protocol/CtrlResponseParser.h"

#include <cstring>

CtrlResponseParser::CtrlResponseParser(const CTRL_RESPONSE_LIMITS& limits) : m_limits(limits) {}

CTRL_DECODE_RESULT CtrlResponseParser::Fail()
{
    m_phase = Phase::Failed;
    m_need = 0;
    return CTRL_DECODE__MALFORMED;
}

// Text of `length` characters given with its NUL (length + 1 bytes); the text ends at its first NUL.
static std::string TextOf(const uint8_t* bytes, uint64_t length)
{
    // Both callers pass a length that counts the NUL too; if no NUL is found, all the bytes become
    // text.
    const void* nul = std::memchr(bytes, 0, length);
    return std::string(reinterpret_cast<const char*>(bytes), nul ? static_cast<const uint8_t*>(nul) - bytes : length);
}

void CtrlResponseParser::BodyTaken()
{
    if (m_phase != Phase::Body)
        return;
    m_phase = Phase::Done;
    m_need = 0;
}

void CtrlResponseParser::NextEntry()
{
    if (m_entriesRead < m_header.entryCount)
    {
        m_phase = Phase::EntryHead;
        m_need = sizeof(CTRL_ERROR_ENTRY__HEADER);
    }
    else
    {
        AfterEntries();
    }
}

void CtrlResponseParser::AfterEntries()
{
    // Without a body the packet is complete here, so no caller is left to feed an empty part.
    m_phase = m_header.size ? Phase::Body : Phase::Done;
    m_need = m_header.size;
}

CTRL_DECODE_RESULT CtrlResponseParser::Feed(const uint8_t* part)
{
    switch (m_phase)
    {
    case Phase::Header:
    {
        std::memcpy(&m_header, part, sizeof(m_header));
        if (!CtrlIsReplyOrNotification(m_header.command))
            return Fail();
        if (m_header.entryCount == 0 || m_header.entryCount > m_limits.maxEntries)
            return Fail();
        if (m_header.textLength > m_limits.maxTextLength)
            return Fail();
        if (m_header.size > m_limits.maxBody)
            return Fail();
        m_response = CtrlResponse{};
        m_response.command = m_header.command;
        m_response.requestId = m_header.requestId;
        m_response.step = m_header.step;
        m_response.sender = m_header.sender;
        m_response.entries.reserve(m_header.entryCount);
        m_response.entries.push_back(CtrlErrorEntry{m_header.entryId, m_header.errorCode, std::string()});
        // The header carries the first entry, so an entryCount of 3 leaves two heads to read.
        m_entriesRead = 1;
        if (m_header.textLength > 0)
        {
            // The text's first byte is in the header; its other bytes and the NUL follow.
            m_phase = Phase::FirstText;
            // With textLength 5, one character is in the header and 5 bytes follow: 4 characters
            // and the NUL.
            m_need = m_header.textLength;
        }
        else
        {
            NextEntry();
        }
        return CTRL_DECODE__OK;
    }
    case Phase::FirstText:
    {
        std::string text(1, m_header.text[0]);
        text.append(reinterpret_cast<const char*>(part), m_header.textLength);  // ends with the NUL
        m_response.entries[0].text = TextOf(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        NextEntry();
        return CTRL_DECODE__OK;
    }
    case Phase::EntryHead:
        std::memcpy(&m_entry, part, sizeof(m_entry));
        if (m_entry.length > m_limits.maxTextLength)
            return Fail();
        m_phase = Phase::EntryText;
        // Widened before the NUL is added, so the sum cannot wrap; an empty text still needs 1
        // byte.
        m_need = uint64_t(m_entry.length) + 1;
        return CTRL_DECODE__OK;
    case Phase::EntryText:
        m_response.entries.push_back(CtrlErrorEntry{m_entry.id, m_entry.code, TextOf(part, m_need)});
        m_entriesRead++;
        NextEntry();
        return CTRL_DECODE__OK;
    case Phase::Body:
        m_response.body.assign(part, part + m_need);
        m_phase = Phase::Done;
        m_need = 0;
        return CTRL_DECODE__OK;
    // Feeding a complete packet again turns it from Done to Failed.
    case Phase::Done:
    case Phase::Failed: break;
    }
    return Fail();
}
