/*
 * Plays the camera's register space and derives the frame format from the feature table. Read
 * chooses a region by address, builds or fetches its bytes and lets Slice cut out the requested
 * part; Write accepts a feature's value register and passes the value to the table, which decides.
 * Url announces the addresses and sizes of the same descriptions that Read serves, so both use the
 * cached results of Description and Bomb. Those two functions take no lock themselves and need
 * m_mutex held by the caller.
 */
#include "RemoteDevice.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "GenICamXml.h"
#include "ZipArchive.h"

namespace simgentl
{

namespace
{

// The bomb inflates to just over the largest description a reader should accept.
constexpr uint64_t BOMB_INFLATED_SIZE = (64ull << 20) + 1;

// Writes eight bytes whatever the value, so offset + 8 must fit in the block. 0x1234 becomes 34 12
// followed by six zero bytes, on a host of either byte order.
void PutLittle(char* block, uint64_t offset, uint64_t value)
{
    for (unsigned i = 0; i < 8; ++i)
        block[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The bit pattern is copied with memcpy, since reading a double through an integer pointer is
// undefined.
void PutDouble(char* block, uint64_t offset, double value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    PutLittle(block, offset, bits);
}

// Reads exactly eight bytes; the caller checks the size beforehand.
uint64_t GetLittle(const void* buffer)
{
    uint64_t value = 0;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    for (unsigned i = 0; i < 8; ++i)
        value |= uint64_t(bytes[i]) << (8 * i);
    return value;
}

// Copies [address, address + size) out of a region that starts at `base`.
GC_ERROR Slice(std::string_view region, uint64_t base, uint64_t address, void* buffer, size_t size)
{
    // Written with subtractions so that a huge address or size cannot wrap round. For a region of
    // 100 bytes, offset 90 and size 20, the test 20 > 10 refuses the read; nothing is cut short.
    if (address < base || address - base > region.size() || size > region.size() - (address - base))
        return GC_ERR_INVALID_ADDRESS;
    std::memcpy(buffer, region.data() + (address - base), size);
    return GC_ERR_SUCCESS;
}

// Upper case without a prefix, as the URL fields are written: 255 gives "FF". Sixteen digits and
// the terminator fit in the array.
std::string HexText(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "%llX", static_cast<unsigned long long>(value));
    return text;
}

// Keeps separators such as ';' and '/' out of the URL's file field: "cam;1" becomes "cam_1". The
// cast is needed because isalnum is undefined for negative char values.
std::string FileName(const std::string& id)
{
    std::string name;
    for (char c : id)
        name += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
    return name;
}

}  // namespace

// Holds a reference to `profile`, not a copy, so the scenario must outlive this object.
RemoteDevice::RemoteDevice(const SCENARIO_DEVICE& profile) : m_profile(profile)
{
    std::string error;
    // The scenario parser already checked the table.
    m_table.Parse(profile.featuresText, &error);
}

// Call with m_mutex held. Built once and kept, so the size given in a URL matches the bytes read
// later, even if features change in between. Text from the scenario wins over generated XML, and
// either may be zipped.
const std::string& RemoteDevice::Description()
{
    if (m_description.empty())
    {
        const std::string xml = m_profile.descriptionText.empty()
                                    ? GenerateGenICamXml(m_table, m_profile.vendor, m_profile.model)
                                    : m_profile.descriptionText;
        m_description = m_profile.zipped ? ZipOneEntry(FileName(m_profile.id) + ".xml", xml) : xml;
    }
    return m_description;
}

// Call with m_mutex held. Just the compressed archive is kept; it is built when a URL or a read
// first needs it.
const std::string& RemoteDevice::Bomb()
{
    if (m_bomb.empty())
        m_bomb = ZipZeros(FileName(m_profile.id) + ".xml", BOMB_INFLATED_SIZE);
    return m_bomb;
}

std::string RemoteDevice::Url(size_t index)
{
    // Checked before the first URL is used, so Bootstrap can ask for URL 0 of a device that has
    // none and gets an empty text.
    if (index >= m_profile.urls.size())
        return std::string();
    const std::string& kind = m_profile.urls[index];
    const std::string file = FileName(m_profile.id);
    // Taken for Description and Bomb below. It is not recursive, so no caller may hold it already.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (kind == "other")
        return "file:///SimGenTL/" + file + ".xml";
    if (kind == "bomb")
        return "Local:" + file + "_bomb.zip;" + HexText(BOMB_BASE) + ";" + HexText(Bomb().size());
    // Announces the scenario's size in place of the real one. Base 0 accepts decimal and 0x forms,
    // so "size:0x100" ends the URL with ";100".
    if (kind.rfind("size:", 0) == 0)
        return "Local:" + file + ".xml;" + HexText(XML_BASE) + ";" +
               HexText(std::strtoull(kind.c_str() + 5, nullptr, 0));
    return "Local:" + file + (m_profile.zipped ? ".zip;" : ".xml;") + HexText(XML_BASE) + ";" +
           HexText(Description().size());
}

std::string RemoteDevice::Bootstrap()
{
    std::string block(BOOTSTRAP_SIZE, '\0');
    const uint32_t version = 0x00010002;  // GigE Vision 1.2
    // The bootstrap registers are big-endian, unlike the feature blocks: the bytes are 00 01 00
    // 02.
    for (unsigned i = 0; i < 4; ++i)
        block[i] = static_cast<char>((version >> (24 - 8 * i)) & 0xFF);
    // The six address bytes go in highest first, after two zero bytes, so the register reads as
    // one 64-bit big-endian number.
    for (unsigned i = 0; i < 6; ++i)
        block[MAC_REGISTER + 2 + i] = static_cast<char>((m_profile.mac >> (40 - 8 * i)) & 0xFF);
    const std::string url = Url(0);
    // Cut to one byte less than the register, which leaves a terminating zero from the block's
    // fill.
    std::memcpy(&block[URL_REGISTER], url.data(), std::min<size_t>(url.size(), URL_REGISTER_SIZE - 1));
    return block;
}

uint64_t RemoteDevice::PayloadSize() const
{
    const size_t width = m_table.Find("Width");
    const size_t height = m_table.Find("Height");
    const size_t format = m_table.Find("PixelFormat");
    if (width != FeatureTable::NPOS && height != FeatureTable::NPOS && format != FeatureTable::NPOS)
    {
        const FEATURE w = m_table.Snapshot(width);
        const FEATURE h = m_table.Snapshot(height);
        const FEATURE f = m_table.Snapshot(format);
        const unsigned bits = FeatureTable::BitsPerPixel(f.entries[f.entry].value);
        // Multiplies before dividing, so packed formats keep their fractions of a byte: 64 x 48 at
        // 10 bits is 30720 bits, or 3840 bytes. A width or height of zero or less gives 0.
        if (w.intValue > 0 && h.intValue > 0)
            return uint64_t(w.intValue) * uint64_t(h.intValue) * bits / 8;
        return 0;
    }
    const size_t payload = m_table.Find("PayloadSize");
    return payload != FeatureTable::NPOS ? static_cast<uint64_t>(m_table.Snapshot(payload).intValue) : 0;
}

FRAME_SETUP RemoteDevice::FrameSetup() const
{
    FRAME_SETUP setup;
    // A feature the table lacks counts as 0, which leads to the fallback format below.
    auto intValue = [&](const char* name) -> int64_t {
        const size_t index = m_table.Find(name);
        return index != FeatureTable::NPOS ? m_table.Snapshot(index).intValue : 0;
    };
    const int64_t width = intValue("Width");
    const int64_t height = intValue("Height");
    setup.payload = PayloadSize();
    std::string formatName = "Mono8";
    if (const size_t format = m_table.Find("PixelFormat"); format != FeatureTable::NPOS)
    {
        const FEATURE f = m_table.Snapshot(format);
        formatName = f.entries[f.entry].name;
        setup.pixelFormat = f.entries[f.entry].value;
    }
    // An unusable dimension becomes 0 instead of being truncated by the cast, and 0 selects the
    // fallback.
    setup.format.width = width > 0 && width <= 0xFFFFFF ? static_cast<unsigned>(width) : 0;
    setup.format.height = height > 0 && height <= 0xFFFFFF ? static_cast<unsigned>(height) : 0;
    if (!PatternFormatFromPixelFormat(formatName, &setup.format) || setup.format.width == 0 || setup.format.height == 0)
    {
        // A format the generator does not know: bytes of the pattern over the whole payload.
        setup.format = PATTERN_FORMAT{};
        // One row as wide as the payload, limited to what 32 bits can hold. An empty payload gives
        // a frame of no rows.
        setup.format.width = static_cast<unsigned>(std::min<uint64_t>(setup.payload, 0xFFFFFFFFu));
        setup.format.height = setup.payload ? 1 : 0;
    }
    // With no payload size from the table, the generator's own frame size is used.
    if (setup.payload == 0)
        setup.payload = PatternFrameBytes(setup.format);

    // The resulting rate is preferred over the requested one. A value that is zero, negative or
    // not finite is passed over, and if neither serves, the default of FRAME_SETUP stays.
    for (const char* name : {"ResultingFrameRate", "AcquisitionFrameRate"})
        if (const size_t rate = m_table.Find(name); rate != FeatureTable::NPOS)
        {
            const double value = m_table.Snapshot(rate).floatValue;
            if (std::isfinite(value) && value > 0)
            {
                setup.frameRate = value;
                break;
            }
        }
    return setup;
}

void RemoteDevice::FeatureBlock(size_t index, char (&block)[FEATURE_STRIDE])
{
    std::memset(block, 0, sizeof(block));
    // The fields are taken under the table's lock; PayloadSize and the command state take locks of
    // their own afterwards.
    FeatureKind kind = FeatureKind::Integer;
    FeatureAccess access = FeatureAccess::RW;
    bool payloadSize = false;
    // Copies what is needed out of the callback; the kind and access are used again after the
    // table is released.
    m_table.Inspect(index, [&](const FEATURE& feature) {
        kind = feature.kind;
        access = feature.access;
        int64_t value = feature.intValue;
        switch (kind)
        {
        case FeatureKind::Float:
            PutDouble(block, FEATURE_VALUE, feature.floatValue);
            PutDouble(block, FEATURE_MIN, feature.floatMin);
            PutDouble(block, FEATURE_MAX, feature.floatMax);
            PutDouble(block, FEATURE_INC, feature.floatIncrement);
            break;
        // The register holds the entry's value, not its position in the list, and then shares the
        // integer layout.
        case FeatureKind::Enumeration: value = feature.entries[feature.entry].value; [[fallthrough]];
        case FeatureKind::Integer:
        case FeatureKind::Boolean:
            payloadSize = feature.name == "PayloadSize";
            PutLittle(block, FEATURE_VALUE, static_cast<uint64_t>(value));
            PutLittle(block, FEATURE_MIN, static_cast<uint64_t>(feature.intMin));
            PutLittle(block, FEATURE_MAX, static_cast<uint64_t>(feature.intMax));
            PutLittle(block, FEATURE_INC, static_cast<uint64_t>(feature.intIncrement));
            break;
        default: break;
        }
    });
    // Replaces the stored number with the one FrameSetup also uses, so a change of width, height
    // or format shows at once.
    if (payloadSize)
        PutLittle(block, FEATURE_VALUE, PayloadSize());
    if (kind == FeatureKind::Command)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Reads 1 while the command is executing. Entries are added by Write for stuck commands
        // and not removed, so such a command never completes.
        PutLittle(block, FEATURE_VALUE, m_executing.count(index) ? 1 : 0);
    }
    // NI clears both available and implemented, NA clears available alone, and RO sets locked
    // while the feature stays available.
    const bool implemented = access != FeatureAccess::NI;
    PutLittle(block, FEATURE_AVAILABLE, implemented && access != FeatureAccess::NA ? 1 : 0);
    PutLittle(block, FEATURE_IMPLEMENTED, implemented ? 1 : 0);
    PutLittle(block, FEATURE_LOCKED, access == FeatureAccess::RO ? 1 : 0);
}

// The early return spares a table access in the usual case of no failing registers. Failures are
// given by feature name, so the index is translated first.
bool RemoteDevice::RegisterFails(size_t index) const
{
    if (m_profile.failRegisters.empty())
        return false;
    bool fails = false;
    m_table.Inspect(index, [&](const FEATURE& feature) { fails = m_profile.failRegisters.count(feature.name) != 0; });
    return fails;
}

GC_ERROR RemoteDevice::Read(uint64_t address, void* buffer, size_t size)
{
    // An empty read succeeds at any address, mapped or not.
    if (size == 0)
        return GC_ERR_SUCCESS;
    // Must come before m_mutex is taken further down, because Bootstrap locks it through Url.
    if (address < BOOTSTRAP_SIZE)
        return Slice(Bootstrap(), 0, address, buffer, size);
    const size_t count = m_table.Count();
    if (address >= FEATURE_BASE && address < FEATURE_BASE + FEATURE_STRIDE * count)
    {
        // One read stays within one feature's block: a range that runs into the next block is
        // refused by Slice.
        const size_t index = (address - FEATURE_BASE) / FEATURE_STRIDE;
        if (RegisterFails(index))
            return GC_ERR_IO;
        char block[FEATURE_STRIDE];
        FeatureBlock(index, block);
        return Slice(std::string_view(block, sizeof(block)), FeatureAddress(index, 0), address, buffer, size);
    }
    if (address >= STRING_BASE && address < STRING_BASE + STRING_STRIDE * count)
    {
        const size_t index = (address - STRING_BASE) / STRING_STRIDE;
        if (RegisterFails(index))
            return GC_ERR_IO;
        // Starts as zeros, and the copy stops one byte short, so the text is always terminated.
        // Features of other kinds read as an empty string here.
        char block[STRING_STRIDE] = {};
        m_table.Inspect(index, [&](const FEATURE& feature) {
            if (feature.kind == FeatureKind::String)
                std::memcpy(block, feature.text.data(), std::min<size_t>(feature.text.size(), STRING_STRIDE - 1));
        });
        return Slice(std::string_view(block, sizeof(block)), StringAddress(index), address, buffer, size);
    }
    // Held through the copy, since Description and Bomb may build their cached text on this call.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (address >= XML_BASE && address < BOMB_BASE)
        return Slice(Description(), XML_BASE, address, buffer, size);
    // The region exists just for devices that announce it; for others the address is invalid.
    if (address >= BOMB_BASE && std::find(m_profile.urls.begin(), m_profile.urls.end(), "bomb") != m_profile.urls.end())
        return Slice(Bomb(), BOMB_BASE, address, buffer, size);
    return GC_ERR_INVALID_ADDRESS;
}

GC_ERROR RemoteDevice::Write(uint64_t address, const void* buffer, size_t size, std::string* note)
{
    const size_t count = m_table.Count();
    // Strings are readable but not writable, hence access denied there and an invalid address
    // elsewhere.
    if (address < FEATURE_BASE || address >= FEATURE_BASE + FEATURE_STRIDE * count)
        return address >= STRING_BASE && address < STRING_BASE + STRING_STRIDE * count ? GC_ERR_ACCESS_DENIED
                                                                                       : GC_ERR_INVALID_ADDRESS;
    const size_t index = (address - FEATURE_BASE) / FEATURE_STRIDE;
    if (RegisterFails(index))
        return GC_ERR_IO;
    // A copy, so the name, entries and access rights can be used below without the table's lock.
    const FEATURE feature = m_table.Snapshot(index);
    // Only a whole eight-byte write to the value register passes, which is also what GetLittle
    // relies on.
    if (address != FeatureAddress(index, FEATURE_VALUE) || size != 8)
        return GC_ERR_ACCESS_DENIED;

    const uint64_t raw = GetLittle(buffer);
    const int64_t value = static_cast<int64_t>(raw);
    bool accepted = false;
    switch (feature.kind)
    {
    case FeatureKind::Integer:
    case FeatureKind::Enumeration:
        // The table checks the value. The note is set either way, so the call log shows refused
        // writes too.
        accepted = m_table.SetInt(feature.name, value);
        *note = feature.name + "=" + std::to_string(value);
        // Puts the entry's name in place of the number when one matches, for example
        // "PixelFormat=Mono8". An unknown value keeps its number.
        if (feature.kind == FeatureKind::Enumeration)
            for (const FEATURE_ENTRY& entry : feature.entries)
                if (entry.value == value)
                    *note = feature.name + "=" + entry.name;
        break;
    case FeatureKind::Boolean:
        accepted = m_table.SetBool(feature.name, value != 0);
        *note = feature.name + "=" + (value != 0 ? "1" : "0");
        break;
    case FeatureKind::Float:
    {
        double number = 0;
        std::memcpy(&number, &raw, sizeof(number));
        accepted = m_table.SetFloat(feature.name, number);
        char text[64];
        // Seventeen significant digits identify a double exactly.
        std::snprintf(text, sizeof(text), "%.17g", number);
        *note = feature.name + "=" + text;
        break;
    }
    case FeatureKind::Command:
        *note = feature.name + " executed";
        // Writing anything but 1 is refused without running the command.
        accepted = value == 1 && m_table.Execute(feature.name);
        if (accepted && m_profile.stuckCommands.count(feature.name))
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_executing.insert(index);
        }
        break;
    default: *note = feature.name; return GC_ERR_ACCESS_DENIED;
    }
    if (accepted)
        return GC_ERR_SUCCESS;
    *note += " refused";
    // Judged by the copy taken before the write: a feature that could have been written got a bad
    // value, and otherwise the access itself is denied.
    return feature.Writable() && !feature.refused ? GC_ERR_INVALID_VALUE : GC_ERR_ACCESS_DENIED;
}

}  // namespace simgentl
