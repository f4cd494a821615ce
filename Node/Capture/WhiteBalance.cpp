/*
 * Applies a camera's manual white balance, either through the camera's own gain parameters or
 * through the preview processing, and publishes the settings as records appended to the camera's
 * parameter table. SetMode, SetK and SetRBGain clamp a value to its record's range, store it, and
 * lead to UpdatePipeline, which applies the result and rewrites the white balance bytes of the
 * image format. Apart from that, ExecDetect arms a one-shot request, ProcessFrame hands the next
 * suitable frame to a worker thread, and the worker runs it through a temporary stream before
 * releasing it. m_lock guards the creation and teardown of that thread and its event.
 */
#include "Node/Capture/WhiteBalance.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Common/ColorTemp.h"
#include "LogLib/Log.h"
#include "Node/Capture/Camera.h"
#include "Node/Capture/SoftFeatureRecords.h"
#include "Node/Streamer/Streamer.h"
#include "PixelFormat.h"
#include "StreamPlugin.h"
#include "WhiteBalanceBytes.h"

namespace
{

using softfeature::NumberOf;

// The ratios' increment when they take a camera gain's range: 0.05 as the f32 it is stored in.
const double RatioIncrement = static_cast<double>(0.05f);
constexpr uint8_t DetectOption = 8;

}  // namespace

WhiteBalance::WhiteBalance(Camera* camera) : m_camera(camera), m_frameList("WhiteBalance", this)
{
    OS_InitializeGuardedCodeSection(&m_lock);
    CaptureHardware* hardware = camera->m_captureHardware;
    const uint32_t index = camera->m_hardwareIndex;
    // The gain IDs must be known before AppendRecords, which compares them with the table size to
    // choose between camera gains and software processing.
    m_redID = hardware->GetParameterID(index, SEMANTIC_WB_RED);
    m_greenID = hardware->GetParameterID(index, SEMANTIC_WB_GREEN);
    m_blueID = hardware->GetParameterID(index, SEMANTIC_WB_BLUE);
    AppendRecords();
}

WhiteBalance::~WhiteBalance()
{
    // The worker is joined first because it pops from the same list and uses the camera. Frames it
    // left behind are then released, and the lock goes last since TerminateThreads enters it.
    TerminateThreads();
    DrainFrames();
    OS_DeleteGuardedCodeSection(&m_lock);
}

