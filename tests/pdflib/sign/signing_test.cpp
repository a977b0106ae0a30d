// Signing through the facade against the peers: pdfsig checks the signature and the coverage,
// openssl checks the CMS (attributes, chain, revocation data, time-stamp token) and the bare RSA
// form, qpdf checks the files, and pdfsig again checks that earlier signatures stay valid.
#include "base/text.h"
#include "certtool.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/sign/asnnode.h"
#include "pdflib/sign/certificate.h"
#include "pdflib/sign/digsig.h"
#include "pdflib/sign/key.h"
#include "pdflib/sign/signature.h"
#include "pdflib/sign/signaturerequest.h"
#include "pdflib/sign/sizecache.h"
#include "pdflib/sign/testpki.h"
#include "signingpki.h"
#include "platform/certstore/certstore.h"
#include "platform/process/testfolder.h"
#include "platform/registry/regkey.h"
#include "support/loopbackpeer.h"
#include "pdflib/security/rc4.h"
#include "pdflib/security/standardcrypt.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

namespace {

std::vector<unsigned char> readBytes(const std::string& path)
{
    const std::string text = readText(path);
    return {text.begin(), text.end()};
}

void setUserValue(const char16_t* name, const std::u16string& value)
{
    const RegKey key(u"Software\\Ravenquill", KEY_READ | KEY_SET_VALUE);
    ASSERT_TRUE(key.isOpen());
    RegSetValueExW(key.key(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * 2));
}

class Signing : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* peer : {"openssl", "pdfsig", "qpdf"})
            if (!havePeer(peer))
                GTEST_SKIP() << peer << " missing";
        pki = freshSigningPki(root / "pki");
        ASSERT_TRUE(pki->ok);
        // A CRL of the intermediate, an OCSP response for the signer, and a time-stamp authority
        // under the root.
        const PeerResult made = runPeer(
            "cd '" + pki->dir + "' && touch index.txt && " + TestPki::crlAndTsaScript() +
            " && openssl ocsp -issuer inter.pem -cert leaf.pem -no_nonce -reqout ocsp.req && "
            "openssl ocsp -index index.txt -CA inter.pem -rsigner inter.pem -rkey inter.key -reqin ocsp.req "
            "-respout ocsp.der && "
            "openssl pkcs12 -export -in leaf.pem -inkey leaf.key -certfile chain.pem -out leaf.pfx "
            "-passout pass:secret");
        ASSERT_EQ(made.exitCode, 0) << made.output;
        thumbprint = importedPfx(pki->path("leaf.pfx"));
        ASSERT_FALSE(thumbprint.empty());

        previousRevocation = setRevocationFetcher([this](const Certificate&) {
            ++revocationFetches;
            RevocationData data;
            data.crls.push_back(readBytes(pki->path("inter.crl")));
            data.ocsp.push_back(readBytes(pki->path("ocsp.der")));
            return data;
        });
        previousTimestamp = setTimestampFetcher([this](const unsigned char* digest, const std::string& urls,
                                                       std::vector<unsigned char>& token, int& length) {
            EXPECT_EQ(urls, "http://127.0.0.1:1/tsa");
            const PeerResult r = runPeer("cd '" + pki->dir + "' && openssl ts -query -digest " +
                                         toHex(digest, 20, false) +
                                         " -sha1 -cert -out q.tsq && openssl ts -reply -config tsa.cnf -queryfile "
                                         "q.tsq -out r.tsr && openssl ts -reply -in r.tsr -token_out -out token.der");
            ASSERT_EQ(r.exitCode, 0) << r.output;
            token = readBytes(pki->path("token.der"));
            length = static_cast<int>(readBytes(pki->path("r.tsr")).size());
        });
    }

    void TearDown() override
    {
        setRevocationFetcher(previousRevocation);
        setTimestampFetcher(previousTimestamp);
        certstore::setSystemTrustPath("/etc/ssl/certs");
        clearCertSizeCacheMemory();
    }

    // A one-page document made and saved by the facade.
    std::string makeInput(const std::string& name)
    {
        Pdf pdf;
        const std::string content = "BT /F1 12 Tf 72 700 Td (signed page) Tj ET";
        EXPECT_TRUE(pdf.addPage(612, 792, content.data(), static_cast<int>(content.size())));
        const std::string path = root / name;
        EXPECT_TRUE(pdf.saveAs(path, nullptr, 0));
        return path;
    }

    struct Options {
        std::string subFilter = kSubFilterCms;
        bool revocation = false;
        std::string timestampUrls; // empty: no time stamp
        bool certified = false;
        int permission = 2;
        // Appearance settings on top of the reason and location every signing gives.
        std::function<void(SignatureRequest&)> appearance;
    };

    // Opens `input`, signs it with the test signer and saves it as `output`; false with the message.
    bool sign(const std::string& input, const std::string& output, const Options& options,
              PdfCrypt* security = nullptr, PasswordCallback* callback = nullptr)
    {
        Pdf pdf;
        if (!pdf.open(input, callback))
            return false;
        return signOpen(pdf, output, options, security);
    }

    bool signOpen(Pdf& pdf, const std::string& output, const Options& options, PdfCrypt* security = nullptr)
    {
        auto signature = std::make_unique<Signature>();
        signature->subFilter = options.subFilter;
        signature->embedRevocationData = options.revocation;
        signature->useTimestamp = !options.timestampUrls.empty();
        signature->timestampUrls = options.timestampUrls;
        signature->certified = options.certified;
        signature->docMdpPermission = options.permission;
        auto request = std::make_unique<SignatureRequest>();
        request->reason = u"Approved";
        request->location = u"Berlin";
        if (options.appearance)
            options.appearance(*request);
        if (!addSignerSignature(pdf, thumbprint, std::move(signature), std::move(request)))
            return false;
        return pdf.saveAs(output, security, 0);
    }

    static std::string message()
    {
        return toNarrow(Pdf::lastErrorMessage().value_or(u""));
    }

    // The two signed slices of the last signature of `pdf` into `ranges`, its /Contents into `sig`.
    void extract(const std::string& pdf, const std::string& ranges, const std::string& sig, bool asDer = true)
    {
        const std::string bytes = readText(pdf);
        const size_t at = bytes.rfind("/ByteRange [");
        ASSERT_NE(at, std::string::npos);
        long a = 0, b = 0, c = 0, d = 0;
        ASSERT_EQ(std::sscanf(bytes.c_str() + at, "/ByteRange [%ld %ld %ld %ld", &a, &b, &c, &d), 4);
        EXPECT_EQ(static_cast<size_t>(c + d), bytes.size());
        writeText(ranges, bytes.substr(a, b) + bytes.substr(c, d));
        std::string hex = bytes.substr(b + 1, c - b - 2);
        std::vector<unsigned char> der;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            der.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        if (!asDer)
            return;
        // The hex text ends in the placeholder's zeros: keep the DER element only.
        const AsnNode node(der.data(), der.size());
        writeText(sig, std::string(der.begin(), der.begin() + static_cast<long>(node.totalLength())));
    }

    // openssl's verification of the last signature of `pdf` over its byte ranges, against our root;
    // the signature is left in sig.der.
    PeerResult verifyCms(const std::string& pdf)
    {
        extract(pdf, root / "ranges.bin", root / "sig.der");
        return runPeer("openssl cms -verify -in '" + root / "sig.der" + "' -inform DER -binary -content '" +
                       root / "ranges.bin" + "' -CAfile '" + pki->path("ca.pem") + "' -purpose any -out /dev/null");
    }
    std::string printedCms()
    {
        return runPeer("openssl cms -cmsout -print -inform DER -in '" + root / "sig.der" + "'").output;
    }

    PeerResult pdfsig(const std::string& args) { return runPeer("pdfsig " + args + " 2>&1"); }

    TestFolder root;
    std::unique_ptr<TestPki> pki;
    std::string thumbprint;
    int revocationFetches = 0;
    RevocationFetcher previousRevocation;
    TimestampFetcher previousTimestamp;
};

