// The body of the parser fuzz target, shared with the test that replays its corpus.
#pragma once

#include <cstddef>
#include <cstdint>

// Parses the bytes as a run of object bodies, writing each value back and making it independent of
// the input. Aborts when the parser stops moving forward or hands out a bad reference list; every
// other fault shows through the sanitizers.
void runParserHarness(const uint8_t* data, size_t size);
