// PlaybackDevice: one recorded device being played back. Its thread serves the device's requests in
// arrival order: it positions the recording reader on the request's range, reads frames with two
// alternating asynchronous reads (one frame is read while the previous one is processed and sent),
// runs them through the device's display stream, paces them with a periodic timer and ends every
// request with an end-of-request packet on the data stream.
//
// Threads and locks:
// - The network thread calls Start, Stop, EnqueueRequest, UpdateSpeed and CancelRequest.
// - The device thread (PlaybackThreadProc) takes requests and sends frames.
// - The data-stream sender calls ReleaseStreamOutput (or the placeholder's release) for every frame
//   packet, after counting it in m_unsent (atomic, under m_unsentLock) when it reached no client and
//   belongs to the current request: the device thread ends the request at the next frame and, once
//   every packet is back, says why (not for a request a cancel or stop ended: the frames they gave up
//   are no fault). m_unsentLock is never held with another lock.
// - m_queueLock (recursive) guards the queue and the current request's id, step and stream
//   parameters. The current flags word is atomic (the device thread reads it at every frame and
//   clears the update bit; UpdateSpeed changes it under the lock). Cancel and stop flags are atomic.
// - m_inFlight counts the frame packets handed to the sender and not yet called back; the display
//   stream is destroyed only when it is 0, since the callback hands the output back to the stream.
//   The callback signals m_outputReturned: a frame that finds every display output still on its way
//   to the client waits there (bounded; Stop and CancelRequest signal it too), unless it is paced,
//   in which case it is skipped to keep the period and counted in m_skipped (device thread only).
// - m_timer (the pacing timer) is created and armed by the device thread; Stop and CancelRequest make
//   it expire at once (WakePacing), so that no wait for the next period outlasts a stop or a cancel,
//   whatever period the client asked. The device thread checks both flags after every arming and
//   before every wait: a wake that came before an arming finds the flag set instead.
// - A frame packet may wait in the data stream for a client being accepted. Stop (after the join) and
//   CancelRequest end those waits for the device's packets (EndPacketWaits), and the device
//   thread does again for a frame it sent before it saw the cancel or stop: Stop's wait for the packets
//   in flight, and with it the stop's answer and the node's end, waits on nobody.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "CaptureDeviceType.h"
#include "ClusterTopology.h"
#include "Common/Buffer.h"
#include "CtrlProtocol.h"
#include "FrameDesc.h"
#include "Node/Storage/Read/StorageRead.h"
#include "Node/Streamer/MTStream.h"
#include "sysport/sysport.h"

// Flag bits of a playback request.
enum PLAYBACK_FLAGS : uint32_t
{
    PLAYBACK_FLAG_BACK = 0x1,     // "|<-": empty range delivers the frame before it
    PLAYBACK_FLAG_FORWARD = 0x2,  // "->|": empty range delivers the frame after it
    PLAYBACK_FLAG_CANCEL = 0x4,
    PLAYBACK_FLAG_CREATE_STREAM = 0x8,
    PLAYBACK_FLAG_UPDATE = 0x10,
    PLAYBACK_FLAG_NEAREST = 0x20,  // "<->": empty range delivers the key frame nearest its middle
    PLAYBACK_FLAG_SINGLE_FRAME = 0x40,
    PLAYBACK_FLAG_PERIOD_SHIFT = 16,  // bits 16-31: pacing period in milliseconds
};

inline uint32_t PlaybackPeriod(uint32_t flags)
{
    return flags >> PLAYBACK_FLAG_PERIOD_SHIFT;
}

// The queued form of one request.
struct _PLAYBACK_REQUEST
{
    uint64_t requestId;
    PREVIEW_STREAM_PARAMETERS parameters;
    uint64_t start;
    uint64_t end;
    uint64_t step;
    uint32_t flags;
};

class PlaybackDevice
{
public:
    static constexpr uint32_t MetadataBytes = 400;
    // Stop waits this long for the sender to call back the frame packets still queued; a frame waits
    // as long for a display output before its request ends.
    static constexpr uint32_t InFlightWaitMilliseconds = 30000;
    // Output frames of the display stream: at most this many frame packets are in flight.
    static constexpr uint32_t DisplayOutputs = 4;

    PlaybackDevice() = default;
    virtual ~PlaybackDevice();
    PlaybackDevice(const PlaybackDevice&) = delete;
    PlaybackDevice& operator=(const PlaybackDevice&) = delete;

    virtual void SendStream(FRAME_DESC* output) = 0;
    virtual bool CreateStream(const PREVIEW_STREAM_PARAMETERS* parameters) = 0;
    virtual bool SetStreamParameters(const PREVIEW_STREAM_PARAMETERS* parameters) = 0;
    // 1 a read was started or the position advanced, 0 end of range, negative error.
    virtual int ReadNextFrame();
    virtual FRAME_DESC* GetReadData();
    virtual void CleanupRequest() {}
    virtual uint32_t GetReadBufferSize();

    bool Start(const MEDIA_ID* id, const ClusterTopology* topology, CAPTURE_DEVICE_TYPE type, uint32_t number);
    void Stop();

