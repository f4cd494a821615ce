/*
 * Keeps a simulated camera's features in memory, built from a line-based text table and read and
 * written by name. Parsing works on local data: lines become features, features are linked into a
 * category tree, command effects are tried out, and only a table that passes replaces the current
 * one. The typed setters and Execute share one path that looks up the feature, applies the change,
 * logs the attempt and recomputes the payload size and frame rates that depend on it. One mutex
 * guards the table, the log and the listener, and the listener is called only after that mutex is
 * released.
 */
#include "FeatureTable.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace
{

// Uses std::to_chars, so the text is the shortest one that reads back to the same double, whatever
// the locale: 0.1 gives "0.1". to_chars writes no terminating zero, which is why the string is
// built from the pointer range.
std::string DoubleText(double value)
{
    char text[64];
    const auto result = std::to_chars(text, text + sizeof(text), value);
    return std::string(text, result.ptr);
}

// Takes the text only when strtod consumes all of it, so "12x" fails because the end pointer stops
// at 'x'. On failure the output keeps its old value.
bool ParseDouble(const std::string& text, double* value)
{
    // Without this check empty text would pass as 0, since the end pointer would already sit on
    // the terminator.
    if (text.empty())
        return false;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    if (*end != 0)
        return false;
    *value = parsed;
    return true;
}

// Matches the exact upper-case name; on no match the output is left as it was, so the caller must
// look at the result.
bool ParseAccess(const std::string& text, FeatureAccess* access)
{
    static const std::pair<const char*, FeatureAccess> kNames[] = {{"RO", FeatureAccess::RO},
                                                                   {"RW", FeatureAccess::RW},
                                                                   {"WO", FeatureAccess::WO},
                                                                   {"NA", FeatureAccess::NA},
                                                                   {"NI", FeatureAccess::NI}};
    for (const auto& [name, value] : kNames)
        if (text == name)
        {
            *access = value;
            return true;
        }
    return false;
}

bool ParseRepresentation(const std::string& text, FeatureRepresentation* representation)
{
    static const std::pair<const char*, FeatureRepresentation> kNames[] = {
        {"Linear", FeatureRepresentation::Linear},
        {"Logarithmic", FeatureRepresentation::Logarithmic},
        {"HexNumber", FeatureRepresentation::HexNumber},
        {"IPV4Address", FeatureRepresentation::IPV4Address},
        {"MACAddress", FeatureRepresentation::MACAddress}};
    for (const auto& [name, value] : kNames)
        if (text == name)
        {
            *representation = value;
            return true;
        }
    return false;
}

// The table's words are lower case, and some are shorter than the enumerator names: "int" stands
// for Integer and "bool" for Boolean.
bool ParseKind(const std::string& text, FeatureKind* kind)
{
    static const std::pair<const char*, FeatureKind> kNames[] = {
        {"category", FeatureKind::Category}, {"int", FeatureKind::Integer},      {"float", FeatureKind::Float},
        {"bool", FeatureKind::Boolean},      {"enum", FeatureKind::Enumeration}, {"command", FeatureKind::Command},
        {"string", FeatureKind::String}};
    for (const auto& [name, value] : kNames)
        if (text == name)
        {
            *kind = value;
            return true;
        }
    return false;
}

// "Name=Value[:NA][:NI][:refuse]" separated by commas.
bool ParseEntries(const std::string& text, std::vector<FEATURE_ENTRY>* entries, std::string* error)
{
    // Entries are appended, so a second "entries" key on the same line adds to the first. Empty
    // text gives no entries and still succeeds here; ParseFeatureLine turns that into an error for
    // an enumeration.
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ','))
    {
        // Cuts an item such as "Slow=2:NA:refuse" at the colons: the head "Slow=2" gives the name
        // and value, then each remaining part is read as a flag.
        std::stringstream parts(item);
        std::string head;
        std::getline(parts, head, ':');
        const size_t equals = head.find('=');
        FEATURE_ENTRY entry;
        if (equals == std::string::npos || equals == 0 || !ParseTableInteger(head.substr(equals + 1), &entry.value))
        {
            *error = "bad entry '" + item + "'";
            return false;
        }
        entry.name = head.substr(0, equals);
        std::string flag;
        // Flags are handled in order, so when both NA and NI are given the last one decides the
        // access.
        while (std::getline(parts, flag, ':'))
        {
            if (flag == "NA")
                entry.access = FeatureAccess::NA;
            else if (flag == "NI")
                entry.access = FeatureAccess::NI;
            else if (flag == "refuse")
                entry.refused = true;
            else
            {
                *error = "bad entry flag '" + flag + "'";
                return false;
            }
        }
        entries->push_back(entry);
    }
    return true;
}

