// EmulatorCamera: lifecycle, frame thread and the plain queries.
#include "EmulatorCamera.h"

#include <chrono>

#include "EmulatorParameters.h"
#include "PixelFormat.h"

namespace
{

uint64_t MonotonicNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Microseconds from one frame's timestamp to the next: truncated before it is multiplied.
uint64_t FrameStepMicroseconds(float frameRate)
{
    return static_cast<uint64_t>(1000000.0f / frameRate);
}

}  // namespace

EmulatorCamera::EmulatorCamera(unsigned localIndex, unsigned globalId)
    : m_localIndex(localIndex), m_globalId(globalId), m_freeList("Emulator::Camera::BufferDescFreeList", this)
{}

EmulatorCamera::~EmulatorCamera()
{
    DeInit();
}

void EmulatorCamera::DeInit()
{
    StopFrameThread();
    StopAcquisition();
    if (m_pool.Exists())
    {
        for (unsigned b = 0; b < m_pool.HardwareBufferCount(); ++b)
            if (m_lent[b].load() != 0)
            {
                Log(LOG_LEVEL_ERROR, "Camera %u: Closed while %u frames of buffer %u are still lent", m_globalId,
                    m_lent[b].load(), b);
            }
        FreePool();
    }
    m_image.clear();
    m_image.shrink_to_fit();
}

bool EmulatorCamera::CheckConfiguredFormat(const IMAGE_FORMAT& format) const
{
    const DEVICE_PARAMETER_DESC& width = g_DeviceParameters[EP_WIDTH];
    const DEVICE_PARAMETER_DESC& height = g_DeviceParameters[EP_HEIGHT];
    const auto inRange = [](const DEVICE_PARAMETER_DESC& record, int64_t value) {
        const int64_t step = record.increment.AsInt64();
        return value >= record.min.AsInt64() && value <= record.max.AsInt64() && value % step == 0;
    };
    const uint32_t bits = format.Bits;
    return inRange(width, format.Width) && inRange(height, format.Height) &&
           (bits == 8 || bits == 10 || bits == 12 || bits == 14 || bits == 16);
}

bool EmulatorCamera::InitializeDevice()
{
    // A second initialisation replaces the thread and timer of the first.
    StopFrameThread();

    const EMULATOR_RECORD* record = ConfigFile_GetStructPtr_Plugin_CameraEmulator(m_globalId);
    IMAGE_FORMAT format{};
    if (record)
    {
        if (!CheckConfiguredFormat(record->Format))
        {
            Log(LOG_LEVEL_ERROR,
                "Camera %u: Specified image size for emulator should be in [256;8192 (aligned to 16)] x "
                "[256;8192 (aligned to 2)] range with BPP = 8|10|12|14|16",
                m_globalId);
            return false;
        }
        format = record->Format;
    }
    else
    {
        format.PixelFormat = PIXEL_FORMAT_BAYER_RG;
        format.Bits = 8;
        format.PixelSize = 8;
        format.Width = 1920;
        format.Height = 1080;
        format.FrameRate = 30.0f;
    }
    m_format = format;

    m_parameters = g_DeviceParameters;
    const bool mono = format.PixelFormat == PIXEL_FORMAT_MONO;
    m_parameters[EP_PIXEL_FORMAT].value = LongDouble::FromInt64(mono ? EP_MONO : EP_COLOR);
    m_parameters[EP_COLOR].value = LongDouble::FromInt64(mono ? PIXEL_FORMAT_BAYER_RG : format.PixelFormat);

    m_overlayCameraNumber = false;
    m_overlayTimecode = true;
    m_overlayLine = false;
    // The accumulation belongs to the pool while one exists.
    if (!m_pool.Exists())
        m_frameAccumulation = 1;
    m_timer = OS_CreateTimer();

    // The table's frame rate is 0, so the frame-rate step always applies and starts the timer.
    SetFormat(format);
    int64_t width = format.Width;
    int64_t height = format.Height;
    double frameRate = format.FrameRate;
    if (!SetDimension(EP_WIDTH, &width) || !SetDimension(EP_HEIGHT, &height) || !SetFrameRate(&frameRate))
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Invalid emulator image format %u x %u at %.3f fps", m_globalId, format.Width,
            format.Height, double(format.FrameRate));
        return false;
    }

    m_parameters[EP_OVERLAY_CAMERA_NUMBER].value = LongDouble::FromInt64(0);
    m_parameters[EP_OVERLAY_TIMECODE].value = LongDouble::FromInt64(1);
    m_parameters[EP_OVERLAY_LINE].value = LongDouble::FromInt64(0);

    LoadBitmapImage(record ? record->Path : nullptr);
    ComputeSerialNumber();

    if (m_timer)
    {
        m_stopThread = false;
        m_thread = OS_CreateThread(FrameThreadProc, this);
    }
    if (!m_thread || !m_timer)
    {
        Log(LOG_LEVEL_ERROR, "Camera %u: Failed to create thread and timer", m_globalId);
        return false;
    }
    return true;
}

