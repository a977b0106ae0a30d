// OCSP requests as openssl reads them, answers from a loopback responder made with "openssl ocsp",
// what is left out, and the base64 and percent encodings of the GET.
#include "base/membuffer.h"
#include "base/text.h"
#include "pdflib/sign/certificate.h"
#include "pdflib/sign/ocspclient.h"
#include "pdflib/sign/ocspencoding.h"
#include "platform/certstore/certstore.h"
#include "platform/process/testfolder.h"
#include "support/exmessage.h"
#include "support/loopbackpeer.h"
#include "support/peer.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

std::string base64Of(const std::string& data)
{
    // Twice the input plus 8 leaves room for line feeds and the NUL. The NUL must be written at
    // length, one past the text.
    std::vector<char> buffer(data.size() * 2 + 8);
    size_t length = 0;
    EXPECT_EQ(base64Encode(data.data(), data.size(), buffer.data(), buffer.size(), &length), 0);
    EXPECT_EQ(buffer[length], '\0');
    return std::string(buffer.data(), length);
}

// Standard base64 of `data` by OpenSSL, without line feeds.
std::string opensslBase64(const std::string& data)
{
    // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes and a NUL. It returns
    // the count without the NUL, which the resize keeps.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(OcspEncoding, Base64LinesOf76EndingInALineFeed)
{
    std::string bytes;
    for (int i = 0; i < 58; ++i)
        bytes += static_cast<char>(i * 37 + 5);
    struct Case {
        const char* name;
        std::string data;
        std::string text;
    } cases[] = {
        {"empty", "", "\n"},
        {"two pads", "f", "Zg==\n"},
        {"one pad", "fo", "Zm8=\n"},
        {"whole group", "foo", "Zm9v\n"},
        {"every byte value", std::string("\x00\xff\xfe", 3), "AP/+\n"},
        {"exactly one line", bytes.substr(0, 57), opensslBase64(bytes.substr(0, 57)) + "\n\n"},
        {"one byte over a line", bytes, opensslBase64(bytes).insert(76, "\n") + "\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(base64Of(c.data), c.text) << c.name;

    // The buffer must hold 4 * ceil(n / 3) + that / 76 + 2 bytes: the text, the line feeds, the NUL.
    char buffer[90];
    size_t length = 0;
    // For 57 bytes: 4 * 19 = 76, plus 76 / 76 = 1 line feed, plus 2, gives 79. length is 78,
    // without the NUL. Offering 78 is refused.
    EXPECT_EQ(base64Encode(bytes.data(), 57, buffer, 79, &length), 0);
    EXPECT_EQ(length, 78u);
    EXPECT_EQ(base64Encode(bytes.data(), 57, buffer, 78, &length), -1);
    // For 58 bytes: 4 * 20 = 80, plus 80 / 76 = 1, plus 2, gives 83. length is 82.
    EXPECT_EQ(base64Encode(bytes.data(), 58, buffer, 83, &length), 0);
    EXPECT_EQ(length, 82u);
    EXPECT_EQ(base64Encode(bytes.data(), 58, buffer, 82, &length), -1);
    // A null input or a null output buffer is refused with -1.
    EXPECT_EQ(base64Encode(nullptr, 3, buffer, sizeof buffer, &length), -1);
    EXPECT_EQ(base64Encode(bytes.data(), 3, nullptr, sizeof buffer, &length), -1);
}

// Letters, digits and * - . : _ @ pass through. Every other byte becomes %XX in upper-case hex,
// and bytes from 0x80 up are read as unsigned.
TEST(OcspEncoding, PercentEscapesAllButLettersDigitsAndFewMarks)
{
    const struct {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"AZaz09*-.:_@", "AZaz09*-.:_@"},
        {"a+b/c=", "a%2Bb%2Fc%3D"},
        {" \n\r~%?&#", "%20%0A%0D%7E%25%3F%26%23"},
        {std::string("\x00\x1f\x7f\x80\xff", 5), "%00%1F%7F%80%FF"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(percentEncode(c.text), c.escaped) << c.text;
}

TEST(OcspRequest, LayoutThatOpensslReads)
{
    if (!havePeer("openssl"))
        GTEST_SKIP() << "openssl missing";
    // The two hashes differ, so each can be found by its own line in openssl's text.
    unsigned char nameHash[20], keyHash[20];
    for (int i = 0; i < 20; ++i) {
        nameHash[i] = static_cast<unsigned char>(0xA0 + i);
        keyHash[i] = static_cast<unsigned char>(0x10 + i);
    }
    const unsigned char serial[] = {0x0A, 0x0B, 0x0C};
    const MemBuffer request = OcspClient::buildRequest(nameHash, keyHash, serial, sizeof serial);
    // With a 3-byte serial the request is 102 bytes long.
    ASSERT_EQ(request.size(), 102);
    TempFile file(".der");
    file.write(std::string(request.view()));
    const PeerResult shown = runPeer("openssl ocsp -reqin '" + file.path() + "' -req_text 2>&1");
    EXPECT_EQ(shown.exitCode, 0) << shown.output;
    for (const std::string& line : {std::string("Hash Algorithm: sha1"),
                                    "Issuer Name Hash: " + toHex(nameHash, 20, true),
                                    "Issuer Key Hash: " + toHex(keyHash, 20, true), std::string("Serial Number: 0A0B0C"),
                                    std::string("Acceptable OCSP Responses")})
        EXPECT_NE(shown.output.find(line), std::string::npos) << line << "\n" << shown.output;
    // No nonce extension is sent.
    EXPECT_EQ(shown.output.find("Nonce"), std::string::npos) << shown.output;

    // Every length is one byte: a 30-byte serial is the longest.
    const std::vector<unsigned char> longSerial(31, 0x11);
    // 27 more serial bytes give 102 + 27 = 129. The outer length is then 127, the largest single
    // octet. With 31 bytes it would be 128, which is refused.
    EXPECT_EQ(OcspClient::buildRequest(nameHash, keyHash, longSerial.data(), 30).size(), 129);
    EXPECT_EQ(messageOf([&] { OcspClient::buildRequest(nameHash, keyHash, longSerial.data(), 31); }),
              "ASN1encode1 invalid len");
}

// A root CA that answers OCSP for what it issued (from an index file), a signer with the responder's
// URL, a signer without any, and a self-signed certificate naming the responder.
class OcspResponderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!havePeer("openssl"))
            GTEST_SKIP() << "openssl missing";
        // Empties the system trust path for the test. TearDown puts /etc/ssl/certs back.
        certstore::setSystemTrustPath("");
        // A loopback HTTP server runs openssl ocsp in the folder for each request, with {req} and
        // {resp} naming the files. Its port is read from the text after "PORT ".
        responder = std::make_unique<LoopbackPeer>(
            loopbackHttpCommand(4, 60,
                                {"--content-type", "application/ocsp-response", "--command",
                                 "cd '" + folder.path() +
                                     "' && openssl ocsp -index index.txt -CA ca.pem -rsigner ca.pem -rkey ca.key "
                                     "-reqin {req} -respout {resp} 2>&1"}),
            "PORT ");
        ASSERT_TRUE(responder->started());
        ocspUrl = "http://127.0.0.1:" + responder->readyText() + "/ocsp";
        writeText(folder / "leaf.ext", "basicConstraints=CA:false\nauthorityInfoAccess=OCSP;URI:" + ocspUrl + "\n");
        writeText(folder / "plain.ext", "basicConstraints=CA:false\n");
        // The index marks serial 0A0B0C as valid, so the leaf (set_serial 0x0A0B0C) is answered
        // good. plain's 0A0B0D is not listed.
        writeText(folder / "index.txt", "V\t391231235959Z\t\t0A0B0C\tunknown\t/CN=Raven OCSP Signer\n");
        // P-256 EC keys, written without a passphrase.
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const PeerResult made = runPeer(
            "cd '" + folder.path() + "' && openssl req -x509 " + ec +
            " -keyout ca.key -out ca.pem -days 30 -subj '/CN=Raven OCSP Root' 2>&1 && "
            "openssl req " + ec + " -keyout leaf.key -out leaf.csr -subj '/CN=Raven OCSP Signer' 2>&1 && "
            "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 0x0A0B0C -days 30 "
            "-extfile leaf.ext -out leaf.pem 2>&1 && "
            "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 0x0A0B0D -days 30 "
            "-extfile plain.ext -out plain.pem 2>&1 && "
            "openssl req -x509 " + ec + " -keyout self.key -out self.pem -days 30 -subj '/CN=Raven Self' "
            "-addext 'authorityInfoAccess=OCSP;URI:" + ocspUrl + "' 2>&1 && "
            "for c in ca leaf plain self; do openssl x509 -in $c.pem -outform DER -out $c.der || exit 1; done");
        ASSERT_EQ(made.exitCode, 0) << made.output;
        // The CA goes into the user Root store, so chains built from the added signers end there.
        add(u"Root", "ca.der");
    }
    void TearDown() override { certstore::setSystemTrustPath("/etc/ssl/certs"); }

    // Imports a DER certificate from the folder into the named user store and returns its
    // thumbprint, which is used to select it.
    std::string add(const char16_t* store, const std::string& file)
    {
        const std::string der = readText(folder / file);
        std::string thumbprint;
        EXPECT_TRUE(certstore::Store::open(certstore::Location::User, store)
                        ->add(reinterpret_cast<const unsigned char*>(der.data()), der.size(), &thumbprint));
        return thumbprint;
    }

    TestFolder folder;
    std::unique_ptr<LoopbackPeer> responder;
    std::string ocspUrl;
};

TEST_F(OcspResponderTest, GetBringsAGoodResponseForTheSigner)
{
    Certificate signer;
    signer.selectByThumbprint(toWide(add(u"MY", "leaf.der")));
    // Leaf and root: two certificates.
    ASSERT_EQ(signer.chain().size(), 2u);
    OcspClient client;
    // The responder URL comes from the leaf's authorityInfoAccess.
    client.fetchForChain(signer);
    EXPECT_EQ(client.responderUrl, ocspUrl);
    ASSERT_EQ(client.count(), 1);

    TempFile response(".der");
    response.write(std::string(client.responses().view()));
    // openssl checks the stored reply's signature against the CA and reports the leaf's status.
    const PeerResult checked = runPeer("cd '" + folder.path() + "' && openssl ocsp -respin '" + response.path() +
                                       "' -issuer ca.pem -cert leaf.pem -CAfile ca.pem 2>&1");
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    EXPECT_NE(checked.output.find("Response verify OK"), std::string::npos) << checked.output;
    EXPECT_NE(checked.output.find("leaf.pem: good"), std::string::npos) << checked.output;

    // One GET below the responder's path, its base64 without line feeds.
    const std::string requests = responder->finish(0);
    EXPECT_NE(requests.find("REQUEST GET /ocsp/MG"), std::string::npos) << requests;
    // No percent-encoded line feed, so base64Encode's line feeds are dropped before the URL is
    // built.
    EXPECT_EQ(requests.find("%0A"), std::string::npos) << requests;
}

TEST_F(OcspResponderTest, NoRequestWithoutAnIssuerOrAResponder)
{
    const struct {
        const char* name;
        const char* file;
    } cases[] = {{"self-signed", "self.der"}, {"no OCSP URL", "plain.der"}};
    for (const auto& c : cases) {
        Certificate certificate;
        certificate.selectByThumbprint(toWide(add(u"MY", c.file)));
        OcspClient client;
        client.fetchForChain(certificate);
        EXPECT_EQ(client.count(), 0) << c.name;
        EXPECT_EQ(client.responses().size(), 0) << c.name;
    }
    // The responder's log shows no request at all.
    EXPECT_EQ(responder->finish(0).find("REQUEST"), std::string::npos);
}

// Only SEQUENCE { ENUMERATED 0, [0] { ... } } of the right classes, covering the whole answer, is
// kept: the same tag numbers of another class are other types.
TEST(OcspAcceptance, OnlyASuccessfulResponseOfTheRightTypesIsKept)
{
    const std::string inner(120, '\x04');
    // Builds top tag, 0x81 length, a status TLV, then a response-bytes tag with 0x81 and 120 bytes
    // of 0x04. The body is 3 + 1 + 2 + 120 = 126 bytes, so a good reply starts 30 81 7E.
    auto response = [&](char top, char status, char statusValue, char bytes, const std::string& tail = "") {
        std::string body = std::string{status, 1, statusValue} + bytes + '\x81' + char(inner.size()) + inner;
        return std::string{top, '\x81', char(body.size())} + body + tail;
    };
    const struct {
        const char* name;
        std::string reply;
        bool kept;
    } cases[] = {
        {"successful", response('\x30', '\x0a', 0, '\xa0'), true},
        {"top of the context class", response('\xb0', '\x0a', 0, '\xa0'), false},
        {"status of the context class", response('\x30', '\x8a', 0, '\xa0'), false},
        {"status malformedRequest", response('\x30', '\x0a', 1, '\xa0'), false},
        {"response bytes tagged [1]", response('\x30', '\x0a', 0, '\xa1'), false},
        {"response bytes as a universal SEQUENCE", response('\x30', '\x0a', 0, '\x30'), false},
        {"bytes after the response", response('\x30', '\x0a', 0, '\xa0', std::string(2, '\0')), false},
    };
    for (const auto& c : cases) {
        MemBuffer reply;
        reply.write(c.reply);
        EXPECT_EQ(OcspClient::acceptsResponse(reply), c.kept) << c.name;
    }
}

TEST_F(OcspResponderTest, AnswersThatAreNoSuccessfulResponseAreLeftOut)
{
    Certificate signer;
    signer.selectByThumbprint(toWide(add(u"MY", "leaf.der")));
    const std::string page = "<html><body>" + std::string(200, 'x') + "</body></html>";
    // An "unauthorized" status without response bytes, a page long enough but not OCSP, and the
    // same page with a 404 status.
    const std::vector<std::string> answers[] = {
        {"--body", std::string("\x30\x03\x0a\x01\x06", 5)}, // "unauthorized", no response bytes
        {"--body", page},                                    // long enough, but not OCSP
        {"--status", "404", "--body", page},
    };
    for (const auto& answer : answers) {
        LoopbackPeer bad(loopbackHttpCommand(1, 60, answer), "PORT ");
        ASSERT_TRUE(bad.started());
        OcspClient client;
        client.responderUrl = "http://127.0.0.1:" + bad.readyText() + "/";
        // Each bad answer makes fetch return false and store nothing. The URL ends in '/', so the
        // GET path starts "/MG".
        EXPECT_FALSE(client.fetch(signer.chain()[0], signer.chain()[1])) << answer[1];
        EXPECT_EQ(client.count(), 0);
        EXPECT_EQ(client.responses().size(), 0);
        EXPECT_NE(bad.finish(0).find("REQUEST GET /MG"), std::string::npos);
    }
    // A good answer after bad ones lands alone.
    OcspClient client;
    client.responderUrl = ocspUrl + "/";
    EXPECT_TRUE(client.fetch(signer.chain()[0], signer.chain()[1]));
    EXPECT_EQ(client.count(), 1);
}

} // namespace
