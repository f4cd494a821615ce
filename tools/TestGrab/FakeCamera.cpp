/*
 * Simulates a camera for the node: it opens a parameter table, starts a camera-control plugin on
 * it and produces frames without hardware. InitializeDevice chooses between a table read from a
 * file and the built-in one, and m_records points to the chosen one for the other methods.
 * AllocateBuffers and a registered data callback have to come before SetAcquisitionState(true),
 * which starts the Stream thread. Stream takes a free buffer, stamps its frames, marks them lent
 * and passes them to the node; ReleaseCaptureBuffer puts the buffer back on the free list after
 * its last frame. ShutdownDevice undoes this in reverse, starting with the notifications and the
 * thread.
 */
#include "FakeCamera.h"

#include <chrono>
#include <cstring>
#include <sys/stat.h>

#include "Common/PicturePattern.h"
#include "FakeDeviceAccess.h"
#include "SimCamera.h"
#include "sysport/sysport.h"

namespace
{

// Builds one table entry whose name also serves as its display name. The increment is 0 for floats
// and 1 otherwise; callers change it, the flags and the children afterwards.
DEVICE_PARAMETER_DESC MakeRecord(uint32_t kind, const char* name, uint32_t type, LongDouble value, LongDouble min,
                                 LongDouble max, uint32_t parent)
{
    DEVICE_PARAMETER_DESC record;
    record.kind = kind;
    std::strncpy(record.name, name, sizeof(record.name) - 1);
    std::strncpy(record.displayName, name, sizeof(record.displayName) - 1);
    record.type = type;
    record.value = value;
    record.min = min;
    record.max = max;
    record.increment = type == DPT_FLOAT ? LongDouble(0.0) : LongDouble(1);
    record.parent = parent;
    return record;
}

}  // namespace

FakeCamera::FakeCamera() = default;

FakeCamera::~FakeCamera()
{
    StopStreaming();
}

// Keeps the pointer to the record, whose Model is read again when opening, allocating and
// streaming, so the record has to outlive those calls.
bool FakeCamera::Init(CONFIGURATION__CAPTURE_DEVICE__CAMERA* record, unsigned localIndex, unsigned globalId,
                      CAMERA_SYNC_MODE syncMode, const CAMERA_INTERFACE_INFO& info)
{
    m_record = record;
    m_localIndex = localIndex;
    m_globalId = globalId;
    m_syncMode = syncMode;
    m_interface = info;
    return m_control.LoadCameraDLL(record->PluginName, CameraPluginLoadLog::BeforeLoad);
}

bool FakeCamera::DeInit()
{
    m_control.Unload();
    return true;
}

