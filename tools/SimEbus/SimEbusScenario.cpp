/*
 * Turns scenario text into system faults, interfaces and devices, and keeps the counters that
 * decide whether a named call fails. Load reads the file and hands its text and folder to Parse,
 * which strips comments and passes the lines one at a time to a Parser that fills a temporary
 * scenario. Order matters: a device line can only name an interface declared above it. The first
 * bad line stops the parse with a numbered message, and the target scenario changes only when the
 * whole text was accepted.
 */
#include "SimEbusScenario.h"

#include <fstream>
#include <functional>
#include <sstream>

#include "FeatureTable.h"

namespace simebus
{

// Used for a device without a "features" key. The values agree with each other: Width 64 times
// Height 48 at one byte per Mono8 pixel gives the PayloadSize of 3072, so change them together.
const char* const SIMEBUS_DEFAULT_FEATURES = R"(category Root
category DeviceControl display="Device Control"
string DeviceVendorName category=DeviceControl access=RO value="SimVendor"
string DeviceModelName category=DeviceControl access=RO value="SimCam"
string DeviceSerialNumber category=DeviceControl access=RO value="0000"
category ImageFormatControl display="Image Format Control"
int Width category=ImageFormatControl value=64 min=16 max=4096 inc=16
int Height category=ImageFormatControl value=48 min=2 max=4096 inc=2
enum PixelFormat category=ImageFormatControl entries="Mono8=0x01080001,Mono10=0x01100003,Mono12=0x01100005,Mono14=0x01100025,Mono10Packed=0x010C0004,Mono12Packed=0x010C0006" value=Mono8
int PayloadSize category=ImageFormatControl access=RO value=3072
category AcquisitionControl display="Acquisition Control"
float AcquisitionFrameRate category=AcquisitionControl value=100 min=1 max=1000
float ExposureTime category=AcquisitionControl value=1000 min=10 max=100000
command AcquisitionStart category=AcquisitionControl
command AcquisitionStop category=AcquisitionControl
coupling bandwidth=0
)";

// Asking consumes a fault: with a count of 2 the first two queries return true and later ones
// false. The spent entry stays in the map at 0, which is why 0 is tested as well as absence.
bool FAULT_LIST::Fails(const std::string& call)
{
    auto found = remaining.find(call);
    if (found == remaining.end() || found->second == 0)
        return false;
    // UINT64_MAX means "fails until removed", so it is never counted down.
    if (found->second != UINT64_MAX)
        --found->second;
    return true;
}

// Switching on replaces a count still running rather than adding to it; switching off ignores the
// count and forgets the call.
void FAULT_LIST::Set(const std::string& call, bool on, uint64_t count)
{
    if (on)
        remaining[call] = count;
    else
        remaining.erase(call);
}

// An item is a call name with an optional count: "Open*2" fails twice, "Open" without limit. Items
// before a malformed one have already been applied when this returns false.
bool FAULT_LIST::Apply(const std::string& list, bool on)
{
    for (const std::string& item : SplitTableList(list))
    {
        const size_t star = item.find('*');
        uint64_t count = UINT64_MAX;
        // A star at position 0 leaves no call name and is refused. The count is checked even when
        // switching off, although Set then ignores it.
        if (star == 0 || (star != std::string::npos && !ParseTableCount(item.substr(star + 1), &count)))
            return false;
        Set(item.substr(0, star), on, count);
    }
    return true;
}

namespace
{

// Parses one line at a time into the scenario it was given. Its methods return false once a
// message is stored in m_error, so callers just pass the false on.
class Parser
{
public:
    Parser(SCENARIO* scenario, const std::string& directory, std::string* error)
        : m_scenario(scenario), m_directory(directory), m_error(error)
    {}

    // The first token selects the kind of item. Blank lines, and those holding only a comment,
    // yield no tokens and are accepted.
    bool Line(unsigned number, const std::string& line)
    {
        m_line = number;
        std::vector<std::string> tokens;
        if (!TokenizeTableLine(line, &tokens))
            return Fail("unterminated quote");
        if (tokens.empty())
            return true;
        const std::string& kind = tokens[0];
        // "system" has no ID, so its keys start at token 1; it must be handled before the ID check
        // below, which would reject it.
        if (kind == "system")
            return Keys(tokens, 1, [&](const std::string& key, const std::string& value) {
                // BadValue returns false, so the right side of the || both records the message and
                // fails the line.
                return key == "fail" ? m_scenario->systemFaults.Apply(value, true) || BadValue(key, value)
                                     : Unknown(key);
            });
        // An '=' in the second token means the ID was left out and a key follows directly.
        if (tokens.size() < 2 || tokens[1].find('=') != std::string::npos)
            return Fail("'" + kind + "' needs an ID");
        if (kind == "interface")
            return Interface(tokens);
        if (kind == "device")
            return Device(tokens);
        return Fail("unknown item '" + kind + "'");
    }

private:
    using KeyHandler = std::function<bool(const std::string& key, const std::string& value)>;

