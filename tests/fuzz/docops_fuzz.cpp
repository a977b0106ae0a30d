/*
 * Fuzzer entry point that runs each input through the document-operations harness.
 */
#include "docops_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    runDocOpsHarness(data, size);
    return 0;
}