void WhiteBalance::AppendRecords()
{
    std::vector<DEVICE_PARAMETER_DESC>* table = m_camera->m_parameterTable;
    if (!table)
        return;
    // Tested before the feature's own records are appended, so that an ID past the camera's
    // records cannot match one of them. With 40 camera records, a red ID of 40 or more means no
    // hardware gain. Green is optional and not tested here.
    m_hardwareGains = m_redID < table->size() && m_blueID < table->size();
    const uint32_t n = static_cast<uint32_t>(table->size());
    const uint32_t group = SEMANTIC_GROUP_COLOR;
    const uint32_t locked = DPF_NODE_SIDE | DPF_LOCKED;
    // The order must match the RECORD_ offsets, because every later lookup is the first ID plus
    // such an offset. The mode's value is the table ID of the chosen entry, not 0 or 1: with n =
    // 40, Off is the third template and the mode starts at 42.
    const softfeature::RECORD_TEMPLATE templates[RECORD_COUNT] = {
        {DPK_GROUP,
         m_hardwareGains ? "White balance (Analog)" : "White balance (Digital)",
         m_hardwareGains ? "White Balancing using in-camera hardware" : "White Balancing using software processing",
         DPF_NODE_SIDE,
         DPT_BOOL,
         {},
         {},
         {},
         {},
         0,
         SEMANTIC_NONE,
         group},
        {DPK_PARAMETER,
         "White balance mode",
         "White balance control (Software)",
         DPF_NODE_SIDE,
         DPT_ENUM,
         LongDouble::FromInt64(n + RECORD_ENTRY_OFF),
         {},
         {},
         {},
         n,
         SEMANTIC_SW_WB_MODE,
         group},
        {DPK_ENTRY,
         "Off",
         "No White Balance control or Camera control",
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
         "Manual",
         "Adjust color temperature and tint manually",
         0,
         DPT_ENUM,
         LongDouble::FromInt64(1),
         {},
         {},
         {},
         n + RECORD_MODE,
         SEMANTIC_NONE,
         SEMANTIC_GROUP_NONE},
        {DPK_PARAMETER, "Color temperature, K", "Color temperature", locked, DPT_INT,
         LongDouble::FromInt64(DefaultTemperature), LongDouble::FromInt64(2500), LongDouble::FromInt64(9900),
         LongDouble::FromInt64(100), n, SEMANTIC_SW_WB_COLOR_TEMPERATURE, group},
        {DPK_PARAMETER, "Auto adjust", "Detect color temperature", DPF_NODE_SIDE | DPF_NOT_AVAILABLE | DPF_HIDDEN,
         DPT_COMMAND, LongDouble::FromInt64(0), LongDouble::FromInt64(0), LongDouble::FromInt64(0),
         LongDouble::FromInt64(1), n, SEMANTIC_SW_WB_39, group},
        {DPK_GROUP,
         "Base tint correction",
         "Gray neutral point at 6500K",
         DPF_NODE_SIDE,
         DPT_BOOL,
         {},
         {},
         {},
         {},
         0,
         SEMANTIC_NONE,
         group},
        {DPK_PARAMETER, "R-G Balance", "Red-Green sensor specific sensitivity ratio", locked, DPT_FLOAT,
         LongDouble(1.0), LongDouble(0.5), LongDouble(3.0), LongDouble(0.05), n, SEMANTIC_SW_WB_37, group},
        {DPK_PARAMETER, "B-G Balance", "Blue-Green sensor specific sensitivity ratio", locked, DPT_FLOAT,
         LongDouble(1.0), LongDouble(0.5), LongDouble(3.0), LongDouble(0.05), n, SEMANTIC_SW_WB_38, group},
    };
    // The templates carry no child lists, so these are filled in once the records are in the
    // table. Children are given as table IDs, hence the n in each.
    m_firstID = softfeature::AppendRecords(table, templates, RECORD_COUNT);
    (*table)[n + RECORD_GROUP].children = {n + RECORD_MODE,        n + RECORD_ENTRY_OFF, n + RECORD_ENTRY_MANUAL,
                                           n + RECORD_TEMPERATURE, n + RECORD_DETECT,    n + RECORD_TINT_GROUP};
    (*table)[n + RECORD_MODE].children = {n + RECORD_ENTRY_OFF, n + RECORD_ENTRY_MANUAL};
    (*table)[n + RECORD_TINT_GROUP].children = {n + RECORD_RED, n + RECORD_BLUE};
    if (m_hardwareGains)
    {
        // The ratios scale the camera's gains: their ranges are the gains' ranges.
        for (const auto& [offset, gain] : {std::pair{RECORD_RED, m_redID}, std::pair{RECORD_BLUE, m_blueID}})
        {
            // Both references stay valid because the table no longer grows here. NumberOf also
            // reads integer gains, so a camera range of 1 to 4 becomes 1.0 to 4.0 on the float
            // ratio.
            DEVICE_PARAMETER_DESC& ratio = (*table)[n + offset];
            const DEVICE_PARAMETER_DESC& camera = (*table)[gain];
            ratio.min = LongDouble(NumberOf(camera, camera.min));
            ratio.max = LongDouble(NumberOf(camera, camera.max));
            ratio.increment = LongDouble(RatioIncrement);
        }
    }
}

DEVICE_PARAMETER_DESC* WhiteBalance::Record(uint32_t offset)
{
    std::vector<DEVICE_PARAMETER_DESC>* table = m_camera->m_parameterTable;
    // The 64-bit sum cannot wrap before the bounds test. Callers must expect null, which is the
    // answer when there is no table or the offset is out of range.
    const uint64_t id = uint64_t(m_firstID) + offset;
    return table && offset < RECORD_COUNT && id < table->size() ? &(*table)[id] : nullptr;
}

DEVICE_PARAMETER_DESC* WhiteBalance::CameraRecord(uint32_t id)
{
    std::vector<DEVICE_PARAMETER_DESC>* table = m_camera->m_parameterTable;
    return table && id < table->size() ? &(*table)[id] : nullptr;
}

bool WhiteBalance::IsBayer()
{
    return PixelFormatIsBayer(m_camera->GetImageFormat().PixelFormat);
}

void WhiteBalance::NotifyParameters(std::initializer_list<uint32_t> offsets)
{
    std::vector<unsigned> ids;
    for (uint32_t offset : offsets)
        ids.push_back(m_firstID + offset);
    m_camera->ParameterUpdate(&ids);
}

