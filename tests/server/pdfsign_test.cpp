// The Pdf class's certificate and signing members inside a test program: a self-signed certificate
// signs visibly and invisibly (pdfsig verifies), an exported key signs for a certificate whose store
// holds no key, remote signing through a stand-in client that signs with a local key, and each
// member's failure texts.
#include "server/cpdf.h"
#include "server/cpdfremote.h"
#include "server/pdfclass.h"

#include "base/text.h"
#include "minimalpdf.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/sign/certificate.h"
#include "pdflib/sign/certificatestore.h"
#include "pdflib/sign/key.h"
#include "pdflib/sign/selfsigned.h"
#include "pdflib/sign/signature.h"
#include "pdflib/security/md5.h"
#include "pdflib/security/protectedvalue.h"
#include "printjob/printmachine.h"
#include "printjob/utilities.h"
#include "support/peer.h"
#include "support/testcaller.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>

namespace {

namespace fs = std::filesystem;
using namespace ravenhost;

// The rectangle of the document's (one) signature widget.
std::vector<double> widgetRect(const std::string& file)
{
    // The whole file is read as text and the first /Rect array in it is taken, so the helper
    // relies on the signature widget being the only annotation with a rectangle. For example,
    // "/Rect [100 200 250 250]" yields {100, 200, 250, 250}. When no array matches, the empty
    // vector returned makes the callers' equality checks fail rather than throw.
    const std::string bytes = readText(file);
    static const std::regex rect(R"(/Rect\s*\[\s*([-0-9.]+)\s+([-0-9.]+)\s+([-0-9.]+)\s+([-0-9.]+)\s*\])");
    std::smatch m;
    if (!std::regex_search(bytes, m, rect))
        return {};
    return {std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4])};
}

// The width and height of the document's (one) page.
std::pair<double, double> pageSize(const std::string& file)
{
    const std::string bytes = readText(file);
    // Only a MediaBox whose lower-left corner is 0 0 matches. Any other box, or none at all, gives
    // {0, 0}.
    static const std::regex box(R"(/MediaBox\s*\[\s*0\s+0\s+([0-9.]+)\s+([0-9.]+)\s*\])");
    std::smatch m;
    if (!std::regex_search(bytes, m, box))
        return {0, 0};
    return {std::stod(m[1]), std::stod(m[2])};
}

// Pixels darker than mid-grey in a box of the first page rendered at 72 dpi (x, y from the top left).
int darkPixels(const std::string& file, int x, int y, int width, int height)
{
    const std::string prefix = file + ".box";
    // With -singlefile and -gray, pdftoppm writes one greyscale image named prefix.pgm. The -x/-y
    // crop counts from the top left of the page, so callers must turn the PDF's bottom-left
    // coordinates into top-left ones before asking.
    const PeerResult r = runPeer("pdftoppm -r 72 -gray -singlefile -x " + std::to_string(x) + " -y " +
                                 std::to_string(y) + " -W " + std::to_string(width) + " -H " +
                                 std::to_string(height) + " '" + file + "' '" + prefix + "'");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::string image = readText(prefix + ".pgm");
    // "P5\n<w> <h>\n255\n" and the pixels.
    size_t at = 0;
    // Three newline-ended header lines are skipped. The first search starts at 0 and each later
    // one starts just past the previous newline. If fewer than three newlines exist, at becomes
    // npos and the pixel loop is skipped, so the count is 0.
    for (int lines = 0; lines < 3 && at != std::string::npos; ++lines)
        at = image.find('\n', at == 0 ? 0 : at + 1);
    int dark = 0;
    if (at != std::string::npos)
        for (size_t i = at + 1; i < image.size(); ++i)
            dark += static_cast<unsigned char>(image[i]) < 128;
    return dark;
}

// A signing server list stand-in: sends its one certificate and its enciphered reason, and signs the
// ranges with the key the certificate has in the user's "My" (as a server would with its own).
class StandInServers : public RemoteSigningClient {
public:
    // The client holds its Record by reference, so each record must outlive every client made with
    // it. The tests keep records in a static or in a map owned by the test.
    struct Record {
        int certListCalls = 0;
        std::vector<std::u16string> stores; // the store each getCertList filled
        std::vector<std::string> signedFor; // the certificate each signHash was asked to use
    };
    StandInServers(std::vector<unsigned char> der, std::u16string reason, Record& record)
        : der_(std::move(der)), reason_(std::move(reason)), record_(record)
    {
    }

