// Notify: the one way the node's subsystems reach the client. Status and progress notifications,
// device-parameter updates and data-stream packets go to a sink that the network side installs when
// it starts (Network::Init), so that capture, storage, export, playback, processing and telemetry never
// include the transport. A stopped network stays installed and drops what it is given (its connection
// is closed). The notification hold lets an operation made of inner operations send only its own,
// outermost status notification.
//
// Without a sink (before the network started, in tests and tools that run a subsystem alone) nothing
// goes out and the rest happens as with a closed connection: a status notification that is not held
// still empties the last error, and a stream packet comes back to its producer at once, as one that
// finds no client does.
//
// Threads and locks:
// - Any thread may notify, holding any of the node's recursive locks. The sink runs on the calling
//   thread: Network's status notification refreshes the storage figures (Storage's lock) and reads the
//   last error (the error lock), then takes its send lock; progress and parameter updates take only
//   the send lock, a stream packet only the queue lock, the end of a producer's waits the queue lock
//   and then (released) the connection lock. A packet's completion callback runs later on the sender
//   thread, or at once on the calling thread when there is no sink.
// - The sink pointer and the hold counter are atomics; Notify itself takes no lock.
// - SetNotifySink runs on the main thread. A sink removed while another thread is inside it must stay
//   usable: the installer keeps the object alive until the end of the process.
#pragma once

#include <cstdint>

#include "CtrlProtocol.h"

// What the transport provides. Every function returns at once or after a bounded send; none reports an
// error of its own (a failed send ends the connection, as the transport decides).
class NotifySink
{
public:
    // Notification 301 with the node status as it stands.
    virtual void SendStatus() = 0;
    // Notification 300 with the fraction and both storage summaries as they stand.
    virtual void SendProgress(float fraction) = 0;
    // Notification 302 with a device's changed settings (a parameter-list token stream).
    virtual void SendParameterUpdate(const void* body, uint32_t size) = 0;
    // Takes a copy of the descriptor; calls its callback exactly once, after the packet was sent,
    // failed or found no client (the last two call its `unsent` hook first).
    virtual void SendStream(const NETWORK_STREAM_PACKET_DESC* packet) = 0;
    // The packets of this producer (their context) given so far wait for no client any more: each
    // goes to a client that is there, or comes back at once as one that found none. A producer that
    // stops or cancels calls it, so that its end waits on nobody. A transport whose packets never wait
    // for a client has nothing to do.
    virtual void EndStreamWaits(void* context) { (void)context; }

protected:
    ~NotifySink() = default;
};

// Installs the sink (null removes it).
void SetNotifySink(NotifySink* sink);

// Sends 301 unless a hold is active, then empties the last error (held: nothing happens at all, so the
// error stays for the outer operation's notification).
void NotifyStatus();
void NotifyProgress(float fraction);
void NotifyParameterUpdate(const void* body, uint32_t size);
void NotifyStream(const NETWORK_STREAM_PACKET_DESC* packet);
void NotifyStreamWaitsEnd(void* context);

// Holds status notifications for its scope (holds nest): the inner steps of an operation that ends
// with one status notification of its own send none.
class NotificationHold
{
public:
    NotificationHold();
    ~NotificationHold();
    NotificationHold(const NotificationHold&) = delete;
    NotificationHold& operator=(const NotificationHold&) = delete;
};
