/*
 * Models one simulated grabber: its feature set, link power, digital lines, timers and cameras.
 * The constructor fills the store from the profile; Write then checks a value, stores it under the
 * current selector entry and calls AfterWrite, which carries the side effects on timers, user
 * outputs and link power. Reads ask ComputedRead first, since line levels and link power are kept
 * outside the store. No timer runs by itself: NextTick tells when the next tick is due and
 * TakeDueTicks hands out those that are. Nothing here takes a lock, so callers have to serialise
 * their calls.
 */
#include "SimKayaGrabber.h"

#include <algorithm>
#include <cmath>

#include "SimKayaSystem.h"

namespace simkaya
{

namespace
{

const char* const kCategoryDevice = "DeviceControl";
const char* const kCategoryStatistics = "Statistics";
const char* const kCategoryPower = "PoCXP";
const char* const kCategoryTimers = "TimerControl";
const char* const kCategoryLines = "DigitalIOControl";

// The order fixes the values of the LineSelector entries, eight per family: KY_TTL_0 is 0,
// KY_LVTTL_0 is 8, KY_OPTO_IN_0 is 16 and KY_OPTO_OUT_0 is 24.
const char* const kLineFamilies[] = {"KY_TTL_", "KY_LVTTL_", "KY_OPTO_IN_", "KY_OPTO_OUT_"};
constexpr unsigned kLinesPerFamily = 8;
// Has to agree with the mask below, one bit per output, and stay at 10 or less because NumberAfter
// reads a single digit.
constexpr unsigned kUserOutputs = 8;
constexpr int64_t kUserOutputMask = 0xFF;

std::vector<std::string> Numbered(const std::string& prefix, unsigned count)
{
    std::vector<std::string> names;
    for (unsigned i = 0; i < count; ++i)
        names.push_back(prefix + std::to_string(i));
    return names;
}

void Append(std::vector<std::string>* names, const std::vector<std::string>& more)
{
    names->insert(names->end(), more.begin(), more.end());
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
    // Searching backwards from position 0 can match only at the very start, so the rest of a long
    // text is not scanned.
    return text.rfind(prefix, 0) == 0;
}

// The number after `prefix` in names such as "KY_USER_OUT_3"; -1 when the name is not of that form.
int NumberAfter(const std::string& text, const std::string& prefix)
{
    // Exactly one digit may follow the prefix. "PoCXPAutoActive" therefore does not pass for a
    // numbered "PoCXP" feature, and "KY_USER_OUT_12" gives -1.
    if (!StartsWith(text, prefix) || text.size() != prefix.size() + 1 || text.back() < '0' || text.back() > '9')
        return -1;
    return text.back() - '0';
}

Feature Plain(const std::string& name, FeatureKind kind, const std::string& category, bool writable = true)
{
    Feature feature;
    feature.name = name;
    feature.kind = kind;
    feature.category = category;
    feature.writable = writable;
    if (kind == FeatureKind::Boolean)
        feature.intMax = 1;
    return feature;
}

}  // namespace

// The cameras get their place in the profile as index, the same number that CameraHandle encodes
// and CameraAt expects. Their feature tables are not read here but in LoadCameras, which can
// report an error.
Grabber::Grabber(const GrabberProfile& profile, unsigned device, const System* system)
    : m_profile(profile), m_device(device), m_system(system)
{
    for (const std::string& failure : profile.failures)
        m_failures.insert(failure);
    // All MAX_LINKS slots are set, also those beyond the profile's link count; LinkPowered and
    // PowerLink keep these from being seen.
    for (unsigned link = 0; link < MAX_LINKS; ++link)
        m_power[link] = profile.power;
    BuildFeatures();
    for (size_t i = 0; i < profile.cameras.size(); ++i)
        m_cameras.push_back(
            std::make_unique<simkaya::Camera>(profile.cameras[i], device, static_cast<unsigned>(i), profile.timers));
}

bool Grabber::LoadCameras(std::string* error)
{
    // Stops at the first camera that fails, leaving its reason in *error; cameras before it stay
    // loaded and those after it are not tried.
    for (const auto& camera : m_cameras)
        if (!camera->Load(error))
            return false;
    return true;
}

void Grabber::SetFailure(const std::string& failure, bool on)
{
    if (on)
        m_failures.insert(failure);
    else
        m_failures.erase(failure);
}

// An entry's value is its place in the list, so the order of the names matters: in {"Input",
// "Output"} Output is 1, the number Write tests for LineMode.
void Grabber::AddEnum(const std::string& name, const std::string& category, const std::vector<std::string>& entries,
                      const std::string& selector, bool isSelector)
{
    Feature feature = Plain(name, FeatureKind::Enumeration, category);
    for (size_t i = 0; i < entries.size(); ++i)
        feature.entries.push_back({entries[i], static_cast<int64_t>(i)});
    feature.selector = selector;
    feature.isSelector = isSelector;
    m_store.Add(std::move(feature));
}

// The order of the Add calls is the order in the store, and so the order in which Definitions
// lists categories and the features within them.
void Grabber::BuildFeatures()
{
    Feature links = Plain("MaxLinks", FeatureKind::Integer, kCategoryDevice, false);
    links.defaultInt = m_profile.links;
    m_store.Add(links);
    Feature serial = Plain("SerialNumber", FeatureKind::Integer, kCategoryDevice, false);
    serial.defaultInt = m_profile.serial;
    m_store.Add(serial);
    Feature cameraSelector = Plain("CameraSelector", FeatureKind::Integer, kCategoryDevice);
    cameraSelector.intMax = 63;
    m_store.Add(cameraSelector);
    AddEnum("TriggerMode", kCategoryDevice, {"Off", "On"});

    // The profile's list is followed as it stands. PoCXPAutoAvailable brings its companion
    // PoCXPAutoActive along; every other name becomes a read-only integer that starts at 0.
    for (const std::string& name : m_profile.defines)
    {
        if (name == "PoCXPAutoAvailable")
        {
            Feature available = Plain(name, FeatureKind::Boolean, kCategoryPower, false);
            available.defaultInt = 1;
            m_store.Add(available);
            Feature active = Plain("PoCXPAutoActive", FeatureKind::Boolean, kCategoryPower, false);
            active.defaultInt = m_profile.pocxpAutoActive;
            m_store.Add(active);
        }
        else
            m_store.Add(Plain(name, FeatureKind::Integer, kCategoryStatistics, false));
    }

    if (m_profile.pocxp)
    {
        // "All" comes first and so is the selection at start: until a test picks a link, the two
        // commands act on every link.
        std::vector<std::string> selection{"All"};
        Append(&selection, Numbered("Link", m_profile.links));
        AddEnum("CxpPoCxpHostConnectionSelector", kCategoryPower, selection, "", true);
        for (const char* command : {"CxpPoCxpAuto", "CxpPoCxpTurnOff"})
        {
            Feature feature = Plain(command, FeatureKind::Command, kCategoryPower);
            feature.selector = "CxpPoCxpHostConnectionSelector";
            m_store.Add(feature);
        }
        for (unsigned link = 0; link < m_profile.links; ++link)
            AddEnum("PoCXP" + std::to_string(link), kCategoryPower, {"Off", "On"});
    }

    if (m_profile.timers > 0)
    {
        AddEnum("TimerSelector", kCategoryTimers, Numbered("Timer", m_profile.timers), "", true);
        // The index rule of AddEnum applies here too: the timer outputs come last, so their values
        // do not depend on how many timers the profile has before them.
        std::vector<std::string> sources{"KY_DISABLED", "KY_CONTINUOUS"};
        for (const char* family : {"KY_TTL_", "KY_LVTTL_", "KY_OPTO_IN_"})
            Append(&sources, Numbered(family, kLinesPerFamily));
        Append(&sources, Numbered("KY_TIMER_ACTIVE_", m_profile.timers));
        AddEnum("TimerTriggerSource", kCategoryTimers, sources, "TimerSelector");
        AddEnum("TimerActivation", kCategoryTimers, {"RisingEdge", "FallingEdge", "AnyEdge", "LevelHigh", "LevelLow"},
                "TimerSelector");
        AddEnum("TimerEventMode", kCategoryTimers, {"Disabled", "Enabled"}, "TimerSelector");
        Feature inverter = Plain("TimerOutputInverter", FeatureKind::Boolean, kCategoryTimers);
        inverter.selector = "TimerSelector";
        m_store.Add(inverter);
        for (const char* name : {"TimerDelay", "TimerDuration"})
        {
            Feature time = Plain(name, FeatureKind::Float, kCategoryTimers);  // microseconds
            time.selector = "TimerSelector";
            // In microseconds, so a delay or duration of up to 1000 seconds passes the check in
            // Write.
            time.floatMax = 1e9;
            m_store.Add(time);
        }
    }

    std::vector<std::string> lines;
    for (const char* family : kLineFamilies)
        Append(&lines, Numbered(family, kLinesPerFamily));
    AddEnum("LineSelector", kCategoryLines, lines, "", true);
    AddEnum("LineMode", kCategoryLines, {"Input", "Output"}, "LineSelector");
    // Entries start at 0, which is Input for LineMode. The opto outputs cannot be inputs, so their
    // value is preset here, past the rule in Write; the reference stays good because features do
    // not move in the store.
    Feature& mode = *m_store.Find("LineMode");
    for (const std::string& line : Numbered("KY_OPTO_OUT_", kLinesPerFamily))
        mode.ints[line] = 1;
    Feature inverter = Plain("LineInverter", FeatureKind::Boolean, kCategoryLines);
    inverter.selector = "LineSelector";
    m_store.Add(inverter);
    std::vector<std::string> sources{"KY_DISABLED"};
    Append(&sources, Numbered("KY_USER_OUT_", kUserOutputs));
    Append(&sources, Numbered("KY_TIMER_ACTIVE_", m_profile.timers));
    AddEnum("LineSource", kCategoryLines, sources, "LineSelector");
    Feature status = Plain("LineStatus", FeatureKind::Boolean, kCategoryLines, false);
    status.selector = "LineSelector";
    m_store.Add(status);
    AddEnum("LineEventMode", kCategoryLines, {"Disabled", "RisingEdge", "FallingEdge", "AnyEdge"}, "LineSelector");
    Feature value = Plain("UserOutputValueAll", FeatureKind::Integer, kCategoryLines);
    value.intMax = kUserOutputMask;
    m_store.Add(value);
    Feature mask = Plain("UserOutputValueAllMask", FeatureKind::Integer, kCategoryLines);
    mask.intMax = kUserOutputMask;
    // With all bits in the mask at start, a plain write of UserOutputValueAll sets all eight
    // outputs.
    mask.defaultInt = kUserOutputMask;
    m_store.Add(mask);
}

// Name of the entry stored under the given key, not under the current selection. A missing feature
// gives "", but an unknown key gives the default entry, which is why some callers ask HasLine
// first.
std::string Grabber::Current(const std::string& name, const std::string& key) const
{
    const Feature* feature = m_store.Find(name);
    if (!feature)
        return "";
    const EnumEntry* entry = feature->EntryByValue(m_store.Int(*feature, key));
    return entry ? entry->name : "";
}

int Grabber::PowerLink(const std::string& name) const
{
    // With 4 links "PoCXP3" gives 3 and "PoCXP4" gives -1. A result of 0 or more also promises a
    // valid index into m_power.
    const int link = NumberAfter(name, "PoCXP");
    return m_profile.pocxp && link >= 0 && static_cast<unsigned>(link) < m_profile.links ? link : -1;
}

FGSTATUS Grabber::Write(const std::string& name, FeatureKind kind, const FeatureValue& value, const std::string& text,
                        int camera)
{
    // Simulated failures come before every other check, so they hit even a name that is not
    // defined, and the store stays as it was.
    if (Fails("set:" + name) || Fails("set:" + name + "=" + text))
        return FGSTATUS_OPERATION_FAILED;
    FeatureStore& store = StoreFor(camera);
    Feature* feature = store.Find(name);
    const FGSTATUS status = store.CheckWrite(feature, kind, value);
    if (status != FGSTATUS_OK)
        return status;
    // Taken once, before storing, so that the direction rule, the store and the side effects all
    // concern the same selector entry.
    const std::string key = store.Key(*feature);
    if (name == "LineMode")
    {
        // Opto-coupled lines have one direction only.
        const bool output = value.integer == 1;
        if ((output && StartsWith(key, "KY_OPTO_IN_")) || (!output && StartsWith(key, "KY_OPTO_OUT_")))
            return FGSTATUS_INVALID_VALUE;
    }
    store.Store(*feature, key, value);
    // Has to follow Store: AfterWrite reads the new trigger source back through Current and may
    // replace the stored value.
    AfterWrite(*feature, key, value, camera);
    return FGSTATUS_OK;
}

// An unknown entry is refused here, before the failure list is consulted. Known ones go through
// Write with the entry name as text, so a failure such as "set:LineMode=Output" matches by name.
FGSTATUS Grabber::WriteEnumByName(const std::string& name, const std::string& entry, int camera)
{
    const Feature* feature = StoreFor(camera).Find(name);
    if (!feature)
        return FGSTATUS_UNKNOWN_FEATURE;
    if (feature->kind != FeatureKind::Enumeration)
        return FGSTATUS_FEATURE_TYPE_MISMATCH;
    const EnumEntry* resolved = feature->EntryByName(entry);
    if (!resolved)
        return FGSTATUS_INVALID_VALUE;
    return Write(name, FeatureKind::Enumeration, {resolved->value, 0.0}, entry, camera);
}

// Start time and tick count belong together: a due time is the start plus a multiple of the
// period, so resetting only one of them would shift every later tick.
void Grabber::StartTimer(const std::string& key)
{
    m_timerStart[key] = Clock::now();
    m_timerTicks[key] = 0;
}

void Grabber::AfterWrite(Feature& feature, const std::string& key, const FeatureValue& value, int camera)
{
    if (camera >= 0)
    {
        // The grabber takes as many segments per buffer as it can hold.
        if (feature.name == "SegmentsPerBuffer")
            feature.ints[key] = std::min<int64_t>(value.integer, m_cameras[camera]->Profile().segmentsMax);
        return;
    }
    if (feature.name == "UserOutputValueAll")
    {
        // Only masked bits change. With outputs 0x0F, mask 0xF0 and a written 0xA5 the result is
        // 0x0F | 0xA0 = 0xAF, and this merged value replaces the written one so that a read shows
        // all outputs.
        const int64_t mask = m_store.Int(*m_store.Find("UserOutputValueAllMask"), "");
        m_userOutputs = (m_userOutputs & ~mask) | (value.integer & mask);
        feature.ints[key] = m_userOutputs;
    }
    else if (feature.name == "TimerTriggerSource" && Current(feature.name, key) == "KY_CONTINUOUS")
        StartTimer(key);
    else if ((feature.name == "TimerDelay" || feature.name == "TimerDuration") &&
             Current("TimerTriggerSource", key) == "KY_CONTINUOUS")
        StartTimer(key);
    else if (PowerLink(feature.name) >= 0)
        m_power[PowerLink(feature.name)] = value.integer != 0;
}

// The selection is an entry name of CxpPoCxpHostConnectionSelector; "Link2" switches link 2 alone,
// and a name that matches no link changes nothing.
void Grabber::SetLinkPower(const std::string& selection, bool on)
{
    for (unsigned link = 0; link < m_profile.links; ++link)
        if (selection == "All" || selection == "Link" + std::to_string(link))
            m_power[link] = on;
}

FGSTATUS Grabber::Execute(const std::string& name)
{
    if (Fails("set:" + name))
        return FGSTATUS_OPERATION_FAILED;
    const Feature* feature = m_store.Find(name);
    if (!feature)
        return FGSTATUS_UNKNOWN_FEATURE;
    if (feature->kind != FeatureKind::Command)
        return FGSTATUS_FEATURE_TYPE_MISMATCH;
    // Only the two power commands have an effect, on the links currently selected. Other commands
    // in the store would just succeed.
    if (name == "CxpPoCxpAuto" || name == "CxpPoCxpTurnOff")
        SetLinkPower(m_store.Key(*feature), name == "CxpPoCxpAuto");
    return FGSTATUS_OK;
}

// Answers for features whose truth lies outside the store: m_power also changes through the power
// commands, and a line's level depends on mode, source and time. False sends the caller to the
// store.
bool Grabber::ComputedRead(const std::string& name, const std::string& key, int64_t* value) const
{
    if (name == "LineStatus")
        *value = LineLevel(key);
    else if (PowerLink(name) >= 0)
        *value = m_power[PowerLink(name)];
    else
        return false;
    return true;
}

bool Grabber::Read(const std::string& name, FeatureValue* value, FeatureKind* kind, int camera) const
{
    const FeatureStore& store = StoreFor(camera);
    const Feature* feature = store.Find(name);
    if (!feature || feature->kind == FeatureKind::Command)
        return false;
    const std::string key = store.Key(*feature);
    *kind = feature->kind;
    // A camera's features are always read from its store. For a computed value only the integer is
    // filled in and value->real keeps what the caller had there.
    if (camera >= 0 || !ComputedRead(name, key, &value->integer))
    {
        value->integer = store.Int(*feature, key);
        value->real = store.Float(*feature, key);
    }
    return true;
}

std::string Grabber::KeyFor(const FeatureStore& store, const Feature& feature, const std::string& selectorEntry) const
{
    return selectorEntry.empty() ? store.Key(feature) : selectorEntry;
}

bool Grabber::ReadText(const std::string& name, const std::string& selectorEntry, std::string* text, int camera) const
{
    const FeatureStore& store = StoreFor(camera);
    const Feature* feature = store.Find(name);
    if (!feature)
        return false;
    const Feature* selector = feature->selector.empty() ? nullptr : store.Find(feature->selector);
    // Naming a selector entry for a feature without a selector, or one the selector does not have,
    // is an error and is not quietly ignored.
    if (!selectorEntry.empty() && !(selector && selector->EntryByName(selectorEntry)))
        return false;
    const std::string key = KeyFor(store, *feature, selectorEntry);
    int64_t computed = 0;
    if (camera < 0 && ComputedRead(name, key, &computed))
    {
        // PoCXP<i> is an enumeration and reads "Off" or "On"; LineStatus is a boolean without
        // entries and reads "true" or "false".
        const EnumEntry* entry = feature->EntryByValue(computed);
        *text = feature->kind == FeatureKind::Enumeration && entry ? entry->name : (computed ? "true" : "false");
        return true;
    }
    *text = store.Text(*feature, key);
    return true;
}

// The way in for test set-up: it skips the failure list and CheckWrite, so read-only features such
// as counters can be set and ranges are not enforced. LineStatus is refused because a stored value
// would never be read.
bool Grabber::WriteText(const std::string& name, const std::string& selectorEntry, const std::string& text, int camera)
{
    FeatureStore& store = StoreFor(camera);
    Feature* feature = store.Find(name);
    FeatureValue value;
    if (!feature || (camera < 0 && name == "LineStatus") || !store.ParseText(*feature, text, &value))
        return false;
    const Feature* selector = feature->selector.empty() ? nullptr : store.Find(feature->selector);
    if (!selectorEntry.empty() && !(selector && selector->EntryByName(selectorEntry)))
        return false;
    const std::string key = KeyFor(store, *feature, selectorEntry);
    store.Store(*feature, key, value);
    // Timers, user outputs and link power have to follow a set-up write just as they follow one
    // made through Write.
    AfterWrite(*feature, key, value, camera);
    return true;
}

bool Grabber::HasLine(const std::string& line) const
{
    const Feature* selector = m_store.Find("LineSelector");
    return selector && selector->EntryByName(line);
}

double Grabber::TimerValue(const std::string& name, const std::string& key) const
{
    const Feature* feature = m_store.Find(name);
    return feature ? m_store.Float(*feature, key) : 0.0;
}

// A timer's output is low during the delay and high during the duration. With delay 100 and
// duration 400, 1250 microseconds after the start are 250 into the third period, so it is high.
// Only a continuous timer has a level here; a triggered one reads low.
bool Grabber::TimerOutput(unsigned timer) const
{
    const std::string key = "Timer" + std::to_string(timer);
    const auto started = m_timerStart.find(key);
    if (Current("TimerTriggerSource", key) != "KY_CONTINUOUS" || started == m_timerStart.end())
        return false;
    const double delay = TimerValue("TimerDelay", key);
    const double period = delay + TimerValue("TimerDuration", key);
    // Written as a negation so that NaN is caught as well as 0; fmod with a period of 0 would give
    // NaN.
    if (!(period > 0.0))
        return false;
    const double elapsed =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started->second).count();
    return std::fmod(elapsed, period) >= delay;
}

