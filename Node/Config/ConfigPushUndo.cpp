#include "Node/Config/ConfigPushUndo.h"

#include <cstring>
#include <string>
#include <utility>

#include "Common/crc.h"

namespace {

constexpr char kMagic[8] = {'A', 'C', 'Q', 'U', 'N', 'D', 'O', '1'};
constexpr uint32_t kGlobalKept = 1;
constexpr uint32_t kLocalKept = 2;
constexpr size_t kHeadSize = sizeof(kMagic) + 4 + 4 + 8 + 8;
constexpr size_t kChecksumSize = 4;

void PutLittle(std::string& out, uint64_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint64_t GetLittle(std::string_view bytes, size_t at, size_t count)
{
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i)
        value |= uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// crc32 takes at most 4 GiB at a time.
uint32_t Checksum(std::string_view bytes)
{
    uint32_t crc = 0;
    constexpr size_t kChunk = size_t(1) << 30;
    for (size_t at = 0; at < bytes.size(); at += kChunk)
    {
        const size_t length = bytes.size() - at < kChunk ? bytes.size() - at : kChunk;
        crc = crc32(crc, bytes.data() + at, static_cast<uint32_t>(length));
    }
    return crc;
}

}  // namespace

std::string ConfigPushUndo_Encode(const CONFIG_PUSH_UNDO& undo)
{
    const std::string_view global = undo.global ? std::string_view(*undo.global) : std::string_view();
    const std::string_view local = undo.local ? std::string_view(*undo.local) : std::string_view();
    std::string out;
    out.reserve(kHeadSize + global.size() + local.size() + kChecksumSize);
    out.append(kMagic, sizeof(kMagic));
    PutLittle(out, undo.pushId, 4);
    PutLittle(out, (undo.global ? kGlobalKept : 0) | (undo.local ? kLocalKept : 0), 4);
    PutLittle(out, global.size(), 8);
    PutLittle(out, local.size(), 8);
    out.append(global);
    out.append(local);
    PutLittle(out, Checksum(out), 4);
    return out;
}

bool ConfigPushUndo_Decode(std::string_view bytes, CONFIG_PUSH_UNDO* undo, std::string* reason)
{
    auto refuse = [&](std::string why) {
        if (reason)
            *reason = std::move(why);
        return false;
    };
    if (bytes.size() >= sizeof(kMagic) && std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0)
        return refuse("not an undo record");
    if (bytes.size() < kHeadSize + kChecksumSize)
        return refuse("cut short at " + std::to_string(bytes.size()) + " bytes");
    const uint32_t files = static_cast<uint32_t>(GetLittle(bytes, 12, 4));
    const uint64_t globalSize = GetLittle(bytes, 16, 8);
    const uint64_t localSize = GetLittle(bytes, 24, 8);
    if ((files & ~(kGlobalKept | kLocalKept)) != 0)
        return refuse("unknown file bits " + std::to_string(files));
    // Sizes are compared one at a time with what is left, so that no sum of two of them can wrap.
    const uint64_t texts = bytes.size() - kHeadSize - kChecksumSize;
    if (globalSize > texts || localSize != texts - globalSize || (!(files & kGlobalKept) && globalSize != 0) ||
        (!(files & kLocalKept) && localSize != 0))
        return refuse("its sizes do not match its length of " + std::to_string(bytes.size()) + " bytes");
    const size_t checked = bytes.size() - kChecksumSize;
    if (Checksum(bytes.substr(0, checked)) != static_cast<uint32_t>(GetLittle(bytes, checked, 4)))
        return refuse("its checksum does not match");
    CONFIG_PUSH_UNDO decoded;
    decoded.pushId = static_cast<uint32_t>(GetLittle(bytes, 8, 4));
    if (files & kGlobalKept)
        decoded.global = std::string(bytes.substr(kHeadSize, globalSize));
    if (files & kLocalKept)
        decoded.local = std::string(bytes.substr(kHeadSize + globalSize, localSize));
    *undo = std::move(decoded);
    return true;
}
