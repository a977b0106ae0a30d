// The signer's chain is judged before its revocation data is embedded: a revoked, expired or
// untrusted signer is refused through the facade and leaves no file, while a clean chain and a
// self-signed certificate sign as before. Beneath that, which CRLs and OCSP answers count as evidence
// about a chain, with fixtures made by the OpenSSL API so their times and signers can be chosen.
#include "base/text.h"
#include "certtool.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/sign/certificate.h"
#include "pdflib/sign/key.h"
#include "pdflib/sign/signature.h"
#include "pdflib/sign/signaturerequest.h"
#include "pdflib/sign/sizecache.h"
#include "pdflib/sign/testpki.h"
#include "signingpki.h"
#include "platform/certstore/certstore.h"
#include "platform/process/testfolder.h"
#include "support/loopbackpeer.h"

#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>

namespace {

using Blob = std::vector<unsigned char>;

// The start of the message a refused signer produces; the reason follows it, checked separately in
// the tests.
const std::string kUnableText = "Unable to obtain revocation data. Perhaps try unchecking 'Embed Revocation Status' "
                                "and try again or contact your certificate provider.\nReason: ";

// Through the facade, as a client signs: addSignature, then saveAs. Each step that ran and its result.
struct SignOutcome {
    bool added = false;
    bool saved = false;
    std::string message;
};

// Signs `input` as a client would: CMS subfilter, revocation data embedded, no timestamp. saveAs
// runs only when addSignerSignature succeeded. message is taken from Pdf::lastErrorMessage in
// every case, so it is empty when neither step reported an error.
SignOutcome signThroughFacade(const std::string& thumbprint, const std::string& input, const std::string& output)
{
    SignOutcome outcome;
    Pdf pdf;
    if (!pdf.open(input, nullptr)) {
        outcome.message = "open failed";
        return outcome;
    }
    auto signature = std::make_unique<Signature>();
    signature->subFilter = kSubFilterCms;
    signature->embedRevocationData = true;
    signature->useTimestamp = false;
    auto request = std::make_unique<SignatureRequest>();
    request->reason = u"Approved";
    outcome.added = addSignerSignature(pdf, thumbprint, std::move(signature), std::move(request));
    outcome.saved = outcome.added && pdf.saveAs(output, nullptr, 0);
    outcome.message = toNarrow(Pdf::lastErrorMessage().value_or(u""));
    return outcome;
}

// The PKI of TestPki with a loopback CRL distribution point serving the intermediate's CRL (made
// from crl-index.txt) and a loopback OCSP responder answering from ocsp-index.txt, and signers under
// the intermediate that name both.
class ChainPolicySigning : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The servers' answers come from openssl, and the signed output is checked with pdfsig, so
        // a missing tool skips the test.
        for (const char* peer : {"openssl", "pdfsig"})
            if (!havePeer(peer))
                GTEST_SKIP() << peer << " missing";
        pki = freshSigningPki(root / "pki");
        ASSERT_TRUE(pki->ok);
        // Both databases start empty. Cases append their serials before they issue a signer, so
        // each signer is known only to the database its case chose.
        writeText(pki->path("crl-index.txt"), "");
        writeText(pki->path("ocsp-index.txt"), "");
        ASSERT_NO_FATAL_FAILURE(makeCrl());
        // The CRL server copies inter.crl at each request, so a CRL rebuilt by makeCrl is served
        // from the next request on. The OCSP server runs openssl ocsp against ocsp-index.txt for
        // each request body.
        crlServer = std::make_unique<LoopbackPeer>(
            loopbackHttpCommand(40, 120, {"--command", "cp '" + pki->path("inter.crl") + "' {resp}"}), "PORT ");
        ocspServer = std::make_unique<LoopbackPeer>(
            loopbackHttpCommand(60, 120,
                                {"--content-type", "application/ocsp-response", "--command",
                                 "cd '" + pki->dir + "' && openssl ocsp -index ocsp-index.txt -CA inter.pem -rsigner "
                                                     "inter.pem -rkey inter.key -reqin {req} -respout {resp} 2>&1"}),
            "PORT ");
        ASSERT_TRUE(crlServer->started() && ocspServer->started());
        // The text each server reports after "PORT " is its port; signer.ext puts both loopback
        // URLs into every signer issued later, and chain.pem carries the intermediate and root
        // into the PFX files.
        const PeerResult made = runPeer(
            "cd '" + pki->dir + "' && cat inter.pem ca.pem > chain.pem && "
            "printf 'basicConstraints=CA:false\\nkeyUsage=critical,digitalSignature\\n"
            "authorityInfoAccess=OCSP;URI:http://127.0.0.1:" + ocspServer->readyText() + "/ocsp\\n"
            "crlDistributionPoints=URI:http://127.0.0.1:" + crlServer->readyText() + "/inter.crl\\n' > signer.ext");
        ASSERT_EQ(made.exitCode, 0) << made.output;

