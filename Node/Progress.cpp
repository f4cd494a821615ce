#include "Node/Progress.h"

#include <cmath>

#include "Node/Notify.h"

std::atomic<uint32_t> g_uiProgressStep{0};
std::atomic<uint32_t> g_uiProgressSteps{0};

void ProgressInit(uint32_t steps)
{
    g_uiProgressSteps.store(steps, std::memory_order_seq_cst);
    g_uiProgressStep.store(0, std::memory_order_seq_cst);
}

void ProgressStep(uint32_t n)
{
    const uint32_t done = g_uiProgressStep.fetch_add(n, std::memory_order_seq_cst) + n;
    const uint32_t steps = g_uiProgressSteps.load(std::memory_order_seq_cst);
    const float fraction = steps ? static_cast<float>(done) / static_cast<float>(steps) : 1.0f;
    NotifyProgress(fraction < 1.0f ? fraction : 1.0f);
}

void ProgressSet(float fraction)
{
    const uint32_t steps = g_uiProgressSteps.load(std::memory_order_seq_cst);
    const double target = std::ceil(static_cast<double>(steps) * static_cast<double>(fraction));
    const uint32_t done = target <= 0.0 ? 0 : target >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(target);
    g_uiProgressStep.store(done, std::memory_order_seq_cst);
    NotifyProgress(fraction);
}
