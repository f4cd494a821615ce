// Parameter-list token stream: group, setting and end tokens as the node's lists, its configuration
// list and its parameter updates carry them.
#include "Protocol/CtrlCodec.h"
#include "Protocol/CtrlWire.h"

using namespace ctrlwire;

namespace
{

// Decides whether value, minimum, maximum and increment follow the semantic. Encoder and decoder
// both ask it, so they agree on the layout. It tests a range, so each type numbered between
// DPT_BOOL and DPT_FLOAT counts as numeric.
bool HasNumericTail(int32_t valueType)
{
    return valueType >= int32_t(DPT_BOOL) && valueType <= int32_t(DPT_FLOAT);
}

// A NUL inside the text would end it early for the decoder, which would then read the remaining
// characters as the next fields. The length limit is the one DecodeToken gives to CString, so a
// text that passes here can be read back.
bool ValidText(const std::string& text)
{
    return text.size() <= PARAM_TOKEN_TEXT_MAX && text.find('\0') == std::string::npos;
}

// Reads one token whose length depends on its kind: an end token is the kind alone, a group stops
// after its description, and a setting goes on with its type, semantic and tail. On failure the
// token may be partly filled.
CTRL_DECODE_RESULT DecodeToken(Reader& reader, CtrlParamToken* token)
{
    if (!reader.Get(&token->kind))
        return CTRL_DECODE__MALFORMED;
    if (token->kind == PARAM_TOKEN__END)
        return CTRL_DECODE__OK;
    if (token->kind != PARAM_TOKEN__GROUP && token->kind != PARAM_TOKEN__SETTING)
        return CTRL_DECODE__MALFORMED;
    if (!reader.Get(&token->flags) || !reader.Get(&token->id) || !reader.CString(&token->name, PARAM_TOKEN_TEXT_MAX) ||
        !reader.CString(&token->description, PARAM_TOKEN_TEXT_MAX))
        return CTRL_DECODE__MALFORMED;
    if (token->kind == PARAM_TOKEN__GROUP)
        return CTRL_DECODE__OK;

    if (!reader.Get(&token->valueType) || !reader.Get(&token->semantic))
        return CTRL_DECODE__MALFORMED;
    if (HasNumericTail(token->valueType))
    {
        if (!reader.Get(&token->value) || !reader.Get(&token->minimum) || !reader.Get(&token->maximum) ||
            !reader.Get(&token->increment))
            return CTRL_DECODE__MALFORMED;
    }
    else if (token->valueType == int32_t(DPT_ENUM))
    {
        // The count comes from the packet, so it is checked against the bytes left before entries
        // are allocated for it. The product is taken in 64 bits: 858993460 * 5 would wrap to 4 in
        // 32 bits and pass.
        uint32_t count;
        if (!reader.Get(&token->value) || !reader.Get(&count))
            return CTRL_DECODE__MALFORMED;
        // An entry takes at least its ID and the NUL of its name.
        if (uint64_t(count) * 5 > reader.Remaining())
            return CTRL_DECODE__MALFORMED;
        token->entries.assign(count, {});
        for (auto& entry : token->entries)
            if (!reader.Get(&entry.first) || !reader.CString(&entry.second, PARAM_TOKEN_TEXT_MAX))
                return CTRL_DECODE__MALFORMED;
    }
    // A setting that is neither numeric nor an enum ends after its semantic and is accepted
    // without a value; the encoder writes it the same way.
    return CTRL_DECODE__OK;
}

}  // namespace