bool Grabber::SourceLevel(const std::string& source) const
{
    // User output 3 is bit 3 of m_userOutputs, so 0x08 drives it high. A source of neither form,
    // such as KY_DISABLED, falls through to low.
    const int userOutput = NumberAfter(source, "KY_USER_OUT_");
    if (userOutput >= 0)
        return (m_userOutputs >> userOutput) & 1;
    const int timer = NumberAfter(source, "KY_TIMER_ACTIVE_");
    return timer >= 0 && static_cast<unsigned>(timer) < m_profile.timers && TimerOutput(static_cast<unsigned>(timer));
}

bool Grabber::LineLevel(const std::string& line) const
{
    // LineInverter is added for every profile, so the lookup cannot give null. The inverter is
    // applied last, to whichever source supplied the level.
    const bool inverted = m_store.Int(*m_store.Find("LineInverter"), line) != 0;
    bool level;
    if (Current("LineMode", line) == "Output")
        level = SourceLevel(Current("LineSource", line));
    else if (line == m_profile.syncIn)
        level = m_system->ModuleLevel();
    else
    {
        // An input that no test has driven yet counts as low, and therefore reads high when it is
        // inverted.
        const auto input = m_inputs.find(line);
        level = input != m_inputs.end() && input->second;
    }
    return level != inverted;
}

