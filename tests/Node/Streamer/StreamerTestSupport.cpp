/*
 * Gives the stream tests both ends of a stream: input frames to submit and a sink that records
 * what comes back. The two ends work together through the frame's holder mask: handing out a
 * tracked frame sets the compression holder, the sink's input release clears it, and the frame can
 * then be handed out again. Stream callbacks write the sink's records under its mutex and signal
 * one condition variable, on which the test thread waits. The rest swaps the log function, loads
 * the plugin libraries and builds configuration and cache bytes.
 */
#include "StreamerTestSupport.h"

#include <cstring>
#include <thread>

#include "LogLib/Log.h"
#include "PluginHarness.h"
#include "PixelFormat.h"
#include "TestSupport.h"

namespace streamertest
{

// The old function is saved before Log is replaced. The collector is shared by all captures, so a
// nested one also clears the lines of the outer one, and captures must end in reverse order to
// restore Log correctly.
LogCapture::LogCapture() : m_previous(Log)
{
    Clear();
    Log = acqtest::HarnessLog::Function();
}

LogCapture::~LogCapture()
{
    Log = m_previous;
}

std::vector<std::string> LogCapture::Lines() const
{
    std::vector<std::string> lines;
    for (const acqtest::HarnessLog::Line& line : acqtest::HarnessLog::Lines())
        lines.push_back(line.text);
    return lines;
}

size_t LogCapture::Count(const std::string& text, LOG_LEVEL level) const
{
    return acqtest::HarnessLog::Count(text, level);
}

std::string LogCapture::Dump() const
{
    return acqtest::HarnessLog::Dump();
}

void LogCapture::Clear()
{
    acqtest::HarnessLog::Clear();
}

// Each frame points into its own vector in m_data, so neither the outer vector nor its elements
// may be resized later. Bytes follow i * 31 + b modulo 256, which makes frames differ: byte 0 is 0
// in frame 0, 31 in frame 1 and 23 in frame 9 (279 - 256).
InputFrames::InputFrames(size_t count, size_t bytes, bool tracked)
    : m_frames(count), m_data(count, std::vector<uint8_t>(bytes)), m_tracked(tracked)
{
    for (size_t i = 0; i < count; ++i)
    {
        for (size_t b = 0; b < bytes; ++b)
            m_data[i][b] = static_cast<uint8_t>(i * 31 + b);
        m_frames[i].data = m_data[i].data();
        m_frames[i].frameSize = m_frames[i].paddedFrameSize = static_cast<uint32_t>(bytes);
    }
}

FRAME_DESC* InputFrames::Next(uint64_t frameNumber, int64_t submission)
{
    // Streams give inputs back in any order: the next frame that is back, waiting (bounded) when
    // all are out.
    FRAME_DESC* frame = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!frame && std::chrono::steady_clock::now() < deadline)
    {
        // One round over all frames, starting after the last one looked at: with three frames and
        // m_next at 2 the order is 2, 0, 1. Untracked frames are taken in plain rotation without
        // waiting.
        for (size_t tried = 0; tried < m_frames.size() && !frame; ++tried)
        {
            FRAME_DESC* candidate = &m_frames[m_next];
            m_next = (m_next + 1) % m_frames.size();
            // Any remaining holder keeps the frame out, not only the compression one.
            if (!m_tracked || candidate->holderMask.load() == 0)
                frame = candidate;
        }
        if (!frame)
            std::this_thread::yield();
    }
    if (!frame)
    {
        ADD_FAILURE() << "no input frame came back for submission " << submission;
        // The test has already failed here; a frame is still returned so that the caller need not
        // handle null.
        frame = &m_frames[0];
    }
    if (m_tracked)
        frame->AddHolders(FRAME_HOLDER_COMPRESSION);  // held until the stream gives it back
    frame->frameNumber = frameNumber;
    frame->timestamp = frameNumber * 1000;
    frame->pluginHandle2 = submission;
    return frame;
}

