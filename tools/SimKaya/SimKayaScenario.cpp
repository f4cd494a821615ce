/*
 * Turns scenario text into a Scenario. LoadScenario reads the file and passes its text to
 * ParseScenario, which walks it line by line and hands each key to the Apply function of the
 * current section. Grabber and camera keys land in the entry added last, so the order of sections
 * decides what belongs to what. Failures travel as a reason string, which the parser prefixes with
 * source and line number. Limits are checked after the last line, then gaps are filled, and only
 * then is the caller's scenario replaced.
 */
#include "SimKayaScenario.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <strings.h>

#include "FeatureTable.h"

namespace simkaya
{

namespace
{

const char* const kOptionalFeatures[] = {"CRCErrorCounter", "FEC_CorruptedPackets", "PoCXPAutoAvailable"};
// The "set:" forms are open-ended, so IsGrabberFailure recognises them by prefix instead of
// finding them here.
const char* const kGrabberFailures[] = {"open", "info", "definitions", "camera_scan", "aux_register"};
const char* const kCameraFailures[] = {"info",   "open",     "close_retry", "definitions", "timestamp",
                                       "stream", "announce", "queue",       "start"};

// The set includes the carriage return, so a line from a file with CRLF endings loses the one
// getline leaves behind.
std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Blank items are dropped: "a, ,b," gives "a" and "b". Empty text gives an empty list, so an empty
// defines or fail adds nothing.
std::vector<std::string> SplitList(const std::string& text)
{
    std::vector<std::string> items;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ','))
        if (!Trim(item).empty())
            items.push_back(Trim(item));
    return items;
}

bool Refuse(std::string* error, const std::string& reason)
{
    *error = reason;
    return false;
}

bool ParseBool(const std::string& text, bool* value)
{
    for (const char* yes : {"on", "yes", "true", "1"})
        if (strcasecmp(text.c_str(), yes) == 0)
        {
            *value = true;
            return true;
        }
    for (const char* no : {"off", "no", "false", "0"})
        if (strcasecmp(text.c_str(), no) == 0)
        {
            *value = false;
            return true;
        }
    return false;
}

bool ParseNumber(const std::string& text, uint64_t maximum, uint64_t* value)
{
    // strtoull would accept a minus sign and wrap, turning "-1" into 2^64 - 1, and would read
    // empty text as 0.
    if (text.empty() || text[0] == '-')
        return false;
    char* end = nullptr;
    // strtoull does not reset errno on success, so an old error would otherwise refuse a good
    // number.
    errno = 0;
    // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is octal, so 8.
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != 0 || parsed > maximum)
        return false;
    *value = parsed;
    return true;
}

// The range is checked in 64 bits before the cast, so nothing is cut off as long as `maximum` fits
// in T.
template <typename T>
bool ParseNumberInto(const std::string& text, uint64_t maximum, T* value)
{
    uint64_t parsed = 0;
    if (!ParseNumber(text, maximum, &parsed))
        return false;
    *value = static_cast<T>(parsed);
    return true;
}