// A parameter's ID is its index in the vector, so the order of the pushes fixes the parent and
// child numbers. The root is 0, Width 1, and so on; clearing first gives a reopened camera its
// default values again.
void FakeCamera::BuildParameters()
{
    m_parameters.clear();
    m_parameters.push_back(MakeRecord(DPK_GROUP, "Root", DPT_OTHER, {}, {}, {}, INVALID_PARAMETER_ID));
    m_parameters.push_back(
        MakeRecord(DPK_PARAMETER, "Width", DPT_INT, LongDouble::FromInt64(64), LongDouble(16), LongDouble(4096), 0));
    m_parameters.back().increment = LongDouble(16);
    m_parameters.push_back(
        MakeRecord(DPK_PARAMETER, "Height", DPT_INT, LongDouble::FromInt64(48), LongDouble(2), LongDouble(4096), 0));
    m_parameters.back().increment = LongDouble(2);
    m_parameters.push_back(
        MakeRecord(DPK_PARAMETER, "_PIXEL_SIZE_", DPT_INT, LongDouble::FromInt64(8), LongDouble(8), LongDouble(16), 0));
    m_parameters.back().flags |= DPF_READ_ONLY;
    m_parameters.push_back(MakeRecord(DPK_PARAMETER, "AcquisitionFrameRate", DPT_FLOAT, LongDouble(1000.0),
                                      LongDouble(1.0), LongDouble(100000.0), 0));
    m_parameters.push_back(MakeRecord(DPK_PARAMETER, "ExposureTime", DPT_FLOAT, LongDouble(500.0), LongDouble(1.0),
                                      LongDouble(1000000.0), 0));
    // The format records a camera-control plugin adds for the node: Mono, 8 bits per component.
    const unsigned format = static_cast<unsigned>(m_parameters.size());
    // An enum's value is the ID of its selected entry. Here `format` is 6, so the value 7 selects
    // the "Mono" entry pushed next.
    m_parameters.push_back(MakeRecord(DPK_PARAMETER, "_PIXEL_FORMAT_", DPT_ENUM, LongDouble(format + 1), {}, {}, 0));
    m_parameters.back().flags |= DPF_READ_ONLY;
    m_parameters.push_back(MakeRecord(DPK_ENTRY, "Mono", DPT_ENUM, LongDouble(1), {}, {}, format));
    m_parameters[format].children = {format + 1};
    m_parameters.push_back(MakeRecord(DPK_PARAMETER, "_COMPONENT_SIZE_", DPT_INT, LongDouble::FromInt64(8),
                                      LongDouble::FromInt64(8), LongDouble::FromInt64(16), 0));
    m_parameters.back().flags |= DPF_READ_ONLY;
    const unsigned mode = static_cast<unsigned>(m_parameters.size());
    // With `mode` 9, "Continuous" gets ID 10 and "SingleFrame" 11; the value mode + 2 makes
    // SingleFrame the initial choice.
    m_parameters.push_back(MakeRecord(DPK_PARAMETER, "AcquisitionMode", DPT_ENUM, LongDouble(mode + 2), {}, {}, 0));
    m_parameters.push_back(MakeRecord(DPK_ENTRY, "Continuous", DPT_ENUM, LongDouble(0), {}, {}, mode));
    m_parameters.push_back(MakeRecord(DPK_ENTRY, "SingleFrame", DPT_ENUM, LongDouble(1), {}, {}, mode));
    m_parameters[mode].children = {mode + 1, mode + 2};
    m_parameters.push_back(MakeRecord(DPK_PARAMETER, "DeviceVendorName", DPT_STRING, {}, {}, {}, 0));
    std::strcpy(m_parameters.back().description, "TestVendor Inc");
    if (std::strcmp(m_record->Model, "refuse") == 0)
        m_parameters.push_back(MakeRecord(DPK_PARAMETER, "_TestRefuseCamera_", DPT_OTHER, {}, {}, {}, 0));
    if (std::strcmp(m_record->Model, "throw") == 0)
        m_parameters.push_back(MakeRecord(DPK_PARAMETER, "_TestThrowOnCreate_", DPT_OTHER, {}, {}, {}, 0));
    // Runs last so that the optional test records are linked too. Enum entries have another parent
    // and were linked to it above.
    for (unsigned id = 1; id < m_parameters.size(); ++id)
        if (m_parameters[id].parent == 0)
            m_parameters[0].children.push_back(id);
}