bool EmulatorCamera::ShutdownDevice()
{
    StopFrameThread();
    m_image.clear();
    m_image.shrink_to_fit();
    m_imageWidth = 0;
    m_imageHeight = 0;
    return true;
}

void EmulatorCamera::StopFrameThread()
{
    m_stopThread = true;
    if (m_timer)
    {
        // The thread waits for a tick without limit: one last tick wakes it to see the stop flag.
        OS_CancelTimer(m_timer);
        OS_SetTimerDue(m_timer, 1);
    }
    if (m_thread)
    {
        OS_WaitForThreadToFinish(m_thread);
        OS_CloseThreadHandle(m_thread);
        m_thread = nullptr;
    }
    if (m_timer)
    {
        OS_DeleteTimer(m_timer);
        m_timer = nullptr;
    }
    std::lock_guard<std::mutex> clock(m_clockLock);
    m_schedule.Stop(MonotonicNs());
}

bool EmulatorCamera::SetClockState(bool on)
{
    std::lock_guard<std::mutex> clock(m_clockLock);
    if (!m_timer)
        return false;
    if (!on)
    {
        m_schedule.Stop(MonotonicNs());
        return OS_CancelTimer(m_timer) != 0;
    }
    return ArmClock();
}

bool EmulatorCamera::RearmRunningClock()
{
    std::lock_guard<std::mutex> clock(m_clockLock);
    return !m_timer || !m_schedule.Running() || ArmClock();
}

// Called with m_clockLock held. One tick carries FA frames. The timer period is whole milliseconds,
// so the timer only wakes the frame thread; the schedule counts the ticks at the frames' nominal
// step, so the frames delivered and their timestamps follow the frame rate exactly.
bool EmulatorCamera::ArmClock()
{
    const float frameRate = m_frameRate.load();
    if (!(frameRate >= 1.0f))
        return false;
    const unsigned frameAccumulation = m_frameAccumulation.load();
    unsigned long period = static_cast<unsigned long>((1000.0f / frameRate) * float(frameAccumulation));
    if (period == 0)
        period = 1;
    const uint64_t now = MonotonicNs();
    if (!OS_SetTimerPeriod(m_timer, period))
    {
        m_schedule.Stop(now);
        return false;
    }
    m_schedule.Start(now, FrameStepMicroseconds(frameRate) * frameAccumulation * 1000);
    return true;
}

uint64_t EmulatorCamera::DueTicks()
{
    std::lock_guard<std::mutex> clock(m_clockLock);
    return m_schedule.Due(MonotonicNs());
}

void* EmulatorCamera::FrameThreadProc(void* camera)
{
    static_cast<EmulatorCamera*>(camera)->FrameLoop();
    return nullptr;
}

void EmulatorCamera::FrameLoop()
{
    for (;;)
    {
        const int ticked = OS_WaitForTimer(m_timer);
        if (m_stopThread.load())
            break;
        if (!ticked)
        {
            OS_Sleep(10);  // a failed wait must not turn into a busy loop
            continue;
        }
        HandleDueTicks();
    }
}

// Every tick due since the last wake is handled: its frames are delivered or counted lost. Ticks
// while acquisition is off carry no frames.
void EmulatorCamera::HandleDueTicks()
{
    std::lock_guard<std::recursive_mutex> delivery(m_deliveryLock);
    const uint64_t due = DueTicks();
    while (m_ticksHandled < due && !m_stopThread.load())
    {
        if (!DeliverTick())
        {
            m_ticksHandled = due;
            return;
        }
        ++m_ticksHandled;
    }
}

