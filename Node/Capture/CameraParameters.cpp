// Camera: the parameter side. The image format read from the camera, single reads and sets split
// between the node-held parameters of the software features and the plugin's, the fixed parameter
// tree, the synchronised settings and the deferred apply.
//
// The node-held parameters (semantics 31 to 39) belong to the software auto-exposure and white balance
// (CameraSoftFeatures.cpp): reads answer from their records, sets go to the feature objects, and a
// node-held row whose feature was dropped answers "feature not available".
#include <cstdio>
#include <cstring>

#include "LogLib/Log.h"
#include "Node/Capture/AutoExposure.h"
#include "Node/Capture/Camera.h"
#include "Node/Capture/WhiteBalance.h"
#include "Node/Config/Config.h"
#include "Node/Config/ParamBuf.h"
#include "Node/ErrorReport.h"
#include "PixelFormat.h"

namespace
{

// Keeps the camera's values, the node's parameter table and the published IMAGE_FORMAT in step. An
// immediate set tries the software features, then the plugin, and finally copies the value into
// the image format. Deferred values wait in m_parameterStates until ApplyDeferredParameters sends
// them in a fixed order and reads the format back through ReadMainParameters. m_semanticMap leads
// from a semantic to a table id; the checks against m_parameterCount rely on INVALID_PARAMETER_ID
// lying beyond the table, so an absent parameter fails them like any bad id.
constexpr uint32_t MinimumWidth = 32;
constexpr uint32_t MinimumHeight = 8;
constexpr uint32_t MinimumBits = 8;

// Semantics whose immediate set updates a field of the image format, in the order of the synchronised
// fourth pass (which adds the node-held ones).
constexpr uint32_t SyncSemantics[] = {SEMANTIC_EXPOSURE,
                                      SEMANTIC_GAIN,
                                      SEMANTIC_BLACK_LEVEL,
                                      SEMANTIC_GAMMA,
                                      SEMANTIC_COLOR_TEMPERATURE,
                                      SEMANTIC_SW_AE_MODE,
                                      SEMANTIC_SW_AE_TARGET,
                                      SEMANTIC_SW_WB_MODE,
                                      SEMANTIC_SW_WB_COLOR_TEMPERATURE,
                                      SEMANTIC_SW_WB_37,
                                      SEMANTIC_SW_WB_38,
                                      SEMANTIC_30};

}  // namespace

bool Camera::InitParameters()
{
    if (!Device::InitParameters())
        return false;
    return ReadMainParameters();
}

// Reads one parameter in two forms: raw is the value left in the first record, number and integer
// come from the second. False covers an absent semantic, a failed read and an answer for another
// id, and leaves read untouched.
bool Camera::ReadSemantic(uint32_t semantic, SEMANTIC_READ* read)
{
    const uint32_t id = semantic < SemanticMapSize ? m_semanticMap[semantic] : INVALID_PARAMETER_ID;
    DEVICE_PARAMETER__SETTING in{id, LongDouble()};
    DEVICE_PARAMETER__SETTING out{id, LongDouble()};
    if (!GetDeviceParameter(&in, &out, false) || id >= m_parameterCount || out.id != id)
        return false;
    read->raw = in.value;
    // The table's type says which form the value holds. A float of 12.7 gives number 12.7 and
    // integer 12.
    const bool isFloat = (*m_parameterTable)[id].type == DPT_FLOAT;
    read->number = isFloat ? out.value.AsDouble() : static_cast<double>(out.value.AsInt64());
    read->integer = isFloat ? static_cast<int64_t>(out.value.AsDouble()) : out.value.AsInt64();
    return true;
}