// "Feature=value" separated by commas: what a command sets.
bool ParseEffects(const std::string& text, std::vector<std::pair<std::string, std::string>>* effects,
                  std::string* error)
{
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ','))
    {
        // Splits at the first '=', so the value may itself hold '=' but not a comma. An empty
        // value passes here and is judged later by CheckCommandEffects, once the target's kind is
        // known.
        const size_t equals = item.find('=');
        if (equals == std::string::npos || equals == 0)
        {
            *error = "bad effect '" + item + "'";
            return false;
        }
        effects->emplace_back(item.substr(0, equals), item.substr(equals + 1));
    }
    return true;
}

// Sets a feature's value from text as the camera itself would, past access modes and limits; false
// when the text is no value of the feature's kind.
bool AssignValue(FEATURE& feature, const std::string& text)
{
    // Categories and commands hold no value, so they fall to the default and are refused.
    switch (feature.kind)
    {
    case FeatureKind::Integer: return ParseTableInteger(text, &feature.intValue);
    case FeatureKind::Float: return ParseDouble(text, &feature.floatValue);
    case FeatureKind::Boolean:
        if (text != "0" && text != "1" && text != "true" && text != "false")
            return false;
        feature.intValue = text == "1" || text == "true";
        return true;
    case FeatureKind::Enumeration:
        // Looks at the name only, so an effect can select an entry that is refused, NA or NI,
        // which SetEnum would turn down.
        for (size_t e = 0; e < feature.entries.size(); ++e)
            if (feature.entries[e].name == text)
            {
                feature.entry = e;
                return true;
            }
        return false;
    case FeatureKind::String: feature.text = text; return true;
    default: return false;
    }
}

// Stores one key=value pair in the feature. The kind must be set beforehand, because it decides
// how the value is read and which keys are allowed: "sets" on anything but a command ends up as an
// unknown key. A false result always comes with an error text.
bool ApplyKey(FEATURE& feature, const std::string& key, const std::string& value, std::string* error)
{
    const bool isInt = feature.kind == FeatureKind::Integer || feature.kind == FeatureKind::Boolean;
    bool ok = true;
    if (key == "category")
        feature.category = value;
    else if (key == "display")
        feature.displayName = value;
    else if (key == "description")
        feature.description = value;
    else if (key == "access")
        ok = ParseAccess(value, &feature.access);
    else if (key == "repr")
        ok = ParseRepresentation(value, &feature.representation);
    else if (key == "refuse")
        feature.refused = value == "1";
    else if (key == "entries")
        return ParseEntries(value, &feature.entries, error);
    else if (key == "sets" && feature.kind == FeatureKind::Command)
        return ParseEffects(value, &feature.effects, error);
    else if (key == "value" && feature.kind == FeatureKind::Enumeration)
        feature.text = value;  // resolved to an entry once the entries are known
    else if (key == "value" && feature.kind == FeatureKind::String)
        feature.text = value;
    else if (key == "value" || key == "min" || key == "max" || key == "inc")
    {
        // Both pointers are picked from the key, and the feature's kind then decides which one is
        // written. "inc" is the case left over after the other three.
        int64_t* intField = key == "value" ? &feature.intValue
                            : key == "min" ? &feature.intMin
                            : key == "max" ? &feature.intMax
                                           : &feature.intIncrement;
        double* floatField = key == "value" ? &feature.floatValue
                             : key == "min" ? &feature.floatMin
                             : key == "max" ? &feature.floatMax
                                            : &feature.floatIncrement;
        // The words true and false are turned into 1 and 0 before parsing. Kinds that reach this
        // point without being numeric, such as a command given "min", are reported as a bad value.
        if (isInt)
            ok = ParseTableInteger(value == "true" ? "1" : value == "false" ? "0" : value, intField);
        else if (feature.kind == FeatureKind::Float)
            ok = ParseDouble(value, floatField);
        else
            ok = false;
    }
    else
    {
        *error = "unknown key '" + key + "'";
        return false;
    }
    if (!ok)
        *error = "bad value '" + value + "' for '" + key + "'";
    return ok;
}

}  // namespace

