// libFuzzer entry: the first byte picks the decoder, the rest is its input.
#include <cstring>
#include <memory>

#include "CtrlFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::vector<CtrlFuzzTarget>& targets = CtrlFuzzTargets();
    const CtrlFuzzTarget& target = targets[data[0] % targets.size()];
    if (size == 1)
    {
        target.decode(nullptr, 0);
        return 0;
    }
    // An exact copy, so that any read past the input hits the sanitizer's red zone.
    std::unique_ptr<uint8_t[]> input(new uint8_t[size - 1]);
    std::memcpy(input.get(), data + 1, size - 1);
    target.decode(input.get(), size - 1);
    return 0;
}