// The first six values are mandatory, and the first one that is absent or out of range ends the
// read. What was read up to then is published with the remaining fields at zero, so a refused
// format can be recognised by its zeros.
bool Camera::ReadMainParameters()
{
    // Filled aside and published whole, also when the format is refused, so that readers on other
    // threads never see it half cleared.
    IMAGE_FORMAT format{};
    const auto publish = [&](bool result) {
        UpdateImageFormat([&](IMAGE_FORMAT& published) { published = format; });
        return result;
    };
    SEMANTIC_READ read;

    if (!ReadSemantic(SEMANTIC_WIDTH, &read))
        return publish(false);
    format.Width = static_cast<uint32_t>(read.integer);
    if (format.Width < MinimumWidth)
        return publish(false);
    if (!ReadSemantic(SEMANTIC_HEIGHT, &read))
        return publish(false);
    format.Height = static_cast<uint32_t>(read.integer);
    if (format.Height < MinimumHeight)
        return publish(false);
    if (!ReadSemantic(SEMANTIC_COMPONENT_SIZE, &read))
        return publish(false);
    format.Bits = static_cast<uint32_t>(read.integer);
    // Kept in raw form because SendPixelFormat may have to send it back to the camera as the
    // unchanged half of a pair. The read above succeeded, so the index is valid.
    m_parameterStates[m_semanticMap[SEMANTIC_COMPONENT_SIZE]].currentValue = read.raw;
    if (format.Bits < MinimumBits)
        return publish(false);
    if (!ReadSemantic(SEMANTIC_PIXEL_SIZE, &read))
        return publish(false);
    format.PixelSize = static_cast<uint32_t>(read.integer);
    if (format.PixelSize < MinimumBits)
        return publish(false);
    if (!ReadSemantic(SEMANTIC_PIXEL_FORMAT, &read))
        return publish(false);
    format.PixelFormat = static_cast<uint32_t>(read.integer);
    m_parameterStates[m_semanticMap[SEMANTIC_PIXEL_FORMAT]].currentValue = read.raw;
    if (format.PixelFormat == PIXEL_FORMAT_NONE)
        return publish(false);
    if (!ReadSemantic(SEMANTIC_FRAME_RATE, &read))
        return publish(false);
    format.FrameRate = static_cast<float>(read.number);
    // A rate of 0 is accepted: GetMetadata can replace it with the detected one.
    if (format.FrameRate < 0.0f)
        return publish(false);

    // No camera parameter is read for these, so they get fixed values; the bit depth repeats Bits
    // in eight bits.
    format.Compression = 1;
    format.KeyFramePeriod = 1;
    format.Quality = 255;
    format.BitDepth = static_cast<uint8_t>(format.Bits);
    // From here on the values are optional. A missing one leaves its field at 0, except gamma,
    // where 1.0 means a linear curve.
    if (ReadSemantic(SEMANTIC_EXPOSURE, &read))
        format.Exposure = static_cast<float>(read.number);
    if (ReadSemantic(SEMANTIC_GAIN, &read))
        format.Gain = static_cast<float>(read.number);
    if (ReadSemantic(SEMANTIC_BLACK_LEVEL, &read))
        format.BlackLevel = static_cast<int16_t>(read.integer);
    format.Gamma = ReadSemantic(SEMANTIC_GAMMA, &read) ? static_cast<float>(read.number) : 1.0f;
    if (ReadSemantic(SEMANTIC_29, &read))
        format.Semantic29 = static_cast<float>(read.number);
    if (ReadSemantic(SEMANTIC_30, &read))
        format.Semantic30 = static_cast<float>(read.number);
    if (ReadSemantic(SEMANTIC_28, &read))
        format.Semantic28 = static_cast<float>(read.number);
    // Published before the white balance runs: doing it afterwards would overwrite what the white
    // balance puts into the format.
    publish(true);
    // The white-balance bytes of the format just published.
    if (m_whiteBalance)
        m_whiteBalance->UpdateCameraParameters_WB();
    return true;
}

// Returns true when the node itself holds the parameter, with the value taken from its table
// record; false sends GetDeviceParameterImm on to the plugin.
bool Camera::GetSoftFeatureParameter(DEVICE_PARAMETER__SETTING* setting)
{
    const uint32_t id = setting->id;
    if (id >= m_parameterCount)
        return false;
    const uint32_t aeFirst = m_semanticMap[SEMANTIC_SW_AE_MODE];
    const uint32_t aeLast = m_semanticMap[SEMANTIC_SW_AE_STEP_TIME];
    // A range test is enough only because the auto-exposure rows lie next to each other in the
    // table, from the mode to the step time. The white-balance rows below are compared one by one.
    if (aeFirst != INVALID_PARAMETER_ID && aeLast != INVALID_PARAMETER_ID && id >= aeFirst && id <= aeLast)
    {
        setting->value = (*m_parameterTable)[id].value.Load();
        return true;
    }
    for (uint32_t semantic = SEMANTIC_SW_WB_MODE; semantic <= SEMANTIC_SW_WB_38; ++semantic)
    {
        if (m_semanticMap[semantic] != id)
            continue;
        // A mono camera has no white balance to report.
        setting->value = PixelFormatIsBayer(GetImageFormat().PixelFormat) ? (*m_parameterTable)[id].value.Load()
                                                                          : LongDouble::FromInt64(0);
        return true;
    }
    return false;
}

