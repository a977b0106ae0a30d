// Runs the document operations of the facade on two files taken from one input: append both ways,
// stationery, n-up, attachments, page deletion and addition, then a save that must open again with
// the pages it was saved with. The fuzz target's harness, also run over the committed corpus.
//
// Input: one byte choosing the operations, one byte of parameters, then the first file; the second
// file follows the line "%%next-file%%" (without it, both files are the first).
#pragma once

#include <cstddef>
#include <cstdint>

void runDocOpsHarness(const uint8_t* data, size_t size);
