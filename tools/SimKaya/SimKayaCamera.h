// One simulated camera behind a grabber of the KYFGLib stand-in: its own features (a SimCamera
// feature table, delivered as node descriptors), the grabber features that belong to it (pixel
// handling, trigger input, segments per buffer, counters), its open state and feature callback, its
// streams with their buffers, and the state of a running acquisition.
//
// Threads: none of its own; System serialises every call under its mutex. The feature table's change
// listener runs on the thread that wrote, which holds that mutex too (every table write goes through
// the stand-in), and only records which features changed.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KYFGLib.h"
#include "PatternGenerator.h"
#include "SimKayaFeatures.h"
#include "SimKayaScenario.h"

class FeatureTable;

namespace simkaya
{

using Clock = std::chrono::steady_clock;

struct StreamBuffer
{
    STREAM_BUFFER_HANDLE handle = 0;
    uint8_t* data = nullptr;
    uint64_t size = 0;
    void* userContext = nullptr;
    uint64_t timestamp = 0;  // ns, of the buffer's first frame
};

struct Stream
{
    STREAM_HANDLE handle = 0;
    KYFG_STREAM_BUFFER_CALLBACK callback = nullptr;
    void* context = nullptr;
    std::vector<StreamBuffer> buffers;
    std::deque<size_t> queue;  // buffers waiting to be filled, in queue order
    int current = -1;          // the buffer being filled, -1 when none
    unsigned segment = 0;      // next segment of the current buffer

    StreamBuffer* Buffer(STREAM_BUFFER_HANDLE buffer);
    bool Holds(size_t index) const;
};

// What one frame looks like, fixed when the camera starts.
struct FrameGeometry
{
    PATTERN_FORMAT pattern;  // the pixels of one frame
    unsigned segments = 1;
    uint64_t frameBytes = 0;
    uint64_t payload = 0;  // segments x frame bytes + the scenario's extra bytes
};

class Camera
{
public:
    Camera(const CameraProfile& profile, unsigned device, unsigned index, unsigned timers);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Reads the feature table (the scenario's file or the built-in camera); false with the reason.
    bool Load(std::string* error);

    const CameraProfile& Profile() const { return m_profile; }
    unsigned Index() const { return m_index; }
    // The seed of the camera's pixel pattern: 16 x device + camera index.
    unsigned Seed() const { return m_device * 16 + m_index; }
    bool Fails(const std::string& failure) const { return m_failures.count(failure) > 0; }
    void SetFailure(const std::string& failure, bool on);

    FeatureStore& GrabberFeatures() { return m_grabberFeatures; }
    const FeatureStore& GrabberFeatures() const { return m_grabberFeatures; }
    ::FeatureTable& Table() { return *m_table; }
    const ::FeatureTable& Table() const { return *m_table; }
    // Grabber feature as an integer ("" key: these features have no selector).
    int64_t GrabberInt(const std::string& name) const;
    void SetGrabberInt(const std::string& name, int64_t value);
    std::string GrabberEnum(const std::string& name) const;

    // Definitions of every implemented feature, depth first from the root, entries after their
    // enumeration; a change notification of one feature (by table index).
    std::vector<Definition> FeatureDefinitions() const;
    Definition ChangeDefinition(size_t feature) const;
    // Features that changed since the last call.
    std::vector<size_t> TakeChanges();
    bool HasChanges() const { return !m_changes.empty(); }

    // The geometry the camera would send now; false when the table has no usable size.
    bool Geometry(FrameGeometry* geometry) const;

    Stream* FindStream(STREAM_HANDLE handle);
    void DeleteStreams() { streams.clear(); }

    bool open = false;
    bool closeRetried = false;
    KYFG_PARAMETER_CALLBACK parameterCallback = nullptr;
    void* parameterContext = nullptr;
    std::vector<std::unique_ptr<Stream>> streams;

    // Acquisition (KYFG_CameraStart .. KYFG_CameraStop).
    bool started = false;
    Stream* running = nullptr;
    FrameGeometry geometry;
    uint64_t framesSent = 0;  // the pattern's next frame number; frames the grabber dropped count too
    uint64_t framesLeft = 0;  // 0: until stopped
    Clock::time_point freeRunOrigin{};
    uint64_t freeRunTicks = 0;
    double freeRunRate = 0;

private:
    void BuildGrabberFeatures(unsigned timers);
    Definition FeatureDefinition(size_t index, const std::string& parent) const;
    bool IsSelector(const std::string& name) const;
    std::string SelectorOf(const std::string& name) const;

    CameraProfile m_profile;
    unsigned m_device;
    unsigned m_index;
    std::set<std::string> m_failures;
    FeatureStore m_grabberFeatures;
    std::unique_ptr<::FeatureTable> m_table;
    std::vector<size_t> m_changes;
};

}  // namespace simkaya