bool Camera::GetDeviceParameterImm(DEVICE_PARAMETER__SETTING* setting)
{
    if (GetSoftFeatureParameter(setting))
        return true;
    return m_captureHardware->GetDeviceParameter(m_hardwareIndex, setting);
}

// True means that a software feature took the value. False has two meanings, "not held by the
// node" and "refused"; SetDeviceParameterImm tells them apart by DPF_NODE_SIDE and passes only the
// camera's own parameters on.
bool Camera::SetSoftFeatureParameter(DEVICE_PARAMETER__SETTING* setting)
{
    const uint32_t id = setting->id;
    if (id >= m_parameterCount)
        return false;
    // The camera's own white balance: the node's goes off, and the camera gets the value.
    if (id == m_semanticMap[SEMANTIC_COLOR_TEMPERATURE] ||
        m_parameterStates[id].semanticGroup == SEMANTIC_GROUP_WB_AUTO)
    {
        if (m_whiteBalance)
            m_whiteBalance->SetMode(WHITEBALANCE_MODE__OFF);
        return false;
    }
    // The search ends one past SEMANTIC_SW_WB_39 when the id belongs to none of the node-held
    // parameters.
    uint32_t semantic = SEMANTIC_SW_AE_MODE;
    while (semantic <= SEMANTIC_SW_WB_39 && m_semanticMap[semantic] != id)
        ++semantic;
    if (semantic > SEMANTIC_SW_WB_39)
        return false;

    const LongDouble value = setting->value;
    // An enumeration's value names its entry record, whose own value is the mode number.
    const int64_t entry = value.AsInt64();
    const bool enumeration = semantic == SEMANTIC_SW_AE_MODE || semantic == SEMANTIC_SW_WB_MODE;
    // The entry becomes a table index below, so a negative or too large one has to be refused
    // first.
    const bool entryKnown = entry >= 0 && static_cast<uint64_t>(entry) < m_parameterCount;
    // Depends on the auto-exposure semantics being numbered before those of the white balance; it
    // decides which feature object has to exist.
    const bool autoExposureRow = semantic <= SEMANTIC_SW_AE_STEP_TIME;
    if ((autoExposureRow ? !m_autoExposure : !m_whiteBalance) || (enumeration && !entryKnown))
    {
        ReportError(ERROR_CODE__REQUEST_FAILED,
                    "Camera %u: Invalid parameter ID in SetSoftFeatureParameter() or feature not available",
                    m_globalDeviceID);
        return false;
    }
    // A value of 57 selects record 57, and if that record holds 2, the mode is 2. Other parameters
    // do not use the mode.
    const uint32_t mode = enumeration ? static_cast<uint32_t>((*m_parameterTable)[entry].value.AsInt64()) : 0;
    switch (semantic)
    {
    case SEMANTIC_SW_AE_MODE: m_autoExposure->SetMode(static_cast<AUTOEXPOSURE_MODE>(mode)); break;
    // The parameter is a percentage: 50 becomes 0.5.
    case SEMANTIC_SW_AE_TARGET: m_autoExposure->SetTarget(static_cast<float>(value.AsDouble()) / 100.0f); break;
    case SEMANTIC_SW_AE_AVERAGING:
        m_autoExposure->SetAveragingTime(static_cast<uint32_t>(value.AsInt64()) * 1000u);
        break;
    // Multiplied before the fraction is cut, so 0.5 becomes 500 instead of 0.
    case SEMANTIC_SW_AE_STEP_TIME: m_autoExposure->SetStepTime(static_cast<uint32_t>(1000.0 * value.AsDouble())); break;
    case SEMANTIC_SW_WB_MODE: m_whiteBalance->SetMode(static_cast<WHITEBALANCE_MODE>(mode)); break;
    case SEMANTIC_SW_WB_COLOR_TEMPERATURE: m_whiteBalance->SetK(static_cast<uint32_t>(value.AsInt64()), true); break;
    case SEMANTIC_SW_WB_37: m_whiteBalance->SetRBGain(static_cast<float>(value.AsDouble()), 0, true); break;
    case SEMANTIC_SW_WB_38: m_whiteBalance->SetRBGain(static_cast<float>(value.AsDouble()), 1, true); break;
    // Only SEMANTIC_SW_WB_39 is left here. It works as a command: the value is ignored and a
    // detection starts.
    default: m_whiteBalance->ExecDetect(); break;
    }
    return true;
}

