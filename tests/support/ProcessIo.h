// The kernel's I/O counts of this process or one of its threads (/proc/.../io), for tests and
// benchmarks that check how a writer writes.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace acqtest
{

// Write calls counted in an io file ("syscw"): "/proc/self/io" for the process,
// "/proc/self/task/<tid>/io" for one thread; 0 when it cannot be read.
inline uint64_t WriteCallsOf(const std::string& ioFile)
{
    std::ifstream io(ioFile);
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "syscw:")
            return value;
    return 0;
}

}  // namespace acqtest
