// Self-signed certificates: their contents as openssl shows them, their place in MY with a usable
// key, and nothing left behind by a failed creation.
#include "base/ex.h"
#include "base/seams.h"
#include "base/text.h"
#include "pdflib/sign/certificate.h"
#include "pdflib/sign/hasher.h"
#include "pdflib/sign/key.h"
#include "pdflib/sign/selfsigned.h"
#include "platform/certstore/certstore.h"
#include "platform/process/testfolder.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

SelfSignedSubject onlyName(const char16_t* name)
{
    SelfSignedSubject subject;
    subject.commonName = name;
    return subject;
}

SelfSignedSubject fullSubject()
{
    return {u"Ada Signer", u"Signing", u"Raven Test", u"ada@example.org", u"Berlin", u"Land Berlin", u"DE"};
}

// subjectText writes the parts as CN, OU, O, L, S, C and puts E last, though fullSubject gives the
// email as its fourth value; a subject with only a common name gives just "CN=Ada".
TEST(SelfSigned, SubjectTextKeepsTheOrderWithEmailLast)
{
    EXPECT_EQ(SelfSignedCertificate::subjectText(onlyName(u"Ada")), u"CN=Ada");
    EXPECT_EQ(SelfSignedCertificate::subjectText(fullSubject()),
              u"CN=Ada Signer, OU=Signing, O=Raven Test, L=Berlin, S=Land Berlin, C=DE, E=ada@example.org");
    // A certificate that was never created throws Ex from getThumbprint, and FAIL catches the case
    // where nothing is thrown.
    SelfSignedCertificate none;
    try {
        none.getThumbprint();
        FAIL();
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "Must create self signed before calling getThumbprint()");
    }
}

TEST(SelfSigned, OpensslShowsTheContentsAndTheCertificateSignsFromMy)
{
    if (!havePeer("openssl"))
        GTEST_SKIP() << "openssl missing";
    TestFolder root;
    // The system trust path is emptied, so the self-signed certificate must come out below as an
    // untrusted root; it is set back at the end of the test.
    certstore::setSystemTrustPath("");
    SelfSignedCertificate made;
    {
        // The fixed seams last only for create, so the certificate's Not Before is that instant
        // and its Not After is two years later, as the openssl checks expect.
        FixedSeams fixed(1781518830, 5000, 7); // 2026-06-15 10:20:30 UTC
        made.create(fullSubject());
    }
    TempFile der(".cer");
    der.write(std::string(made.encoded().begin(), made.encoded().end()));
    const PeerResult text = runPeer("openssl x509 -inform DER -in '" + der.path() + "' -noout -text");
    ASSERT_EQ(text.exitCode, 0) << text.output;
    const std::string& out = text.output;
    EXPECT_NE(out.find("Version: 3 (0x2)"), std::string::npos) << out;
    EXPECT_NE(out.find("Subject: CN = Ada Signer, OU = Signing, O = Raven Test, L = Berlin, ST = Land Berlin, "
                       "C = DE, emailAddress = ada@example.org"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Issuer: CN = Ada Signer, OU = Signing"), std::string::npos) << out;
    EXPECT_NE(out.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << out;
    EXPECT_NE(out.find("Public-Key: (2048 bit)"), std::string::npos) << out;
    EXPECT_NE(out.find("Not Before: Jun 15 10:20:30 2026 GMT"), std::string::npos) << out;
    EXPECT_NE(out.find("Not After : Jun 15 10:20:30 2028 GMT"), std::string::npos) << out;
    EXPECT_EQ(out.find("critical"), std::string::npos) << out;
    // The extensions in their order.
    size_t at = 0;
    // Each string is searched from the last match, so a string found only before its predecessor
    // fails; this checks the order of the extensions and their values.
    for (const char* expected :
         {"X509v3 Subject Key Identifier", "X509v3 Key Usage", "Digital Signature, Non Repudiation, Certificate Sign, CRL Sign",
          "X509v3 Basic Constraints", "CA:TRUE, pathlen:1", "X509v3 Authority Key Identifier", "DirName:/CN=Ada Signer",
          "serial:", "X509v3 Extended Key Usage", "1.2.840.113583.1.1.5"}) {
        const size_t found = out.find(expected, at);
        ASSERT_NE(found, std::string::npos) << expected << " in order in\n" << out;
        at = found;
    }
    const PeerResult serial = runPeer("openssl x509 -inform DER -in '" + der.path() + "' -noout -serial");
    // "serial=" is 7 characters, 20 bytes make 40 hex digits, and one newline follows: 48
    // characters in all.
    EXPECT_EQ(serial.output.size(), std::string("serial=").size() + 40 + 1)
        << "20 bytes, the most a verifier accepts\n" << serial.output;
    // grep -c counts matching lines; 2 means the subject and the authority key identifiers both
    // appear.
    const PeerResult keyId = runPeer("openssl asn1parse -inform DER -in '" + der.path() + "' | grep -c 'Key Identifier'");
    EXPECT_EQ(keyId.output, "2\n");

    // Found in MY by its thumbprint, with its key.
    Certificate cert;
    // The thumbprint finds the stored certificate in MY, and its chain is only itself.
    cert.selectByThumbprint(made.getThumbprint());
    EXPECT_EQ(toNarrow(cert.getName()), "Ada Signer");
    EXPECT_EQ(cert.chain().size(), 1u);
    EXPECT_EQ(cert.trustStatus(), chaintrust::UntrustedRoot);
    EXPECT_EQ(cert.getKeySpec(), kAtSignature);
    Key key;
    key.aquireCertificatePrivateKey(cert);
    Hasher hasher(&key);
    hasher.hashData("x", 1);
    MemBuffer signature;
    hasher.signHash(kAtSignature, signature);
    TempFile data(".txt"), raw(".sig"), pub(".pem");
    data.write("x");
    raw.write(std::string(signature.view().substr(4)));
    ASSERT_EQ(runPeer("openssl x509 -inform DER -in '" + der.path() + "' -pubkey -noout > '" + pub.path() + "'").exitCode, 0);
    // openssl checks the raw signature over the single byte "x" hashed by the Hasher, using the
    // public key from the DER file.
    const PeerResult verified = runPeer("openssl dgst -sha1 -verify '" + pub.path() + "' -signature '" + raw.path() +
                                        "' '" + data.path() + "'");
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    // rfind at position 0 tests only for the prefix.
    EXPECT_EQ(made.containerName().rfind("hlw-", 0), 0u);
    certstore::setSystemTrustPath("/etc/ssl/certs");
}

TEST(SelfSigned, AFailedCreationLeavesNoKeyContainer)
{
    TestFolder root;
    // A file where the MY store's folder belongs: the certificate cannot be stored.
    std::filesystem::create_directories(root / "certstore/user");
    // A plain file at the MY path makes storing fail after the key has been made.
    writeText(root / "certstore/user/MY", "not a folder");
    SelfSignedCertificate made;
    EXPECT_THROW(made.create(onlyName(u"Ada")), Ex);
    std::error_code error;
    // The error_code overloads do not throw: a missing keys folder counts as no key, and so does
    // an empty one.
    const bool anyKey = std::filesystem::exists(root / "certstore/keys", error) &&
                        !std::filesystem::is_empty(root / "certstore/keys", error);
    EXPECT_FALSE(anyKey);

    SelfSignedSubject badCountry = onlyName(u"Ada");
    badCountry.countryCode = u"DEU"; // a country code has two letters
    // The same object is reused after the failed create, and a three-letter country code is
    // refused.
    EXPECT_THROW(made.create(badCountry), Ex);
}

} // namespace