        // A one-page document written once and used as the unsigned input of every case.
        Pdf pdf;
        const std::string content = "BT /F1 12 Tf 72 700 Td (signed page) Tj ET";
        ASSERT_TRUE(pdf.addPage(612, 792, content.data(), static_cast<int>(content.size())));
        ASSERT_TRUE(pdf.saveAs(input, nullptr, 0));
    }

    void TearDown() override
    {
        certstore::setSystemTrustPath("/etc/ssl/certs");
        // Clears the in-memory size cache, so a size learnt here does not change how a later test
        // prepares its signature.
        clearCertSizeCacheMemory();
    }

    // inter.crl: the intermediate's current CRL of what crl-index.txt lists as revoked.
    void makeCrl()
    {
        const PeerResult made = runPeer(
            "cd '" + pki->dir + "' && echo 01 > crlnumber && "
            "printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=crl-index.txt\\ncrlnumber=crlnumber\\ndefault_md=sha256\\n"
            "default_crl_days=30\\n' > crl.cnf && "
            "openssl ca -batch -gencrl -config crl.cnf -keyfile inter.key -cert inter.pem -out inter.crl.pem 2>&1 && "
            "openssl crl -in inter.crl.pem -outform DER -out inter.crl");
        ASSERT_EQ(made.exitCode, 0) << made.output;
    }

    // A line of an openssl CA database: the serial (hex) valid, or revoked since 2024. openssl refuses
    // a database in which two lines share a subject, so each has its own.
    static std::string indexLine(const std::string& serial, bool revoked)
    {
        // For example indexLine("62", true) gives "R", expiry 391231235959Z, revocation
        // 240101000000Z, serial 62, "unknown" and /CN=Signer 62, separated by tabs. A valid line
        // leaves the revocation field empty.
        return std::string(revoked ? "R" : "V") + "\t391231235959Z\t" + (revoked ? "240101000000Z" : "") + "\t" +
               serial + "\tunknown\t/CN=Signer " + serial + "\n";
    }
    void addIndexLine(const char* file, const std::string& serial, bool revoked)
    {
        // Appends one line, keeping what earlier cases wrote to the same database.
        writeText(pki->path(file), readText(pki->path(file)) + indexLine(serial, revoked));
    }

    // The signer with `serial` under the intermediate, valid for `days` (-1: expired yesterday), as a
    // PFX with the chain; its thumbprint once imported.
    std::string issuedSigner(const std::string& serial, int days)
    {
        // Issues a certificate for leaf.csr from the intermediate with serial 0x`serial`, the
        // given days and signer.ext. It is bundled with leaf.key and the chain into s<serial>.pfx,
        // and importedPfx returns its thumbprint.
        const PeerResult made = runPeer("cd '" + pki->dir + "' && openssl x509 -req -in leaf.csr -CA inter.pem "
                                        "-CAkey inter.key -set_serial 0x" + serial + " -days " +
                                        std::to_string(days) + " -extfile signer.ext -out s" + serial +
                                        ".pem 2>&1 && openssl pkcs12 -export -in s" + serial +
                                        ".pem -inkey leaf.key -certfile chain.pem -out s" + serial +
                                        ".pfx -passout pass:secret");
        EXPECT_EQ(made.exitCode, 0) << made.output;
        return importedPfx(pki->path("s" + serial + ".pfx"));
    }

    TestFolder root;
    std::unique_ptr<TestPki> pki;
    std::unique_ptr<LoopbackPeer> crlServer, ocspServer;
    const std::string input = root / "in.pdf";
};

struct PolicyCase {
    const char* name;
    // Makes the signer (and puts what it needs into the stores and databases); its thumbprint.
    std::function<std::string()> signer;
    const char* status; // the refusing policy status; nullptr when the document is signed
    // Whether the CMS printout is expected to contain the OID that the loop searches for.
    bool revocationAttribute;
    const char* anchor; // the trusted certificate for openssl cms -verify
};