TEST_F(Signing, InvisibleCmsSignatureWithEitherDigestVerifiesInPdfsigAndOpenssl)
{
    const std::string input = makeInput("in.pdf");
    for (const char* algo : {"sha1", "SHA256"}) {
        SCOPED_TRACE(algo);
        setUserValue(u"hashAlgo", toWide(algo));
        const std::string out = root / (std::string(algo) + ".pdf");
        ASSERT_TRUE(sign(input, out, {})) << message();
        const PeerResult checked = pdfsig("-nocert -no-ocsp '" + out + "'");
        EXPECT_NE(checked.output.find("Signature is Valid."), std::string::npos) << checked.output;
        EXPECT_NE(checked.output.find("Total document signed"), std::string::npos) << checked.output;
        EXPECT_NE(checked.output.find(algo == std::string("sha1") ? "SHA1" : "SHA-256"), std::string::npos)
            << checked.output;
        EXPECT_EQ(runPeer("qpdf --check '" + out + "'").exitCode, 0);

        const PeerResult verified = verifyCms(out);
        EXPECT_EQ(verified.exitCode, 0) << verified.output;
        // The signature as pdfsig writes it out verifies too, over the same byte ranges.
        const PeerResult dumped = runPeer("cd '" + root.path() + "' && pdfsig -dump '" + out + "' 2>&1");
        ASSERT_EQ(dumped.exitCode, 0) << dumped.output;
        const PeerResult dumpVerified =
            runPeer("openssl cms -verify -in '" + out + ".sig0' -inform DER -binary -content '" + root / "ranges.bin" +
                    "' -CAfile '" + pki->path("ca.pem") + "' -purpose any -out /dev/null 2>&1");
        EXPECT_EQ(dumpVerified.exitCode, 0) << dumpVerified.output;
        const std::string printed = printedCms();
        EXPECT_NE(printed.find("contentType"), std::string::npos);
        EXPECT_NE(printed.find("messageDigest"), std::string::npos);
        EXPECT_EQ(printed.find("signingTime"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("1.2.840.113583.1.1.8"), std::string::npos);
    }
}

TEST_F(Signing, RevocationDataAndTimeStampTokenAreEmbedded)
{
    const std::string input = makeInput("in.pdf");
    const std::string out = root / "full.pdf";
    Options options;
    options.revocation = true;
    options.timestampUrls = "http://127.0.0.1:1/tsa";
    ASSERT_TRUE(sign(input, out, options)) << message();
    EXPECT_GT(revocationFetches, 0);
    const PeerResult checked = pdfsig("-nocert -no-ocsp '" + out + "'");
    EXPECT_NE(checked.output.find("Signature is Valid."), std::string::npos) << checked.output;

    const PeerResult verified = verifyCms(out);
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    const std::string printed = printedCms();
    EXPECT_NE(printed.find("1.2.840.113583.1.1.8"), std::string::npos) << printed;
    EXPECT_NE(printed.find("id-smime-aa-timeStampToken"), std::string::npos) << printed;

    // The revocation attribute holds the CRL under [0] and the OCSP response under [1].
    const std::string der = readText(root / "sig.der");
    const std::string crl = readText(pki->path("inter.crl"));
    const std::string ocsp = readText(pki->path("ocsp.der"));
    EXPECT_NE(der.find(crl), std::string::npos);
    EXPECT_NE(der.find(ocsp), std::string::npos);
    EXPECT_LT(der.find(crl), der.find(ocsp));

    // The token verifies against the signature value it stamps.
    const std::vector<unsigned char> bytes(der.begin(), der.end());
    const AsnNode tree(bytes.data(), bytes.size());
    const AsnNode* signerInfo = signerInfoOf(tree);
    ASSERT_EQ(signerInfo->childCount(), 7u);
    const AsnNode* value = signerInfo->getChild(5);
    writeText(root / "value.bin", std::string(reinterpret_cast<const char*>(value->contentStart()),
                                              value->contentLength()));
    const AsnNode* token = signerInfo->getChild(6)->getChild(0)->getChild(1)->getChild(0);
    writeText(root / "token.der",
              std::string(reinterpret_cast<const char*>(token->rawStart()), token->totalLength()));
    const PeerResult ts = runPeer("openssl ts -verify -data '" + root / "value.bin" + "' -in '" + root / "token.der" +
                                  "' -token_in -CAfile '" + pki->path("ca.pem") + "' -untrusted '" +
                                  pki->path("tsa.pem") + "'");
    EXPECT_EQ(ts.exitCode, 0) << ts.output;
}

TEST_F(Signing, RawRsaFormVerifiesWithOpensslDgst)
{
    const std::string out = root / "raw.pdf";
    Options options;
    options.subFilter = kSubFilterRawRsa;
    ASSERT_TRUE(sign(makeInput("in.pdf"), out, options)) << message();
    extract(out, root / "ranges.bin", root / "sig.der");
    const std::string der = readText(root / "sig.der");
    const std::vector<unsigned char> bytes(der.begin(), der.end());
    const AsnNode octets(bytes.data(), bytes.size());
    writeText(root / "sig.bin",
              std::string(reinterpret_cast<const char*>(octets.contentStart()), octets.contentLength()));
    ASSERT_EQ(runPeer("openssl x509 -in '" + pki->path("leaf.pem") + "' -pubkey -noout > '" + root / "pub.pem" + "'")
                  .exitCode,
              0);
    const PeerResult verified = runPeer("openssl dgst -sha1 -verify '" + root / "pub.pem" + "' -signature '" +
                                        root / "sig.bin" + "' '" + root / "ranges.bin" + "'");
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    // The dictionary carries the chain.
    EXPECT_NE(readText(out).find("/Cert ["), std::string::npos);
}

// Documents signed by a peer first: our signature is an update after the peer's bytes, and both
// stay valid; a form written inside the catalog keeps what it had.
TEST_F(Signing, PeerSignedDocumentsStaySignedWhenWeSignAfter)
{
    if (!havePeer("certutil") || !havePeer("pk12util"))
        GTEST_SKIP() << "NSS tools missing";
    const std::string db = "sql:" + root / "nss";
    std::filesystem::create_directory(root / "nss");
    const PeerResult nss = runPeer(
        "cd '" + pki->dir + "' && openssl pkcs12 -export -name peer -in leaf.pem -inkey leaf.key -out peer.pfx "
        "-passout pass:x && certutil -N -d " + db + " --empty-password && pk12util -i peer.pfx -d " + db +
        " -W x");
    ASSERT_EQ(nss.exitCode, 0) << nss.output;
    const struct {
        const char* what;
        const char* catalogExtra;
    } cases[] = {
        {"form object", ""},
        {"form inside the catalog", "/AcroForm << /Fields [] /DA (/Helv 0 Tf 0 g) >>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string raw = root / "raw.pdf", in = root / "plain.pdf", peer = root / "peer.pdf",
                          out = root / "both.pdf";
        writeText(raw, std::string("%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R ") + c.catalogExtra +
                           " >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n3 0 obj\n"
                           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>\nendobj\ntrailer\n"
                           "<< /Root 1 0 R /Size 4 >>\n%%EOF\n");
        ASSERT_NE(runPeer("qpdf '" + raw + "' '" + in + "'").exitCode, 2);
        const PeerResult peerSigned =
            pdfsig("-add-signature -nssdir " + db + " -nick peer '" + in + "' '" + peer + "'");
        ASSERT_EQ(peerSigned.exitCode, 0) << peerSigned.output;

        ASSERT_TRUE(sign(peer, out, {})) << message();
        const PeerResult checked = pdfsig("-nocert -no-ocsp '" + out + "'");
        EXPECT_NE(checked.output.find("Signature #2"), std::string::npos) << checked.output;
        size_t valid = 0;
        for (size_t at = checked.output.find("Signature is Valid."); at != std::string::npos;
             at = checked.output.find("Signature is Valid.", at + 1))
            ++valid;
        EXPECT_EQ(valid, 2u) << checked.output;
        const std::string peerBytes = readText(peer);
        EXPECT_EQ(readText(out).compare(0, peerBytes.size(), peerBytes), 0);
        EXPECT_EQ(runPeer("cmp -n " + std::to_string(peerBytes.size()) + " '" + peer + "' '" + out + "'").exitCode, 0);
    }
}

// Both standard handlers of 128 bits: the placeholder is written as it stands and the patched
// signature covers the encrypted file.
TEST_F(Signing, EncryptedDocumentsAreSignedInTheirOwnEncryption)
{
    const std::string input = makeInput("in.pdf");
    for (const char* aes : {"y", "n"}) {
        SCOPED_TRACE(std::string("aes ") + aes);
        const std::string enc = root / "enc.pdf", out = root / "enc-signed.pdf";
        ASSERT_EQ(runPeer("qpdf --allow-weak-crypto --encrypt USER OWNER 128 --use-aes=" + std::string(aes) + " -- '" +
                          input + "' '" + enc + "'")
                      .exitCode,
                  0);
        struct : PasswordCallback {
            bool accept(PdfCrypt& handler) override { return handler.authenticateUserPassword("USER"); }
            bool ownerRights(PdfCrypt&) override { return true; }
        } password;
        ASSERT_TRUE(sign(enc, out, {}, nullptr, &password)) << message();
        const PeerResult checked = pdfsig("-upw USER -nocert -no-ocsp '" + out + "'");
        EXPECT_NE(checked.output.find("Signature is Valid."), std::string::npos) << checked.output;
        EXPECT_NE(checked.output.find("Total document signed"), std::string::npos) << checked.output;
        const PeerResult qpdf = runPeer("qpdf --password=USER --check '" + out + "'");
        EXPECT_EQ(qpdf.exitCode, 0) << qpdf.output;
    }
}

// After a signed save the signed file is what later updates follow, not the loaded bytes: their
// offsets, their header and their repairs belong to another file.
TEST_F(Signing, LaterUpdatesFollowTheSignedFile)
{
    const std::string plain = readText(makeInput("in.pdf"));
    std::string brokenStartxref = plain;
    const size_t at = brokenStartxref.rfind("startxref\n");
    ASSERT_NE(at, std::string::npos);
    brokenStartxref.replace(at + 10, brokenStartxref.find('\n', at + 10) - at - 10, "77");
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"bytes before the header", "garbage before the header\n" + plain},
        {"a cross-reference table found by search", brokenStartxref},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string loaded = root / "loaded.pdf", out = root / "signed.pdf", edited = root / "edited.pdf";
        writeText(loaded, c.bytes);
        Pdf pdf;
        ASSERT_TRUE(pdf.open(loaded, nullptr));
        ASSERT_TRUE(signOpen(pdf, out, {})) << message();
        ASSERT_TRUE(pdf.setDocInfo(u"Title", u"Edited after signing", false));
        ASSERT_TRUE(pdf.saveAs(edited, nullptr, Pdf::Incremental)) << message();

        const std::string signedBytes = readText(out);
        EXPECT_EQ(readText(edited).compare(0, signedBytes.size(), signedBytes), 0);
        const PeerResult qpdf = runPeer("qpdf --check '" + edited + "'");
        EXPECT_EQ(qpdf.exitCode, 0) << qpdf.output;
        EXPECT_EQ(qpdf.output.find("WARNING"), std::string::npos) << qpdf.output;
        const PeerResult checked = pdfsig("-nocert -no-ocsp '" + edited + "'");
        EXPECT_NE(checked.output.find("Signature is Valid."), std::string::npos) << checked.output;
        EXPECT_NE(runPeer("pdfinfo '" + edited + "'").output.find("Edited after signing"), std::string::npos);
        // A save without the update flag is an update all the same: the signature stays valid.
        ASSERT_TRUE(pdf.saveAs(root / "again.pdf", nullptr, 0)) << message();
        EXPECT_NE(pdfsig("-nocert -no-ocsp '" + root / "again.pdf" + "'").output.find("Signature is Valid."),
                  std::string::npos);
    }
}

