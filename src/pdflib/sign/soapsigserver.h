// SoapSigServer: the client of the remote signing servers, which keep the private keys of the
// certificates they hand out. getCertList copies a server's certificates into a local store (and
// takes its signing reason); signHash has a server sign the SHA-1 of a document's signed ranges.
// Both try the servers in random order, dropping each one that fails, and throw `Ex` (stem
// soapsigserver) with the last server's message when none answers.
#pragma once

#include "pdflib/sign/signature.h"

#include <string>
#include <string_view>
#include <vector>

class SoapFactory;
struct soap;

// The maker's signing servers, "url;url", for callers that name none.
extern const char* const kDefaultSigningServers;

// The servers of a ";"-separated list, empty entries left out.
std::vector<std::string> splitSigningServers(std::string_view list);

class SoapSigServer : public SigServerInterface {
public:
    // The factory makes and frees one context per operation and must outlive this object.
    SoapSigServer(SoapFactory* factory, std::vector<std::string> serverUrls);

    // Writes the server's signature for `hashHex` to `out`. The certificate named to the server is the
    // signature's own certificate, else its serverCertThumbprint.
    void signHash(const std::string& hashHex, Signature& signature, MemBuffer& out) override;
    // Replaces every certificate of the current user's store `storeName` with the server's ones.
    void getCertList(std::u16string_view storeName);

    // The signing reason the last successful getCertList received; empty before.
    const std::u16string& signingReason() const noexcept { return signingReason_; }
    const std::vector<std::string>& serverUrls() const noexcept { return serverUrls_; }

private:
    std::vector<std::string> serverUrls_;
    SoapFactory* factory_;
    std::u16string signingReason_;
};

// The text of a context's error: a transport error's own text, else the SOAP fault (code, subcode,
// reason, detail); at most 3000 characters. Empty when the context holds no error.
std::string soapFaultText(soap* context);

// The credentials' password hash: the MD5 of the text's bytes as 32 upper-case hex digits.
std::string passwordHash(std::string_view text);
