// local.cfg / localN.cfg: this node's settings and its capture-hardware sections.
#include <algorithm>
#include <bitset>
#include <iterator>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "ConfigLibInternal.h"
#include "ConfigLineReader.h"
#include "ConfigLineScanner.h"
#include "LogLib/Log.h"

using namespace ConfigLib;

// The one record that ConfigLib_Load_Local fills in place. Each load starts by emptying it, so
// pointers to its hardware entries must not be kept across a load. The save functions do not read
// it; they write the record or texts their caller passes.
CONFIGURATION__LOCAL g_LocalConfig;

CONFIGURATION__LOCAL* ConfigFile_GetStructPtr_Local()
{
    return &g_LocalConfig;
}

namespace
{

// A valid file has at most one entry and one camera record per device ID of the node; bounding
// them keeps a damaged or hostile file from exhausting memory (the validation still reports it).
constexpr size_t MAX_ENTRIES_PER_TYPE = CONFIG_MAX_DEVICES;
// One more than the longest range, so that an entry with too many camera lines still ends with a
// count that cannot match: 65 records never equal a range of at most 64 IDs.
constexpr size_t MAX_CAMERAS_PER_ENTRY = CONFIG_MAX_DEVICES + 1;

constexpr uint32_t MAX_SYNC_MODE = 4;

// Instance index 0 gives "local.cfg" and instance number 2 gives "local2.cfg". Loading and saving
// both build the name here, so they agree on the file.
std::string LocalFileName()
{
    return "local" + InstanceSuffix() + ".cfg";
}

// Reads one line after another into the local image.
class LocalParser
{
public:
    // Both records are held by reference and must outlive the parser. The global one is only read,
    // for the node count and the device ranges.
    LocalParser(const CONFIGURATION__GLOBAL& global, CONFIGURATION__LOCAL& local) : m_global(global), m_local(local) {}

    // False when the line makes the whole load fail.
    bool ApplyLine(const char* line);
    unsigned Result() const { return m_result; }
    // Taking the minimum means that the result can only fall: RESULT_VALID (2) becomes
    // RESULT_WARNING (1), and later calls leave it there. A fatal line is not recorded here;
    // ApplyLine reports it by returning false.
    void Warn() { m_result = std::min(m_result, RESULT_WARNING); }

private:
    // What a step says about a line. No lets the next step try it. Yes ends the line, even when
    // its value was refused with a warning. Fatal makes ApplyLine return false, which ends the
    // load as RESULT_FAILED.
    enum class Taken
    {
        No,
        Yes,
        Fatal,
    };

    Taken ApplyNodeKey(const char* line);
    // The steps of ApplyNodeKey, one a key or a family of keys; Taken::No when the line is not theirs.
    Taken ApplyNodeId(const char* line);
    Taken ApplyAddress(const char* line);
    Taken ApplyMemoryAndOptions(const char* line);
    Taken ApplyRecordingStorage(const char* line);
    Taken ApplyDeviceTypeKey(const char* line);
    void ApplySectionHeader(const char* line);
    void ApplySectionKey(const char* line);
    bool ApplyCameraModel(CONFIGURATION__CAPTURE_HARDWARE__CAMERA& entry, const char* line);
    bool ApplyCameraSetting(CONFIGURATION__CAPTURE_HARDWARE__CAMERA& entry, const char* line);
    void AddCamera(CONFIGURATION__CAPTURE_HARDWARE__CAMERA& entry, const std::string& model, const std::string& plugin,
                   uint32_t id, uint64_t mac);