// A signed file rewritten with object streams and then damaged (the end of the file names no
// section): the reader finds its objects by scanning, the catalog inside an object stream. Signing it
// again is an update, which must carry every object a plain section cannot name, so that the file
// still opens everywhere and the new signature covers it whole.
TEST_F(Signing, SigningAgainARepairedFileWithObjectStreams)
{
    const std::string firstSigned = root / "first.pdf", streams = root / "streams.pdf", out = root / "again.pdf";
    ASSERT_TRUE(sign(makeInput("in.pdf"), firstSigned, {})) << message();
    ASSERT_NE(runPeer("qpdf --object-streams=generate '" + firstSigned + "' '" + streams + "'").exitCode, 2);
    std::string damaged = readText(streams);
    const size_t at = damaged.rfind("startxref\n");
    ASSERT_NE(at, std::string::npos);
    damaged.insert(at + 10, "0\n%");
    writeText(streams, damaged);

    Pdf pdf;
    ASSERT_TRUE(pdf.open(streams, nullptr)) << message();
    ASSERT_TRUE(pdf.document()->xrefRepaired());
    ASSERT_TRUE(pdf.document()->isSigned());
    ASSERT_TRUE(signOpen(pdf, out, {})) << message();

    EXPECT_EQ(readText(out).compare(0, damaged.size(), damaged), 0) << "the update changes the loaded bytes";
    const PeerResult qpdf = runPeer("qpdf --check '" + out + "'");
    EXPECT_EQ(qpdf.exitCode, 0) << qpdf.output;
    EXPECT_EQ(qpdf.output.find("WARNING"), std::string::npos) << qpdf.output;
    EXPECT_EQ(runPeer("qpdf --show-npages '" + out + "'").output, "1\n");
    EXPECT_NE(runPeer("pdfinfo '" + out + "'").output.find("Pages:           1\n"), std::string::npos);
    const PeerResult checked = pdfsig("-nocert -no-ocsp '" + out + "'");
    const size_t second = checked.output.find("Signature #2");
    ASSERT_NE(second, std::string::npos) << checked.output;
    EXPECT_NE(checked.output.find("Signature is Valid.", second), std::string::npos) << checked.output;
    EXPECT_NE(checked.output.find("Total document signed", second), std::string::npos) << checked.output;
    Pdf reread;
    ASSERT_TRUE(reread.open(out, nullptr)) << message();
    EXPECT_EQ(reread.getNumPages(), 1);
}

