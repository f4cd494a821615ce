// A set of half-open intervals [start, end) of 64-bit offsets, kept sorted and merged.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

class Ranges
{
public:
    // Adds [start, end); an empty or inverted interval adds nothing.
    void Add(int64_t start, int64_t end)
    {
        if (start >= end)
            return;
        auto it = std::lower_bound(m_ranges.begin(), m_ranges.end(), start,
                                   [](const Range& r, int64_t value) { return r.end < value; });
        // Swallow every interval that touches or overlaps the new one.
        auto last = it;
        while (last != m_ranges.end() && last->start <= end)
        {
            start = std::min(start, last->start);
            end = std::max(end, last->end);
            ++last;
        }
        it = m_ranges.erase(it, last);
        m_ranges.insert(it, Range{start, end});
    }

    // Whether any offset of [start, end) lies in the set.
    bool Overlaps(int64_t start, int64_t end) const
    {
        if (start >= end)
            return false;
        auto it = std::upper_bound(m_ranges.begin(), m_ranges.end(), start,
                                   [](int64_t value, const Range& r) { return value < r.end; });
        return it != m_ranges.end() && it->start < end;
    }

    void Clear() { m_ranges.clear(); }
    bool Empty() const { return m_ranges.empty(); }
    size_t Size() const { return m_ranges.size(); }

private:
    struct Range
    {
        int64_t start;
        int64_t end;
    };
    std::vector<Range> m_ranges;
};