    const CONFIGURATION__GLOBAL& m_global;
    CONFIGURATION__LOCAL& m_local;
    // Points to an entry held by m_local.CaptureHardware and is null while no section is open.
    // Address, memory, options and accepted storage lines close the section; NodeID, plugin names
    // and offline lists leave it open.
    CONFIGURATION__CAPTURE_HARDWARE* m_section = nullptr;  // the open section's entry
    unsigned m_result = RESULT_VALID;
};

// Calls mark for each valid number of a comma-separated list: "3,0,7" marks 3 and 7 and warns
// about 0. The scan ends at the first number without a comma behind it, or at a comma without a
// number behind it, and what follows is not read.
template <typename Mark>
void ScanDeviceList(LocalParser& parser, ConfigLineScanner& scanner, Mark mark)
{
    uint32_t number;
    while (scanner.Unsigned(number))
    {
        // The caller's mark uses the number as an array index, so this bound has to hold before
        // the call. A number too large for 32 bits arrives as 4294967295 and is refused here as
        // well.
        if (number >= 1 && number <= CONFIG_MAX_DEVICES)
            mark(number);
        else
        {
            LogProblem("Config: Invalid device number in offline list (%u)", number);
            parser.Warn();
        }
        if (!scanner.Literal(","))
            break;
    }
}

// Offers the line to each step in turn; every step scans it from the start with its own scanner,
// so a partial match in one does not disturb the next. ApplyLine calls this before it looks at
// sections, which is why node keys also work below a section header.
LocalParser::Taken LocalParser::ApplyNodeKey(const char* line)
{
    // The first step that takes the line ends it.
    for (Taken (LocalParser::*step)(const char*) :
         {&LocalParser::ApplyNodeId, &LocalParser::ApplyAddress, &LocalParser::ApplyMemoryAndOptions,
          &LocalParser::ApplyRecordingStorage, &LocalParser::ApplyDeviceTypeKey})
    {
        const Taken taken = (this->*step)(line);
        if (taken != Taken::No)
            return taken;
    }
    // These two keys do not finish the line.
    ConfigLineScanner scanner(line);
    std::string text;
    if (scanner.Literal("captureprocesspluginname=") && scanner.Text(text, false))
        CopyCut(m_local.CaptureProcessPluginName, CONFIG_PATH_SIZE, text);
    // A scanner stays behind whatever it has matched, so the second key needs a new one at the
    // start of the line.
    scanner = ConfigLineScanner(line);
    if (scanner.Literal("postprocesspluginname=") && scanner.Text(text, false))
        CopyCut(m_local.PostProcessPluginName, CONFIG_PATH_SIZE, text);
    // With a section open, ApplyLine passes such a line on to ApplySectionKey. None of the keys
    // there match it, so the section stays as it is.
    return Taken::No;
}

// Sets the node whose device ranges the section headers and the validation look up in the global
// record, so its line has to stand before the first section.
LocalParser::Taken LocalParser::ApplyNodeId(const char* line)
{
    ConfigLineScanner scanner(line);
    uint32_t value;
    if (scanner.Literal("nodeid=") && scanner.Unsigned(value))
    {
        // 0 means "not defined yet". A line "nodeid=0" therefore passes without a message here,
        // and LoadLocalLines fails the load after the last line if no other number was given.
        if (m_local.NodeID != 0)
        {
            LogProblem("Config: Miltiple definitions of tag 'NodeID'");
            return Taken::Fatal;
        }
        // The bound of 64 also holds for a global image that was changed after its load.
        if (value > m_global.NodeCount || value > CONFIG_MAX_NODES)
        {
            LogProblem("Config: Invalid 'NodeID'");
            return Taken::Fatal;
        }
        m_local.NodeID = value;
        return Taken::Yes;
    }
    return Taken::No;
}

LocalParser::Taken LocalParser::ApplyAddress(const char* line)
{
    ConfigLineScanner scanner(line);
    if (scanner.Literal("ip="))
    {
        uint32_t numbers[8] = {};
        bool outOfRange = false;
        uint32_t count = ScanAddressPair(scanner, numbers, outOfRange);
        if (count >= 4)
        {
            // Done before the range test, so that a refused address closes the open section just
            // as an accepted one does.
            m_section = nullptr;
            if (outOfRange)
            {
                // A number above 255 would silently turn into another address.
                LogProblem("Config: Invalid 'IP' (%s): a number is above 255, value ignored", line + strlen("ip="));
                Warn();
                return Taken::Yes;
            }
            m_local.IP[0] = PackAddress(numbers);
            if (count == 8)
                m_local.IP[1] = PackAddress(numbers + 4);
            return Taken::Yes;
        }
    }
    return Taken::No;
}

LocalParser::Taken LocalParser::ApplyMemoryAndOptions(const char* line)
{
    ConfigLineScanner scanner(line);
    uint32_t value;
    if (scanner.Literal("maxmemuseallowed=") && scanner.Unsigned(value))
    {
        // The percentage becomes a share: 35 gives 0.35, and 250 is held at 1.0. Text behind the
        // digits is not read, so the percent sign that FormatLocal writes does no harm.
        m_local.MaxMemUseAllowed = std::min(1.0f, static_cast<float>(value) / 100.0f);
        m_section = nullptr;
        return Taken::Yes;
    }

    scanner = ConfigLineScanner(line);
    if (scanner.Literal("options=") && scanner.Hex(value))
    {
        // Read as hexadecimal without a prefix, matching the %x in FormatLocal: "options=1f" gives
        // 31.
        m_local.Options = value;
        m_section = nullptr;
        return Taken::Yes;
    }
    return Taken::No;
}

// Puts path N into slot N - 1. The first definition of a number wins; a repeated or refused one
// only lowers the result to a warning. The final separator is not added here but in
// ValidateRecordingStorage, once all lines have been read.
LocalParser::Taken LocalParser::ApplyRecordingStorage(const char* line)
{
    ConfigLineScanner scanner(line);
    std::string text;
    uint32_t number;
    if (scanner.Literal("recordingstorage") && scanner.Unsigned(number) && scanner.Literal("=") &&
        scanner.Text(text, false))
    {
        // This test must come before the slot is addressed: for number 0, number - 1 would wrap to
        // 4294967295.
        if (number < 1 || number > CONFIG_RECORDING_STORAGE_MAX)
        {
            LogProblem("Config: Invalid RecordingStorage number (%u)", number);
            Warn();
            return Taken::Yes;
        }
        char* slot = m_local.RecordingStorage[number - 1];
        // ClearLocal zeroes the slots and Text matches at least one character, so a first byte
        // other than 0 means that this number has already been defined.
        if (slot[0] != 0)
        {
            LogProblem("Config: RecordingStorage%u is defined more than once", number);
            Warn();
            return Taken::Yes;
        }
        // A cut path would name another directory: refuse it rather than record to it.
        if (text.size() >= CONFIG_PATH_SIZE)
        {
            LogProblem("Config: 'RecordingStorage%u' is too long (%zu characters), value ignored", number, text.size());
            Warn();
            return Taken::Yes;
        }
        CopyCut(slot, CONFIG_PATH_SIZE, text);
        // A running count only. ValidateRecordingStorage sets the final one after closing gaps and
        // dropping paths that do not fit.
        ++m_local.RecordingStorageCount;
        m_section = nullptr;
        return Taken::Yes;
    }
    return Taken::No;
}

// Builds its keys from the device-type words, for cameras "camerastreampluginname=" and
// "camerasoffline=". Both kinds of key leave an open section open.
LocalParser::Taken LocalParser::ApplyDeviceTypeKey(const char* line)
{
    ConfigLineScanner scanner(line);
    std::string text;
    for (uint32_t type = 0; type < CAPTURE_DEVICE_TYPE__COUNT; ++type)
    {
        // Renewed for each attempt, because a word can match while the rest does not:
        // "camerasoffline=3" starts with "camera", which leaves the scanner in front of
        // "soffline=3".
        scanner = ConfigLineScanner(line);
        if (scanner.Literal(DeviceTypeWord(type, DEVICE_TYPE_WORD__SINGULAR_LOWER)) &&
            scanner.Literal("streampluginname=") && scanner.Text(text, false))
        {
            CopyCut(m_local.StreamPluginName[type], CONFIG_PATH_SIZE, text);
            return Taken::Yes;
        }
    }

    for (uint32_t type = 0; type < CAPTURE_DEVICE_TYPE__COUNT; ++type)
    {
        scanner = ConfigLineScanner(line);
        if (scanner.Literal(DeviceTypeWord(type, DEVICE_TYPE_WORD__PLURAL_LOWER)) && scanner.Literal("offline="))
        {
            // Marks are only set here and not taken back, so several offline lines for one type
            // add up. ClearLocal removes them when the next load starts.
            ScanDeviceList(*this, scanner, [&](uint32_t device) { m_local.DeviceOffline[type][device] = true; });
            return Taken::Yes;
        }
    }
    return Taken::No;
}

// Creates the entry that the following section keys fill. "[camera]" stands for all IDs of this
// node, "[camera3]" for one and "[camera3-5]" for three. A refused header leaves no section open,
// so that the keys below it do not change the section before it.
void LocalParser::ApplySectionHeader(const char* line)
{
    // The ranges below are looked up by node. No section can be open at this point, because
    // opening one needs a NodeID, so m_section is still null.
    if (m_local.NodeID == 0)
    {
        LogProblem("Config: 'NodeID' should be defined first");
        Warn();
        return;
    }
    ConfigLineScanner scanner(line + 1);
    uint32_t type;
    if (scanner.Literal(DeviceTypeWord(CAPTURE_DEVICE_TYPE__CAMERA, DEVICE_TYPE_WORD__SINGULAR_LOWER)))
        type = CAPTURE_DEVICE_TYPE__CAMERA;
    else if (scanner.Literal(DeviceTypeWord(CAPTURE_DEVICE_TYPE__SENSOR, DEVICE_TYPE_WORD__SINGULAR_LOWER)))
        type = CAPTURE_DEVICE_TYPE__SENSOR;
    else
    {
        // A header of some other kind is passed over without a message, and the section keys below
        // it are ignored until a known header follows.
        m_section = nullptr;
        return;
    }
    m_section = nullptr;

    uint32_t nodeFirst = m_global.FirstDeviceID[type][m_local.NodeID];
    // First ID 9 and count 4 give the range 9 to 12. With count 0 the last ID is one below the
    // first: every given ID is then refused, while "[camera]" still makes an entry, which
    // ValidateEntries rejects.
    uint32_t nodeLast = nodeFirst + m_global.DeviceCount[type][m_local.NodeID] - 1;
    if (nodeFirst == 0)
    {
        LogProblem("Config: Correct Global config is required to process Local configuration");
        Warn();
        return;
    }

    const char* word = DeviceTypeWord(type, DEVICE_TYPE_WORD__SINGULAR);
    uint32_t first = nodeFirst, last = nodeLast;
    uint32_t a, b;
    if (scanner.Literal("]"))
    {
        // the whole range of this node
    }
    else if (scanner.Unsigned(a))
    {
        // The range form gets a scanner of its own, so that a partial match leaves the first
        // scanner directly behind a, where the single form expects the closing bracket.
        ConfigLineScanner range(scanner.Rest());
        if (range.Literal("-") && range.Unsigned(b) && range.Literal("]"))
        {
            // For a node that holds 9 to 12, "10-12" passes, while "8-10", "12-13" and "12-10" are
            // refused. Equal ends such as "10-10" are accepted and give one ID.
            if (a == 0 || b < a || a < nodeFirst || b > nodeLast)
            {
                LogProblem("Config: Specified %s ID range is incorrect [%u-%u] for Node %u", word, a, b,
                           m_local.NodeID);
                Warn();
                return;
            }
            first = a;
            last = b;
        }
        else if (scanner.Literal("]"))
        {
            if (a == 0 || a < nodeFirst || a > nodeLast)
            {
                LogProblem("Config: Specified %s ID is incorrect (%u) for Node %u", word, a, m_local.NodeID);
                Warn();
                return;
            }
            first = last = a;
        }
        else
        {
            LogProblem("Config: Invalid device selector '%s'", line);
            Warn();
            return;
        }
    }
    else
    {
        LogProblem("Config: Invalid device selector '%s'", line);
        Warn();
        return;
    }

    auto& entries = m_local.CaptureHardware[type];
    // Overlapping and repeated headers are accepted here and found only by ValidateEntries after
    // the last line, so the number of entries needs a limit of its own.
    if (entries.size() >= MAX_ENTRIES_PER_TYPE)
    {
        LogProblem("Config: Too many [%s] sections, '%s' ignored", word, line);
        Warn();
        return;
    }
    // Camera entries have to be created as the derived type: ApplySectionKey and ValidateEntries
    // use static_cast on them, which does not check the object's real type.
    CONFIGURATION__CAPTURE_HARDWARE* entry = type == CAPTURE_DEVICE_TYPE__CAMERA
                                                 ? new CONFIGURATION__CAPTURE_HARDWARE__CAMERA()
                                                 : new CONFIGURATION__CAPTURE_HARDWARE(type);
    entry->FirstDeviceID = first;
    entry->LastDeviceID = last;
    // From here on the record holds the entry. m_section only refers to it and must not be used to
    // delete it.
    entries.push_back(entry);
    m_section = entry;
}

// Appends one camera, with names cut to the size of their fields. A mac of 0 means that none was
// given or that it could not be read. Records stay in the order of the file's lines, which
// AppendCameraLines relies on when it joins neighbours.
void LocalParser::AddCamera(CONFIGURATION__CAPTURE_HARDWARE__CAMERA& entry, const std::string& model,
                            const std::string& plugin, uint32_t id, uint64_t mac)
{
    if (entry.Cameras.size() >= MAX_CAMERAS_PER_ENTRY)
        return;  // already more than any range holds: the validation reports the mismatch
    auto* camera = new CONFIGURATION__CAPTURE_DEVICE__CAMERA();
    CopyCut(camera->Model, sizeof(camera->Model), model);
    CopyCut(camera->PluginName, sizeof(camera->PluginName), plugin);
    camera->GlobalID = id;
    camera->MAC = mac;
    entry.Cameras.push_back(camera);
}

// Six hexadecimal bytes separated by ':'; false when fewer than six or one is above 0xFF.
bool ScanMAC(ConfigLineScanner& scanner, uint64_t& mac)
{
    mac = 0;
    for (int i = 0; i < 6; ++i)
    {
        uint32_t byte;
        // Hex takes as many digits as it finds, so the bound is what refuses "123". A byte with a
        // single digit, as in "0:1:2:3:4:5", is accepted.
        if ((i > 0 && !scanner.Literal(":")) || !scanner.Hex(byte) || byte > 0xFF)
        {
            mac = 0;
            return false;
        }
        // The first byte ends up highest: 00:1A:2B:3C:4D:5E becomes 0x001A2B3C4D5E, and AppendMAC
        // shifts the bytes out in the same order.
        mac = mac << 8 | byte;
    }
    return true;
}

// Returns false when the line is not a camera model key or names neither a model nor a plugin. A
// line refused with a warning returns true, so that ApplySectionKey does not go on to try it as a
// camera setting.
bool LocalParser::ApplyCameraModel(CONFIGURATION__CAPTURE_HARDWARE__CAMERA& entry, const char* line)
{
    ConfigLineScanner scanner(line);
    if (!scanner.Literal("cameramodel"))
        return false;
    // All covers the whole section, Single one ID, and Range the IDs from a to b inclusive. The
    // form also decides how the plugin name ends and whether a MAC may follow it.
    enum class Form
    {
        All,
        Single,
        Range,
    } form;
    uint32_t a = 0, b = 0;
    if (scanner.Literal("="))
        form = Form::All;
    else if (scanner.Unsigned(a))
    {
        if (scanner.Literal("="))
            form = Form::Single;
        else if (scanner.Literal("-") && scanner.Unsigned(b) && scanner.Literal("="))
            form = Form::Range;
        else
            return false;
    }
    else
        return false;

    // Model up to a comma, then the plugin: up to a comma, or for a range the rest of the line.
    std::string model, plugin;
    // Either name may be missing: "cameramodel=,p" leaves the model empty and gives the plugin
    // "p". Text leaves its string untouched when it finds nothing, so the results need no check
    // beyond the test for both being empty.
    scanner.Text(model, true);
    if (scanner.Literal(","))
        scanner.Text(plugin, form != Form::Range);
    if (model.empty() && plugin.empty())
        return false;
    // A comma that does not start the MAC belongs to the plugin's name, which the file cannot hold:
    // read up to the comma it would name another plugin, and no writer could save it again.
    std::string written = plugin;
    if (form != Form::Range && scanner.Peek() == ',' && std::strncmp(scanner.Rest(), ",mac=", 5) != 0)
    {
        const char* rest = scanner.Rest();
        // "cameramodel=a,b,c,mac=1:2:3:4:5:6" has plugin "b" and rest ",c,mac=...". The part
        // before the MAC is added, written becomes "b,c", and the check below refuses the line
        // because of the comma.
        const char* mac = std::strstr(rest, ",mac=");
        written.append(rest, mac ? static_cast<size_t>(mac - rest) : std::strlen(rest));
    }
    // On a range line the plugin runs to the end of the line. A MAC given there brings a comma
    // into the name, so the whole line is refused here.
    if (!AcceptReadValue("camera plugin", written, false))
    {
        Warn();
        return true;
    }

    bool macGiven = false, macValid = true;
    uint64_t mac = 0;
    if (form != Form::Range && scanner.Literal(",mac="))
    {
        macGiven = true;
        macValid = ScanMAC(scanner, mac);
    }

    uint32_t first, last;
    const char* word = DeviceTypeWord(CAPTURE_DEVICE_TYPE__CAMERA, DEVICE_TYPE_WORD__SINGULAR);
    switch (form)
    {
    case Form::All:
        first = entry.FirstDeviceID;
        last = entry.LastDeviceID;
        break;
    case Form::Single:
        if (a < entry.FirstDeviceID || a > entry.LastDeviceID)
        {
            LogProblem("Config: Specified %s ID is incorrect (%u)", word, a);
            Warn();
            return true;
        }
        first = last = a;
        break;
    default:
        // The span has to rise: "cameramodel3-3=" is refused, although a section header accepts
        // equal ends.
        if (!(entry.FirstDeviceID <= a && a < b && b <= entry.LastDeviceID))
        {
            LogProblem("Config: Specified %s IDs are incorrect (%u-%u)", word, a, b);
            Warn();
            return true;
        }
        first = a;
        last = b;
        break;
    }
    // Section ranges lie within the node's range, which holds at most 64 IDs, so the loop is
    // bounded; a range whose last ID is below its first adds nothing.
    for (uint64_t id = first; id <= last; ++id)
    {
        // An unreadable MAC does not drop the cameras. Each is reported and still added, with the
        // 0 that ScanMAC leaves, so the number of records keeps matching the range.
        if (macGiven && !macValid)
        {
            LogProblem("Config: Specified MAC for camera %d is incorrect", static_cast<int>(id));
            Warn();
        }
        AddCamera(entry, model, plugin, static_cast<uint32_t>(id), mac);
    }
    return true;
}

// Returns true when a key took the line, even if its value was refused. A key that appears again
// in the same section overwrites the earlier value.
bool LocalParser::ApplyCameraSetting(CONFIGURATION__CAPTURE_HARDWARE__CAMERA& entry, const char* line)
{
    ConfigLineScanner scanner(line);
    uint32_t value;
    if (scanner.Literal("syncmode=") && scanner.Unsigned(value))
    {
        // An unknown mode leaves the previous one in place: 4 is stored, 5 only warns.
        if (value > MAX_SYNC_MODE)
        {
            LogProblem("Config: Specified sync mode is incorrect (%u)", value);
            Warn();
        }
        else
            entry.SyncMode = value;
        return true;
    }
    // One row for each plain number setting: the key with its "=", the number base, and the member
    // to fill. A new setting of this kind needs a row here, a name in LocalKeys and a line in
    // FormatLocal.
    struct NumberKey
    {
        const char* key;
        bool hex;
        uint32_t CONFIGURATION__CAPTURE_HARDWARE__CAMERA::*field;
    };
    static const NumberKey numberKeys[] = {
        {"maxdmabuffers=", false, &CONFIGURATION__CAPTURE_HARDWARE__CAMERA::MaxDMABuffers},
        {"maxdetectiontime=", false, &CONFIGURATION__CAPTURE_HARDWARE__CAMERA::MaxDetectionTime},
        {"deviceoptions=", true, &CONFIGURATION__CAPTURE_HARDWARE__CAMERA::DeviceOptions},
        {"linkspeed=", false, &CONFIGURATION__CAPTURE_HARDWARE__CAMERA::LinkSpeed},
    };
    for (const NumberKey& key : numberKeys)
    {
        scanner = ConfigLineScanner(line);
        if (scanner.Literal(key.key) && (key.hex ? scanner.Hex(value) : scanner.Unsigned(value)))
        {
            entry.*key.field = value;
            return true;
        }
    }
    scanner = ConfigLineScanner(line);
    std::string producer, interface;
    if (scanner.Literal("cti=") && scanner.Text(producer, true))
    {
        // "cti=a,b" sets both fields. "cti=a" empties the interface, so that one from an earlier
        // line does not stay behind with a new producer.
        CopyCut(entry.CTI, sizeof(entry.CTI), producer);
        if (scanner.Literal(",") && scanner.Text(interface, false))
            CopyCut(entry.Interface, sizeof(entry.Interface), interface);
        else
            entry.Interface[0] = 0;
        return true;
    }
    return false;
}

// Needs an open section; ApplyLine calls it only when m_section is set. "capturedevice=" works for
// both device types but needs both names. With only one of them the entry stays as it was, and
// ValidateEntries reports it if no complete line follows.
void LocalParser::ApplySectionKey(const char* line)
{
    ConfigLineScanner scanner(line);
    std::string name, plugin;
    if (scanner.Literal("capturedevice=") && scanner.Text(name, true) && scanner.Literal(",") &&
        scanner.Text(plugin, false))
    {
        CopyCut(m_section->Name, sizeof(m_section->Name), name);
        CopyCut(m_section->PluginName, sizeof(m_section->PluginName), plugin);
        return;
    }
    // The other keys describe cameras; sensor sections ignore them.
    if (m_section->DeviceType != CAPTURE_DEVICE_TYPE__CAMERA)
        return;
    auto& entry = static_cast<CONFIGURATION__CAPTURE_HARDWARE__CAMERA&>(*m_section);
    // Models come first and settings are tried only when that returns false. A line that neither
    // knows changes nothing here.
    if (!ApplyCameraModel(entry, line))
        ApplyCameraSetting(entry, line);
}

// Node keys have priority over everything else, then come headers, then the keys of the open
// section. A line that none of them takes does not fail the load; only ApplyNodeId can do that.
bool LocalParser::ApplyLine(const char* line)
{
    Taken taken = ApplyNodeKey(line);
    if (taken == Taken::Fatal)
        return false;
    if (taken == Taken::Yes)
        return true;
    if (line[0] == '[')
        ApplySectionHeader(line);
    else if (m_section)
        ApplySectionKey(line);
    return true;
}

// The keys LocalParser reads, in and outside sections.
std::vector<CONFIG_KEY> LocalKeys()
{
    // Serves only the note about unknown keys. A key that the parser reads but that is absent here
    // would still take effect, yet be logged as ignored.
    std::vector<CONFIG_KEY> keys = {
        {"nodeid", false},
        {"ip", false},
        {"maxmemuseallowed", false},
        {"options", false},
        {"recordingstorage", true},
        {"captureprocesspluginname", false},
        {"postprocesspluginname", false},
        {"capturedevice", false},
        {"cameramodel", true},
        {"syncmode", false},
        {"maxdmabuffers", false},
        {"maxdetectiontime", false},
        {"deviceoptions", false},
        {"linkspeed", false},
        {"cti", false},
    };
    for (uint32_t type = 0; type < CAPTURE_DEVICE_TYPE__COUNT; ++type)
    {
        keys.push_back(
            {std::string(DeviceTypeWord(type, DEVICE_TYPE_WORD__SINGULAR_LOWER)) + "streampluginname", false});
        keys.push_back({std::string(DeviceTypeWord(type, DEVICE_TYPE_WORD__PLURAL_LOWER)) + "offline", false});
    }
    return keys;
}

// Checks the entries of one type; false after logging the first problem found.
bool ValidateEntries(const CONFIGURATION__GLOBAL& global, const CONFIGURATION__LOCAL& local, uint32_t type)
{
    const auto& entries = local.CaptureHardware[type];
    // A type without any section is accepted even when the node has devices of it. As soon as one
    // section exists, the sections together must cover all of the node's IDs.
    if (entries.empty())
        return true;
    const char* plural = DeviceTypeWord(type, DEVICE_TYPE_WORD__PLURAL_LOWER);
    const char* singular = DeviceTypeWord(type, DEVICE_TYPE_WORD__SINGULAR_LOWER);
    // Indexed by the device ID itself, hence the extra bit; bit 0 stays unused because IDs start
    // at 1.
    std::bitset<CONFIG_MAX_DEVICES + 1> covered;
    for (const CONFIGURATION__CAPTURE_HARDWARE* entry : entries)
    {
        uint32_t first = entry->FirstDeviceID, last = entry->LastDeviceID;
        if (entry->PluginName[0] == 0 || entry->Name[0] == 0)
        {
            LogProblem("Config: 'CaptureDevice' is not defined correctly for %s %u-%u", plural, first, last);
            return false;
        }
        // Reached for a "[camera]" header on a node with no such devices. It must precede the
        // count check below, where last - first would wrap around.
        if (last < first)
        {
            LogProblem("Config: Invalid %s range specified %u-%u", singular, first, last);
            return false;
        }
        if (type == CAPTURE_DEVICE_TYPE__CAMERA)
        {
            const auto* camera = static_cast<const CONFIGURATION__CAPTURE_HARDWARE__CAMERA*>(entry);
            for (const CONFIGURATION__CAPTURE_DEVICE__CAMERA* record : camera->Cameras)
            {
                // One of the two names is enough, the same rule by which ApplyCameraModel accepts
                // a line.
                if (record->Model[0] == 0 && record->PluginName[0] == 0)
                {
                    LogProblem("Config: 'CameraModel' is not defined correctly for cameras %u-%u", first, last);
                    return false;
                }
            }
            // The range 3-5 needs exactly three records. A missing camera line gives too few, and
            // a line added for an ID that already has a record gives one more.
            if (camera->Cameras.size() != static_cast<size_t>(last - first) + 1)
            {
                LogProblem("Config: Mismatch in number of defined 'CameraModel' in cameras %u-%u range", first, last);
                return false;
            }
        }
        // Entries were created only for IDs of this node, which lie within 1..64.
        for (uint32_t id = first; id <= last && id <= CONFIG_MAX_DEVICES; ++id)
        {
            // After [camera1-4], a section [camera4-6] fails here at ID 4.
            if (covered.test(id))
            {
                LogProblem("Config: Invalid %s range specified %u-%u (overlaping)", plural, first, last);
                return false;
            }
        }
        for (uint32_t id = first; id <= last && id <= CONFIG_MAX_DEVICES; ++id)
            covered.set(id);
    }
    uint32_t nodeFirst = global.FirstDeviceID[type][local.NodeID];
    uint32_t nodeCount = global.DeviceCount[type][local.NodeID];
    for (uint32_t id = nodeFirst; id < nodeFirst + nodeCount; ++id)
    {
        // The bound is tested first because bitset::test throws for a position outside the set.
        // With first ID 9 and count 4, the IDs 9 to 12 must all have been marked.
        if (id > CONFIG_MAX_DEVICES || !covered.test(id))
        {
            LogProblem("Config: Not all [%s] are defined", DeviceTypeWord(type, DEVICE_TYPE_WORD__SINGULAR));
            return false;
        }
    }
    return true;
}

// Checks the recording drives and gives each its separator. Drives are numbered from 1 without
// gaps; a missing number is reported and the drives after it move down, so that none is lost.
bool ValidateRecordingStorage(CONFIGURATION__LOCAL& local)
{
    bool valid = true;
    uint32_t highest = 0;
    for (uint32_t k = 1; k <= CONFIG_RECORDING_STORAGE_MAX; ++k)
    {
        // Finds the highest number in use, so that only gaps below it are reported and unused
        // slots above it are not.
        if (local.RecordingStorage[k - 1][0] != 0)
            highest = k;
    }
    uint32_t count = 0;
    for (uint32_t k = 1; k <= highest; ++k)
    {
        char* slot = local.RecordingStorage[k - 1];
        if (slot[0] == 0)
        {
            LogProblem("Config: RecordingStorage%u is not defined", k);
            valid = false;
            continue;
        }
        // The path is copied and its slot emptied before it is stored again. Without a gap the
        // destination is this same slot; after a gap it is an earlier one, and the old slot must
        // not keep a second copy.
        std::string path = slot;
        slot[0] = 0;
        // With drives 1 and 3 defined, number 2 is reported, drive 3 moves to index 1 and the
        // count ends at 2. A path that does not fit leaves its destination empty, and since count
        // does not move on, the next drive takes that place.
        if (!StorePathWithSeparator(local.RecordingStorage[count], path))
        {
            LogProblem("Config: 'RecordingStorage%u' is too long (%zu characters), value ignored", k, path.size());
            valid = false;
            continue;
        }
        ++count;
    }
    local.RecordingStorageCount = count;
    return valid;
}

// Empties the record, as a load starts.
void ClearLocal(CONFIGURATION__LOCAL& local)
{
    // Each field is reset by name. A field added to the record needs a line here, or a value from
    // the previous load would survive when the new file does not set it.
    local.FreeCaptureHardware();
    local.NodeID = 0;
    local.IP[0] = local.IP[1] = 0;
    memset(local.RecordingStorage, 0, sizeof(local.RecordingStorage));
    local.RecordingStorageCount = 0;
    memset(local.StreamPluginName, 0, sizeof(local.StreamPluginName));
    local.CaptureProcessPluginName[0] = 0;
    local.PostProcessPluginName[0] = 0;
    local.MaxMemUseAllowed = 0.0f;
    local.Options = 0;
    memset(local.DeviceOffline, 0, sizeof(local.DeviceOffline));
}

// The global record has to be filled beforehand, because the node number and the section ranges
// are checked against it.
unsigned LoadLocal()
{
    CONFIGURATION__LOCAL& local = g_LocalConfig;
    // Emptied before the file is looked for, so that a load that fails early leaves an empty
    // record and not the settings of the load before.
    ClearLocal(local);
    std::string path;
    if (!ConfigDirectory(path))
        return RESULT_FAILED;
    path += LocalFileName();
    ConfigLineReader reader(path, LOCAL_LINE_MAX);
    if (!reader.IsOpen())
    {
        LogProblem("Config: Cannot open config file '%s' (%u)", path.c_str(),
                   static_cast<unsigned>(reader.OpenError()));
        return RESULT_FAILED;
    }
    return LoadLocalLines(reader, path, *ConfigFile_GetStructPtr_Global(), local);
}

// ---- Writer --------------------------------------------------------------------------------

bool CheckLocalRecord(const CONFIGURATION__LOCAL& local)
{
    // This bound comes first because the loop below and the one in FormatLocal index
    // RecordingStorage up to the count.
    if (local.RecordingStorageCount > CONFIG_RECORDING_STORAGE_SLOTS)
    {
        LogProblem("Config: Cannot save local config: recording storage count %u is too big",
                   local.RecordingStorageCount);
        errno = EINVAL;
        return false;
    }
    for (uint32_t k = 1; k <= local.RecordingStorageCount; ++k)
    {
        // A comma is allowed where the value is the last one on its line, since the reader takes
        // such values up to the line's end.
        if (!CheckQuotedValue("'RecordingStorage'", local.RecordingStorage[k - 1], CONFIG_PATH_SIZE, true))
            return false;
    }
    for (uint32_t type = 0; type < CAPTURE_DEVICE_TYPE__COUNT; ++type)
    {
        if (!CheckQuotedValue("stream plugin name", local.StreamPluginName[type], CONFIG_PATH_SIZE, true))
            return false;
    }
    if (!CheckQuotedValue("'CaptureProcessPluginName'", local.CaptureProcessPluginName, CONFIG_PATH_SIZE, true) ||
        !CheckQuotedValue("'PostProcessPluginName'", local.PostProcessPluginName, CONFIG_PATH_SIZE, true))
        return false;
    for (uint32_t type = 0; type < CAPTURE_DEVICE_TYPE__COUNT; ++type)
    {
        for (const CONFIGURATION__CAPTURE_HARDWARE* entry : local.CaptureHardware[type])
        {
            // FormatLocal skips entries by the same condition. The two must stay alike, or a value
            // could be written without having been checked.
            if (!entry || entry->PluginName[0] == 0)
                continue;
            // The reader takes the hardware name, the producer, the camera model and the camera
            // plugin up to a comma.
            if (!CheckQuotedValue("capture device name", entry->Name, sizeof(entry->Name), false) ||
                !CheckQuotedValue("capture device plugin", entry->PluginName, sizeof(entry->PluginName), true))
                return false;
            // The caller supplies the record, so an entry in the camera list need not be a camera
            // object. The dynamic_cast then gives null, and only the common fields are checked and
            // written.
            auto* camera = dynamic_cast<const CONFIGURATION__CAPTURE_HARDWARE__CAMERA*>(entry);
            if (type != CAPTURE_DEVICE_TYPE__CAMERA || !camera)
                continue;
            if (!CheckQuotedValue("'CTI' producer", camera->CTI, sizeof(camera->CTI), false) ||
                !CheckQuotedValue("'CTI' interface", camera->Interface, sizeof(camera->Interface), true))
                return false;
            for (const CONFIGURATION__CAPTURE_DEVICE__CAMERA* record : camera->Cameras)
            {
                if (record &&
                    (!CheckQuotedValue("camera model", record->Model, sizeof(record->Model), false) ||
                     !CheckQuotedValue("camera plugin", record->PluginName, sizeof(record->PluginName), false)))
                    return false;
            }
        }
    }
    return true;
}

// 0 stands for "no address" and writes nothing. Otherwise six bytes are written with leading
// zeros, highest first: 0x001A2B3C4D5E becomes 00:1A:2B:3C:4D:5E.
void AppendMAC(std::string& text, uint64_t mac)
{
    if (mac == 0)
        return;
    AppendFormat(text, ", MAC=%02X:%02X:%02X:%02X:%02X:%02X", static_cast<unsigned>(mac >> 40 & 0xFF),
                 static_cast<unsigned>(mac >> 32 & 0xFF), static_cast<unsigned>(mac >> 24 & 0xFF),
                 static_cast<unsigned>(mac >> 16 & 0xFF), static_cast<unsigned>(mac >> 8 & 0xFF),
                 static_cast<unsigned>(mac & 0xFF));
}

// True when b can share a line with a. The test is not symmetric: b must have the ID directly
// after a's, so 3 and 4 match but 4 and 3 do not.
bool SameRun(const CONFIGURATION__CAPTURE_DEVICE__CAMERA& a, const CONFIGURATION__CAPTURE_DEVICE__CAMERA& b)
{
    return strcmp(a.Model, b.Model) == 0 && strcmp(a.PluginName, b.PluginName) == 0 && a.MAC == b.MAC &&
           b.GlobalID == a.GlobalID + 1;
}

// Camera lines: runs of consecutive records with consecutive IDs and the same model, plugin and
// MAC share one line. A run of several cameras that is not the whole entry has a range line,
// which holds no MAC.
void AppendCameraLines(std::string& text, const CONFIGURATION__CAPTURE_HARDWARE__CAMERA& entry)
{
    // Null records are left out first, so that the comparison below only meets valid neighbours.
    std::vector<const CONFIGURATION__CAPTURE_DEVICE__CAMERA*> records;
    for (const CONFIGURATION__CAPTURE_DEVICE__CAMERA* record : entry.Cameras)
        if (record)
            records.push_back(record);
    for (size_t start = 0; start < records.size();)
    {
        size_t end = start + 1;
        while (end < records.size() && SameRun(*records[end - 1], *records[end]))
            ++end;
        const CONFIGURATION__CAPTURE_DEVICE__CAMERA& record = *records[start];
        uint32_t first = record.GlobalID;
        uint32_t last = records[end - 1]->GlobalID;
        // In an entry for IDs 1-4, four equal cameras give one "CameraModel" line. If 1 and 2
        // differ from 3 and 4, the result is "CameraModel1-2" and "CameraModel3-4". An entry with
        // a single ID also takes this first form.
        if (first == entry.FirstDeviceID && last == entry.LastDeviceID)
        {
            AppendFormat(text, "CameraModel = \"%s\", \"%s\"", record.Model, record.PluginName);
            AppendMAC(text, record.MAC);
            text += "\n";
        }
        else if (end - start == 1)
        {
            AppendFormat(text, "CameraModel%u = \"%s\", \"%s\"", first, record.Model, record.PluginName);
            AppendMAC(text, record.MAC);
            text += "\n";
        }
        else
            AppendFormat(text, "CameraModel%u-%u = \"%s\", \"%s\"\n", first, last, record.Model, record.PluginName);
        start = end;
    }
}

// Writes the record in the form LocalParser reads. NodeID comes first because section headers are
// refused before it. Values are put between quotes without any escaping, so the record must have
// passed CheckLocalRecord. Empty names and zero numbers are mostly left out.
std::string FormatLocal(const CONFIGURATION__LOCAL& local)
{
    std::string text;
    AppendFormat(text, "NodeID = %u\n\n", local.NodeID);
    // The second address is written only behind a first one, because the reader assigns addresses
    // by their position on the line.
    if (local.IP[0] != 0)
    {
        text += "IP = ";
        AppendAddress(text, local.IP[0]);
        if (local.IP[1] != 0)
        {
            text += ", ";
            AppendAddress(text, local.IP[1]);
        }
    }
    text += "\n\n";
    for (uint32_t k = 1; k <= local.RecordingStorageCount; ++k)
    {
        // An empty slot is left out but the following drives keep their numbers, so the next load
        // reports the gap and closes it.
        if (local.RecordingStorage[k - 1][0] != 0)
            AppendFormat(text, "RecordingStorage%u = \"%s\"\n\n", k, local.RecordingStorage[k - 1]);
    }
    for (uint32_t type = 0; type < CAPTURE_DEVICE_TYPE__COUNT; ++type)
    {
        if (local.StreamPluginName[type][0] != 0)
        {
            std::string key = std::string(DeviceTypeWord(type, DEVICE_TYPE_WORD__SINGULAR)) + "StreamPluginName";
            AppendFormat(text, "%s = \"%s\"\n\n", key.c_str(), local.StreamPluginName[type]);
        }
    }
    if (local.CaptureProcessPluginName[0] != 0)
        AppendFormat(text, "CaptureProcessPluginName = \"%s\"\n\n", local.CaptureProcessPluginName);
    if (local.PostProcessPluginName[0] != 0)
        AppendFormat(text, "PostProcessPluginName = \"%s\"\n\n", local.PostProcessPluginName);
    if (local.MaxMemUseAllowed != 0.0f)
    {
        // Rounded, so that a share read back from "35%" (0.35f, just below) is written as 35%.
        long percent = std::lround(std::max(0.0f, local.MaxMemUseAllowed) * 100.0f);
        // The value cannot be negative here, so the cast to unsigned keeps it. The reader limits
        // whatever is written to 100 percent.
        AppendFormat(text, "MaxMemUseAllowed = %u%%\n\n", static_cast<unsigned>(std::min(percent, 100000L)));
    }
    if (local.Options != 0)
        AppendFormat(text, "Options = %x\n\n", local.Options);

    for (uint32_t type = 0; type < CAPTURE_DEVICE_TYPE__COUNT; ++type)
    {
        // Stays true when no device of this type is offline, and then neither the key nor the
        // blank line is written. Devices 2 and 5 give "CamerasOffline = 2, 5".
        bool first = true;
        for (uint32_t device = 1; device <= CONFIG_MAX_DEVICES; ++device)
        {
            if (!local.DeviceOffline[type][device])
                continue;
            if (first)
                AppendFormat(text, "%sOffline = %u", DeviceTypeWord(type, DEVICE_TYPE_WORD__PLURAL), device);
            else
                AppendFormat(text, ", %u", device);
            first = false;
        }
        if (!first)
            text += "\n\n";

        const char* word = DeviceTypeWord(type, DEVICE_TYPE_WORD__SINGULAR);
        for (const CONFIGURATION__CAPTURE_HARDWARE* entry : local.CaptureHardware[type])
        {
            if (!entry || entry->PluginName[0] == 0)
                continue;
            // The IDs are always written out, so a section that was read as "[camera]" comes back
            // with its explicit range, such as "[Camera 9-12]".
            if (entry->FirstDeviceID == entry->LastDeviceID)
                AppendFormat(text, "[%s %u]\n", word, entry->FirstDeviceID);
            else
                AppendFormat(text, "[%s %u-%u]\n", word, entry->FirstDeviceID, entry->LastDeviceID);
            AppendFormat(text, "CaptureDevice = \"%s\", \"%s\"\n", entry->Name, entry->PluginName);
            auto* camera = dynamic_cast<const CONFIGURATION__CAPTURE_HARDWARE__CAMERA*>(entry);
            if (type == CAPTURE_DEVICE_TYPE__CAMERA && camera)
            {
                if (camera->CTI[0] != 0)
                    AppendFormat(text, "CTI = \"%s\", \"%s\"\n", camera->CTI, camera->Interface);
                if (camera->SyncMode != 0)
                    AppendFormat(text, "SyncMode = %u\n", camera->SyncMode);
                if (camera->MaxDMABuffers != 0)
                    AppendFormat(text, "MaxDMABuffers = %u\n", camera->MaxDMABuffers);
                if (camera->MaxDetectionTime != 0)
                    AppendFormat(text, "MaxDetectionTime = %u\n", camera->MaxDetectionTime);
                if (camera->DeviceOptions != 0)
                    AppendFormat(text, "DeviceOptions = %x\n", camera->DeviceOptions);
                if (camera->LinkSpeed != 0)
                    AppendFormat(text, "LinkSpeed = %u\n", camera->LinkSpeed);
                AppendCameraLines(text, *camera);
            }
            text += "\n";
        }
    }
    return text;
}

}  // namespace

