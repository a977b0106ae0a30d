/*
 * Fuzzer entry point that passes each input to the font reading and subsetting harness.
 */
#include "font_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    runFontHarness(data, size);
    return 0;
}
