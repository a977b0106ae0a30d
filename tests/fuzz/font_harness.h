// Reads font bytes as a TrueType font and writes a subset of it: the font reader's fuzz harness, also
// run over the committed corpus by the ordinary tests.
#pragma once

#include <cstddef>
#include <cstdint>

void runFontHarness(const uint8_t* data, size_t size);
