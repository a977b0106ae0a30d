// Certificates selected from the stores, their chains against openssl verify, their texts, and keys
// from their key containers or from blobs.
#include "base/ex.h"
#include "base/text.h"
#include "pdflib/sign/certificate.h"
#include "pdflib/sign/certificatestore.h"
#include "pdflib/sign/hasher.h"
#include "pdflib/sign/key.h"
#include "pdflib/sign/testpki.h"
#include "platform/certstore/certstore.h"
#include "platform/process/testfolder.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

using Bytes = std::vector<unsigned char>;

// Returns the file's bytes as readText gives them, so DER files are handed to the store and to the
// thumbprint calculation as raw bytes.
Bytes readBytes(const std::string& path)
{
    const std::string text = readText(path);
    return Bytes(text.begin(), text.end());
}

// Adds one DER certificate to the named store and returns the thumbprint certstore computes from
// the same bytes, which the tests then pass to selectByThumbprint. Store names are matched without
// regard to case: "Other", "OTHER" and "other" all reach the store that "oThEr" later enumerates.
std::string addTo(const char16_t* store, const std::string& derFile)
{
    CertificateStore s(store);
    const Bytes der = readBytes(derFile);
    s.addEncoded(der.data(), der.size());
    return certstore::thumbprintOf(der.data(), der.size());
}



// Every test gets a fresh TestPki under its own TestFolder. With openssl absent the test is
// skipped, because the fixtures and the reference chains come from it.
class CertificateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!havePeer("openssl"))
            GTEST_SKIP() << "openssl missing";
        certstore::setSystemTrustPath(""); // only what each test adds
        std::filesystem::create_directory(root / "pki");
        pki = std::make_unique<TestPki>(root / "pki");
        ASSERT_TRUE(pki->ok);
    }
    // Puts the system trust path back so that tests run later in the same process see the usual
    // bundle again, not the empty one SetUp chose.
    void TearDown() override { certstore::setSystemTrustPath("/etc/ssl/certs"); }

    // The signer in MY with its key container, the intermediate in CA, the root in Root.
    std::string installAll(const std::string& pin = {})
    {
        const std::string leaf = addTo(u"MY", pki->path("leaf.der"));
        addTo(u"CA", pki->path("inter.der"));
        addTo(u"Root", pki->path("ca.der"));
        // Reads the leaf's PEM private key so it can be written into the key container "ada", with
        // the PIN if one is given.
        BIO* in = BIO_new_file(pki->path("leaf.key").c_str(), "r");
        EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
        BIO_free(in);
        EXPECT_TRUE(certstore::writeKeyContainer("ada", key, pin));
        EVP_PKEY_free(key);
        // Links the leaf in the user store to container "ada" with key spec 2. The store is opened
        // as "my" although the leaf went into "MY", which works because store names ignore case.
        // This 2 is what getKeySpec and keySpec report later.
        EXPECT_TRUE(certstore::Store::open(certstore::Location::User, u"my")->setKeyProvInfo(leaf, {"ada", 2}));
        return leaf;
    }

    TestFolder root;
    std::unique_ptr<TestPki> pki;
};

// Lookup accepts the thumbprint in upper and lower case hex, and both select the same certificate
// with a three-member chain equal to openssl's.
TEST_F(CertificateTest, FoundByThumbprintInEitherCaseWithTheChainOpensslShows)
{
    const std::string thumbprint = installAll();
    // Lower-case copy of the hex thumbprint, so the loop below runs the lookup once with each
    // spelling.
    std::string lower = thumbprint;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& text : {thumbprint, lower}) {
        Certificate cert;
        cert.selectByThumbprint(toWide(text));
        EXPECT_EQ(cert.getThumbprint(), toWide(thumbprint));
        std::vector<std::string> ours;
        for (X509* member : cert.chain())
            ours.push_back(oneLine(member));
        // The chain is compared member by member, as one-line subject texts, with the chain
        // openssl verify reports for the same PKI.
        EXPECT_EQ(ours, opensslChain(*pki));
        ASSERT_EQ(ours.size(), 3u);
        // On failure the trust status is printed in hex, so the flags that were set can be read
        // off.
        EXPECT_TRUE(cert.isTrusted()) << std::hex << cert.trustStatus();
    }
}

