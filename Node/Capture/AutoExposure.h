// AutoExposure: the node's own exposure control for one camera, independent of any automatic exposure
// of the camera itself. "Average gray" keeps the mean of a sparse grid of samples (the most significant
// 8 bits of each, shifted down to 0..63) at a fraction of full scale; "Best contrast" keeps the number
// of saturated samples at a fraction of the grid. The capture path offers one frame per sampling
// interval; the evaluate thread measures it and decides on a direction; the adjust thread changes the
// camera's exposure parameter in steps through the device. The client sees eight node-held parameter
// records appended to the camera's table (group, mode with three entries, target, averaging time,
// response step time).
//
// Owned by its Camera: constructed by AddSoftFeaturesParameters, Init before each acquisition start
// (the camera deletes the object for good when it fails), DeInit at each stop, ProcessFrame from the
// frame path, SetMode/SetTarget for the client's parameter changes.
//
// Threads and locks:
// - Capture thread: ProcessFrame (under the device lock). Evaluate thread: EvaluateThreadProc. Adjust
//   thread: AdjustThreadProc. Control thread: Init, DeInit, SetMode, SetTarget, the destructor.
// - m_lock (recursive) guards the mode, the targets, the grid, the ring and the step threshold, and
//   the creation and ending of the threads and events. It is never held while a frame goes back to the
//   device or a parameter is set on the camera (the device takes its own locks there).
// - The step, the limits, the limit counter, the current exposure and the active and stop flags are
//   atomics: the adjust thread reads them without the lock.
// - The frame list has its own lock and holds at most one frame. A frame's holder bit 32 is set
//   before the frame is handed to the list and cleared by whoever takes it out (the evaluate thread,
//   or DeInit and the destructor, which drain the list).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "DeviceParameter.h"
#include "FrameDesc.h"
#include "TSList.h"
#include "sysport/sysport.h"

class Camera;

enum AUTOEXPOSURE_MODE : uint32_t
{
    AUTOEXPOSURE_MODE__OFF = 0,
    AUTOEXPOSURE_MODE__AVERAGE_GRAY = 1,
    AUTOEXPOSURE_MODE__BEST_CONTRAST = 2,
};

class AutoExposure
{
public:
    // Offsets of the appended records from the first one (the group).
    enum RECORD : uint32_t
    {
        RECORD_GROUP,
        RECORD_MODE,
        RECORD_ENTRY_OFF,
        RECORD_ENTRY_AVERAGE_GRAY,
        RECORD_ENTRY_BEST_CONTRAST,
        RECORD_TARGET,
        RECORD_AVERAGING,
        RECORD_STEP_TIME,
        RECORD_COUNT,
    };
    static constexpr uint32_t SamplingIntervalMilliseconds = 30;
    static constexpr uint32_t SaturationLevel = 63;

    // The sampling grid of one image format (Init's steps 6 to 8).
    struct GRID
    {
        uint32_t columns = 0;
        uint32_t rows = 0;
        uint32_t samples = 0;
        uint32_t columnStep = 0;  // bytes
        uint32_t byteOffset = 0;
        uint32_t rowStep = 0;  // lines
        uint32_t bytesPerLine = 0;
        uint32_t storedBits = 0;
    };
    // False for a pixel format other than Mono or Bayer or an unsupported depth.
    static bool ComputeGrid(uint32_t pixelFormat, uint32_t storedBits, uint32_t width, uint32_t height, GRID* grid);

    explicit AutoExposure(Camera* camera);
    ~AutoExposure();
    AutoExposure(const AutoExposure&) = delete;
    AutoExposure& operator=(const AutoExposure&) = delete;

    bool Init();
    void DeInit();
    int ProcessFrame(FRAME_DESC* frame);
    bool SetMode(AUTOEXPOSURE_MODE mode);
    void SetTarget(float fraction);
    void SetAveragingTime(uint32_t) {}
    void SetStepTime(uint32_t) {}
    void SetWPParameters(float whitePoint);
    void SetAGParameters(float grayLevel);
    void SetExposureStep(float direction);
    void InitTrace(AUTOEXPOSURE_MODE mode);
    bool CreateThreads();
    void TerminateThreads();

