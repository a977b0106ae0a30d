// The body of the DER reader's fuzz target, shared with the test that replays its corpus
// (tests/fuzz/corpus/asn1/): network responses and certificate extensions reach AsnNode as they come.
#pragma once

#include <cstddef>
#include <cstdint>

void runAsn1Harness(const uint8_t* data, size_t size);
