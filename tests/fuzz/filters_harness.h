// The bodies of the decoder fuzz targets, shared with the test that replays their corpora
// (tests/fuzz/corpus/<decoder>/).
#pragma once

#include <cstddef>
#include <cstdint>

// Flate then a predictor: the first four bytes give /Predictor, /Columns, /Colors and an index into
// the bit depths 1, 2, 4, 8, 16, 32; the rest is the stream.
void runFlateHarness(const uint8_t* data, size_t size);
// LZW: the first byte's low bit is /EarlyChange; the rest is the stream.
void runLzwHarness(const uint8_t* data, size_t size);
void runAscii85Harness(const uint8_t* data, size_t size);
void runAsciiHexHarness(const uint8_t* data, size_t size);
void runDctHarness(const uint8_t* data, size_t size);
// CCITT fax: byte 0 picks /K (bits 0-1: -1, 0, 1, 4) and sets /EncodedByteAlign, /EndOfLine,
// /EndOfBlock and /BlackIs1 (bits 2 to 5), bit 6 adds 2^20 to /Columns; bytes 1-2 are /Columns and
// 3-4 the image's /Height (big-endian); the rest is the stream.
void runCcittHarness(const uint8_t* data, size_t size);

using FilterHarness = void (*)(const uint8_t*, size_t);
struct FilterHarnessEntry {
    const char* corpus; // folder name under tests/fuzz/corpus
    FilterHarness run;
};
inline constexpr FilterHarnessEntry kFilterHarnesses[] = {
    {"flate", runFlateHarness},       {"lzw", runLzwHarness}, {"ascii85", runAscii85Harness},
    {"asciihex", runAsciiHexHarness}, {"dct", runDctHarness}, {"ccitt", runCcittHarness},
};