TEST_F(Signing, CertifiedSignatureCarriesDocMdp)
{
    const std::string out = root / "certified.pdf";
    Options options;
    options.certified = true;
    options.permission = 2;
    ASSERT_TRUE(sign(makeInput("in.pdf"), out, options)) << message();
    const PeerResult json = runPeer("qpdf --json --json-key=qpdf '" + out + "'");
    EXPECT_TRUE(std::regex_search(json.output, std::regex(R"("/Perms": \{\s*"/DocMDP": "\d+ 0 R")")))
        << json.output.substr(0, 2000);
    EXPECT_NE(json.output.find("\"/TransformMethod\": \"/DocMDP\""), std::string::npos);
    EXPECT_NE(pdfsig("-nocert -no-ocsp '" + out + "'").output.find("Signature is Valid."), std::string::npos);

    // A permission outside 1..3 is refused before anything is added.
    Pdf pdf;
    ASSERT_TRUE(pdf.open(makeInput("in2.pdf"), nullptr));
    const int before = pdf.document()->objects.count();
    options.permission = 4;
    EXPECT_FALSE(signOpen(pdf, root / "bad.pdf", options));
    EXPECT_NE(message().find("Illegal certified access permission"), std::string::npos) << message();
    EXPECT_FALSE(pdf.document()->isSigned());
    EXPECT_EQ(pdf.document()->signature, 0);
    for (int n = before; n < pdf.document()->objects.count(); ++n)
        EXPECT_EQ(pdf.document()->objects.get(n), nullptr) << n;
}

