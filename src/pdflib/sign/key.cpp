#include "pdflib/sign/key.h"

#include "base/ex.h"
#include "base/winerror.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {
constexpr const char* kStem = "key";

// PRIVATEKEYBLOB: BLOBHEADER (type 7, version 2, reserved 0, algorithm), then "RSA2" and the key.
constexpr unsigned char kPrivateKeyBlob = 7;
constexpr uint32_t kCalgRsaSign = 0x2400;
constexpr uint32_t kCalgRsaKeyx = 0xA400;
constexpr size_t kBlobHeaderSize = 8;

uint32_t algorithmOf(const unsigned char* blob) noexcept
{
    return blob[4] | blob[5] << 8 | blob[6] << 16 | static_cast<uint32_t>(blob[7]) << 24;
}

int hexDigit(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

void Key::release() noexcept
{
    EVP_PKEY_free(key_);
    key_ = nullptr;
}

void Key::adopt(evp_pkey_st* key, uint32_t keySpec)
{
    if (key_)
        throw Ex(kStem, 160, "Crypt provider already acquired - provideKeys()");
    key_ = key;
    keySpec_ = keySpec;
}

std::vector<unsigned char> Key::exportKeys() const
{
    if (!key_)
        throw Ex(kStem, 120, "exportKeys - hkey is null");
    BIO* out = BIO_new(BIO_s_mem());
    if (!out)
        throw Ex::fromSystemError(kStem, 139, "malloc export key blob", winerr::NotEnoughMemory);
    std::vector<unsigned char> blob;
    if (i2b_PrivateKey_bio(out, key_) > 0) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(out, &data);
        if (size > 0)
            blob.assign(data, data + size);
    }
    BIO_free(out);
    if (blob.size() < kBlobHeaderSize)
        throw Ex::fromSystemError(kStem, 149, "CryptExportKey", winerr::InvalidParameter);
    // The algorithm carries the key spec, so that an import gives the key back as it was.
    const uint32_t algorithm = keySpec_ == kAtKeyExchange ? kCalgRsaKeyx : kCalgRsaSign;
    for (int i = 0; i < 4; ++i)
        blob[4 + i] = static_cast<unsigned char>(algorithm >> (8 * i));
    return blob;
}

void Key::provideKeys(const unsigned char* blob, size_t length)
{
    if (key_)
        throw Ex(kStem, 160, "Crypt provider already acquired - provideKeys()");
    if (!blob || length < kBlobHeaderSize || blob[0] != kPrivateKeyBlob ||
        (algorithmOf(blob) != kCalgRsaSign && algorithmOf(blob) != kCalgRsaKeyx) || length > 1 << 20)
        throw Ex::fromSystemError(kStem, 186, "CryptImportKey", winerr::InvalidParameter);
    const unsigned char* in = blob;
    EVP_PKEY* key = b2i_PrivateKey(&in, static_cast<long>(length));
    if (!key)
        throw Ex::fromSystemError(kStem, 186, "CryptImportKey", winerr::InvalidParameter);
    key_ = key;
    keySpec_ = algorithmOf(blob) == kCalgRsaKeyx ? kAtKeyExchange : kAtSignature;
}

bool Key::decodeHexBlob(std::string_view hexText, std::vector<unsigned char>& blob)
{
    if (hexText.size() % 2 != 0)
        return false;
    std::vector<unsigned char> bytes(hexText.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = hexDigit(hexText[2 * i]), low = hexDigit(hexText[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    blob.swap(bytes);
    return true;
}
