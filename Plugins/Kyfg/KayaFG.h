// KayaFG: the hardware object of libgrab_kyfg. One object manages every KAYA grabber of the machine
// (up to five considered, up to four opened) and the cameras behind them: it opens the grabbers, puts
// their I/O lines and timers into a known state, finds the synchronisation module that links grabbers
// (sync mode 2), detects the cameras and creates a KayaCamera for each, switches power over CoaXPress,
// runs the grabber timers that clock the cameras and passes events of the opto-coupled trigger input
// to the node.
//
// Threads: the node's control thread calls every operation. KYFGLib calls KY_FGAuxDataCallback on its
// own thread; it and RegisterTriggerCallback exchange the trigger callback pair under the trigger
// guard (created in Init, deleted in DeInit), and the node's callback runs with the guard held. The
// grabber definition callback runs inside the definition request on the control thread and finds its
// grabber through a process-wide index, so grabber enumeration is not re-entrant. No other lock.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "KYFGDefs.h"
#include "KYFGLib.h"
#include "KayaCamera.h"
#include "KayaModels.h"
#include "PluginFramework.h"

class KayaFG : public CaptureHardwareBase<KayaCamera>
{
public:
    static constexpr unsigned MAX_DETECTED_GRABBERS = 5;
    static constexpr unsigned MAX_OPEN_GRABBERS = 4;
    // Trigger modes offered to cameras: edge triggers and exposure by pulse width, or edge triggers
    // only (the master grabber when it has at least as many cameras as timers).
    static constexpr unsigned OFFERED_TRIGGER_MODES = TRIGGER_ALL;
    static constexpr unsigned OFFERED_TRIGGER_MODES_EDGE = TRIGGER_GRABBER_1 | TRIGGER_GRABBER_2;

    // The factory's object: asks KYFG_Scan for the grabbers (the first five are considered) and
    // constructs the KayaFG; null when no grabber is found or the entry is not a camera entry.
    static KayaFG* Create(CONFIGURATION__CAPTURE_HARDWARE* config);

    // productIds: the first `count` (at most 5) IDs reported by KYFG_Scan, in device order.
    KayaFG(CONFIGURATION__CAPTURE_HARDWARE__CAMERA* config, const uint32_t* productIds, unsigned count);
    ~KayaFG() override;

    void GetTimeStampInfo(unsigned idx, unsigned* domain, uint64_t* ticksPerSecond, unsigned* flags) override;

    // State for the camera objects and for inspection.
    unsigned DetectedCount() const { return m_detectedCount; }
    _FG_MODEL DetectedModel(unsigned i) const
    {
        return i < m_detectedCount ? m_detectedModel[i] : FG_MODEL_UNSUPPORTED;
    }
    unsigned OpenCount() const { return m_openCount; }
    int MasterGrabber() const { return m_masterGrabber; }
    FGHANDLE GrabberHandle(unsigned g) const { return g < MAX_OPEN_GRABBERS ? m_grabber[g] : 0; }
    _FG_MODEL Model(unsigned g) const { return g < MAX_OPEN_GRABBERS ? m_model[g] : FG_MODEL_UNSUPPORTED; }
    _STAT_TYPE StatType(unsigned g) const { return g < MAX_OPEN_GRABBERS ? m_statType[g] : STAT_TYPE_NONE; }
    unsigned LinkCount(unsigned g) const { return g < MAX_OPEN_GRABBERS ? m_linkCount[g] : 0; }
    unsigned CamerasOnGrabber(unsigned g) const { return g < MAX_OPEN_GRABBERS ? m_camerasPerGrabber[g] : 0; }
    bool PoCXPAutoAvailable() const { return m_pocxpAutoAvailable; }

    // The camera record for a detected camera: single-record shortcut, else by vendor name.
    CONFIGURATION__CAPTURE_DEVICE__CAMERA* FindCameraConfig(const char* vendor, const char* model) const;

protected:
    bool InitHardware() override;
    void DeInitHardware() override;
    unsigned DetectCameras(unsigned expected) override;
    bool SwitchPower(bool on) override;
    bool SwitchClock(bool on) override;
    bool SetTriggerCallback(TRIGGER_CALLBACK callback, void* context) override;

private:
    friend void FG_ParameterCallback(void* context, NodeDescriptor* descriptor, int grouping);
    friend void KY_FGAuxDataCallback(KYFG_AUX_DATA* data, void* context);

    // Opening (KayaFG_Init.cpp).
    bool EnumParameters(unsigned g);
    void ParameterCallback(unsigned g, const NodeDescriptor* descriptor);
    bool InitGPIO(unsigned g);
    bool ProbeSyncModule(unsigned g);
    void DeactivateGPIO(unsigned g);
    bool InitTimers(unsigned g);

    // Power, clock and trigger (KayaFG_Clock.cpp).
    bool SetTimerSource(unsigned g, unsigned timer, const char* source);
    void TriggerCallback(const KYFG_AUX_DATA* data);
    void SwitchLinkPower(unsigned g, bool on);
    void DeleteCamerasAfterPowerOff();

    // Grabber feature writes. The Logged forms log "FG %u: Failed to set %s (%x)" on failure.
    FGSTATUS SetEnum(unsigned g, const char* name, const char* value);
    bool ReportSet(unsigned g, const char* name, FGSTATUS status);
    bool SetEnumLogged(unsigned g, const char* name, const char* value)
    {
        return ReportSet(g, name, SetEnum(g, name, value));
    }
    bool SetIntLogged(unsigned g, const char* name, int64_t value);
    bool SetBoolLogged(unsigned g, const char* name, bool value);
    bool SelectLine(unsigned g, const char* line) { return SetEnumLogged(g, KY_GPIO_LINE_SELECTOR_PARAM, line); }
    bool HasTimers(unsigned g) const { return g_Timer_Count[m_model[g]] > 0; }

    CONFIGURATION__CAPTURE_HARDWARE__CAMERA* m_configuration;
    unsigned m_detectedCount = 0;
    FGHANDLE m_grabber[MAX_OPEN_GRABBERS] = {};
    unsigned m_openCount = 0;
    int m_masterGrabber = -1;
    unsigned m_linkCount[MAX_OPEN_GRABBERS] = {};
    uint32_t m_productId[MAX_OPEN_GRABBERS] = {};
    _FG_MODEL m_model[MAX_OPEN_GRABBERS] = {};
    _STAT_TYPE m_statType[MAX_OPEN_GRABBERS] = {};
    unsigned m_timeStampDomain[CAMERA_TABLE_SIZE] = {};
    uint32_t m_detectedProductId[MAX_DETECTED_GRABBERS] = {};
    _FG_MODEL m_detectedModel[MAX_DETECTED_GRABBERS] = {};
    unsigned m_camerasPerGrabber[MAX_OPEN_GRABBERS] = {};
    TRIGGER_CALLBACK m_triggerCallback = nullptr;
    void* m_triggerContext = nullptr;
    pthread_mutex_t m_triggerGuard;
    bool m_triggerGuardCreated = false;
    bool m_auxCallbackRegistered = false;  // on grabber 0
    bool m_pocxpAutoAvailable = false;
};

// KYFGLib callbacks of the plugin (context: the KayaFG).
void FG_ParameterCallback(void* context, NodeDescriptor* descriptor, int grouping);
void KY_FGAuxDataCallback(KYFG_AUX_DATA* data, void* context);