// Works in two stages: every line is applied first, then entries and drives are validated, because
// coverage, overlaps and gaps show only in the complete record. A failed check lowers the result
// to a warning and the loaded entries stay. After RESULT_FAILED the record may be partly filled.
unsigned ConfigLib::LoadLocalLines(ConfigLineReader& reader, const std::string& name,
                                   const CONFIGURATION__GLOBAL& global, CONFIGURATION__LOCAL& local)
{
    // Cleared here too, so that the outcome depends only on the lines and the global record,
    // whatever the caller's record held.
    ClearLocal(local);
    LocalParser parser(global, local);
    const std::vector<CONFIG_KEY> keys = LocalKeys();
    auto applyLine = [&](const char* line) {
        NoteUnknownKey(line, name, reader.LineNumber(), keys.data(), keys.size());
        return parser.ApplyLine(line);
    };
    // The last argument handles lines that ReadConfigLines skips as too long or broken inside
    // quotes: they cost the load its RESULT_VALID but do not end it.
    if (!ReadConfigLines(reader, name, LOCAL_LINE_MAX, applyLine, [&] { parser.Warn(); }))
        return RESULT_FAILED;

    // Must precede the validation, which uses NodeID as an index into the global record's arrays.
    if (local.NodeID == 0)
    {
        LogProblem("Config: 'NodeID' is not defined");
        return RESULT_FAILED;
    }
    // The first failed check ends the validation of both types.
    if (!ValidateEntries(global, local, CAPTURE_DEVICE_TYPE__CAMERA) ||
        !ValidateEntries(global, local, CAPTURE_DEVICE_TYPE__SENSOR))
        parser.Warn();
    if (!ValidateRecordingStorage(local))
        parser.Warn();
    return parser.Result();
}

