// Time stamps through the document facade, from a loopback time-stamp authority made with
// "openssl ts -reply": a token made for another request fails the save (pdfsig would not notice it,
// openssl ts -verify would), and the token of a good authority verifies against the signature value
// it stamps.
#include "base/text.h"
#include "certtool.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/sign/asnnode.h"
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

#include <gtest/gtest.h>

#include <filesystem>

namespace {

class TimeStampedSigning : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* peer : {"openssl", "pdfsig"})
            if (!havePeer(peer))
                GTEST_SKIP() << peer << " missing";
        setTimestampFetcher({});
        pki = freshSigningPki(root / "pki");
        ASSERT_TRUE(pki->ok);
        const PeerResult made = runPeer("cd '" + pki->dir + "' && touch index.txt && " + TestPki::crlAndTsaScript() +
                                        " && openssl pkcs12 -export -in leaf.pem -inkey leaf.key -certfile chain.pem "
                                        "-out leaf.pfx -passout pass:secret 2>&1");
        ASSERT_EQ(made.exitCode, 0) << made.output;
        thumbprint = importedPfx(pki->path("leaf.pfx"));
        ASSERT_FALSE(thumbprint.empty());
    }

    void TearDown() override
    {
        certstore::setSystemTrustPath("/etc/ssl/certs");
        clearCertSizeCacheMemory();
    }

    // A time-stamp authority under the test root; `changeQuery` (shell steps) may first turn the
    // request {req} into another one, {req}.other, so that the token answers that one.
    std::unique_ptr<LoopbackPeer> startAuthority(const std::string& changeQuery = {})
    {
        const std::string reply = "cd '" + pki->dir + "' && openssl ts -reply -config tsa.cnf -queryfile " +
                                  (changeQuery.empty() ? "{req}" : "{req}.other") + " -out {resp} 2>&1";
        auto peer = std::make_unique<LoopbackPeer>(
            loopbackHttpCommand(4, 60,
                                {"--content-type", "application/timestamp-reply", "--command", changeQuery + reply}),
            "PORT ");
        EXPECT_TRUE(peer->started());
        return peer;
    }

    // Signs a one-page document invisibly (CMS, no revocation data) with a time stamp from `urls`
    // and saves it as `output`; the save's result, with the facade's message.
    bool signWithTimeStamp(const std::string& urls, const std::string& output)
    {
        const std::string input = root / "in.pdf";
        {
            Pdf blank;
            const std::string content = "BT /F1 12 Tf 72 700 Td (stamped page) Tj ET";
            EXPECT_TRUE(blank.addPage(612, 792, content.data(), static_cast<int>(content.size())));
            EXPECT_TRUE(blank.saveAs(input, nullptr, 0));
        }
        Pdf pdf;
        EXPECT_TRUE(pdf.open(input, nullptr));
        auto signature = std::make_unique<Signature>();
        signature->subFilter = kSubFilterCms;
        signature->embedRevocationData = false;
        signature->useTimestamp = true;
        signature->timestampUrls = urls;
        // With no size of this signer's signatures known yet, preparing signs once, time stamp
        // included; after that only the save asks the time-stamp server.
        if (!addSignerSignature(pdf, thumbprint, std::move(signature), std::make_unique<SignatureRequest>())) {
            ADD_FAILURE() << toNarrow(Pdf::lastErrorMessage().value_or(u""));
            return false;
        }
        return pdf.saveAs(output, nullptr, 0);
    }

    TestFolder root;
    std::unique_ptr<TestPki> pki;
    std::string thumbprint;
};

TEST_F(TimeStampedSigning, GoodTokenVerifiesAgainstTheSignatureValueAndAForeignOneFailsTheSave)
{
    auto good = startAuthority();
    const std::string out = root / "stamped.pdf";
    ASSERT_TRUE(signWithTimeStamp("http://127.0.0.1:" + good->readyText() + "/tsa", out))
        << toNarrow(Pdf::lastErrorMessage().value_or(u""));
    const PeerResult checked = runPeer("pdfsig -nocert -no-ocsp '" + out + "' 2>&1");
    EXPECT_NE(checked.output.find("Signature is Valid."), std::string::npos) << checked.output;

    // The CMS from /Contents (its hex, up to the placeholder's zeros), then the signature value and
    // the token of its unsigned attribute.
    const std::string bytes = readText(out);
    const size_t open = bytes.find('<', bytes.rfind("/Contents"));
    ASSERT_NE(open, std::string::npos);
    std::vector<unsigned char> der;
    for (size_t i = open + 1; i + 1 < bytes.size() && bytes[i] != '>'; i += 2)
        der.push_back(static_cast<unsigned char>(std::stoi(bytes.substr(i, 2), nullptr, 16)));
    const AsnNode cms(der.data(), der.size());
    const AsnNode* signerInfo = signerInfoOf(cms);
    ASSERT_EQ(signerInfo->childCount(), 7u);
    const AsnNode* value = signerInfo->getChild(5);
    const AsnNode* token = signerInfo->getChild(6)->getChild(0)->getChild(1)->getChild(0);
    writeText(root / "value.bin",
              std::string(reinterpret_cast<const char*>(value->contentStart()), value->contentLength()));
    writeText(root / "token.der", std::string(reinterpret_cast<const char*>(token->rawStart()), token->totalLength()));
    const PeerResult verified = runPeer("openssl ts -verify -data '" + root / "value.bin" + "' -token_in -in '" +
                                        root / "token.der" + "' -CAfile '" + pki->path("ca.pem") + "' -untrusted '" +
                                        pki->path("tsa.pem") + "' 2>&1");
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_NE(verified.output.find("Verification: OK"), std::string::npos) << verified.output;

    // An authority that answers every request for twenty other bytes of digest (our nonce kept): a
    // well-formed token that pdfsig would never look into.
    auto foreign = startAuthority("{ head -c 20 {req}; printf 'ZZZZZZZZZZZZZZZZZZZZ'; tail -c +41 {req}; } "
                                  "> {req}.other && ");
    const std::string foreignUrl = "http://127.0.0.1:" + foreign->readyText() + "/tsa";
    const std::string refused = root / "refused.pdf";
    EXPECT_FALSE(signWithTimeStamp(foreignUrl, refused));
    const std::string message = toNarrow(Pdf::lastErrorMessage().value_or(u""));
    EXPECT_TRUE(message.starts_with("[timestampprotocol:") &&
                message.ends_with("] Error parsing timestamp response from server [" + foreignUrl +
                                  "].\r\n Signature is not valid.\r\n Error Time stamp token does not match the "
                                  "request.\r\n"))
        << message;
    EXPECT_FALSE(std::filesystem::exists(refused));
    EXPECT_NE(foreign->finish(0).find("REQUEST POST /tsa"), std::string::npos);
}

} // namespace