// Each case makes a signer and signs through the facade. A refused case must name its status and
// leave no file. A signed case must pass pdfsig and openssl cms -verify over the signed ranges,
// with the attribute present exactly as the case says.
TEST_F(ChainPolicySigning, SignerChainIsJudgedBeforeItsRevocationDataIsEmbedded)
{
    const std::vector<PolicyCase> cases = {
        {"clean chain under a trusted root, known good to CRL and OCSP",
         [this] {
             // Good to OCSP and absent from the empty CRL, so both sources have current evidence.
             addIndexLine("ocsp-index.txt", "61", false);
             return issuedSigner("61", 30);
         },
         nullptr, true, "ca.pem"},
        {"self-signed chain of one signs without the attribute",
         [this] {
             // A self-signed certificate, exported without a chain, so its chain has one member
             // and the certificate itself is the anchor for verification.
             const PeerResult made = runPeer(
                 "cd '" + pki->dir + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out "
                 "self.pem -days 30 -subj '/CN=Self Signer' 2>&1 && openssl pkcs12 -export -in self.pem -inkey "
                 "self.key -out self.pfx -passout pass:secret");
             EXPECT_EQ(made.exitCode, 0) << made.output;
             return importedPfx(pki->path("self.pfx"));
         },
         nullptr, false, "self.pem"},
        {"revoked in the issuer's CRL while its responder still says good",
         [this] {
             // Revoked in the CRL but valid in the OCSP database. The CRL is rebuilt so the server
             // hands out the listing.
             addIndexLine("crl-index.txt", "62", true);
             addIndexLine("ocsp-index.txt", "62", false);
             makeCrl();
             return issuedSigner("62", 30);
         },
         "800B010C", false, nullptr},
        {"revoked by the issuer's OCSP responder, absent from the CRL",
         [this] {
             // Only the OCSP database knows serial 63, as revoked; the CRL stays clean.
             addIndexLine("ocsp-index.txt", "63", true);
             return issuedSigner("63", 30);
         },
         "800B010C", false, nullptr},
        {"expired signer", [this] { return issuedSigner("64", -1); }, "800B0101", false, nullptr},
        {"issued by a CA that is in CA but not in Root (a chain of two)",
         [this] {
             // A second self-signed CA issues serial 0x65. It is placed in the CA store only, and
             // the PFX has no chain, so the chain ends at a root the Root store does not hold.
             const PeerResult made = runPeer(
                 "cd '" + pki->dir + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out "
                 "other.pem -days 30 -subj '/CN=Other Root' -addext 'basicConstraints=critical,CA:true' -addext "
                 "'keyUsage=critical,keyCertSign,cRLSign' 2>&1 && openssl x509 -req -in leaf.csr -CA other.pem "
                 "-CAkey other.key -set_serial 0x65 -days 30 -extfile signer.ext -out s65.pem 2>&1 && "
                 "openssl pkcs12 -export -in s65.pem -inkey leaf.key -out s65.pfx -passout pass:secret");
             EXPECT_EQ(made.exitCode, 0) << made.output;
             std::string thumbprint, error;
             EXPECT_TRUE(certtool::importCertificate(pki->path("other.pem"), "CA", thumbprint, error)) << error;
             return importedPfx(pki->path("s65.pfx"));
         },
         "800B0109", false, nullptr},
    };

    for (const PolicyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string thumbprint = c.signer();
        ASSERT_FALSE(thumbprint.empty());
        // The output is named after the thumbprint, so each case writes its own file and the
        // existence check sees only this case's result.
        const std::string output = root / (thumbprint + ".pdf");
        const SignOutcome outcome = signThroughFacade(thumbprint, input, output);
        if (c.status) {
            EXPECT_FALSE(outcome.saved);
            EXPECT_NE(outcome.message.find(kUnableText), std::string::npos) << outcome.message;
            EXPECT_NE(outcome.message.find(std::string("CertVerifyCertificateChainPolicy invalid policy status ") +
                                           c.status + "\n"),
                      std::string::npos)
                << outcome.message;
            EXPECT_FALSE(std::filesystem::exists(output));
            continue;
        }
        ASSERT_TRUE(outcome.saved) << outcome.message;
        // -nocert and -no-ocsp let pdfsig judge the signature itself, without its own trust or
        // online checks.
        const PeerResult checked = runPeer("pdfsig -nocert -no-ocsp '" + output + "' 2>&1");
        EXPECT_NE(checked.output.find("Signature is Valid."), std::string::npos) << checked.output;
        // -dump, run in the test folder, writes the signature's CMS next to the output as
        // "<output>.sig0", which the commands below read.
        const PeerResult dumped = runPeer("cd '" + root.path() + "' && pdfsig -dump '" + output + "' 2>&1");
        ASSERT_EQ(dumped.exitCode, 0) << dumped.output;
        // The signed ranges: everything but the /Contents hex string the /ByteRange leaves out.
        const std::string bytes = readText(output);
        // The last /ByteRange names two (offset, length) pairs. For /ByteRange [0 1000 21000 500],
        // bytes 0 to 999 and 21000 to 21499 are joined, the signed content without the /Contents
        // hex string.
        long a = 0, b = 0, from = 0, length = 0;
        ASSERT_EQ(std::sscanf(bytes.c_str() + bytes.rfind("/ByteRange ["), "/ByteRange [%ld %ld %ld %ld", &a, &b,
                              &from, &length),
                  4);
        writeText(root / "ranges.bin", bytes.substr(a, b) + bytes.substr(from, length));
        // Verifies the detached CMS against the joined ranges, with only the case's anchor as
        // trusted certificate. -purpose any keeps key usage purposes out of the check.
        const PeerResult verified = runPeer("openssl cms -verify -in '" + output + ".sig0' -inform DER -binary "
                                            "-content '" + root / "ranges.bin" + "' -CAfile '" +
                                            pki->path(c.anchor) + "' -purpose any -out /dev/null 2>&1");
        EXPECT_EQ(verified.exitCode, 0) << verified.output;
        const PeerResult printed = runPeer("openssl cms -cmsout -print -inform DER -in '" + output + ".sig0'");
        EXPECT_EQ(printed.output.find("1.2.840.113583.1.1.8") != std::string::npos, c.revocationAttribute)
            << printed.output;
    }
    // Both servers must have been asked at least once over all cases: the CRL by its path, the
    // OCSP responder by a GET under /ocsp/.
    const std::string requests = crlServer->finish(0) + ocspServer->finish(0);
    EXPECT_NE(requests.find("REQUEST GET /inter.crl"), std::string::npos) << requests;
    EXPECT_NE(requests.find("REQUEST GET /ocsp/"), std::string::npos) << requests;
}