// A signature that outgrows its reservation is refused with the message, and the size cache in the
// registry goes so that the next process measures again.
TEST_F(Signing, SignatureLargerThanItsPlaceholderIsRefusedWholly)
{
    const std::string input = makeInput("in.pdf");
    ASSERT_TRUE(sign(input, root / "first.pdf", {})) << message();
    // The cached size of this signer shrinks in memory only after a fresh load: fake a tiny one.
    {
        const RegKey key(u"Software\\Ravenquill\\", KEY_READ | KEY_SET_VALUE);
        const std::u16string tiny = toWide(thumbprint) + u"-0;10;";
        RegSetValueExW(key.key(), u"certSizeCache", 0, REG_SZ, reinterpret_cast<const BYTE*>(tiny.c_str()),
                       static_cast<DWORD>((tiny.size() + 1) * 2));
        RegSetValueExW(key.key(), u"certSizeTS", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"x"), 4);
    }
    clearCertSizeCacheMemory();
    Pdf pdf;
    ASSERT_TRUE(pdf.open(input, nullptr));
    const std::string out = root / "toolarge.pdf";
    EXPECT_FALSE(signOpen(pdf, out, {}));
    EXPECT_NE(
        message().find("] Ooops! - signature too large for estimated size. Please exit Ravenquill and run it again."),
        std::string::npos)
        << message();
    EXPECT_FALSE(std::filesystem::exists(out));
    const RegKey key(u"Software\\Ravenquill\\", KEY_READ);
    EXPECT_EQ(key.readString(u"certSizeCache", u"gone"), u"gone");
    EXPECT_EQ(key.readString(u"certSizeTS", u"gone"), u"gone");
    // The signature stays pending with its reservation: saving again fails again, never writing the
    // document unsigned as a success.
    EXPECT_FALSE(pdf.saveAs(root / "after.pdf", nullptr, 0));
    EXPECT_NE(message().find("Ooops! - signature too large"), std::string::npos) << message();
    EXPECT_FALSE(std::filesystem::exists(root / "after.pdf"));
}

