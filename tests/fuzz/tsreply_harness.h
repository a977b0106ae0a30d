// What time-stamp and OCSP servers send back, as the signing code takes it: the bytes as a
// TimeStampResp whose token is spliced into a finished SignedData, and as an OCSP responder's answer.
// The fuzz target and the test that replays its corpus (tests/fuzz/corpus/tsreply/) share it.
#pragma once

#include <cstddef>
#include <cstdint>

void runTsReplyHarness(const uint8_t* data, size_t size);