// Once a signer's signature size is known, preparing the next signature asks nobody; the revocation
// is found when the document is saved, and the save writes nothing.
TEST_F(ChainPolicySigning, SignerRevokedAfterItsSizeWasLearntFailsAtTheSave)
{
    // Good to OCSP, so the first signature succeeds and its size is learnt.
    addIndexLine("ocsp-index.txt", "66", false);
    const std::string thumbprint = issuedSigner("66", 30);
    const SignOutcome first = signThroughFacade(thumbprint, input, root / "first.pdf");
    ASSERT_TRUE(first.saved) << first.message;

    // Revoking through the CRL now makes addSignerSignature succeed from the learnt size. saveAs
    // then meets the revocation, fails with the policy status and writes no file.
    addIndexLine("crl-index.txt", "66", true);
    makeCrl();
    const std::string output = root / "second.pdf";
    const SignOutcome second = signThroughFacade(thumbprint, input, output);
    EXPECT_TRUE(second.added) << second.message;
    EXPECT_FALSE(second.saved);
    EXPECT_NE(second.message.find(kUnableText), std::string::npos) << second.message;
    EXPECT_NE(second.message.find("invalid policy status 800B010C"), std::string::npos) << second.message;
    EXPECT_FALSE(std::filesystem::exists(output));
}

// ---- Which revocation data counts ----

