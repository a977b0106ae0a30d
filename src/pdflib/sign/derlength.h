// DER tag-and-length writers for the structures the signing code builds by hand (CMS SignedData, OCSP
// requests). Both append to `dest`; a failed buffer stays failed, as every MemBuffer write does.
#pragma once

#include <cstddef>
#include <cstdint>

class MemBuffer;

// The tag, then the long form 0x84 with the length in four big-endian bytes: always six bytes, so a
// length can be patched in place once the content is known.
void encodeDerLength(MemBuffer& dest, uint8_t tag, uint32_t length);

// The tag and a one-byte (short form) length. Lengths of 128 or more have no short form and throw
// "ASN1encode1 invalid len".
void ASN1encode1(MemBuffer& dest, uint8_t tag, size_t length);
