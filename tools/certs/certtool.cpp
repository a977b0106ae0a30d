/*
 * Imports, lists and deletes certificates in the user's certificate stores, reading files with
 * OpenSSL and storing through the certstore layer. importPfx checks the PKCS#12 MAC first, so a
 * wrong password is told apart from a cipher the default provider cannot read, and then retries
 * parsing once with the legacy provider loaded. The leaf certificate goes into "MY" with its
 * private key in a new key container bound to it, and the bundled chain certificates go into
 * "Root" or "CA". Every function reports failure through its return value and an error string.
 */
#include "certtool.h"

#include "base/ex.h"
#include "base/text.h"
#include "base/winerror.h"
#include "pdflib/sign/certificate.h"
#include "pdflib/sign/certificatestore.h"
#include "platform/certstore/certstore.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

namespace certtool {
namespace {

constexpr uint32_t kAtKeyExchange = 1; // what Windows gives keys imported from a PFX

// i2d_X509 allocates the buffer itself because der starts null; when encoding fails the size is
// negative and the result is empty.
std::vector<unsigned char> derOf(X509* cert)
{
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert, &der);
    std::vector<unsigned char> bytes(der, der + (size > 0 ? size : 0));
    OPENSSL_free(der);
    return bytes;
}

// Takes the newest queued OpenSSL error for the message and then empties the queue, so it does not
// show up in a later report.
std::string openSslError()
{
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (!code)
        return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

PKCS12* readPkcs12(const std::string& path)
{
    // When the file cannot be opened the BIO is null and so is the result.
    BIO* in = BIO_new_file(path.c_str(), "rb");
    PKCS12* p12 = in ? d2i_PKCS12_bio(in, nullptr) : nullptr;
    BIO_free(in);
    return p12;
}

// RC2-40 and 3DES of older exports live in OpenSSL's legacy provider. It is loaded here, for a
// PKCS#12 import only, and only when the default provider cannot read the file; RC4 for PDF files
// stays our own.
bool loadLegacyProvider()
{
    static std::once_flag once;
    static OSSL_PROVIDER* legacy = nullptr;
    // call_once loads the providers once per process, even across threads; a failed load is not
    // tried again.
    std::call_once(once, [] {
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        // Loading one provider explicitly stops the default one from loading by itself.
        if (legacy)
            OSSL_PROVIDER_load(nullptr, "default");
    });
    return legacy != nullptr;
}

// ASCII-only upper-casing, for the thumbprint handed to the store's remove.
std::string upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

} // namespace

bool importPfx(const std::string& path, const std::string& password, PfxResult& result, std::string& error)
{
    PKCS12* p12 = readPkcs12(path);
    if (!p12) {
        error = "Cannot read a PKCS#12 file from " + path;
        return false;
    }
    // A failed MAC check is reported as a wrong password before any decryption, so a later parse
    // failure can be put down to the cipher.
    if (PKCS12_verify_mac(p12, password.c_str(), static_cast<int>(password.size())) != 1) {
        PKCS12_free(p12);
        error = "Wrong password for " + path;
        ERR_clear_error();
        return false;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* others = nullptr;
    bool parsed = PKCS12_parse(p12, password.c_str(), &key, &cert, &others) == 1;
    if (!parsed) {
        ERR_clear_error();
        if (!loadLegacyProvider()) {
            PKCS12_free(p12);
            error = "The PKCS#12 file is encrypted with RC2-40 (or another legacy cipher) and OpenSSL's legacy "
                    "provider is not available";
            return false;
        }
        // Set before the retry, so it stays set even when the second parse also fails.
        result.usedLegacyProvider = true;
        parsed = PKCS12_parse(p12, password.c_str(), &key, &cert, &others) == 1;
    }
    PKCS12_free(p12);
    if (!parsed || !key || !cert) {
        error = parsed ? "The PKCS#12 file holds no certificate with its private key"
                       : "Cannot decrypt the PKCS#12 file: " + openSslError();
        // The frees run on every exit path and accept null, so partly filled outputs are released
        // too.
        EVP_PKEY_free(key);
        X509_free(cert);
        sk_X509_pop_free(others, X509_free);
        return false;
    }

    bool ok = false;
    std::string container;
    try {
        // A certificate paired with a key not its own is refused before anything is written to a
        // store.
        if (X509_check_private_key(cert, key) != 1)
            throw Ex("certtool", 0, "Key does not match certificate");
        CertificateStore my(u"MY");
        const std::vector<unsigned char> der = derOf(cert);
        std::string thumbprint;
        if (!my.folder().add(der.data(), der.size(), &thumbprint))
            throw Ex::fromSystemError("certtool", 0, "Cannot store the certificate", getLastError());
        certstore::KeyProvInfo old;
        // The key the certificate already had is looked up before the new one is set, so its
        // container can be deleted afterwards.
        const bool hadKey = my.folder().getKeyProvInfo(thumbprint, old);
        container = certstore::newKeyContainerName();
        if (!certstore::writeKeyContainer(container, key) ||
            !my.folder().setKeyProvInfo(thumbprint, {container, kAtKeyExchange}))
            throw Ex::fromSystemError("certtool", 0, "Cannot store the private key", getLastError());
        // A second import of the same certificate replaces its key; the old container is no one's.
        if (hadKey && old.container != container)
            certstore::deleteKeyContainer(old.container);
        result.thumbprint = thumbprint;
        result.container = container;
        // Self-issued members (subject equal to issuer) go to "Root", the others to "CA"; for
        // example a bundle with a root and an intermediate puts one in each, and each thumbprint
        // is appended to result.chain.
        for (int i = 0; i < sk_X509_num(others); ++i) {
            X509* member = sk_X509_value(others, i);
            const bool selfIssued =
                X509_NAME_cmp(X509_get_subject_name(member), X509_get_issuer_name(member)) == 0;
            CertificateStore store(selfIssued ? u"Root" : u"CA");
            const std::vector<unsigned char> bytes = derOf(member);
            std::string print;
            if (!store.folder().add(bytes.data(), bytes.size(), &print))
                throw Ex::fromSystemError("certtool", 0, "Cannot store a chain certificate", getLastError());
            result.chain.push_back(print);
        }
        ok = true;
    } catch (const Ex& e) {
        error = e.message();
        // The new container is deleted only when the failure came before result.container was set;
        // a failure on a chain certificate keeps the leaf and its key.
        if (!container.empty() && result.container.empty())
            certstore::deleteKeyContainer(container);
    }
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(others, X509_free);
    return ok;
}

bool importCertificate(const std::string& path, const std::string& store, std::string& thumbprint,
                       std::string& error)
{
    BIO* in = BIO_new_file(path.c_str(), "rb");
    X509* cert = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
    // PEM is tried first; on failure the file is rewound and read again as DER, so either form is
    // accepted.
    if (in && !cert) {
        ERR_clear_error();
        BIO_reset(in);
        cert = d2i_X509_bio(in, nullptr);
    }
    BIO_free(in);
    if (!cert) {
        error = "Cannot read a certificate from " + path;
        return false;
    }
    // Only the DER bytes are needed after this, so the OpenSSL object is freed before the store is
    // opened.
    const std::vector<unsigned char> der = derOf(cert);
    X509_free(cert);
    try {
        CertificateStore target(toWide(store));
        if (!target.folder().add(der.data(), der.size(), &thumbprint))
            throw Ex::fromSystemError("certtool", 0, "Cannot store the certificate", getLastError());
    } catch (const Ex& e) {
        error = e.message();
        return false;
    }
    return true;
}

bool listStore(const std::string& store, std::vector<std::string>& lines, std::string& error)
{
    try {
        CertificateStore source(toWide(store));
        // Each thumbprint is looked up again through a Certificate to get its expiry and name; a
        // line reads "thumbprint expiry name".
        for (const std::string& thumbprint : source.folder().thumbprints()) {
            Certificate cert(toWide(store));
            cert.find(thumbprint);
            lines.push_back(thumbprint + " " + toNarrow(cert.getExpiryCStr()) + " " + toNarrow(cert.getName()));
        }
    } catch (const Ex& e) {
        error = e.message();
        return false;
    }
    return true;
}

bool deleteCertificate(const std::string& store, const std::string& thumbprint, std::string& error)
{
    auto folder = certstore::Store::open(certstore::Location::User, toWide(store));
    if (!folder) {
        error = "Cannot open the store " + store;
        return false;
    }
    certstore::KeyProvInfo info;
    // The key information is read before the certificate is removed, and its container is deleted
    // only after removal succeeds, so a failed removal leaves the key in place.
    const bool hasKey = folder->getKeyProvInfo(thumbprint, info);
    if (!folder->remove(upper(thumbprint))) {
        error = "No certificate " + thumbprint + " in " + store;
        return false;
    }
    if (hasKey)
        certstore::deleteKeyContainer(info.container);
    return true;
}

} // namespace certtool