// A signing save that failed keeps its pending signature: saving the same document again signs it
// once the time-stamp server answers (here it refuses its first request). Before, the failed save took the signature out and the retry
// wrote the document unsigned (its field nulled, an empty /Annots) and reported success.
TEST_F(Signing, RetryAfterAFailedSignedSaveSigns)
{
    // Signed once with a token (from the fixture's time-stamp stand-in), which also measures this
    // signer's signatures with a token for the reservations below: its certificate names a
    // time-stamp server of its own, so no room for a token is added on top.
    const std::string unsignedInput = makeInput("in.pdf");
    Options stamped;
    stamped.timestampUrls = "http://127.0.0.1:1/tsa";
    ASSERT_TRUE(sign(unsignedInput, root / "signed-once.pdf", stamped)) << message();
    setTimestampFetcher({});
    struct Case {
        const char* what;
        std::string input;
        int signatures;
    };
    const Case cases[] = {
        {"first signature, a full save", unsignedInput, 1},
        {"second signature, an update", root / "signed-once.pdf", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A time-stamp authority that refuses its first request (an HTTP error) and answers the next.
        const std::string refusedOnce = pki->path(std::string("refused-once-") + std::to_string(&c - cases));
        const std::vector<std::string> args = {
            "--content-type", "application/timestamp-reply", "--command",
            "cd '" + pki->dir + "' && if [ -e '" + refusedOnce + "' ]; then openssl ts -reply -config tsa.cnf "
            "-queryfile {req} -out {resp} 2>&1; else touch '" + refusedOnce + "'; exit 1; fi"};
        LoopbackPeer tsa(loopbackHttpCommand(2, 60, args), "PORT ");
        ASSERT_TRUE(tsa.started());
        Options options;
        options.timestampUrls = "http://127.0.0.1:" + tsa.readyText() + "/tsa";
        const std::string out = root / "retried.pdf";
        std::filesystem::remove(out);
        Pdf pdf;
        ASSERT_TRUE(pdf.open(c.input, nullptr)) << message();
        EXPECT_FALSE(signOpen(pdf, out, options));
        EXPECT_NE(message().find("Error attempting to get timestamp from server"), std::string::npos) << message();
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(pdf.addSignature(std::make_unique<SignatureRequest>(), std::make_unique<Signature>(), nullptr,
                                      nullptr, false));
        EXPECT_NE(message().find("Digital signature already present"), std::string::npos) << message();

        ASSERT_TRUE(pdf.saveAs(out, nullptr, 0)) << message();
        const std::string requests = tsa.finish(0);
        EXPECT_NE(requests.find("COMMAND FAILED"), std::string::npos) << requests;
        EXPECT_NE(requests.rfind("REQUEST POST /tsa"), requests.find("REQUEST POST /tsa")) << requests;
        const std::string checked = pdfsig("-nocert -no-ocsp '" + out + "'").output;
        EXPECT_NE(checked.find("Signature #" + std::to_string(c.signatures) + ":"), std::string::npos) << checked;
        EXPECT_EQ(checked.find("Signature is Invalid"), std::string::npos) << checked;
        EXPECT_EQ(checked.find("Signature #" + std::to_string(c.signatures + 1)), std::string::npos) << checked;
        const PeerResult verified = verifyCms(out);
        EXPECT_EQ(verified.exitCode, 0) << verified.output;
        EXPECT_NE(printedCms().find("id-smime-aa-timeStampToken"), std::string::npos);
        EXPECT_EQ(runPeer("qpdf --check '" + out + "'").exitCode, 0);
    }
}

// The one signature a new security handler may come with is the pending one of an unsigned
// document: its save is a full save in the new encryption. A document signed before refuses it.
TEST_F(Signing, NewEncryptionComesOnlyWithTheFirstSignature)
{
    const std::string input = makeInput("in.pdf");
    const std::string out = root / "newly-encrypted.pdf";
    {
        Pdf pdf;
        ASSERT_TRUE(pdf.open(input, nullptr));
        StandardPdfCrypt handler(u"USER", u"OWNER", -4, 16, u"aes");
        ASSERT_TRUE(signOpen(pdf, out, {}, &handler)) << message();
    }
    EXPECT_NE(pdfsig("-upw USER -nocert -no-ocsp '" + out + "'").output.find("Signature is Valid."),
              std::string::npos);
    EXPECT_EQ(runPeer("qpdf --password=USER --check '" + out + "'").exitCode, 0);

    ASSERT_TRUE(sign(input, root / "signed-before.pdf", {})) << message();
    Pdf pdf;
    ASSERT_TRUE(pdf.open(root / "signed-before.pdf", nullptr));
    StandardPdfCrypt handler(u"USER", u"OWNER", -4, 16, u"aes");
    EXPECT_FALSE(signOpen(pdf, root / "refused.pdf", {}, &handler));
    EXPECT_EQ(message(), "Unable to perform an incremental save on encrypted PDF.");
}

// A signing server gets the upper-case SHA-1 of the signed ranges, whatever hashAlgo says, and what
// it returns goes into /Contents within a reservation of 27000 bytes.
TEST_F(Signing, RemoteSignatureTakesWhatTheServerReturns)
{
    struct Server : SigServerInterface {
        std::string hashHex;
        void signHash(const std::string& hash, Signature& signature, MemBuffer& out) override
        {
            hashHex = hash;
            EXPECT_EQ(signature.getHashHex(), hash);
            out.write("server signature");
        }
    };
    setUserValue(u"hashAlgo", u"sha256");
    Pdf pdf;
    ASSERT_TRUE(pdf.open(makeInput("in.pdf"), nullptr));
    auto signature = std::make_unique<Signature>();
    auto* server = new Server;
    signature->remote = true;
    signature->server = server;
    ASSERT_TRUE(pdf.addSignature(std::make_unique<SignatureRequest>(), std::move(signature), nullptr, nullptr, false))
        << message();
    EXPECT_EQ(pdf.pendingSignature()->estimatedSize(), 27000);
    const std::string out = root / "remote.pdf";
    ASSERT_TRUE(pdf.saveAs(out, nullptr, 0)) << message();
    EXPECT_TRUE(std::regex_match(server->hashHex, std::regex("[0-9A-F]{40}"))) << server->hashHex;
    extract(out, root / "ranges.bin", root / "unused.der", false);
    const PeerResult sha1 = runPeer("sha1sum '" + root / "ranges.bin" + "'");
    std::string expected = sha1.output.substr(0, 40);
    for (char& ch : expected)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(server->hashHex, expected);
    const std::string bytes = readText(out);
    EXPECT_NE(bytes.find("/Contents <" + toHex("server signature", 16, false) + "000"), std::string::npos);
    EXPECT_NE(bytes.find("/Name (serverCert)"), std::string::npos);
    // One signature per opened document.
    EXPECT_FALSE(pdf.addSignature(std::make_unique<SignatureRequest>(), std::make_unique<Signature>(), nullptr,
                                  nullptr, false));
    EXPECT_NE(message().find("Digital signature already present"), std::string::npos) << message();
}

// The signer's key file locked by a PIN opens with the PIN kept enciphered in "ssp".
TEST_F(Signing, PinFromTheRegistryUnlocksTheKeyFile)
{
    BIO* in = BIO_new_file(pki->path("leaf.key").c_str(), "r");
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    ASSERT_NE(pkey, nullptr);
    ASSERT_TRUE(certstore::writeKeyContainer("pinned", pkey, "2468"));
    EVP_PKEY_free(pkey);
    auto store = certstore::Store::open(certstore::Location::User, u"MY");
    ASSERT_TRUE(store && store->setKeyProvInfo(thumbprint, {"pinned", 2}));

    const std::string input = makeInput("in.pdf");
    EXPECT_FALSE(sign(input, root / "locked.pdf", {}));

    const std::u16string pin = u"2468";
    std::vector<unsigned char> plain(reinterpret_cast<const unsigned char*>(pin.data()),
                                     reinterpret_cast<const unsigned char*>(pin.data()) + 2 * pin.size());
    std::vector<unsigned char> cipher(plain.size());
    rc4Crypt(reinterpret_cast<const unsigned char*>("plovertuskMarrow"), 16, plain.data(), cipher.data(),
             static_cast<int>(plain.size()));
    setUserValue(u"ssp", toWide(toHex(cipher.data(), cipher.size(), false)));
    ASSERT_TRUE(sign(input, root / "unlocked.pdf", {})) << message();
    EXPECT_NE(pdfsig("-nocert -no-ocsp '" + root / "unlocked.pdf" + "'").output.find("Signature is Valid."),
              std::string::npos);
}

// A form written inside the catalog moves into an object of its own with every field it had.
TEST_F(Signing, FormInsideTheCatalogKeepsItsFields)
{
    const std::string raw = root / "raw.pdf", in = root / "form.pdf", out = root / "form-signed.pdf";
    writeText(raw, "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] "
                   "/DA (/Helv 0 Tf 0 g) >> >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\n"
                   "endobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [4 0 R] >>\n"
                   "endobj\n4 0 obj\n<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Ada) "
                   "/Rect [10 10 200 40] /P 3 0 R >>\nendobj\ntrailer\n<< /Root 1 0 R /Size 5 >>\n%%EOF\n");
    ASSERT_NE(runPeer("qpdf '" + raw + "' '" + in + "'").exitCode, 2);
    ASSERT_TRUE(sign(in, out, {})) << message();
    Pdf pdf;
    ASSERT_TRUE(pdf.open(out, nullptr));
    PdfMem& doc = *pdf.document();
    const Tok* form = doc.objects.getValue(doc.catalog)->get("/AcroForm");
    ASSERT_TRUE(form && form->kind == TokRef);
    const Tok* fields = doc.objects.getValue(form->intValue)->get("/Fields");
    ASSERT_TRUE(fields && fields->kind == TokArray);
    ASSERT_EQ(fields->count(), 2);
    const auto fieldType = [&doc, fields](int i) {
        const Tok* type = doc.objects.getValue(fields->item(i)->intValue)->get("/FT");
        return type ? type->toStdString() : std::string("none");
    };
    EXPECT_EQ(fieldType(0), "/Tx");
    EXPECT_EQ(fieldType(1), "/Sig");
    EXPECT_NE(doc.objects.getValue(form->intValue)->get("/DA"), nullptr);
    EXPECT_NE(pdfsig("-nocert -no-ocsp '" + out + "'").output.find("Signature is Valid."), std::string::npos);
}

// The whole road over loopback servers: the signer names an OCSP responder and a CRL distribution
// point, the signature asks a time-stamp authority; the default clients fetch them all.
TEST_F(Signing, RevocationDataAndTokenFetchedFromLoopbackServers)
{
    setRevocationFetcher({});
    setTimestampFetcher({});
    const std::string dir = pki->dir;
    // The responder knows the signer (serial 51) as good.
    writeText(pki->path("index.txt"), "V\t391231235959Z\t\t51\tunknown\t/CN=Ada Signer\n");
    LoopbackPeer ocsp(loopbackHttpCommand(12, 60, pki->ocspResponderArgs()), "PORT ");
    LoopbackPeer crl(loopbackHttpCommand(4, 60, pki->crlServerArgs()), "PORT ");
    LoopbackPeer tsa(loopbackHttpCommand(6, 60, pki->tsaServerArgs()), "PORT ");
    ASSERT_TRUE(ocsp.started() && crl.started() && tsa.started());
    const PeerResult made =
        runPeer("cd '" + dir + "' && " + TestPki::liveSignerScript(ocsp.readyText(), crl.readyText()));
    ASSERT_EQ(made.exitCode, 0) << made.output;
    thumbprint = importedPfx(pki->path("live.pfx"));
    ASSERT_FALSE(thumbprint.empty());

    const std::string out = root / "live.pdf";
    Options options;
    options.revocation = true;
    options.timestampUrls = "http://127.0.0.1:" + tsa.readyText() + "/tsa";
    ASSERT_TRUE(sign(makeInput("in.pdf"), out, options)) << message();

    EXPECT_NE(pdfsig("-nocert -no-ocsp '" + out + "'").output.find("Signature is Valid."), std::string::npos);
    const PeerResult verified = verifyCms(out);
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    const std::string printed = printedCms();
    EXPECT_NE(printed.find("1.2.840.113583.1.1.8"), std::string::npos);
    EXPECT_NE(printed.find("id-smime-aa-timeStampToken"), std::string::npos);
    const std::string der = readText(root / "sig.der");
    EXPECT_NE(der.find(readText(pki->path("inter.crl"))), std::string::npos) << "the served CRL";
    // With our root trusted in an NSS database, pdfsig trusts the signer through the chain we embed
    // (asking the loopback responder about the signer itself).
    if (havePeer("certutil")) {
        std::filesystem::create_directory(root / "trust");
        const std::string db = "sql:" + root / "trust";
        ASSERT_EQ(runPeer("certutil -N -d " + db + " --empty-password && certutil -A -d " + db +
                          " -n root -t CT,C,C -i '" + pki->path("ca.pem") + "'")
                      .exitCode,
                  0);
        const PeerResult trusted = pdfsig("-nssdir " + db + " '" + out + "'");
        EXPECT_NE(trusted.output.find("Certificate is Trusted."), std::string::npos) << trusted.output;
    }
    const std::string requests = ocsp.finish(0) + crl.finish(0) + tsa.finish(0);
    EXPECT_NE(requests.find("REQUEST GET /ocsp/"), std::string::npos) << requests;
    EXPECT_NE(requests.find("REQUEST GET /inter.crl"), std::string::npos) << requests;
    EXPECT_NE(requests.find("REQUEST POST /tsa"), std::string::npos) << requests;
}

} // namespace

