// Network: the node's whole network side (one global instance, g_Network). It finds the cluster
// manager by UDP broadcast or at a configured address, keeps the TCP control connection to it,
// reads the requests and hands them to the dispatcher (CheckRequest, ServeRequest), writes replies
// and notifications for any thread, accepts the client's data-stream connection and feeds it from a
// queue, and listens for recovery datagrams. It runs from Init in the first pass of the service
// loop to DeInit at the end of the process; a configuration push does not restart it. It is the
// node's notification sink (Node/Notify.h): installed at Init, it stays installed after DeInit,
// where it drops what it is given (nothing is sent on the closed connection; stream packets wait in
// the queue for a sender). It owns the addresses it finds and the bound of a parameter exchange
// (below the class): the floors beneath it get them from NodeMain, never from a global of their
// own.
//
// Threads:
// - Main thread: MainLoop, discovery, the dispatcher and every change of the control connection.
// - Listen thread (ListenThreadProc): owns the data-stream listener and the client's connection.
// - Recovery thread (RecoveryThreadProc): owns the recovery socket; may end the process.
// - Stream sender thread (StreamThreadProc): the only writer on the data stream.
// - Heartbeat thread (HeartbeatThreadProc): sends the node's sign of life to the manager whenever
//   nothing else was sent for a while (Protocol/CtrlLiveness.h), as long as the request loop on the
//   main thread advances, or a long request on it makes progress (Node/RequestLoop.h). While the loop
//   has stalled, Send drops what other threads send, so that the node falls silent as a whole.
// - Any thread: Send, the sink's functions (SendStatus, SendProgress, SendParameterUpdate, SendStream)
//   and GetStreamQueueCount.
// Every thread is woken at DeInit: the listen, recovery and heartbeat threads poll an eventfd (beside
// their sockets), the sender waits on its event; closing a socket is never relied on to wake a poll.
//
// Locks (never two of them held together; none is held while the error lock is taken):
// - m_csControlSend keeps the pieces of one reply together and guards m_iControlSendFd, the
//   senders' duplicate of the control descriptor. The main thread reads on m_Control and closes
//   it; senders write only on the duplicate, so a closed or reused descriptor is never written.
// - m_csStreamQueue guards the stream FIFO, its count, the free list of queue nodes and which
//   producer's packet is being sent. EndStreamWaits marks a producer's packets under it, then wakes the
//   sender under m_csStreamConnection (the first released before the second is taken).
// - m_csStreamConnection guards m_iStreamSendFd, the sender's duplicate of the client connection;
//   the listen thread replaces and closes the connection under it (after shutting the old one
//   down, so that a send in progress ends at once). The sender waits on m_cvStreamConnection under
//   it for a client; the listen thread's replacement and DeInit wake it.
// Fields read across threads without a lock are atomics; so are the published addresses (written by
// the network side only) and the parameter-exchange bound (written when the devices are powered on);
// any thread reads them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Common/Buffer.h"
#include "Common/Socket.h"
#include "CtrlProtocol.h"
#include "Node/Notify.h"
#include "sysport/sysport.h"

struct NODE_REQUEST_ROW;

class Network : public NotifySink
{
public:
    Network();
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // Streaming bind address, recovery, listen and stream sender threads. False after a fatal
    // error report (code 128).
    bool Init();
    // Stops and joins the threads, closes every socket, drops the packets still queued (their
    // callbacks are not called: their producers have been stopped before).
    void DeInit();

    // Serves the control connection until QUIT or a stop signal (Common/StopSignal.h) (0), or an
    // accepted configuration push (1). A stop signal is taken between two requests.
    int MainLoop();
    // Opens the control connection when it is closed. True when it is open.
    bool CreateSockets();
    // Discovery (or the configured address), connect, identity 303. True when connected.
    bool ConnectToManager();

    // One reply or notification: the 37-byte header with the latest request id and step, the rest
    // of the last-error text (none for 300, 302 and 303), the body. True when every send made succeeded.
    bool Send(CTRL_COMMAND command, const void* body, uint32_t size);
    // Refreshes the storage figures and sends the status body (201 or 301).
    void SendStatusInternal(CTRL_COMMAND command);

