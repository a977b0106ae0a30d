/*
 * Produces the bytes for a signature's /Contents. computeSignature picks one of three paths: a
 * remote server signs the SHA-1 hex of the ranges, signCms builds a detached SignedData by hand
 * with the der helpers and signs it through OpenSSL, or signRawRsa signs through Hasher. The
 * caller must set buffer, the two ranges, key and certificate first. signCms keeps its result in
 * cmsOutput_, may splice in a time-stamp token, and then copies it to `out`. Revocation data and
 * time-stamp tokens come from process-wide hooks that fall back to the network clients when
 * nothing is installed.
 */
#include "pdflib/sign/signature.h"

#include "base/diag.h"
#include "base/ex.h"
#include "base/hook.h"
#include "base/seams.h"
#include "base/text.h"
#include "pdflib/security/protectedvalue.h"
#include "pdflib/sign/asnnode.h"
#include "pdflib/sign/certificate.h"
#include "pdflib/sign/der.h"
#include "pdflib/sign/derlength.h"
#include "pdflib/sign/hasher.h"
#include "pdflib/sign/key.h"
#include "pdflib/sign/sizecache.h"
#include "platform/registry/regkey.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace {

// Every Ex thrown in this file carries this stem.
constexpr const char* kStem = "signature";

// Dotted object identifiers, each passed to der::oid to get its DER encoding.
constexpr const char* kOidData = "1.2.840.113549.1.7.1";
constexpr const char* kOidSignedData = "1.2.840.113549.1.7.2";
constexpr const char* kOidContentType = "1.2.840.113549.1.9.3";
constexpr const char* kOidMessageDigest = "1.2.840.113549.1.9.4";
constexpr const char* kOidRevocationInfo = "1.2.840.113583.1.1.8";
constexpr const char* kOidRsaEncryption = "1.2.840.113549.1.1.1";

// A function-local static, so the hook is built on first use and needs no particular order of
// static initialisation.
InstallableHook<RevocationFetcher>& revocationFetcher()
{
    static InstallableHook<RevocationFetcher> fetcher;
    return fetcher;
}

InstallableHook<TimestampFetcher>& timestampFetcher()
{
    static InstallableHook<TimestampFetcher> fetcher;
    return fetcher;
}

// With a null output pointer, i2d_X509 allocates the buffer itself; the bytes are copied out and
// the buffer freed with OPENSSL_free. A size of 0 or less means encoding failed.
der::Bytes encoded(X509* certificate)
{
    unsigned char* bytes = nullptr;
    const int size = i2d_X509(certificate, &bytes);
    if (size <= 0)
        throw Ex(kStem, __LINE__, "unable to encode certificate");
    der::Bytes out(bytes, bytes + size);
    OPENSSL_free(bytes);
    return out;
}

// IssuerAndSerialNumber of the signer.
der::Bytes issuerAndSerial(X509* certificate)
{
    // The issuer Name and the serial INTEGER are DER-encoded separately, concatenated, and wrapped
    // in one SEQUENCE. Both OpenSSL buffers are freed on the failure path as well as on success.
    unsigned char* name = nullptr;
    const int nameSize = i2d_X509_NAME(X509_get_issuer_name(certificate), &name);
    unsigned char* serial = nullptr;
    const int serialSize = i2d_ASN1_INTEGER(X509_get0_serialNumber(certificate), &serial);
    if (nameSize <= 0 || serialSize <= 0) {
        OPENSSL_free(name);
        OPENSSL_free(serial);
        throw Ex(kStem, __LINE__, "unable to encode the signer's issuer and serial number");
    }
    der::Bytes content(name, name + nameSize);
    content.insert(content.end(), serial, serial + serialSize);
    OPENSSL_free(name);
    OPENSSL_free(serial);
    return der::tlv(der::kSequence, content);
}

// Builds SEQUENCE { type OID, SET { value } }, so each attribute carries exactly one value.
der::Bytes attribute(const char* oid, const der::Bytes& value)
{
    const der::Bytes type = der::oid(oid);
    const der::Bytes values = der::tlv(der::kSet, value);
    return der::tlv(der::kSequence, der::join({&type, &values}));
}

