/*
 * Turns scenario text into the producer, interface and device settings, and counts calls for the
 * faults set there. Load reads a file and calls Parse, which cuts each line into tokens and gives
 * it to the LineParser function for its first word; these walk the key=value tokens through
 * ForEachKey. An interface must be defined above the devices that name it. Failures come back as
 * false with a message in one shared string, to which Parse adds the line and Load the path.
 * Nothing replaces the current scenario until the whole text is accepted.
 */
#include "Scenario.h"

#include <fstream>
#include <sstream>

#include "FeatureTable.h"

// Used for a device without a `features` key. The PayloadSize of 3072 agrees with the other
// defaults: 64 x 48 pixels at one byte each.
const char* const SIMGENTL_DEFAULT_FEATURES = R"(category Root
category ImageFormatControl display="Image Format Control"
int Width category=ImageFormatControl value=64 min=16 max=4096 inc=16
int Height category=ImageFormatControl value=48 min=2 max=4096 inc=2
enum PixelFormat category=ImageFormatControl entries="Mono8=0x01080001,Mono10=0x01100003,Mono12=0x01100005,Mono10p=0x010A0046,Mono12p=0x010C0047,Mono10Packed=0x010C0004,Mono12Packed=0x010C0006" value=Mono8
int PayloadSize category=ImageFormatControl access=RO value=3072
category AcquisitionControl display="Acquisition Control"
float AcquisitionFrameRate category=AcquisitionControl value=100 min=1 max=1000
float ExposureTime category=AcquisitionControl value=1000 min=10 max=100000
command AcquisitionStart category=AcquisitionControl
command AcquisitionStop category=AcquisitionControl
coupling bandwidth=0
)";

namespace
{

// Takes six two-digit hexadecimal parts and packs them with the first one highest:
// "00:11:22:33:44:55" gives 0x001122334455. `mac` is untouched on failure.
bool ParseMac(const std::string& text, uint64_t* mac)
{
    uint64_t value = 0;
    std::vector<std::string> bytes;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ':'))
        bytes.push_back(item);
    if (bytes.size() != 6)
        return false;
    for (const std::string& byte : bytes)
    {
        uint64_t part = 0;
        // The prefix makes the number parser read the part as hexadecimal. The length is checked
        // first, so "1" or "001" is refused.
        if (byte.size() != 2 || !ParseTableCount("0x" + byte, &part))
            return false;
        value = (value << 8) | part;
    }
    *mac = value;
    return true;
}

// "<call>[=<code>][*<count>][@<after>],..."
bool ParseFaults(const std::string& text, SCENARIO_FAULTS* faults, std::string* error)
{
    // "DevOpen=-5*2@3" means that DevOpen succeeds three times, then fails twice with code -5,
    // then succeeds again.
    for (const std::string& item : SplitTableList(text))
    {
        SCENARIO_FAULT fault;
        // Without a marker this is npos, and the whole item is the name.
        const size_t nameEnd = item.find_first_of("=*@");
        const std::string name = item.substr(0, nameEnd);
        std::string rest = nameEnd == std::string::npos ? "" : item.substr(nameEnd);
        bool ok = !name.empty();
        // Each pass takes one marker and its value off the front, so the parts may come in any
        // order, and the loop ends because `rest` gets shorter each time.
        while (ok && !rest.empty())
        {
            const char marker = rest[0];
            const size_t end = rest.find_first_of("=*@", 1);
            const std::string value = rest.substr(1, end == std::string::npos ? std::string::npos : end - 1);
            rest = end == std::string::npos ? "" : rest.substr(end);
            int64_t code = 0;
            if (marker == '=')
            {
                ok = ParseTableInteger(value, &code);
                fault.code = static_cast<GC_ERROR>(code);
            }
            else
                ok = ParseTableCount(value, marker == '*' ? &fault.count : &fault.after);
        }
        if (!ok)
        {
            *error = "bad fault '" + item + "'";
            return false;
        }
        // A later fault for the same call replaces the earlier one. Items before a bad one are
        // already stored, which does no harm because a failed parse is dropped as a whole.
        faults->calls[name] = fault;
    }
    return true;
}

// Leaves `source` unchanged when the name is unknown.
bool ParseTimestampSource(const std::string& text, TimestampSource* source)
{
    static const std::pair<const char*, TimestampSource> kNames[] = {{"none", TimestampSource::None},
                                                                     {"interface", TimestampSource::Interface},
                                                                     {"device", TimestampSource::Device},
                                                                     {"both", TimestampSource::Both}};
    for (const auto& [name, value] : kNames)
        if (text == name)
        {
            *source = value;
            return true;
        }
    return false;
}