// Stores the clamped value and returns it, so that a caller can keep its member equal to what the
// record shows. A ratio of 3.5 on the range 0.5 to 3.0 is stored and returned as 3.0. Without a
// record the value comes back unclamped.
double WhiteBalance::ShowValue(uint32_t offset, double value)
{
    DEVICE_PARAMETER_DESC* record = Record(offset);
    if (!record)
        return value;
    const double clamped = softfeature::ClampToRange(*record, value);
    record->value.Store(softfeature::CellFor(*record, clamped));
    record->flags |= DPF_STORED;
    return clamped;
}

bool WhiteBalance::Init()
{
    DEVICE_PARAMETER_DESC* mode = Record(RECORD_MODE);
    if (!mode)
        return true;
    bool changed = false;
    if (IsBayer())
    {
        // fetch_and returns the flags from before the change, so changed is true only if the lock
        // bit was really set. Repeated calls with the same format report nothing new.
        changed = (mode->flags.fetch_and(~uint32_t(DPF_LOCKED)) & DPF_LOCKED) != 0;
    }
    else
    {
        // A non-Bayer format cannot be balanced here, so Manual is left before the mode is locked.
        SetMode(WHITEBALANCE_MODE__OFF);
        changed = (mode->flags.fetch_or(DPF_LOCKED) & DPF_LOCKED) == 0;
    }
    std::vector<unsigned> ids;
    if (changed)
        ids.push_back(m_firstID + RECORD_MODE);
    m_camera->ParameterUpdate(&ids);
    return true;
}

void WhiteBalance::DeInit()
{
    DrainFrames();
}

// Gives back each queued frame by dropping the holder bit that ProcessFrame set; a frame left in
// the list would keep its capture buffer occupied.
void WhiteBalance::DrainFrames()
{
    while (FRAME_DESC* frame = m_frameList.PopFront())
        m_camera->ReleaseCaptureBuffer(frame, FRAME_HOLDER_WHITE_BALANCE);
}

bool WhiteBalance::SetMode(WHITEBALANCE_MODE mode)
{
    // Setting the current mode again succeeds without reapplying anything.
    if (mode == m_mode.load())
        return true;
    // Off is accepted for each pixel format, Manual only for Bayer.
    if (mode > WHITEBALANCE_MODE__MANUAL || (mode != WHITEBALANCE_MODE__OFF && !IsBayer()))
        return false;
    // Stored before the steps below because they read it: SetK ignores a non-zero temperature
    // outside Manual, and UpdatePipeline picks its values by mode.
    m_mode = mode;
    const uint32_t settings[] = {RECORD_TEMPERATURE, RECORD_RED, RECORD_BLUE, RECORD_DETECT};
    if (mode == WHITEBALANCE_MODE__OFF)
    {
        // The stored ratios stay for a later return to Manual.
        SetK(0, false);
        // Only the records change. When a camera gain's range leaves out 1.0, say 2.0 to 8.0, the
        // record shows 2.0 while UpdatePipeline still works with a ratio of 1.0.
        ShowValue(RECORD_RED, 1.0);
        ShowValue(RECORD_BLUE, 1.0);
        UpdatePipeline();
        for (uint32_t offset : settings)
            if (DEVICE_PARAMETER_DESC* record = Record(offset))
                record->flags |= DPF_LOCKED;
    }
    else
    {
        // The steps run without notifying, since one notification at the end covers all five
        // records.
        SetK(m_temperature, false);
        m_redRatio = static_cast<float>(ShowValue(RECORD_RED, m_redRatio));
        m_blueRatio = static_cast<float>(ShowValue(RECORD_BLUE, m_blueRatio));
        UpdatePipeline();
        for (uint32_t offset : settings)
            if (DEVICE_PARAMETER_DESC* record = Record(offset))
                record->flags &= ~uint32_t(DPF_LOCKED);
    }
    DEVICE_PARAMETER_DESC* modeRecord = Record(RECORD_MODE);
    // Relies on the entry records standing in the same order as the mode values, so that adding
    // the mode to the Off entry's ID gives the chosen entry.
    if (modeRecord)
        modeRecord->value.Store(LongDouble::FromInt64(int64_t(m_firstID) + RECORD_ENTRY_OFF + mode));
    NotifyParameters({RECORD_MODE, RECORD_TEMPERATURE, RECORD_RED, RECORD_BLUE, RECORD_DETECT});
    if (modeRecord)
        modeRecord->flags |= DPF_STORED;
    return true;
}

