// FakeCamera: the camera object of the fake capture-hardware plugin (libgrab_test.so). When the
// camera record's make (spaces as '_') names a file <config dir>/TestCameras/<make>.features, the
// camera is that feature table (SimCamera): its parameters, its access object and its frame size
// (PayloadSize); a make with other characters than [A-Za-z0-9_.-] is refused. Otherwise it has a small
// built-in parameter table (Width, Height, _PIXEL_SIZE_, AcquisitionFrameRate, ExposureTime,
// AcquisitionMode, DeviceVendorName). It drives its camera-control plugin through the framework, and delivers frames from
// a buffer pool with its own free list on a streaming thread paced by AcquisitionFrameRate. Each
// frame's first 8 bytes hold its frame number. Test hooks by the record's model: "refuse" and
// "throw" add the camera-control test records of the same effect; "fail-open" fails the device open;
// "flood" delivers each buffer again as soon as it is back, unpaced (benchmarks; with no buffer free
// the streaming thread sleeps until a release requeues one); "brightness" fills
// each frame after its number with the exposure time in µs / 5 (at most 255): a scene whose brightness
// follows the exposure; "steady" (benchmarks, with a feature table of the same name) holds the
// processing benchmark's picture-like content (PicturePattern, written once when the buffers are
// allocated) and delivers on the clock as a camera does: buffer n is due n periods after the start,
// and one whose time comes while no buffer is free is lost, its frames counted and their numbers left
// out, however late the node gives buffers back.
//
// Threads: the control thread runs every operation but ReleaseCaptureBuffer; the streaming thread
// delivers frames; any node thread releases them. The pool's lent counts and free list carry the
// frames between them; the stop flag and counters are atomics. m_freeLock and m_freeChanged wake a
// flood-mode streaming thread that waits for a free buffer (releases and the stop notify).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PluginFramework.h"

class FakeDeviceAccess;
class SimCamera;

class FakeCamera
{
public:
    FakeCamera();
    ~FakeCamera();

    bool Init(CONFIGURATION__CAPTURE_DEVICE__CAMERA* record, unsigned localIndex, unsigned globalId,
              CAMERA_SYNC_MODE syncMode, const CAMERA_INTERFACE_INFO& info);
    bool DeInit();
    bool InitializeDevice();
    bool ShutdownDevice();
    bool SetAcquisitionState(bool on);
    bool AllocateBuffers(unsigned* count, unsigned* alignment);
    bool FreeBuffers();
    void ReleaseCaptureBuffer(FRAME_DESC* frame);
    bool RegisterDataReadyCallback(DATA_READY_CALLBACK callback, void* context)
    {
        return m_dataReady.Register(callback, context);
    }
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
    unsigned GetFrameSize();
    unsigned GetPaddedFrameSize();
    uint64_t GetMaxDataRate();
    void GetTimeStampInfo(unsigned* domain, uint64_t* ticksPerSecond, unsigned* flags);

    // A feature was written through the access object: refresh and report it.
    void FeatureChanged(unsigned id);

    // Hardware buffers requeued so far (each exactly at its last frame's release).
    uint64_t Requeued() const { return m_requeued.load(); }

private:
    void BuildParameters();
    // The feature-table file the make names (empty when the make is empty); false for a make that
    // cannot name a file.
    static bool FeatureTablePath(const char* make, std::string* path);
    int64_t IntValue(const char* name) const;
    void StopStreaming();
    void Stream();

    CONFIGURATION__CAPTURE_DEVICE__CAMERA* m_record = nullptr;
    unsigned m_localIndex = 0;
    unsigned m_globalId = 0;
    CAMERA_SYNC_MODE m_syncMode = SYNC_NONE;
    CAMERA_INTERFACE_INFO m_interface{};
    bool m_open = false;
    std::vector<DEVICE_PARAMETER_DESC> m_parameters;  // the built-in table
    std::unique_ptr<FakeDeviceAccess> m_access;
    std::unique_ptr<SimCamera> m_sim;                               // a feature-table camera, when the make names one
    std::vector<DEVICE_PARAMETER_DESC>* m_records = &m_parameters;  // the vector in use
    CameraControlPlugin m_control;
    std::atomic<bool> m_notifications{false};
    DataReadyCallback m_dataReady;
    ParameterUpdateCallback m_parameterUpdate;
    CameraBufferPool m_pool;
    unsigned m_frameAccumulation = 1;
    std::thread m_streaming;
    std::atomic<bool> m_stop{true};
    std::mutex m_freeLock;
    std::condition_variable m_freeChanged;
    std::atomic<uint64_t> m_frames{0};
    std::atomic<uint64_t> m_lost{0};
    std::atomic<uint64_t> m_requeued{0};
};