bool Grabber::DrivesModule() const
{
    // The mode is tested first, so LineLevel takes its output branch and does not ask the system
    // for the module level from here.
    return Current("LineMode", m_profile.syncOut) == "Output" && LineLevel(m_profile.syncOut);
}

bool Grabber::SetInputLevel(const std::string& line, bool level)
{
    // Edges are judged on the level as the line reports it, after mode and inverter: driving an
    // inverted input from low to high is a falling edge. The result says whether an event is due;
    // raising it is left to the caller.
    const bool before = LineLevel(line);
    m_inputs[line] = level;
    const bool after = LineLevel(line);
    if (before == after)
        return false;
    const std::string mode = Current("LineEventMode", line);
    return mode == "AnyEdge" || (after && mode == "RisingEdge") || (!after && mode == "FallingEdge");
}

CAMHANDLE Grabber::CameraHandle(unsigned device, unsigned index)
{
    // Device and index get 8 bits each below a fixed tag: device 1, camera 2 gives 0x20102. Either
    // number above 255 would run into the neighbouring field.
    return 0x20000u | (device << 8) | index;
}

bool Grabber::SplitCameraHandle(CAMHANDLE handle, unsigned* device, unsigned* index)
{
    // Checks only the tag; whether that device and camera exist is for the caller to find out, for
    // instance with CameraAt.
    if ((handle & 0xFFFF0000u) != 0x20000u)
        return false;
    *device = (handle >> 8) & 0xFF;
    *index = handle & 0xFF;
    return true;
}