    static void* AutoExposureEvaluate_ThreadProc(void* object);
    static void* AutoExposureAdjust_ThreadProc(void* object);
    void EvaluateThreadProc();
    void AdjustThreadProc();

    // ---- Figures, for the camera and for tests ----
    uint32_t FirstRecordID() const { return m_firstID; }
    AUTOEXPOSURE_MODE GetMode() const { return m_mode.load(); }
    bool IsActive() const { return m_active.load(); }
    GRID GetGrid();
    uint32_t GetRingLength() const { return m_ringLength; }
    uint32_t GetStepTime() const { return m_stepTime.load(); }
    uint32_t GetReferencePeriod() const { return m_referencePeriod; }
    float GetStep() const { return m_step.load(); }
    float GetMinimumExposure() const { return m_minimumExposure.load(); }
    float GetMaximumExposure() const { return m_maximumExposure.load(); }
    float GetExposure() const { return m_exposure.load(); }
    float GetGrayLevel() const { return m_grayLevel; }
    int32_t GetGraySum() const { return m_graySum; }
    int32_t GetGrayTolerance() const { return m_grayTolerance; }
    float GetWhitePoint() const { return m_whitePoint; }
    int32_t GetWhitePointCount() const { return m_whitePointCount; }
    int32_t GetWhitePointTolerance() const { return m_whitePointTolerance; }
    // The exposure parameter's ID in the camera's table; INVALID_PARAMETER_ID when it has none.
    uint32_t ExposureParameterID() const { return m_exposureID; }
    // One adjustment step as the adjust thread makes it (test seam: drives the limits without timing).
    void AdjustOnce();

private:
    DEVICE_PARAMETER_DESC* Record(uint32_t offset);
    DEVICE_PARAMETER_DESC* ExposureRecord();
    bool IsExposureWritable();
    void AppendRecords();
    // Measures one frame on the grid; false when the grid reads nothing.
    void Measure(const FRAME_DESC* frame, const GRID& grid, uint64_t arrival, uint64_t* sum, uint64_t* saturated);
    void Evaluate(uint64_t sum, uint64_t saturated);
    void DrainFrames();
    // The target parameter's range, description and value for the mode.
    void ShowTarget(AUTOEXPOSURE_MODE mode);
    void NotifyParameters(std::initializer_list<uint32_t> ids);

    Camera* m_camera;
    std::atomic<AUTOEXPOSURE_MODE> m_mode{AUTOEXPOSURE_MODE__OFF};
    std::atomic<bool> m_active{false};
    uint32_t m_firstID = 0;
    uint32_t m_exposureID = INVALID_PARAMETER_ID;

    std::unique_ptr<uint64_t[]> m_ring;
    uint64_t m_ringTotal = 0;
    uint32_t m_ringPosition = 0;
    uint32_t m_ringLength = 0;
    float m_whitePoint = 0.01f;
    int32_t m_whitePointCount = 0;
    float m_whitePointToleranceFraction = 0.008f;
    int32_t m_whitePointTolerance = 0;
    float m_grayLevel = 0.5f;
    int32_t m_graySum = 0;
    float m_grayToleranceFraction = 0.05f;
    int32_t m_grayTolerance = 0;
    uint32_t m_averagingPeriod = 0;
    std::atomic<float> m_step{0.0f};
    uint32_t m_referencePeriod = 1000;
    std::atomic<uint32_t> m_stepTime{100};
    std::atomic<float> m_minimumExposure{1.0f};
    std::atomic<float> m_maximumExposure{1.0f};
    std::atomic<float> m_exposure{0.0f};
    float m_stepThreshold = 0.0f;
    std::atomic<float> m_limitCounter{0.0f};
    GRID m_grid;

    pthread_mutex_t m_lock;
    OS_HANDLE m_evaluateThread = nullptr;
    OS_HANDLE m_evaluateEvent = nullptr;
    OS_HANDLE m_adjustThread = nullptr;
    OS_HANDLE m_adjustEvent = nullptr;
    std::atomic<bool> m_stop{false};
    TSList<FRAME_DESC> m_frameList;
};