struct X509Free {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Returns null when the file cannot be opened or holds no PEM certificate; loadKey behaves the
// same for private keys.
CertPtr loadCert(const std::string& path)
{
    BIO* in = BIO_new_file(path.c_str(), "r");
    CertPtr cert(in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr);
    BIO_free(in);
    return cert;
}

KeyPtr loadKey(const std::string& path)
{
    BIO* in = BIO_new_file(path.c_str(), "r");
    KeyPtr key(in ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr);
    BIO_free(in);
    return key;
}

// The i2d function allocates the buffer when given a null output pointer. A non-positive size
// gives an empty Blob, and the buffer is freed either way.
template <typename T, int (*Encode)(const T*, unsigned char**)>
Blob derOf(const T* value)
{
    unsigned char* bytes = nullptr;
    const int size = Encode(value, &bytes);
    Blob der(bytes, bytes + (size > 0 ? size : 0));
    OPENSSL_free(bytes);
    return der;
}

constexpr long kDay = 24 * 3600;

// A CRL in the name of `issuer`, signed with `key`, current from `from` to `to` seconds from now,
// listing the serials of `revoked`.
Blob crl(X509* issuer, EVP_PKEY* key, const std::vector<X509*>& revoked, long from = -kDay, long to = kDay)
{
    X509_CRL* list = X509_CRL_new();
    X509_CRL_set_version(list, 1);
    X509_CRL_set_issuer_name(list, X509_get_subject_name(issuer));
    ASN1_TIME* last = X509_time_adj_ex(nullptr, 0, from, nullptr);
    ASN1_TIME* next = X509_time_adj_ex(nullptr, 0, to, nullptr);
    X509_CRL_set1_lastUpdate(list, last);
    X509_CRL_set1_nextUpdate(list, next);
    for (X509* cert : revoked) {
        X509_REVOKED* entry = X509_REVOKED_new();
        X509_REVOKED_set_serialNumber(entry, const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(cert)));
        X509_REVOKED_set_revocationDate(entry, last);
        X509_CRL_add0_revoked(list, entry);
    }
    X509_CRL_sort(list);
    EXPECT_GT(X509_CRL_sign(list, key, EVP_sha256()), 0);
    Blob der = derOf<X509_CRL, i2d_X509_CRL>(list);
    ASN1_TIME_free(last);
    ASN1_TIME_free(next);
    X509_CRL_free(list);
    return der;
}

// A successful OCSP answer about `cert` of `issuer` with `status` (V_OCSP_CERTSTATUS_*), signed by
// `signer` (whose certificate it carries); the CertID made with `idDigest`.
Blob ocsp(X509* cert, X509* issuer, int status, X509* signer, EVP_PKEY* key, const EVP_MD* idDigest = EVP_sha1())
{
    OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
    OCSP_CERTID* id = OCSP_cert_to_id(idDigest, cert, issuer);
    ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
    const bool revoked = status == V_OCSP_CERTSTATUS_REVOKED;
    EXPECT_NE(OCSP_basic_add1_status(basic, id, status, revoked ? OCSP_REVOKED_STATUS_KEYCOMPROMISE : 0,
                                     revoked ? now : nullptr, now, nullptr),
              nullptr);
    EXPECT_EQ(OCSP_basic_sign(basic, signer, key, EVP_sha256(), nullptr, 0), 1);
    OCSP_RESPONSE* response = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
    Blob der = derOf<OCSP_RESPONSE, i2d_OCSP_RESPONSE>(response);
    OCSP_RESPONSE_free(response);
    OCSP_BASICRESP_free(basic);
    OCSP_CERTID_free(id);
    ASN1_TIME_free(now);
    return der;
}

// Two DER answers joined back to back in one blob, with no framing between them.
Blob concatenated(Blob a, const Blob& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class RevocationEvidence : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!havePeer("openssl"))
            GTEST_SKIP() << "openssl missing";
        std::filesystem::create_directory(root / "pki");
        pki = std::make_unique<TestPki>(root / "pki");
        ASSERT_TRUE(pki->ok);
        // A responder the intermediate delegated OCSP signing to.
        const PeerResult made = runPeer("cd '" + pki->dir + "' && printf 'extendedKeyUsage=OCSPSigning\\n' > "
                                        "responder.ext && openssl req -newkey rsa:2048 -nodes -keyout responder.key "
                                        "-out responder.csr -subj '/CN=Raven Test Responder' 2>&1 && openssl x509 "
                                        "-req -in responder.csr -CA inter.pem -CAkey inter.key -set_serial 0x70 -days "
                                        "30 -extfile responder.ext -out responder.pem 2>&1");
        ASSERT_EQ(made.exitCode, 0) << made.output;
        // Certificates and keys are loaded in the order leaf, inter, ca, responder, which the
        // indices in the test rely on.
        for (const char* name : {"leaf", "inter", "ca", "responder"}) {
            certs.push_back(loadCert(pki->path(std::string(name) + ".pem")));
            keys.push_back(loadKey(pki->path(std::string(name) + ".key")));
            ASSERT_TRUE(certs.back() && keys.back()) << name;
        }
    }

    TestFolder root;
    std::unique_ptr<TestPki> pki;
    std::vector<CertPtr> certs; // leaf, inter, ca, responder
    std::vector<KeyPtr> keys;
};

