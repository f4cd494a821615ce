// SimDevice: the camera side of one scenario device while its scenario is loaded: the feature table
// (settings persist across connections, as on a camera), the device parameter array while connected,
// stream enabling and acquisition (AcquisitionStart / AcquisitionStop executed through the array), the
// open stream, the scenario's faults and what GigE configuration calls recorded (no socket is opened).
// Also the implementation records behind PvDevice, PvDeviceInfo and PvStream.
//
// Threads: control calls come from the plugin's control thread and the tests; m_control serialises
// them (connection, enabling, acquisition, stream open and close, frame-thread start and stop).
// m_arrayMutex guards the attached array against the table's change listener, which runs on the
// writing thread (order: m_arrayMutex, then the array's sink lock, then the event queue). m_faultMutex
// guards the fault counters, m_logMutex the configuration log. The stream's frame thread takes none of
// them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "FeatureTable.h"
#include "PatternGenerator.h"
#include "PvDevice.h"
#include "PvStream.h"
#include "SimEbusEvents.h"
#include "SimEbusScenario.h"

namespace simebus
{

// What a stream sends, taken from the features when acquisition starts.
struct FRAME_SETUP
{
    PATTERN_FORMAT format;
    uint64_t payload = 0;
    double frameRate = 30.0;
    bool deviceTimestamps = false;
    uint64_t imageErrorEvery = 0;
    uint64_t dropEvery = 0;
    uint64_t frameCount = 0;
};

class SimDevice
{
public:
    SimDevice(const SCENARIO_DEVICE& profile, unsigned index, std::string hostIp, std::shared_ptr<EventQueue> events);
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    const SCENARIO_DEVICE& Profile() const { return m_profile; }
    FeatureTable& Table() { return m_table; }
    const std::shared_ptr<EventQueue>& Events() const { return m_events; }
    const std::string& HostIp() const { return m_hostIp; }
    uint16_t LocalPort() const { return static_cast<uint16_t>(40000 + m_index); }

    bool Fails(const std::string& call);
    // A "<call>[*<count>],..." list; false when it does not parse.
    bool SetFailure(const std::string& calls, bool on);

    PvResult Connect();
    void Disconnect();
    bool Connected();
    PvGenParameterArray* Parameters();
    unsigned SinkCount();
    uint32_t PayloadSize();
    PvResult EnableStream(bool on);

    PvResult OpenStream(PvStreamImpl* stream);
    void CloseStream(PvStreamImpl* stream);
    bool StreamOpen();

    // GigE configuration calls, one line each ("packetsize <channel> <size>", "destination <ip>:<port>
    // <channel>").
    void Record(const std::string& line);
    std::string ConfigurationLog();

    std::atomic<uint64_t> retrieveCalls{0};
    // Frames that fell due while the stream had no queued buffer.
    std::atomic<uint64_t> framesDropped{0};

private:
    void CommandExecuted(const std::string& command);
    void UpdateStreaming();
    // Width, height and pixel format of the features; `known` when the pattern generator writes them.
    PATTERN_FORMAT Format(bool* known);
    FRAME_SETUP FrameSetup(PvStreamImpl& stream);

    SCENARIO_DEVICE m_profile;
    const unsigned m_index;
    const std::string m_hostIp;
    std::shared_ptr<EventQueue> m_events;
    FeatureTable m_table;

    std::mutex m_control;
    bool m_connected = false;
    bool m_streamEnabled = false;
    bool m_acquiring = false;
    PvStreamImpl* m_stream = nullptr;

    std::mutex m_arrayMutex;
    std::unique_ptr<PvGenParameterArray> m_array;

    std::mutex m_faultMutex;
    FAULT_LIST m_faults;
    std::mutex m_logMutex;
    std::string m_configurationLog;
};

}  // namespace simebus

struct PvDeviceInfoImpl
{
    std::shared_ptr<simebus::SimDevice> device;
};

struct PvDeviceImpl
{
    std::shared_ptr<simebus::SimDevice> device;
    bool connected = true;
};

struct PvBufferImpl
{
    uint8_t* data = nullptr;
    uint32_t size = 0;
    uint64_t id = 0;
    uint64_t timestamp = 0;
    uint64_t blockId = 0;
    PvStreamImpl* stream = nullptr;  // the stream that holds the buffer, null while the caller has it
};

// A stream: queued buffers (input), the one being filled and the filled or aborted ones (output), and
// the frame thread that fills them at the frame rate while the device acquires with its stream enabled.
// Threads: m_mutex guards the queues, counters and flags; the frame thread fills a buffer outside it.
struct PvStreamImpl
{
    explicit PvStreamImpl(std::shared_ptr<simebus::SimDevice> device);
    ~PvStreamImpl();

    void StartFrames(const simebus::FRAME_SETUP& setup);
    void StopFrames();
    void FrameThread(simebus::FRAME_SETUP setup);
    uint32_t HeldLocked() const;
    void ForgetBuffersLocked();
    bool DeviceTimestampsEffective();

    struct FILLED
    {
        PvBuffer* buffer;
        uint32_t result;
    };

    std::shared_ptr<simebus::SimDevice> device;
    FeatureTable table;
    std::unique_ptr<PvGenParameterArray> parameters;
    bool open = true;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<PvBuffer*> input;
    std::deque<FILLED> output;
    PvBuffer* filling = nullptr;
    uint64_t aborts = 0;
    bool stopFrames = false;
    uint64_t sent = 0;
    uint64_t imageErrors = 0;
    std::thread frames;
};
