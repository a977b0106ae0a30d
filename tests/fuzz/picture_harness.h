// Loads bytes as a picture file and, when they load, encodes the bitmap as an image XObject and draws
// it: the picture loader's fuzz harness, also run over the committed corpus by the ordinary tests.
#pragma once

#include <cstddef>
#include <cstdint>

void runPictureHarness(const uint8_t* data, size_t size);
