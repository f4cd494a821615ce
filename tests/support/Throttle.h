// A process slowed down as a loaded machine would slow it: stopped and continued from a thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

#include "TestSupport.h"

namespace acqtest
{

// Whether the process (its main thread) is stopped by a signal: kill returns before a stop signal has
// taken effect.
inline bool IsStopped(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'T';
}

// Runs the process `duty` of every `period`, until the object ends (then it runs on) or Hold() (then
// it stays stopped until it is sent SIGCONT). Either takes effect at once, not at the period's end.
class Throttle
{
public:
    Throttle(pid_t pid, std::chrono::milliseconds duty,
             std::chrono::milliseconds period = std::chrono::milliseconds(100))
        : m_thread([this, pid, duty, period] {
              std::unique_lock<std::mutex> lock(m_mutex);
              const auto ended = [this] { return m_end; };
              while (!m_end)
              {
                  kill(pid, SIGCONT);
                  m_wake.wait_for(lock, duty, ended);
                  kill(pid, SIGSTOP);
                  m_wake.wait_for(lock, period - duty, ended);
              }
              kill(pid, m_hold ? SIGSTOP : SIGCONT);
          })
    {}
    ~Throttle() { End(false); }
    Throttle(const Throttle&) = delete;
    Throttle& operator=(const Throttle&) = delete;

    // Ends the slowing with the process stopped.
    void Hold() { End(true); }

private:
    void End(bool hold)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_end)
                return;
            m_end = true;
            m_hold = hold;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_end = false;   // guarded by m_mutex
    bool m_hold = false;  // guarded by m_mutex
    std::thread m_thread;
};

}  // namespace acqtest