// Accepts a whole-text integer that fits in 64 bits and leaves the output alone otherwise.
bool ParseTableInteger(const std::string& text, int64_t* value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoll reports overflow only through errno and never resets it, so an old error would
    // otherwise make a good number fail.
    errno = 0;
    // Base 0 lets the prefix choose the base: "0x10" is 16, "10" is 10 and "010" is 8.
    const long long parsed = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != 0)
        return false;
    *value = parsed;
    return true;
}

// Goes through the signed parser, so negative numbers are refused and the largest count is the
// largest int64_t, not the full unsigned range.
bool ParseTableCount(const std::string& text, uint64_t* value)
{
    int64_t parsed = 0;
    if (!ParseTableInteger(text, &parsed) || parsed < 0)
        return false;
    *value = static_cast<uint64_t>(parsed);
    return true;
}

// Empty items are dropped, so "a,,b," gives just "a" and "b".
std::vector<std::string> SplitTableList(const std::string& text)
{
    std::vector<std::string> items;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ','))
        if (!item.empty())
            items.push_back(item);
    return items;
}

bool ReadTableFile(const std::string& path, std::string* text)
{
    // Binary mode keeps the bytes as they are on disk; a carriage return from a Windows line
    // ending is later treated as a blank by TokenizeTableLine.
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::stringstream content;
    // For an empty file this insertion sets the fail bit of the string stream, but the result is
    // still empty text and success.
    content << file.rdbuf();
    *text = content.str();
    return true;
}

// Splits at blanks outside quotes. A quote may open in the middle of a token, so display="Frame
// rate" becomes the single token display=Frame rate, without the quotes. Tokens are appended, so
// the caller passes an empty vector.
bool TokenizeTableLine(const std::string& line, std::vector<std::string>* tokens)
{
    std::string token;
    bool quoted = false, inToken = false;
    for (char c : line)
    {
        if (c == '"')
        {
            quoted = !quoted;
            // Marks a token as begun even if nothing follows, so that "" yields an empty token
            // instead of vanishing.
            inToken = true;
        }
        else if (!quoted && (c == ' ' || c == '\t' || c == '\r'))
        {
            if (inToken)
                tokens->push_back(token);
            token.clear();
            inToken = false;
        }
        else
        {
            token += c;
            inToken = true;
        }
    }
    if (inToken)
        tokens->push_back(token);
    // Still being inside quotes here means the closing one is absent; the tokens collected so far
    // should then be ignored, as Parse does.
    return !quoted;
}

const char* FeatureAccessName(FeatureAccess access)
{
    // Indexed by the enumerator's number, so this list must keep the same order as FeatureAccess,
    // and a new access mode needs a name here too.
    static const char* const kNames[] = {"RO", "RW", "WO", "NA", "NI"};
    return kNames[static_cast<int>(access)];
}

bool FeatureTable::Load(const std::string& path, std::string* error)
{
    std::string text;
    if (!ReadTableFile(path, &text))
    {
        *error = "cannot open '" + path + "'";
        return false;
    }
    return Parse(text, error);
}

