/*
 * Hands each libFuzzer input to the time-stamp and OCSP reply harness.
 */
#include "tsreply_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    runTsReplyHarness(data, size);
    return 0;
}
