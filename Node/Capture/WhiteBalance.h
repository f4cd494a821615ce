// WhiteBalance: the node's manual white balance for one Bayer camera, set by a colour temperature and
// two sensor-specific tint ratios. A camera with red and blue gain parameters of its own gets the
// setting as camera gains ("analog"); any other camera gets it in its preview processing parameters,
// which its stream plugin applies ("digital"). Either way the setting is recorded in bytes 36 to 39 of
// the camera's image format (include/WhiteBalanceBytes.h), so that it travels with frames and
// recordings. The client sees nine node-held parameter records appended to the camera's table.
// A detection request runs one captured frame through a synchronous camera stream and changes nothing.
//
// Owned by its Camera: constructed by AddSoftFeaturesParameters, Init before each start, DeInit at each
// stop, ProcessFrame for every captured frame, SetMode/SetK/SetRBGain/ExecDetect for the client's
// parameter changes.
//
// Threads and locks:
// - Control thread: Init, DeInit, SetMode, SetK, SetRBGain, ExecDetect, the destructor. Capture thread:
//   ProcessFrame (under the device lock). Detection thread: DoDetectThreadProc.
// - m_lock (recursive) guards the creation and ending of the detection thread and its event.
// - The mode and the detection request are atomics shared with the capture thread; the frame list has
//   its own lock and holds at most one frame, whose holder bit 64 is set before the hand-off and
//   cleared by whoever takes it out (the detection thread, DeInit, the destructor).
// - The digital setting reaches the preview stream through Camera::SetPreviewWhiteBalance, under the
//   device lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "DeviceParameter.h"
#include "FrameDesc.h"
#include "TSList.h"
#include "sysport/sysport.h"

class Camera;

enum WHITEBALANCE_MODE : uint32_t
{
    WHITEBALANCE_MODE__OFF = 0,
    WHITEBALANCE_MODE__MANUAL = 1,
};

class WhiteBalance
{
public:
    // Offsets of the appended records from the first one (the group).
    enum RECORD : uint32_t
    {
        RECORD_GROUP,
        RECORD_MODE,
        RECORD_ENTRY_OFF,
        RECORD_ENTRY_MANUAL,
        RECORD_TEMPERATURE,
        RECORD_DETECT,
        RECORD_TINT_GROUP,
        RECORD_RED,
        RECORD_BLUE,
        RECORD_COUNT,
    };
    static constexpr uint32_t DefaultTemperature = 6500;

    explicit WhiteBalance(Camera* camera);
    ~WhiteBalance();
    WhiteBalance(const WhiteBalance&) = delete;
    WhiteBalance& operator=(const WhiteBalance&) = delete;

    bool Init();
    // Hands back a frame still waiting for detection.
    void DeInit();
    bool SetMode(WHITEBALANCE_MODE mode);
    void SetK(uint32_t temperature, bool notify);
    void SetRBGain(float ratio, uint32_t which, bool notify);
    void UpdatePipeline();
    void UpdateCameraParameters_WB();
    void ExecDetect();
    int ProcessFrame(FRAME_DESC* frame);
    void Detect(FRAME_DESC* frame);
    bool CreateThreads();
    void TerminateThreads();

    static void* WhiteBalanceDoDetect_ThreadProc(void* object);
    void DoDetectThreadProc();

    // ---- Figures, for the camera and for tests ----
    uint32_t FirstRecordID() const { return m_firstID; }
    WHITEBALANCE_MODE GetMode() const { return m_mode.load(); }
    bool HasHardwareGains() const { return m_hardwareGains; }
    uint32_t GetTemperature() const { return m_temperature; }
    float GetRedRatio() const { return m_redRatio; }
    float GetBlueRatio() const { return m_blueRatio; }
    uint64_t DetectionsRun() const { return m_detections.load(); }

private:
    DEVICE_PARAMETER_DESC* Record(uint32_t offset);
    DEVICE_PARAMETER_DESC* CameraRecord(uint32_t id);
    bool IsBayer();
    void AppendRecords();
    // Stores a clamped value in a record, marks it changed by the user; returns the value stored.
    double ShowValue(uint32_t offset, double value);
    void WriteGains(uint32_t temperature, float red, float blue);
    void NotifyParameters(std::initializer_list<uint32_t> ids);
    void DrainFrames();

    Camera* m_camera;
    std::atomic<WHITEBALANCE_MODE> m_mode{WHITEBALANCE_MODE__OFF};
    bool m_hardwareGains = false;
    uint32_t m_redID = INVALID_PARAMETER_ID;
    uint32_t m_greenID = INVALID_PARAMETER_ID;
    uint32_t m_blueID = INVALID_PARAMETER_ID;
    uint32_t m_temperature = DefaultTemperature;
    float m_redRatio = 1.0f;
    float m_blueRatio = 1.0f;
    uint32_t m_firstID = 0;
    std::atomic<bool> m_detectionRequested{false};
    std::atomic<uint64_t> m_detections{0};

    pthread_mutex_t m_lock;
    OS_HANDLE m_thread = nullptr;
    OS_HANDLE m_event = nullptr;
    std::atomic<bool> m_stop{false};
    TSList<FRAME_DESC> m_frameList;
};
