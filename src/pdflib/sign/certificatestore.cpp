/*
 * Wraps one of the current user's platform certificate stores, opened by name. The constructor
 * opens the store, addEncoded and deleteAll change it, and enumerate turns each stored DER
 * certificate into a Certificate. Every platform failure is thrown as an Ex carrying the system
 * error.
 */
#include "pdflib/sign/certificatestore.h"

#include "base/diag.h"
#include "base/ex.h"
#include "base/winerror.h"
#include "pdflib/sign/certificate.h"

#include <openssl/x509.h>

namespace {
constexpr const char* kStem = "certificatestore";
} // namespace

CertificateStore::CertificateStore(std::u16string_view name) : name_(name)
{
    // A null store means the open failed. The constructor then throws, so every other member can
    // dereference store_.
    store_ = certstore::Store::open(certstore::Location::User, name);
    if (!store_)
        throw Ex::fromSystemError(kStem, 30, "CertOpenSystemStore", getLastError());
}

CertificateStore::~CertificateStore() = default;

void CertificateStore::addEncoded(const unsigned char* der, size_t length)
{
    if (!store_->add(der, length))
        throw Ex::fromSystemError(kStem, 58, "CertAddEncodedCertificateToStore", getLastError());
}

void CertificateStore::deleteAll()
{
    if (!store_->removeAll())
        throw Ex::fromSystemError(kStem, 80, "CertDeleteCertificateFromStore", getLastError());
}

void CertificateStore::enumerate(std::vector<std::unique_ptr<Certificate>>& out)
{
    for (const std::string& thumbprint : store_->thumbprints()) {
        certstore::Bytes der;
        // An entry that cannot be read or parsed is skipped without notice; only a failure to make
        // the Certificate is reported.
        if (!store_->read(thumbprint, der))
            continue;
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (!cert)
            continue;
        try {
            out.push_back(std::make_unique<Certificate>(this, cert, thumbprint));
        } catch (const Ex& e) {
            outputDebugString(e.getMessage());
        }
        // d2i_X509 gave this loop its own reference, which is released here whether or not a
        // Certificate was made.
        X509_free(cert);
    }
}
