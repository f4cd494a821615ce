// Figures of the benchmark programs: the median of alternated pairs' samples and the machine's load,
// printed beside every figure. Header only; no state.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

namespace bench
{

inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0.0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The 1-minute load average (0 when /proc/loadavg cannot be read).
inline double Load()
{
    double load = 0;
    if (std::FILE* file = std::fopen("/proc/loadavg", "r"))
    {
        if (std::fscanf(file, "%lf", &load) != 1)
            load = 0;
        std::fclose(file);
    }
    return load;
}

}  // namespace bench
