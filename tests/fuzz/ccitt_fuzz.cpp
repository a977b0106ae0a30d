/*
 * Fuzzer entry point that feeds each input to the CCITT fax decoder harness.
 */
#include "filters_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    runCcittHarness(data, size);
    return 0;
}