void WhiteBalance::SetK(uint32_t temperature, bool notify)
{
    if (temperature != 0)
    {
        // A real temperature counts only in Manual; in Off the call is dropped and the remembered
        // value stays.
        if (m_mode.load() != WHITEBALANCE_MODE__MANUAL)
            return;
        const DEVICE_PARAMETER_DESC* record = Record(RECORD_TEMPERATURE);
        // With the range 2500 to 9900, a request for 12000 becomes 9900.
        if (record)
            temperature = static_cast<uint32_t>(softfeature::ClampToRange(*record, temperature));
        m_temperature = temperature;
    }
    // Off (0) applies no temperature; the record still shows one within its range, the one a return
    // to Manual takes.
    if (DEVICE_PARAMETER_DESC* record = Record(RECORD_TEMPERATURE))
    {
        record->value.Store(LongDouble::FromInt64(temperature != 0 ? temperature : m_temperature));
        record->flags |= DPF_STORED;
    }
    if (notify)
    {
        NotifyParameters({RECORD_TEMPERATURE});
        UpdatePipeline();
    }
}

void WhiteBalance::SetRBGain(float ratio, uint32_t which, bool notify)
{
    // NaN has to be refused here because it would pass through the min and max of ClampToRange
    // unchanged and end up in the record.
    if (which > 1 || !std::isfinite(ratio))
        return;
    const WHITEBALANCE_MODE mode = m_mode.load();
    // Outside Manual only the neutral ratio 1.0 is let through.
    if (ratio != 1.0f && mode != WHITEBALANCE_MODE__MANUAL)
        return;
    const uint32_t offset = which == 0 ? RECORD_RED : RECORD_BLUE;
    const float shown = static_cast<float>(ShowValue(offset, ratio));
    // In Off the record alone is updated, so the ratio kept for a return to Manual survives.
    if (mode != WHITEBALANCE_MODE__OFF)
        (which == 0 ? m_redRatio : m_blueRatio) = shown;
    if (notify)
    {
        NotifyParameters({offset});
        UpdatePipeline();
    }
}

void WhiteBalance::UpdatePipeline()
{
    // Outside Manual the neutral set is used, temperature 0 and ratios 1.0, whatever the members
    // hold.
    const bool manual = m_mode.load() == WHITEBALANCE_MODE__MANUAL;
    const uint32_t temperature = manual ? m_temperature : 0;
    const float red = manual ? m_redRatio : 1.0f;
    const float blue = manual ? m_blueRatio : 1.0f;
    if (m_hardwareGains)
        WriteGains(temperature, red, blue);
    else
        m_camera->SetPreviewWhiteBalance(temperature, red, blue);
    // Runs after the values are applied on either path and takes its numbers from the records, not
    // from the local values above.
    UpdateCameraParameters_WB();
}

void WhiteBalance::WriteGains(uint32_t temperature, float redRatio, float blueRatio)
{
    float coefficients[3];
    CalcWBCoefficients(temperature, coefficients);
    // Red and blue are expressed relative to green, which becomes 1.0. If the coefficients were
    // 2.0, 1.0 and 1.5, a red ratio of 1.2 and a blue ratio of 1.0 would give gains of 2.4, 1.0
    // and 1.5.
    double red = double(redRatio) * coefficients[0] / coefficients[1];
    double green = 1.0;
    double blue = double(blueRatio) * coefficients[2] / coefficients[1];
    const DEVICE_PARAMETER_DESC* redRecord = CameraRecord(m_redID);
    const DEVICE_PARAMETER_DESC* greenRecord = CameraRecord(m_greenID);
    const DEVICE_PARAMETER_DESC* blueRecord = CameraRecord(m_blueID);
    // Red and blue are required, while a missing green record only switches off the common scaling
    // and the green write.
    if (!redRecord || !blueRecord)
        return;
    if (greenRecord)
    {
        // All three go up together when one would fall below its minimum, keeping their ratios.
        const double scale =
            std::max(NumberOf(*redRecord, redRecord->min) / red, NumberOf(*blueRecord, blueRecord->min) / blue);
        // With minimums of 1.0, red 0.8 and blue 1.6, the scale is the larger of 1.25 and 0.625.
        // The gains become 1.0, 1.25 and 2.0. A scale of 1.0 or less means both are already above
        // their minimum, and nothing is lowered.
        if (scale > 1.0)
        {
            red *= scale;
            green *= scale;
            blue *= scale;
        }
        green = softfeature::ClampToRange(*greenRecord, green);
    }
    // The maximum is applied to each gain separately: a red of 5.0 with a maximum of 4.0 is
    // written as 4.0 while the other two stay as they are.
    red = softfeature::ClampToRange(*redRecord, red);
    blue = softfeature::ClampToRange(*blueRecord, blue);

    struct GAIN
    {
        uint32_t id;
        const DEVICE_PARAMETER_DESC* record;
        double value;
    };
    const GAIN gains[] = {{m_redID, redRecord, red}, {m_greenID, greenRecord, green}, {m_blueID, blueRecord, blue}};
    for (const GAIN& gain : gains)
    {
        if (!gain.record)
            continue;
        // CellFor follows the type of the camera's record, so an integer gain drops the fraction
        // and 1.7 is sent as 1.
        DEVICE_PARAMETER__SETTING setting{gain.id, softfeature::CellFor(*gain.record, gain.value)};
        if (!m_camera->m_captureHardware->SetDeviceParameters(m_camera->m_hardwareIndex, &setting, 1))
        {
            // The first refusal ends the loop; gains written before it stay in the camera.
            Log(LOG_LEVEL_ERROR, "Camera %u: Failed to set camera R/B gain parameters", m_camera->GetGlobalDeviceID());
            return;
        }
    }
}

