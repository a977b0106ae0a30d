/*
 * Builds an OCSP request for each certificate and issuer pair of a signer's chain, sends it by
 * HTTP GET to the responder, and keeps the answers shaped like a successful OCSP response.
 * fetchForChain takes responderUrl from the certificate and walks the chain in pairs. For each
 * pair, fetch hashes the issuer name and issuer key, takes the serial, has buildRequest encode the
 * DER by hand, and appends its base64 text, percent-encoded, to the URL. Accepted replies are
 * concatenated into responses_ and counted, so their order follows the chain.
 */
#include "pdflib/sign/ocspclient.h"

#include "base/ex.h"
#include "base/text.h"
#include "pdflib/sign/asnnode.h"
#include "pdflib/sign/certificate.h"
#include "pdflib/sign/derlength.h"
#include "pdflib/sign/hasher.h"
#include "pdflib/sign/ocspencoding.h"
#include "platform/inet/httpclient.h"

#include <openssl/x509.h>

#include <vector>

namespace {

// Shorter answers cannot hold a basic response: error statuses, empty bodies.
constexpr int kMinimumResponse = 100;

void sha1(const void* data, size_t size, MemBuffer& digest)
{
    // A hasher without a key, used only for its digest; getHashValue replaces whatever `digest`
    // held.
    Hasher hasher;
    hasher.hashData(data, size);
    hasher.getHashValue(digest);
}

// The content octets of the certificate's serialNumber INTEGER, most significant byte first.
std::vector<unsigned char> serialOf(x509_st* certificate)
{
    unsigned char* der = nullptr;
    // i2d allocates `der` itself. AsnNode then skips the tag and length, so only the content
    // octets are returned, including any leading zero DER adds to keep the number positive. When
    // encoding fails the serial is empty.
    const int size = i2d_ASN1_INTEGER(X509_get0_serialNumber(certificate), &der);
    std::vector<unsigned char> serial;
    if (size > 0) {
        const AsnNode node(der, static_cast<size_t>(size));
        serial.assign(node.contentStart(), node.end());
    }
    OPENSSL_free(der);
    return serial;
}

} // namespace

MemBuffer OcspClient::buildRequest(const unsigned char* issuerNameHash, const unsigned char* issuerKeyHash,
                                   const unsigned char* serial, size_t serialLength)
{
    static const unsigned char kSha1[] = {0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00};
    // requestExtensions: AcceptableResponses = { id-pkix-ocsp-basic }.
    static const unsigned char kExtensions[] = {0xA2, 0x1E, 0x30, 0x1C, 0x30, 0x1A, 0x06, 0x09, 0x2B, 0x06, 0x01,
                                                0x05, 0x05, 0x07, 0x30, 0x01, 0x04, 0x04, 0x0D, 0x30, 0x0B, 0x06,
                                                0x09, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01};
    const size_t s = serialLength;
    MemBuffer out;
    // Lengths are worked back from the CertID. Its 11 algorithm bytes, 22 for each hash and 2 + s
    // for the serial make 57 + s. Each enclosing SEQUENCE adds two header bytes, and the
    // TBSRequest also holds the 32 extension bytes. For a 16-byte serial: CertID 73, Request 75,
    // requestList 77, TBSRequest 111, OCSPRequest 113, and 115 bytes in all.
    ASN1encode1(out, 0x30, s + 97); // OCSPRequest
    ASN1encode1(out, 0x30, s + 95); // TBSRequest
    ASN1encode1(out, 0x30, s + 61); // requestList
    ASN1encode1(out, 0x30, s + 59); // Request
    ASN1encode1(out, 0x30, s + 57); // CertID
    out.writeBytes(kSha1, sizeof kSha1);
    ASN1encode1(out, 0x04, 20);
    out.writeBytes(issuerNameHash, 20);
    ASN1encode1(out, 0x04, 20);
    out.writeBytes(issuerKeyHash, 20);
    ASN1encode1(out, 0x02, s);
    out.writeBytes(serial, static_cast<int>(s));
    out.writeBytes(kExtensions, sizeof kExtensions);
    return out;
}

