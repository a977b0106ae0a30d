// Chains built offline by our own path builder: from the certificate up, each issuer found by key
// identifier first and by subject name second, across the user's and the machine's MY, CA and Root
// and the system trust bundle. The chain is kept whatever its trust; trust is a status beside it.
#include "base/ex.h"
#include "pdflib/sign/certificate.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>

namespace {

// Deeper than any real path; a loop of cross-signed certificates ends here at the latest.
constexpr int kMaxChainLength = 32;

struct Candidate {
    X509* cert;
    bool trustedRoot;
};

// The shared chain engine: the parsed system trust bundle, made once (per bundle path) under a
// lock, because several server threads build chains at once.
class ChainEngine {
public:
    static ChainEngine& instance()
    {
        static ChainEngine engine;
        return engine;
    }

    // New references to the system's trusted certificates.
    std::vector<X509*> systemRoots()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string path = certstore::systemTrustPath();
        if (!loaded_ || path != path_) {
            clear();
            path_ = path;
            loaded_ = true;
            if (auto root = certstore::Store::open(certstore::Location::Machine, u"Root")) {
                for (const std::string& thumbprint : root->thumbprints()) {
                    certstore::Bytes der;
                    if (!root->isSystem(thumbprint) || !root->read(thumbprint, der))
                        continue;
                    const unsigned char* p = der.data();
                    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size())))
                        roots_.push_back(cert);
                }
            }
        }
        for (X509* cert : roots_)
            X509_up_ref(cert);
        return roots_;
    }

    ~ChainEngine() { clear(); }

private:
    void clear() noexcept
    {
        for (X509* cert : roots_)
            X509_free(cert);
        roots_.clear();
    }

    std::mutex mutex_;
    bool loaded_ = false;
    std::string path_;
    std::vector<X509*> roots_;
};

void addStore(certstore::Location location, const char16_t* name, bool trustedRoot, std::vector<Candidate>& out)
{
    auto store = certstore::Store::open(location, name);
    if (!store)
        return;
    for (const std::string& thumbprint : store->thumbprints()) {
        certstore::Bytes der;
        if (store->isSystem(thumbprint) || !store->read(thumbprint, der))
            continue;
        const unsigned char* p = der.data();
        if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size())))
            out.push_back({cert, trustedRoot});
    }
}

std::vector<Candidate> gatherCandidates()
{
    std::vector<Candidate> candidates;
    for (auto location : {certstore::Location::User, certstore::Location::Machine}) {
        addStore(location, u"MY", false, candidates);
        addStore(location, u"CA", false, candidates);
        addStore(location, u"Root", true, candidates);
    }
    for (X509* cert : ChainEngine::instance().systemRoots())
        candidates.push_back({cert, true});
    return candidates;
}

bool selfIssued(X509* cert) { return X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0; }

bool signedBy(X509* cert, X509* issuer)
{
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    return key && X509_verify(cert, key) == 1;
}

bool timeValid(X509* cert)
{
    return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 && X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

bool inChain(const std::vector<X509*>& chain, X509* cert)
{
    for (X509* member : chain)
        if (X509_cmp(member, cert) == 0)
            return true;
    return false;
}

// The best issuer of `cert`: those matching its authority key identifier, else those matching its
// issuer name; among them one whose signature checks, then one valid now, then a trusted root.
const Candidate* findIssuer(X509* cert, const std::vector<Candidate>& candidates, const std::vector<X509*>& chain)
{
    const ASN1_OCTET_STRING* authorityKey = X509_get0_authority_key_id(cert);
    const Candidate* best = nullptr;
    int bestScore = -1;
    for (int byName = 0; byName < 2 && !best; ++byName) {
        for (const Candidate& c : candidates) {
            const ASN1_OCTET_STRING* subjectKey = X509_get0_subject_key_id(c.cert);
            const bool matches =
                byName ? X509_NAME_cmp(X509_get_subject_name(c.cert), X509_get_issuer_name(cert)) == 0
                       : authorityKey && subjectKey && ASN1_OCTET_STRING_cmp(authorityKey, subjectKey) == 0;
            if (!matches || inChain(chain, c.cert))
                continue;
            const int score = (signedBy(cert, c.cert) ? 4 : 0) + (timeValid(c.cert) ? 2 : 0) + (c.trustedRoot ? 1 : 0);
            if (score > bestScore) {
                best = &c;
                bestScore = score;
            }
        }
    }
    return best;
}

bool isTrustedRoot(X509* cert, const std::vector<Candidate>& candidates)
{
    for (const Candidate& c : candidates)
        if (c.trustedRoot && X509_cmp(c.cert, cert) == 0)
            return true;
    return false;
}

} // namespace

void Certificate::freeChain() noexcept
{
    for (X509* cert : chain_)
        X509_free(cert);
    chain_.clear();
    trust_ = 0;
}

void Certificate::buildChain()
{
    freeChain();
    if (!context_)
        return;
    std::vector<Candidate> candidates = gatherCandidates();
    X509_up_ref(context_);
    chain_.push_back(context_);
    X509* current = context_;
    while (static_cast<int>(chain_.size()) < kMaxChainLength && !selfIssued(current)) {
        const Candidate* issuer = findIssuer(current, candidates, chain_);
        if (!issuer)
            break;
        X509_up_ref(issuer->cert);
        chain_.push_back(issuer->cert);
        current = issuer->cert;
    }

    for (size_t i = 0; i < chain_.size(); ++i) {
        if (!timeValid(chain_[i]))
            trust_ |= chaintrust::NotTimeValid;
        X509* signer = i + 1 < chain_.size() ? chain_[i + 1] : (selfIssued(chain_[i]) ? chain_[i] : nullptr);
        if (signer && !signedBy(chain_[i], signer))
            trust_ |= chaintrust::NotSignatureValid;
    }
    X509* top = chain_.back();
    if (!selfIssued(top))
        trust_ |= chaintrust::PartialChain;
    else if (!isTrustedRoot(top, candidates))
        trust_ |= chaintrust::UntrustedRoot;

    for (const Candidate& c : candidates)
        X509_free(c.cert);
}