// Turns a failed allocation into RESULT_FAILED, so that bad_alloc does not reach the caller. The
// hardware entries collected so far are given up; the simple fields keep what had been read.
unsigned ConfigLib_Load_Local()
{
    try
    {
        return LoadLocal();
    }
    catch (const std::bad_alloc&)
    {
        LogProblem("Config: Not enough memory to load the local configuration");
        g_LocalConfig.FreeCaptureHardware();
        return RESULT_FAILED;
    }
}

bool ConfigLib::FormatLocalFile(const CONFIGURATION__LOCAL& record, std::string& text)
{
    try
    {
        if (!CheckLocalRecord(record))
            return false;
        // Assigned only after the whole text has been built, so a refused record leaves the
        // caller's text unchanged.
        text = FormatLocal(record);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        LogProblem("Config: Not enough memory to save the local configuration");
        // Set after the message, so that logging cannot overwrite the value the caller is to see.
        errno = ENOMEM;
        return false;
    }
}

// Returns 1 when the file was replaced, else 0 with errno set. The record is checked and formatted
// before any path is touched, so one that cannot be saved leaves the existing file as it is.
unsigned ConfigLib_Save_Local(const CONFIGURATION__LOCAL* record)
{
    if (!record)
    {
        errno = EINVAL;
        return 0;
    }
    std::string text, target;
    if (!FormatLocalFile(*record, text) || !ConfigDirectory(target))
        return 0;
    target += LocalFileName();
    return SaveConfigText(target, target + ".tmp", text.data(), text.size());
}

