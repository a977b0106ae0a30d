// Opens a whole PDF file from bytes and loads every object, saves it whole and as an incremental
// update, and opens both again: the reader's fuzz harness, also run over the committed corpus by the
// ordinary tests.
#pragma once

#include <cstddef>
#include <cstdint>

void runReaderHarness(const uint8_t* data, size_t size);
