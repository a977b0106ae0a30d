/*
 * Writes DER tag-and-length headers into a MemBuffer. One is a fixed six-byte long form for
 * lengths patched later; the other is a two-byte short form that rejects lengths over 127.
 */
#include "pdflib/sign/derlength.h"

#include "base/ex.h"
#include "base/membuffer.h"

namespace {
constexpr const char* kStem = "signature";
}

void encodeDerLength(MemBuffer& dest, uint8_t tag, uint32_t length)
{
    // The cast keeps only the low byte of each shift, so 300 gives 84 00 00 01 2C after the tag.
    const unsigned char bytes[6] = {tag,
                                    0x84,
                                    static_cast<unsigned char>(length >> 24),
                                    static_cast<unsigned char>(length >> 16),
                                    static_cast<unsigned char>(length >> 8),
                                    static_cast<unsigned char>(length)};
    dest.writeBytes(bytes, sizeof bytes);
}

void ASN1encode1(MemBuffer& dest, uint8_t tag, size_t length)
{
    if (length >= 128)
        throw Ex(kStem, 20, "ASN1encode1 invalid len");
    const unsigned char bytes[2] = {tag, static_cast<unsigned char>(length)};
    dest.writeBytes(bytes, sizeof bytes);
}