    // ---- The notification sink (Node/Notify.h), any thread ----
    // 301: the status body as SendStatusInternal builds it (the hold and the emptying of the last error
    // are NotifyStatus's).
    void SendStatus() override;
    // 300 with the fraction and both storage summaries as they stand.
    void SendProgress(float fraction) override;
    // 302 with the body as given.
    void SendParameterUpdate(const void* body, uint32_t size) override;
    // Queues a copy of the descriptor for the stream sender and returns at once. The callback is
    // called exactly once after the packet was sent, failed or found no client (then `unsent` first).
    // A packet with an `unsent` hook (one its producer must not lose silently: a played frame, the end
    // of a request) that finds no client waits up to StreamClientWaitMs for one to be accepted (a client
    // connects just before it asks for frames); once such a wait has run out, packets are dropped at
    // once until the next client is accepted. Packets without the hook (live preview, telemetry) never wait.
    void SendStream(const NETWORK_STREAM_PACKET_DESC* packet) override;
    // Ends the wait of the producer's packets queued or being sent (context compared, never used): a
    // stopped or cancelled playback waits on nobody. It does not spend the wait of the packets of
    // others, which still wait for a client that comes late.
    void EndStreamWaits(void* context) override;

    // Name of the adapter holding the address (network byte order), or "". Main thread.
    void GetAdapterName(uint32_t address, char* out, uint32_t size) const;

    // ---- Dispatcher (NetworkDispatcher.cpp, RequestTable.h, Requests/), main thread ----
    // The one check of a request's code and body size (the protocol's bounds, the parameter
    // exchanges' run-time bound filled in). Its row, or null after reporting the refusal as the last
    // error (the caller answers it with a 200).
    const NODE_REQUEST_ROW* CheckRequest(const CTRL_REQUEST__PACKET_HEADER& header);
    // Serves a checked request with `body` of header.size bytes: gate, log line, handler. True: the
    // caller answers 200 now. False: a data reply was sent here or the operation that was started
    // answers with a status notification.
    bool ServeRequest(const NODE_REQUEST_ROW& row, const CTRL_REQUEST__PACKET_HEADER& header, void* body);

    // Thread bodies, entered through Network_ListenThreadProc, Network_RecoveryThreadProc and
    // Network_StreamThreadProc.
    void ListenThreadProc();
    void RecoveryThreadProc();
    void StreamThreadProc();
    void HeartbeatThreadProc();

    static constexpr uint32_t StreamClientWaitMs = 3000;

    // Number of stream packets waiting for the sender.
    uint32_t GetStreamQueueCount();

private:
    struct StreamNode
    {
        NETWORK_STREAM_PACKET_DESC packet;
        StreamNode* next;
        bool waitEnded;  // its producer ended its waits (EndStreamWaits)
    };

    // Control connection (main thread).
    void CloseControl();
    bool WaitForControl();
    // Reads and checks one request, its body into m_Body. Its row, or null when there is none to serve
    // (nothing arrived, the connection was lost, or the request was refused and answered here).
    const NODE_REQUEST_ROW* ReadRequest(CTRL_REQUEST__PACKET_HEADER* header);
    void LogRequest(const NODE_REQUEST_ROW& row, const CTRL_REQUEST__PACKET_HEADER& header, const void* body);
    bool DiscoverManager(uint32_t configuredAddress, uint32_t mask);
    bool AwaitDiscoveryEcho(uint32_t configuredAddress, uint32_t mask, uint32_t* manager);

    // Data stream.
    bool SendStreamPacket(const NETWORK_STREAM_PACKET_DESC& packet);
    // With the connection lock held: true when a live client connection is there, after waiting for
    // one as SendStream says when `wait`. Drops a connection its client has closed.
    bool AwaitStreamClient(std::unique_lock<std::mutex>& lock, bool wait);
    void ReplaceStreamConnection(const Socket& connection);
    void CloseStreamConnection();
    // The oldest queued packet into *packet (its node recycled), made the one being sent; false when
    // the queue is empty.
    bool TakeStreamPacket(NETWORK_STREAM_PACKET_DESC* packet);

    // Recovery.
    void HandleRecoveryDatagram();

    // Opens the node's own port, portBase + NodeID, on the streaming address (the data-stream listener
    // and the recovery socket). False for a NodeID out of range or when the socket cannot be made.
    bool OpenNodePort(Socket* socket, uint32_t portBase, int protocol, SOCKET_MODE mode);