namespace {

// A 24-bit BMP of one colour.
std::string solidBmp(int width, int height, unsigned char r, unsigned char g, unsigned char b)
{
    const int stride = (3 * width + 3) / 4 * 4;
    std::string bmp(54 + static_cast<size_t>(stride) * height, '\0');
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bmp[at + i] = static_cast<char>(v >> (8 * i));
    };
    bmp[0] = 'B', bmp[1] = 'M';
    put32(2, static_cast<uint32_t>(bmp.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(width));
    put32(22, static_cast<uint32_t>(height));
    bmp[26] = 1, bmp[28] = 24;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const size_t at = 54 + static_cast<size_t>(y) * stride + 3 * x;
            bmp[at] = static_cast<char>(b), bmp[at + 1] = static_cast<char>(g), bmp[at + 2] = static_cast<char>(r);
        }
    return bmp;
}

// The pixels of a binary PPM.
struct Ppm {
    int width = 0, height = 0;
    std::string rgb;
    explicit Ppm(const std::string& bytes)
    {
        int max = 0, used = 0;
        if (std::sscanf(bytes.c_str(), "P6 %d %d %d%n", &width, &height, &max, &used) == 3)
            rgb = bytes.substr(static_cast<size_t>(used) + 1);
    }
    bool isRed(int x, int y) const
    {
        const size_t at = 3 * (static_cast<size_t>(y) * width + x);
        return at + 2 < rgb.size() && static_cast<unsigned char>(rgb[at]) > 200 &&
               static_cast<unsigned char>(rgb[at + 1]) < 60 && static_cast<unsigned char>(rgb[at + 2]) < 60;
    }
};

} // namespace

