/*
 * Creates a 2048-bit RSA key in a newly named key container and a self-signed X.509 v3 certificate
 * for it, signed with SHA-256. It then adds the certificate to the user's "MY" store and links it
 * to the container. create checks the subject first, then makes and writes the key, and only then
 * builds and stores the certificate inside a try block whose handler deletes the container on any
 * failure. The container name, thumbprint and DER bytes are kept only after every step has
 * succeeded, and getThumbprint throws until then.
 */
#include "pdflib/sign/selfsigned.h"

#include "base/ex.h"
#include "base/seams.h"
#include "base/text.h"
#include "base/winerror.h"
#include "pdflib/sign/certificatestore.h"
#include "pdflib/sign/key.h"
#include "platform/certstore/certstore.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace {
constexpr const char* kStem = "selfsigned";
// The longest serial number a certificate may carry: verifiers that hold to that limit (NSS, and so
// pdfsig) refuse a longer one, and with it every signature the certificate makes.
constexpr int kSerialSize = 20;

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using OctetsPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;

// Every error here leaves through this throw, tagged with kStem and the given number; the code
// defaults to invalid parameter.
[[noreturn]] void fail(int line, const char* message, uint32_t code = winerr::InvalidParameter)
{
    throw Ex::fromSystemError(kStem, line, message, code);
}

// The fields in the order of the subject text, with their attribute.
struct Field {
    const char* key;
    int nid;
    // A pointer to the subject member, so encodeName and subjectText read the same table and agree
    // on the order.
    const std::u16string SelfSignedSubject::*value;
};
constexpr Field kFields[] = {
    {"CN=", NID_commonName, &SelfSignedSubject::commonName},
    {"OU=", NID_organizationalUnitName, &SelfSignedSubject::orgUnit},
    {"O=", NID_organizationName, &SelfSignedSubject::orgName},
    {"L=", NID_localityName, &SelfSignedSubject::localeName},
    {"S=", NID_stateOrProvinceName, &SelfSignedSubject::stateName},
    {"C=", NID_countryName, &SelfSignedSubject::countryCode},
    {"E=", NID_pkcs9_emailAddress, &SelfSignedSubject::email},
};

// The name, its attributes encoded in the order of the subject text (values taken as given, so a
// comma inside a value stays part of it).
NamePtr encodeName(const SelfSignedSubject& subject)
{
    NamePtr name(X509_NAME_new());
    if (!name)
        fail(179, "Unable to allocate memory for name blob", winerr::NotEnoughMemory);
    for (const Field& field : kFields) {
        // The narrowed bytes are declared as UTF-8 below; an empty value adds no attribute.
        const std::string value = toNarrow(subject.*field.value);
        if (value.empty())
            continue;
        // Location -1 appends and set 0 starts a new RDN, so each attribute is its own
        // single-valued RDN in table order.
        if (X509_NAME_add_entry_by_NID(name.get(), field.nid, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0) != 1)
            fail(189, "CertStrToName");
    }
    // With all fields empty there is no name to issue to.
    if (X509_NAME_entry_count(name.get()) == 0)
        fail(174, "CertStrToName");
    return name;
}

// "hlw-<time low>-<time high>-<ms since start>-<rand()>", the generator seeded once per process.
std::string newContainerName()
{
    static std::once_flag seeded;
    std::call_once(seeded, [] { std::srand(static_cast<unsigned>(std::time(nullptr))); });
    const int64_t now = static_cast<int64_t>(currentTime());
    const uint32_t ticks = tickCountMs();
    // The 64-bit time is split into its low and high 32 bits, each printed as a signed int, so a
    // half at or above 2^31 prints as negative.
    return formatString("hlw-%d-%d-%d-%d", static_cast<int>(static_cast<uint32_t>(now)),
                        static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(now) >> 32)),
                        static_cast<int>(ticks), std::rand());
}

// kSerialSize random bytes, the top bit cleared and the next one set, so that the serial is positive
// and its DER content exactly kSerialSize bytes (no sign byte added, no leading zero dropped).
IntegerPtr newSerial()
{
    unsigned char bytes[kSerialSize];
    fillRandom(bytes, kSerialSize);
    // The first byte lands in 0x40 to 0x7F: 0x00 becomes 0x40 and 0xFF becomes 0x7F, so it is
    // never zero and never needs a sign byte.
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x40);
    BIGNUM* number = BN_bin2bn(bytes, kSerialSize, nullptr);
    IntegerPtr serial(number ? BN_to_ASN1_INTEGER(number, nullptr) : nullptr);
    BN_free(number);
    if (!serial)
        fail(233, "CryptGenRandom", winerr::NotEnoughMemory);
    return serial;
}

