/*
 * Turns a counter of finished steps into fractions and hands them to NotifyProgress. ProgressInit
 * sets the total without sending, ProgressStep and ProgressSet move the counter and send, and
 * ProgressWhileComputing sends from within a step without moving it. Each holds one lock from the
 * counter change through the send, so NotifyProgress must not call back into these functions: the
 * mutex is not recursive.
 */
#include "Node/Progress.h"

#include <chrono>
#include <cmath>
#include <mutex>

#include "Node/Notify.h"

std::atomic<uint32_t> g_uiProgressStep{0};
std::atomic<uint32_t> g_uiProgressSteps{0};

namespace
{

constexpr int64_t kWhileComputingEveryMs = 1000;

std::mutex g_ProgressLock;          // the counters' changes and the fractions they send, in one order
uint32_t g_uiComputingReports = 0;  // guarded by g_ProgressLock: sent within the current step
// Not reset by ProgressInit or ProgressStep, so the one-second spacing also holds across steps.
int64_t g_llComputingSentMs = 0;    // guarded by g_ProgressLock

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void ProgressInit(uint32_t steps)
{
    const std::lock_guard<std::mutex> lock(g_ProgressLock);
    g_uiComputingReports = 0;
    g_uiProgressSteps.store(steps, std::memory_order_seq_cst);
    g_uiProgressStep.store(0, std::memory_order_seq_cst);
}

void ProgressStep(uint32_t n)
{
    const std::lock_guard<std::mutex> lock(g_ProgressLock);
    g_uiComputingReports = 0;
    // fetch_add returns the count before the addition, hence the second n.
    const uint32_t done = g_uiProgressStep.fetch_add(n, std::memory_order_seq_cst) + n;
    const uint32_t steps = g_uiProgressSteps.load(std::memory_order_seq_cst);
    const float fraction = steps ? static_cast<float>(done) / static_cast<float>(steps) : 1.0f;
    NotifyProgress(fraction < 1.0f ? fraction : 1.0f);
}

void ProgressSet(float fraction)
{
    const std::lock_guard<std::mutex> lock(g_ProgressLock);
    g_uiComputingReports = 0;
    const uint32_t steps = g_uiProgressSteps.load(std::memory_order_seq_cst);
    // With 10 steps, 0.25 gives 2.5 and the counter becomes 3. The next line bounds the value
    // first, since converting an out-of-range double to uint32_t is undefined.
    const double target = std::ceil(static_cast<double>(steps) * static_cast<double>(fraction));
    const uint32_t done = target <= 0.0 ? 0 : target >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(target);
    g_uiProgressStep.store(done, std::memory_order_seq_cst);
    NotifyProgress(fraction);
}

void ProgressWhileComputing()
{
    const std::lock_guard<std::mutex> lock(g_ProgressLock);
    const uint32_t steps = g_uiProgressSteps.load(std::memory_order_seq_cst);
    const uint32_t done = g_uiProgressStep.load(std::memory_order_seq_cst);
    const int64_t now = SteadyMs();
    // Also returns when steps is 0, so the division below has a nonzero divisor.
    if (done >= steps || now - g_llComputingSentMs < kWhileComputingEveryMs)
        return;
    g_llComputingSentMs = now;
    // k / (k + 1) of the step: each report beyond the last, all below the step's end.
    const double k = static_cast<double>(++g_uiComputingReports);
    // With 1 of 4 steps done, the first report is (1 + 1/2) / 4 = 0.375 and the second (1 + 2/3) /
    // 4 = 0.417, approaching 0.5.
    NotifyProgress(static_cast<float>((static_cast<double>(done) + k / (k + 1.0)) / static_cast<double>(steps)));
}