// Writes into the scenario being built and into the caller's error text, both of which must
// outlive it. The item functions return false after setting the message, so Parse can stop at the
// first one.
class LineParser
{
public:
    LineParser(SCENARIO& scenario, std::string* error) : m_scenario(scenario), m_error(error) {}

    // Keys start at token 1, as this item has no ID. A second producer line adds to the first, and
    // a repeated key takes the later value.
    bool Producer(const std::vector<std::string>& tokens)
    {
        SCENARIO_PRODUCER& producer = m_scenario.producer;
        return ForEachKey(tokens, 1, [&](const std::string& key, const std::string& value) {
            if (key == "vendor")
                producer.vendor = value;
            else if (key == "model")
                producer.model = value;
            else if (key == "tltype")
                producer.tlType = value;
            else if (key == "calllog")
                producer.callLog = Relative(value);
            else if (key == "sloppystrings")
                producer.sloppyStrings = value == "1";
            else if (key == "fail")
                return ParseFaults(value, &producer.faults, m_error);
            else
                return Unknown(key);
            return true;
        });
    }

    bool Interface(const std::vector<std::string>& tokens)
    {
        SCENARIO_INTERFACE item;
        if (!ItemId(tokens, "interface <ID> key=value ...", &item.id))
            return false;
        // Set before the keys are read, so a `display` key can replace it.
        item.displayName = "SimGenTL interface " + item.id;
        const bool ok = ForEachKey(tokens, 2, [&](const std::string& key, const std::string& value) {
            if (key == "tltype")
                item.tlType = value;
            else if (key == "display")
                item.displayName = value;
            else if (key == "fail")
                return ParseFaults(value, &item.faults, m_error);
            else
                return Unknown(key);
            return true;
        });
        if (!ok)
            return false;
        // Names must be unique because devices refer to their interface by ID.
        for (const SCENARIO_INTERFACE& known : m_scenario.interfaces)
            if (known.id == item.id)
                return Fail("duplicate interface '" + item.id + "'");
        m_scenario.interfaces.push_back(std::move(item));
        return true;
    }

