// Signature: the bytes that go into a signature's /Contents. A detached CMS SignedData encoded by our
// own DER writer (signed attributes: content type, message digest and, when asked, the chain's
// revocation data; the time-stamp token as an unsigned attribute), a bare RSA signature for the
// x509.rsa_sha1 sub-filter, or what a signing server returns for the SHA-1 of the signed ranges.
// Errors throw `Ex` (stem signature).
#pragma once

#include "base/membuffer.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class AsnNode;
class Certificate;
class Key;
class Signature;

constexpr const char* kSubFilterCms = "/adbe.pkcs7.detached";
constexpr const char* kSubFilterRawRsa = "/adbe.x509.rsa_sha1";
constexpr const char* kOidSha1 = "1.3.14.3.2.26";
constexpr const char* kOidSha256 = "2.16.840.1.101.3.4.2.1";

// A client of a remote signing server.
class SigServerInterface {
public:
    virtual ~SigServerInterface() = default;
    // Has the server sign `hashHex` (the upper-case hex SHA-1 of the signed ranges) and puts what it
    // returns, the bytes for /Contents, into `out`. Throws `Ex`.
    virtual void signHash(const std::string& hashHex, Signature& signature, MemBuffer& out) = 0;
};

// The encoded SignedData and the reservation the time-stamp splice must stay within.
struct CmsOutput {
    MemBuffer message;
    int reserved = 0;
};

// The revocation data of a signer's chain, in chain order: encoded CRLs and OCSP responses.
struct RevocationData {
    std::vector<std::vector<unsigned char>> crls;
    std::vector<std::vector<unsigned char>> ocsp;
};

// Where revocation data and time-stamp tokens come from while signing. The network clients are
// installed by default; tests put stand-ins in.
using RevocationFetcher = std::function<RevocationData(const Certificate&)>;
// Fills `token` (a complete ContentInfo) for the 20-byte digest from one of the blank-separated
// servers, and `responseLength` with the length of the server's whole reply. Throws `Ex`.
using TimestampFetcher = std::function<void(const unsigned char* digest20, const std::string& urlList,
                                            std::vector<unsigned char>& token, int& responseLength)>;
// The defaults: CRLs from the distribution points and OCSP answers from the signer's responder; a
// token from the time-stamp client.
RevocationData fetchRevocationFromNetwork(const Certificate& certificate);
void fetchTimestampFromNetwork(const unsigned char* digest20, const std::string& urlList,
                               std::vector<unsigned char>& token, int& responseLength);
// Installs a fetcher; an empty function puts the default back. Returns the one replaced.
RevocationFetcher setRevocationFetcher(RevocationFetcher fetcher);
TimestampFetcher setTimestampFetcher(TimestampFetcher fetcher);
// The installed fetchers (the default when none was set).
RevocationData fetchRevocationData(const Certificate& certificate);
void fetchTimestamp(const unsigned char* digest20, const std::string& urlList, std::vector<unsigned char>& token,
                    int& responseLength);

class Signature {
public:
    // Defaults, with the digest algorithm read from the registry value "hashAlgo".
    Signature();
    ~Signature();
    // A copy of every setting (for the size estimate); the byte ranges and the output stay empty,
    // and the server client is shared, not owned.
    std::unique_ptr<Signature> cloneSettings() const;
    Signature(const Signature&) = delete;
    Signature& operator=(const Signature&) = delete;

    // The dispatch: remote server, CMS, or bare RSA, by the settings.
    void computeSignature(MemBuffer& out);
    void signCms(MemBuffer& out);
    void signRawRsa(MemBuffer& out);
    // Upper-case hex of the SHA-1 over both ranges.
    std::string getHashHex() const;
    // Appends the chain's revocation data to `out` as [0] CRLs and [1] OCSP responses; true, or throws.
    bool verifyChain(MemBuffer& out);

    // The byte ranges (set by the pending signature before computeSignature).
    const unsigned char* buffer = nullptr;
    int start1 = 0, len1 = 0, start2 = 0, len2 = 0;
    Key* key = nullptr;
    Certificate* certificate = nullptr;
    std::time_t signingTime;
    bool useTimestamp = true;
    bool embedRevocationData = true;
    std::string timestampUrls;
    std::string subFilter;
    std::string serverCertThumbprint;
    bool certified = false;
    int docMdpPermission = 1;
    bool remote = false;
    // Owned unless it came with cloneSettings.
    SigServerInterface* server = nullptr;
    std::string hashOid;

    const CmsOutput* cmsOutput() const noexcept { return cmsOutput_.get(); }

private:
    void hashRanges(const char* digestName, unsigned char* digest, unsigned& size) const;
    std::unique_ptr<CmsOutput> cmsOutput_;
    bool ownsServer_ = true;
};

// Appends `token` as the unsigned time-stamp attribute of the SignerInfo that ends the SignedData in
// `cms` and rewrites the lengths of every element that encloses it; a length that outgrows its
// octets gets more of them. Throws "signature buffer not large enough" when the result would not fit
// the reservation.
void addToSignature(CmsOutput& cms, const std::vector<unsigned char>& token);

// The SignerInfo of an encoded SignedData and its signature value (for the time-stamp digest).
// Throws `Ex` when the bytes are no SignedData of the expected shape.
const AsnNode* signerInfoOf(const AsnNode& contentInfo);