    // The store is emptied before the single certificate is added, so after a listing it holds at
    // most that certificate. With an empty DER it stays empty, which is how the failure table gets
    // its "no certificates" case.
    void getCertList(const std::u16string& storeName) override
    {
        ++record_.certListCalls;
        record_.stores.push_back(storeName);
        CertificateStore store(storeName);
        store.deleteAll();
        if (!der_.empty())
            store.addEncoded(der_.data(), der_.size());
    }
    std::u16string signingReason() const override
    {
        // RC4 both ways: enciphering is deciphering the clear text's hex.
        const std::string clear = toNarrow(reason_);
        const std::string cipher = decodeHexRc4(toHex(clear.data(), clear.size(), true));
        return toWide(toHex(cipher.data(), cipher.size(), true));
    }
    // The hash text is ignored. The certificate named by the thumbprint is looked up in the user's
    // "My" store and its private key is acquired. A clone of the signature settings is then
    // switched to local signing with that certificate and key, and it is given the same buffer and
    // both byte ranges, so the CMS covers exactly the ranges the remote path prepared. The
    // certificate and key are locals, and they outlive the clone's use because signCms runs before
    // they leave scope.
    void signHash(const std::string&, Signature& signature, MemBuffer& out) override
    {
        record_.signedFor.push_back(signature.serverCertThumbprint);
        Certificate certificate(u"My");
        certificate.selectByThumbprint(toWide(signature.serverCertThumbprint));
        Key key;
        key.aquireCertificatePrivateKey(certificate);
        std::unique_ptr<Signature> local = signature.cloneSettings();
        local->remote = false;
        local->server = nullptr;
        local->certificate = &certificate;
        local->key = &key;
        local->buffer = signature.buffer;
        local->start1 = signature.start1;
        local->len1 = signature.len1;
        local->start2 = signature.start2;
        local->len2 = signature.len2;
        local->signCms(out);
    }

private:
    std::vector<unsigned char> der_;
    std::u16string reason_;
    Record& record_;
};

class PdfSigning : public PrintMachine {
protected:
    void SetUp() override
    {
        // Each test starts with a fresh one.pdf, an empty system trust path, no last-error message
        // and a new CPdf. The failure table depends on that empty message.
        PrintMachine::SetUp();
        certstore::setSystemTrustPath("");
        std::ofstream(path("one.pdf"), std::ios::binary) << minimalPdf(u"one", 210, 297);
        Pdf::setLastErrorMessage(std::nullopt);
        pdf_ = std::make_unique<CPdf>();
    }
    void TearDown() override
    {
        setRemoteSigningClientMaker({});
        clearServerCertificateCache();
        certstore::setSystemTrustPath("/etc/ssl/certs");
    }

    std::u16string selfSigned(const std::u16string& name)
    {
        // On failure the error message is added to the test's failures and an empty thumbprint is
        // returned, so later lookups fail instead of crashing.
        const auto thumbprint = pdf_->createSelfSignedCertificate(name, u"Signing", u"Raven Test", u"a@example.org",
                                                                  u"Berlin", u"Berlin", u"DE");
        EXPECT_TRUE(thumbprint.has_value()) << message();
        return thumbprint.value_or(u"");
    }
    static std::vector<unsigned char> derOf(const std::u16string& thumbprint)
    {
        // The certificate's encoded bytes are read back from the user's "My" store by the narrow
        // form of the thumbprint. On failure a failure is recorded and the bytes come back empty.
        auto store = certstore::Store::open(certstore::Location::User, u"My");
        certstore::Bytes der;
        EXPECT_TRUE(store && store->read(toNarrow(thumbprint), der));
        return der;
    }
    std::string message() const { return toNarrow(pdf_->getErrorMessage().value_or(u"")); }
    std::string pdfsig(const std::string& file) const
    {
        // -nocert skips validation of the certificate chain and -no-ocsp skips revocation lookups,
        // so a self-signed signer can still report "Signature is Valid.". Stderr is merged into
        // the output so that errors show in the failure messages.
        return runPeer("pdfsig -nocert -no-ocsp '" + file + "' 2>&1").output;
    }
    // Opens one.pdf in a new object, signs it with `sign` and saves it as `name`; the saved path.
    std::string signedCopy(const std::string& name, const std::function<int32_t(CPdf&)>& sign)
    {
        // A new object for each copy keeps one signing's state from leaking into the next.
        // Replacing pdf_ also makes message() report this object's error.
        pdf_ = std::make_unique<CPdf>();
        EXPECT_EQ(pdf_->open(toWide(path("one.pdf"))), 1) << message();
        EXPECT_EQ(sign(*pdf_), 1) << message();
        const std::string out = path(name);
        EXPECT_EQ(pdf_->saveAs(toWide(out)), 1) << message();
        return out;
    }

