// rqcert against a PKI made by openssl: PFX files of both encryptions imported, the chain of the
// imported certificate equal to what openssl verify shows, list and delete.
#include "base/text.h"
#include "certtool.h"
#include "pdflib/sign/certificate.h"
#include "pdflib/sign/hasher.h"
#include "pdflib/sign/key.h"
#include "pdflib/sign/testpki.h"
#include "platform/certstore/certstore.h"
#include "platform/process/testfolder.h"

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {



// SetUp additionally joins the intermediate and the root into chain.pem, so every PFX carries the
// whole chain above the leaf.
class CertTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!havePeer("openssl"))
            GTEST_SKIP() << "openssl missing";
        certstore::setSystemTrustPath("");
        std::filesystem::create_directory(root / "pki");
        pki = std::make_unique<TestPki>(root / "pki");
        ASSERT_TRUE(pki->ok);
        ASSERT_EQ(runPeer("cd '" + pki->dir + "' && cat inter.pem ca.pem > chain.pem").exitCode, 0);
    }
    void TearDown() override { certstore::setSystemTrustPath("/etc/ssl/certs"); }

    // Exports leaf.pem and leaf.key with chain.pem into a PFX under the given name, protected by
    // the password "secret". `extra` passes further pkcs12 options such as -legacy. Returns the
    // file's path.
    std::string makePfx(const std::string& name, const std::string& extra)
    {
        const PeerResult made = runPeer("cd '" + pki->dir + "' && openssl pkcs12 -export " + extra +
                                        " -in leaf.pem -inkey leaf.key -certfile chain.pem -out " + name +
                                        " -passout pass:secret");
        EXPECT_EQ(made.exitCode, 0) << made.output;
        return pki->path(name);
    }

    TestFolder root;
    std::unique_ptr<TestPki> pki;
};

TEST_F(CertTool, ImportedPfxGivesTheChainOpensslShowsAndAKeyThatSigns)
{
    const std::string pfx = makePfx("leaf.pfx", "");
    // rqcert import-pfx prints the imported certificate's 40-character hex thumbprint at the start
    // of its output, which is taken here.
    const PeerResult imported = runPeer(std::string(RQCERT_PATH) + " import-pfx '" + pfx + "' secret");
    ASSERT_EQ(imported.exitCode, 0) << imported.output;
    const std::string thumbprint = imported.output.substr(0, 40);

    Certificate cert;
    cert.selectByThumbprint(toWide(thumbprint));
    std::vector<std::string> ours;
    for (X509* member : cert.chain())
        ours.push_back(oneLine(member));
    EXPECT_EQ(ours, opensslChain(*pki));
    EXPECT_TRUE(cert.isTrusted()) << std::hex << cert.trustStatus();
    EXPECT_EQ(toNarrow(cert.getName()), "Ada Signer");
    EXPECT_EQ(toNarrow(cert.getExpiryCStr()), "5 Mar 2030");

    Key key;
    key.aquireCertificatePrivateKey(cert);
    Hasher hasher(&key);
    hasher.hashData("pdf", 3);
    MemBuffer signature;
    EXPECT_NO_THROW(hasher.signHash(cert.getKeySpec(), signature));
    // Signing with the imported key gives a 260-byte buffer, the same layout whose first four
    // bytes the key test strips before verifying.
    EXPECT_EQ(signature.size(), 260);

    const PeerResult listed = runPeer(std::string(RQCERT_PATH) + " list my");
    // list prints one line per certificate: thumbprint, expiry as getExpiryCStr writes it, and the
    // common name.
    EXPECT_EQ(listed.output, thumbprint + " 5 Mar 2030 Ada Signer\n");
    certstore::KeyProvInfo info;
    // The key provider info names the container created on import. Deleting the certificate also
    // removes that container.
    ASSERT_TRUE(cert.getKeyProvInfo(info));
    EXPECT_TRUE(certstore::keyContainerExists(info.container));
    EXPECT_EQ(runPeer(std::string(RQCERT_PATH) + " delete " + thumbprint).exitCode, 0);
    EXPECT_FALSE(certstore::keyContainerExists(info.container)) << "the key goes with its certificate";
    // "MY" reaches the same store as "my", now empty. A second delete of the same thumbprint exits
    // with a failure.
    EXPECT_EQ(runPeer(std::string(RQCERT_PATH) + " list MY").output, "");
    EXPECT_NE(runPeer(std::string(RQCERT_PATH) + " delete " + thumbprint).exitCode, 0);
}

TEST_F(CertTool, LegacyAndCurrentPfxBothImportAndAWrongPasswordIsNamed)
{
    for (const char* extra : {"", "-legacy"}) {
        // The files are "p.pfx" and "p-legacy.pfx", so the two encryptions do not overwrite each
        // other.
        const std::string pfx = makePfx(std::string("p") + extra + ".pfx", extra);
        certtool::PfxResult result;
        std::string error;
        ASSERT_TRUE(certtool::importPfx(pfx, "secret", result, error)) << extra << ": " << error;
        EXPECT_EQ(result.chain.size(), 2u);
        // usedLegacyProvider is expected to be set exactly for the PFX exported with -legacy. The
        // chain holds the two certificates above the leaf.
        EXPECT_EQ(result.usedLegacyProvider, std::string(extra) == "-legacy") << extra;
        // A second import replaces the key container instead of leaving the old one behind.
        certtool::PfxResult again;
        ASSERT_TRUE(certtool::importPfx(pfx, "secret", again, error)) << error;
        EXPECT_EQ(again.thumbprint, result.thumbprint);
        // The re-import gives the same thumbprint but a new container, and the first container no
        // longer exists.
        EXPECT_FALSE(certstore::keyContainerExists(result.container));
        EXPECT_TRUE(certstore::keyContainerExists(again.container));
    }
    certtool::PfxResult result;
    std::string error;
    // A wrong password fails with an error that begins "Wrong password"; a PEM certificate that is
    // not a PFX also fails.
    EXPECT_FALSE(certtool::importPfx(makePfx("w.pfx", ""), "wrong", result, error));
    EXPECT_EQ(error.rfind("Wrong password", 0), 0u) << error;
    EXPECT_FALSE(certtool::importPfx(pki->path("leaf.pem"), "secret", result, error));
}

TEST_F(CertTool, ImportsOneCertificateIntoAStore)
{
    // Single certificates import from PEM (inter.pem) and DER (ca.der). The target store is named
    // in any case ("CA", "root"), and list finds them under "ca" and "ROOT".
    const PeerResult imported = runPeer(std::string(RQCERT_PATH) + " import '" + pki->path("inter.pem") + "' CA");
    ASSERT_EQ(imported.exitCode, 0) << imported.output;
    std::string thumbprint, error;
    ASSERT_TRUE(certtool::importCertificate(pki->path("ca.der"), "root", thumbprint, error)) << error;
    EXPECT_NE(runPeer(std::string(RQCERT_PATH) + " list ca").output.find("Raven Test Intermediate"), std::string::npos);
    EXPECT_NE(runPeer(std::string(RQCERT_PATH) + " list ROOT").output.find(thumbprint + " "), std::string::npos);
    // Importing a file that does not exist, given without a store, makes rqcert exit with a
    // failure.
    EXPECT_NE(runPeer(std::string(RQCERT_PATH) + " import /nonexistent").exitCode, 0);
}

} // namespace