// Model serves twice: it selects a test behaviour and names the feature table. A table file that
// does not exist is no error, the built-in parameters are used instead; one that exists but cannot
// be read fails the open.
bool FakeCamera::InitializeDevice()
{
    if (std::strcmp(m_record->Model, "fail-open") == 0)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Unable to open device %u", m_globalId, m_localIndex);
        return false;
    }
    std::string tablePath;
    if (!FeatureTablePath(m_record->Model, &tablePath))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Make '%s' cannot name a feature table", m_globalId, m_record->Model);
        return false;
    }
    m_open = true;
    DeviceHWAccess* access = nullptr;
    struct stat status;
    if (!tablePath.empty() && stat(tablePath.c_str(), &status) == 0)
    {
        std::string error;
        m_sim = SimCamera::FromFile(tablePath, &error);
        if (!m_sim)
        {
            Log(LOG_LEVEL_ERROR, "Camera %u: Cannot read feature table '%s' (%s)", m_globalId, tablePath.c_str(),
                error.c_str());
            return false;
        }
        m_records = &m_sim->Parameters();
        access = m_sim->Access();
        // A plain function with a context pointer: changes reported by the table go on to the
        // node's callback, if one is registered.
        m_sim->SetParameterUpdateCallback(
            [](void* context, std::vector<unsigned>* ids) {
                auto* self = static_cast<FakeCamera*>(context);
                if (self->m_parameterUpdate)
                    self->m_parameterUpdate(ids);
            },
            this);
    }
    else
    {
        BuildParameters();
        m_records = &m_parameters;
        m_access = std::make_unique<FakeDeviceAccess>(this, &m_parameters);
        access = m_access.get();
    }

    CameraControlPlugin::StartArguments start;
    start.globalId = m_globalId;
    start.access = access;
    start.parameters = m_records;
    start.info = &m_interface;
    start.syncMode = m_syncMode;
    // Until the plugin calls this, m_notifications stays false and FeatureChanged drops what it is
    // told. For a feature-table camera it also connects the plugin's camera and trigger modes to
    // the simulation before updates are switched on.
    start.enableNotifications = [](void* context) {
        auto* self = static_cast<FakeCamera*>(context);
        self->m_notifications = true;
        if (self->m_sim)
        {
            self->m_sim->SetCameraHW(self->m_control.Camera(), self->m_control.TriggerModes());
            self->m_sim->EnableParametersUpdate(true);
        }
    };
    start.context = this;
    if (!m_control.Start(start))
        return false;
    Log(LOG_LEVEL_INFO, "Camera %u: Camera plugin - device initialized", m_globalId);
    return true;
}

// Turns "my cam" into ".../TestCameras/my_cam.features". An empty make or an unknown program data
// directory gives true with an empty path, which leads to the built-in table; false is kept for a
// forbidden character such as '/'.
bool FakeCamera::FeatureTablePath(const char* make, std::string* path)
{
    path->clear();
    if (!make[0])
        return true;
    std::string name = make;
    for (char& c : name)
    {
        if (c == ' ')
            c = '_';
        // The make selects a file in one directory and nothing else.
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '.' || c == '-';
        if (!allowed)
            return false;
    }
    char programData[2048] = {};
    if (!OS_GetProgramDataPath(programData, sizeof(programData)))
        return true;
    *path = std::string(programData) + "/Velt/Config/Server/TestCameras/" + name + ".features";
    return true;
}

// The order matters: the streaming thread uses the buffers and the plugin, so it ends first, and
// the plugin stops before the access object it was given is destroyed. m_records returns to the
// built-in vector before m_sim, which owns the other one, goes away.
bool FakeCamera::ShutdownDevice()
{
    m_notifications = false;
    if (m_sim)
        m_sim->EnableParametersUpdate(false);
    StopStreaming();
    FreeBuffers();
    m_control.Stop();
    m_access.reset();
    m_records = &m_parameters;
    m_sim.reset();
    m_open = false;
    return true;
}

// Can be called repeatedly, also when nothing streams; the destructor relies on that. Returns
// after the thread has ended, so no further frame is delivered afterwards.
void FakeCamera::StopStreaming()
{
    {
        // Under the lock: a flood thread between its test of the stop flag and its wait still wakes.
        std::lock_guard<std::mutex> lock(m_freeLock);
        m_stop = true;
    }
    m_freeChanged.notify_all();
    if (m_streaming.joinable())
        m_streaming.join();
}

