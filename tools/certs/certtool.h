// The commands of rqcert, a library so that tests run them in-process too.
#pragma once

#include <string>
#include <vector>

namespace certtool {

struct PfxResult {
    std::string thumbprint;          // the certificate put into MY
    std::string container;           // its new key container
    std::vector<std::string> chain;  // thumbprints of the chain certificates stored in CA or Root
    bool usedLegacyProvider = false; // the file needed RC2/RC4/DES from OpenSSL's legacy provider
};

// Imports a PKCS#12 file: its certificate into the user's MY with a new key container, the other
// certificates into CA (or Root when self-issued). False with a message in `error`.
bool importPfx(const std::string& path, const std::string& password, PfxResult& result, std::string& error);
// Imports one certificate (PEM or DER) into the store; its thumbprint into `thumbprint`.
bool importCertificate(const std::string& path, const std::string& store, std::string& thumbprint,
                       std::string& error);
// "<THUMBPRINT> <expiry> <display name>" per certificate, in insertion order.
bool listStore(const std::string& store, std::vector<std::string>& lines, std::string& error);
// Deletes a certificate and, when it links one, its key container.
bool deleteCertificate(const std::string& store, const std::string& thumbprint, std::string& error);

} // namespace certtool