    std::unique_ptr<CPdf> pdf_;
};

TEST_F(PdfSigning, SelfSignedCertificateSignsVisiblyAndInvisibly)
{
    if (!havePeer("pdfsig"))
        GTEST_SKIP() << "pdfsig missing";
    const std::u16string thumbprint = selfSigned(u"Ada Signer");
    // Forty characters is the hex length of a 20-byte SHA-1 digest.
    ASSERT_EQ(thumbprint.size(), 40u);
    EXPECT_EQ(toNarrow(thumbprint), certstore::thumbprintOf(derOf(thumbprint).data(), derOf(thumbprint).size()))
        << "the thumbprint of the stored certificate, upper-case";

    for (const bool visible : {false, true}) {
        SCOPED_TRACE(visible ? "visible" : "invisible");
        LocalSignatureArgs args;
        args.visible = visible;
        args.sigTextFlags = 0x01 | 0x08; // the signer's name and the reason
        args.thumbprint = thumbprint;
        args.reason = u"Approved";
        args.location = u"Berlin";
        // The comma operator lets all four assignments share one statement.
        args.x = 100, args.y = 200, args.width = 150, args.height = 50;
        const std::string out =
            signedCopy(visible ? "visible.pdf" : "invisible.pdf", [&](CPdf& pdf) { return pdf.addSignature3(args); });
        const std::string checked = pdfsig(out);
        EXPECT_NE(checked.find("Signature is Valid."), std::string::npos) << checked;
        EXPECT_NE(checked.find("Ada Signer"), std::string::npos) << checked;
        // The corners are (x, y) and (x + width, y + height): 100 + 150 = 250 and 200 + 50 = 250.
        EXPECT_EQ(widgetRect(out), (std::vector<double>{100, 200, 250, 250})) << "corners from x, y, width, height";
        if (havePeer("pdftoppm")) {
            const auto [width, height] = pageSize(out);
            // At 72 dpi one pixel is one point. The box's top edge lies at PDF y = 250, which is
            // height − 250 measured from the top.
            const int drawn = darkPixels(out, 100, static_cast<int>(height) - 250, 150, 50);
            if (visible)
                EXPECT_GT(drawn, 20) << "the appearance shows in the widget's box";
            else
                EXPECT_EQ(drawn, 0) << "nothing drawn for an invisible signature";
        }
    }
}

TEST_F(PdfSigning, ExportedKeySignsForACertificateWhoseStoreHoldsNoKey)
{
    if (!havePeer("pdfsig"))
        GTEST_SKIP() << "pdfsig missing";
    const std::u16string thumbprint = selfSigned(u"Blob Signer");
    const auto blob = pdf_->exportKeysByThumbprint(thumbprint);
    ASSERT_TRUE(blob.has_value()) << message();
    EXPECT_TRUE(std::regex_match(toNarrow(*blob), std::regex("([0-9a-f]{2})+"))) << "lower-case hex pairs";

    const std::vector<unsigned char> der = derOf(thumbprint);
    // The "Keyless" store gets only the certificate. Its private key reaches the signer through
    // args.keyBlob alone.
    CertificateStore(u"Keyless").addEncoded(der.data(), der.size());
    LocalSignatureArgs args;
    args.storeName = u"Keyless";
    args.thumbprint = thumbprint;
    args.keyBlob = *blob;
    const std::string out = signedCopy("blob.pdf", [&](CPdf& pdf) { return pdf.addSignature4(args, 0); });
    const std::string checked = pdfsig(out);
    EXPECT_NE(checked.find("Signature is Valid."), std::string::npos) << checked;

    // Without the blob the same store has no key to offer.
    args.keyBlob.clear();
    // Reopening the same object from signedCopy makes the second attempt run on an unsigned
    // document. Only the missing blob differs from the first attempt.
    EXPECT_EQ(pdf_->open(toWide(path("one.pdf"))), 1);
    EXPECT_EQ(pdf_->addSignature4(args, 0), 0);
    EXPECT_NE(message(), "");
}

