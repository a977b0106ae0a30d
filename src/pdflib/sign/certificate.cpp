/*
 * Selects a certificate from a store by a hex selection text, and keeps its OpenSSL reference, its
 * store and its chain. find lists the thumbprints of the store folder and matches in three passes,
 * reading each candidate's DER as needed, then builds the chain. The wrapping constructor instead
 * takes an extra reference to a certificate it is given and builds the chain at once. The
 * destructor frees the chain, drops the certificate reference, and deletes the store only when
 * this object opened it.
 */
#include "pdflib/sign/certificate.h"

#include "base/ex.h"
#include "base/text.h"
#include "base/winerror.h"
#include "pdflib/sign/certificatestore.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

namespace {
constexpr const char* kStem = "certificate";

X509* parseDer(const certstore::Bytes& der)
{
    const unsigned char* p = der.data();
    // d2i_X509 advances the copy p, so der is left untouched; the result is null when the bytes do
    // not parse.
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

std::string digestOf(const EVP_MD* md, const unsigned char* data, size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // An empty string signals failure: there was no digest, or hashing failed.
    if (!md || EVP_Digest(data, size, digest, &length, md, nullptr) != 1)
        return {};
    return std::string(reinterpret_cast<char*>(digest), length);
}

// The hash of the to-be-signed part with the certificate's own signature digest.
std::string signatureHash(X509* cert)
{
    int mdNid = NID_undef;
    // The digest used is the one paired with the signature algorithm; when there is none, the hash
    // is empty and never matches, because the search needs a non-empty wanted text.
    if (!OBJ_find_sigid_algs(X509_get_signature_nid(cert), &mdNid, nullptr) || mdNid == NID_undef)
        return {};
    unsigned char* tbs = nullptr;
    // i2d_re_X509_tbs encodes the to-be-signed part into a buffer that OpenSSL allocates; the
    // buffer is freed below whether or not hashing worked.
    const int size = i2d_re_X509_tbs(cert, &tbs);
    std::string hash = size > 0 ? digestOf(EVP_get_digestbynid(mdNid), tbs, static_cast<size_t>(size)) : std::string();
    OPENSSL_free(tbs);
    return hash;
}

} // namespace

std::string hexToBytes(std::string_view text)
{
    // Characters that are no hex digits count as 0, as the selection text has always been read.
    auto digit = [](char c) { return std::max(0, hexDigitValue(static_cast<unsigned char>(c))); };
    std::string bytes;
    // Example: "0aF" gives the one byte 0x0A, and the last F is dropped.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes += static_cast<char>(digit(text[i]) << 4 | digit(text[i + 1]));
    return bytes;
}

Certificate::Certificate(std::u16string_view storeName)
{
    store_ = new CertificateStore(storeName.empty() ? u"My" : storeName);
    ownsStore_ = true;
}

Certificate::Certificate(CertificateStore* store, x509_st* context, std::string thumbprint)
    : store_(store), thumbprint_(std::move(thumbprint))
{
    // The reference is taken before the chain is built so that the catch can release it; the
    // caller's own reference is not touched.
    X509_up_ref(context);
    context_ = context;
    try {
        buildChain();
    } catch (...) {
        X509_free(context_);
        throw;
    }
}

Certificate::~Certificate()
{
    freeChain();
    X509_free(context_);
    if (ownsStore_)
        delete store_;
}

void Certificate::selectByThumbprint(std::u16string_view thumbprint) { find(toNarrow(thumbprint)); }

void Certificate::find(std::string_view hexText)
{
    // A certificate can be chosen only once per object.
    if (context_)
        throw Ex(kStem, 219, "Signature object cannot be re used.  Delete it first");
    if (!store_)
        throw Ex(kStem, 222, "Cert store not open");
    const std::string wanted = hexToBytes(hexText);
    certstore::Store& folder = store_->folder();
    const std::vector<std::string> thumbprints = folder.thumbprints();
    // Every certificate is asked by SHA-1 first, then all by MD5, then all by signature hash.
    for (int pass = 0; pass < 3 && !context_ && !wanted.empty(); ++pass) {
        for (const std::string& thumbprint : thumbprints) {
            // Pass 0 compares the stored thumbprint texts, so no certificate is read for a
            // mismatch.
            if (pass == 0 && (wanted.size() != 20 || hexToBytes(thumbprint) != wanted))
                continue;
            certstore::Bytes der;
            if (!folder.read(thumbprint, der))
                continue;
            // Pass 1 hashes the raw DER; pass 2 must parse the certificate first.
            if (pass == 1 && (wanted.size() != 16 || digestOf(EVP_md5(), der.data(), der.size()) != wanted))
                continue;
            X509* cert = parseDer(der);
            if (!cert)
                continue;
            if (pass == 2 && signatureHash(cert) != wanted) {
                X509_free(cert);
                continue;
            }
            // The parsed certificate's reference passes to context_, and the !context_ test of the
            // outer loop then ends the search.
            context_ = cert;
            thumbprint_ = thumbprint;
            break;
        }
    }
    if (!context_)
        throw Ex::fromSystemError(kStem, 255, "CertFindCertificateInStore - could not find certificate",
                                  0x80092004 /* CRYPT_E_NOT_FOUND */);
    buildChain();
}

std::u16string Certificate::getThumbprint() const
{
    if (!context_)
        throw Ex(kStem, 534, "Must select certificate before calling getThumbprint()");
    return toWide(thumbprint_);
}

bool Certificate::getKeyProvInfo(certstore::KeyProvInfo& info) const
{
    // Returns false when nothing is selected, when there is no store, or when the folder has no
    // key information for the thumbprint.
    return context_ && store_ && store_->folder().getKeyProvInfo(thumbprint_, info);
}

bool Certificate::hasKeyProvInfo() const
{
    certstore::KeyProvInfo info;
    return getKeyProvInfo(info);
}

uint32_t Certificate::getKeySpec() const
{
    certstore::KeyProvInfo info;
    if (!getKeyProvInfo(info))
        throw Ex::fromSystemError(kStem, 557, "CertGetCertificateContextProperty", 0x80092004 /* CRYPT_E_NOT_FOUND */);
    return info.keySpec;
}
