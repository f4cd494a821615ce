// EmulatorCamera: one camera of the software camera emulator (libgrab_simulated). It makes frames of
// its configured size and pixel format from a bitmap prepared once per buffer pool, at its frame rate,
// paced by a periodic timer, optionally in bursts, and draws the camera-number, timecode and
// scanning-line overlays. It answers the node's parameter operations from its own fixed table.
//
// Every frame slot is filled with the prepared image once, when the pool is allocated. An acquisition
// start copies nothing: each slot remembers which overlays it carries, and delivery draws or undoes
// only what differs from what the frame must show (the camera number as it was at the start, the
// timecode line of the current rate). So a start costs the same whatever the pool's size.
//
// Threads:
// - the node's control thread runs every operation except ReleaseCaptureBuffer;
// - the frame thread (FrameThreadProc), from InitializeDevice to ShutdownDevice, wakes at each timer
//   expiry and handles every tick the frame schedule counts as due since its last wake (expiries
//   merge when it runs late): while acquisition is on, each tick takes a free hardware buffer, draws
//   the per-frame overlays and calls the data-ready callback once per frame, or counts its frames
//   lost when no buffer is free;
// - ReleaseCaptureBuffer comes from any node thread, while delivery goes on.
//
// Locks (taken in this order; the first two recursive, so the data-ready callback may stop
// acquisition or release frames on the frame thread):
// - m_deliveryLock: held by the frame thread while it handles the due ticks, and guards the count of
//   ticks handled; SetAcquisitionState and FreeBuffers take it so that no tick is half done when they
//   return.
// - m_queueLock: guards the acquisition flag's changes, the burst counters, the callbacks' reading by
//   the frame thread and every decision to queue a hardware buffer: the frame thread's take of a
//   buffer and marking it lent, a release that brings a buffer's lent count to 0, and the queueing at
//   acquisition start. So a buffer is in the free list at most once, and only while no frame of it is
//   lent. Lent counts above 1 are decreased without the lock. The free list has its own lock inside.
// - m_clockLock: guards the frame schedule (SetClockState on the control thread, the due count read
//   by the frame thread and at acquisition start); nothing else is taken while it is held.
// Frame rate, frame accumulation, overlay flags and the counters (CaptureCounters, written by the frame
// thread under m_deliveryLock) are atomics read by the frame thread at each tick. The pool's geometry
// is fixed from AllocateBuffers to FreeBuffers, and the frame thread draws only with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "CaptureHardware.h"
#include "EmulatorConfig.h"
#include "FrameSchedule.h"
#include "PluginFramework.h"
#include "TSList.h"
#include "sysport/sysport.h"

class EmulatorCamera
{
public:
    static constexpr uint64_t TIMESTAMP_FREQUENCY = 1000000;  // timestamps in microseconds
    static constexpr uint64_t MAX_DATA_RATE = 2073600000;     // bytes per second: 1920 x 1080 at 1000 fps
    static constexpr unsigned MAX_HARDWARE_FRAMES = 256;

    EmulatorCamera(unsigned localIndex, unsigned globalId);
    ~EmulatorCamera();
    EmulatorCamera(const EmulatorCamera&) = delete;
    EmulatorCamera& operator=(const EmulatorCamera&) = delete;

    unsigned GlobalID() const { return m_globalId; }

    // Operations forwarded by the hardware object (CaptureHardwareBase).
    void DeInit();
    bool InitializeDevice();
    bool ShutdownDevice();
    bool SetAcquisitionState(bool on);
    bool SetClockState(bool on);
    bool AllocateBuffers(unsigned* count, unsigned* alignment);
    bool FreeBuffers();
    void ReleaseCaptureBuffer(FRAME_DESC* frame);
    bool RegisterDataReadyCallback(DATA_READY_CALLBACK callback, void* context);
    bool RegisterParameterUpdateCallback(PARAMETER_UPDATE_CALLBACK callback, void* context)
    {
        return m_parameterUpdate.Register(callback, context);
    }
    bool GetCaptureStatistic(uint64_t* frames, uint64_t* lost, uint64_t* other);
    bool QueryDeviceParameters(std::vector<DEVICE_PARAMETER_DESC>** parameters);
    unsigned GetParameterID(DEVICE_PARAMETER_SEMANTIC semantic);
    DEVICE_PARAMETER_SEMANTIC GetParameterSemantic(unsigned id);
    bool SetDeviceParameters(DEVICE_PARAMETER__SETTING* settings, unsigned count);
    bool GetDeviceParameter(DEVICE_PARAMETER__SETTING* setting);
    bool SetFrameAccumulation(unsigned* frames);
    unsigned GetFrameSize() const { return m_frameSize; }
    unsigned GetPaddedFrameSize() const { return m_pool.Exists() ? m_pool.PaddedSize() : 0; }
    uint64_t GetMaxDataRate() const { return MAX_DATA_RATE; }
    void GetTimeStampInfo(unsigned* domain, uint64_t* ticksPerSecond, unsigned* flags);

private:
    // Geometry of the buffer pool, fixed when it is allocated.
    struct PoolGeometry
    {
        uint32_t pixelFormat = 0;
        uint32_t bits = 8;
        uint32_t pixelSize = 8;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t frameSize = 0;
        uint64_t rowBytes = 0;   // bytes of one row at the pixel size
        uint32_t glyphBits = 8;  // bits one glyph sample takes in the frame (a pair for packed YUV 4:2:2)
    };