bool OcspClient::acceptsResponse(const MemBuffer& reply)
{
    if (reply.size() <= kMinimumResponse)
        return false;
    // A malformed reply makes AsnNode throw, and that counts as a refusal, not an error.
    try {
        const AsnNode top(reply.data(), static_cast<size_t>(reply.size()));
        // Universal SEQUENCE and ENUMERATED, and [0] of the context class: the same tag numbers of
        // another class are other types.
        if (top.classBits() != 0x20 || top.tagNumber() != 16 || top.totalLength() != static_cast<size_t>(reply.size()) ||
            top.childCount() < 2)
            return false;
        const AsnNode* status = top.getChild(0);
        const AsnNode* bytes = top.getChild(1);
        // Status 0 is successful; any other status has no responseBytes worth keeping.
        return status->classBits() == 0 && status->tagNumber() == 10 && status->contentLength() == 1 &&
               status->contentStart()[0] == 0 && bytes->classBits() == 0xA0 && bytes->tagNumber() == 0;
    } catch (const Ex&) {
        return false;
    }
}

bool OcspClient::fetch(x509_st* certificate, x509_st* issuer)
{
    // A copy, so the path appended below never changes responderUrl.
    std::string url = responderUrl;
    try {
        MemBuffer nameHash;
        MemBuffer keyHash;
        const unsigned char* issuerName = nullptr;
        size_t issuerNameSize = 0;
        // The name hashed is the issuer field of the certificate itself, not a name read from
        // `issuer`.
        X509_NAME_get0_der(X509_get_issuer_name(certificate), &issuerName, &issuerNameSize);
        sha1(issuerName, issuerNameSize, nameHash);
        // The key's BIT STRING content without its unused-bits byte.
        const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(issuer);
        sha1(ASN1_STRING_get0_data(key), static_cast<size_t>(ASN1_STRING_length(key)), keyHash);
        const std::vector<unsigned char> serial = serialOf(certificate);
        const MemBuffer request = buildRequest(nameHash.data(), keyHash.data(), serial.data(), serial.size());

        // Base64 needs about 4/3 of the input plus any line feeds, so twice the size plus 8 leaves
        // room for both.
        std::vector<char> text(static_cast<size_t>(request.size()) * 2 + 8);
        size_t textLength = 0;
        base64Encode(request.data(), static_cast<size_t>(request.size()), text.data(), text.size(), &textLength);
        // Line feeds are no part of base64 and break the decoding of responders that read the path.
        std::string base64;
        for (size_t i = 0; i < textLength; ++i)
            if (text[i] != '\n')
                base64 += text[i];
        // Without a slash the base64 text would merge into the last segment of the responder's
        // path.
        if (url.empty() || url.back() != '/')
            url += '/';
        // Base64 text can hold '+', '/' and '=', which have meaning in a URL, so it is
        // percent-encoded.
        url += percentEncode(base64);
    } catch (const Ex& e) {
        dtrace("ocsp request: %s\n", e.message().c_str());
        return false;
    }

    HttpClient http;
    MemBuffer reply;
    const bool answered = http.get(url, reply);
    if (!answered || !acceptsResponse(reply)) {
        dtrace("bad ocsp response\n");
        return false;
    }
    // Only accepted replies are appended and counted, so count() matches the number of responses
    // in responses().
    responses_.writeBytes(reply.data(), reply.size());
    ++count_;
    return true;
}

void OcspClient::fetchForChain(const Certificate& certificate)
{
    responderUrl = certificate.getOcspUrl();
    // responderUrl is assigned even when empty, so a signer without a responder clears the
    // previous URL.
    if (responderUrl.empty())
        return;
    const std::vector<x509_st*>& chain = certificate.chain();
    // Each certificate is asked about with the next one as its issuer. A chain of three makes two
    // requests, and the last certificate is never asked about. A failed fetch is simply skipped.
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        fetch(chain[i], chain[i + 1]);
}
