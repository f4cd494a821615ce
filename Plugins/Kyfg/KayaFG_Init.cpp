// Opening the grabbers: feature enumeration, I/O lines, the synchronisation-module probe, timers.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "KayaFG.h"
#include "KayaFieldText.h"

namespace
{

// The grabber being enumerated: the definition callback carries only the KayaFG as its context.
unsigned g_uiEnumeratedGrabber = 0;

// KYFGLib reports link numbers 0..7 only; a larger "MaxLinks" would make the power switch walk
// through features that do not exist.
unsigned ClampLinkCount(int64_t links)
{
    // Limited before the cast, so a large 64-bit value cannot wrap: -1 gives 0, 4 stays 4, and
    // anything above KY_INDEXED_NAME_COUNT becomes that count.
    return links < 0 ? 0 : static_cast<unsigned>(std::min<int64_t>(links, KY_INDEXED_NAME_COUNT));
}

}  // namespace

void FG_ParameterCallback(void* context, NodeDescriptor* descriptor, int)
{
    if (context && descriptor)
        static_cast<KayaFG*>(context)->ParameterCallback(g_uiEnumeratedGrabber, descriptor);
}

// Opens the usable grabbers in device order and packs them: i is the device index, g the slot. If
// device 0 is unsupported, device 1 lands in slot 0. Unsupported devices and those without info
// are skipped, but a failed open or setup step ends the whole call with false.
bool KayaFG::InitHardware()
{
    for (unsigned i = 0; i < m_detectedCount && m_openCount < MAX_OPEN_GRABBERS; ++i)
    {
        const _FG_MODEL model = m_detectedModel[i];
        if (model == FG_MODEL_UNSUPPORTED)
            continue;
        KY_DEVICE_INFO info;
        std::memset(&info, 0, sizeof(info));
        if (KY_DeviceInfo(static_cast<int>(i), &info) != FGSTATUS_OK)
        {
            Log(LOG_LEVEL_ERROR, "Frame grabber %d: Failed to get info", static_cast<int>(m_openCount));
            continue;
        }
        // The virtual grabber is opened only when it is the sole device detected; unsupported
        // devices count as detected too.
        if (model == FG_MODEL_VIRTUAL && m_detectedCount > 1)
            continue;
        const FGHANDLE handle = KYFG_Open(static_cast<int>(i));
        if (handle == 0 || handle == INVALID_FGHANDLE)
        {
            Log(LOG_LEVEL_ERROR, "Frame grabber %d: Cannot open", static_cast<int>(m_openCount));
            return false;
        }

        const unsigned g = m_openCount;
        // Handle and model are stored before the setup steps, which reach the grabber through
        // m_grabber[g] and index their tables by m_model[g].
        m_grabber[g] = handle;
        m_productId[g] = m_detectedProductId[i];
        m_model[g] = model;
        // Reset before EnumParameters, whose callback sets the type when it meets a matching
        // feature.
        m_statType[g] = STAT_TYPE_NONE;
        m_linkCount[g] = ClampLinkCount(KYFG_GetGrabberValueInt(handle, KY_MAX_LINKS_PARAM));
        const uint32_t serial = static_cast<uint32_t>(KYFG_GetGrabberValueInt(handle, KY_SERIAL_NUMBER_PARAM));
        const FieldText name(info.displayName);
        Log(LOG_LEVEL_ALWAYS, "Frame grabber %d: %s (pid = %x) S/N = %u", static_cast<int>(g), name.c_str(),
            m_productId[g], serial);

        if (!EnumParameters(g))
        {
            Log(LOG_LEVEL_ERROR, "Frame grabber %d: Cannot enumerate parameters", static_cast<int>(g));
            return false;
        }
        if (!InitGPIO(g) || !InitTimers(g))
            return false;
        // Counted only after full setup, so the loops over m_openCount never meet a half-prepared
        // grabber.
        ++m_openCount;
    }
    // SetTriggerCallback refuses to work until this guard exists; the flag keeps it from being
    // created twice.
    if (!m_triggerGuardCreated)
    {
        OS_InitializeGuardedCodeSection(&m_triggerGuard);
        m_triggerGuardCreated = true;
    }
    return true;
}