// Keeps the final slash so that a name can be appended: "conf/a.txt" gives "conf/". Without a
// slash the result is "", which leaves the name relative to the working directory.
std::string Directory(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// One key of a section; false with the reason in *error.
bool ApplySystemKey(Scenario* scenario, const std::string& key, const std::string& value, const std::string& source,
                    std::string* error)
{
    if (key == "write_log")
    {
        if (value.empty())
            return Refuse(error, "invalid value '' for write_log");
        // With source "conf/a.txt", "w.log" becomes "conf/w.log"; an absolute path is kept.
        scenario->writeLog = value[0] != '/' ? Directory(source) + value : value;
        return true;
    }
    if (key != "loopback")
        return Refuse(error, "unknown key '" + key + "' in [system]");
    return ParseBool(value, &scenario->loopback) || Refuse(error, "invalid value '" + value + "' for loopback");
}

// Number and boolean keys only set `ok`, and the shared message at the end names key and value;
// list and unknown keys return early with their own message. A repeated key overwrites the earlier
// value, while defines and fail append.
bool ApplyGrabberKey(GrabberProfile* grabber, const std::string& key, const std::string& value, std::string* error)
{
    bool ok = true;
    if (key == "product")
        ok = ParseNumberInto(value, 0xFFFFFFFFull, &grabber->productId);
    else if (key == "name")
        grabber->name = value;
    else if (key == "serial")
        ok = ParseNumberInto(value, 0xFFFFFFFFull, &grabber->serial);
    else if (key == "links")
        ok = ParseNumberInto(value, MAX_LINKS, &grabber->links);
    else if (key == "timers")
        ok = ParseNumberInto(value, MAX_TIMERS, &grabber->timers);
    else if (key == "pocxp")
        ok = ParseBool(value, &grabber->pocxp);
    else if (key == "pocxp_auto_active")
        ok = ParseBool(value, &grabber->pocxpAutoActive);
    else if (key == "power")
        ok = ParseBool(value, &grabber->power);
    else if (key == "sync_out")
        grabber->syncOut = value;
    else if (key == "sync_in")
        grabber->syncIn = value;
    else if (key == "defines")
    {
        for (const std::string& name : SplitList(value))
        {
            if (!IsOptionalFeature(name))
                return Refuse(error, "unknown optional feature '" + name + "'");
            grabber->defines.push_back(name);
        }
    }
    else if (key == "fail")
    {
        // The list is split at commas first, so a "set:Name=Value" item cannot contain one.
        for (const std::string& failure : SplitList(value))
        {
            if (!IsGrabberFailure(failure))
                return Refuse(error, "unknown grabber failure '" + failure + "'");
            grabber->failures.push_back(failure);
        }
    }
    else
        return Refuse(error, "unknown key '" + key + "' in [grabber]");
    if (!ok)
        *error = "invalid value '" + value + "' for " + key;
    return ok;
}

// "Selector: Governed, Governed, ...".
bool ParseSelector(const std::string& value, SelectorProfile* selector)
{
    // Splits at the first colon: "Sel: A, B" gives selector "Sel" governing "A" and "B". Both
    // sides must be non-empty.
    const size_t colon = value.find(':');
    if (colon == std::string::npos)
        return false;
    selector->selector = Trim(value.substr(0, colon));
    selector->governed = SplitList(value.substr(colon + 1));
    return !selector->selector.empty() && !selector->governed.empty();
}

// `link` counts from zero, so its limit is MAX_LINKS - 1, that is 7. segments_max and first_scan
// also refuse 0.
bool ApplyCameraKey(CameraProfile* camera, const std::string& key, const std::string& value, const std::string& source,
                    std::string* error)
{
    bool ok = true;
    if (key == "features")
    {
        // An empty value is refused; to get the built-in camera, the key is left out.
        ok = !value.empty();
        camera->features = !value.empty() && value[0] != '/' ? Directory(source) + value : value;
    }
    else if (key == "containers")
        ok = ParseBool(value, &camera->containers);
    else if (key == "alignment")
        ok = ParseNumberInto(value, 1ull << 30, &camera->alignment);
    else if (key == "segments_max")
        ok = ParseNumberInto(value, 4096, &camera->segmentsMax) && camera->segmentsMax > 0;
    else if (key == "payload_extra")
        ok = ParseNumberInto(value, 1ull << 30, &camera->payloadExtra);
    else if (key == "selector")
    {
        // Parsed into a local so that a malformed selector does not reach the list.
        SelectorProfile selector;
        ok = ParseSelector(value, &selector);
        if (ok)
            camera->selectors.push_back(selector);
    }
    else if (key == "vendor")
        camera->vendor = value;
    else if (key == "model")
        camera->model = value;
    else if (key == "serial")
        camera->serial = value;
    else if (key == "link")
        ok = ParseNumberInto(value, MAX_LINKS - 1, &camera->link);
    else if (key == "first_scan")
        ok = ParseNumberInto(value, 1000, &camera->firstScan) && camera->firstScan > 0;
    else if (key == "fail")
    {
        for (const std::string& failure : SplitList(value))
        {
            if (!IsCameraFailure(failure))
                return Refuse(error, "unknown camera failure '" + failure + "'");
            camera->failures.push_back(failure);
        }
    }
    else
        return Refuse(error, "unknown key '" + key + "' in [camera]");
    if (!ok)
        *error = "invalid value '" + value + "' for " + key;
    return ok;
}

// Fills only what the text left empty, using positions counted from zero: the third grabber
// becomes "KAYA grabber 2" with serial 1002, and its first camera "SN2-0". A grabber serial
// written as 0 counts as missing.
void ApplyDefaults(Scenario* scenario)
{
    for (size_t g = 0; g < scenario->grabbers.size(); ++g)
    {
        GrabberProfile& grabber = scenario->grabbers[g];
        if (grabber.name.empty())
            grabber.name = "KAYA grabber " + std::to_string(g);
        if (grabber.serial == 0)
            grabber.serial = static_cast<uint32_t>(1000 + g);
        for (size_t c = 0; c < grabber.cameras.size(); ++c)
            if (grabber.cameras[c].serial.empty())
                grabber.cameras[c].serial = "SN" + std::to_string(g) + "-" + std::to_string(c);
    }
}

}  // namespace

bool IsOptionalFeature(const std::string& name)
{
    return std::find(std::begin(kOptionalFeatures), std::end(kOptionalFeatures), name) != std::end(kOptionalFeatures);
}