    // Splits at the first '=', so a value may contain more of them: "a=b=c" gives key "a" and
    // value "b=c". An empty value reaches the handler, an empty key does not. Keys are handled in
    // line order, so a repeated plain key keeps its last value.
    bool Keys(const std::vector<std::string>& tokens, size_t first, const KeyHandler& handler)
    {
        for (size_t i = first; i < tokens.size(); ++i)
        {
            const size_t equals = tokens[i].find('=');
            if (equals == std::string::npos || equals == 0)
                return Fail("expected key=value, got '" + tokens[i] + "'");
            if (!handler(tokens[i].substr(0, equals), tokens[i].substr(equals + 1)))
                return false;
        }
        return true;
    }

    bool Interface(const std::vector<std::string>& tokens)
    {
        SCENARIO_INTERFACE item;
        item.id = tokens[1];
        if (!Keys(tokens, 2, [&](const std::string& key, const std::string& value) {
                if (key == "ip")
                    item.ip = value;
                else if (key != "type")
                    return Unknown(key);
                else if (value == "network")
                    item.kind = InterfaceKind::Network;
                else if (value == "usb")
                    item.kind = InterfaceKind::Usb;
                else if (value == "other")
                    item.kind = InterfaceKind::Other;
                else
                    return BadValue(key, value);
                return true;
            }))
            return false;
        m_scenario->interfaces.push_back(item);
        return true;
    }

    // Works in two stages: read the keys in whatever order they come, then fill in defaults that
    // depend on the interface, on other keys or on the device's position. The device is added only
    // after all checks pass.
    bool Device(const std::vector<std::string>& tokens)
    {
        SCENARIO_DEVICE item;
        item.id = tokens[1];
        // The ID serves as serial number unless a "serial" key overwrites it.
        item.serial = item.id;
        std::string kind, featuresPath, hwTimestamps;
        // Keys stored as plain text. "kind", "features" and "hwtimestamps" go to locals because
        // they are resolved only after the whole line is read.
        const std::map<std::string, std::string*> texts = {{"interface", &item.interfaceId},
                                                           {"vendor", &item.vendor},
                                                           {"manufacturer", &item.manufacturer},
                                                           {"model", &item.model},
                                                           {"serial", &item.serial},
                                                           {"mac", &item.mac},
                                                           {"ip", &item.ip},
                                                           {"kind", &kind},
                                                           {"features", &featuresPath},
                                                           {"hwtimestamps", &hwTimestamps}};
        uint64_t number = 0;
        if (!Keys(tokens, 2, [&](const std::string& key, const std::string& value) {
                // A numeric key whose value does not parse or exceeds 32 bits fails its own
                // condition and falls through to the BadValue branch near the end; a key not
                // listed there is unknown. A new checked key therefore has to be added in both
                // places. "stuck" and "fail" may be repeated and accumulate.
                if (auto text = texts.find(key); text != texts.end())
                    *text->second = value;
                else if (key == "queuemax" && ParseTableCount(value, &number) && number <= 0xFFFFFFFFu)
                    item.queueMax = static_cast<uint32_t>(number);
                else if (key == "payload" && ParseTableCount(value, &number) && number <= 0xFFFFFFFFu)
                    item.payload = number;
                else if (key == "imageerror" && ParseTableCount(value, &item.imageErrorEvery))
                    return true;
                else if (key == "drop" && ParseTableCount(value, &item.dropEvery))
                    return true;
                else if (key == "frames" && ParseTableCount(value, &item.frameCount))
                    return true;
                else if (key == "stuck")
                    for (const std::string& name : SplitTableList(value))
                        item.stuckCommands.insert(name);
                else if (key == "fail" && item.faults.Apply(value, true))
                    return true;
                else if (key == "queuemax" || key == "payload" || key == "imageerror" || key == "drop" ||
                         key == "frames" || key == "fail")
                    return BadValue(key, value);
                else
                    return Unknown(key);
                return true;
            }))
            return false;

        // Points into the interfaces vector, which must not grow while it is in use. Without a
        // break, the last interface with a matching ID wins.
        const SCENARIO_INTERFACE* owner = nullptr;
        for (const SCENARIO_INTERFACE& known : m_scenario->interfaces)
            if (known.id == item.interfaceId)
                owner = &known;
        if (!owner)
            return Fail("device '" + item.id + "' names no known interface");
        // Without a "kind" key the interface decides: a device on a Network interface becomes gev,
        // on other kinds it does not.
        if (kind.empty())
            item.gev = owner->kind == InterfaceKind::Network;
        else if (kind == "gev" || kind == "usb")
            item.gev = kind == "gev";
        else
            return BadValue("kind", kind);
        // The default depends on item.gev, so this must come after the kind is settled: on for
        // non-gev devices, off for gev ones.
        if (hwTimestamps.empty())
            item.hwTimestamps = !item.gev;
        else if (hwTimestamps == "0" || hwTimestamps == "1")
            item.hwTimestamps = hwTimestamps == "1";
        else
            return BadValue("hwtimestamps", hwTimestamps);

        // One-based position of this device, used to make up distinct addresses. The first device
        // gets a MAC ending in 01 and an IP ending in 101. Masking keeps the number within one
        // octet, so the generated values repeat after 256 devices.
        const unsigned n = static_cast<unsigned>(m_scenario->devices.size() + 1);
        char text[32];
        if (item.mac.empty())
        {
            std::snprintf(text, sizeof(text), "02:00:00:00:00:%02x", n & 0xFF);
            item.mac = text;
        }
        if (item.ip.empty())
        {
            std::snprintf(text, sizeof(text), "10.0.0.%u", (n + 100) & 0xFF);
            item.ip = text;
        }
        item.featuresText = SIMEBUS_DEFAULT_FEATURES;
        if (!featuresPath.empty())
        {
            // Relative paths are resolved against the scenario's own folder, not the working
            // directory.
            const std::string path = featuresPath[0] == '/' ? featuresPath : m_directory + "/" + featuresPath;
            if (!ReadTableFile(path, &item.featuresText))
                return Fail("cannot read the feature table '" + path + "'");
        }
        // Parsed only to report table errors with the scenario line; the table is discarded and
        // the device keeps the text.
        FeatureTable check;
        std::string tableError;
        if (!check.Parse(item.featuresText, &tableError))
            return Fail("feature table of device '" + item.id + "': " + tableError);
        m_scenario->devices.push_back(std::move(item));
        return true;
    }

