/*
 * Hands each libFuzzer input to the reader harness, always returning zero.
 */
#include "reader_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    runReaderHarness(data, size);
    return 0;
}