// SHA-256 over the DER public-key information.
OctetsPtr keyIdentifier(EVP_PKEY* key)
{
    unsigned char* info = nullptr;
    // With a null pointer i2d_PUBKEY allocates the DER itself, released with OPENSSL_free once
    // hashed.
    const int size = i2d_PUBKEY(key, &info);
    if (size <= 0)
        fail(296, "CryptExportPublicKeyInfo");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    const bool hashed = EVP_Digest(info, static_cast<size_t>(size), digest, &length, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(info);
    if (!hashed)
        fail(309, "CryptHashData");
    OctetsPtr id(ASN1_OCTET_STRING_new());
    // length is 32 for SHA-256; the same identifier is reused as the authority key identifier.
    if (!id || ASN1_OCTET_STRING_set(id.get(), digest, static_cast<int>(length)) != 1)
        fail(319, "malloc", winerr::NotEnoughMemory);
    return id;
}

void addExtension(X509* cert, int nid, void* value, int line)
{
    // The value is encoded into the certificate rather than kept, so callers free their own copy
    // afterwards; a null value stands for a failed build and throws.
    if (!value || X509_add1_ext_i2d(cert, nid, value, 0, X509V3_ADD_APPEND) != 1)
        fail(line, "CryptEncodeObject");
}

// Subject key identifier, key usage, basic constraints, authority key identifier, extended key
// usage: none critical, in this order.
void addExtensions(X509* cert, const ASN1_OCTET_STRING* id, const X509_NAME* name, const ASN1_INTEGER* serial)
{
    addExtension(cert, NID_subject_key_identifier, const_cast<ASN1_OCTET_STRING*>(id), 342);

    ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
    // 0xC6: digitalSignature, nonRepudiation, keyCertSign, cRLSign.
    bool ok = usage != nullptr;
    for (int bit : {0, 1, 5, 6})
        ok = ok && ASN1_BIT_STRING_set_bit(usage, bit, 1) == 1;
    addExtension(cert, NID_key_usage, ok ? usage : nullptr, 380);
    ASN1_BIT_STRING_free(usage);

    BASIC_CONSTRAINTS* constraints = BASIC_CONSTRAINTS_new();
    if (constraints) {
        // Any nonzero boolean reads as true, so the certificate is a CA; a path length of 1 allows
        // at most one CA certificate below it.
        constraints->ca = 0xFF;
        constraints->pathlen = ASN1_INTEGER_new();
        if (!constraints->pathlen || ASN1_INTEGER_set(constraints->pathlen, 1) != 1) {
            BASIC_CONSTRAINTS_free(constraints);
            constraints = nullptr;
        }
    }
    addExtension(cert, NID_basic_constraints, constraints, 420);
    BASIC_CONSTRAINTS_free(constraints);

    AUTHORITY_KEYID* authority = AUTHORITY_KEYID_new();
    GENERAL_NAME* issuer = GENERAL_NAME_new();
    X509_NAME* issuerName = X509_NAME_dup(name);
    ok = authority && issuer && issuerName;
    if (ok) {
        // set0 hands the name to the general name, so the local pointer is cleared to keep the
        // free below from releasing it twice.
        GENERAL_NAME_set0_value(issuer, GEN_DIRNAME, issuerName);
        issuerName = nullptr;
        // A self-signed certificate is its own authority, so key identifier, serial and issuer
        // name repeat its own.
        authority->keyid = ASN1_OCTET_STRING_dup(id);
        authority->serial = ASN1_INTEGER_dup(serial);
        authority->issuer = sk_GENERAL_NAME_new_null();
        ok = authority->keyid && authority->serial && authority->issuer &&
             sk_GENERAL_NAME_push(authority->issuer, issuer) > 0;
        // Once pushed, the general name belongs to the stack inside authority and is freed with
        // it.
        if (ok)
            issuer = nullptr;
    }
    // Frees only what was not handed over; after success both pointers are null.
    X509_NAME_free(issuerName);
    GENERAL_NAME_free(issuer);
    addExtension(cert, NID_authority_key_identifier, ok ? authority : nullptr, 500);
    AUTHORITY_KEYID_free(authority);

    EXTENDED_KEY_USAGE* purposes = sk_ASN1_OBJECT_new_null();
    // The OID is given in dotted form; the 1 accepts numeric form only.
    ASN1_OBJECT* purpose = OBJ_txt2obj("1.2.840.113583.1.1.5", 1);
    ok = purposes && purpose && sk_ASN1_OBJECT_push(purposes, purpose) > 0;
    // A purpose that was not pushed is not owned by the stack, so it is freed here; a pushed one
    // is freed with pop_free below.
    if (!ok)
        ASN1_OBJECT_free(purpose);
    addExtension(cert, NID_ext_key_usage, ok ? purposes : nullptr, 553);
    sk_ASN1_OBJECT_pop_free(purposes, ASN1_OBJECT_free);
}

// Now, and the same date and time two years later (a 29 February ends on 1 March).
void setValidity(X509* cert)
{
    const time_t now = currentTime();
    std::tm later{};
    // gmtime_r and timegm both work in UTC, so the local time zone cannot move the end; timegm
    // normalises a day past the month's end.
    gmtime_r(&now, &later);
    later.tm_year += 2;
    const time_t until = timegm(&later);
    if (!ASN1_TIME_set(X509_getm_notBefore(cert), now) || !ASN1_TIME_set(X509_getm_notAfter(cert), until))
        fail(260, "CertCreateCertificate");
}

// Fills every field and extension before X509_sign, which must come last because the signature
// covers them all, and returns the signed certificate as DER.
std::vector<unsigned char> buildCertificate(EVP_PKEY* key, const X509_NAME* name)
{
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
        fail(240, "malloc", winerr::NotEnoughMemory);
    const IntegerPtr serial = newSerial();
    // Using the same name as subject and issuer makes the certificate self-issued.
    if (X509_set_serialNumber(cert.get(), serial.get()) != 1 || X509_set_subject_name(cert.get(), name) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key) != 1)
        fail(285, "CryptExportPublicKeyInfo");
    setValidity(cert.get());
    const OctetsPtr id = keyIdentifier(key);
    addExtensions(cert.get(), id.get(), name, serial.get());
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0)
        fail(574, "CryptSignAndEncodeCertificate");
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert.get(), &der);
    if (size <= 0)
        fail(587, "CryptSignAndEncodeCertificate");
    std::vector<unsigned char> encoded(der, der + size);
    OPENSSL_free(der);
    return encoded;
}

} // namespace