// Asking does not use the failure up; code that wants it once keeps its own flag, as
// System::CloseCamera does.
bool CameraProfile::Fails(const std::string& failure) const
{
    return std::find(failures.begin(), failures.end(), failure) != failures.end();
}

bool IsCameraFailure(const std::string& failure)
{
    return std::find(std::begin(kCameraFailures), std::end(kCameraFailures), failure) != std::end(kCameraFailures);
}

bool IsGrabberFailure(const std::string& failure)
{
    // Position 0 makes rfind test only the start. A name must follow the prefix: "set:" and
    // "set:=1" are refused, while "set:Gain" without a value passes.
    if (failure.rfind("set:", 0) == 0)
        return failure.size() > 4 && failure[4] != '=';
    return std::find(std::begin(kGrabberFailures), std::end(kGrabberFailures), failure) != std::end(kGrabberFailures);
}

// Everything is built in `parsed`, so a failure leaves *scenario as it was. Parsing ends at the
// first error.
bool ParseScenario(const std::string& text, const std::string& source, Scenario* scenario, std::string* error)
{
    // The grabber check further down takes a non-empty *error as failure, so an old message must
    // not remain.
    error->clear();
    Scenario parsed;
    enum class Section
    {
        None,
        System,
        Grabber,
        Camera
    } section = Section::None;
    std::stringstream stream(text);
    std::string rawLine;
    unsigned lineNumber = 0;
    std::string reason;
    while (std::getline(stream, rawLine))
    {
        ++lineNumber;
        const std::string line = Trim(rawLine);
        // '#' starts a comment only as the first character; later in a line it is part of the
        // value.
        if (line.empty() || line[0] == '#')
            continue;
        if (line.front() == '[' && line.back() == ']')
        {
            const std::string name = line.substr(1, line.size() - 2);
            if (name == "system")
                section = Section::System;
            else if (name == "grabber")
            {
                // Each [grabber] adds a new grabber, so once a [camera] has begun there is no way
                // back to the keys of its grabber.
                section = Section::Grabber;
                parsed.grabbers.emplace_back();
            }
            else if (name == "camera" && !parsed.grabbers.empty())
            {
                section = Section::Camera;
                parsed.grabbers.back().cameras.emplace_back();
            }
            else
                reason = name == "camera" ? "[camera] before any [grabber]" : "unknown section [" + name + "]";
        }
        else
        {
            // Only the first '=' separates: "fail = set:Gain=5" gives the value "set:Gain=5".
            const size_t equals = line.find('=');
            const std::string key = Trim(line.substr(0, equals));
            // Without '=', equals is npos and equals + 1 would wrap to 0, making the whole line
            // the value.
            const std::string value = equals == std::string::npos ? "" : Trim(line.substr(equals + 1));
            if (equals == std::string::npos || key.empty())
                reason = "expected 'key = value'";
            else if (section == Section::System)
                ApplySystemKey(&parsed, key, value, source, &reason);
            else if (section == Section::Grabber)
                ApplyGrabberKey(&parsed.grabbers.back(), key, value, &reason);
            else if (section == Section::Camera)
                ApplyCameraKey(&parsed.grabbers.back().cameras.back(), key, value, source, &reason);
            else
                reason = "key '" + key + "' outside a section";
        }
        // The results of the Apply functions are ignored; a non-empty reason is the only sign of
        // failure, so each of their failing paths must set one.
        if (!reason.empty())
        {
            *error = source + ":" + std::to_string(lineNumber) + ": " + reason;
            return false;
        }
    }
    if (parsed.grabbers.size() > MAX_GRABBERS)
    {
        *error = source + ": more than " + std::to_string(MAX_GRABBERS) + " grabbers";
        return false;
    }
    // Product 0 stands for a missing product key, which shows only once the grabber's section is
    // complete. Text without grabbers passes.
    for (size_t g = 0; g < parsed.grabbers.size(); ++g)
    {
        if (parsed.grabbers[g].productId == 0)
            *error = source + ": grabber " + std::to_string(g) + " has no product";
        else if (parsed.grabbers[g].cameras.size() > MAX_CAMERAS_PER_GRABBER)
            *error = source + ": grabber " + std::to_string(g) + " has more than " +
                     std::to_string(MAX_CAMERAS_PER_GRABBER) + " cameras";
        if (!error->empty())
            return false;
    }
    ApplyDefaults(&parsed);
    *scenario = std::move(parsed);
    return true;
}

bool LoadScenario(const std::string& path, Scenario* scenario, std::string* error)
{
    std::string text;
    if (!ReadTableFile(path, &text))
    {
        *error = path + ": cannot be read";
        return false;
    }
    return ParseScenario(text, path, scenario, error);
}

}  // namespace simkaya
