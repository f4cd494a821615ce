// Plain scalar forms of the converters in bitpack.h, one sample at a time through a bit
// accumulator. They define the expected output for the tests and the baseline for the benchmark;
// the capture path uses the vector converters.
#pragma once

void BitPackReference_16to10(void* buffer, unsigned bytes);
void BitPackReference_16to12(void* buffer, unsigned bytes);
void BitPackReference_GEV10to10(void* buffer, unsigned bytes);
void BitPackReference_GEV12to12(void* buffer, unsigned bytes);