// A visible signature on a page turned each way the page can be: the signature stays valid, the
// font is an embedded subset, the texts are there and the picture shows upright in its column of
// the rectangle (a solid red picture 40 x 20 at the box height of 50 is 100 points wide; it takes
// the left half of the 200 x 50 box, or the middle when the name column is left of it).
TEST_F(Signing, VisibleSignatureShowsPictureAndTextsUprightWhereTheRectangleSays)
{
    for (const char* peer : {"pdffonts", "pdftoppm", "pdftotext"})
        if (!havePeer(peer))
            GTEST_SKIP() << peer << " missing";
    writeText(root / "red.bmp", solidBmp(40, 20, 255, 0, 0));
    const struct {
        int rotate;
        bool nameColumn;
    } rows[] = {{0, false}, {0, true}, {90, false}, {180, false}, {180, true}, {270, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE("rotate " + std::to_string(r.rotate) + (r.nameColumn ? " with name column" : ""));
        const std::string input = root / "turned.pdf";
        {
            Pdf pdf;
            const std::string content = "BT /F1 12 Tf 72 700 Td (signed page) Tj ET";
            ASSERT_TRUE(pdf.addPage(612, 792, content.data(), static_cast<int>(content.size())));
            pdf.document()->pageList[0]->value->addInteger("/Rotate", r.rotate);
            ASSERT_TRUE(pdf.saveAs(input, nullptr, 0)) << message();
        }
        const bool turned = r.rotate == 90 || r.rotate == 270;
        const double x1 = 100, y1 = 100, x2 = turned ? 150 : 300, y2 = turned ? 300 : 150;
        Options options;
        options.appearance = [&](SignatureRequest& request) {
            request.visible = true;
            request.imageFile = toWide(root / "red.bmp");
            request.sigTextFlags = 0x01 | 0x08 | (r.nameColumn ? 0x20 : 0);
            request.x1 = x1, request.y1 = y1, request.x2 = x2, request.y2 = y2;
        };
        const std::string out = root / "visible.pdf";
        ASSERT_TRUE(sign(input, out, options)) << message();

        const PeerResult checked = pdfsig("-nocert -no-ocsp '" + out + "'");
        EXPECT_NE(checked.output.find("Signature is Valid."), std::string::npos) << checked.output;
        EXPECT_EQ(runPeer("qpdf --check '" + out + "'").exitCode, 0);
        const PeerResult fonts = runPeer("pdffonts '" + out + "'");
        EXPECT_NE(fonts.output.find("+Arial"), std::string::npos) << fonts.output;
        EXPECT_NE(fonts.output.find("TrueType"), std::string::npos) << fonts.output;
        EXPECT_NE(fonts.output.find(" yes yes "), std::string::npos) << fonts.output;
        const PeerResult text = runPeer("pdftotext -raw '" + out + "' -");
        EXPECT_NE(text.output.find("Approved"), std::string::npos) << text.output;
        EXPECT_NE(text.output.find("Ada Signer"), std::string::npos) << text.output;

        ASSERT_EQ(runPeer("pdftoppm -r 72 -f 1 -l 1 '" + out + "' '" + root / "shot" + "'").exitCode, 0);
        const Ppm shot(readText(root / "shot-1.ppm"));
        // The rectangle's upper left corner as the turned page is shown.
        int left = 0, top = 0;
        switch (r.rotate) {
        case 0: left = int(x1), top = int(792 - y2); break;
        case 90: left = int(y1), top = int(x1); break;
        case 180: left = int(612 - x2), top = int(y1); break;
        default: left = int(792 - y2), top = int(612 - x2); break;
        }
        const int picture = r.nameColumn ? 100 : 50; // the picture's middle, from the box's left
        EXPECT_TRUE(shot.isRed(left + picture, top + 25));
        EXPECT_TRUE(shot.isRed(left + picture - 45, top + 5));
        EXPECT_TRUE(shot.isRed(left + picture + 45, top + 45));
        EXPECT_FALSE(shot.isRed(left + picture + 60, top + 25)); // the text column
        EXPECT_FALSE(shot.isRed(left + picture - 60, top + 25)); // left of the picture
        EXPECT_FALSE(shot.isRed(left + picture, top - 5));       // above the box
    }
}
