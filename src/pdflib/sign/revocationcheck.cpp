// Judging a signer's chain by the revocation data fetched for it, as the Windows chain engine judges
// a chain by the CRLs and OCSP answers it collects. The data comes from servers named in certificates,
// so it proves nothing by itself: a CRL counts only when the certificate's issuer signed it and it is
// current, an OCSP answer only when it is current and signed by the issuer or by a responder the
// issuer certified for OCSP signing. Anything else (a forged or stale CRL, an answer from a stranger)
// tells nothing either way.
#include "pdflib/sign/certificate.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace {

using Blob = std::vector<unsigned char>;

// Clocks a few minutes apart still agree on what is current (the tolerance OCSP clients use).
constexpr long kClockSkewSeconds = 300;

enum class Verdict { Unknown, Good, Revoked };

struct CrlFree {
    void operator()(X509_CRL* crl) const noexcept { X509_CRL_free(crl); }
};
struct BasicFree {
    void operator()(OCSP_BASICRESP* basic) const noexcept { OCSP_BASICRESP_free(basic); }
};
using CrlPtr = std::unique_ptr<X509_CRL, CrlFree>;
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, BasicFree>;

Verdict worse(Verdict a, Verdict b) { return a > b ? a : b; }

bool validNow(X509* cert)
{
    return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 && X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

// thisUpdate not in the future, nextUpdate (when there is one) not in the past.
bool crlCurrent(const X509_CRL* crl)
{
    std::time_t early = std::time(nullptr) + kClockSkewSeconds;
    std::time_t late = early - 2 * kClockSkewSeconds;
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
    return X509_cmp_time(X509_CRL_get0_lastUpdate(crl), &early) < 0 && (!next || X509_cmp_time(next, &late) > 0);
}

std::vector<CrlPtr> parseCrls(const std::vector<Blob>& crls)
{
    std::vector<CrlPtr> parsed;
    for (const Blob& der : crls) {
        const unsigned char* p = der.data();
        if (X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())))
            parsed.emplace_back(crl);
    }
    return parsed;
}

// The basic responses of every successful answer; the OCSP client hands several answers over as one
// run of DER elements, so each entry is read until its bytes end or stop parsing.
std::vector<BasicPtr> parseOcsp(const std::vector<Blob>& responses)
{
    std::vector<BasicPtr> parsed;
    for (const Blob& run : responses) {
        const unsigned char* p = run.data();
        const unsigned char* end = run.data() + run.size();
        while (p < end) {
            OCSP_RESPONSE* response = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(end - p));
            if (!response)
                break;
            if (OCSP_response_status(response) == OCSP_RESPONSE_STATUS_SUCCESSFUL)
                if (OCSP_BASICRESP* basic = OCSP_response_get1_basic(response))
                    parsed.emplace_back(basic);
            OCSP_RESPONSE_free(response);
        }
    }
    return parsed;
}

// What the issuer's own current CRLs say about `cert`.
Verdict crlVerdict(const std::vector<CrlPtr>& crls, X509* cert, X509* issuer)
{
    EVP_PKEY* issuerKey = X509_get0_pubkey(issuer);
    Verdict verdict = Verdict::Unknown;
    for (const CrlPtr& crl : crls) {
        if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(issuer)) != 0 || !issuerKey ||
            X509_CRL_verify(crl.get(), issuerKey) != 1 || !crlCurrent(crl.get()))
            continue;
        X509_REVOKED* entry = nullptr;
        // 1: listed; 2: listed as removeFromCRL, which takes a held certificate off again.
        const bool listed = X509_CRL_get0_by_cert(crl.get(), &entry, cert) == 1;
        verdict = worse(verdict, listed ? Verdict::Revoked : Verdict::Good);
    }
    return verdict;
}

// A responder the issuer certified for OCSP signing (RFC 6960, 4.2.2.2): issued and signed by it,
// valid now, with id-kp-OCSPSigning among its extended key usages.
bool delegatedBy(X509* signer, X509* issuer)
{
    EVP_PKEY* issuerKey = X509_get0_pubkey(issuer);
    return issuerKey && X509_check_issued(issuer, signer) == X509_V_OK && X509_verify(signer, issuerKey) == 1 &&
           validNow(signer) && (X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) != 0 &&
           (X509_get_extended_key_usage(signer) & XKU_OCSP_SIGN) != 0;
}