// Sets a value at once. The image format is touched only after a feature or the camera has
// accepted the value, so a refused set leaves it as it was.
bool Camera::SetDeviceParameterImm(DEVICE_PARAMETER__SETTING* setting)
{
    const uint32_t id = setting->id;
    if (!m_parameterTable || id >= m_parameterCount)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Invalid camera parameterID (%d)", m_globalDeviceID,
                    static_cast<int>(id));
        return false;
    }
    DEVICE_PARAMETER_DESC& record = (*m_parameterTable)[id];
    if (!SetSoftFeatureParameter(setting))
    {
        // The node's own records mean nothing to the camera.
        if (record.flags.load() & DPF_NODE_SIDE)
            return false;
        if (!m_captureHardware->SetDeviceParameters(m_hardwareIndex, setting, 1))
        {
            ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Failed to set camera parameter '%s'", m_globalDeviceID,
                        record.displayName);
            return false;
        }
        // Reached only after the plugin took the value; a value handled by a software feature does
        // not change the flag.
        record.flags |= DPF_STORED;
    }

    const uint32_t semantic = m_captureHardware->GetParameterSemantic(m_hardwareIndex, id);
    LongDouble value = setting->value;
    // Still a success: the value has been set, and only the copy into the image format is left
    // out.
    if (!ResolveParameterValue(id, setting->value, &value))
        return true;
    const bool isFloat = record.type == DPT_FLOAT;
    const float number = isFloat ? static_cast<float>(value.AsDouble()) : static_cast<float>(value.AsInt64());
    // Only the field that belongs to the semantic is changed, so that changes to other fields by
    // other threads are kept.
    UpdateImageFormat([&](IMAGE_FORMAT& format) {
        switch (semantic)
        {
        case SEMANTIC_EXPOSURE: format.Exposure = number; break;
        case SEMANTIC_GAIN: format.Gain = number; break;
        case SEMANTIC_BLACK_LEVEL:
            format.BlackLevel =
                static_cast<int16_t>(isFloat ? static_cast<int64_t>(value.AsDouble()) : value.AsInt64());
            break;
        case SEMANTIC_GAMMA: format.Gamma = number; break;
        case SEMANTIC_28: format.Semantic28 = number; break;
        case SEMANTIC_29: format.Semantic29 = number; break;
        case SEMANTIC_30: format.Semantic30 = number; break;
        default: break;
        }
    });
    // The camera's own colour temperature counts too, because the white-balance part of the format
    // has to follow it as well. The update comes after the block above, once the format holds the
    // new value.
    const bool balance = semantic == SEMANTIC_COLOR_TEMPERATURE || semantic == SEMANTIC_SW_WB_COLOR_TEMPERATURE ||
                         semantic == SEMANTIC_SW_WB_37 || semantic == SEMANTIC_SW_WB_38;
    if (balance && m_whiteBalance)
        m_whiteBalance->UpdateCameraParameters_WB();
    return true;
}

// Adds to the caller's list, so several cameras can collect into one. An address of 0 counts as
// none, and an address already listed is not repeated.
void Camera::GetIPList(std::vector<uint32_t>* addresses)
{
    const uint32_t id = m_semanticMap[SEMANTIC_IP_HOST];
    if (id >= m_parameterCount)
        return;
    const uint32_t address = static_cast<uint32_t>((*m_parameterTable)[id].value.AsInt64());
    if (address == 0)
        return;
    for (uint32_t listed : *addresses)
        if (listed == address)
            return;
    addresses->push_back(address);
}

// Also false for an absent parameter, so entries of the semantic map can be passed without a
// check.
bool Camera::IsWritable(uint32_t id) const
{
    return id < m_parameterCount && !((*m_parameterTable)[id].flags.load() & DPF_NOT_WRITABLE);
}