// Called with m_queueLock held. A burst is trunc(frame rate) ticks with frames followed by
// trunc(5 x frame rate) ticks without; each phase lasts at least one tick.
bool EmulatorCamera::BurstTickProducesFrames()
{
    if (!m_bursts)
        return true;
    const float frameRate = m_frameRate.load();
    if (m_onTicks > 0)
    {
        if (--m_onTicks == 0)
        {
            m_offTicks = static_cast<int32_t>(5.0f * frameRate);
            if (m_offTicks < 1)
                m_offTicks = 1;
        }
        return true;
    }
    if (--m_offTicks <= 0)
    {
        m_onTicks = static_cast<int32_t>(frameRate);
        if (m_onTicks < 1)
            m_onTicks = 1;
    }
    return false;
}

// Called with m_deliveryLock held.
bool EmulatorCamera::DeliverTick()
{
    FRAME_DESC* first = nullptr;
    unsigned framesPerBuffer = 0;
    DataReadyCallback callback;
    {
        std::lock_guard<std::recursive_mutex> queue(m_queueLock);
        if (!m_acquiring.load() || !m_pool.Exists())
            return false;
        framesPerBuffer = m_pool.FramesPerBuffer();
        if (!BurstTickProducesFrames())
            return true;
        first = m_freeList.PopFront();
        if (!first)
        {
            // No free buffer: these frames are lost and their numbers never handed out.
            m_counters.PassOverLost(framesPerBuffer);
            return true;
        }
        const int index = m_pool.HardwareBufferOf(first);
        // Sequentially consistent store: a full fence before any frame of the buffer is handed out.
        m_lent[index].store(framesPerBuffer);
        callback = m_dataReady;
    }

    const float frameRate = m_frameRate.load();
    // The step is truncated to whole microseconds before it is multiplied.
    const uint64_t step = FrameStepMicroseconds(frameRate);
    const bool timecode = m_overlayTimecode.load();
    const bool line = m_overlayLine.load();
    const size_t firstRecord = size_t(first - m_pool.Frames().data());
    const uint32_t timecodeKey = timecode ? TimecodeKey(frameRate) : 0;
    for (unsigned j = 0; j < framesPerBuffer; ++j)
    {
        FRAME_DESC* frame = first + j;
        const uint64_t frameNumber = m_counters.NextFrameNumber();
        PrepareSlot(firstRecord + j, frame->data, timecodeKey);
        if (timecode)
            PrintFrameNumber(frame->data, frameNumber, frameRate);
        if (line)
            InvertScanningLine(frame->data, frameNumber);
        m_lineInverted[firstRecord + j] = line ? 1 : 0;
        frame->timestamp = step * frameNumber;
        frame->frameNumber = frameNumber;
        if (callback)
            callback(frame);
        else
            ReleaseCaptureBuffer(frame);  // nobody to take it: straight back to the queue
    }
    return true;
}

bool EmulatorCamera::RegisterDataReadyCallback(DATA_READY_CALLBACK callback, void* context)
{
    std::lock_guard<std::recursive_mutex> queue(m_queueLock);
    return m_dataReady.Register(callback, context);
}

bool EmulatorCamera::GetCaptureStatistic(uint64_t* frames, uint64_t* lost, uint64_t* other)
{
    *frames = m_counters.Frames();
    *lost = m_counters.Lost();
    *other = 0;
    return true;
}

bool EmulatorCamera::QueryDeviceParameters(std::vector<DEVICE_PARAMETER_DESC>** parameters)
{
    *parameters = &m_parameters;
    return true;
}

unsigned EmulatorCamera::GetParameterID(DEVICE_PARAMETER_SEMANTIC semantic)
{
    switch (semantic)
    {
    case SEMANTIC_WIDTH: return EP_WIDTH;
    case SEMANTIC_HEIGHT: return EP_HEIGHT;
    case SEMANTIC_PIXEL_FORMAT: return EP_PIXEL_FORMAT;
    case SEMANTIC_COMPONENT_SIZE: return EP_BPP;
    case SEMANTIC_PIXEL_SIZE: return EP_PIXEL_SIZE;
    case SEMANTIC_FRAME_RATE: return EP_FRAME_RATE;
    case SEMANTIC_EXPOSURE: return EP_EXPOSURE;
    default: return INVALID_PARAMETER_ID;
    }
}

// The camera's own vector, so that the records the node appends answer as well.
DEVICE_PARAMETER_SEMANTIC EmulatorCamera::GetParameterSemantic(unsigned id)
{
    return ParameterSemanticOf(m_parameters, id, m_globalId);
}

void EmulatorCamera::GetTimeStampInfo(unsigned* domain, uint64_t* ticksPerSecond, unsigned* flags)
{
    *domain = 0;
    *ticksPerSecond = TIMESTAMP_FREQUENCY;
    *flags = 0;
}