void WhiteBalance::UpdateCameraParameters_WB()
{
    uint32_t temperature = 0;
    bool digital = false;
    float red = 1.0f, blue = 1.0f;
    if (m_mode.load() != WHITEBALANCE_MODE__MANUAL)
    {
        double own = 0.0;
        // The range test comes before the cast because converting a double that does not fit into
        // uint32_t is undefined. NaN fails the comparisons too, and the temperature then stays 0.
        if (m_camera->ReadSemanticValue(SEMANTIC_COLOR_TEMPERATURE, &own) && own >= 0.0 && own < 4294967296.0)
            temperature = static_cast<uint32_t>(own);
    }
    else
    {
        if (const DEVICE_PARAMETER_DESC* record = Record(RECORD_TEMPERATURE))
            temperature = static_cast<uint32_t>(record->value.AsInt64());
        // With hardware gains the ratios have gone to the camera, so digital stays false and both
        // ratios stay 1.0 in the image format.
        if (!m_hardwareGains)
        {
            digital = true;
            if (const DEVICE_PARAMETER_DESC* record = Record(RECORD_RED))
                red = static_cast<float>(record->value.AsDouble());
            if (const DEVICE_PARAMETER_DESC* record = Record(RECORD_BLUE))
                blue = static_cast<float>(record->value.AsDouble());
        }
    }
    // The lambda refers to the locals above, so UpdateImageFormat must run it before returning.
    m_camera->UpdateImageFormat(
        [&](IMAGE_FORMAT& format) { WhiteBalanceBytesWrite(format.WhiteBalance, temperature, digital, red, blue); });
}

void WhiteBalance::ExecDetect()
{
    // The worker is started by the first request and reused by later ones. If it cannot be
    // created, the request is dropped.
    if (!CreateThreads())
        return;
    if (m_mode.load() == WHITEBALANCE_MODE__MANUAL)
        m_detectionRequested = true;
}

int WhiteBalance::ProcessFrame(FRAME_DESC* frame)
{
    // Takes a frame only when one was asked for in Manual and none is waiting. A return of 1 means
    // the frame is held until the worker releases it, 0 that it was not taken.
    if (!m_detectionRequested.load() || m_mode.load() != WHITEBALANCE_MODE__MANUAL || m_frameList.Count() != 0)
        return 0;
    // The bit goes on before the hand-off: the detection thread may release the frame at once.
    frame->AddHolders(FRAME_HOLDER_WHITE_BALANCE);
    if (m_frameList.PushBack(frame) == TSList<FRAME_DESC>::PUSH_REFUSED)
    {
        // The refused frame never entered the list, so nobody else would clear the bit.
        frame->holderMask.fetch_and(~uint32_t(FRAME_HOLDER_WHITE_BALANCE));
        return 0;
    }
    // Cleared once a frame is queued, so one request takes one frame. After a refused push it
    // stays set and a later frame can serve it.
    m_detectionRequested = false;
    OS_SetEvent(m_event);
    return 1;
}