// Builds an AlgorithmIdentifier. The digest algorithm is written without parameters, while
// rsaEncryption gets an explicit NULL (tag kNull, length 0).
der::Bytes algorithm(const char* oid, bool nullParameters)
{
    der::Bytes content = der::oid(oid);
    if (nullParameters) {
        content.push_back(der::kNull);
        content.push_back(0);
    }
    return der::tlv(der::kSequence, content);
}

const EVP_MD* digestFor(std::string_view hashOid)
{
    // Any string other than the SHA-256 OID selects SHA-1, including an unknown or empty one.
    return hashOid == kOidSha256 ? EVP_sha256() : EVP_sha1();
}

// RSA PKCS #1 v1.5 over `data` with the digest `md`, big-endian as DER wants it.
der::Bytes rsaSign(Key& key, const EVP_MD* md, const der::Bytes& data)
{
    // The signature is made in two calls: the first EVP_DigestSign only reports the maximum
    // length, the second writes the signature, and a final resize trims to the length actually
    // produced. pkeyContext belongs to the context, so freeing the context alone is enough, and it
    // is freed before any throw.
    EVP_PKEY* pkey = key.pkey(); // loads a key file now, and throws when it cannot be read
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pkeyContext = nullptr;
    size_t length = 0;
    der::Bytes signature;
    bool ok = context && EVP_DigestSignInit(context, &pkeyContext, md, nullptr, pkey) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pkeyContext, RSA_PKCS1_PADDING) == 1 &&
              EVP_DigestSign(context, nullptr, &length, data.data(), data.size()) == 1;
    if (ok) {
        signature.resize(length);
        ok = EVP_DigestSign(context, signature.data(), &length, data.data(), data.size()) == 1;
        signature.resize(length);
    }
    EVP_MD_CTX_free(context);
    if (!ok)
        throw Ex::fromSystemError(kStem, __LINE__, "CryptMsgUpdate1 failed", 0x80090006u);
    return signature;
}

std::string hashAlgoFromRegistry()
{
    const RegKey key(u"Software\\Ravenquill", KEY_READ);
    // The comparison ignores case, so "SHA256" also selects SHA-256. A missing value reads as
    // "sha1", and any other text also gives SHA-1.
    return equalsNoCase(toNarrow(key.readString(u"hashAlgo", u"sha1")), "sha256") ? kOidSha256 : kOidSha1;
}

// The Windows statuses of the base chain policy.
constexpr uint32_t kTrustCertSignature = 0x80096004; // TRUST_E_CERT_SIGNATURE
constexpr uint32_t kCertChaining = 0x800B010A; // CERT_E_CHAINING
constexpr uint32_t kCertUntrustedRoot = 0x800B0109; // CERT_E_UNTRUSTEDROOT
constexpr uint32_t kCertExpired = 0x800B0101; // CERT_E_EXPIRED
constexpr uint32_t kCertRevoked = 0x800B010C; // CERT_E_REVOKED
constexpr uint32_t kNoRevocationCheck = 0x80092012; // CRYPT_E_NO_REVOCATION_CHECK

// The base policy's status for a chain's trust bits: 0 for a chain it accepts. One status for the
// first fault in this order, so a chain that is both expired and revoked reports the expiry.
uint32_t basePolicyStatus(uint32_t trust) noexcept
{
    if (trust & chaintrust::NotSignatureValid)
        return kTrustCertSignature;
    if (trust & chaintrust::PartialChain)
        return kCertChaining;
    if (trust & chaintrust::UntrustedRoot)
        return kCertUntrustedRoot;
    if (trust & chaintrust::NotTimeValid)
        return kCertExpired;
    if (trust & chaintrust::Revoked)
        return kCertRevoked;
    if (trust & chaintrust::RevocationUnknown)
        return kNoRevocationCheck;
    return 0;
}

// Throws unless the base policy accepts the chain. Revocation that could not be checked is no reason
// to refuse: whether any data was found at all is the caller's next question.
void checkBasePolicy(uint32_t trust)
{
    // Revocation that could not be checked is only logged; every other non-zero status throws with
    // its hex code in the message.
    const uint32_t status = basePolicyStatus(trust);
    if (status == kNoRevocationCheck)
        dtrace("CRYPT_E_NO_REVOCATION_CHECK occurred\n");
    else if (status != 0)
        throw Ex(kStem, __LINE__, formatString("CertVerifyCertificateChainPolicy invalid policy status %X", status));
}

} // namespace