void KayaFG::DeInitHardware()
{
    // Cameras go before their grabbers (the node has normally closed them already).
    for (unsigned idx = 0; idx < CAMERA_TABLE_SIZE; ++idx)
        ShutdownDevice(idx);
    DeleteAllCameras();
    // The trigger callback must be gone before the guard it takes is deleted.
    if (m_auxCallbackRegistered && m_grabber[0])
        KYFG_AuxDataCallbackUnregister(m_grabber[0], KY_FGAuxDataCallback);
    m_auxCallbackRegistered = false;
    // Covers all slots, not just m_openCount, because a grabber whose setup failed has a handle
    // but was not counted.
    for (unsigned g = 0; g < MAX_OPEN_GRABBERS; ++g)
    {
        if (!m_grabber[g])
            continue;
        // Needs the open handle, so it comes before the close.
        DeactivateGPIO(g);
        KYFG_Close(m_grabber[g]);
        m_grabber[g] = 0;
    }
    m_openCount = 0;
    m_masterGrabber = -1;
    if (m_triggerGuardCreated)
    {
        OS_DeleteGuardedCodeSection(&m_triggerGuard);
        m_triggerGuardCreated = false;
    }
    m_triggerCallback = nullptr;
    m_triggerContext = nullptr;
}

bool KayaFG::EnumParameters(unsigned g)
{
    // Set before the request, since the callbacks arrive while the request runs and read the index
    // to find their grabber. The callback is registered first for the same reason.
    g_uiEnumeratedGrabber = g;
    return KYFG_SetGrabberConfigurationParameterCallback(m_grabber[g], FG_ParameterCallback, this) == FGSTATUS_OK &&
           KYFG_GetGrabberConfigurationParameterDefinitions(m_grabber[g]) == FGSTATUS_OK;
}

// Learns what a grabber can do from the names of its features. If both statistics features are
// reported, the later one decides the type. The power flag is shared by all grabbers;
// SwitchLinkPower also asks the grabber itself.
void KayaFG::ParameterCallback(unsigned g, const NodeDescriptor* descriptor)
{
    if (descriptor->notification == NODE_NOTIFY_CHANGE || !descriptor->name || g >= MAX_OPEN_GRABBERS)
        return;
    if (strcasecmp(descriptor->name, KY_STAT_FEC_CORRUPTED_PACKETS_PARAM) == 0)
        m_statType[g] = STAT_TYPE_FEC;
    else if (strcasecmp(descriptor->name, KY_STAT_CRC_ERROR_COUNTER_PARAM) == 0)
        m_statType[g] = STAT_TYPE_CRC;
    if (strcasecmp(descriptor->name, KY_CXP_POWER_AUTO_AVAILABLE) == 0)
        m_pocxpAutoAvailable = true;
}

// Makes all TTL and LVTTL lines plain inputs before the probe turns one into an output. Write
// failures are collected, and the probe runs even after one. A false result makes InitHardware
// fail.
bool KayaFG::InitGPIO(unsigned g)
{
    bool result = true;
    for (unsigned i = 0; i < g_GPIO_Count[m_model[g]]; ++i)
    {
        for (const char* line : {KY_GPIO_TTL(i), KY_GPIO_LVTTL(i)})
        {
            result &= SelectLine(g, line);
            result &= SetEnumLogged(g, KY_GPIO_LINE_MODE_PARAM, KY_GPIO_LINE_MODE_INPUT);
            result &= SetBoolLogged(g, KY_GPIO_LINE_INVENTER_PARAM, false);
        }
    }
    // Only the node whose entry starts at global camera 1 can hold the master clock. A grabber
    // without timers has no clock to offer.
    if (m_configuration->SyncMode == SYNC_ACROSS_GRABBERS && m_configuration->FirstDeviceID == 1 && HasTimers(g))
        result = ProbeSyncModule(g) && result;
    return result;
}