void WhiteBalance::Detect(FRAME_DESC* frame)
{
    std::unique_ptr<MTStream> stream = g_Streamer.CreateStream(CAPTURE_DEVICE_TYPE__CAMERA);
    if (!stream)
        return;
    IMAGE_FORMAT format = m_camera->GetImageFormat();
    CAMERA_STREAM_PARAMETERS parameters{};
    // Region and output both have the full image size, so the stream neither crops nor scales.
    parameters.OutputWidth = parameters.RegionWidth = format.Width;
    parameters.OutputHeight = parameters.RegionHeight = format.Height;
    parameters.Compression.Type = STREAM_OUTPUT_UNCOMPRESSED;
    parameters.Compression.Option = DetectOption;
    parameters.DebayerQuality = 1;
    // Temperature 0 and unit gains keep the current white balance settings out of this stream.
    parameters.ColorTemperature = 0;
    parameters.RedGain = 1.0f;
    parameters.BlueGain = 1.0f;
    MT_STREAM_CONFIGURATION configuration{CAPTURE_DEVICE_TYPE__CAMERA,
                                          m_camera->GetGlobalDeviceID(),
                                          &format,
                                          &parameters,
                                          0,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          0,
                                          1,
                                          0,
                                          0};
    if (stream->Init(&configuration))
    {
        // The stream works on a copy of the descriptor. The plugin handles are reset in the copy
        // only, so the frame going back to the camera keeps its own.
        FRAME_DESC copy(*frame);
        copy.pluginHandle1 = -1;
        copy.pluginHandle2 = -1;
        FRAME_DESC* output = nullptr;
        // An output is lent by the stream and has to be returned before the stream is destroyed
        // below.
        if (stream->Process(&copy, &output) && output && configuration.OutputRelease)
            configuration.OutputRelease(configuration.OutputReleaseContext, output);
        m_detections.fetch_add(1);
    }
    MTStream::Destroy(stream);
}

bool WhiteBalance::CreateThreads()
{
    OS_EnterGuardedCodeSection(&m_lock);
    // A stop left set by an earlier TerminateThreads would make a new worker leave at its first
    // wake-up.
    m_stop = false;
    if (!m_event)
        m_event = OS_CreateAutoEvent(0);
    // The event must exist first because the worker waits on it at once. If only the thread fails,
    // the event is kept and the next call tries the thread again.
    if (m_event && !m_thread)
        m_thread = OS_CreateThread(WhiteBalanceDoDetect_ThreadProc, this);
    const bool created = m_event && m_thread;
    OS_LeaveGuardedCodeSection(&m_lock);
    return created;
}

void WhiteBalance::TerminateThreads()
{
    OS_EnterGuardedCodeSection(&m_lock);
    // Set before the event is signalled, so that the woken worker sees it and leaves.
    m_stop = true;
    OS_HANDLE thread = m_thread;
    m_thread = nullptr;
    if (m_event)
        OS_SetEvent(m_event);
    OS_LeaveGuardedCodeSection(&m_lock);
    if (thread)
    {
        // Waiting happens outside the lock, which is therefore not held while a running detection
        // finishes.
        OS_WaitForThreadToFinish(thread);
        OS_CloseThreadHandle(thread);
    }
    OS_EnterGuardedCodeSection(&m_lock);
    // Destroyed only after the join, since the worker may be waiting on it until then.
    if (m_event)
        OS_DestroyEvent(m_event);
    m_event = nullptr;
    OS_LeaveGuardedCodeSection(&m_lock);
}

void* WhiteBalance::WhiteBalanceDoDetect_ThreadProc(void* object)
{
    static_cast<WhiteBalance*>(object)->DoDetectThreadProc();
    return nullptr;
}

void WhiteBalance::DoDetectThreadProc()
{
    for (;;)
    {
        OS_WaitForEvent(m_event, OS_INFINITE);
        // Checked right after waking, before the list: on stop, queued frames are left for
        // DrainFrames.
        if (m_stop.load())
            return;
        // Several signals can merge into one wake-up of an auto-reset event, so the list is
        // emptied each time.
        while (FRAME_DESC* frame = m_frameList.PopFront())
        {
            Detect(frame);
            // Released only after Detect has returned, and on its early exits too, so the buffer
            // stays held while the temporary stream may read it.
            m_camera->ReleaseCaptureBuffer(frame, FRAME_HOLDER_WHITE_BALANCE);
        }
    }
}