namespace
{

// The table's coupling line, when it has one.
struct COUPLING_LINE
{
    bool present = false;
    double bandwidth = 0;
    bool resultingOnly = false;
};

// "coupling bandwidth=<bytes per second> [limit=rate|resulting]" (tokens[0] is "coupling").
bool ParseCouplingLine(const std::vector<std::string>& tokens, const std::string& where, COUPLING_LINE* coupling,
                       std::string* error)
{
    // The line's presence alone turns coupling on, even with no bandwidth given. Parse hands the
    // same struct to every coupling line, so a later line overrides only the settings it names.
    coupling->present = true;
    for (size_t i = 1; i < tokens.size(); ++i)
    {
        if (tokens[i] == "limit=rate" || tokens[i] == "limit=resulting")
            coupling->resultingOnly = tokens[i] == "limit=resulting";
        else if (tokens[i].rfind("bandwidth=", 0) != 0 || !ParseDouble(tokens[i].substr(10), &coupling->bandwidth))
        {
            *error = where + "bad coupling '" + tokens[i] + "'";
            return false;
        }
    }
    return true;
}

// "<kind> <name> key=value ...": the feature with its keys applied and an enumeration's value
// resolved to its entry.
bool ParseFeatureLine(const std::vector<std::string>& tokens, const std::string& where, FEATURE* feature,
                      std::string* error)
{
    if (tokens.size() < 2 || !ParseKind(tokens[0], &feature->kind))
    {
        *error = where + "expected '<kind> <name> key=value ...'";
        return false;
    }
    feature->name = tokens[1];
    // The name serves as display name until a "display" key replaces it.
    feature->displayName = tokens[1];
    for (size_t i = 2; i < tokens.size(); ++i)
    {
        const size_t equals = tokens[i].find('=');
        std::string message;
        // An empty message afterwards means the token had no '=', since ApplyKey was then not
        // called; this is how the error below picks its wording.
        if (equals == std::string::npos ||
            !ApplyKey(*feature, tokens[i].substr(0, equals), tokens[i].substr(equals + 1), &message))
        {
            *error = where + (message.empty() ? "expected key=value, got '" + tokens[i] + "'" : message);
            return false;
        }
    }
    if (feature->kind != FeatureKind::Enumeration)
        return true;
    // Later code indexes entries with the current entry without a check, so an enumeration must
    // have at least one.
    if (feature->entries.empty())
    {
        *error = where + "enumeration without entries";
        return false;
    }
    // The "value" key may come before "entries" on the line, so its text was parked in
    // feature->text and is looked up only now. With no value given, the first entry stays
    // selected; a name that matches nothing is caught by the comparison after the loop.
    feature->entry = 0;
    for (size_t e = 0; e < feature->entries.size(); ++e)
        if (feature->entries[e].name == feature->text)
            feature->entry = e;
    if (!feature->text.empty() && feature->entries[feature->entry].name != feature->text)
    {
        *error = where + "unknown entry '" + feature->text + "'";
        return false;
    }
    // The text was only a carrier for the entry name, so an enumeration ends with it empty.
    feature->text.clear();
    return true;
}

// Checks that the first feature is the root category and the names are unique, and links every
// other feature to its category.
bool LinkCategories(std::vector<FEATURE>& features, std::string* error)
{
    constexpr size_t NPOS = FeatureTable::NPOS;
    if (features.empty() || features[0].kind != FeatureKind::Category || !features[0].category.empty())
    {
        *error = "the first item must be the root category";
        return false;
    }
    // Names looked up by index: tables of tens of thousands of features parse in linear time.
    std::unordered_map<std::string, std::vector<size_t>> categories;
    // Collects the categories before any linking, so a feature may name a category that comes
    // further down in the table.
    for (size_t j = 0; j < features.size(); ++j)
        if (features[j].kind == FeatureKind::Category)
            categories[features[j].name].push_back(j);
    // Starts with the root's name because the loop below begins at index 1; a later feature
    // reusing that name is then caught as well.
    std::unordered_set<std::string> seen{features[0].name};
    for (size_t i = 1; i < features.size(); ++i)
    {
        if (!seen.insert(features[i].name).second)
        {
            *error = "duplicate feature '" + features[i].name + "'";
            return false;
        }
        const std::string& parentName = features[i].category.empty() ? features[0].name : features[i].category;
        // The last category of that name other than the feature itself.
        size_t parent = NPOS;
        // Skipping index i keeps a category from becoming its own parent, for instance when it
        // names itself as its category.
        if (const auto found = categories.find(parentName); found != categories.end())
            for (auto j = found->second.rbegin(); j != found->second.rend() && parent == NPOS; ++j)
                if (*j != i)
                    parent = *j;
        if (parent == NPOS)
        {
            *error = "feature '" + features[i].name + "' names an unknown category '" + parentName + "'";
            return false;
        }
        // Writes the root's name into features that gave no category, so after linking only the
        // root has an empty one.
        features[i].category = parentName;
        // Children are stored as positions in this vector, so the features must not be reordered
        // or removed afterwards.
        features[parent].children.push_back(i);
    }
    return true;
}

// Every command's effects name a feature and a value that feature can take.
bool CheckCommandEffects(const std::vector<FEATURE>& features, std::string* error)
{
    constexpr size_t NPOS = FeatureTable::NPOS;
    for (const FEATURE& command : features)
        for (const auto& [target, value] : command.effects)
        {
            size_t index = NPOS;
            for (size_t j = 0; j < features.size(); ++j)
                if (features[j].name == target)
                    index = j;
            // Tries the value on a copy, so the check leaves the table itself unchanged. A target
            // that isn't found gets an empty feature and is refused by the test below.
            FEATURE probe = index != NPOS ? features[index] : FEATURE{};
            if (index == NPOS || !AssignValue(probe, value))
            {
                *error = "command '" + command.name + "' sets '" + target + "' to '" + value +
                         "', which is no value of such a feature";
                return false;
            }
        }
    return true;
}

}  // namespace