// Formats both texts before anything is written, then replaces the files as one change. failure
// may be null. The reported value is set before each stage, so an early return already names the
// file concerned; a directory that cannot be named counts as a failure of the global file.
unsigned ConfigLib_Save_GlobalAndLocal(const CONFIGURATION__GLOBAL* global, const CONFIGURATION__LOCAL* local,
                                       CONFIG_SAVE_FAILURE* failure)
{
    CONFIG_SAVE_FAILURE ignored;
    CONFIG_SAVE_FAILURE& failed = failure ? *failure : ignored;
    failed = CONFIG_SAVE_FAILURE__GLOBAL;
    if (!global || !local)
    {
        failed = global ? CONFIG_SAVE_FAILURE__LOCAL : CONFIG_SAVE_FAILURE__GLOBAL;
        errno = EINVAL;
        return 0;
    }
    // Only instance index 0 owns global.cfg (as ConfigLib_Save_Global).
    const bool writeGlobal = g_uiConfigIdx <= 1;
    std::string globalText, localText, directory;
    if ((writeGlobal && !FormatGlobalFile(*global, globalText)) || !ConfigDirectory(directory))
        return 0;
    failed = CONFIG_SAVE_FAILURE__LOCAL;
    if (!FormatLocalFile(*local, localText))
        return 0;

    const std::string localTarget = directory + LocalFileName();
    // The rows point into globalText and localText without copying them, so both strings must stay
    // unchanged until the files have been replaced.
    const CONFIG_FILE_CHANGE changes[] = {
        {directory + "global.cfg", directory + "global.cfg.temp", globalText.data(), globalText.size(),
         CONFIG_SAVE_FAILURE__GLOBAL},
        {localTarget, localTarget + ".tmp", localText.data(), localText.size(), CONFIG_SAVE_FAILURE__LOCAL},
    };
    // Without the global file the list starts at its second row and has 2 - 1 = 1 element. The
    // unused first row then refers to an empty text, which is not passed on.
    const size_t first = writeGlobal ? 0 : 1;
    if (!SaveConfigTextsTogether(changes + first, std::size(changes) - first, failed))
        return 0;
    failed = CONFIG_SAVE_FAILURE__NONE;
    return 1;
}

