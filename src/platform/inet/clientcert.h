// The client certificate of an HTTPS request: what the server asked for during the handshake and the
// certificate from the user's store that answers it (our stand-in for the certificate dialog).
// Internal to the HTTP client.
#pragma once

#include <string>
#include <vector>

struct ssl_ctx_st;
struct x509_st;
struct evp_pkey_st;

class ClientCertificate {
public:
    ClientCertificate() = default;
    ~ClientCertificate();
    ClientCertificate(const ClientCertificate&) = delete;
    ClientCertificate& operator=(const ClientCertificate&) = delete;

    // Prepares a new TLS context of a request: with a chosen certificate it is presented; without
    // one, a server's request for a certificate is only noted.
    void prepareContext(ssl_ctx_st* context);

    // Whether the server asked for a certificate during the last handshake without getting one.
    bool requested() const noexcept { return requested_; }
    void clearRequest() noexcept { requested_ = false; }

    // Picks from the user's "MY" store the first certificate with a usable private key, valid now and,
    // when the server named the authorities it accepts, issued by one of them. False when none fits.
    bool choose();
    bool chosen() const noexcept { return cert_ != nullptr; }
    const std::string& thumbprint() const noexcept { return thumbprint_; }
    void clear() noexcept;

private:
    static int onRequest(struct ssl_st* ssl, x509_st** cert, evp_pkey_st** key);

    bool requested_ = false;
    std::vector<std::string> acceptedIssuers_; // DER names the server listed
    x509_st* cert_ = nullptr;
    evp_pkey_st* key_ = nullptr;
    std::string thumbprint_;
};