// On failure the current table, its log and its coupling settings stay as they were, since members
// are touched only after all checks. A successful parse replaces them without calling the
// listener.
bool FeatureTable::Parse(const std::string& text, std::string* error)
{
    std::vector<FEATURE> features;
    COUPLING_LINE coupling;
    std::stringstream lines(text);
    std::string line;
    // Blank and comment lines count too, so the number in an error matches the line in the file.
    for (unsigned number = 1; std::getline(lines, line); ++number)
    {
        const std::string where = "line " + std::to_string(number) + ": ";
        // The cut comes before quotes are looked at, so '#' starts a comment even inside a quoted
        // value.
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        std::vector<std::string> tokens;
        if (!TokenizeTableLine(line, &tokens))
        {
            *error = where + "unterminated quote";
            return false;
        }
        if (tokens.empty())
            continue;
        if (tokens[0] == "coupling")
        {
            if (!ParseCouplingLine(tokens, where, &coupling, error))
                return false;
            continue;
        }
        FEATURE feature;
        if (!ParseFeatureLine(tokens, where, &feature, error))
            return false;
        features.push_back(std::move(feature));
    }
    if (!LinkCategories(features, error) || !CheckCommandEffects(features, error))
        return false;

    std::lock_guard<std::mutex> lock(m_mutex);
    m_features = std::move(features);
    m_writes.clear();
    // Packs three states into one number: -1 means no coupling, 0 means coupling without a size
    // limit, and a positive value is the bandwidth in bytes per second. Couple relies on this
    // encoding.
    m_bandwidth = coupling.present ? (coupling.bandwidth > 0 ? coupling.bandwidth : 0) : -1;
    m_limitResultingOnly = coupling.resultingOnly;
    const size_t rate = FindLocked("AcquisitionFrameRate");
    // Remembers the table's own maximum frame rate, because Couple overwrites floatMax and needs
    // the original to raise the limit again when images get smaller.
    m_rateCap = rate != NPOS ? m_features[rate].floatMax : 0;
    return true;
}

size_t FeatureTable::Count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_features.size();
}

// The caller must hold m_mutex. Code that already holds it has to use this and not Find, which
// would lock the same non-recursive mutex again.
size_t FeatureTable::FindLocked(const std::string& name) const
{
    for (size_t i = 0; i < m_features.size(); ++i)
        if (m_features[i].name == name)
            return i;
    return NPOS;
}

size_t FeatureTable::Find(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return FindLocked(name);
}

// Returns a copy, so the caller can read it without the lock while others write. An index past the
// end gives a default feature.
FEATURE FeatureTable::Snapshot(size_t index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return index < m_features.size() ? m_features[index] : FEATURE{};
}

// The common path of the typed setters and Execute, called with m_mutex held. The apply callback
// checks kind and limits and must leave the feature unchanged when it returns false. Indices of
// altered features go to changed, for the caller to pass to Notify after unlocking.
bool FeatureTable::WriteLocked(const std::string& operation, const std::string& name, const std::string& valueText,
                               const std::function<bool(FEATURE&)>& apply, std::vector<size_t>* changed)
{
    const size_t index = FindLocked(name);
    bool accepted = false;
    if (index != NPOS)
    {
        FEATURE& feature = m_features[index];
        // The order matters: apply changes the feature, so it runs only once access and the
        // refusal switch have let the write through.
        accepted = feature.Writable() && !feature.refused && apply(feature);
    }
    // Failed attempts are logged as well, including those on unknown names, with accepted set to
    // false.
    m_writes.push_back(FEATURE_WRITE{operation, name, valueText, accepted});
    if (accepted)
    {
        // Added even when the new value equals the old one, and before Couple, which looks through
        // this list to avoid adding an index twice.
        changed->push_back(index);
        Couple(index, changed);
    }
    return accepted;
}