RevocationFetcher setRevocationFetcher(RevocationFetcher fetcher)
{
    // Returns the fetcher that was installed before, so a caller can restore it afterwards.
    return revocationFetcher().install(std::move(fetcher));
}

TimestampFetcher setTimestampFetcher(TimestampFetcher fetcher)
{
    return timestampFetcher().install(std::move(fetcher));
}

RevocationData fetchRevocationData(const Certificate& certificate)
{
    const RevocationFetcher fetcher = revocationFetcher().installed();
    // When nothing is installed, the network default runs.
    return fetcher ? fetcher(certificate) : fetchRevocationFromNetwork(certificate);
}

void fetchTimestamp(const unsigned char* digest20, const std::string& urlList, std::vector<unsigned char>& token,
                    int& responseLength)
{
    // digest20 is the SHA-1 that signCms computes over the SignerInfo's signature value.
    const TimestampFetcher fetcher = timestampFetcher().installed();
    if (fetcher)
        fetcher(digest20, urlList, token, responseLength);
    else
        fetchTimestampFromNetwork(digest20, urlList, token, responseLength);
}

// The registry is read each time a Signature is built, and cloneSettings builds one too, but the
// clone then overwrites hashOid with the source's value.
Signature::Signature()
    : signingTime(currentTime())
    , hashOid(hashAlgoFromRegistry())
{
}

Signature::~Signature()
{
    // A clone never owns the server, so destroying both the original and the clone deletes it only
    // once. The clone must not use the server after the original is gone.
    if (ownsServer_)
        delete server;
}

// buffer, the ranges and cmsOutput_ are left at their defaults. key and certificate are copied as
// pointers, so the clone shares them with the original.
std::unique_ptr<Signature> Signature::cloneSettings() const
{
    auto copy = std::make_unique<Signature>();
    copy->key = key;
    copy->certificate = certificate;
    copy->signingTime = signingTime;
    copy->useTimestamp = useTimestamp;
    copy->embedRevocationData = embedRevocationData;
    copy->timestampUrls = timestampUrls;
    copy->subFilter = subFilter;
    copy->serverCertThumbprint = serverCertThumbprint;
    copy->certified = certified;
    copy->docMdpPermission = docMdpPermission;
    copy->remote = remote;
    copy->server = server;
    copy->ownsServer_ = false;
    copy->hashOid = hashOid;
    return copy;
}

void Signature::hashRanges(const char* digestName, unsigned char* digest, unsigned& size) const
{
    const EVP_MD* md = digestFor(digestName);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // A range whose length is 0 or negative is skipped; with both empty, the result is the digest
    // of no data. `digest` must have room for EVP_MAX_MD_SIZE bytes.
    const bool ok = context && EVP_DigestInit_ex(context, md, nullptr) == 1 &&
                    (len1 <= 0 || EVP_DigestUpdate(context, buffer + start1, static_cast<size_t>(len1)) == 1) &&
                    (len2 <= 0 || EVP_DigestUpdate(context, buffer + start2, static_cast<size_t>(len2)) == 1) &&
                    EVP_DigestFinal_ex(context, digest, &size) == 1;
    EVP_MD_CTX_free(context);
    if (!ok)
        throw Ex::fromSystemError(kStem, __LINE__, "CryptMsgUpdate2 failed", 0x80090006u);
}

std::string Signature::getHashHex() const
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    // Always SHA-1, whatever hashOid says.
    hashRanges(kOidSha1, digest, size);
    return toHex(digest, size, true);
}

void Signature::computeSignature(MemBuffer& out)
{
    // remote without a server falls through to local signing.
    if (remote && server) {
        server->signHash(getHashHex(), *this, out);
        return;
    }
    if (subFilter == kSubFilterCms)
        signCms(out);
    else
        signRawRsa(out);
}

void Signature::signRawRsa(MemBuffer& out)
{
    if (!key)
        throw Ex(kStem, __LINE__, "Certificate must be selected first");
    Hasher hasher(key);
    if (len1 > 0)
        hasher.hashData(buffer + start1, static_cast<size_t>(len1));
    if (len2 > 0)
        hasher.hashData(buffer + start2, static_cast<size_t>(len2));
    hasher.signHash(key->keySpec(), out);
}