bool Grabber::LinkPowered(unsigned link) const
{
    // Without PoCXP there is no power to switch, so every link the grabber has counts as powered,
    // whatever m_power holds.
    return link < m_profile.links && (!m_profile.pocxp || m_power[link]);
}

simkaya::Camera* Grabber::CameraAt(unsigned index) const
{
    return index < m_cameras.size() ? m_cameras[index].get() : nullptr;
}

namespace
{

// Microseconds as a clock duration (at least 1 ns, so that a running timer always moves on).
Clock::duration Microseconds(double microseconds)
{
    const double nanoseconds = std::max(microseconds * 1000.0, 1.0);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::nano>(nanoseconds));
}

}  // namespace

// Delay and period are usable only when the result is true. The finiteness test matters because
// WriteText does not check ranges and its parser accepts "inf".
bool Grabber::RunningTimer(const std::string& key, double* delay, double* period) const
{
    if (Current("TimerTriggerSource", key) != "KY_CONTINUOUS")
        return false;
    *delay = TimerValue("TimerDelay", key);
    *period = *delay + TimerValue("TimerDuration", key);
    return *period > 0.0 && std::isfinite(*period);
}

bool Grabber::NextTick(Clock::time_point* when) const
{
    bool any = false;
    // m_timerStart keeps the entry of a timer that has since been switched to another source;
    // RunningTimer filters it out.
    for (const auto& [key, start] : m_timerStart)
    {
        double delay = 0;
        double period = 0;
        if (!RunningTimer(key, &delay, &period))
            continue;
        const auto ticks = m_timerTicks.find(key);
        const uint64_t taken = ticks == m_timerTicks.end() ? 0 : ticks->second;
        // Computed from the count, not by adding to the last tick, so rounding does not build up.
        // Delay 100 and duration 400 give ticks at 100, 600 and 1100 microseconds, the moments at
        // which TimerOutput goes high. Nothing is taken, and *when is left alone if no timer runs.
        const Clock::time_point next = start + Microseconds(delay + period * double(taken));
        if (!any || next < *when)
            *when = next;
        any = true;
    }
    return any;
}