// Switching on needs buffers, a data callback and a started plugin, and changes nothing if already
// streaming. The plugin's camera is switched on before the thread starts and off after it has
// ended.
bool FakeCamera::SetAcquisitionState(bool on)
{
    if (!on)
    {
        StopStreaming();
        if (m_control.Camera())
            m_control.Camera()->SetAcquisitionState(false);
        return true;
    }
    if (!m_pool.Exists() || !m_dataReady || !m_control.Camera())
        return false;
    if (m_streaming.joinable())
        return true;
    m_control.Camera()->SetAcquisitionState(true);
    // Cleared before the thread exists, or Stream could see the old stop flag and return without a
    // frame.
    m_stop = false;
    m_streaming = std::thread(&FakeCamera::Stream, this);
    return true;
}

// Produces frames until m_stop is set. Frame numbers and timestamps begin at 0 again with each
// run, whereas the statistics counters carry on.
void FakeCamera::Stream()
{
    double rate = 1000.0;
    const unsigned rateId = GetParameterID(SEMANTIC_FRAME_RATE);
    // Read from the camera: a feature table's records keep the value they were listed with.
    DEVICE_PARAMETER__SETTING setting{rateId, LongDouble()};
    // Asks the plugin's camera directly and not this class's GetDeviceParameter, which reports 0
    // for the frame rate under external sync. The bounds test also covers a camera without a
    // frame-rate parameter, which keeps 1000.
    if (rateId < m_records->size() && m_control.Camera() && m_control.Camera()->GetDeviceParameter(&setting))
        rate = setting.value.AsDouble();
    else if (rateId < m_records->size())
        rate = (*m_records)[rateId].value.AsDouble();
    // Rates below 1 count as 1, so the period is at most one second and the division cannot be by
    // zero. 1000 frames per second give 1000 µs, 30 give 33333.
    const auto period = std::chrono::microseconds(static_cast<int64_t>(1e6 / (rate < 1.0 ? 1.0 : rate)));
    uint64_t frameNumber = 0;
    const auto start = std::chrono::steady_clock::now();
    // Flood: a buffer goes out again as soon as it is free; no pacing, nothing counted as lost.
    const bool flood = std::strcmp(m_record->Model, "flood") == 0;
    const bool brightness = std::strcmp(m_record->Model, "brightness") == 0;
    const bool steady = std::strcmp(m_record->Model, "steady") == 0;
    const unsigned exposureId = GetParameterID(SEMANTIC_EXPOSURE);
    uint64_t buffersDue = 0;
    while (!m_stop.load())
    {
        if (steady)
        {
            // On the clock: a late node does not slow the camera down.
            std::this_thread::sleep_until(start + period * (buffersDue * m_pool.FramesPerBuffer()));
            ++buffersDue;
            if (m_stop.load())
                break;
        }
        // A negative result means no buffer is free. The three cases below differ: steady skips
        // the lost frame numbers, flood waits and loses nothing, the others lose one frame per
        // period without leaving a gap in the numbers.
        const int buffer = m_pool.PopFree();
        if (buffer < 0 && steady)
        {
            m_lost.fetch_add(m_pool.FramesPerBuffer());
            frameNumber += m_pool.FramesPerBuffer();
            continue;
        }
        if (buffer < 0 && flood)
        {
            // Sleeps until a release requeues a buffer, so the benchmark's processor goes to the node.
            std::unique_lock<std::mutex> lock(m_freeLock);
            m_freeChanged.wait(lock, [this] { return m_stop.load() || m_pool.FreeCount() > 0; });
            continue;
        }
        if (buffer < 0)
        {
            m_lost.fetch_add(1);
            std::this_thread::sleep_for(period);
            continue;
        }
        FRAME_DESC* first = m_pool.FirstFrame(static_cast<unsigned>(buffer));
        // Microseconds since the start of streaming, matching the 1000000 ticks per second of
        // GetTimeStampInfo. With a period of 1000 and `now` at 8000, the frames of one buffer get
        // 8000, 9000, 10000.
        const uint64_t now = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
        for (unsigned f = 0; f < m_pool.FramesPerBuffer(); ++f)
        {
            first[f].frameNumber = frameNumber++;
            // Frames of one buffer were taken one period apart, as a camera takes them.
            first[f].timestamp = now + f * static_cast<uint64_t>(period.count());
            if (first[f].frameSize >= sizeof(uint64_t))
                std::memcpy(first[f].data, &first[f].frameNumber, sizeof(uint64_t));
            if (brightness && exposureId < m_records->size() && first[f].frameSize > sizeof(uint64_t))
            {
                // The default exposure of 500 gives level 100; from 1275 on it stays at 255. The
                // clamping comes before the cast, so a huge exposure cannot overflow the int.
                const double exposure = (*m_records)[exposureId].value.AsDouble() / 5.0;
                const int level = exposure >= 255.0 ? 255 : exposure <= 0.0 ? 0 : static_cast<int>(exposure);
                std::memset(first[f].data + sizeof(uint64_t), level, first[f].frameSize - sizeof(uint64_t));
            }
        }
        m_frames.fetch_add(m_pool.FramesPerBuffer());
        // Every frame of the buffer is lent before the first callback: the node may release at once.
        m_pool.MarkLent(static_cast<unsigned>(buffer));
        for (unsigned f = 0; f < m_pool.FramesPerBuffer(); ++f)
            m_dataReady(&first[f]);
        // The pause follows the delivery, so time spent in the callbacks adds to the interval. The
        // stop flag is not tested during the pause, and StopStreaming waits for it to end.
        if (!flood && !steady)
            std::this_thread::sleep_for(period * m_pool.FramesPerBuffer());
    }
}

