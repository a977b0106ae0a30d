// One selected certificate of a store, with its chain (signer first) and the texts taken from it.
// Chains are built offline by our own path builder across the user's and the machine's MY, CA and
// Root; a chain is returned also when it is untrusted or expired, and trust is a separate status.
// Revocation is not checked while building: the signing code fetches that data when it signs and
// judges the chain with it then (chainRevocationStatus).
#pragma once

#include "platform/certstore/certstore.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CertificateStore;
struct x509_st;

// Trust status bits of a chain (the values Windows uses). The two revocation bits never come from
// building a chain, only from chainRevocationStatus.
namespace chaintrust {
constexpr uint32_t NotTimeValid = 0x1;
constexpr uint32_t Revoked = 0x4;
constexpr uint32_t NotSignatureValid = 0x8;
constexpr uint32_t UntrustedRoot = 0x20;
constexpr uint32_t RevocationUnknown = 0x40;
constexpr uint32_t PartialChain = 0x10000;
} // namespace chaintrust

class Certificate {
public:
    // Opens `storeName` ("My" when empty) and owns it.
    explicit Certificate(std::u16string_view storeName = {});
    // Wraps a certificate of an open store (taking a reference to `context`) and builds its chain.
    Certificate(CertificateStore* store, x509_st* context, std::string thumbprint);
    ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    void selectByThumbprint(std::u16string_view thumbprint);
    // Selects by SHA-1 thumbprint, else MD5 hash, else signature hash (hex, either case).
    void find(std::string_view hexText);

    std::u16string getName() const;
    std::u16string getDistinguishedName() const;
    std::u16string getExpiryCStr() const;
    std::u16string getThumbprint() const;
    uint32_t getKeySpec() const;
    bool hasKeyProvInfo() const;
    bool getKeyProvInfo(certstore::KeyProvInfo& info) const;
    std::string getOcspUrl() const;
    std::string getTimestampUrl() const;

    void buildChain();
    void freeChain() noexcept;

    x509_st* context() const noexcept { return context_; }
    const std::vector<x509_st*>& chain() const noexcept { return chain_; }
    uint32_t trustStatus() const noexcept { return trust_; }
    bool isTrusted() const noexcept { return !chain_.empty() && trust_ == 0; }
    CertificateStore* store() const noexcept { return store_; }

private:
    CertificateStore* store_ = nullptr;
    bool ownsStore_ = false;
    x509_st* context_ = nullptr;
    std::string thumbprint_;
    std::vector<x509_st*> chain_;
    uint32_t trust_ = 0;
};

// The revocation bits of `chain` (signer first, as Certificate::chain() gives it) by the revocation
// data fetched for it: encoded CRLs, and encoded OCSP responses (several may follow one another in one
// entry). Every certificate but a self-issued top is judged by its issuer's CRLs and by the OCSP
// answers about it. Only a CRL signed by that issuer and current now, or an OCSP answer current now
// and signed by the issuer or by a responder the issuer delegated, counts. Revoked when one of them
// revokes a certificate; RevocationUnknown when some certificate (or the whole chain) had none that
// told either way. Data that cannot be parsed is passed over.
uint32_t chainRevocationStatus(const std::vector<x509_st*>& chain,
                               const std::vector<std::vector<unsigned char>>& crls,
                               const std::vector<std::vector<unsigned char>>& ocspResponses);

// Bytes of a hex text, two characters per byte; other characters count as 0, an odd last one is
// dropped (a selection text, never a key).
std::string hexToBytes(std::string_view text);
