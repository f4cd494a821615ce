// One simulated KAYA grabber of the KYFGLib stand-in: its feature store (device, statistics, PoCXP,
// timers and I/O lines), the behaviour of the writes that do more than store (user outputs, link
// power, running timers), the levels of its lines, and its cameras.
//
// Line levels: an output line shows its source (a user output bit, a timer's output, or low when
// disabled); an input line shows what is driven into it from outside, except the sync-in line, which
// shows the synchronisation module while the module's loop-back is on. LineInverter inverts either.
//
// Threads: none of its own; System serialises every call.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "KYFGLib.h"
#include "SimKayaFeatures.h"
#include "SimKayaScenario.h"

namespace simkaya {

class System;

struct AuxCallback
{
    KYFG_AUX_DATA_CALLBACK function;
    void* context;
};

class Grabber
{
public:
    Grabber(const GrabberSpec& spec, unsigned device, const System* system);

    unsigned Device() const { return m_device; }
    const GrabberSpec& Spec() const { return m_spec; }
    bool Fails(const std::string& failure) const { return m_failures.count(failure) > 0; }
    void SetFailure(const std::string& failure, bool on);

    // A write through KYFGLib; `text` is the value's write-log form, matched against "set:" failures.
    FGSTATUS Write(const std::string& name, FeatureKind kind, const FeatureValue& value, const std::string& text);
    FGSTATUS WriteEnumByName(const std::string& name, const std::string& entry);
    FGSTATUS Execute(const std::string& name);
    // The value under the current selection; false for an unknown feature or a command.
    bool Read(const std::string& name, FeatureValue* value, FeatureKind* kind) const;

    // Test access under a given selector entry ("" for the current selection).
    bool ReadText(const std::string& name, const std::string& selectorEntry, std::string* text) const;
    bool WriteText(const std::string& name, const std::string& selectorEntry, const std::string& text);

    bool LineLevel(const std::string& line) const;
    // True when the sync-out line is an output that is high.
    bool DrivesModule() const;
    // Sets an input level from outside; true when the change is an edge the line reports as an event.
    bool SetInputLevel(const std::string& line, bool level);
    bool HasLine(const std::string& line) const;

    // Cameras the next scan finds (powered link, first scan reached), at most `capacity`.
    unsigned Scan(CAMHANDLE* handles, unsigned capacity);
    const CameraSpec* Camera(unsigned index) const;
    static CAMHANDLE CameraHandle(unsigned device, unsigned index);
    // Device and index of a camera handle; false when it is none.
    static bool SplitCameraHandle(CAMHANDLE handle, unsigned* device, unsigned* index);
    bool LinkPowered(unsigned link) const;

    std::vector<Definition> FeatureDefinitions() const { return Definitions(m_store); }

    // Open state and callbacks (kept by System).
    FGHANDLE handle = 0;
    KYFG_PARAMETER_CALLBACK parameterCallback = nullptr;
    void* parameterContext = nullptr;
    std::vector<AuxCallback> auxCallbacks;

private:
    void BuildFeatures();
    void AddEnum(const std::string& name, const std::string& category, const std::vector<std::string>& entries,
                 const std::string& selector = "", bool isSelector = false);
    std::string KeyFor(const Feature& feature, const std::string& selectorEntry) const;
    bool ComputedRead(const std::string& name, const std::string& key, int64_t* value) const;
    bool SourceLevel(const std::string& source) const;
    bool TimerOutput(unsigned timer) const;
    std::string Current(const std::string& name, const std::string& key) const;
    void AfterWrite(Feature& feature, const std::string& key, const FeatureValue& value);
    void SetLinkPower(const std::string& selection, bool on);
    int PowerLink(const std::string& name) const;

    GrabberSpec m_spec;
    unsigned m_device;
    const System* m_system;
    FeatureStore m_store;
    std::set<std::string> m_failures;
    bool m_power[MAX_LINKS] = {};
    int64_t m_userOutputs = 0;
    std::map<std::string, bool> m_inputs;
    std::map<std::string, std::chrono::steady_clock::time_point> m_timerStart;
    unsigned m_scans = 0;
};

}  // namespace simkaya