std::vector<TimerTick> Grabber::TakeDueTicks(Clock::time_point now, unsigned limit)
{
    std::vector<TimerTick> ticks;
    // By reference, because a timer that has fallen behind gets a new start time below.
    for (auto& [key, start] : m_timerStart)
    {
        double delay = 0;
        double period = 0;
        if (!RunningTimer(key, &delay, &period))
            continue;
        // The keys are entries of TimerSelector; dropping the five letters of "Timer" turns
        // "Timer3" into 3.
        const unsigned timer = static_cast<unsigned>(std::stoul(key.substr(5)));
        uint64_t& taken = m_timerTicks[key];
        unsigned count = 0;
        for (;;)
        {
            const Clock::time_point due = start + Microseconds(delay + period * double(taken));
            if (due > now)
                break;
            // The limit holds per timer and call. Ticks collected up to here are still returned;
            // only the rest of the backlog is dropped.
            if (count == limit)
            {
                // Far behind (a stalled machine): the timer starts anew instead of catching up.
                start = now;
                taken = 0;
                break;
            }
            ticks.push_back({due, timer});
            ++taken;
            ++count;
        }
    }
    // The loop above delivers one timer after the other, so the ticks have to be merged into time
    // order. Equal times go by timer number, which keeps the order the same from run to run.
    std::sort(ticks.begin(), ticks.end(), [](const TimerTick& a, const TimerTick& b) {
        return a.time < b.time || (a.time == b.time && a.timer < b.timer);
    });
    return ticks;
}