// Besides the thumbprint, find accepts the MD5 of the certificate's DER and the SHA-256 of its
// to-be-signed part. A Certificate object can select only once, and a lookup that finds nothing
// leaves every getter throwing.
TEST_F(CertificateTest, SelectionByMd5AndSignatureHashAndItsErrors)
{
    installAll();
    const Bytes der = readBytes(pki->path("leaf.der"));
    unsigned char md5[16];
    EVP_Digest(der.data(), der.size(), md5, nullptr, EVP_md5(), nullptr);
    // 16 digest bytes, each written as two lower-case hex digits, give the 32-character key that
    // find receives.
    std::string md5Hex;
    for (unsigned char b : md5)
        md5Hex += formatString("%02x", b);
    Certificate byMd5;
    byMd5.find(md5Hex);
    EXPECT_EQ(toNarrow(byMd5.getName()), "Ada Signer");
    // A second find on an object that has already selected a certificate is refused with this
    // exact message.
    try {
        byMd5.find(md5Hex);
        FAIL() << "selected twice";
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "Signature object cannot be re used.  Delete it first");
    }

    // -strparse 4 parses from offset 4, where the to-be-signed certificate starts after the 4-byte
    // header of the outer SEQUENCE, and writes that DER to stdout. dgst -r prints the digest
    // before the file name, so the first 64 characters are the SHA-256 in hex.
    const PeerResult tbsHash = runPeer("openssl asn1parse -in '" + pki->path("leaf.pem") +
                                       "' -strparse 4 -noout -out /dev/stdout | openssl dgst -sha256 -r");
    Certificate bySignatureHash;
    bySignatureHash.find(tbsHash.output.substr(0, 64));
    EXPECT_EQ(toNarrow(bySignatureHash.getName()), "Ada Signer");

    Certificate none;
    try {
        // Forty hex digits that match no certificate; the test checks only the start of the
        // message, so text added after the prefix does not fail it.
        none.find("00112233445566778899AABBCCDDEEFF00112233");
        FAIL() << "found a certificate that is not there";
    } catch (const Ex& e) {
        EXPECT_EQ(e.message().rfind("CertFindCertificateInStore - could not find certificate", 0), 0u);
    }
    // A Certificate whose find failed has nothing selected, and each of these getters throws
    // instead of returning an empty value.
    EXPECT_THROW(none.getThumbprint(), Ex);
    EXPECT_THROW(none.getExpiryCStr(), Ex);
    EXPECT_THROW(none.getName(), Ex);
}

TEST_F(CertificateTest, NamesExpiryAndUrls)
{
    Certificate cert;
    cert.selectByThumbprint(toWide(installAll()));
    EXPECT_EQ(toNarrow(cert.getName()), "Ada Signer");
    // The distinguished name lists its parts from E down to C, and the state is written with the
    // short key "S".
    EXPECT_EQ(toNarrow(cert.getDistinguishedName()),
              "E=ada@example.org, CN=Ada Signer, OU=Signing, O=Raven Test, L=Berlin, S=Berlin, C=DE");
    // The expiry is written as day, short month and year, with no leading zero on the day.
    EXPECT_EQ(toNarrow(cert.getExpiryCStr()), "5 Mar 2030");
    EXPECT_EQ(cert.getOcspUrl(), "http://ocsp.example.org/");
    EXPECT_EQ(cert.getTimestampUrl(), "http://tsa.example.org/");
    EXPECT_EQ(cert.getKeySpec(), 2u);

    // Constructed with a store name, so the lookup below searches Root. The root's thumbprint is
    // computed from ca.der, read once for the data and once for the size.
    Certificate root(u"Root");
    root.selectByThumbprint(toWide(certstore::thumbprintOf(readBytes(pki->path("ca.der")).data(),
                                                           readBytes(pki->path("ca.der")).size())));
    EXPECT_EQ(root.getOcspUrl(), "");
    EXPECT_EQ(root.getTimestampUrl(), "");
    // A self-signed root in Root forms a chain of one and counts as trusted on its own. It has no
    // key container, so getKeySpec throws.
    EXPECT_EQ(root.chain().size(), 1u);
    EXPECT_TRUE(root.isTrusted());
    EXPECT_FALSE(root.hasKeyProvInfo());
    EXPECT_THROW(root.getKeySpec(), Ex);
}

TEST_F(CertificateTest, MissingIssuerOrUntrustedRootStillGivesTheChain)
{
    // With only the leaf installed, no issuer can be found: the chain is the leaf alone and the
    // PartialChain flag is set.
    const std::string leaf = addTo(u"MY", pki->path("leaf.der"));
    {
        Certificate alone;
        alone.selectByThumbprint(toWide(leaf));
        EXPECT_EQ(alone.chain().size(), 1u);
        EXPECT_FALSE(alone.isTrusted());
        EXPECT_TRUE(alone.trustStatus() & chaintrust::PartialChain);
    }
    addTo(u"CA", pki->path("inter.der"));
    // Putting the root into CA instead of Root completes the chain of three, but the status is
    // exactly UntrustedRoot with no other flag.
    addTo(u"CA", pki->path("ca.der")); // known, but not a trusted root
    {
        Certificate untrusted;
        untrusted.selectByThumbprint(toWide(leaf));
        EXPECT_EQ(untrusted.chain().size(), 3u);
        EXPECT_EQ(untrusted.trustStatus(), chaintrust::UntrustedRoot);
    }
    // The system trust bundle joins Root.
    certstore::setSystemTrustPath(pki->path("ca.pem"));
    Certificate trusted;
    trusted.selectByThumbprint(toWide(leaf));
    EXPECT_EQ(trusted.chain().size(), 3u);
    EXPECT_TRUE(trusted.isTrusted());
}

