/*
 * Fuzzer entry point that passes each input to the object parser harness.
 */
#include "parser_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    runParserHarness(data, size);
    return 0;
}