void Signature::signCms(MemBuffer& out)
{
    // Both a Certificate object and its X509 context are required, and so is a key.
    if (!certificate || !certificate->context())
        throw Ex(kStem, __LINE__, "Certificate must be selected first");
    if (!key)
        throw Ex(kStem, __LINE__, "Certificate must be selected first");
    // The PIN unlocks the signer's key file.
    if (const std::string pin = readSigningPin(); !pin.empty())
        key->setPin(pin);

    // The chain, signer first, as encoded certificates.
    std::vector<der::Bytes> chain;
    for (X509* c : certificate->chain())
        chain.push_back(encoded(c));
    // With no chain available, only the signer's own certificate is embedded.
    if (chain.empty())
        chain.push_back(encoded(certificate->context()));

    MemBuffer revocation;
    bool withRevocation = false;
    // Revocation data is fetched only when a chain exists. A failure is forgiven only for a
    // one-certificate chain, which is then signed without revocation data; any longer chain
    // rethrows with advice attached.
    if (embedRevocationData && !certificate->chain().empty()) {
        try {
            withRevocation = verifyChain(revocation);
        } catch (const Ex& e) {
            if (certificate->chain().size() != 1)
                throw Ex(kStem, __LINE__,
                         "Unable to obtain revocation data. Perhaps try unchecking 'Embed Revocation Status' and try "
                         "again or contact your certificate provider.\nReason: " +
                             e.getMessage());
        }
    }

    // The signed attributes: content type, message digest, and the revocation data when present.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digestSize = 0;
    // The digest over both ranges uses hashOid, and the same algorithm is named in the SignerInfo
    // and in digestAlgorithms.
    hashRanges(hashOid.c_str(), digest, digestSize);
    std::vector<der::Bytes> attributes;
    attributes.push_back(attribute(kOidContentType, der::oid(kOidData)));
    attributes.push_back(attribute(kOidMessageDigest, der::tlv(der::kOctetString, digest, digestSize)));
    if (withRevocation)
        attributes.push_back(attribute(kOidRevocationInfo,
                                       der::Bytes(revocation.data(), revocation.data() + revocation.size())));
    // What is signed is the attributes' DER as a SET; the SignerInfo carries them as [0] IMPLICIT.
    der::Bytes signedAttributes = der::setOf(attributes);
    const der::Bytes signatureValue = rsaSign(*key, digestFor(hashOid), signedAttributes);
    // Only the tag byte is replaced, turning the SET into [0] IMPLICIT; the length and content
    // bytes stay as they were when signed.
    signedAttributes[0] = 0xA0;

    // Version 1 is used both for the SignerInfo, whose sid is issuer and serial, and for the
    // SignedData.
    const der::Bytes version = der::integer(1);
    const der::Bytes sid = issuerAndSerial(certificate->context());
    const der::Bytes digestAlgorithm = algorithm(hashOid.c_str(), false);
    const der::Bytes signatureAlgorithm = algorithm(kOidRsaEncryption, true);
    const der::Bytes signatureOctets = der::tlv(der::kOctetString, signatureValue);
    const der::Bytes signerInfo = der::tlv(der::kSequence, der::join({&version, &sid, &digestAlgorithm,
                                                                      &signedAttributes, &signatureAlgorithm,
                                                                      &signatureOctets}));
    const der::Bytes digestAlgorithms = der::tlv(der::kSet, digestAlgorithm);
    const der::Bytes content = der::tlv(der::kSequence, der::oid(kOidData)); // detached: no content
    der::Bytes certificateBytes;
    for (const der::Bytes& c : chain)
        certificateBytes.insert(certificateBytes.end(), c.begin(), c.end());
    // The certificates go into a [0] IMPLICIT SET with no sorting, signer or chain order as
    // collected above.
    const der::Bytes certificates = der::tlv(0xA0, certificateBytes);
    const der::Bytes signerInfos = der::tlv(der::kSet, signerInfo);
    const der::Bytes signedData =
        der::tlv(der::kSequence, der::join({&version, &digestAlgorithms, &content, &certificates, &signerInfos}));
    const der::Bytes type = der::oid(kOidSignedData);
    const der::Bytes explicitContent = der::tlv(0xA0, signedData);
    const der::Bytes contentInfo = der::tlv(der::kSequence, der::join({&type, &explicitContent}));

    if (!cmsOutput_)
        cmsOutput_ = std::make_unique<CmsOutput>();
    CmsOutput& cms = *cmsOutput_;
    // The reservation grows with the revocation data. For example, 3000 bytes of revocation data
    // give 53000, and both this encoding and the later time-stamp splice must fit within it.
    cms.reserved = revocation.size() + 50000;
    cms.message.reset();
    if (static_cast<int>(contentInfo.size()) > cms.reserved ||
        !cms.message.writeBytes(contentInfo.data(), static_cast<int>(contentInfo.size())))
        throw Ex::fromSystemError(kStem, __LINE__, "CryptMsgGetParam failed", 0x800700EAu);

    if (useTimestamp && !timestampUrls.empty()) {
        const AsnNode tree(cms.message.data(), static_cast<size_t>(cms.message.size()));
        // Counting from 0, the SignerInfo's children are version, sid, digestAlgorithm, signed
        // attributes, signatureAlgorithm and the signature value, so the signature value is child
        // 5. The signed attributes are always present here, which keeps that index fixed.
        const AsnNode* encryptedDigest = signerInfoOf(tree)->getChild(5);
        unsigned char tsDigest[20];
        unsigned tsSize = 0;
        // The time-stamp imprint is always SHA-1 over the signature value's content, whatever
        // hashOid is.
        EVP_Digest(encryptedDigest->contentStart(), encryptedDigest->contentLength(), tsDigest, &tsSize, EVP_sha1(),
                   nullptr);
        std::vector<unsigned char> token;
        int responseLength = 0;
        fetchTimestamp(tsDigest, timestampUrls, token, responseLength);
        addToSignature(cms, token);
        recordTimestampSize(timestampUrls, responseLength);
    }

    // `out` is cleared first, so it ends up holding exactly the final message, including any
    // spliced token.
    out.reset();
    if (!out.writeBytes(cms.message.data(), cms.message.size()))
        throw Ex::fromSystemError(kStem, __LINE__, "CryptMsgGetParam failed", 0x8007000Eu);
    recordSignatureSize(*certificate, embedRevocationData, cms.message.size());
}