// Appends one token in the layout DecodeToken reads. All checks come before the first Put, so a
// false result leaves `out` as it was.
bool CtrlEncodeParamToken(const CtrlParamToken& token, std::vector<uint8_t>* out)
{
    if (token.kind == PARAM_TOKEN__END)
    {
        Put(out, token.kind);
        return true;
    }
    if (token.kind != PARAM_TOKEN__GROUP && token.kind != PARAM_TOKEN__SETTING)
        return false;
    if (!ValidText(token.name) || !ValidText(token.description))
        return false;
    if (token.kind == PARAM_TOKEN__SETTING && token.valueType == int32_t(DPT_ENUM))
    {
        if (token.entries.size() >= kU32Max)
            return false;
        for (const auto& entry : token.entries)
            if (!ValidText(entry.second))
                return false;
    }
    Put(out, token.kind);
    Put(out, token.flags);
    Put(out, token.id);
    PutCString(out, token.name);
    PutCString(out, token.description);
    if (token.kind == PARAM_TOKEN__GROUP)
        return true;
    Put(out, token.valueType);
    Put(out, token.semantic);
    if (HasNumericTail(token.valueType))
    {
        Put(out, token.value);
        Put(out, token.minimum);
        Put(out, token.maximum);
        Put(out, token.increment);
    }
    else if (token.valueType == int32_t(DPT_ENUM))
    {
        Put(out, token.value);
        Put(out, uint32_t(token.entries.size()));
        for (const auto& entry : token.entries)
        {
            Put(out, entry.first);
            PutCString(out, entry.second);
        }
    }
    return true;
}

// Reads tokens up to the end token that closes the root, and keeps the end tokens in the result
// too. Group, setting, end, end takes the depth from 1 to 2, 2, 1 and 0, giving four tokens. Bytes
// after the list are no error here: `consumed` tells the caller where it stopped. On failure
// `consumed` is not written, and `tokens` keeps what was read before the bad one.
CTRL_DECODE_RESULT CtrlDecodeParamList(const void* data, uint64_t size, std::vector<CtrlParamToken>* tokens,
                                       uint64_t* consumed)
{
    Reader reader(data, size);
    tokens->clear();
    // The list's root is open from the start; its end token closes the list.
    uint64_t depth = 1;
    while (depth)
    {
        CtrlParamToken token;
        const CTRL_DECODE_RESULT result = DecodeToken(reader, &token);
        if (result != CTRL_DECODE__OK)
            return result;
        if (token.kind == PARAM_TOKEN__GROUP)
            depth++;
        if (token.kind == PARAM_TOKEN__END)
            depth--;
        tokens->push_back(std::move(token));
    }
    if (consumed)
        *consumed = reader.Position();
    return CTRL_DECODE__OK;
}

CTRL_DECODE_RESULT CtrlDecodeParameterUpdate(const void* body, uint64_t size, CtrlParameterUpdate* update)
{
    Reader reader(body, size);
    CTRL_PACKET__NOTIFICATION_PARAMETER_UPDATE head;
    if (!reader.Get(&head))
        return CTRL_DECODE__SHORT;
    update->deviceType = head.deviceType;
    update->deviceId = head.deviceId;
    uint64_t length = 0;
    const CTRL_DECODE_RESULT result = CtrlDecodeParamList(reader.Here(), reader.Remaining(), &update->tokens, &length);
    if (result != CTRL_DECODE__OK)
        return result;
    // The list was read through a reader of its own, so this one still stands at the list's start
    // and Remaining is its full room. Anything left after the root's end token makes the body
    // malformed.
    return length == reader.Remaining() ? CTRL_DECODE__OK : CTRL_DECODE__MALFORMED;
}

// Reads updates back to back until the body is used up; an empty body gives OK and no lists. A
// head cut short is malformed here, while CtrlDecodeParameterUpdate calls it short.
CTRL_DECODE_RESULT CtrlDecodeParameterLists(const void* body, uint64_t size, std::vector<CtrlParameterUpdate>* lists)
{
    Reader reader(body, size);
    lists->clear();
    while (reader.Remaining())
    {
        CTRL_PACKET__NOTIFICATION_PARAMETER_UPDATE head;
        if (!reader.Get(&head))
            return CTRL_DECODE__MALFORMED;
        CtrlParameterUpdate list;
        list.deviceType = head.deviceType;
        list.deviceId = head.deviceId;
        uint64_t length = 0;
        const CTRL_DECODE_RESULT result = CtrlDecodeParamList(reader.Here(), reader.Remaining(), &list.tokens, &length);
        if (result != CTRL_DECODE__OK)
            return result;
        // Moves past the list just decoded; otherwise the next head would be read from its tokens.
        // It cannot fail, as length is at most Remaining.
        reader.Skip(length);
        lists->push_back(std::move(list));
    }
    return CTRL_DECODE__OK;
}
