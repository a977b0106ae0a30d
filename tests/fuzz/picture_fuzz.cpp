/*
 * Hands each libFuzzer input to the picture harness, always returning zero.
 */
#include "picture_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    runPictureHarness(data, size);
    return 0;
}