namespace
{

// The global and local files as one change (SaveConfigTextsTogether); a null text leaves its file.
// Every instance on the machine writes global.cfg, each through a temporary file of its own (as
// ConfigLib_File_Save_Global).
unsigned SaveGlobalAndLocalTexts(const std::string_view* globalText, const std::string_view* localText,
                                 CONFIG_SAVE_FAILURE& failed)
{
    // Set before the directory is looked up, so that a failure there already names the first file
    // that was to be written.
    failed = globalText ? CONFIG_SAVE_FAILURE__GLOBAL : CONFIG_SAVE_FAILURE__LOCAL;
    std::string directory;
    if (!ConfigDirectory(directory))
        return 0;
    // The rows refer to the caller's text, which has to live until this function returns.
    std::vector<CONFIG_FILE_CHANGE> changes;
    if (globalText)
        changes.push_back({directory + "global.cfg", directory + "global.cfg.tmp" + InstanceSuffix(),
                           globalText->data(), globalText->size(), CONFIG_SAVE_FAILURE__GLOBAL});
    if (localText)
    {
        const std::string target = directory + LocalFileName();
        // The target name already carries the instance number, so a plain ".tmp" is distinct for
        // each instance.
        changes.push_back({target, target + ".tmp", localText->data(), localText->size(), CONFIG_SAVE_FAILURE__LOCAL});
    }
    if (!SaveConfigTextsTogether(changes.data(), changes.size(), failed))
        return 0;
    failed = CONFIG_SAVE_FAILURE__NONE;
    return 1;
}

}  // namespace