// Example: commonName "Test" and countryCode "US" give "CN=Test, C=US"; values are joined
// unescaped.
std::u16string SelfSignedCertificate::subjectText(const SelfSignedSubject& subject)
{
    std::u16string text;
    for (const Field& field : kFields) {
        const std::u16string& value = subject.*field.value;
        if (value.empty())
            continue;
        if (!text.empty())
            text += u", ";
        text += toWide(field.key) + value;
    }
    return text;
}

void SelfSignedCertificate::create(const SelfSignedSubject& subject)
{
    // The name is encoded before any container exists, so a subject with no fields throws with
    // nothing to clean up.
    const NamePtr name = encodeName(subject);
    std::string container = newContainerName();
    // A name already in use throws FileExists instead of touching that container.
    if (certstore::keyContainerExists(container))
        fail(204, "CryptAcquireContext", winerr::FileExists);
    KeyPtr key(EVP_RSA_gen(2048));
    if (!key)
        fail(221, "CryptGenKey", winerr::NotSupported);
    if (!certstore::writeKeyContainer(container, key.get()))
        fail(204, "CryptAcquireContext", getLastError());
    std::string thumbprint;
    // From here on the container exists, so every failure passes through the handler below.
    try {
        std::vector<unsigned char> encoded = buildCertificate(key.get(), name.get());
        CertificateStore my(u"MY");
        if (!my.folder().add(encoded.data(), encoded.size(), &thumbprint))
            fail(601, "CertAddEncodedCertificateToStore", getLastError());
        if (!my.folder().setKeyProvInfo(thumbprint, {container, kAtSignature})) {
            // The error is read before remove, which could otherwise replace it.
            const uint32_t error = getLastError();
            my.folder().remove(thumbprint);
            fail(615, "CertSetCertificateContextProperty", error);
        }
        // Swapped in only after the certificate is stored and linked to its key.
        encoded_.swap(encoded);
    } catch (...) {
        // A container without its certificate would stay forever: nothing lists or deletes it.
        certstore::deleteKeyContainer(container);
        throw;
    }
    // Set after the try; an empty thumbprint_ means create has not yet succeeded.
    container_ = container;
    thumbprint_ = thumbprint;
}

std::u16string SelfSignedCertificate::getThumbprint() const
{
    if (thumbprint_.empty())
        throw Ex(kStem, 621, "Must create self signed before calling getThumbprint()");
    return toWide(thumbprint_);
}