    // Reads the keys into a local item first and settles what depends on several of them
    // afterwards, so the order of keys on the line does not matter there. The item joins the
    // scenario as the last step.
    bool Device(const std::vector<std::string>& tokens)
    {
        SCENARIO_DEVICE item;
        if (!ItemId(tokens, "device <ID> interface=<ID> key=value ...", &item.id))
            return false;
        item.serial = item.id;
        // Remembers an explicit `access` key, since its value alone cannot tell a chosen status
        // from the default.
        bool accessGiven = false;
        std::string featuresPath;
        const bool ok = ForEachKey(tokens, 2, [&](const std::string& key, const std::string& value) {
            uint64_t number = 0;
            if (key == "interface")
                item.interfaceId = value;
            else if (key == "vendor")
                item.vendor = value;
            else if (key == "model")
                item.model = value;
            else if (key == "serial")
                item.serial = value;
            else if (key == "tltype")
                item.tlType = value;
            else if (key == "access")
            {
                if (!ParseTableCount(value, &number) || number > DEVICE_ACCESS_STATUS_OPEN_READONLY)
                    return BadValue(key, value);
                item.access = static_cast<int32_t>(number);
                accessGiven = true;
            }
            else if (key == "busy")
                item.busy = value == "1";
            else if (key == "notready")
            {
                // Expressed as an ordinary fault on the call name "id": notready=3 makes the first
                // three such calls report GC_ERR_NOT_AVAILABLE. "always" keeps the default count
                // of SCENARIO_FAULT.
                SCENARIO_FAULT fault;
                fault.code = GC_ERR_NOT_AVAILABLE;
                if (value != "always" && !ParseTableCount(value, &fault.count))
                    return BadValue(key, value);
                item.faults.calls["id"] = fault;
            }
            else if (key == "listedafter")
            {
                if (!ParseTableCount(value, &number))
                    return BadValue(key, value);
                item.listedAfter = static_cast<unsigned>(number);
            }
            else if (key == "mac")
            {
                if (!ParseMac(value, &item.mac))
                    return BadValue(key, value);
            }
            else if (key == "features")
                featuresPath = Relative(value);
            else if (key == "xml")
            {
                if (value != "plain" && value != "zip")
                    return BadValue(key, value);
                item.zipped = value == "zip";
            }
            else if (key == "xmlfile")
            {
                // An empty file is refused, because RemoteDevice takes an empty text to mean that
                // it should generate the description.
                if (!ReadTableFile(Relative(value), &item.descriptionText) || item.descriptionText.empty())
                    return Fail("cannot read the description '" + Relative(value) + "'");
            }
            else if (key == "urls")
            {
                // Replaces the whole list, in the given order, which is the order of the URL
                // indices.
                item.urls = SplitTableList(value);
                // The search at position 0 tests for the prefix. The number is parsed here just to
                // check it; the text is kept, and RemoteDevice::Url converts it again.
                for (const std::string& url : item.urls)
                    if (url != "xml" && url != "other" && url != "bomb" &&
                        !(url.rfind("size:", 0) == 0 && ParseTableCount(url.substr(5), &number)))
                        return BadValue(key, value);
            }
            else if (key == "timestamp")
            {
                if (!ParseTimestampSource(value, &item.timestampSource))
                    return BadValue(key, value);
            }
            else if (key == "tsfrequency")
            {
                if (!ParseTableCount(value, &item.timestampFrequency) || item.timestampFrequency == 0)
                    return BadValue(key, value);
            }
            else if (key == "nstimestamps")
                item.nsTimestamps = value == "1";
            else if (key == "announcemin")
            {
                if (!ParseTableCount(value, &item.announceMin))
                    return BadValue(key, value);
            }
            else if (key == "alignment")
            {
                // A power of two shares no bit with the number below it: 16 & 15 is 0, while 24 &
                // 23 is 16 and is refused. Zero passes too.
                if (!ParseTableCount(value, &item.alignment) || (item.alignment & (item.alignment - 1)) != 0)
                    return BadValue(key, value);
            }
            else if (key == "baseoffset")
            {
                if (!ParseTableCount(value, &item.baseOffset) || item.baseOffset > 4096)
                    return BadValue(key, value);
            }
            else if (key == "payload")
            {
                // The two words are tried before the number; a number selects the fixed size and
                // is stored by the same call that checks it.
                if (value == "reported")
                    item.payload = PayloadReport::Feature;
                else if (value == "none")
                    item.payload = PayloadReport::None;
                else if (ParseTableCount(value, &item.fixedPayload))
                    item.payload = PayloadReport::Fixed;
                else
                    return BadValue(key, value);
            }
            else if (key == "eventsize")
            {
                // Bounded by the full structure, so an event can be reported shorter than it but
                // not longer.
                if (!ParseTableCount(value, &number) || number > sizeof(EVENT_NEW_BUFFER_DATA))
                    return BadValue(key, value);
                item.eventSize = static_cast<unsigned>(number);
            }
            else if (key == "fill")
                item.fill = value != "0";
            else if (key == "framestep")
            {
                if (!ParseTableCount(value, &item.frameStep) || item.frameStep == 0)
                    return BadValue(key, value);
            }
            else if (key == "garbage")
            {
                // Names are collected in a set, so repeats have no effect.
                for (const std::string& name : SplitTableList(value))
                {
                    if (name != "filled" && name != "user" && name != "timestamp")
                        return BadValue(key, value);
                    item.garbage.insert(name);
                }
            }
            else if (key == "stuck")
                for (const std::string& name : SplitTableList(value))
                    item.stuckCommands.insert(name);
            else if (key == "failregisters")
                for (const std::string& name : SplitTableList(value))
                    item.failRegisters.insert(name);
            else if (key == "fail")
                return ParseFaults(value, &item.faults, m_error);
            else
                return Unknown(key);
            return true;
        });
        if (!ok)
            return false;

        // Looks among the interfaces read so far, so a device line above its interface line is an
        // error.
        const SCENARIO_INTERFACE* owner = nullptr;
        for (const SCENARIO_INTERFACE& known : m_scenario.interfaces)
            if (known.id == item.interfaceId)
                owner = &known;
        if (!owner)
            return Fail("device '" + item.id + "' names an unknown interface '" + item.interfaceId + "'");
        for (const SCENARIO_DEVICE& known : m_scenario.devices)
            if (known.id == item.id)
                return Fail("duplicate device '" + item.id + "'");
        // Inherited from the interface unless the device gives its own.
        if (item.tlType.empty())
            item.tlType = owner->tlType;
        // A busy device also reports the busy status, unless the scenario states a status of its
        // own.
        if (item.busy && !accessGiven)
            item.access = DEVICE_ACCESS_STATUS_BUSY;
        if (featuresPath.empty())
            item.featuresText = SIMGENTL_DEFAULT_FEATURES;
        else
        {
            if (!ReadTableFile(featuresPath, &item.featuresText))
                return Fail("cannot read the feature table '" + featuresPath + "'");
        }
        // A trial parse whose result is thrown away. It reports a bad table with its line while
        // loading, and it lets the RemoteDevice constructor parse the same text without checking
        // for errors.
        FeatureTable check;
        std::string tableError;
        if (!check.Parse(item.featuresText, &tableError))
            return Fail("feature table of device '" + item.id + "': " + tableError);
        m_scenario.devices.push_back(std::move(item));
        return true;
    }

private:
    // The ID that follows the item's kind.
    bool ItemId(const std::vector<std::string>& tokens, const char* usage, std::string* id)
    {
        // An equals sign in the second token means the ID was left out, as in "device
        // interface=A".
        if (tokens.size() < 2 || tokens[1].find('=') != std::string::npos)
            return Fail(std::string("expected '") + usage + "'");
        *id = tokens[1];
        return true;
    }

