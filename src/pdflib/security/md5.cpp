#include "pdflib/security/md5.h"

#include "base/ex.h"
#include "base/text.h"

#include <openssl/evp.h>

namespace {
constexpr const char* kSrc = "md5";
}

Md5::Md5()
    : context_(EVP_MD_CTX_new())
{
    if (!context_ || EVP_DigestInit_ex(context_, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(context_);
        throw Ex(kSrc, __LINE__, "MD5 is not available");
    }
}

Md5::~Md5()
{
    EVP_MD_CTX_free(context_);
}

void Md5::update(const void* data, size_t length)
{
    if (length > 0 && EVP_DigestUpdate(context_, data, length) != 1)
        throw Ex(kSrc, __LINE__, "MD5 update failed");
}

void Md5::final(unsigned char out[16])
{
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, out, &length) != 1 || length != 16)
        throw Ex(kSrc, __LINE__, "MD5 final failed");
}

void md5Digest(const void* data, size_t length, unsigned char out[16])
{
    Md5 md5;
    md5.update(data, length);
    md5.final(out);
}

std::string md5Hex(std::string_view data, bool upperCase)
{
    unsigned char digest[16];
    md5Digest(data.data(), data.size(), digest);
    return toHex(digest, sizeof digest, upperCase);
}
