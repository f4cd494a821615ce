// A bounded wait for a condition that another thread or program brings about.
#pragma once

#include <chrono>
#include <thread>

#include "TestSupport.h"

namespace acqtest
{

// Polls `condition` every `poll` until it holds or `base` (stretched by kSlowdown) has passed;
// whether it held.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds base,
                std::chrono::milliseconds poll = std::chrono::milliseconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + Scaled(base);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace acqtest