// Null and an empty string both mean that the file is left alone, so this call cannot empty a
// file; ConfigLib_File_Restore_GlobalAndLocal can. The texts are written as given, without being
// parsed.
unsigned ConfigLib_File_Save_GlobalAndLocal(const char* globalText, const char* localText, CONFIG_SAVE_FAILURE* failure)
{
    CONFIG_SAVE_FAILURE ignored;
    // A string_view must not be built from a null pointer, so null is turned into an empty text
    // first.
    const std::string_view global(globalText ? globalText : ""), local(localText ? localText : "");
    return SaveGlobalAndLocalTexts(global.empty() ? nullptr : &global, local.empty() ? nullptr : &local,
                                   failure ? *failure : ignored);
}

// Both pointers must be valid. A missing file counts as read and yields an empty optional. The
// local file is read only after the global one succeeded, so after false localText may be
// untouched.
bool ConfigLib_File_Read_GlobalAndLocal(std::optional<std::string>* globalText, std::optional<std::string>* localText)
{
    std::string directory;
    return ConfigDirectory(directory) && ReadWholeFile(directory + "global.cfg", *globalText) &&
           ReadWholeFile(directory + LocalFileName(), *localText);
}

// Here null and empty differ: null leaves the file alone, while an empty string writes an empty
// file. This lets a file that was empty when it was read get that state back.
unsigned ConfigLib_File_Restore_GlobalAndLocal(const std::string* globalText, const std::string* localText,
                                               CONFIG_SAVE_FAILURE* failure)
{
    CONFIG_SAVE_FAILURE ignored;
    const std::string_view global(globalText ? *globalText : std::string_view()),
        local(localText ? *localText : std::string_view());
    return SaveGlobalAndLocalTexts(globalText ? &global : nullptr, localText ? &local : nullptr,
                                   failure ? *failure : ignored);
}