// `count` is in frames: at most 256 are used, rounded down to whole buffers but to one buffer at
// least. With 4 frames per buffer, 10 asked become 2 buffers and 8 frames, and 3 asked become 4.
// The caller gets the real number back.
bool FakeCamera::AllocateBuffers(unsigned* count, unsigned* alignment)
{
    if (!m_open)
        return false;
    if (*alignment == 0)
        *alignment = 1;
    const unsigned requested = *count < 256 ? *count : 256;
    const unsigned buffers = requested / m_frameAccumulation > 1 ? requested / m_frameAccumulation : 1;
    if (!m_pool.Allocate(m_globalId, GetFrameSize(), *alignment, buffers, m_frameAccumulation, true))
        return false;
    *count = buffers * m_frameAccumulation;
    if (std::strcmp(m_record->Model, "steady") == 0)
    {
        // Frame k holds what the benchmark's frame k held: the pattern from k frame sizes on.
        PicturePattern pattern(0);
        for (unsigned b = 0; b < buffers; ++b)
            for (unsigned f = 0; f < m_frameAccumulation; ++f)
                pattern.Fill(m_pool.FirstFrame(b)[f].data, m_pool.FirstFrame(b)[f].frameSize);
    }
    return true;
}

bool FakeCamera::FreeBuffers()
{
    m_pool.Free();
    return true;
}

// Can run on several node threads at once. The pool reports Last for one release per buffer, and
// that release alone requeues it; earlier ones leave the buffer lent.
void FakeCamera::ReleaseCaptureBuffer(FRAME_DESC* frame)
{
    unsigned buffer = 0;
    if (m_pool.Release(frame, &buffer) == PoolRelease::Last)
    {
        m_requeued.fetch_add(1);
        m_pool.PushFree(buffer);
        // The lock orders the push before a waiting flood thread's test of the free count.
        {
            std::lock_guard<std::mutex> lock(m_freeLock);
        }
        m_freeChanged.notify_one();
    }
}

// Totals since the object was created; neither a new streaming run nor a reopen resets them.
bool FakeCamera::GetCaptureStatistic(uint64_t* frames, uint64_t* lost, uint64_t* other)
{
    *frames = m_frames.load();
    *lost = m_lost.load();
    *other = 0;
    return true;
}

bool FakeCamera::QueryDeviceParameters(std::vector<DEVICE_PARAMETER_DESC>** parameters)
{
    *parameters = m_records;
    return true;
}

