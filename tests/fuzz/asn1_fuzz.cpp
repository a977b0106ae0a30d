/*
 * Fuzzer entry point that hands each input to the shared DER harness.
 */
#include "asn1_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    runAsn1Harness(data, size);
    return 0;
}