// Whether the answer's signature checks and its signer speaks for `issuer`.
bool signedForIssuer(OCSP_BASICRESP* basic, X509* issuer)
{
    STACK_OF(X509)* known = sk_X509_new_null();
    X509* signer = nullptr;
    // OCSP_NOVERIFY: the signature only; who the signer is, is decided here against the chain.
    bool ok = known && sk_X509_push(known, issuer) > 0 && OCSP_resp_get0_signer(basic, &signer, known) == 1 &&
              OCSP_basic_verify(basic, known, nullptr, OCSP_NOVERIFY) == 1;
    if (ok && X509_cmp(signer, issuer) != 0)
        ok = delegatedBy(signer, issuer);
    sk_X509_free(known);
    return ok;
}

// Whether the answer is about `cert` of `issuer`, with the digest the responder chose for its CertID.
bool answersFor(const OCSP_SINGLERESP* single, X509* cert, X509* issuer)
{
    const OCSP_CERTID* id = OCSP_SINGLERESP_get0_id(single);
    ASN1_OBJECT* digestOid = nullptr;
    if (!OCSP_id_get0_info(nullptr, &digestOid, nullptr, nullptr, const_cast<OCSP_CERTID*>(id)) || !digestOid)
        return false;
    const EVP_MD* digest = EVP_get_digestbyobj(digestOid);
    OCSP_CERTID* mine = digest ? OCSP_cert_to_id(digest, cert, issuer) : nullptr;
    const bool same = mine && OCSP_id_cmp(mine, id) == 0;
    OCSP_CERTID_free(mine);
    return same;
}

// What the current answers about `cert` say, from responders that speak for its issuer.
Verdict ocspVerdict(const std::vector<BasicPtr>& answers, X509* cert, X509* issuer)
{
    Verdict verdict = Verdict::Unknown;
    for (const BasicPtr& basic : answers) {
        bool vouched = false, checkedSigner = false;
        for (int i = 0; i < OCSP_resp_count(basic.get()); ++i) {
            OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), i);
            if (!answersFor(single, cert, issuer))
                continue;
            if (!checkedSigner) {
                vouched = signedForIssuer(basic.get(), issuer);
                checkedSigner = true;
            }
            int reason = 0;
            ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
            const int status = OCSP_single_get0_status(single, &reason, &revoked, &thisUpdate, &nextUpdate);
            if (!vouched || !OCSP_check_validity(thisUpdate, nextUpdate, kClockSkewSeconds, -1))
                continue;
            if (status == V_OCSP_CERTSTATUS_REVOKED)
                verdict = Verdict::Revoked;
            else if (status == V_OCSP_CERTSTATUS_GOOD)
                verdict = worse(verdict, Verdict::Good);
        }
    }
    return verdict;
}

bool selfIssued(X509* cert) { return X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0; }

} // namespace

uint32_t chainRevocationStatus(const std::vector<x509_st*>& chain, const std::vector<Blob>& crls,
                               const std::vector<Blob>& ocspResponses)
{
    const std::vector<CrlPtr> parsedCrls = parseCrls(crls);
    const std::vector<BasicPtr> answers = parseOcsp(ocspResponses);
    uint32_t status = 0;
    bool anyJudged = false;
    for (size_t i = 0; i < chain.size(); ++i) {
        X509* cert = chain[i];
        // A root vouches for itself; nobody above it could revoke it.
        if (i + 1 == chain.size() && selfIssued(cert))
            break;
        // The top of a partial chain has no known issuer to check its data against.
        X509* issuer = i + 1 < chain.size() ? chain[i + 1] : nullptr;
        const Verdict verdict = issuer ? worse(crlVerdict(parsedCrls, cert, issuer), ocspVerdict(answers, cert, issuer))
                                       : Verdict::Unknown;
        if (verdict == Verdict::Revoked)
            status |= chaintrust::Revoked;
        else if (verdict == Verdict::Unknown)
            status |= chaintrust::RevocationUnknown;
        anyJudged = anyJudged || verdict != Verdict::Unknown;
    }
    if (!anyJudged)
        status |= chaintrust::RevocationUnknown;
    // Data that failed to parse or verify leaves its reasons on this thread's queue; none of it is an
    // error of ours.
    ERR_clear_error();
    return status;
}