    void EnqueueRequest(const _PLAYBACK_REQUEST* request);
    void UpdateSpeed(const _PLAYBACK_REQUEST* request);
    void CancelRequest(uint64_t requestId);

    // Where the devices' packets go: the node's data stream, or the receiver that Playback installs
    // for a test (null: the data stream).
    using PacketSink = void (*)(const NETWORK_STREAM_PACKET_DESC* packet);
    static void SetPacketSink(PacketSink sink);
    static void RoutePacket(const NETWORK_STREAM_PACKET_DESC* packet);
    // The packets of `owner` given so far wait for no client any more (a test's receiver never makes
    // them wait).
    static void EndPacketWaits(void* owner);
    // The request's end packet; it waits for a client until `owner` ends its packets' waits.
    static void _SendLastFrameMarker(uint32_t type, uint32_t number, uint64_t requestId, void* owner);
    static void _MarkerUnsent(void* context);
    static void _ReleaseStreamOutput(void* context, FRAME_DESC* output);
    static void _ReleasePlaceholder(void* context, FRAME_DESC* output);
    static void _CountUnsent(void* context);
    void ReleaseStreamOutput(FRAME_DESC* output);

    uint32_t GetType() const { return m_type; }
    uint32_t GetNumber() const { return m_number; }
    uint32_t QueuedRequests();

protected:
    // Hands a frame packet with this header to the sender, counting it in flight until its callback.
    void SendPacket(const STREAM_FRAME_HEADER& header, NETWORK_STREAM_PACKET_DESC* packet);
    // Waits until the sender has called back every frame packet (bounded); false on time-out.
    bool WaitForPacketsInFlight();
    // Waits until at most `most` outputs are on their way to the client; false when the request is
    // cancelled, the device stops or they did not come back within InFlightWaitMilliseconds.
    bool WaitForOutputsInFlight(uint32_t most);
    const char* TypeWord() const;

    uint32_t m_type = 0;
    uint32_t m_number = 0;
    std::unique_ptr<Buffer> m_metadata;
    OS_HANDLE m_thread = nullptr;
    std::atomic<OS_HANDLE> m_timer{nullptr};
    OS_HANDLE m_requestEvent = nullptr;
    OS_HANDLE m_outputReturned = nullptr;
    std::unique_ptr<MTStream> m_displayStream;
    FRAME_DESC m_read[2];
    uint32_t m_readBufferSize = 0;
    uint32_t m_current = 0;

    pthread_mutex_t m_queueLock;
    std::deque<_PLAYBACK_REQUEST> m_queue;
    uint64_t m_requestId = 0;
    PREVIEW_STREAM_PARAMETERS m_parameters{};
    uint64_t m_start = 0;
    uint64_t m_end = 0;
    std::atomic<uint64_t> m_step{0};
    std::atomic<uint32_t> m_flags{0};

    bool m_lastFrameUnpaced = false;
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_stop{false};
    std::atomic<uint32_t> m_inFlight{0};
    std::atomic<uint32_t> m_releasing{0};  // ReleaseStreamOutput calls under way
    std::atomic<uint64_t> m_unsent{0};     // frame packets of the request that reached no client
    // Frame packets handed to the sender and called back, in the order sent (the sender keeps it): the
    // packet an unsent report is about is the one after the m_packetsBack-th. Under m_unsentLock the
    // device thread marks where its request's packets begin, so that an earlier request's frame that
    // comes back late is not counted as the current one's.
    std::atomic<uint64_t> m_packetsSent{0};
    std::atomic<uint64_t> m_packetsBack{0};
    std::mutex m_unsentLock;
    uint64_t m_requestFirstPacket = 0;  // guarded by m_unsentLock
    uint64_t m_skipped = 0;
    StorageRead m_reader;

private:
    static void* PlaybackThreadProc(void* device);
    void ServeRequests();
    bool TakeRequest();
    void Serve();
    void FrameLoop();
    enum FRAME_OUTCOME
    {
        FRAME_OUTCOME__PROCESSED,  // *output is to be sent
        FRAME_OUTCOME__SKIPPED,    // paced, and no output was free in time (or the wait was woken)
        FRAME_OUTCOME__NO_OUTPUT,  // no output came back (or the request was cancelled): the request ends
        FRAME_OUTCOME__FAILED,     // the display stream failed on the frame
    };
    // Arms the pacing timer (created on first use) with a period in milliseconds.
    void ArmPacing(uint32_t period);
    // Waits for the pacing timer's next expiry; false at once when the request is cancelled or the
    // device stops.
    bool WaitForPacing();
    // Ends a wait for the pacing timer (network thread).
    void WakePacing();
    // Processes a frame when a display output is free for it (see m_outputReturned).
    FRAME_OUTCOME ProcessFrame(FRAME_DESC* frame, bool paced, bool single, FRAME_DESC** output);
    // A request that fails ends with its reason in a status notification, since its reply went out
    // when it was queued.
    void ReportRequestEnd(const char* why);
    void LogRequest() const;
    bool m_lockInitialised = false;
};