// Lists writable parameters with their table values, the deferred ones first and then the
// immediate ones. The last loop skips deferred rows, which the class passes have already added.
void Camera::GetSyncParameters(std::vector<DEVICE_PARAMETER__SETTING>* settings)
{
    if (!m_parameterTable)
        return;
    const auto add = [&](uint32_t id) {
        settings->push_back(DEVICE_PARAMETER__SETTING{id, (*m_parameterTable)[id].value.Load()});
    };
    // Deferred parameters by class: 0, then 0x10000000, then 0x20000000; both bits: none.
    for (const uint32_t wanted : {DPF_CLASS_GENERAL, DPF_CLASS_FORMAT, DPF_CLASS_NO_REALLOC})
        for (uint32_t id = 0; id < m_parameterCount; ++id)
        {
            const uint32_t flags = (*m_parameterTable)[id].flags.load();
            if ((flags & DPF_DEFERRED) && IsWritable(id) && (flags & DPF_CLASS_MASK) == wanted)
                add(id);
        }
    for (const uint32_t semantic : SyncSemantics)
    {
        const uint32_t id = m_semanticMap[semantic];
        if (IsWritable(id) && !((*m_parameterTable)[id].flags.load() & DPF_DEFERRED))
            add(id);
    }
}

// The writers rename descriptors while the plugin's threads may build a 302 from them: the list is
// written under the parameter-update lock.
bool Camera::GetParameterList(Buffer& buffer, uint32_t& length)
{
    // The writing is a separate function so that each of its early returns still passes the unlock
    // here.
    OS_EnterGuardedCodeSection(&m_parameterUpdateLock);
    const bool written = WriteParameterList(buffer, length);
    OS_LeaveGuardedCodeSection(&m_parameterUpdateLock);
    return written;
}