bool Signature::verifyChain(MemBuffer& out)
{
    // A chain that fails on its own trust fails whatever the revocation data says, so it is refused
    // before any server is asked; then the chain is judged again with what was fetched.
    checkBasePolicy(certificate->trustStatus());
    const RevocationData data = fetchRevocationData(*certificate);
    checkBasePolicy(certificate->trustStatus() | chainRevocationStatus(certificate->chain(), data.crls, data.ocsp));
    // Reaching this throw means the policy accepted the chain, yet signing still fails when
    // neither CRLs nor OCSP answers were returned.
    if (data.crls.empty() && data.ocsp.empty())
        throw Ex(kStem, __LINE__, "No revocation data found.");
    uint32_t crlTotal = 0, ocspTotal = 0;
    for (const auto& c : data.crls)
        crlTotal += static_cast<uint32_t>(c.size());
    for (const auto& o : data.ocsp)
        ocspTotal += static_cast<uint32_t>(o.size());
    // The sums assume each header written by encodeDerLength takes 6 bytes. For example, CRLs
    // totalling 1000 bytes give a [0] of length 1006 holding a SEQUENCE of length 1000, which adds
    // 1012 to the outer length.
    const uint32_t total = (data.crls.empty() ? 0 : crlTotal + 12) + (data.ocsp.empty() ? 0 : ocspTotal + 12);
    encodeDerLength(out, 0x30, total);
    if (!data.crls.empty()) {
        encodeDerLength(out, 0xA0, crlTotal + 6);
        encodeDerLength(out, 0x30, crlTotal);
        for (const auto& c : data.crls)
            out.writeBytes(c.data(), static_cast<int>(c.size()));
    }
    if (!data.ocsp.empty()) {
        encodeDerLength(out, 0xA1, ocspTotal + 6);
        encodeDerLength(out, 0x30, ocspTotal);
        for (const auto& o : data.ocsp)
            out.writeBytes(o.data(), static_cast<int>(o.size()));
    }
    // Failed writes are not checked one by one; the buffer's failure state is checked once here.
    if (out.failed())
        throw Ex::fromSystemError(kStem, __LINE__, "No revocation data found.", 0x8007000Eu);
    return true;
}