namespace
{

// A record file of the configuration directory, `name` with the instance number when `instance`.
bool RecordPath(const char* name, bool instance, std::string& path)
{
    if (!ConfigDirectory(path))
        return false;
    // With instance number 2, "ConfigPushUndo" becomes "ConfigPushUndo2.cfgbin". When instance is
    // false, the name is the same for every instance.
    path += std::string(name) + (instance ? InstanceSuffix() : std::string()) + ".cfgbin";
    return true;
}

bool SaveRecord(const char* name, bool instance, const std::string& record)
{
    std::string path;
    // The size is passed along with the data, so a record may contain zero bytes.
    return RecordPath(name, instance, path) && SaveConfigText(path, path + ".tmp", record.data(), record.size());
}

// True with an empty optional when there is no such file; false only when the path cannot be named
// or the file cannot be read.
bool ReadRecord(const char* name, bool instance, std::optional<std::string>* record)
{
    std::string path;
    return RecordPath(name, instance, path) && ReadWholeFile(path, *record);
}

bool RemoveRecord(const char* name, bool instance)
{
    std::string path;
    return RecordPath(name, instance, path) && ConfigFileWriter::Remove(path) == ConfigFileWriter::Result::Done;
}

}  // namespace

// The bool result becomes 1 or 0. Passing true for the instance gives each instance a file of its
// own; the matching read and remove calls must pass the same name and flag to reach it.
unsigned ConfigLib_File_Save_PushUndo(const std::string& record)
{
    return SaveRecord("ConfigPushUndo", true, record);
}

bool ConfigLib_File_Read_PushUndo(std::optional<std::string>* record)
{
    return ReadRecord("ConfigPushUndo", true, record);
}

unsigned ConfigLib_File_Remove_PushUndo()
{
    return RemoveRecord("ConfigPushUndo", true);
}

// Passes false for the instance, so all instances that use this directory work on one file and a
// save replaces what another instance wrote there.
unsigned ConfigLib_File_Save_OwedUndos(const std::string& record)
{
    return SaveRecord("ConfigPushUndoOwed", false, record);
}

bool ConfigLib_File_Read_OwedUndos(std::optional<std::string>* record)
{
    return ReadRecord("ConfigPushUndoOwed", false, record);
}

unsigned ConfigLib_File_Remove_OwedUndos()
{
    return RemoveRecord("ConfigPushUndoOwed", false);
}
