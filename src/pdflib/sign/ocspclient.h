// OCSP responses for a signer's chain, fetched by our own requests (RFC 6960, SHA-1 CertID, sent
// base64 and URL-escaped in the path of a GET to the signer's OCSP responder). A missing or bad
// answer is never an error here: it is left out, and the signer decides what no data means.
#pragma once

#include "base/membuffer.h"

#include <cstddef>
#include <string>

class Certificate;
struct x509_st;

class OcspClient {
public:
    // The OCSPRequest for one certificate: the SHA-1 of its issuer's name and of its issuer's public
    // key (20 bytes each), its serial number (big-endian, as in the certificate). Unsigned, without a
    // nonce; serialLength + 99 bytes. A serial of 31 bytes or more throws "ASN1encode1 invalid len".
    static MemBuffer buildRequest(const unsigned char* issuerNameHash, const unsigned char* issuerKeyHash,
                                  const unsigned char* serial, size_t serialLength);

    // Whether a responder's answer is kept: a successful OCSPResponse with its responseBytes,
    // SEQUENCE { ENUMERATED 0, [0] { ... } }, covering the whole answer and longer than an error
    // status or an empty body can be. A web page or an error status is not revocation data.
    static bool acceptsResponse(const MemBuffer& reply);

    // One request and one GET for `certificate` issued by `issuer`; a good answer is appended to
    // responses(). True when it was.
    bool fetch(x509_st* certificate, x509_st* issuer);
    // Answers for every certificate of the chain but the root, from the signer's OCSP responder;
    // nothing when the signer names none.
    void fetchForChain(const Certificate& certificate);

    // The accepted responses, concatenated in chain order.
    const MemBuffer& responses() const noexcept { return responses_; }
    int count() const noexcept { return count_; }

    std::string responderUrl;

private:
    MemBuffer responses_;
    int count_ = 0;
};
