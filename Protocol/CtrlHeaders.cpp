// Request and reply framing: headers and error entries.
#include <cstring>

#include "Protocol/CtrlCodec.h"
#include "Protocol/CtrlResponseParser.h"
#include "Protocol/CtrlWire.h"

using namespace ctrlwire;

// A null body makes the size field 0 whatever `size` says, so the header never announces bytes
// that do not follow.
void CtrlEncodeRequest(uint32_t command, uint32_t requestId, uint32_t step, const void* body, uint32_t size,
                       std::vector<uint8_t>* out)
{
    const CTRL_REQUEST__PACKET_HEADER header{command, body ? size : 0, requestId, step};
    Put(out, header);
    if (body)
        PutBytes(out, body, size);
}

CTRL_DECODE_RESULT CtrlDecodeRequestHeader(const void* data, uint64_t size, CTRL_REQUEST__PACKET_HEADER* header)
{
    Reader reader(data, size);
    // Bytes beyond the header are not looked at, and a SHORT result means the data ends inside the
    // header.
    return reader.Get(header) ? CTRL_DECODE__OK : CTRL_DECODE__SHORT;
}

void CtrlFillResponseHeader(CTRL_RESPONSE__PACKET_HEADER* header, uint32_t command, uint32_t bodySize,
                            uint32_t requestId, uint32_t step, uint32_t sender, uint32_t entryId, uint32_t errorCode,
                            const char* text, uint32_t textLength)
{
    if (!text)
        textLength = 0;
    header->command = command;
    header->size = bodySize;
    header->requestId = requestId;
    header->step = step;
    header->sender = sender;
    header->entryCount = 1;
    header->entryId = entryId;
    header->errorCode = errorCode;
    header->textLength = textLength;
    // The header itself carries the first character of the text; for an empty text this byte is
    // already its NUL.
    header->text[0] = textLength ? text[0] : 0;
}

bool CtrlAppendErrorEntry(uint32_t id, uint32_t code, const char* text, uint32_t textLength, std::vector<uint8_t>* out)
{
    if (!text)
        textLength = 0;
    const CTRL_ERROR_ENTRY__HEADER entry{id, code, textLength};
    Put(out, entry);
    PutBytes(out, text, textLength);
    out->push_back(0);
    return true;
}

bool CtrlEncodeResponse(const CtrlResponse& response, std::vector<uint8_t>* out)
{
    // All checks come before the first write, so a refused response leaves `out` as it was.
    if (response.body.size() > kU32Max || response.entries.size() >= kU32Max)
        return false;
    for (const CtrlErrorEntry& entry : response.entries)
        if (entry.text.size() >= kU32Max)
            return false;

    // The first entry's fields are part of the header, so a response without entries still sends
    // one, built from a default entry.
    const CtrlErrorEntry empty;
    const CtrlErrorEntry& first = response.entries.empty() ? empty : response.entries[0];
    CTRL_RESPONSE__PACKET_HEADER header;
    CtrlFillResponseHeader(&header, response.command, uint32_t(response.body.size()), response.requestId, response.step,
                           response.sender, first.id, first.code, first.text.c_str(), uint32_t(first.text.size()));
    // Replaces the 1 set by CtrlFillResponseHeader: no entries give 1, three entries give 3.
    header.entryCount = response.entries.empty() ? 1 : uint32_t(response.entries.size());
    Put(out, header);
    // For "abc" the header already holds 'a'; the three bytes from c_str() + 1 are 'b', 'c' and
    // the NUL.
    if (!first.text.empty())
        PutBytes(out, first.text.c_str() + 1, first.text.size());  // the rest and the NUL
    for (size_t i = 1; i < response.entries.size(); i++)
    {
        const CtrlErrorEntry& entry = response.entries[i];
        CtrlAppendErrorEntry(entry.id, entry.code, entry.text.c_str(), uint32_t(entry.text.size()), out);
    }
    PutBytes(out, response.body.data(), response.body.size());
    return true;
}

CTRL_DECODE_RESULT CtrlDecodeResponse(const void* data, uint64_t size, const CTRL_RESPONSE_LIMITS& limits,
                                      CtrlResponse* response, uint64_t* consumed)
{
    Reader reader(data, size);
    CtrlResponseParser parser(limits);
    while (!parser.Done())
    {
        // The parser names the size of its next part, and Feed gets the pointer only once that
        // many bytes are there.
        const uint64_t need = parser.NextPartSize();
        if (need > reader.Remaining())
            return CTRL_DECODE__SHORT;
        const CTRL_DECODE_RESULT result = parser.Feed(reader.Here());
        if (result != CTRL_DECODE__OK)
            return result;
        reader.Skip(need);
    }
    *response = std::move(parser.Response());
    // Written on success only, like `*response`; bytes after the packet are left for the caller to
    // find through this position.
    if (consumed)
        *consumed = reader.Position();
    return CTRL_DECODE__OK;
}
