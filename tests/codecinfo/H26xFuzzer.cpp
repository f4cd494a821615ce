// libFuzzer entry point (built only with clang): the same steps as the bounded random test.
#include "H26xExercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    codectest::ExerciseParser(size ? data : nullptr, static_cast<int64_t>(size));
    return 0;
}
