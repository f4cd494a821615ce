// Power over CoaXPress, the grabber timers that clock the cameras, and the opto-coupled trigger input.
#include "KayaFG.h"
#include "KayaGuard.h"

// Goes on to the next grabber after a failure, so one bad grabber does not leave the others
// unswitched. The result reflects the timer resets only; SwitchLinkPower logs its own failures.
bool KayaFG::SwitchPower(bool on)
{
    if (m_openCount == 0)
        return true;
    bool result = true;
    for (unsigned g = 0; g < m_openCount; ++g)
    {
        // Cameras get power while the trigger source of the timers is disabled; SwitchClock(true)
        // sets it to continuous afterwards.
        if (on && !InitTimers(g))
        {
            Log(LOG_LEVEL_ERROR, "FG %u: Failed to reset timers", g + 1);
            result = false;
        }
        if (g_PoCXP_Switched[m_model[g]])
            SwitchLinkPower(g, on);
    }
    // Unpowered cameras are gone for KYFGLib: they are detected anew after the next switch-on.
    if (!on && result)
        DeleteCamerasAfterPowerOff();
    return result;
}

// Two ways to switch: one command for all links when the automatic power feature was found during
// enumeration and is active on this grabber, otherwise one write per link.
void KayaFG::SwitchLinkPower(unsigned g, bool on)
{
    const FGHANDLE handle = m_grabber[g];
    if (m_pocxpAutoAvailable && KYFG_GetGrabberValueBool(handle, KY_CXP_POWER_AUTO_ACTIVE))
    {
        // The command acts on the selected links, so the selector is set to all of them first.
        FGSTATUS status = SetEnum(g, KY_CXP_POWER_LINK_SELECTOR, KY_CXP_POWER_LINK_SELECTOR_ALL);
        if (status != FGSTATUS_OK)
            Log(LOG_LEVEL_ERROR, "FG %u: Failed to set power state selector (%x)", g + 1, status);
        const int64_t execute = 1;
        status = KYFG_SetGrabberValue(handle, on ? KY_CXP_POWER_ON : KY_CXP_POWER_OFF, &execute);
        if (status != FGSTATUS_OK)
            Log(LOG_LEVEL_ERROR, "FG %u: Failed to set power state (%x)", g + 1, status);
        return;
    }
    // A failed link is logged and the next one still tried. A link count of 4 writes links 0 to 3,
    // a count of 0 writes nothing.
    for (unsigned link = 0; link < m_linkCount[g]; ++link)
    {
        const FGSTATUS status = KYFG_SetGrabberValueEnum(handle, KY_CXP_POWER(link), on ? 1 : 0);
        if (status != FGSTATUS_OK)
            Log(LOG_LEVEL_ERROR, "FG %u: Failed to set power state (NA - %x)", g + 1, status);
    }
}

void KayaFG::DeleteCamerasAfterPowerOff()
{
    for (unsigned idx = 0; idx < CAMERA_TABLE_SIZE; ++idx)
        ShutdownDevice(idx);
    DeleteAllCameras();
}

// Picks the timers by sync mode and writes only their trigger source, so delay and duration keep
// their values. The modes without a shared clock use one timer per camera; the others use the last
// timer, on each grabber with cameras or on the master alone. The first failure ends the call, and
// timers switched before it stay switched.
bool KayaFG::SwitchClock(bool on)
{
    const char* source = on ? KY_TRIGGER_CONTINUOUS : KY_KYDISABLED;
    // Grabbers without timers (the virtual grabber) have no clock to switch.
    switch (m_configuration->SyncMode)
    {
    case SYNC_NONE:
        // Each camera runs from its own timer.
        for (unsigned g = 0; g < m_openCount; ++g)
        {
            if (!HasTimers(g))
                continue;
            // Three cameras on the grabber switch timers 0, 1 and 2. The count is that of the
            // scan, so it includes cameras that got no KayaCamera.
            for (unsigned t = 0; t < m_camerasPerGrabber[g]; ++t)
                if (!SetTimerSource(g, t, source))
                    return false;
        }
        return true;
    case SYNC_IN_GRABBER:
        for (unsigned g = 0; g < m_openCount; ++g)
            if (HasTimers(g) && m_camerasPerGrabber[g] > 0 && !SetTimerSource(g, LastTimer(m_model[g]), source))
                return false;
        return true;
    case SYNC_ACROSS_GRABBERS:
    {
        // The other grabbers take the master's clock through the synchronisation module.
        if (m_masterGrabber < 0 || static_cast<unsigned>(m_masterGrabber) >= m_openCount)
            return true;
        const unsigned g = static_cast<unsigned>(m_masterGrabber);
        if (!HasTimers(g) || m_camerasPerGrabber[g] == 0)
            return true;
        return SetTimerSource(g, LastTimer(m_model[g]), source);
    }
    default: return true;
    }
}