// The sink is the context of both callbacks, so it must outlive the stream's use of them. Unless
// outputs are kept, Attach must come before the first delivery, because OnOutput gives the output
// back through m_stream.
MT_STREAM_CONFIGURATION StreamSink::Configuration(IMAGE_FORMAT* format, CAMERA_STREAM_PARAMETERS* params,
                                                  uint32_t workers, uint32_t queueDepth, uint32_t outputs,
                                                  uint32_t flags, bool withRelease)
{
    MT_STREAM_CONFIGURATION c{};
    c.DeviceType = 0;
    c.DeviceNumber = 7;
    c.Format = format;
    c.Parameters = params;
    c.InputRelease = withRelease ? &StreamSink::OnInputRelease : nullptr;
    c.InputReleaseContext = this;
    c.OutputDelivery = &StreamSink::OnOutput;
    c.OutputDeliveryContext = this;
    c.QueueDepth = queueDepth;
    c.OutputBuffers = outputs;
    c.Workers = workers;
    c.Flags = flags;
    return c;
}

void StreamSink::OnInputRelease(void* context, FRAME_DESC* input)
{
    StreamSink* sink = static_cast<StreamSink*>(context);
    std::lock_guard<std::mutex> lock(sink->m_mutex);
    // Once the holder is cleared, Next may hand the frame out again and overwrite pluginHandle2.
    const int64_t submission = input->pluginHandle2;  // read before the frame may be reused
    EXPECT_NE(input->ReleaseHolders(FRAME_HOLDER_COMPRESSION), FrameHolderRelease::NotHeld)
        << "input released twice, submission " << submission;
    ++sink->m_releases[submission];
    ++sink->m_releaseCount;
    // Compared after counting this release: the first release with no output yet gives 1 > 0 and
    // counts as ahead; with one output delivered, 1 > 1 does not.
    if (sink->m_releaseCount > sink->m_numbers.size())
        ++sink->m_releasesAhead;
    sink->m_changed.notify_all();
}

void StreamSink::OnOutput(void* context, FRAME_DESC* output)
{
    StreamSink* sink = static_cast<StreamSink*>(context);
    // Counted before the mutex is taken, since the lock would make concurrent deliveries run one
    // after the other and hide the overlap. A previous value other than 0 means another delivery
    // is still inside.
    if (sink->m_inDelivery.fetch_add(1) != 0)
    {
        std::lock_guard<std::mutex> lock(sink->m_mutex);
        sink->m_overlap = true;
    }
    {
        std::lock_guard<std::mutex> lock(sink->m_mutex);
        sink->m_numbers.push_back(output->frameNumber);
        sink->m_sizes.push_back(output->frameSize);
        if (sink->m_keepOutputs)
            sink->m_kept.push_back(output);
        sink->m_changed.notify_all();
    }
    // Lowered before the output goes back, so a delivery that starts during ReleaseOutput is not
    // taken for an overlap. The mutex is free by then too, so such a delivery can record itself.
    sink->m_inDelivery.fetch_sub(1);
    if (!sink->m_keepOutputs)
        sink->m_stream->ReleaseOutput(output);
}

size_t StreamSink::ReleasesAheadOfOutputs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_releasesAhead;
}

// The count is the total since the sink was made, not the number of new outputs; a total already
// reached returns at once. False means the timeout passed first.
bool StreamSink::WaitForOutputs(size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_numbers.size() >= count; });
}

bool StreamSink::WaitForReleases(size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_releaseCount >= count; });
}

std::vector<uint64_t> StreamSink::DeliveredNumbers()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_numbers;
}

std::vector<uint32_t> StreamSink::DeliveredSizes()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sizes;
}

// An input given back once has the value 1; one never given back has no entry.
std::map<int64_t, int> StreamSink::ReleasesBySubmission()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_releases;
}

size_t StreamSink::Releases()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_releaseCount;
}

bool StreamSink::DeliveriesOverlapped()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_overlap;
}

// Moves the list out, so a second call returns only outputs kept since. The caller then has to
// give them back to the stream.
std::vector<FRAME_DESC*> StreamSink::TakeKept()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::move(m_kept);
}

