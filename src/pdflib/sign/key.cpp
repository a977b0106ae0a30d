/*
 * Holds an RSA private key, either imported from a PRIVATEKEYBLOB or named by the certificate's
 * key container and loaded lazily by pkey, so a PIN given through setPin before first use can
 * unlock it. release drops both the loaded key and the container name.
 * aquireCertificatePrivateKey, provideKeys and adopt each refuse when held() is already true.
 * exportKeys writes the blob back with the key kind stamped into its algorithm field, the same
 * field provideKeys reads to set keySpec_.
 */
#include "pdflib/sign/key.h"

#include "base/ex.h"
#include "base/text.h"
#include "base/winerror.h"
#include "pdflib/sign/certificate.h"
#include "platform/certstore/certstore.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {
constexpr const char* kStem = "key";

// PRIVATEKEYBLOB: BLOBHEADER (type 7, version 2, reserved 0, algorithm), then "RSA2" and the key.
constexpr unsigned char kPrivateKeyBlob = 7;
constexpr uint32_t kCalgRsaSign = 0x2400;
constexpr uint32_t kCalgRsaKeyx = 0xA400;
constexpr size_t kBlobHeaderSize = 8;

uint32_t algorithmOf(const unsigned char* blob) noexcept
{
    // Bytes 4 to 7 of the blob header hold the algorithm, little-endian: 00 24 00 00 there reads
    // as 0x2400.
    return blob[4] | blob[5] << 8 | blob[6] << 16 | static_cast<uint32_t>(blob[7]) << 24;
}

} // namespace

void Key::release() noexcept
{
    EVP_PKEY_free(key_);
    key_ = nullptr;
    // The container name is cleared too, because held() stays true while either the key or the
    // name is set.
    container_.clear();
}

void Key::aquireCertificatePrivateKey(const Certificate& certificate)
{
    if (held())
        throw Ex(kStem, 40, "Crypt provider already acquired - aquireCertificatePrivateKey()");
    certstore::KeyProvInfo info;
    if (!certificate.getKeyProvInfo(info) || !certstore::keyContainerExists(info.container))
        throw Ex::fromSystemError(kStem, 60, "CryptAcquireCertificatePrivateKey", 0x8009200B /* NO_KEY_PROPERTY */);
    // Only the container name and key kind are kept; the container is first opened in pkey.
    container_ = info.container;
    keySpec_ = info.keySpec;
}

evp_pkey_st* Key::pkey() const
{
    // key_ is mutable so that this const accessor can cache the loaded key; later calls return it
    // without reading the container again.
    if (!key_ && !container_.empty()) {
        key_ = certstore::readKeyContainer(container_, pin_);
        if (!key_)
            throw Ex::fromSystemError(kStem, 60, "CryptAcquireCertificatePrivateKey", getLastError());
    }
    return key_;
}

void Key::importKeys(std::string_view hexText, const Certificate& certificate)
{
    if (hexText.empty()) {
        aquireCertificatePrivateKey(certificate);
        return;
    }
    std::vector<unsigned char> blob;
    if (!decodeHexBlob(hexText, blob))
        throw Ex(kStem, 200, "Key blob is not hexadecimal text of whole bytes");
    provideKeys(blob.data(), blob.size());
    // A blob of another key would sign with a key no certificate vouches for.
    EVP_PKEY* certificateKey = certificate.context() ? X509_get0_pubkey(certificate.context()) : nullptr;
    // On a mismatch the imported key is released, which leaves the object holding nothing, so a
    // later import is not refused by the held() check.
    if (!certificateKey || EVP_PKEY_eq(certificateKey, key_) != 1) {
        release();
        throw Ex(kStem, 205, "Key does not match certificate");
    }
    // When the certificate has a key record, its kind overrides the kind provideKeys took from the
    // blob's algorithm.
    if (certificate.hasKeyProvInfo())
        keySpec_ = certificate.getKeySpec();
}

void Key::adopt(evp_pkey_st* key, uint32_t keySpec)
{
    if (held())
        throw Ex(kStem, 160, "Crypt provider already acquired - provideKeys()");
    key_ = key;
    keySpec_ = keySpec;
}

std::vector<unsigned char> Key::exportKeys() const
{
    if (!held())
        throw Ex(kStem, 120, "exportKeys - hkey is null");
    // For a container key, pkey reads the container now and throws if it cannot.
    EVP_PKEY* key = pkey();
    BIO* out = BIO_new(BIO_s_mem());
    if (!out)
        throw Ex::fromSystemError(kStem, 139, "malloc export key blob", winerr::NotEnoughMemory);
    std::vector<unsigned char> blob;
    if (i2b_PrivateKey_bio(out, key) > 0) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(out, &data);
        if (size > 0)
            blob.assign(data, data + size);
    }
    BIO_free(out);
    // A result shorter than the header means no usable blob was written, and the algorithm bytes
    // patched below would not exist.
    if (blob.size() < kBlobHeaderSize)
        throw Ex::fromSystemError(kStem, 149, "CryptExportKey", winerr::InvalidParameter);
    // The algorithm carries the key kind (signature or exchange), so that an import gives the key
    // back as it was.
    const uint32_t algorithm = keySpec_ == kAtKeyExchange ? kCalgRsaKeyx : kCalgRsaSign;
    for (int i = 0; i < 4; ++i)
        blob[4 + i] = static_cast<unsigned char>(algorithm >> (8 * i));
    return blob;
}

void Key::provideKeys(const unsigned char* blob, size_t length)
{
    if (held())
        throw Ex(kStem, 160, "Crypt provider already acquired - provideKeys()");
    // Checked before decoding: the type byte must be 7, the algorithm one of the two RSA values,
    // and the length at most 1 << 20 bytes.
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
    // Each byte takes two characters, so an odd length cannot be whole bytes. Six characters give
    // three bytes, and the first character of each pair supplies the high four bits.
    if (hexText.size() % 2 != 0)
        return false;
    std::vector<unsigned char> bytes(hexText.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = hexDigitValue(static_cast<unsigned char>(hexText[2 * i])),
                  low = hexDigitValue(static_cast<unsigned char>(hexText[2 * i + 1]));
        if (high < 0 || low < 0)
            return false;
        bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    // The swap happens only after every pair has decoded, so `blob` is untouched on failure.
    blob.swap(bytes);
    return true;
}