// Builds the fixed tree of groups. The caller's length is advanced here only after the whole list
// has been written, so a failure does not add a half-written list to it.
bool Camera::WriteParameterList(Buffer& buffer, uint32_t& length)
{
    if (!m_parameterTable)
        return false;
    // One mark per parameter, handed to the list by pointer; the vector therefore has to live as
    // long as the list does.
    std::vector<uint8_t> used(m_parameterCount, 0);
    ParamBuf list(buffer, length, used.data());
    const uint32_t pixelFormat = m_semanticMap[SEMANTIC_PIXEL_FORMAT];
    if (pixelFormat >= m_parameterCount || (*m_parameterTable)[pixelFormat].children.empty())
        return false;
    const std::vector<unsigned>& entries = (*m_parameterTable)[pixelFormat].children;
    // Mono means that the only format offered is mono. A camera that offers mono besides a colour
    // format keeps its colour group.
    const bool mono = entries.size() == 1 && entries[0] < m_parameterCount &&
                      (*m_parameterTable)[entries[0]].value.AsInt64() == PIXEL_FORMAT_MONO;
    const uint32_t aeGroup = m_semanticMap[SEMANTIC_SW_AE_MODE];
    const uint32_t wbGroup = m_semanticMap[SEMANTIC_SW_WB_MODE];

    // Each step is chained to the result so far: after the first failure nothing more is written,
    // and the check further down ends the function.
    bool written = list.PutGroup("Image Format", "", SEMANTIC_GROUP_IMAGE, false);
    // A camera with a resolution preset shows it in place of width and height, in line with
    // SendImageSize, which then drops pending widths and heights.
    if (m_semanticMap[SEMANTIC_RESOLUTION] == INVALID_PARAMETER_ID)
        written = written && AddEntryWithSemantic(list, SEMANTIC_WIDTH, "Width", false) &&
                  AddEntryWithSemantic(list, SEMANTIC_HEIGHT, "Height", false);
    else
        written = written && AddEntryWithSemantic(list, SEMANTIC_RESOLUTION, "Resolution", false);
    written = written && AddEntryWithSemantic(list, SEMANTIC_PIXEL_FORMAT, "Pixel format", false) &&
              AddEntryWithSemantic(list, SEMANTIC_COMPONENT_SIZE, "Pixel precision", false) &&
              AddEntryWithSemantic(list, SEMANTIC_TEST_PATTERN, "Test Signal", false) && list.EndGroup();

    // aeGroup is the id of the mode row, and the record just before it is the one listed. The
    // table therefore has to keep the feature's group record directly in front of its first row;
    // the same holds for wbGroup below.
    written = written && list.PutGroup("Frame Rate and Exposure", "", SEMANTIC_GROUP_TIMING, true) &&
              AddEntryWithSemantic(list, SEMANTIC_FRAME_RATE, "Frame rate", false) &&
              AddEntryWithSemantic(list, SEMANTIC_EXPOSURE, "Exposure time, \xC2\xB5s", true) &&
              AddEntriesInSemanticGroup(list, SEMANTIC_GROUP_TIMING, nullptr, true) &&
              (aeGroup == INVALID_PARAMETER_ID || list.PutEntry(aeGroup - 1, m_parameterTable, nullptr, true)) &&
              AddEntriesInSemanticGroup(list, SEMANTIC_GROUP_EXPOSURE_AUTO, "Auto exposure (Camera)", true) &&
              list.EndGroup();

    // Gain decides about the whole section: without it, black level and gamma are not listed here
    // either.
    if (m_semanticMap[SEMANTIC_GAIN] != INVALID_PARAMETER_ID)
        written = written && list.PutGroup("Sensitivity", "", SEMANTIC_GROUP_ANALOG, true) &&
                  AddEntryWithSemantic(list, SEMANTIC_GAIN, "Gain", true) &&
                  AddEntryWithSemantic(list, SEMANTIC_BLACK_LEVEL, "Black level", true) &&
                  AddEntryWithSemantic(list, SEMANTIC_GAMMA, "Gamma", true) &&
                  AddEntriesInSemanticGroup(list, SEMANTIC_GROUP_ANALOG, nullptr, true) &&
                  AddEntriesInSemanticGroup(list, SEMANTIC_GROUP_GAIN_AUTO, "Auto gain", true) && list.EndGroup();

    if (!mono)
        written = written && list.PutGroup("Color correction", "", SEMANTIC_GROUP_COLOR, true) &&
                  (wbGroup == INVALID_PARAMETER_ID || list.PutEntry(wbGroup - 1, m_parameterTable, nullptr, true)) &&
                  AddEntriesInSemanticGroup(list, SEMANTIC_GROUP_COLOR, nullptr, true) &&
                  AddEntriesInSemanticGroup(list, SEMANTIC_GROUP_WB_AUTO, "Auto white balance", true) &&
                  list.EndGroup();

    written = written && AddEntriesInSemanticGroup(list, SEMANTIC_GROUP_LENS, "Lens", true);
    if (!written)
        return false;
    list.MarkGroupFullyUsed(0, m_parameterTable);

    // Record 0 has to be the root group, since the full listing below starts from it. The table
    // cannot be empty here, because the pixel format was found in it.
    if ((*m_parameterTable)[0].kind != DPK_GROUP)
    {
        ReportError(ERROR_CODE__REQUEST_FAILED, "Camera %u: Invalid hw device parameter list - no root",
                    m_globalDeviceID);
        return false;
    }
    if (g_Config.ShowAllParameters() && !list.PutEntry(0, m_parameterTable, nullptr, false))
        return false;
    if (!list.EndGroup())
        return false;
    length += list.Length();
    return true;
}

// The range check lets callers ask about semantics that the camera does not have.
bool Camera::IsPending(uint32_t id) const
{
    return id < m_parameterCount && m_parameterStates[id].pending;
}

LongDouble Camera::PendingOr(uint32_t id, LongDouble value) const
{
    return IsPending(id) ? m_parameterStates[id].pendingValue : value;
}

// Sends the settings of existing parameters together; each one sent joins the work list and stops
// waiting. The plugin's answer is not used: ReadMainParameters shows afterwards what the camera took.
void Camera::SendSettings(DEVICE_PARAMETER__SETTING* settings, uint32_t count)
{
    // Drops absent parameters by closing the gaps in the caller's own array: a frame rate paired
    // with a missing exposure goes out as a single setting.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (settings[i].id < m_parameterCount)
            settings[kept++] = settings[i];
    if (kept == 0)
        return;
    m_captureHardware->SetDeviceParameters(m_hardwareIndex, settings, kept);
    for (uint32_t i = 0; i < kept; ++i)
    {
        const uint32_t id = settings[i].id;  // a copy: push_back would bind the packed field
        m_deferredWorkList.push_back(id);
        m_parameterStates[id].pending = false;
    }
}

