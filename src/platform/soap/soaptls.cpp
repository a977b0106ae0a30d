// The client contexts' https: gSOAP's OpenSSL transport, trusting only the current user's "Root"
// store (the stand-in for the trusted roots the Windows Internet functions check a server against)
// and checking that the server's certificate names the host of the URL. A server that fails either
// check is refused before anything is sent, with a fault that says which check failed.
#include "platform/soap/soaptls.h"

#include "platform/certstore/certstore.h"

#include <stdsoap2.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <mutex>
#include <string>

namespace {

using Connect = SOAP_SOCKET (*)(soap*, const char*, const char*, int);

// gSOAP's own connect step, which this transport wraps. Every context starts with the same one.
Connect gsoapConnect = nullptr;
std::once_flag connectTaken;

// The first certificate check that failed during this thread's current handshake. The check runs
// inside OpenSSL on the connecting thread, and a context serves one call of one thread.
struct Refusal {
    bool failed = false;
    int error = X509_V_OK;
    std::string subject;
};
thread_local Refusal refusal;

std::string nameText(const X509_NAME* name)
{
    std::string text;
    if (BIO* bio = BIO_new(BIO_s_mem())) {
        if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) >= 0) {
            char* data = nullptr;
            const long size = BIO_get_mem_data(bio, &data);
            if (data && size > 0)
                text.assign(data, static_cast<size_t>(size));
        }
        BIO_free(bio);
    }
    return text;
}

int noteRefusal(int ok, X509_STORE_CTX* store)
{
    if (!ok && !refusal.failed) {
        refusal.failed = true;
        refusal.error = X509_STORE_CTX_get_error(store);
        if (const X509* cert = X509_STORE_CTX_get_current_cert(store))
            refusal.subject = nameText(X509_get_subject_name(cert));
    }
    return ok;
}

// Adds every certificate of a location's "Root" store (the system bundle it shows included) as a
// trust anchor.
void addRootStore(X509_STORE* anchors, certstore::Location location)
{
    auto store = certstore::Store::open(location, u"Root");
    if (!store)
        return;
    for (const std::string& thumbprint : store->thumbprints()) {
        certstore::Bytes der;
        if (!store->read(thumbprint, der))
            continue;
        const unsigned char* p = der.data();
        if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
            X509_STORE_add_cert(anchors, cert);  // a duplicate is no error
            X509_free(cert);
        }
    }
}

// The TLS context of a client context: server authentication required, no default CA paths, and
// the anchors of the user's Root store (which, as on Windows, also shows the machine's).
int prepareTls(soap* context)
{
    context->fsslverify = noteRefusal;
    const unsigned short flags = SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_SSL_NO_DEFAULT_CA_PATH |
                                 SOAP_SSL_SKIP_HOST_CHECK | SOAP_TLSv1_2 | SOAP_TLSv1_3;
    // gSOAP's own host check is left out: OpenSSL checks the host during the handshake (expectHost),
    // IP addresses included, so that a wrong name ends the handshake with a reason of its own. TLS 1.2
    // is the oldest protocol offered.
    if (soap_ssl_client_context(context, flags, nullptr, nullptr, nullptr, nullptr, nullptr) != SOAP_OK)
        return context->error;
    if (!context->ctx)
        return soap_set_sender_error(context, "TLS error", "no TLS context", SOAP_SSL_ERROR);
    X509_STORE* anchors = SSL_CTX_get_cert_store(context->ctx);
    addRootStore(anchors, certstore::Location::User);
    addRootStore(anchors, certstore::Location::Machine);
    SSL_CTX_set_verify(context->ctx, SSL_VERIFY_PEER, noteRefusal);
    return SOAP_OK;
}

// The name the server's certificate must carry: the URL's host, as a DNS name or an IP address.
bool expectHost(SSL_CTX* tls, std::string host)
{
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(tls);
    unsigned char address[16];
    const bool isAddress =
        inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
    if (isAddress)
        return X509_VERIFY_PARAM_set1_host(param, nullptr, 0) == 1 &&
               X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return !host.empty() && X509_VERIFY_PARAM_set1_ip(param, nullptr, 0) == 1 &&
           X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

// Replaces gSOAP's fault of a handshake the certificate check ended with one that names the check.
void explainRefusal(soap* context, const std::string& host)
{
    std::string reason;
    switch (refusal.error) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        reason = "The server's certificate is not issued to " + host;
        break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_CERT_UNTRUSTED:
        reason = "The server's certificate is not trusted: no certificate of the Root store issued it";
        break;
    default:
        reason = std::string("The server's certificate is not trusted: ") +
                 X509_verify_cert_error_string(refusal.error);
        break;
    }
    const std::string detail = "certificate " + (refusal.subject.empty() ? "(no subject)" : refusal.subject);
    soap_set_sender_error(context, soap_strdup(context, reason.c_str()), soap_strdup(context, detail.c_str()),
                          SOAP_SSL_ERROR);
}

SOAP_SOCKET connectTrusted(soap* context, const char* endpoint, const char* host, int port)
{
    if (!endpoint || soap_tag_cmp(endpoint, "https:*") != 0)
        return gsoapConnect(context, endpoint, host, port);
    if (!context->ctx && prepareTls(context) != SOAP_OK)
        return SOAP_INVALID_SOCKET;
    const std::string name = host ? host : "";
    if (!expectHost(context->ctx, name)) {
        soap_set_sender_error(context, "TLS error", "the server's host name cannot be checked", SOAP_SSL_ERROR);
        return SOAP_INVALID_SOCKET;
    }
    refusal = Refusal{};
    const SOAP_SOCKET socket = gsoapConnect(context, endpoint, host, port);
    if (!soap_valid_socket(socket) && refusal.failed)
        explainRefusal(context, name);
    refusal = Refusal{};
    return socket;
}

} // namespace

void useTrustedTls(soap* context) noexcept
{
    std::call_once(connectTaken, [context] {
        soap_ssl_init();
        gsoapConnect = context->fopen;
    });
    context->fopen = connectTrusted;
}