// Must be called without m_mutex held. The listener is copied under the lock and run outside it,
// so it can call back into the table without deadlock. A listener replaced meanwhile may therefore
// still get one last call.
void FeatureTable::Notify(const std::vector<size_t>& changed)
{
    ChangeListener listener;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        listener = m_listener;
    }
    if (listener && !changed.empty())
        listener(changed);
}

namespace
{

// Steps are counted from the minimum, not from zero: with minimum 16 and increment 8, 40 passes
// (24 % 8 is 0) and 42 fails (26 % 8 is 2). The subtraction is unsigned because the distance
// between two int64_t values can exceed the signed range. An increment of zero or less switches
// the step check off.
bool InIntRange(const FEATURE& feature, int64_t value)
{
    if (value < feature.intMin || value > feature.intMax)
        return false;
    // Off the increment: the camera refuses, as GenApi does.
    return feature.intIncrement <= 0 || (static_cast<uint64_t>(value) - static_cast<uint64_t>(feature.intMin)) %
                                                static_cast<uint64_t>(feature.intIncrement) ==
                                            0;
}

}  // namespace

bool FeatureTable::SetBool(const std::string& name, bool value)
{
    std::vector<size_t> changed;
    bool accepted;
    {
        // The inner block releases the lock before Notify takes it again; the other setters have
        // the same shape for the same reason.
        std::lock_guard<std::mutex> lock(m_mutex);
        accepted = WriteLocked(
            "SetBool", name, value ? "1" : "0",
            [&](FEATURE& feature) {
                if (feature.kind != FeatureKind::Boolean)
                    return false;
                feature.intValue = value ? 1 : 0;
                return true;
            },
            &changed);
    }
    Notify(changed);
    return accepted;
}

// Also writes booleans, where any nonzero value means true, and enumerations, where the number is
// matched against the entries' values.
bool FeatureTable::SetInt(const std::string& name, int64_t value)
{
    std::vector<size_t> changed;
    bool accepted;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        accepted = WriteLocked(
            "SetInt", name, std::to_string(value),
            [&](FEATURE& feature) {
                switch (feature.kind)
                {
                case FeatureKind::Boolean: feature.intValue = value != 0; return true;
                case FeatureKind::Integer:
                    if (!InIntRange(feature, value))
                        return false;
                    feature.intValue = value;
                    return true;
                case FeatureKind::Enumeration:
                    for (size_t e = 0; e < feature.entries.size(); ++e)
                    {
                        const FEATURE_ENTRY& entry = feature.entries[e];
                        // An entry that can't be chosen is passed over and the search goes on, so
                        // another entry with the same value can still match.
                        if (entry.value == value && !entry.refused && entry.access != FeatureAccess::NA &&
                            entry.access != FeatureAccess::NI)
                        {
                            feature.entry = e;
                            return true;
                        }
                    }
                    return false;
                default: return false;
                }
            },
            &changed);
    }
    Notify(changed);
    return accepted;
}

bool FeatureTable::SetFloat(const std::string& name, double value)
{
    std::vector<size_t> changed;
    bool accepted;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        accepted = WriteLocked(
            "SetFloat", name, DoubleText(value),
            [&](FEATURE& feature) {
                // NaN needs its own test because its comparisons with the limits are both false
                // and would let it through. The limits themselves are accepted.
                if (feature.kind != FeatureKind::Float || std::isnan(value) || value < feature.floatMin ||
                    value > feature.floatMax)
                    return false;
                feature.floatValue = value;
                return true;
            },
            &changed);
    }
    Notify(changed);
    return accepted;
}

bool FeatureTable::SetEnum(const std::string& name, const std::string& entryName)
{
    std::vector<size_t> changed;
    bool accepted;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        accepted = WriteLocked(
            "SetEnum", name, entryName,
            [&](FEATURE& feature) {
                // Requires RW on top of the check in WriteLocked, so a write-only enumeration is
                // refused here.
                if (feature.kind != FeatureKind::Enumeration || feature.access != FeatureAccess::RW)
                    return false;
                for (size_t e = 0; e < feature.entries.size(); ++e)
                {
                    const FEATURE_ENTRY& entry = feature.entries[e];
                    if (entry.name != entryName)
                        continue;
                    // The first entry with the name settles the matter: if it can't be chosen the
                    // write fails, with no look at later ones.
                    if (entry.refused || entry.access == FeatureAccess::NA || entry.access == FeatureAccess::NI)
                        return false;
                    feature.entry = e;
                    return true;
                }
                return false;
            },
            &changed);
    }
    Notify(changed);
    return accepted;
}