    // EmulatorCamera.cpp: lifecycle and the frame thread.
    static void* FrameThreadProc(void* camera);
    void FrameLoop();
    void HandleDueTicks();
    // One due tick while acquiring; false when acquisition is off (nothing done).
    bool DeliverTick();
    uint64_t DueTicks();
    bool ArmClock();
    // A new frame accumulation changes the period of a running clock at once.
    bool RearmRunningClock();
    bool BurstTickProducesFrames();
    void StopFrameThread();
    bool CheckConfiguredFormat(const IMAGE_FORMAT& format) const;

    // EmulatorCamera_Parameters.cpp: format, size and frame-rate setters and their reports.
    bool SetFormat(const IMAGE_FORMAT& format);
    // Width (EP_WIDTH) or height (EP_HEIGHT): within the range, rounded down to the increment.
    bool SetDimension(unsigned id, int64_t* value);
    bool SetFrameRate(double* value);
    void CalcMaxFrameRate();
    void RecomputeFrameSize();
    void Report(std::vector<unsigned> ids);

    // EmulatorCamera_Buffer.cpp: pool, acquisition and release.
    void FillHardwareBuffer(unsigned index);
    // Brings one frame slot to what delivery must show under the timecode it is about to draw (0 for
    // none): the camera number drawn or undone, an earlier timecode line undone where the new one
    // would not cover it. Called with m_deliveryLock held, on a slot no frame of which is lent.
    void PrepareSlot(size_t record, uint8_t* frame, uint32_t timecodeKey);
    // Copies the prepared image's bytes [from, to) back into the frame slot (0x40 bytes without one).
    void RestoreBytes(uint8_t* frame, uint64_t from, uint64_t to) const;
    void QueueHardwareBuffer(unsigned index);
    bool StopAcquisition();
    void FreePool();

    // EmulatorCamera_Image.cpp: bitmap, prepared image, glyphs and overlays.
    void LoadBitmapImage(const char* path);
    void ComputeSerialNumber();
    void PrepareImage();
    void PrepareGlyphs();
    void PrintImageGlyph(uint8_t* frame, unsigned x, unsigned y, unsigned glyph) const;
    void PrintCameraNumber(uint8_t* frame) const;
    void PrintFrameNumber(uint8_t* frame, uint64_t frameNumber, float frameRate) const;
    // What PrintFrameNumber draws at this rate, as a key that differs between two lines unless one
    // covers exactly the other's place: 0 when it draws nothing.
    uint32_t TimecodeKey(float frameRate) const;
    void InvertScanningLine(uint8_t* frame, uint64_t frameNumber) const;
    uint32_t WorkPixel(int64_t x, int64_t y, int64_t offsetX, int64_t offsetY) const;

    const unsigned m_localIndex;
    const unsigned m_globalId;

    OS_HANDLE m_thread = nullptr;
    OS_HANDLE m_timer = nullptr;
    std::atomic<bool> m_stopThread{true};

    // Control thread only.
    IMAGE_FORMAT m_format{};
    uint32_t m_frameSize = 0;
    std::vector<DEVICE_PARAMETER_DESC> m_parameters;
    ParameterUpdateCallback m_parameterUpdate;

    std::atomic<float> m_frameRate{0.0f};
    std::atomic<unsigned> m_frameAccumulation{1};

    std::mutex m_clockLock;
    FrameSchedule m_schedule;
    uint64_t m_ticksHandled = 0;  // under m_deliveryLock

    // Buffer pool and its queue (see the locks above).
    std::recursive_mutex m_deliveryLock;
    std::recursive_mutex m_queueLock;
    CameraBufferPool m_pool;
    TSList<FRAME_DESC> m_freeList;
    PoolGeometry m_geometry;
    std::unique_ptr<std::atomic<uint32_t>[]> m_lent;  // per hardware buffer: frames still lent to the node
    std::vector<uint8_t> m_lineInverted;              // per frame record: the scanning line is drawn in it
    // Per frame record, what its slot shows besides the prepared image (frame thread, and the control
    // thread while the pool is made or freed).
    struct SlotOverlays
    {
        bool cameraNumber = false;
        uint32_t timecodeKey = 0;
    };
    std::vector<SlotOverlays> m_slotOverlays;
    bool m_cameraNumberShown = false;  // the camera-number overlay as it was at the acquisition start
    std::atomic<bool> m_acquiring{false};
    DataReadyCallback m_dataReady;  // under m_queueLock
    bool m_bursts = false;
    int32_t m_offTicks = 0;
    int32_t m_onTicks = 0;

    // Frame numbers follow the ticks: a tick without a free buffer uses up its numbers as lost frames.
    CaptureCounters m_counters;

    // Loaded image: top row first, blue in bits 0-7, green 8-15, red 16-23.
    std::vector<uint32_t> m_image;
    uint32_t m_imageWidth = 0;
    uint32_t m_imageHeight = 0;
    // Prepared image (frame size bytes) and glyphs (11 x 96 rows, upright) in the pool's format.
    std::vector<uint8_t> m_prepared;
    bool m_hasPrepared = false;
    std::vector<uint8_t> m_preparedGlyphs;
    uint32_t m_glyphRowBytes = 0;
    bool m_hasGlyphs = false;

    std::atomic<bool> m_overlayCameraNumber{false};
    std::atomic<bool> m_overlayTimecode{true};
    std::atomic<bool> m_overlayLine{false};
};