// Drives the clock-out line high, then low, and reads the clock-in line each time. Readings of 1
// and 0 show the loop-back; 1 and 1 or 0 and 0 mean that the input does not follow. On success the
// grabber becomes the master.
bool KayaFG::ProbeSyncModule(unsigned g)
{
    const unsigned* pinout = g_GPIO_SyncPinout[m_model[g]];
    const char* clockOut = KY_GPIO_TTL(pinout[SYNC_PIN_TTL_OUT]);
    const char* clockIn = KY_GPIO_TTL(pinout[SYNC_PIN_TTL_IN]);
    bool result = true;
    for (const char* line : {KY_GPIO_OPTO_OUT(pinout[SYNC_PIN_OPTO_OUT]), clockOut})
    {
        // The line features act on the selected line, so each group of writes starts with its
        // selection.
        result &= SelectLine(g, line);
        result &= SetEnumLogged(g, KY_GPIO_LINE_MODE_PARAM, KY_GPIO_LINE_MODE_OUTPUT);
        result &= SetEnumLogged(g, KY_GPIO_LINE_SOURCE_PARAM, KY_GPIO_USER_OUT(0));
        result &= SetIntLogged(g, KY_GPIO_LINE_USER_OUT_MASK_PARAM, 1);
        result &= SetIntLogged(g, KY_GPIO_LINE_USER_OUT_VALUE_PARAM, 1);
    }
    // The clock-in line follows the clock-out line only through the module's loop-back.
    result &= SelectLine(g, clockIn);
    const bool high = KYFG_GetGrabberValueBool(m_grabber[g], KY_GPIO_LINE_STATUS_PARAM);
    // Reading the input moved the selection, so the output must be selected again before its value
    // changes.
    result &= SelectLine(g, clockOut);
    result &= SetIntLogged(g, KY_GPIO_LINE_USER_OUT_VALUE_PARAM, 0);
    result &= SelectLine(g, clockIn);
    const bool low = KYFG_GetGrabberValueBool(m_grabber[g], KY_GPIO_LINE_STATUS_PARAM);
    if (high == low)
    {
        // Takes the source away from both outputs, so a failed probe does not leave them driven by
        // the user output.
        DeactivateGPIO(g);
        Log(LOG_LEVEL_ERROR, "FG %u: Sync module enabled in the config, but not detected", g + 1);
        return false;
    }
    Log(LOG_LEVEL_ALWAYS, "FG %u: Is the master clock device", g + 1);
    m_masterGrabber = static_cast<int>(g);
    result &= SelectLine(g, clockOut);
    // Replaces the probe's user output with the last timer, the one SwitchClock starts on the
    // master.
    result &= SetEnumLogged(g, KY_GPIO_LINE_SOURCE_PARAM, KY_TRIGGER_TIMER_ACTIVE(LastTimer(m_model[g])));
    return result;
}

// Cleanup for a failed probe and for closing. Failures are logged but not returned, so the
// remaining line is still handled.
void KayaFG::DeactivateGPIO(unsigned g)
{
    if (m_model[g] == FG_MODEL_VIRTUAL)
        return;
    const unsigned* pinout = g_GPIO_SyncPinout[m_model[g]];
    for (const char* line : {KY_GPIO_TTL(pinout[SYNC_PIN_TTL_OUT]), KY_GPIO_OPTO_OUT(pinout[SYNC_PIN_OPTO_OUT])})
    {
        SelectLine(g, line);
        SetEnumLogged(g, KY_GPIO_LINE_SOURCE_PARAM, KY_KYDISABLED);
    }
}

// Sets each timer to a known idle state, at opening and again at each power-on. It stops at the
// first failure, since after a failed selection the writes would reach another timer. A model
// without timers succeeds at once.
bool KayaFG::InitTimers(unsigned g)
{
    for (unsigned t = 0; t < g_Timer_Count[m_model[g]]; ++t)
    {
        if (!SetEnumLogged(g, KY_TIMER_SELECTOR_PARAM, KY_TIMER_SELECTOR(t)) ||
            !SetEnumLogged(g, KY_TIMER_TRIG_SOURCE_PARAM, KY_KYDISABLED) ||
            !SetEnumLogged(g, KY_TIMER_ACTIVATION_PARAM, KY_EDGE_RISING) ||
            !SetEnumLogged(g, KY_TIMER_EVENT_MODE_PARAM, KY_DISABLED))
            return false;
    }
    return true;
}