TEST_F(RevocationEvidence, OnlyCurrentDataFromTheIssuerOrItsResponderCounts)
{
    X509 *leaf = certs[0].get(), *inter = certs[1].get(), *ca = certs[2].get(), *responder = certs[3].get();
    EVP_PKEY *leafKey = keys[0].get(), *interKey = keys[1].get(), *caKey = keys[2].get(),
             *responderKey = keys[3].get();
    const std::vector<X509*> chain = {leaf, inter, ca};
    // The root's clean CRL settles the intermediate, so each row speaks about the signer alone.
    const Blob interGood = crl(ca, caKey, {});
    // A row expects Revoked, RevocationUnknown or 0. 0 means that current evidence was found and
    // none of it revokes.
    constexpr uint32_t Revoked = chaintrust::Revoked, Unknown = chaintrust::RevocationUnknown;
    const int good = V_OCSP_CERTSTATUS_GOOD, revoked = V_OCSP_CERTSTATUS_REVOKED;

    struct Row {
        const char* name;
        std::vector<Blob> crls, ocsp;
        uint32_t expected;
    };
    // Evidence counts only when it is current and signed by the issuer or by a responder it
    // delegated OCSP signing to. A revocation in a valid CRL is not outweighed by a good OCSP
    // answer. Data that does not parse, or that fails these rules, leaves the status Unknown
    // instead of raising an error. In a run of concatenated answers, the second one is still read.
    const std::vector<Row> rows = {
        {"nothing fetched", {}, {}, Unknown},
        {"clean CRLs for both", {crl(inter, interKey, {}), interGood}, {}, 0},
        {"issuer's CRL lists the signer", {crl(inter, interKey, {leaf}), interGood}, {}, Revoked},
        {"root's CRL lists the intermediate", {crl(inter, interKey, {}), crl(ca, caKey, {inter})}, {}, Revoked},
        {"a good OCSP answer does not outweigh the CRL",
         {crl(inter, interKey, {leaf}), interGood}, {ocsp(leaf, inter, good, inter, interKey)}, Revoked},
        {"CRL in the issuer's name signed by another key", {crl(inter, leafKey, {leaf}), interGood}, {}, Unknown},
        {"issuer's CRL past its next update", {crl(inter, interKey, {leaf}, -3 * kDay, -2 * kDay), interGood}, {},
         Unknown},
        {"issuer's CRL not yet issued", {crl(inter, interKey, {leaf}, kDay, 2 * kDay), interGood}, {}, Unknown},
        {"OCSP revoked, signed by the issuer", {interGood}, {ocsp(leaf, inter, revoked, inter, interKey)}, Revoked},
        {"OCSP revoked, SHA-256 CertID, signed by a delegated responder",
         {interGood}, {ocsp(leaf, inter, revoked, responder, responderKey, EVP_sha256())}, Revoked},
        {"OCSP revoked, signed by a certificate of the issuer not meant for OCSP",
         {interGood}, {ocsp(leaf, inter, revoked, leaf, leafKey)}, Unknown},
        {"OCSP good", {interGood}, {ocsp(leaf, inter, good, inter, interKey)}, 0},
        {"OCSP answers run together, the second one revoking",
         {interGood},
         {concatenated(ocsp(inter, ca, good, ca, caKey), ocsp(leaf, inter, revoked, inter, interKey))},
         Revoked},
        {"unparsable data", {Blob{0x30, 0x03, 0x02}}, {Blob(200, 0x30)}, Unknown},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(chainRevocationStatus(chain, row.crls, row.ocsp), row.expected);
    }
    // The self-signed root alone: nothing can be checked, nor need be.
    EXPECT_EQ(chainRevocationStatus({ca}, {crl(ca, caKey, {ca})}, {}), Unknown);
}

} // namespace