// The trigger source belongs to the timer chosen by the selector. If the selection fails, the
// write is left out, as it would change whichever timer was selected before.
bool KayaFG::SetTimerSource(unsigned g, unsigned timer, const char* source)
{
    FGSTATUS status = SetEnum(g, KY_TIMER_SELECTOR_PARAM, KY_TIMER_SELECTOR(timer));
    if (status != FGSTATUS_OK)
    {
        Log(LOG_LEVEL_ERROR, "FG %u: Failed to set %s to %u (%x)", g + 1, KY_TIMER_SELECTOR_PARAM, timer, status);
        return false;
    }
    return ReportSet(g, KY_TIMER_TRIG_SOURCE_PARAM, SetEnum(g, KY_TIMER_TRIG_SOURCE_PARAM, source));
}

// Arms the opto-coupled input of grabber 0 for a callback and disarms it for null. Failed line
// writes are collected in result and do not stop the later steps.
bool KayaFG::SetTriggerCallback(TRIGGER_CALLBACK callback, void* context)
{
    if (m_openCount == 0 || !m_grabber[0] || !m_triggerGuardCreated)
    {
        Log(LOG_LEVEL_ERROR, "FG 1: No frame grabber open");
        return false;
    }
    const unsigned optoIn = g_GPIO_SyncPinout[m_model[0]][SYNC_PIN_OPTO_IN];
    bool result = SelectLine(0, KY_GPIO_OPTO_IN(optoIn));
    result &= SetEnumLogged(0, KY_GPIO_LINE_MODE_PARAM, KY_GPIO_LINE_MODE_INPUT);
    FGSTATUS status;
    if (callback)
    {
        result &= SetEnumLogged(0, KY_GPIO_LINE_EVENT_MODE_PARAM, KY_EDGE_RISING);
        status = KYFG_AuxDataCallbackRegister(m_grabber[0], KY_FGAuxDataCallback, this);
        // DeInitHardware reads this flag to know whether it still has to unregister.
        if (status == FGSTATUS_OK)
            m_auxCallbackRegistered = true;
    }
    else
    {
        result &= SetEnumLogged(0, KY_GPIO_LINE_EVENT_MODE_PARAM, KY_DISABLED);
        status = KYFG_AuxDataCallbackUnregister(m_grabber[0], KY_FGAuxDataCallback);
        if (status == FGSTATUS_OK)
            m_auxCallbackRegistered = false;
    }
    if (status != FGSTATUS_OK)
    {
        Log(LOG_LEVEL_ERROR, "FG %u: Failed to register callback (%x)", 1u, status);
        result = false;
    }
    // TriggerCallback holds the same guard while it calls the node, so function and context change
    // together. After a call with null returns, the old callback is no longer running and a late
    // event finds nothing to call.
    KayaGuardLock lock(&m_triggerGuard);
    m_triggerCallback = callback;
    m_triggerContext = context;
    return result;
}

void KayaFG::TriggerCallback(const KYFG_AUX_DATA* data)
{
    // Only an I/O message with an active level counts as a trigger; other auxiliary data is
    // dropped.
    if (data->messageType != KYFG_AUX_DATA_TYPE_IO || data->ioActive == 0)
        return;
    KayaGuardLock lock(&m_triggerGuard);
    if (m_triggerCallback)
        m_triggerCallback(m_triggerContext);
}

void KY_FGAuxDataCallback(KYFG_AUX_DATA* data, void* context)
{
    if (!data || !context)
        return;
    // KYFGLib calls this on its own thread, so an exception from the node's callback must end here
    // and not unwind into the library.
    try
    {
        static_cast<KayaFG*>(context)->TriggerCallback(data);
    }
    catch (...)
    {
        Log(LOG_LEVEL_ERROR, "FG 1: Trigger callback failed");
    }
}
