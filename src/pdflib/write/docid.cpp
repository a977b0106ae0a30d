/*
 * Derives a 16-byte identifier as the MD5 of 16 random bytes followed by a and b, each as four
 * little-endian bytes.
 */
#include "pdflib/write/docid.h"

#include "base/ex.h"
#include "base/seams.h"

#include <openssl/evp.h>

std::string makeDocumentId(uint32_t a, uint32_t b)
{
    unsigned char input[24];
    fillRandom(input, 16);
    for (int i = 0; i < 4; ++i) {
        input[16 + i] = static_cast<unsigned char>(a >> (8 * i));
        input[20 + i] = static_cast<unsigned char>(b >> (8 * i));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A digest failure or a length other than 16 throws, so the result is always 16 raw bytes.
    if (EVP_Digest(input, sizeof input, digest, &length, EVP_md5(), nullptr) != 1 || length != 16)
        throw Ex("pdfwriter", __LINE__, "MD5 failed");
    return std::string(reinterpret_cast<const char*>(digest), 16);
}
