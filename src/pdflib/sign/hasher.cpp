/*
 * Computes a SHA-1 digest through an OpenSSL digest context and signs it with RSA PKCS #1 v1.5
 * using the Key's OpenSSL key. Data goes in through hashData, and finish computes the digest once
 * into digest_, where both getHashValue and signHash read it. getHashValue frees the context, so
 * every later call throws. signHash keeps the context but sets finished_, which blocks more
 * hashData.
 */
#include "pdflib/sign/hasher.h"

#include "base/ex.h"
#include "base/winerror.h"
#include "pdflib/sign/key.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <vector>

namespace {
constexpr const char* kStem = "hasher";
} // namespace

Hasher::Hasher(const Key* key) : key_(key)
{
    context_ = EVP_MD_CTX_new();
    if (!context_)
        throw Ex::fromSystemError(kStem, 34, "CryptAcquireContext failed for hasher", winerr::NotEnoughMemory);
    if (EVP_DigestInit_ex(context_, EVP_sha1(), nullptr) != 1) {
        // A constructor that throws runs no destructor, so the context must be freed here or it
        // would leak.
        EVP_MD_CTX_free(context_);
        throw Ex::fromSystemError(kStem, 47, "CryptCreateHash.", winerr::NotSupported);
    }
}

Hasher::~Hasher() { EVP_MD_CTX_free(context_); }

void Hasher::hashData(const void* data, size_t length)
{
    // Once finish has run the digest is fixed, so more data is refused with a throw rather than
    // dropped.
    if (!context_ || finished_ || EVP_DigestUpdate(context_, data, length) != 1)
        throw Ex::fromSystemError(kStem, 71, "CryptHashData 1.", winerr::InvalidHandle);
}

void Hasher::finish()
{
    // Both getHashValue and signHash reach finish; the flag keeps a second call from finalising
    // the context twice and overwriting digest_.
    if (finished_)
        return;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (EVP_DigestFinal_ex(context_, digest, &size) != 1 || !digest_.writeBytes(digest, static_cast<int>(size)))
        throw Ex::fromSystemError(kStem, 92, "CryptGetHashParam ", winerr::InvalidParameter);
    finished_ = true;
}

void Hasher::getHashValue(MemBuffer& out)
{
    if (!context_)
        throw Ex::fromSystemError(kStem, 92, "CryptGetHashParam ", winerr::InvalidHandle);
    finish();
    out.reset();
    if (!out.writeBytes(digest_.data(), digest_.size()))
        throw Ex::fromSystemError(kStem, 92, "CryptGetHashParam ", winerr::NotEnoughMemory);
    EVP_MD_CTX_free(context_);
    context_ = nullptr;
}

void Hasher::signHash(uint32_t keySpec, MemBuffer& out)
{
    (void)keySpec; // each of our key objects holds one key, so the kind asked for selects nothing
    if (!context_ || !key_ || !key_->held())
        throw Ex::fromSystemError(kStem, 113, "CryptSignHash to get length", winerr::InvalidHandle);
    finish();
    EVP_PKEY_CTX* sign = EVP_PKEY_CTX_new(key_->pkey(), nullptr); // loads a container key now
    size_t length = 0;
    // The first EVP_PKEY_sign, with no output buffer, only reports the signature size. Capping it
    // below 65536 keeps it within the two length bytes the header below can hold.
    const bool ready = sign && EVP_PKEY_sign_init(sign) == 1 &&
                       EVP_PKEY_CTX_set_rsa_padding(sign, RSA_PKCS1_PADDING) == 1 &&
                       EVP_PKEY_CTX_set_signature_md(sign, EVP_sha1()) == 1 &&
                       EVP_PKEY_sign(sign, nullptr, &length, digest_.data(), digest_.size()) == 1 && length > 0 &&
                       length < 65536;
    if (!ready) {
        EVP_PKEY_CTX_free(sign);
        throw Ex::fromSystemError(kStem, 113, "CryptSignHash to get length", winerr::InvalidParameter);
    }
    std::vector<unsigned char> signature(length);
    const bool signedOk = EVP_PKEY_sign(sign, signature.data(), &length, digest_.data(), digest_.size()) == 1;
    EVP_PKEY_CTX_free(sign);
    if (!signedOk)
        throw Ex::fromSystemError(kStem, 127, "CryptSignHash 2", winerr::InvalidParameter);
    // OpenSSL gives the signature big-endian already: the byte order DER wants.
    unsigned char header[4] = {0x04};
    int headerSize;
    // DER long-form length: 0x81 and one byte, or 0x82 and two big-endian bytes. A 256-byte
    // signature gives the header 04 82 01 00 and 260 bytes in out; a 128-byte one gives 04 81 80
    // and 131 bytes.
    if (length < 256) {
        header[1] = 0x81;
        header[2] = static_cast<unsigned char>(length);
        headerSize = 3;
    } else {
        header[1] = 0x82;
        header[2] = static_cast<unsigned char>(length >> 8);
        header[3] = static_cast<unsigned char>(length);
        headerSize = 4;
    }
    out.reset();
    if (!out.writeBytes(header, headerSize) || !out.writeBytes(signature.data(), static_cast<int>(length)))
        throw Ex::fromSystemError(kStem, 139, "malloc reversedSig", winerr::NotEnoughMemory);
}
