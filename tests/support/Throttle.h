// A process slowed down as a loaded machine would slow it: stopped and continued from a thread.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/types.h>
#include <thread>

namespace acqtest {

// Runs the process `duty` of every `period`, until the object ends (then it runs on).
class Throttle
{
public:
    Throttle(pid_t pid, std::chrono::milliseconds duty, std::chrono::milliseconds period = std::chrono::milliseconds(100))
        : m_thread([this, pid, duty, period] {
              while (!m_end.load()) {
                  kill(pid, SIGCONT);
                  std::this_thread::sleep_for(duty);
                  kill(pid, SIGSTOP);
                  std::this_thread::sleep_for(period - duty);
              }
              kill(pid, SIGCONT);
          })
    {
    }
    ~Throttle()
    {
        m_end = true;
        m_thread.join();
    }
    Throttle(const Throttle&) = delete;
    Throttle& operator=(const Throttle&) = delete;

private:
    std::atomic<bool> m_end{false};
    std::thread m_thread;
};

}  // namespace acqtest
