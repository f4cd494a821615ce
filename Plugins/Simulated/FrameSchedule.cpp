#include "FrameSchedule.h"

void FrameSchedule::Start(uint64_t nowNs, uint64_t periodNs)
{
    m_dueBeforeStart = Due(nowNs);
    m_startNs = nowNs;
    m_periodNs = periodNs ? periodNs : 1;
    m_running = true;
}

void FrameSchedule::Stop(uint64_t nowNs)
{
    m_dueBeforeStart = Due(nowNs);
    m_running = false;
}

uint64_t FrameSchedule::Due(uint64_t nowNs) const
{
    // A time before the start (a caller that read the clock before the restart) adds nothing.
    if (!m_running || nowNs <= m_startNs)
        return m_dueBeforeStart;
    return m_dueBeforeStart + (nowNs - m_startNs) / m_periodNs;
}