    // Waits up to ms for DeInit's wake-up. True when woken.
    bool WaitForWake(uint32_t ms) const;
    bool ThreadsStopping() const { return m_bThreadsStop.load(); }
    void JoinThread(OS_HANDLE* thread, const char* name);

    Socket m_Control;           // TCP to the manager (main thread)
    Socket m_StreamConnection;  // the client's data stream (listen thread)
    Socket m_StreamListener;    // TCP 5600 + NodeID (listen thread)
    Socket m_Discovery;         // UDP broadcast while the manager is looked for (main thread)
    Socket m_Recovery;          // UDP 5700 + NodeID (recovery thread)

    std::atomic<uint32_t> m_uiNodeID{0};           // copy of the configuration's NodeID
    std::vector<NETWORK_ADAPTER_DESC> m_Adapters;  // main thread

    std::atomic<uint64_t> m_ullRequestIdAndStep{0};  // bytes 8..15 of the latest request header

    OS_HANDLE m_hListenThread = nullptr;
    OS_HANDLE m_hRecoveryThread = nullptr;
    OS_HANDLE m_hStreamThread = nullptr;
    OS_HANDLE m_hHeartbeatThread = nullptr;
    std::atomic<bool> m_bThreadsStop{false};  // listen, recovery and heartbeat threads
    std::atomic<bool> m_bStreamStop{false};
    int m_iWakeFd = -1;                  // eventfd, readable once DeInit began
    OS_HANDLE m_hStreamEvent = nullptr;  // auto-reset: packets queued or stop

    std::mutex m_csControlSend;
    int m_iControlSendFd = -1;                      // guarded by m_csControlSend
    std::atomic<int64_t> m_llLastControlSendMs{0};  // steady clock of the last packet sent to the manager
    // Set by the heartbeat thread while the request loop has stalled: the other threads then send the
    // manager nothing (a recording's statuses would keep a node whose loop hangs heard).
    std::atomic<bool> m_bLoopStalled{false};
    // Something was dropped meanwhile: the heartbeat thread sends the node's status once the loop
    // advances again, so that the manager learns a state it missed (an upload's end).
    std::atomic<bool> m_bDroppedWhileStalled{false};

    std::mutex m_csStreamQueue;
    StreamNode* m_pStreamHead = nullptr;  // guarded by m_csStreamQueue
    StreamNode* m_pStreamTail = nullptr;
    StreamNode* m_pStreamFree = nullptr;
    uint32_t m_uiStreamCount = 0;
    void* m_pStreamSendingContext = nullptr;  // guarded by m_csStreamQueue: producer of the packet being sent
    // Set under m_csStreamQueue, read by the sender's wait: the packet being sent waits for no client.
    std::atomic<bool> m_bStreamSendingWaitEnded{false};

    std::mutex m_csStreamConnection;
    std::condition_variable m_cvStreamConnection;  // a connection taken, or the sender stopping
    int m_iStreamSendFd = -1;                      // guarded by m_csStreamConnection
    bool m_bStreamWaitSpent = false;               // guarded by m_csStreamConnection: no client came within the wait

    Buffer m_Body;                       // request bodies (main thread)
    uint32_t m_uiLastLoggedCommand = 0;  // code of the request last logged by the dispatcher (main thread)
};

extern Network g_Network;

// Addresses in network byte order, published by the network side (0 = not known).
extern std::atomic<uint32_t> g_uiCtrlIP;          // this machine's end of the control connection
extern std::atomic<uint32_t> g_uiStreamingIP;     // bind address of the data stream; 0 = every address
extern std::atomic<uint32_t> g_uiManagerIP;       // the cluster manager
extern std::atomic<uint32_t> g_uiStreamClientIP;  // the data-stream client; 0 = no client
// Upper body bound of DEVICE_PARAMETERS_SET and _GET in bytes (0 until the devices are powered on).
extern std::atomic<uint32_t> g_uiMaxParameterExchange;

// True when the data-stream client's address equals the streaming bind address.
bool IsLocalConnection();
// The parameter-exchange bound for n parameters: 28 x n bytes, at most 2^32 - 1.
void SetMaxParameterExchangeSize(uint32_t n);
