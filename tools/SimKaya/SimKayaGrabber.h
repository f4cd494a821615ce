// One simulated KAYA grabber of the KYFGLib stand-in: its feature store (device, statistics, PoCXP,
// timers and I/O lines), the behaviour of the writes that do more than store (user outputs, link
// power, running timers, segments per buffer), the levels of its lines, the ticks of its running
// timers, and its cameras with the grabber features that belong to each.
//
// Line levels: an output line shows its source (a user output bit, a timer's output, or low when
// disabled); an input line shows what is driven into it from outside, except the sync-in line, which
// shows the synchronisation module while the module's loop-back is on. LineInverter inverts either.
//
// Timers: a timer whose trigger source is KY_CONTINUOUS ticks (its output rises) every delay +
// duration microseconds, the first tick one delay after it was started; writing its delay or duration
// while it runs starts it anew. A timer triggered by another signal ticks once per tick of that
// signal (System follows the signals).
//
// Threads: none of its own; System serialises every call.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KYFGLib.h"
#include "SimKayaCamera.h"
#include "SimKayaFeatures.h"
#include "SimKayaScenario.h"

namespace simkaya
{

class System;

struct AuxCallback
{
    KYFG_AUX_DATA_CALLBACK function;
    void* context;
};

// A due tick of a running timer.
struct TimerTick
{
    Clock::time_point time;
    unsigned timer;
};

class Grabber
{
public:
    Grabber(const GrabberProfile& profile, unsigned device, const System* system);
    // Reads the cameras' feature tables; false with the reason.
    bool LoadCameras(std::string* error);

    unsigned Device() const { return m_device; }
    const GrabberProfile& Profile() const { return m_profile; }
    bool Fails(const std::string& failure) const { return m_failures.count(failure) > 0; }
    void SetFailure(const std::string& failure, bool on);

    // Feature access addresses the grabber's own features, or with camera >= 0 the grabber features
    // of that camera (a camera handle in KYFGLib).

    // A write through KYFGLib; `text` is the value's write-log form, matched against "set:" failures.
    FGSTATUS Write(const std::string& name, FeatureKind kind, const FeatureValue& value, const std::string& text,
                   int camera = -1);
    FGSTATUS WriteEnumByName(const std::string& name, const std::string& entry, int camera = -1);
    FGSTATUS Execute(const std::string& name);
    // The value under the current selection; false for an unknown feature or a command.
    bool Read(const std::string& name, FeatureValue* value, FeatureKind* kind, int camera = -1) const;

    // Test access under a given selector entry ("" for the current selection).
    bool ReadText(const std::string& name, const std::string& selectorEntry, std::string* text, int camera = -1) const;
    bool WriteText(const std::string& name, const std::string& selectorEntry, const std::string& text, int camera = -1);

    // Running timers: the earliest next tick (false when none runs), and the ticks due by `now` in
    // time order (each timer at most `limit` ticks; a timer further behind starts anew at `now`).
    bool NextTick(Clock::time_point* when) const;
    std::vector<TimerTick> TakeDueTicks(Clock::time_point now, unsigned limit);
    // Timers whose trigger source is `signal`.
    std::vector<unsigned> TimersTriggeredBy(const std::string& signal) const;
    // True when `line` is an output whose source is `signal`.
    bool LineDrivenBy(const std::string& line, const std::string& signal) const;
    bool LineIsInput(const std::string& line) const;

    bool LineLevel(const std::string& line) const;
    // True when the sync-out line is an output that is high.
    bool DrivesModule() const;
    // Sets an input level from outside; true when the change is an edge the line reports as an event.
    bool SetInputLevel(const std::string& line, bool level);
    bool HasLine(const std::string& line) const;

    // Cameras the next scan finds (powered link, first scan reached), at most `capacity`.
    unsigned Scan(CAMHANDLE* handles, unsigned capacity);
    simkaya::Camera* CameraAt(unsigned index) const;
    unsigned CameraCount() const { return static_cast<unsigned>(m_cameras.size()); }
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
    FeatureStore& StoreFor(int camera) { return camera < 0 ? m_store : m_cameras[camera]->GrabberFeatures(); }
    const FeatureStore& StoreFor(int camera) const
    {
        return camera < 0 ? m_store : m_cameras[camera]->GrabberFeatures();
    }
    std::string KeyFor(const FeatureStore& store, const Feature& feature, const std::string& selectorEntry) const;
    bool ComputedRead(const std::string& name, const std::string& key, int64_t* value) const;
    double TimerValue(const std::string& name, const std::string& key) const;
    // True when the timer (key "Timer<t>") runs, with its delay and period in microseconds.
    bool RunningTimer(const std::string& key, double* delay, double* period) const;
    bool SourceLevel(const std::string& source) const;
    bool TimerOutput(unsigned timer) const;
    std::string Current(const std::string& name, const std::string& key) const;
    void AfterWrite(Feature& feature, const std::string& key, const FeatureValue& value, int camera);
    void StartTimer(const std::string& key);
    void SetLinkPower(const std::string& selection, bool on);
    int PowerLink(const std::string& name) const;

    GrabberProfile m_profile;
    unsigned m_device;
    const System* m_system;
    FeatureStore m_store;
    std::set<std::string> m_failures;
    bool m_power[MAX_LINKS] = {};
    int64_t m_userOutputs = 0;
    std::map<std::string, bool> m_inputs;
    std::map<std::string, Clock::time_point> m_timerStart;
    std::map<std::string, uint64_t> m_timerTicks;  // ticks taken since the start
    unsigned m_scans = 0;
    std::vector<std::unique_ptr<simkaya::Camera>> m_cameras;
};

}  // namespace simkaya
