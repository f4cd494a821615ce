/*
 * Steers a camera's exposure in software. ProcessFrame hands a captured frame to the evaluate
 * thread, which samples it on a sparse grid and compares the result with the target of the running
 * mode. Evaluate turns that into a signed step, and the adjust thread writes exposure values to
 * the camera until the step is zero again. Ring, grid, targets and step are shared under m_lock,
 * which methods take again while their callers hold it, so it has to be recursive. Init must
 * prepare the ring before evaluation has any effect; DeInit drops it but leaves the mode and the
 * threads in place.
 */
#include "Node/Capture/AutoExposure.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "Node/Capture/Camera.h"
#include "Node/Capture/SoftFeatureRecords.h"
#include "PixelFormat.h"

namespace
{

using softfeature::NumberOf;

constexpr uint32_t GroupFlags = DPF_NODE_SIDE;
constexpr uint32_t AdjustSlice = 10;  // ms: the adjust thread's pause is cut into slices to see a stop
constexpr float SamplingFrameRate = 1000.0f / AutoExposure::SamplingIntervalMilliseconds;

// Integer division drops the remainder, so a value already on a multiple stays as it is: 8 with
// multiple 5 gives 12 / 5 * 5 = 10, and 10 gives 10.
uint32_t RoundUpTo(uint32_t value, uint32_t multiple)
{
    return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

AutoExposure::AutoExposure(Camera* camera) : m_camera(camera), m_frameList("AutoExposure", this)
{
    OS_InitializeGuardedCodeSection(&m_lock);
    // Must come before AppendRecords, which asks IsExposureWritable for the mode's flags and so
    // needs the exposure's ID.
    m_exposureID = camera->m_captureHardware->GetParameterID(camera->m_hardwareIndex, SEMANTIC_EXPOSURE);
    AppendRecords();
}

// DeInit stops the intake and the stepping, then the threads are joined. The second drain releases
// a frame queued after the first one, which the evaluate thread leaves behind when it sees the
// stop. The lock goes last because the steps before it use it.
AutoExposure::~AutoExposure()
{
    DeInit();
    TerminateThreads();
    DrainFrames();
    OS_DeleteGuardedCodeSection(&m_lock);
}

// Adds this feature's records to the end of the camera's table. A record's ID is its index there,
// so the rows must stand in the order of the RECORD_ offsets: Record and SetMode find them by
// adding an offset to the first ID.
void AutoExposure::AppendRecords()
{
    std::vector<DEVICE_PARAMETER_DESC>* table = m_camera->m_parameterTable;
    if (!table)
        return;
    // Taken before the table grows, so the rows can already name each other by their final index,
    // such as the mode's value, which is the index of its "Off" entry.
    const uint32_t n = static_cast<uint32_t>(table->size());
    const uint32_t modeFlags = DPF_NODE_SIDE | (IsExposureWritable() ? 0u : uint32_t(DPF_READ_ONLY));
    const uint32_t group = SEMANTIC_GROUP_EXPOSURE_AUTO;
    const softfeature::RECORD_TEMPLATE templates[RECORD_COUNT] = {
        {DPK_GROUP,
         "Auto exposure (Software)",
         "Autoexposure algorithm",
         GroupFlags,
         DPT_BOOL,
         {},
         {},
         {},
         {},
         0,
         SEMANTIC_NONE,
         group},
        {DPK_PARAMETER,
         "Auto exposure mode",
         "Autoexposure algorithm",
         modeFlags,
         DPT_ENUM,
         LongDouble::FromInt64(n + RECORD_ENTRY_OFF),
         {},
         {},
         {},
         n,
         SEMANTIC_SW_AE_MODE,
         group},
        {DPK_ENTRY,
         "Off",
         "Manual or camera exposure control",
         0,
         DPT_ENUM,
         LongDouble::FromInt64(0),
         {},
         {},
         {},
         n + RECORD_MODE,
         SEMANTIC_NONE,
         SEMANTIC_GROUP_NONE},
        {DPK_ENTRY,
         "Average gray",
         "Calc exposure based on the frame average",
         0,
         DPT_ENUM,
         LongDouble::FromInt64(1),
         {},
         {},
         {},
         n + RECORD_MODE,
         SEMANTIC_NONE,
         SEMANTIC_GROUP_NONE},
        {DPK_ENTRY,
         "Best contrast",
         "Keeps exposure at maximum",
         0,
         DPT_ENUM,
         LongDouble::FromInt64(2),
         {},
         {},
         {},
         n + RECORD_MODE,
         SEMANTIC_NONE,
         SEMANTIC_GROUP_NONE},
        {DPK_PARAMETER, "Auto exposure target", "Automatic exposure target", DPF_NODE_SIDE | DPF_LOCKED, DPT_FLOAT,
         LongDouble(0.0), LongDouble(0.0), LongDouble(0.0), LongDouble(0.0), n, SEMANTIC_SW_AE_TARGET, group},
        {DPK_PARAMETER, "Averaging time, s", "The frames are averaged over this period",
         DPF_NODE_SIDE | DPF_HIDDEN | DPF_LOCKED, DPT_INT, LongDouble::FromInt64(2), LongDouble::FromInt64(2),
         LongDouble::FromInt64(10), LongDouble::FromInt64(1), n, SEMANTIC_SW_AE_AVERAGING, group},
        {DPK_PARAMETER, "Response step time, s", "Time between adjusting steps",
         DPF_NODE_SIDE | DPF_HIDDEN | DPF_LOCKED, DPT_FLOAT, LongDouble(0.1), LongDouble(0.05), LongDouble(1.0),
         LongDouble(0.05), n, SEMANTIC_SW_AE_STEP_TIME, group},
    };
    m_firstID = softfeature::AppendRecords(table, templates, RECORD_COUNT);
    // Bound after the append, since growing the vector may move its elements.
    DEVICE_PARAMETER_DESC& groupRecord = (*table)[n + RECORD_GROUP];
    for (uint32_t offset = RECORD_MODE; offset < RECORD_COUNT; ++offset)
        groupRecord.children.push_back(n + offset);
    (*table)[n + RECORD_MODE].children = {n + RECORD_ENTRY_OFF, n + RECORD_ENTRY_AVERAGE_GRAY,
                                          n + RECORD_ENTRY_BEST_CONTRAST};
}

// Null without a table or for an index outside it. The sum is made in 64 bits so that a large
// first ID cannot wrap round to a valid index.
DEVICE_PARAMETER_DESC* AutoExposure::Record(uint32_t offset)
{
    std::vector<DEVICE_PARAMETER_DESC>* table = m_camera->m_parameterTable;
    const uint64_t id = uint64_t(m_firstID) + offset;
    return table && id < table->size() && offset < RECORD_COUNT ? &(*table)[id] : nullptr;
}

DEVICE_PARAMETER_DESC* AutoExposure::ExposureRecord()
{
    std::vector<DEVICE_PARAMETER_DESC>* table = m_camera->m_parameterTable;
    return table && m_exposureID < table->size() ? &(*table)[m_exposureID] : nullptr;
}

bool AutoExposure::IsExposureWritable()
{
    const DEVICE_PARAMETER_DESC* exposure = ExposureRecord();
    if (!exposure)
        return false;
    // While a mode runs, bit 0x4 of the exposure parameter is this feature's own lock.
    const uint32_t ownLock = m_mode.load() != AUTOEXPOSURE_MODE__OFF ? uint32_t(DPF_LOCKED) : 0u;
    // Without this exception, a mode that stays on across DeInit would make the next Init fail on
    // the lock SetMode itself had set.
    return (exposure->flags.load() & (DPF_NOT_WRITABLE & ~ownLock)) == 0;
}

// Lays out the sampling grid. Steps are about 1/250 of the longer side; columns are stepped in
// bytes, not pixels. For 4000 x 3000 at 8 bits: base 16, row step 15, column step 16, so (4000 -
// 16) / 16 = 249 columns, (3000 - 15) / 15 = 199 rows and 49551 samples. False leaves *grid
// untouched.
bool AutoExposure::ComputeGrid(uint32_t pixelFormat, uint32_t storedBits, uint32_t width, uint32_t height, GRID* grid)
{
    if (pixelFormat > PIXEL_FORMAT_BAYER_GB)
        return false;
    const uint64_t bytesPerLine = uint64_t(width) * storedBits / 8;
    if (bytesPerLine > 0xFFFFFFFFull)
        return false;
    const uint32_t base = std::max<uint32_t>(3, static_cast<uint32_t>(std::max(width, height) / 2000.0 * 8.0));
    GRID result;
    result.storedBits = storedBits;
    result.bytesPerLine = static_cast<uint32_t>(bytesPerLine);
    // Kept odd so that successive sampled rows alternate between even and odd lines; an even step
    // would see just one of the two row kinds of a Bayer mosaic.
    result.rowStep = (base & 1) ? base : base - 1;
    switch (storedBits)
    {
    case 8:
        result.columnStep = base;
        result.byteOffset = 0;
        break;
    case 10:
        // Four 10-bit pixels fill five bytes. A step of whole groups keeps the samples on the same
        // byte of a group, here the last: base 16 becomes 20. The 12-bit case does the same with
        // two pixels in three bytes, the 14-bit case with four in seven.
        result.columnStep = RoundUpTo(base, 5);
        result.byteOffset = 4;
        break;
    case 12:
        result.columnStep = RoundUpTo(base, 3);
        result.byteOffset = 2;
        break;
    case 14:
        result.columnStep = RoundUpTo(base, 7);
        result.byteOffset = 6;
        break;
    case 16:
        // Two bytes to a pixel, so the step is doubled to skip the same number of pixels, and
        // offset 1 reads the second byte of each.
        result.columnStep = 2 * base;
        result.byteOffset = 1;
        break;
    default: return false;
    }
    // Signed: a frame shorter or narrower than one step still gets one row or column, and the reads
    // are bounded by the frame size when it is measured.
    const int64_t columns = (int64_t(result.bytesPerLine) - result.columnStep) / result.columnStep;
    const int64_t rows = (int64_t(height) - result.rowStep) / result.rowStep;
    result.columns = static_cast<uint32_t>(std::max<int64_t>(1, columns));
    result.rows = static_cast<uint32_t>(std::max<int64_t>(1, rows));
    result.samples = result.columns * result.rows;
    *grid = result;
    return true;
}

// Prepares evaluation for the camera's current format. The checks and the allocation come before
// the lock, so a false return leaves the earlier ring, grid and limits as they were, although the
// sampling interval has already gone to the camera. True means prepared, not that a mode is
// running.
bool AutoExposure::Init()
{
    if (!IsExposureWritable())
        return false;
    m_camera->SetAutoExposureSamplingInterval(SamplingIntervalMilliseconds);
    const IMAGE_FORMAT format = m_camera->GetImageFormat();
    GRID grid;
    if (!ComputeGrid(format.PixelFormat, format.PixelSize, format.Width, format.Height, &grid))
        return false;

    // Cameras under external sync read a frame rate of 0: the sampling rate stands in for it.
    const float frameRate = format.FrameRate > 0.0f ? format.FrameRate : SamplingFrameRate;
    const uint32_t framesPerBuffer = std::max<uint32_t>(1, m_camera->GetFrameAccumulation());
    // Accumulated frames arrive together in one buffer, so this is buffers per second: 100
    // frames/s with 4 per buffer gives 25.
    const double rate = double(frameRate) / framesPerBuffer;
    const DEVICE_PARAMETER_DESC* averaging = Record(RECORD_AVERAGING);
    const DEVICE_PARAMETER_DESC* stepTime = Record(RECORD_STEP_TIME);
    const DEVICE_PARAMETER_DESC* exposure = ExposureRecord();
    if (!averaging || !stepTime || !exposure)
        return false;
    const double averagingSeconds = NumberOf(*averaging, averaging->value);
    const double ringLength = std::max(5.0, std::round(std::max(2000.0, averagingSeconds * 1000.0) / rate));
    // Bounds the allocation below and keeps the casts of the length in range.
    if (!(ringLength < 1.0e7))
        return false;
    // The pause between steps is at least the time of two buffers, so that new frames can arrive
    // before the next step. At 25 buffers/s and a step time of 0.1 s it is max(66, 100, 80) = 100
    // ms; at 10 buffers/s the 200 ms of two buffers win.
    const double stepMilliseconds =
        std::max({66.0, std::trunc(1000.0 * NumberOf(*stepTime, stepTime->value)), std::trunc(2000.0 / rate)});
    const double exposureMaximum =
        std::min(format.FrameRate > 0.0f ? 1.0e6 / format.FrameRate : HUGE_VAL, NumberOf(*exposure, exposure->max));

    std::unique_ptr<uint64_t[]> ring(new (std::nothrow) uint64_t[static_cast<size_t>(ringLength)]);
    if (!ring)
        return false;

    // Ring, grid, limits and targets change together here, so an evaluation does not mix values of
    // two formats.
    OS_EnterGuardedCodeSection(&m_lock);
    m_averagingPeriod = static_cast<uint32_t>(std::max(2000.0, averagingSeconds * 1000.0));
    m_ringLength = static_cast<uint32_t>(ringLength);
    m_stepTime = static_cast<uint32_t>(std::min(stepMilliseconds, 4.0e9));
    // The time over which SetExposureStep spreads a change: at least five pauses, and at least a
    // second. A pause of 100 ms gives 1000, one of 300 ms gives 1500.
    m_referencePeriod = std::max<uint32_t>(1000, 5 * m_stepTime.load());
    m_step = 0.0f;
    m_limitCounter = 0.0f;
    m_minimumExposure = static_cast<float>(std::max(1.0, NumberOf(*exposure, exposure->min)));
    m_maximumExposure = static_cast<float>(std::trunc(exposureMaximum));
    m_exposure = format.Exposure;
    m_grid = grid;
    // The targets are sample counts and sums, so they are recomputed once the new grid is stored.
    // InitTrace follows them because it may fill the new ring with the white point count.
    SetAGParameters(m_grayLevel);
    SetWPParameters(m_whitePoint);
    m_ring = std::move(ring);
    InitTrace(m_mode.load());
    OS_LeaveGuardedCodeSection(&m_lock);

    // A mode left on from before DeInit resumes here: CreateThreads finds the existing threads and
    // sets m_active again. Called after the lock is released, as SetMode ends by notifying the
    // camera.
    if (m_mode.load() != AUTOEXPOSURE_MODE__OFF && !CreateThreads())
        SetMode(AUTOEXPOSURE_MODE__OFF);
    return true;
}

// Stops evaluation without ending the threads, which go back to waiting on their events. m_active
// is cleared first so that ProcessFrame turns new frames away; the zero step makes the adjust
// thread leave its stepping loop.
void AutoExposure::DeInit()
{
    m_active = false;
    OS_EnterGuardedCodeSection(&m_lock);
    m_step = 0.0f;
    if (m_adjustEvent)
        OS_ResetEvent(m_adjustEvent);
    // Under the lock: an evaluation in progress either finished with the ring or finds none.
    m_ring.reset();
    OS_LeaveGuardedCodeSection(&m_lock);
    DrainFrames();
}

void AutoExposure::DrainFrames()
{
    while (FRAME_DESC* frame = m_frameList.PopFront())
        m_camera->ReleaseCaptureBuffer(frame, FRAME_HOLDER_AUTO_EXPOSURE);
}

AutoExposure::GRID AutoExposure::GetGrid()
{
    OS_EnterGuardedCodeSection(&m_lock);
    const GRID grid = m_grid;
    OS_LeaveGuardedCodeSection(&m_lock);
    return grid;
}

// Returns 1 when the frame was taken; it then stays held until the evaluate thread or a drain
// releases it. A frame is declined while another still waits, so slow evaluation skips frames
// instead of piling up capture buffers.
int AutoExposure::ProcessFrame(FRAME_DESC* frame)
{
    if (m_mode.load() == AUTOEXPOSURE_MODE__OFF || !m_active.load() || m_frameList.Count() != 0)
        return 0;
    // The bit goes on before the hand-off: the evaluate thread may release the frame at once.
    frame->AddHolders(FRAME_HOLDER_AUTO_EXPOSURE);
    if (m_frameList.PushBack(frame) == TSList<FRAME_DESC>::PUSH_REFUSED)
    {
        // The hand-off did not happen, so the holder bit is taken back and the 0 tells the caller
        // that nothing was kept.
        frame->holderMask.fetch_and(~uint32_t(FRAME_HOLDER_AUTO_EXPOSURE));
        return 0;
    }
    OS_SetEvent(m_evaluateEvent);
    return 1;
}

// Sets the average-gray target in the units of Measure's sum: the gray level as a share of what a
// grid full of SaturationLevel samples would add up to. The tolerance is a share of that same full
// scale, not of the target, so a level of 0.5 has a dead band from 0.45 to 0.55.
void AutoExposure::SetAGParameters(float grayLevel)
{
    OS_EnterGuardedCodeSection(&m_lock);
    m_grayLevel = std::min(std::max(grayLevel, 0.2f), 0.8f);
    const float samples = static_cast<float>(m_grid.samples);
    m_graySum = static_cast<int32_t>(m_grayLevel * samples * float(SaturationLevel));
    m_grayToleranceFraction = 0.05f;
    m_grayTolerance = static_cast<int32_t>(samples * float(SaturationLevel) * m_grayToleranceFraction);
    OS_LeaveGuardedCodeSection(&m_lock);
}

// Sets the best-contrast target as a number of saturated samples. With 49551 samples and a white
// point of 0.01 the target is 495 and the tolerance 396, so a correction starts above 891 or below
// 99.
void AutoExposure::SetWPParameters(float whitePoint)
{
    OS_EnterGuardedCodeSection(&m_lock);
    m_whitePoint = std::min(std::max(whitePoint, 0.0f), 0.2f);
    const float samples = static_cast<float>(m_grid.samples);
    m_whitePointCount = static_cast<int32_t>(m_whitePoint * samples);
    m_whitePointToleranceFraction = 0.008f;
    m_whitePointTolerance = static_cast<int32_t>(samples * m_whitePointToleranceFraction);
    OS_LeaveGuardedCodeSection(&m_lock);
}

// Fills the ring as if past frames had all measured the same, keeping m_ringTotal equal to the sum
// of its entries, on which Evaluate's running update depends. Best contrast starts at its target,
// so the average has to drift out of the band first. Gray starts at 1, so a dark picture can be
// raised at once while lowering waits for the average to climb.
void AutoExposure::InitTrace(AUTOEXPOSURE_MODE mode)
{
    OS_EnterGuardedCodeSection(&m_lock);
    m_ringPosition = 0;
    if (m_ring)
    {
        const uint64_t first = mode == AUTOEXPOSURE_MODE__BEST_CONTRAST ? uint64_t(std::max(0, m_whitePointCount)) : 1;
        std::fill(m_ring.get(), m_ring.get() + m_ringLength, first);
        m_ringTotal = first * m_ringLength;
    }
    OS_LeaveGuardedCodeSection(&m_lock);
}

// Sizes the step so that half the present exposure is covered in one reference period. At exposure
// 10000, pause 100 ms and period 1000 ms: 5000 / 10 = 500 per step. The threshold, 20000 when
// raising or 5000 when lowering, is where Evaluate calls this again to fit the step to the new
// exposure. `direction` is 1 or -1.
void AutoExposure::SetExposureStep(float direction)
{
    OS_EnterGuardedCodeSection(&m_lock);
    const float exposure = m_exposure.load();
    const double perStep = double(m_referencePeriod) / std::max<uint32_t>(1, m_stepTime.load());
    float magnitude = std::max(1.0f, static_cast<float>(std::round(0.5 * exposure / perStep)));
    float increment = 1.0f;
    if (const DEVICE_PARAMETER_DESC* record = ExposureRecord())
        increment = static_cast<float>(NumberOf(*record, record->increment));
    // The negated test also catches a NaN increment, which would otherwise spread into the step.
    if (!(increment > 0.0f) || increment > 1000.0f)
        increment = 1.0f;
    magnitude = std::max(increment, magnitude);
    m_step = magnitude * direction;
    m_stepThreshold = direction > 0.0f ? exposure * 2.0f : exposure * 0.5f;
    OS_LeaveGuardedCodeSection(&m_lock);
}

// Adds up the samples and counts the saturated ones. The arrival time shifts the grid so that
// successive frames need not be read at the same pixels: with steps 15 and 16, arrival 100 starts
// at row 100 % 14 = 2 and column 100 % 15 = 10. A step below 2 is refused since the modulus would
// be by zero.
void AutoExposure::Measure(const FRAME_DESC* frame, const GRID& grid, uint64_t arrival, uint64_t* sum,
                           uint64_t* saturated)
{
    *sum = 0;
    *saturated = 0;
    if (!frame->data || grid.rowStep < 2 || grid.columnStep < 2)
        return;
    const uint64_t rowOffset = arrival % (grid.rowStep - 1);
    // Packed and two-byte formats get no column shift: it would move the samples off the byte that
    // ComputeGrid chose.
    const uint64_t columnOffset = grid.storedBits == 8 ? arrival % (grid.columnStep - 1) : 0;
    const uint64_t size = frame->frameSize;
    for (uint64_t row = 0; row < grid.rows; ++row)
    {
        const uint64_t lineStart =
            (rowOffset + row * grid.rowStep) * grid.bytesPerLine + grid.byteOffset + columnOffset;
        // Offsets grow with the row, so once a line starts past the frame's data the later ones do
        // too.
        if (lineStart >= size)
            break;
        for (uint64_t column = 0; column < grid.columns; ++column)
        {
            const uint64_t at = lineStart + column * grid.columnStep;
            if (at >= size)
                break;
            // Samples are reduced to 0..63; the targets use SaturationLevel on this same scale, so
            // the shift and that constant must change together.
            const uint32_t value = frame->data[at] >> 2;
            *sum += value;
            *saturated += value >= SaturationLevel ? 1 : 0;
        }
    }
}

// Decides whether to start, continue or end a correction. At rest, both this frame and the ring's
// average must be outside the tolerance band, so one odd frame starts nothing. Once stepping, the
// latest frame alone decides, and it stops at the target itself rather than at the edge of the
// band.
void AutoExposure::Evaluate(uint64_t sum, uint64_t saturated)
{
    OS_EnterGuardedCodeSection(&m_lock);
    const AUTOEXPOSURE_MODE mode = m_mode.load();
    // Without a ring (after DeInit) there is nothing to average against.
    if (mode == AUTOEXPOSURE_MODE__OFF || !m_ring || m_ringLength == 0)
    {
        OS_LeaveGuardedCodeSection(&m_lock);
        return;
    }
    const bool gray = mode == AUTOEXPOSURE_MODE__AVERAGE_GRAY;
    // Signed, because target minus tolerance can fall below zero: a white point of 0.005 on 49551
    // samples gives 247 - 396 = -149.
    const int64_t measured = static_cast<int64_t>(gray ? sum : saturated);
    const int64_t target = gray ? m_graySum : m_whitePointCount;
    const int64_t tolerance = gray ? m_grayTolerance : m_whitePointTolerance;
    // The oldest entry leaves the total before it is overwritten, so the average needs no pass
    // over the ring.
    m_ringTotal -= m_ring[m_ringPosition];
    m_ring[m_ringPosition] = static_cast<uint64_t>(measured);
    m_ringTotal += static_cast<uint64_t>(measured);
    m_ringPosition = (m_ringPosition + 1) % m_ringLength;
    const int64_t average = static_cast<int64_t>(m_ringTotal / m_ringLength);

    const float step = m_step.load();
    const float exposure = m_exposure.load();
    if (step < 0.0f)
    {
        if (measured <= target)
            m_step = 0.0f;
        else if (m_stepThreshold >= exposure)
            SetExposureStep(-1.0f);
    }
    else if (step > 0.0f)
    {
        if (measured >= target)
            m_step = 0.0f;
        else if (exposure >= m_stepThreshold)
            SetExposureStep(1.0f);
    }
    else
    {
        if (average > target + tolerance && measured > target + tolerance && exposure > m_minimumExposure.load())
            SetExposureStep(-1.0f);
        else if (measured < target - tolerance && average < target - tolerance && exposure < m_maximumExposure.load())
            SetExposureStep(1.0f);
        // Signalled just when leaving rest; during a correction the adjust thread is already
        // looping and reads the new step by itself.
        if (m_step.load() != 0.0f && m_adjustEvent)
            OS_SetEvent(m_adjustEvent);
    }
    OS_LeaveGuardedCodeSection(&m_lock);
}

// Makes one step on the adjust thread. Step and exposure are read once, so a change made by an
// evaluation meanwhile counts from the next step. With exposure 39800, step 500 and maximum 40000,
// the value written is 40000 and the correction ends.
void AutoExposure::AdjustOnce()
{
    const float step = m_step.load();
    if (step == 0.0f)
        return;
    const float exposure = m_exposure.load();
    const bool raising = step > 0.0f;
    float value = exposure + step;
    bool clamped = false;
    if (raising)
    {
        clamped = value > m_maximumExposure.load();
        value = std::min(value, m_maximumExposure.load());
    }
    else
    {
        clamped = value < m_minimumExposure.load();
        value = std::max(value, m_minimumExposure.load());
    }

    const DEVICE_PARAMETER_DESC* record = ExposureRecord();
    DEVICE_PARAMETER__SETTING setting{m_exposureID,
                                      record ? softfeature::CellFor(*record, value) : LongDouble(double(value))};
    if (record && m_camera->SetDeviceParameter(&setting, false))
    {
        m_exposure = value;
        // Keeps the stored image format in line with the camera, since Init takes its starting
        // exposure from there.
        m_camera->UpdateImageFormat([&](IMAGE_FORMAT& format) { format.Exposure = value; });
        m_limitCounter = 0.0f;
    }
    else
    {
        // Two refusals in a row in one direction: the camera's real limit is the current exposure.
        float counter = m_limitCounter.load();
        // The counter's sign holds the direction of the refusals, so one the other way starts
        // again at 1 or -1. Once a limit is moved to the current exposure, Evaluate no longer
        // starts a correction in that direction.
        if (raising)
        {
            counter = counter < 0.0f ? 1.0f : counter + 1.0f;
            if (counter >= 2.0f)
                m_maximumExposure = exposure;
        }
        else
        {
            counter = counter >= 0.0f ? -1.0f : counter - 1.0f;
            if (counter <= -2.0f)
                m_minimumExposure = exposure;
        }
        m_limitCounter = counter;
        m_step = 0.0f;
    }
    if (clamped)
    {
        m_step = 0.0f;
        m_limitCounter = m_limitCounter.load() - 1.0f;
    }
}

void AutoExposure::AdjustThreadProc()
{
    // The stop is looked at again after each reset below: a stop whose signal came while the last
    // step was made was cleared by that reset, and no second signal comes.
    while (!m_stop.load())
    {
        // The event is manual-reset: a signal given before this wait is kept, and it stays set
        // until the reset below.
        OS_WaitForEvent(m_adjustEvent, OS_INFINITE);
        if (m_stop.load())
            return;
        while (!m_stop.load() && m_step.load() != 0.0f)
        {
            AdjustOnce();
            // The pause ends early on a stop or when an evaluation zeroes the step, so either is
            // noticed within about one slice instead of a full step time.
            for (uint32_t waited = 0; waited < m_stepTime.load() && !m_stop.load() && m_step.load() != 0.0f;
                 waited += AdjustSlice)
                OS_Sleep(AdjustSlice);
        }
        // Reset under the lock: a step set by an evaluation meanwhile keeps its signal.
        OS_EnterGuardedCodeSection(&m_lock);
        if (m_step.load() == 0.0f)
            OS_ResetEvent(m_adjustEvent);
        OS_LeaveGuardedCodeSection(&m_lock);
    }
}

// One wake may stand for several signals of the auto-reset event, so the list is emptied before
// waiting again. On a stop, queued frames are left for the destructor to release.
void AutoExposure::EvaluateThreadProc()
{
    for (;;)
    {
        OS_WaitForEvent(m_evaluateEvent, OS_INFINITE);
        if (m_stop.load())
            return;
        const uint64_t arrival = m_camera->GetLastArrivalTime();
        while (FRAME_DESC* frame = m_frameList.PopFront())
        {
            const GRID grid = GetGrid();
            uint64_t sum = 0, saturated = 0;
            Measure(frame, grid, arrival, &sum, &saturated);
            // Released before the evaluation, so the capture buffer is not held while Evaluate
            // waits for the lock.
            m_camera->ReleaseCaptureBuffer(frame, FRAME_HOLDER_AUTO_EXPOSURE);
            Evaluate(sum, saturated);
        }
    }
}

void* AutoExposure::AutoExposureEvaluate_ThreadProc(void* object)
{
    static_cast<AutoExposure*>(object)->EvaluateThreadProc();
    return nullptr;
}

void* AutoExposure::AutoExposureAdjust_ThreadProc(void* object)
{
    static_cast<AutoExposure*>(object)->AdjustThreadProc();
    return nullptr;
}

// Creates just what is missing, so it also serves to reactivate threads that outlived a DeInit.
// After a partial failure the pieces made stay for the next attempt or for TerminateThreads, and
// m_active stays false, so no frames are taken.
bool AutoExposure::CreateThreads()
{
    OS_EnterGuardedCodeSection(&m_lock);
    m_stop = false;
    if (!m_evaluateEvent)
        m_evaluateEvent = OS_CreateAutoEvent(0);
    if (!m_adjustEvent)
        m_adjustEvent = OS_CreateManualEvent(0);
    if (m_evaluateEvent && !m_evaluateThread)
        m_evaluateThread = OS_CreateThread(AutoExposureEvaluate_ThreadProc, this);
    if (m_adjustEvent && !m_adjustThread)
        m_adjustThread = OS_CreateThread(AutoExposureAdjust_ThreadProc, this);
    const bool created = m_evaluateEvent && m_adjustEvent && m_evaluateThread && m_adjustThread;
    m_active = created;
    OS_LeaveGuardedCodeSection(&m_lock);
    return created;
}

// The stop flag is set before the signals, so a woken thread sees it. An event is destroyed after
// its thread has been joined, because the thread waits on it. ProcessFrame must no longer be
// called by then, as it signals the evaluate event.
void AutoExposure::TerminateThreads()
{
    m_active = false;
    m_stop = true;
    // Joined without the lock: both threads take it.
    const auto end = [](OS_HANDLE* thread, OS_HANDLE* event) {
        if (*thread)
        {
            OS_SetEvent(*event);
            OS_WaitForThreadToFinish(*thread);
            OS_CloseThreadHandle(*thread);
            *thread = nullptr;
        }
        if (*event)
            OS_DestroyEvent(*event);
        *event = nullptr;
    };
    end(&m_evaluateThread, &m_evaluateEvent);
    end(&m_adjustThread, &m_adjustEvent);
}

void AutoExposure::NotifyParameters(std::initializer_list<uint32_t> ids)
{
    std::vector<unsigned> changed;
    for (uint32_t id : ids)
        if (id != INVALID_PARAMETER_ID)
            changed.push_back(id);
    m_camera->ParameterUpdate(&changed);
}

// Writes the target record as a percentage: a gray level of 0.5 shows as 50. When off, the value
// becomes 0 and the description and range keep their last contents.
void AutoExposure::ShowTarget(AUTOEXPOSURE_MODE mode)
{
    DEVICE_PARAMETER_DESC* target = Record(RECORD_TARGET);
    if (!target)
        return;
    struct SHOWN
    {
        const char* description;
        double minimum, maximum, increment;
    };
    // These ranges mirror the clamps in SetAGParameters (0.2 to 0.8) and SetWPParameters (0 to
    // 0.2); a change to one needs the other.
    const SHOWN gray{"Average overall exposure in %", 20.0, 80.0, 10.0};
    const SHOWN contrast{"Maximum % of overexposed pixels", 0.0, 20.0, 0.5};
    OS_EnterGuardedCodeSection(&m_lock);
    const float value = mode == AUTOEXPOSURE_MODE__AVERAGE_GRAY    ? 100.0f * m_grayLevel
                        : mode == AUTOEXPOSURE_MODE__BEST_CONTRAST ? 100.0f * m_whitePoint
                                                                   : 0.0f;
    OS_LeaveGuardedCodeSection(&m_lock);
    if (mode != AUTOEXPOSURE_MODE__OFF)
    {
        const SHOWN& shown = mode == AUTOEXPOSURE_MODE__AVERAGE_GRAY ? gray : contrast;
        // A 302 being built reads the description: it is written under the parameter-update lock.
        OS_EnterGuardedCodeSection(&m_camera->m_parameterUpdateLock);
        std::snprintf(target->description, sizeof(target->description), "%s", shown.description);
        OS_LeaveGuardedCodeSection(&m_camera->m_parameterUpdateLock);
        target->min.Store(LongDouble(shown.minimum));
        target->max.Store(LongDouble(shown.maximum));
        target->increment.Store(LongDouble(shown.increment));
    }
    target->value.Store(LongDouble(double(value)));
}

// Switches the mode and brings the records in line. The same mode or one out of range changes
// nothing. If the threads cannot be started the mode becomes off, and the result is still true:
// the mode record shows the outcome.
bool AutoExposure::SetMode(AUTOEXPOSURE_MODE mode)
{
    if (mode == m_mode.load() || mode > AUTOEXPOSURE_MODE__BEST_CONTRAST)
        return true;
    OS_EnterGuardedCodeSection(&m_lock);
    if (mode != AUTOEXPOSURE_MODE__OFF)
    {
        // The ring is refilled before m_mode changes and under the same lock, so an evaluation
        // does not average the old mode's measurements against the new target.
        InitTrace(mode);
        if (!m_active.load() && !CreateThreads())
            mode = AUTOEXPOSURE_MODE__OFF;
    }
    if (mode == AUTOEXPOSURE_MODE__OFF)
        m_step = 0.0f;
    m_mode = mode;
    m_limitCounter = 0.0f;
    OS_LeaveGuardedCodeSection(&m_lock);

    DEVICE_PARAMETER_DESC* exposure = ExposureRecord();
    DEVICE_PARAMETER_DESC* target = Record(RECORD_TARGET);
    DEVICE_PARAMETER_DESC* modeRecord = Record(RECORD_MODE);
    if (mode != AUTOEXPOSURE_MODE__OFF)
    {
        // While a mode runs, the exposure belongs to this feature and the target is open to the
        // user; switching off reverses both.
        if (exposure)
            exposure->flags |= DPF_LOCKED;
        if (target)
            target->flags &= ~uint32_t(DPF_LOCKED);
    }
    else
    {
        if (exposure)
            exposure->flags &= ~uint32_t(DPF_LOCKED);
        if (target)
            target->flags |= DPF_LOCKED;
    }
    ShowTarget(mode);
    // The value is the index of the chosen entry, so the three entry records must stay consecutive
    // and in the order of the mode values.
    if (modeRecord)
        modeRecord->value.Store(LongDouble::FromInt64(int64_t(m_firstID) + RECORD_ENTRY_OFF + mode));
    NotifyParameters({m_firstID + RECORD_MODE, m_firstID + RECORD_TARGET, m_exposureID});
    if (modeRecord)
        modeRecord->flags |= DPF_STORED;
    return true;
}

// Takes a fraction, not a percentage, and gives it to the running mode; when off, it is not
// stored. The setters clamp it and ShowTarget reads back the result, so 0.9 in gray mode is kept
// as 0.8 and shown as 80.
void AutoExposure::SetTarget(float fraction)
{
    OS_EnterGuardedCodeSection(&m_lock);
    const AUTOEXPOSURE_MODE mode = m_mode.load();
    if (mode == AUTOEXPOSURE_MODE__AVERAGE_GRAY)
        SetAGParameters(fraction);
    else if (mode == AUTOEXPOSURE_MODE__BEST_CONTRAST)
        SetWPParameters(fraction);
    OS_LeaveGuardedCodeSection(&m_lock);
    if (mode != AUTOEXPOSURE_MODE__OFF)
        ShowTarget(mode);
    NotifyParameters({m_firstID + RECORD_TARGET});
    if (DEVICE_PARAMETER_DESC* target = Record(RECORD_TARGET))
        target->flags |= DPF_STORED;
}