// Sends the waiting values from the widest effect to the narrowest: general ones, pixel format,
// image size, frame rate, the remaining format values, and last those that need no new buffers. A
// stage that sent something makes the next one send as well, since the camera may have adjusted
// the dependent values. Changing the order would let a later stage undo what an earlier one set.
bool Camera::ApplyDeferredParameters()
{
    if (!m_parameterTable)
        return true;
    HoldNotifications();
    const bool sentGeneral = SendPendingOfClass(DPF_CLASS_GENERAL);
    // This is still the format published before the apply, because nothing has been read back yet.
    // It supplies the half of a pair that has no pending value.
    const IMAGE_FORMAT format = GetImageFormat();
    const bool formatChanged = SendPixelFormat(sentGeneral);
    const bool sizeChanged = SendImageSize(formatChanged, format);
    // Joined below with the remaining format values. There the send stands left of the "or", so it
    // runs even when the rate was already sent.
    bool rateSent = SendFrameRate(sizeChanged, format);
    // Format-class values outside the pairs would otherwise wait for ever: each goes alone, and the
    // sizes are computed again after them.
    rateSent = SendPendingOfClass(DPF_CLASS_FORMAT) || rateSent;

    const bool modeChanged = formatChanged || sizeChanged || rateSent;
    // Has to come before the final read, since it may change the frame accumulation that the log
    // line reports.
    if (modeChanged)
        ApplyModeChange();
    ApplyValuesWithoutReallocation();

    // The result is not needed, as the format is published either way. Later users see what the
    // camera took, which may differ from what was sent.
    ReadMainParameters();
    if (modeChanged)
    {
        // The old rate belongs to the old mode; 0 makes CalcCurrentDataRate work out a new one.
        m_currentDataRate = 0;
        char mode[128];
        PrintImageFormat(mode, sizeof(mode));
        Log(LOG_LEVEL_INFO, "Camera %u: Current mode is %s @ %.2f fps (FA = %u)", m_globalDeviceID, mode,
            static_cast<double>(GetImageFormat().FrameRate), m_frameAccumulation);
    }
    SetDeferredPending(false);
    // Comes last, after the format has been read back and the pending mark cleared, to close what
    // HoldNotifications opened at the start.
    ParameterUpdateCacheFlush();
    return true;
}

// Sends one setting per call in id order, and returns true if there was at least one. SendSettings
// clears the pending mark, so a value sent by an earlier stage is not sent again.
bool Camera::SendPendingOfClass(uint32_t reallocationClass)
{
    bool sent = false;
    for (uint32_t id = 0; id < m_parameterCount; ++id)
    {
        if (!IsPending(id) || m_parameterStates[id].reallocationClass != reallocationClass)
            continue;
        DEVICE_PARAMETER__SETTING setting{id, m_parameterStates[id].pendingValue};
        SendSettings(&setting, 1);
        sent = true;
    }
    return sent;
}

// Pixel format and component size go out together. If only the component size is pending, the
// pixel format goes along with the value last read from the camera.
bool Camera::SendPixelFormat(bool sentGeneral)
{
    const uint32_t* map = m_semanticMap;
    // An absent id gets an empty value, which does no harm because SendSettings drops the entry.
    const auto current = [&](uint32_t id) {
        return id < m_parameterCount ? m_parameterStates[id].currentValue : LongDouble();
    };
    const uint32_t pixelFormat = map[SEMANTIC_PIXEL_FORMAT];
    const uint32_t componentSize = map[SEMANTIC_COMPONENT_SIZE];
    if (!(sentGeneral || IsPending(pixelFormat) || IsPending(componentSize)) ||
        !(IsWritable(pixelFormat) || IsWritable(componentSize)))
        return false;
    // The pair decides the pixel size, so a pending one is dropped; otherwise a later pass could
    // still send it.
    if (map[SEMANTIC_PIXEL_SIZE] < m_parameterCount)
        m_parameterStates[map[SEMANTIC_PIXEL_SIZE]].pending = false;
    DEVICE_PARAMETER__SETTING pair[2] = {{pixelFormat, PendingOr(pixelFormat, current(pixelFormat))},
                                         {componentSize, PendingOr(componentSize, current(componentSize))}};
    SendSettings(pair, 2);
    return true;
}

