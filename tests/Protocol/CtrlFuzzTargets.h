// Every decoder of the control protocol as a fuzz target with valid sample inputs; shared by the
// bounded random-input test and the optional libFuzzer program.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Protocol/CtrlCodec.h"

struct CtrlFuzzTarget
{
    std::string name;
    std::function<CTRL_DECODE_RESULT(const uint8_t* data, size_t size)> decode;
    std::vector<std::vector<uint8_t>> samples;  // valid encodings, each decoded OK
    bool strictLength;                          // no strict prefix of a sample is valid
};

const std::vector<CtrlFuzzTarget>& CtrlFuzzTargets();