// Enumeration returns certificates in the order they were first added. Adding the leaf a second
// time keeps its first position, so the count stays at three. deleteAll empties the store.
TEST_F(CertificateTest, StoreEnumeratesInInsertionOrderAndDeletes)
{
    addTo(u"Other", pki->path("leaf.der"));
    addTo(u"OTHER", pki->path("ca.der"));
    addTo(u"other", pki->path("inter.der"));
    addTo(u"other", pki->path("leaf.der")); // replaced in its place
    CertificateStore store(u"oThEr");
    std::vector<std::unique_ptr<Certificate>> all;
    store.enumerate(all);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(toNarrow(all[0]->getName()), "Ada Signer");
    EXPECT_EQ(toNarrow(all[1]->getName()), "Raven Test Root");
    EXPECT_EQ(toNarrow(all[2]->getName()), "Raven Test Intermediate");
    store.deleteAll();
    all.clear();
    store.enumerate(all);
    EXPECT_TRUE(all.empty());
}

TEST_F(CertificateTest, KeyFromTheContainerSignsAndItsPinUnlocksIt)
{
    // The container is written with PIN "4711". Without setPin, exportKeys on the acquired key
    // throws.
    const std::string thumbprint = installAll("4711");
    Certificate cert;
    cert.selectByThumbprint(toWide(thumbprint));

    Key locked;
    locked.aquireCertificatePrivateKey(cert);
    EXPECT_THROW(locked.exportKeys(), Ex) << "the container needs its PIN";

    Key key;
    // Acquiring a second time into a Key that already holds one throws, as the next call shows.
    key.aquireCertificatePrivateKey(cert);
    key.setPin("4711");
    EXPECT_THROW(key.aquireCertificatePrivateKey(cert), Ex);
    // Signs the hash of the four bytes "data" with the certificate's key spec. The same four bytes
    // are written to a file so openssl can check the signature.
    Hasher hasher(&key);
    hasher.hashData("data", 4);
    MemBuffer signature;
    hasher.signHash(cert.getKeySpec(), signature);
    TempFile data(".txt"), raw(".sig");
    data.write("data");
    // Only the bytes after the first four of the signature buffer are written out as the raw
    // signature that openssl checks.
    raw.write(std::string(signature.view().substr(4)));
    // Extracts the leaf's public key to a side file, checks the signature over the data file with
    // SHA-1, deletes the side file and exits with the verification's status, so the exit code
    // reflects the check and not the cleanup.
    const PeerResult verified =
        runPeer("openssl x509 -in '" + pki->path("leaf.pem") + "' -pubkey -noout > '" + raw.path() +
                ".pub' && openssl dgst -sha1 -verify '" + raw.path() + ".pub' -signature '" + raw.path() + "' '" +
                data.path() + "'; r=$?; rm -f '" + raw.path() + ".pub'; exit $r");
    EXPECT_EQ(verified.exitCode, 0) << verified.output;

    // Its blob imports for the same certificate; another key's blob is refused.
    const Bytes blob = key.exportKeys();
    std::string hex;
    for (unsigned char b : blob)
        hex += formatString("%02x", b);
    Key imported;
    imported.importKeys(hex, cert);
    EXPECT_EQ(imported.keySpec(), 2u);

    TempFile other(".blob");
    // The intermediate's key is converted by openssl into a blob of the same MSBLOB format, so the
    // only difference from the leaf's blob is which key it holds.
    ASSERT_EQ(runPeer("openssl rsa -in '" + pki->path("inter.key") + "' -outform MSBLOB -out '" + other.path() + "'")
                  .exitCode,
              0);
    std::string otherHex;
    for (unsigned char b : readBytes(other.path()))
        otherHex += formatString("%02x", b);
    Key wrong;
    try {
        wrong.importKeys(otherHex, cert);
        FAIL() << "another key was taken";
    } catch (const Ex& e) {
        EXPECT_EQ(e.message(), "Key does not match certificate");
    }
    // After the refusal the Key holds nothing. A hex string missing its first character, and so of
    // odd length, is refused as well.
    EXPECT_FALSE(wrong.held());
    Key odd;
    EXPECT_THROW(odd.importKeys(hex.substr(1), cert), Ex);

    Certificate rootCert(u"Root");
    rootCert.selectByThumbprint(toWide(certstore::thumbprintOf(readBytes(pki->path("ca.der")).data(),
                                                               readBytes(pki->path("ca.der")).size())));
    Key none;
    // The root has no key provider info, so acquiring its private key throws.
    EXPECT_THROW(none.aquireCertificatePrivateKey(rootCert), Ex) << "no key container";
}

} // namespace