bool FeatureTable::Execute(const std::string& name)
{
    std::vector<size_t> changed;
    bool accepted;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::pair<std::string, std::string>> effects;
        accepted = WriteLocked(
            "Execute", name, "",
            [&](FEATURE& feature) {
                if (feature.kind != FeatureKind::Command)
                    return false;
                ++feature.executions;
                // The callback sees only the command itself, so the effects are copied out and
                // applied after the command has been logged as accepted.
                effects = feature.effects;
                return true;
            },
            &changed);
        // Still under the same lock, so no other thread can see the command run with only part of
        // its effects, and the listener gets all changes in one call.
        if (accepted)
            ApplyEffectsLocked(effects, &changed);
    }
    Notify(changed);
    return accepted;
}

// Called with m_mutex held. Effects apply in table order, so a later one for the same feature
// wins. They bypass access, refusal and limits and leave no entry in the write log.
void FeatureTable::ApplyEffectsLocked(const std::vector<std::pair<std::string, std::string>>& effects,
                                      std::vector<size_t>* changed)
{
    for (const auto& [target, value] : effects)
    {
        const size_t index = FindLocked(target);
        // Parse checked every effect against its feature.
        if (index == NPOS || !AssignValue(m_features[index], value))
            continue;
        // A feature may already be listed, because an earlier effect set it or Couple changed it
        // as a consequence.
        if (std::find(changed->begin(), changed->end(), index) == changed->end())
            changed->push_back(index);
        // Runs after each effect, so a command that sets Width also updates the payload size and
        // frame rates.
        Couple(index, changed);
    }
}

// Affects how later writes are answered; no value changes, so the listener isn't called. An
// unknown name is ignored.
void FeatureTable::SetRefused(const std::string& name, bool refused)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const size_t index = FindLocked(name); index != NPOS)
        m_features[index].refused = refused;
}

void FeatureTable::SetEntryRefused(const std::string& name, const std::string& entryName, bool refused)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const size_t index = FindLocked(name); index != NPOS)
        for (FEATURE_ENTRY& entry : m_features[index].entries)
            if (entry.name == entryName)
                entry.refused = refused;
}

// Changes the access from the camera's side: it isn't logged as a write, but the listener is told.
// An unknown name returns before Notify.
void FeatureTable::SetAccess(const std::string& name, FeatureAccess access)
{
    size_t index;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        index = FindLocked(name);
        if (index == NPOS)
            return;
        m_features[index].access = access;
    }
    Notify({index});
}

// The current value isn't moved into the new limits; they apply to later SetInt calls.
void FeatureTable::SetIntLimits(const std::string& name, int64_t min, int64_t max)
{
    size_t index;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        index = FindLocked(name);
        if (index == NPOS)
            return;
        m_features[index].intMin = min;
        m_features[index].intMax = max;
    }
    Notify({index});
}

// Sets both under one lock, so no reader sees the new value with the old maximum. Couple isn't run
// and m_rateCap stays, so a maximum given here to AcquisitionFrameRate can be replaced at the next
// coupled geometry write.
void FeatureTable::SetFloatValueAndMax(const std::string& name, double value, double max)
{
    size_t index;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        index = FindLocked(name);
        if (index == NPOS)
            return;
        m_features[index].floatValue = value;
        m_features[index].floatMax = max;
    }
    Notify({index});
}

std::vector<FEATURE_WRITE> FeatureTable::WriteLog() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
}

void FeatureTable::ClearWriteLog()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writes.clear();
}

// An empty listener turns notifications off, as Notify tests it before the call.
void FeatureTable::SetChangeListener(ChangeListener listener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listener = std::move(listener);
}

