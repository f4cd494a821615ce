// What a sanitizer build of a program prints when it finds a fault: a test that runs the programs
// fails on any of these in their output.
#pragma once

#include <string>

namespace acqtest
{

// The first finding in `output` ("WARNING: ThreadSanitizer" also covers its thread leaks), or nullptr.
inline const char* SanitizerFinding(const std::string& output)
{
    for (const char* finding :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer", "runtime error:"})
        if (output.find(finding) != std::string::npos)
            return finding;
    return nullptr;
}

}  // namespace acqtest
