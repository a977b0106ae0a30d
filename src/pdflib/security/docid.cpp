/*
 * Fills a 24-byte input with random bytes at 0 to 15, then a at 16 to 19 and b at 20 to 23, lowest
 * byte first, and returns its MD5 digest as a 16-byte string.
 */
#include "pdflib/security/docid.h"

#include "base/seams.h"
#include "pdflib/security/md5.h"

std::string makeDocumentId(uint32_t a, uint32_t b)
{
    unsigned char input[24];
    fillRandom(input, 16);
    for (int i = 0; i < 4; ++i) {
        input[16 + i] = static_cast<unsigned char>(a >> (8 * i));
        input[20 + i] = static_cast<unsigned char>(b >> (8 * i));
    }
    unsigned char digest[16];
    md5Digest(input, sizeof input, digest);
    return std::string(reinterpret_cast<const char*>(digest), 16);
}
