// FakeNode: a scripted stand-in for a recording node on the control connection. It connects to a
// manager like a node (TCP, then the 303 identity with its NodeID), reads requests as a node does
// (size bounds, refused requests answered with 200 and code 2, their bodies drained), and answers
// from its script (FakeNodeScript.h), so that the manager's rollback, time-outs and mergers can be
// driven without real nodes.
//
// Threads: Run() serves the connection on the caller's thread. Stop() and the accessors may be
// called from any thread; m_lock guards the request log (headers and bodies) and the state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Common/Socket.h"
#include "tools/FakeNode/FakeNodeScript.h"

class FakeNode
{
public:
    explicit FakeNode(const FakeNodeScript& script);

    // Why Run returned.
    enum RunResult : int
    {
        RUN__QUIT = 0,       // QUIT answered
        RUN__STOPPED = 1,    // Stop() or the time limit
        RUN__CLOSED = 2,     // a close action, or the manager closed the connection
        RUN__NO_MANAGER = 3  // could not connect within the time limit
    };
    // Connects to host:port (retrying every 200 ms) and serves until QUIT, a close action, a lost
    // connection, Stop() or timeLimitMs (0: no limit).
    RunResult Run(const std::string& host, uint16_t port, uint32_t timeLimitMs = 0);
    void Stop() { m_stop = true; }

    // The request headers read so far, in order (refused ones included).
    std::vector<CTRL_REQUEST__PACKET_HEADER> Requests() const;
    // Their bodies, in the same order (empty for refused requests, whose bodies are not kept).
    std::vector<std::vector<uint8_t>> RequestBodies() const;
    uint32_t State() const;

private:
    bool Serve(CTRL_REQUEST__PACKET_HEADER header, const std::vector<uint8_t>& body, bool* quit);
    // The recording's progress when one is due; the milliseconds until the next (at most `most`).
    bool SendRecordingProgress(uint32_t most, uint32_t* waitMs);
    bool SendProgress(float progress);
    bool Act(const FakeNodeAction& action, const CTRL_REQUEST__PACKET_HEADER& header, const std::vector<uint8_t>& body);
    bool Reply(uint32_t command, uint32_t errorCode, const std::string& text, const std::vector<uint8_t>& body,
               uint32_t requestId, uint32_t step);
    std::vector<uint8_t> DefaultBody(uint32_t command, const std::vector<uint8_t>& request) const;
    std::vector<uint8_t> StatusBody() const;
    std::vector<uint8_t> ConfigBody() const;
    std::vector<uint8_t> LogBody() const;

    FakeNodeScript m_script;
    std::vector<uint32_t> m_ruleUses;
    Socket m_socket;
    std::atomic<bool> m_stop{false};
    uint32_t m_requestId = 0;  // of the latest request read: every packet carries it
    uint32_t m_step = 0;
    uint8_t m_powered = 0;
    uint8_t m_clockActive = 0;
    bool m_hung = false;  // a hang action came: nothing is sent any more
    std::chrono::steady_clock::time_point m_lastSent{};
    std::chrono::steady_clock::time_point m_recordingSince{};  // while RECORDING with recording-progress
    std::chrono::steady_clock::time_point m_nextProgress{};

    mutable std::mutex m_lock;
    std::vector<CTRL_REQUEST__PACKET_HEADER> m_requests;
    std::vector<std::vector<uint8_t>> m_requestBodies;
    uint32_t m_state;
};