    // Calls `apply` with each key and value from token `first` onward and stops at the first
    // false. The callback must have set the error message by then.
    template <typename Apply>
    bool ForEachKey(const std::vector<std::string>& tokens, size_t first, Apply apply)
    {
        for (size_t i = first; i < tokens.size(); ++i)
        {
            // Splits at the first equals sign, so a value may contain more of them:
            // "fail=DevOpen=-5" gives the key "fail" and the value "DevOpen=-5". An empty value is
            // allowed, an empty key is not.
            const size_t equals = tokens[i].find('=');
            if (equals == std::string::npos || equals == 0)
                return Fail("expected key=value, got '" + tokens[i] + "'");
            if (!apply(tokens[i].substr(0, equals), tokens[i].substr(equals + 1)))
                return false;
        }
        return true;
    }

    // Paths are taken relative to the scenario's directory, not the working directory. An empty
    // path stays empty, so it is not turned into the directory itself.
    std::string Relative(const std::string& path) const
    {
        return path.empty() || path[0] == '/' || m_scenario.directory.empty() ? path
                                                                              : m_scenario.directory + "/" + path;
    }

    // Returns false so that callers can report and leave in one statement.
    bool Fail(const std::string& message)
    {
        *m_error = message;
        return false;
    }
    bool Unknown(const std::string& key) { return Fail("unknown key '" + key + "'"); }
    bool BadValue(const std::string& key, const std::string& value)
    {
        return Fail("bad value '" + value + "' for '" + key + "'");
    }

    SCENARIO& m_scenario;
    std::string* m_error;
};

}  // namespace

// Decides whether this call fails and counts it. The counter is changed without a lock here, so
// callers on several threads must serialise, as Producer::Fails does. `code` is written only when
// the result is true.
bool SCENARIO_FAULTS::Fails(const std::string& call, GC_ERROR* code)
{
    auto found = calls.find(call);
    if (found == calls.end())
        return false;
    SCENARIO_FAULT& fault = found->second;
    // Counted from 0 and also when the call succeeds, since `after` refers to all calls of that
    // name.
    const uint64_t number = fault.calls++;
    // With after = 3 and count = 2, calls 0 to 2 pass, 3 and 4 fail, and from 5 on they pass
    // again. The first test keeps the subtraction from wrapping, and subtracting avoids the
    // overflow that after + count could have with a very large count.
    if (number < fault.after || number - fault.after >= fault.count)
        return false;
    *code = fault.code;
    return true;
}

bool SCENARIO::Parse(const std::string& text, const std::string& baseDirectory, std::string* error)
{
    // Built apart from *this, so an error on any line leaves the existing scenario whole.
    SCENARIO parsed;
    parsed.directory = baseDirectory;
    LineParser parser(parsed, error);
    std::stringstream lines(text);
    std::string line;
    for (unsigned number = 1; std::getline(lines, line); ++number)
    {
        // Comments are cut before the quotes are looked at, so a quoted value cannot contain '#'.
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        std::vector<std::string> tokens;
        bool ok = TokenizeTableLine(line, &tokens);
        if (!ok)
            *error = "unterminated quote";
        else if (tokens.empty())
            continue;
        else if (tokens[0] == "producer")
            ok = parser.Producer(tokens);
        else if (tokens[0] == "interface")
            ok = parser.Interface(tokens);
        else if (tokens[0] == "device")
            ok = parser.Device(tokens);
        else
        {
            ok = false;
            *error = "unknown item '" + tokens[0] + "'";
        }
        // Blank and comment lines are counted too, so the number matches what an editor shows.
        if (!ok)
        {
            *error = "line " + std::to_string(number) + ": " + *error;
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
        *error = "cannot read '" + path + "'";
        return false;
    }
    const size_t slash = path.rfind('/');
    // "a.txt" gives ".", "/x/a.txt" gives "/x", and "/a.txt" gives "/", where cutting at the slash
    // would leave nothing.
    const std::string base = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    if (!Parse(text, base, error))
    {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}