    bool Fail(const std::string& message)
    {
        *m_error = "line " + std::to_string(m_line) + ": " + message;
        return false;
    }
    bool Unknown(const std::string& key) { return Fail("unknown key '" + key + "'"); }
    bool BadValue(const std::string& key, const std::string& value)
    {
        return Fail("bad value '" + value + "' for '" + key + "'");
    }

    SCENARIO* m_scenario;
    std::string m_directory;
    // Written without a null check, so it must point to a string that outlives the parser.
    std::string* m_error;
    unsigned m_line = 0;
};

}  // namespace

// On failure this scenario keeps its former content; on success it is replaced entirely, not
// merged. `error` may be null.
bool SCENARIO::Parse(const std::string& text, const std::string& directory, std::string* error)
{
    SCENARIO parsed;
    // The parser always needs somewhere to write, so it gets this local string and the caller's
    // pointer is checked only on failure.
    std::string message;
    Parser parser(&parsed, directory, &message);
    std::stringstream lines(text);
    std::string line;
    unsigned number = 0;
    while (std::getline(lines, line))
    {
        // Counted before anything is skipped, so messages match the line numbers an editor shows.
        ++number;
        // Cuts before tokenizing, so a '#' ends the line even inside quotes.
        if (const size_t hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        if (!parser.Line(number, line))
        {
            if (error)
                *error = message;
            return false;
        }
    }
    *this = std::move(parsed);
    return true;
}

bool SCENARIO::Load(const std::string& path, std::string* error)
{
    std::string text;
    if (!ReadTableFile(path, &text))
    {
        if (error)
            *error = "cannot read the scenario file '" + path + "'";
        return false;
    }
    const size_t slash = path.rfind('/');
    // "dir/s.txt" gives "dir" and a bare file name gives ".". For "/s.txt" the folder is empty,
    // which still works because Device puts a '/' between folder and file name.
    return Parse(text, slash == std::string::npos ? "." : path.substr(0, slash), error);
}

}  // namespace simebus