// Returns true if something was sent, which makes SendFrameRate send the rate again.
bool Camera::SendImageSize(bool formatChanged, const IMAGE_FORMAT& format)
{
    const uint32_t* map = m_semanticMap;
    const uint32_t resolution = map[SEMANTIC_RESOLUTION];
    const uint32_t width = map[SEMANTIC_WIDTH];
    const uint32_t height = map[SEMANTIC_HEIGHT];
    if (IsWritable(resolution))
    {
        // The preset sets the image size: the camera takes no width or height of its own, and alone
        // they would be refused as an incomplete image format.
        for (const uint32_t id : {width, height})
            if (IsPending(id))
                m_parameterStates[id].pending = false;
        // After a format change the preset is repeated with its table value, even if nobody asked
        // for a new one.
        if (!formatChanged && !IsPending(resolution))
            return false;
        DEVICE_PARAMETER__SETTING preset{resolution,
                                         PendingOr(resolution, (*m_parameterTable)[resolution].value.Load())};
        SendSettings(&preset, 1);
        return true;
    }
    if (!(formatChanged || IsPending(width) || IsPending(height)) || !(IsWritable(width) || IsWritable(height)))
        return false;
    // Both halves are needed: with a width of 640 pending and a published height of 480, the
    // camera gets 640 and 480.
    DEVICE_PARAMETER__SETTING pair[2] = {{width, PendingOr(width, LongDouble::FromInt64(format.Width))},
                                         {height, PendingOr(height, LongDouble::FromInt64(format.Height))}};
    SendSettings(pair, 2);
    return true;
}

// Also sends after a size change without a pending rate, repeating the published one. The exposure
// goes along so that the camera receives both together.
bool Camera::SendFrameRate(bool sizeChanged, const IMAGE_FORMAT& format)
{
    const uint32_t frameRate = m_semanticMap[SEMANTIC_FRAME_RATE];
    const uint32_t exposure = m_semanticMap[SEMANTIC_EXPOSURE];
    if (!(sizeChanged || IsPending(frameRate)) || !IsWritable(frameRate))
        return false;
    // A camera without an exposure parameter gets the rate alone.
    DEVICE_PARAMETER__SETTING pair[2] = {{frameRate, PendingOr(frameRate, LongDouble(double(format.FrameRate)))},
                                         {exposure, PendingOr(exposure, LongDouble(double(format.Exposure)))}};
    SendSettings(pair, 2);
    return true;
}

// The plugin gets the wanted frame accumulation by address and may change it. A refusal or an
// answer of 0 ends as 1, so the stored value is at least 1.
void Camera::ApplyModeChange()
{
    m_frameAccumulation = CalcFrameAccumulation(GetFrameSize());
    unsigned frames = m_frameAccumulation;
    if (!m_captureHardware->SetFrameAccumulation(m_hardwareIndex, &frames))
        frames = 1;
    m_frameAccumulation = frames ? frames : 1;
    // Comes after CalcFrameAccumulation, which has just published the rate read from the camera;
    // before it, the preview period would follow the old rate.
    PreviewPeriodFor(GetImageFormat().FrameRate, &m_previewPeriod, &m_previewTolerance);
}

// Values of the software features go to their objects and all others to the plugin, one at a time.
// Each joins the work list and stops waiting whatever the answer is, so a refused value is not
// tried again on the next apply.
void Camera::ApplyValuesWithoutReallocation()
{
    for (uint32_t id = 0; id < m_parameterCount; ++id)
    {
        if (!IsPending(id) || m_parameterStates[id].reallocationClass != DPF_CLASS_NO_REALLOC)
            continue;
        m_deferredWorkList.push_back(id);
        m_parameterStates[id].pending = false;
        // Clearing the pending mark leaves pendingValue in place, so it can still be read here.
        DEVICE_PARAMETER__SETTING setting{id, m_parameterStates[id].pendingValue};
        if ((*m_parameterTable)[id].flags.load() & DPF_NODE_SIDE)
            SetSoftFeatureParameter(&setting);
        else
            m_captureHardware->SetDeviceParameters(m_hardwareIndex, &setting, 1);
    }
}
