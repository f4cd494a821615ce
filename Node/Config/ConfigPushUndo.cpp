/*
 * Turns a kept push into one self-checking byte string and back. Encoding writes a fixed head,
 * then the two texts, and seals the record last so that the checksum covers all of it. Decoding
 * checks the mark, length, bits, sizes and checksum in that order, and replaces the caller's value
 * only when all of them hold.
 */
#include "Node/Config/ConfigPushUndo.h"

#include <cstring>
#include <string>
#include <utility>

#include "Common/RecordBytes.h"

namespace
{

constexpr char kMagic[8] = {'A', 'C', 'Q', 'U', 'N', 'D', 'O', '1'};
constexpr uint32_t kGlobalKept = 1;
constexpr uint32_t kLocalKept = 2;
constexpr size_t kHeadSize = sizeof(kMagic) + 4 + 4 + 8 + 8;
constexpr size_t kChecksumSize = 4;

}  // namespace

std::string ConfigPushUndo_Encode(const CONFIG_PUSH_UNDO& undo)
{
    // A file that was not kept becomes an empty view, so its size is written as 0 and its append
    // adds nothing.
    const std::string_view global = undo.global ? std::string_view(*undo.global) : std::string_view();
    const std::string_view local = undo.local ? std::string_view(*undo.local) : std::string_view();
    std::string out;
    out.reserve(kHeadSize + global.size() + local.size() + kChecksumSize);
    out.append(kMagic, sizeof(kMagic));
    RecordPut(out, undo.pushId, 4);
    // The bits tell a kept but empty file from one the push left alone, since both have size 0.
    RecordPut(out, (undo.global ? kGlobalKept : 0) | (undo.local ? kLocalKept : 0), 4);
    RecordPut(out, global.size(), 8);
    RecordPut(out, local.size(), 8);
    out.append(global);
    out.append(local);
    RecordSeal(out);
    return out;
}

bool ConfigPushUndo_Decode(std::string_view bytes, CONFIG_PUSH_UNDO* undo, std::string* reason)
{
    auto refuse = [&](std::string why) {
        if (reason)
            *reason = std::move(why);
        return false;
    };
    // Tested before the length, so that a foreign file of 8 bytes or more is named as such;
    // anything shorter falls through to the length test.
    if (bytes.size() >= sizeof(kMagic) && std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0)
        return refuse("not an undo record");
    if (bytes.size() < kHeadSize + kChecksumSize)
        return refuse("cut short at " + std::to_string(bytes.size()) + " bytes");
    const uint32_t files = static_cast<uint32_t>(RecordGet(bytes, 12, 4));
    const uint64_t globalSize = RecordGet(bytes, 16, 8);
    const uint64_t localSize = RecordGet(bytes, 24, 8);
    if ((files & ~(kGlobalKept | kLocalKept)) != 0)
        return refuse("unknown file bits " + std::to_string(files));
    // Sizes are compared one at a time with what is left, so that no sum of two of them can wrap.
    const uint64_t texts = bytes.size() - kHeadSize - kChecksumSize;
    // The first test keeps the subtraction from going below zero. A record of 46 bytes leaves 46 -
    // 32 - 4 = 10 for texts, so a global size of 4 demands a local size of exactly 6.
    if (globalSize > texts || localSize != texts - globalSize || (!(files & kGlobalKept) && globalSize != 0) ||
        (!(files & kLocalKept) && localSize != 0))
        return refuse("its sizes do not match its length of " + std::to_string(bytes.size()) + " bytes");
    const size_t checked = bytes.size() - kChecksumSize;
    if (RecordChecksum(bytes.substr(0, checked)) != static_cast<uint32_t>(RecordGet(bytes, checked, 4)))
        return refuse("its checksum does not match");
    CONFIG_PUSH_UNDO decoded;
    decoded.pushId = static_cast<uint32_t>(RecordGet(bytes, 8, 4));
    // The bit decides, not the size: an empty kept file comes back as an empty string, not as
    // nothing.
    if (files & kGlobalKept)
        decoded.global = std::string(bytes.substr(kHeadSize, globalSize));
    if (files & kLocalKept)
        decoded.local = std::string(bytes.substr(kHeadSize + globalSize, localSize));
    *undo = std::move(decoded);
    return true;
}