std::vector<unsigned> Grabber::TimersTriggeredBy(const std::string& signal) const
{
    // The signal is compared with the source's entry name, such as "KY_TTL_1" or
    // "KY_TIMER_ACTIVE_0". The result is in ascending order and empty when no timer listens.
    std::vector<unsigned> timers;
    for (unsigned t = 0; t < m_profile.timers; ++t)
        if (Current("TimerTriggerSource", "Timer" + std::to_string(t)) == signal)
            timers.push_back(t);
    return timers;
}

bool Grabber::LineDrivenBy(const std::string& line, const std::string& signal) const
{
    return HasLine(line) && Current("LineMode", line) == "Output" && Current("LineSource", line) == signal;
}

bool Grabber::LineIsInput(const std::string& line) const
{
    // HasLine is needed because Current answers an unknown line with the default entry of
    // LineMode, which is "Input".
    return HasLine(line) && Current("LineMode", line) == "Input";
}

unsigned Grabber::Scan(CAMHANDLE* handles, unsigned capacity)
{
    // Counted before the comparison, so the first scan is number 1: a camera with firstScan 2 is
    // missed once and found from then on. Scans made while its link is off count as well.
    ++m_scans;
    unsigned found = 0;
    for (unsigned i = 0; i < m_profile.cameras.size() && found < capacity; ++i)
    {
        const CameraProfile& camera = m_profile.cameras[i];
        // The handle carries the camera's place in the profile, not its place among those found,
        // so it stays the same when an earlier camera is missing. Cameras beyond the capacity are
        // left out.
        if (LinkPowered(camera.link) && m_scans >= camera.firstScan)
            handles[found++] = CameraHandle(m_device, i);
    }
    return found;
}

}  // namespace simkaya
