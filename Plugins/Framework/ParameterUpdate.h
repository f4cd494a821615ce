// ParameterUpdate: taking a refreshed copy of a parameter record (from the camera SDK's change
// notification) into the camera's record, and telling whether the node must hear of it. A value that
// a trigger drives from outside stays as it is: the frame rate while a grabber trigger (bit 0 or 1)
// is in effect, the exposure while the pulse width (bit 2) sets it.
//
// Threads: the thread that runs the SDK's change notification; `flags` bits change with atomic
// operations because the node changes other bits of the same word from its own threads.
#pragma once

#include <cstdint>

#include "DeviceParameter.h"

class ParameterUpdate
{
public:
    // Remembers the record as it is before the update.
    ParameterUpdate(DEVICE_PARAMETER_DESC& record, unsigned triggerModes)
        : m_record(record), m_before(record),
          m_keepValue(
              (record.semantic == SEMANTIC_FRAME_RATE && (triggerModes & (TRIGGER_GRABBER_1 | TRIGGER_GRABBER_2))) ||
              (record.semantic == SEMANTIC_EXPOSURE && (triggerModes & TRIGGER_PULSE_WIDTH)))
    {}

    // Takes the value (unless a trigger drives it), the range and the increment when `withValues`,
    // and the read-only and not-available flags of `update` in any case.
    void Apply(const DEVICE_PARAMETER_DESC& update, bool withValues)
    {
        m_withValues = withValues;
        if (withValues)
        {
            if (!m_keepValue)
                m_record.value.Store(update.value.Load());
            m_record.min.Store(update.min.Load());
            m_record.max.Store(update.max.Load());
            m_record.increment.Store(update.increment.Load());
        }
        m_record.flags &= ~unsigned(DPF_READ_ONLY | DPF_NOT_AVAILABLE);
        m_record.flags |= update.flags.load() & (DPF_READ_ONLY | DPF_NOT_AVAILABLE);
    }

    // The taken value differs from the one before, or the range, increment or flags now differ
    // (compared bit for bit).
    bool Changed() const { return m_before.Changed(m_record, m_withValues && !m_keepValue); }

private:
    DEVICE_PARAMETER_DESC& m_record;
    const DeviceParameterSnapshot m_before;
    const bool m_keepValue;
    bool m_withValues = false;
};