// Handles two layouts of format code. Above 0xFFFF the bit count is read straight from bits 16 to
// 23: 0x02180014 gives 0x18, so 24. Smaller codes combine a depth from the low four bits with a
// factor from the second byte: 0x0401 gives 8 times 3, also 24.
unsigned FeatureTable::BitsPerPixel(int64_t formatValue)
{
    if (formatValue > 0xFFFF)
        return static_cast<unsigned>((formatValue >> 16) & 0xFF);
    static const unsigned kDepth[] = {0, 8, 10, 12, 14, 16};
    const unsigned depthCode = static_cast<unsigned>(formatValue & 0xF);
    // Depth codes 6 to 15 lie past the end of the table, so they become 0 and the result falls
    // back to 8 bits, as for depth code 0.
    const unsigned component = depthCode < 6 ? kDepth[depthCode] : 0;
    const unsigned family = static_cast<unsigned>((formatValue >> 8) & 0xFF);
    const unsigned factor = family == 0x04 ? 3 : family == 0x05 ? 4 : 1;
    return component ? component * factor : 8;
}

// Recomputes what depends on the feature just written, with m_mutex held by the caller. Image size
// and pixel format drive the payload size and the rate limit, and those or the rate itself drive
// the resulting rate. Dependents are set directly, not through WriteLocked, so they are neither
// logged nor coupled again.
void FeatureTable::Couple(size_t written, std::vector<size_t>* changed)
{
    if (m_bandwidth < 0)
        return;
    const std::string& name = m_features[written].name;
    const bool geometry = name == "Width" || name == "Height" || name == "PixelFormat";
    if (!geometry && name != "AcquisitionFrameRate")
        return;
    auto mark = [&](size_t index) {
        for (size_t seen : *changed)
            if (seen == index)
                return;
        changed->push_back(index);
    };
    const size_t width = FindLocked("Width");
    const size_t height = FindLocked("Height");
    const size_t format = FindLocked("PixelFormat");
    const size_t payload = FindLocked("PayloadSize");
    const size_t rate = FindLocked("AcquisitionFrameRate");
    const size_t resulting = FindLocked("ResultingFrameRate");

    // A feature absent from the table counts as 0 here, which makes the byte count 0 and so lifts
    // the size limit.
    const int64_t w = width != NPOS ? m_features[width].intValue : 0;
    const int64_t h = height != NPOS ? m_features[height].intValue : 0;
    // Relies on PixelFormat being an enumeration, which ParseFeatureLine never lets through
    // without entries.
    const unsigned bits = format != NPOS ? BitsPerPixel(m_features[format].entries[m_features[format].entry].value) : 8;
    // In double: limits of a made-up table may be anything, and the product must not overflow.
    const double product = static_cast<double>(w) * static_cast<double>(h) * bits / 8;
    // The bound lies just below the largest int64_t, because converting a larger double would be
    // undefined. 1920 x 1080 at 12 bits gives 3110400 bytes; a product that isn't positive or is
    // too large gives 0.
    const int64_t bytes = product > 0 && product < 9.0e18 ? static_cast<int64_t>(product) : 0;
    // Frames per second that the bandwidth allows: 311040000 bytes per second over 3110400 bytes
    // is 100. HUGE_VAL stands for no limit and drops out of the fmin calls below.
    const double sizeLimit = m_bandwidth > 0 && bytes > 0 ? m_bandwidth / static_cast<double>(bytes) : HUGE_VAL;

    if (geometry)
    {
        if (payload != NPOS && m_features[payload].intValue != bytes)
        {
            m_features[payload].intValue = bytes;
            mark(payload);
        }
        if (rate != NPOS && !m_limitResultingOnly)
        {
            // Starts from the table's own cap, not the current maximum, so the limit can rise
            // again. With a cap of 200 and a size limit of 100, a rate of 150 drops to 100;
            // halving the height brings the maximum back to 200, while the rate stays at 100.
            const double max = std::fmin(m_rateCap, sizeLimit);
            FEATURE& r = m_features[rate];
            if (r.floatMax != max || r.floatValue > max)
            {
                r.floatMax = max;
                r.floatValue = std::fmin(r.floatValue, max);
                mark(rate);
            }
        }
    }
    if (rate != NPOS && resulting != NPOS)
    {
        // The rate can lie above its maximum, since command effects and SetFloatValueAndMax store
        // it unchecked, so it is limited here again.
        double value = std::fmin(m_features[rate].floatValue, m_features[rate].floatMax);
        // In this mode the size limit was not worked into the rate's maximum, so a high rate can
        // still be set and only the resulting rate shows the limit.
        if (m_limitResultingOnly)
            value = std::fmin(value, sizeLimit);
        if (m_features[resulting].floatValue != value)
        {
            m_features[resulting].floatValue = value;
            mark(resulting);
        }
    }
}
