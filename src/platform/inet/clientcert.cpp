/*
 * Supplies a client certificate to OpenSSL handshakes in two rounds. Without a chosen certificate,
 * prepareContext stores the object in the TLS context and installs onRequest, which notes that the
 * server asked and keeps the DER issuer names it accepts. choose then searches the user's store
 * against those names. Every later context gets the chosen certificate and key installed directly.
 */
#include "platform/inet/clientcert.h"

#include "platform/certstore/certstore.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

namespace {

// Where a TLS context keeps its ClientCertificate, for the handshake's callback.
int contextIndex()
{
    // Allocated once per process; every context stores its ClientCertificate under this same
    // index.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

std::string derName(const X509_NAME* name)
{
    const unsigned char* der = nullptr;
    size_t size = 0;
    // The DER bytes compare byte for byte with the names the server listed; an empty string means
    // the name could not be encoded.
    if (X509_NAME_get0_der(name, &der, &size) != 1)
        return {};
    return std::string(reinterpret_cast<const char*>(der), size);
}

bool validNow(X509* cert)
{
    return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 &&
           X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

} // namespace

ClientCertificate::~ClientCertificate() { clear(); }

void ClientCertificate::clear() noexcept
{
    X509_free(cert_);
    EVP_PKEY_free(key_);
    cert_ = nullptr;
    key_ = nullptr;
    thumbprint_.clear();
}

void ClientCertificate::prepareContext(ssl_ctx_st* context)
{
    if (cert_) {
        // A chosen certificate stays until clear, so every later context of this object presents
        // it.
        SSL_CTX_use_certificate(context, cert_);
        SSL_CTX_use_PrivateKey(context, key_);
        return;
    }
    SSL_CTX_set_ex_data(context, contextIndex(), this);
    SSL_CTX_set_client_cert_cb(context, &ClientCertificate::onRequest);
}

// Called by the handshake when the server asks for a certificate and the context holds none.
int ClientCertificate::onRequest(ssl_st* ssl, x509_st**, evp_pkey_st**)
{
    auto* self = static_cast<ClientCertificate*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
    if (!self)
        return 0;
    self->requested_ = true;
    self->acceptedIssuers_.clear();
    if (const STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl))
        for (int i = 0; i < sk_X509_NAME_num(names); ++i)
            self->acceptedIssuers_.push_back(derName(sk_X509_NAME_value(names, i)));
    return 0; // go on without one; the caller retries once it has chosen
}

bool ClientCertificate::choose()
{
    clear();
    const auto store = certstore::Store::open(certstore::Location::User, u"MY");
    if (!store)
        return false;
    for (const std::string& thumbprint : store->thumbprints()) {
        certstore::Bytes der;
        certstore::KeyProvInfo info;
        if (!store->read(thumbprint, der) || !store->getKeyProvInfo(thumbprint, info))
            continue;
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (!cert)
            continue;
        const bool issuerFits =
            acceptedIssuers_.empty() ||
            std::find(acceptedIssuers_.begin(), acceptedIssuers_.end(), derName(X509_get_issuer_name(cert))) !=
                acceptedIssuers_.end();
        // The private key is read only for a certificate whose issuer fits and that is valid now,
        // and it must belong to that certificate. A rejected pair is freed and the search moves
        // on, so the first fitting certificate in the store's order wins.
        EVP_PKEY* key = issuerFits && validNow(cert) ? certstore::readKeyContainer(info.container) : nullptr;
        if (key && X509_check_private_key(cert, key) == 1) {
            cert_ = cert;
            key_ = key;
            thumbprint_ = thumbprint;
            return true;
        }
        EVP_PKEY_free(key);
        X509_free(cert);
    }
    return false;
}