unsigned FakeCamera::GetParameterID(DEVICE_PARAMETER_SEMANTIC semantic)
{
    return m_control.Camera() ? m_control.Camera()->GetParameterID(semantic) : INVALID_PARAMETER_ID;
}

DEVICE_PARAMETER_SEMANTIC FakeCamera::GetParameterSemantic(unsigned id)
{
    return ParameterSemanticOf(*m_records, id, m_globalId);
}

// Checks the IDs of the whole batch before passing it on, so one bad ID means that nothing is
// written.
bool FakeCamera::SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
        if (settings[i].id >= m_records->size())
            return false;
    return m_control.Camera() && m_control.Camera()->SetDeviceParameters(settings, count);
}

bool FakeCamera::GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting)
{
    if (setting->id >= m_records->size() || !m_control.Camera())
        return false;
    if (!m_control.Camera()->GetDeviceParameter(setting))
        return false;
    // With an external trigger the camera does not set the pace itself, so its frame rate reads as
    // 0 whatever the plugin returned.
    if (SyncModeIsExternal(m_syncMode) && (*m_records)[setting->id].semantic == SEMANTIC_FRAME_RATE)
        setting->value = LongDouble(0.0);
    return true;
}

// Refused while buffers exist, because they were laid out for the old number. Raising 0 to 1 also
// protects the division in AllocateBuffers.
bool FakeCamera::SetFrameAccumulation(unsigned* frames)
{
    if (m_pool.Exists())
        return false;
    if (*frames == 0)
        *frames = 1;
    m_frameAccumulation = *frames;
    return true;
}

// Looks at parameters alone, so an enum entry of the same name is not taken. A missing name gives
// 0, which makes the computed frame size 0.
int64_t FakeCamera::IntValue(const char* name) const
{
    for (const DEVICE_PARAMETER_DESC& record : *m_records)
        if (record.kind == DPK_PARAMETER && std::strcmp(record.name, name) == 0)
            return record.value.AsInt64();
    return 0;
}

unsigned FakeCamera::GetFrameSize()
{
    // A feature-table camera says how large its frames are.
    if (m_sim)
    {
        const long payload = m_sim->Access()->GetInt("PayloadSize");
        // A payload size of zero or less falls through to the computation below; one too large for
        // the 32-bit result gives 0.
        if (payload > 0)
            return payload > long(UINT32_MAX) ? 0 : static_cast<unsigned>(payload);
    }
    // _PIXEL_SIZE_ is in bits, hence the division by 8: the built-in 64 x 48 at 8 bits gives 3072
    // bytes. The 64-bit product lets the next line detect sizes beyond 32 bits.
    const uint64_t bytes =
        uint64_t(IntValue("Width")) * uint64_t(IntValue("Height")) * uint64_t(IntValue("_PIXEL_SIZE_")) / 8;
    return bytes > UINT32_MAX ? 0 : static_cast<unsigned>(bytes);
}

unsigned FakeCamera::GetPaddedFrameSize()
{
    return m_pool.PaddedSize();
}

uint64_t FakeCamera::GetMaxDataRate()
{
    return m_control.Camera() ? m_control.Camera()->GetMaxDataRate() : 0;
}

// The local index is the clock domain, so cameras with different indexes do not claim a common
// clock.
void FakeCamera::GetTimeStampInfo(unsigned* domain, uint64_t* ticksPerSecond, unsigned* flags)
{
    *domain = m_localIndex;
    *ticksPerSecond = 1000000;
    *flags = 0;
}

// Gives the plugin the change before the node hears of it, so the plugin can react first. The node
// is told whatever the plugin leaves in `report`.
void FakeCamera::FeatureChanged(unsigned id)
{
    if (id >= m_records->size() || !m_notifications.load())
        return;
    std::vector<unsigned> ids{id};
    bool report = false;
    if (m_control.Camera())
        m_control.Camera()->ParamUpdateCallback(&ids, &report);
    if (m_parameterUpdate)
        m_parameterUpdate(&ids);
}