// Any failure returns early and leaves m_createStream null, which Loaded() reports. It is set
// last, so a non-null value also tells the destructor that a streamer exists.
RefPlugin::RefPlugin()
{
    const std::string path = (acqtest::OutputDir() / "libstream_ref.so").string();
    m_library = OS_LoadLibrary(path.c_str());
    if (!m_library)
        return;
    auto createStreamer = reinterpret_cast<CREATE_STREAMER_FN>(OS_GetProcAddress(m_library, CREATE_STREAMER_NAME));
    m_destroyStreamer = reinterpret_cast<DESTROY_STREAMER_FN>(OS_GetProcAddress(m_library, DESTROY_STREAMER_NAME));
    m_setHooks =
        reinterpret_cast<REF_STREAM_SET_TEST_HOOKS_FN>(OS_GetProcAddress(m_library, REF_STREAM_SET_TEST_HOOKS_NAME));
    void* info = nullptr;
    if (!createStreamer || !m_destroyStreamer || !m_setHooks || !createStreamer(Log, &info))
        return;
    std::free(info);
    m_setHooks(nullptr);
    m_createStream = reinterpret_cast<CREATE_STREAM_FN>(OS_GetProcAddress(m_library, CREATE_STREAM_NAME));
}

// Hooks are cleared first and the library is unloaded last, because the function pointers lead
// into it.
RefPlugin::~RefPlugin()
{
    if (m_setHooks)
        m_setHooks(nullptr);
    if (m_createStream)
        m_destroyStreamer();
    if (m_library)
        OS_UnloadLibrary(m_library);
}

// Control() stays null if the library or its entry is not found; otherwise the pointer must not be
// used after this object is gone.
ProbePlugin::ProbePlugin()
{
    m_library = OS_LoadLibrary((acqtest::OutputDir() / "libstream_probe.so").string().c_str());
    if (!m_library)
        return;
    const auto control =
        reinterpret_cast<STREAM_PROBE_CONTROL_FN>(OS_GetProcAddress(m_library, STREAM_PROBE_CONTROL_NAME));
    m_control = control ? control() : nullptr;
}

ProbePlugin::~ProbePlugin()
{
    if (m_library)
        OS_UnloadLibrary(m_library);
}

// A starting point for SetHooks: fields not set here are zero or null.
REF_STREAM_TEST_HOOKS RefPlugin::NoHooks()
{
    REF_STREAM_TEST_HOOKS hooks{};
    hooks.Size = sizeof(hooks);
    hooks.SlowDownFactor = 1.0f;
    return hooks;
}

// An empty plugin name leaves its key out of local.cfg altogether, rather than writing an empty
// value.
void WriteNodeConfig(const std::filesystem::path& configDir, const std::string& cameraPlugin, uint32_t cameras,
                     const std::string& sensorPlugin)
{
    acqtest::WriteFile(configDir / "global.cfg",
                       "ClusterName = \"Stream Cluster\"\nNodeCount = 1\nCamerasConnectedToNode1 = " +
                           std::to_string(cameras) + "\nLogLevelNode = 0\n");
    std::string local = "NodeID = 1\n";
    if (!cameraPlugin.empty())
        local += "CameraStreamPluginName = \"" + cameraPlugin + "\"\n";
    if (!sensorPlugin.empty())
        local += "SensorStreamPluginName = \"" + sensorPlugin + "\"\n";
    acqtest::WriteFile(configDir / "local.cfg", local);
}

// The table is taken by value, so stamping the revision leaves the caller's copy unchanged. The
// integers are written in the machine's own byte order.
std::string CacheBytes(uint32_t version, const uint8_t* identifier, std::string table, bool revision, uint32_t cpuCount)
{
    std::string bytes(reinterpret_cast<const char*>(&version), sizeof(version));
    bytes.append(reinterpret_cast<const char*>(identifier), PerformanceTable::MachineIdentifierBytes);
    bytes.append(reinterpret_cast<const char*>(&cpuCount), sizeof(cpuCount));
    // Only a table of full size is stamped; a shorter or longer one passes through as given, which
    // also keeps the index within the string.
    if (revision && table.size() == PerformanceTable::TableBytes)
        table[PerformanceTable::Entries * 8 + PerformanceTable::RevisionFlag] =
            static_cast<char>(PerformanceTable::Revision);
    return bytes + table;
}

std::string MachineIdentifier()
{
    uint8_t identifier[PerformanceTable::MachineIdentifierBytes];
    ReadMachineIdentifier(identifier);
    // The length is passed explicitly, so zero bytes in the identifier do not cut the string
    // short.
    return std::string(reinterpret_cast<const char*>(identifier), sizeof(identifier));
}

}  // namespace streamertest