TEST_F(PdfSigning, FailuresGiveTheirTexts)
{
    ASSERT_EQ(pdf_->open(toWide(path("one.pdf"))), 1);
    // This has the length of a real thumbprint, but no certificate created here can carry it.
    const std::u16string unknown(40, u'A');
    // The lambda has no captures, so the record is static. The empty DER leaves each listed store
    // without certificates.
    setRemoteSigningClientMaker([](const std::vector<std::string>&) {
        static StandInServers::Record record;
        return std::make_unique<StandInServers>(std::vector<unsigned char>{}, u"", record);
    });
    const struct {
        const char* what;
        std::function<bool()> call; // true when the member reported a failure
        const char* message;        // "" for the lower layers' own text
        const char* errorText;      // the start of the last-error text; "" when none is written
    } rows[] = {
        {"addSignature3 without thumbprint", [&] { return pdf_->addSignature3({}) == 0; }, "Must specify thumbprint",
         "Error: cpdf line 607 - "},
        {"addSignature4 without thumbprint", [&] { return pdf_->addSignature4({}, 1) == 0; },
         "Must specify thumbprint", "Error: cpdf line 672 - "},
        {"certificate without common name",
         [&] { return !pdf_->createSelfSignedCertificate(u"", u"u", u"o", u"e", u"l", u"s", u"DE"); },
         "common name not present", ""},
        {"export of an unknown certificate", [&] { return !pdf_->exportKeysByThumbprint(unknown); }, "",
         "Error: cpdf line 448 - "},
        {"servers without certificates",
         [&] {
             ServerSignatureArgs args;
             args.serverUrls = u"http://127.0.0.1:1/";
             return pdf_->addSignatureFromServer(args) == 0;
         },
         "no certificates found on server", "Error: cpdf line 803 - "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A new open leaves the object without a message: each row's text is its own.
        ASSERT_EQ(pdf_->open(toWide(path("one.pdf"))), 1);
        ASSERT_EQ(message(), "");
        debugLog("%s", "");
        EXPECT_TRUE(row.call());
        if (*row.message) {
            EXPECT_NE(message().find(row.message), std::string::npos) << message();
        } else {
            EXPECT_NE(message(), "");
        }
        // rfind with position 0 acts as a prefix test. It yields 0 only when the last-error text
        // begins with errorText, and an empty errorText always passes.
        EXPECT_EQ(lastErrorTextCopy().rfind(row.errorText, 0), 0u) << lastErrorTextCopy();
        if (*row.errorText) {
            // The same failure must be written both to the static Pdf message and to the
            // last-error text.
            EXPECT_NE(lastErrorTextCopy().find(toNarrow(*Pdf::lastErrorMessage())), std::string::npos);
        }
    }
}

// Remote signing through the stand-in: the widget's rectangle, the certificate each list of servers
// signs with, and whose reason the signature states.
TEST_F(PdfSigning, RemoteSignaturesUseTheirOwnServersCertificate)
{
    if (!havePeer("pdfsig"))
        GTEST_SKIP() << "pdfsig missing";
    const std::u16string first = selfSigned(u"First Server");
    const std::u16string second = selfSigned(u"Second Server");
    std::map<std::string, StandInServers::Record> records;
    // Clients are keyed by the joined URL list. records[list] creates an entry on first use, and
    // std::map keeps references to existing entries valid across later inserts. A list mentioning
    // "second" gets the second certificate, and a list naming the default host gets the service's
    // reason.
    setRemoteSigningClientMaker([&](const std::vector<std::string>& urls) {
        std::string list;
        for (const std::string& url : urls)
            list += url + ";";
        const bool isSecond = list.find("second") != std::string::npos;
        const bool isDefault = list.find("sign1.ravenquill.com") != std::string::npos;
        return std::make_unique<StandInServers>(derOf(isSecond ? second : first),
                                                isDefault ? u"Signed by the service" : u"Server reason",
                                                records[list]);
    });

    ServerSignatureArgs args;
    args.serverUrls = u"HTTP://First.example:1/;;http://backup.example:1/";
    args.reason = u"Caller reason";
    args.x = 100, args.y = 200, args.width = 150, args.height = 50;
    std::string out = signedCopy("remote.pdf", [&](CPdf& pdf) { return pdf.addSignatureFromServer(args); });
    std::string checked = pdfsig(out);
    EXPECT_NE(checked.find("Signature is Valid."), std::string::npos) << checked;
    EXPECT_NE(checked.find("First Server"), std::string::npos) << checked;
    EXPECT_NE(readText(out).find("/Reason (Caller reason)"), std::string::npos)
        << "a caller's reason stands for other servers";
    EXPECT_EQ(widgetRect(out), (std::vector<double>{100, 200, 250, 250})) << "no keyword: the corners";
    // This reference stays valid through the later signings because map entries do not move.
    const auto& firstRecord = records["http://first.example:1/;http://backup.example:1/;"];
    EXPECT_EQ(firstRecord.certListCalls, 1) << "lower-cased, empty pieces dropped";

    args.serverUrls = u"http://second.example:1/";
    args.reason.clear();
    // The keyword overrides x and y. A 150 × 50 box sits in the top-right corner, for example {W −
    // 150, H − 50, W, H} for a W × H page.
    args.position = u"TopRight";
    out = signedCopy("second.pdf", [&](CPdf& pdf) { return pdf.addSignatureFromServer(args); });
    checked = pdfsig(out);
    EXPECT_NE(checked.find("Second Server"), std::string::npos) << "never the first servers' certificate\n" << checked;
    EXPECT_NE(readText(out).find("/Reason (Server reason)"), std::string::npos) << "an empty reason takes the servers'";
    const auto [width, height] = pageSize(out);
    ASSERT_GT(width, 150);
    const std::vector<double> rect = widgetRect(out);
    ASSERT_EQ(rect.size(), 4u);
    const double expected[] = {width - 150, height - 50, width, height};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(rect[i], expected[i], 0.01) << "a keyword places a box of the size, corner " << i;
    EXPECT_EQ(records["http://second.example:1/;"].signedFor, std::vector<std::string>{toNarrow(second)});
    // The store name is a fixed prefix plus the MD5 hex of the normalized list, which here is the
    // single URL. Each list therefore gets its own store.
    const std::string digest = md5Hex("http://second.example:1/", true);
    EXPECT_EQ(records["http://second.example:1/;"].stores, std::vector<std::u16string>{toWide("RavenquillSDK." + digest)})
        << "one store for each list of servers";

    // Different case normalizes to the same list, so the cached certificate is reused. Listing is
    // not repeated, yet signing still goes through the same client record, which is why signedFor
    // grows to two entries.
    args.serverUrls = u"http://FIRST.example:1/;;http://BACKUP.example:1/";
    args.position.clear();
    signedCopy("again.pdf", [&](CPdf& pdf) { return pdf.addSignatureFromServer(args); });
    EXPECT_EQ(firstRecord.certListCalls, 1) << "the first list's certificate comes from the cache";
    EXPECT_EQ(firstRecord.signedFor, (std::vector<std::string>{toNarrow(first), toNarrow(first)}));

    // An empty list selects the default service. Its own reason wins even over a caller's reason.
    args.serverUrls.clear();
    args.reason = u"Caller reason";
    out = signedCopy("default.pdf", [&](CPdf& pdf) { return pdf.addSignatureFromServer(args); });
    EXPECT_NE(readText(out).find("/Reason (Signed by the service)"), std::string::npos)
        << "the default service's own reason replaces the caller's";
}

// A listing fills the store of the account it ran for: another caller of the service must not sign
// with a thumbprint its own store does not hold, so it lists the servers' certificates itself.
TEST(ServerCertificateCache, EachAccountHasItsOwnEntries)
{
    // Acting as another account needs root, so the test skips when not run as root.
    if (geteuid() != 0)
        GTEST_SKIP() << "acting for another account needs root";
    clearServerCertificateCache();
    // The entry is stored under the current account.
    cacheServerCertificate("http://first.example:1/", ServerCertificate{"aa", u"reason"});
    std::optional<ServerCertificate> seen;
    {
        // Inside the scope, lookups run as uid 4242451 and see no entry. After the scope ends, the
        // original account's entry is visible again.
        ActAsCaller scope(testCaller(4242451, "/nonexistent"));
        ASSERT_TRUE(scope.ok());
        seen = cachedServerCertificate("http://first.example:1/");
    }
    EXPECT_FALSE(seen) << "another account's listing";
    ASSERT_TRUE(cachedServerCertificate("http://first.example:1/"));
    EXPECT_EQ(cachedServerCertificate("http://first.example:1/")->thumbprint, "aa");
    clearServerCertificateCache();
}

} // namespace
