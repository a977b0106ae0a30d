// The time-stamp client against loopback time-stamp authorities made with "openssl ts -reply": the
// request openssl reads, tokens that verify, servers tried in turn and the failures' log.
#include "base/ex.h"
#include "base/membuffer.h"
#include "base/seams.h"
#include "pdflib/sign/asnnode.h"
#include "pdflib/sign/timestampprotocol.h"
#include "platform/process/testfolder.h"
#include "support/exmessage.h"
#include "support/loopbackpeer.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

MemBuffer bytes(std::string_view text)
{
    MemBuffer b;
    b.write(text);
    return b;
}

const MemBuffer& digest()
{
    static const MemBuffer d =
        bytes(std::string_view("\x01\x23\x45\x67\x89\xAB\xCD\xEF\x10\x32\x54\x76\x98\xBA\xDC\xFE\x00\x11\x22\x33", 20));
    return d;
}

// A TimeStampResp whose status is "rejection" (2), without a token.
const std::string kRejection("\x30\x05\x30\x03\x02\x01\x02", 7);

// The first seed whose random bytes, drawn as a request and then a server choice draw them, satisfy
// `fits` (nonce bytes, the 32-bit value of the server choice).
uint64_t seedWhere(const std::function<bool(const unsigned char*, uint32_t)>& fits)
{
    for (uint64_t seed = 1;; ++seed) {
        FixedSeams seams(0, 0, seed);
        unsigned char nonce[8];
        uint32_t choice;
        fillRandom(nonce, sizeof nonce);
        fillRandom(&choice, sizeof choice);
        if (fits(nonce, choice))
            return seed;
    }
}

TEST(TimeStampRequest, NonceIsAPositiveMinimalIntegerThatOpensslReads)
{
    if (!havePeer("openssl"))
        GTEST_SKIP() << "openssl missing";
    struct Case {
        const char* name;
        uint64_t seed;
    } cases[] = {
        {"sign bit set", seedWhere([](const unsigned char* n, uint32_t) { return n[0] >= 0x80; })},
        {"leading zero bytes", seedWhere([](const unsigned char* n, uint32_t) { return n[0] == 0 && n[1] == 0; })},
    };
    for (const Case& c : cases) {
        FixedSeams seams(0, 0, c.seed);
        MemBuffer request;
        TimeStampProtocol::buildRequest(digest(), request);
        ASSERT_EQ(request.size(), 53) << c.name;
        TempFile file(".tsq");
        file.write(std::string(request.view()));
        const PeerResult shown = runPeer("openssl ts -query -in '" + file.path() + "' -text");
        EXPECT_EQ(shown.exitCode, 0) << c.name << shown.output;
        EXPECT_TRUE(std::regex_search(shown.output, std::regex("Nonce: 0x[0-9A-F]{16}\n"))) << c.name << shown.output;
        EXPECT_NE(shown.output.find("Hash Algorithm: sha1"), std::string::npos) << shown.output;
        EXPECT_NE(shown.output.find("Certificate required: yes"), std::string::npos) << shown.output;
    }
    MemBuffer request;
    EXPECT_EQ(messageOf([&] { TimeStampProtocol::buildRequest(bytes("short"), request); }), "expecting 20 byte hash");
}

TEST(TimeStampResponse, RepliesThatAreNotAGrantedTokenAreRefused)
{
    // Granted, with the smallest ContentInfo of signed data: SEQUENCE { id-signedData, [0] {} }.
    const std::string kGranted("\x30\x14\x30\x03\x02\x01\x00\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02"
                               "\xa0\x00", 22);
    struct Case {
        const char* name;
        std::string reply;
        const char* error;
    } cases[] = {
        {"empty sequence", std::string("\x30\x00", 2), "invalid timestamp response 1"},
        {"empty status", std::string("\x30\x02\x30\x00", 4), "invalid timestamp response 2"},
        {"granted with mods", std::string("\x30\x05\x30\x03\x02\x01\x01", 7),
         "Timestamping failed, invalid response from server"},
        {"status wider than 32 bits", std::string("\x30\x09\x30\x07\x02\x05\x01\x00\x00\x00\x00", 11),
         "Timestamping failed, invalid response from server"},
        {"granted without token", std::string("\x30\x05\x30\x03\x02\x01\x00", 7),
         "invalid timestamp response, expecting timeStampToken"},
        {"granted with a token that is no ContentInfo", std::string("\x30\x09\x30\x03\x02\x01\x00\x30\x02\x05\x00", 11),
         "invalid timestamp response, the timeStampToken is no signed data"},
        {"granted with a NULL for a token", std::string("\x30\x07\x30\x03\x02\x01\x00\x05\x00", 9),
         "invalid timestamp response, the timeStampToken is no signed data"},
        {"granted with data that is not signed (id-data)",
         std::string("\x30\x14\x30\x03\x02\x01\x00\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01\xa0\x00", 22),
         "invalid timestamp response, the timeStampToken is no signed data"},
        {"granted with the content type alone",
         std::string("\x30\x12\x30\x03\x02\x01\x00\x30\x0b\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 20),
         "invalid timestamp response, the timeStampToken is no signed data"},
        {"granted with signed data", kGranted, "<no error>"},
    };
    for (const Case& c : cases) {
        TimeStampProtocol protocol(digest());
        protocol.response().write(c.reply);
        EXPECT_EQ(messageOf([&] { protocol.parseResponse(); }), c.error) << c.name;
    }
    TimeStampProtocol protocol(digest());
    protocol.response().write(kGranted);
    protocol.parseResponse();
    ASSERT_NE(protocol.token(), nullptr);
    EXPECT_EQ(protocol.token()->rawStart(), protocol.response().data() + 7);
    EXPECT_EQ(protocol.token()->totalLength(), 15u);
}

// A root CA and a time-stamp authority it issued, and the configuration of "openssl ts -reply".
class TimeStampServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!havePeer("openssl"))
            GTEST_SKIP() << "openssl missing";
        writeText(folder / "tsa.ext", "basicConstraints=CA:false\nextendedKeyUsage=critical,timeStamping\n");
        writeText(folder / "tsa.cnf", "[ tsa ]\ndefault_tsa = tsa1\n[ tsa1 ]\ndir = " + folder.path() +
                                          "\nserial = $dir/serial\ncrypto_device = builtin\n"
                                          "signer_cert = $dir/tsa.pem\nsigner_key = $dir/tsa.key\n"
                                          "signer_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
                                          "digests = sha1, sha256\naccuracy = secs:1\ness_cert_id_alg = sha1\n");
        writeText(folder / "serial", "01\n");
        const PeerResult made = runPeer(
            "cd '" + folder.path() +
            "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
            "-out ca.pem -days 30 -subj '/CN=Raven Test Root' 2>&1 && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout tsa.key -out tsa.csr "
            "-subj '/CN=Raven Test TSA' 2>&1 && "
            "openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -set_serial 7 -out tsa.pem -days 30 "
            "-extfile tsa.ext 2>&1");
        ASSERT_EQ(made.exitCode, 0) << made.output;
        std::filesystem::create_directory(folder / "saved");
    }

    // A time-stamp authority answering `requests` requests; each request is kept in `saveTo`.
    std::unique_ptr<LoopbackPeer> startAuthority(int requests, const std::string& saveTo)
    {
        std::filesystem::create_directory(saveTo);
        auto peer = std::make_unique<LoopbackPeer>(
            loopbackHttpCommand(requests, 60,
                                {"--save", saveTo, "--content-type", "application/timestamp-reply", "--command",
                                 "openssl ts -reply -config '" + folder / "tsa.cnf" +
                                     "' -queryfile {req} -out {resp} 2>&1"}),
            "PORT ");
        EXPECT_TRUE(peer->started());
        return peer;
    }

    // The token verifies against the root and matches the request (digest and nonce) it answers.
    void expectVerifies(const TimeStampProtocol& protocol, const std::string& requestFile)
    {
        ASSERT_NE(protocol.token(), nullptr);
        TempFile token(".tst");
        token.write(std::string(reinterpret_cast<const char*>(protocol.token()->rawStart()),
                                protocol.token()->totalLength()));
        const PeerResult verified =
            runPeer("openssl ts -verify -token_in -in '" + token.path() + "' -queryfile '" + requestFile +
                    "' -CAfile '" + folder / "ca.pem" + "' -untrusted '" + folder / "tsa.pem" + "' 2>&1");
        EXPECT_EQ(verified.exitCode, 0) << verified.output;
        EXPECT_NE(verified.output.find("Verification: OK"), std::string::npos) << verified.output;
    }

    static std::string refusedUrl() { return "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/tsa"; }

    TestFolder folder;
};

TEST_F(TimeStampServerTest, TokenFromTheAuthorityVerifies)
{
    auto tsa = startAuthority(1, folder / "saved");
    TimeStampProtocol protocol(digest());
    protocol.requestTimestamp("  http://127.0.0.1:" + tsa->readyText() + "/tsa ");
    expectVerifies(protocol, folder / "saved/request-1.bin");
    // The response kept is the whole TimeStampResp, status and token.
    const AsnNode whole(protocol.response().data(), static_cast<size_t>(protocol.response().size()));
    EXPECT_EQ(whole.totalLength(), static_cast<size_t>(protocol.response().size()));
    EXPECT_EQ(readText(folder / "saved/request-1.bin").size(), 53u);
}

TEST_F(TimeStampServerTest, FirstChosenServerFailingMakesTheOtherOneUsed)
{
    struct Case {
        const char* name;
        std::vector<std::string> failing; // loopback_http.py arguments; empty: a refused port
        bool newRequest;                  // an unusable reply: the next server gets a new nonce
    } cases[] = {
        {"connection refused", {}, false},
        {"404 with a body", {"--status", "404", "--body", "0\x02no time stamps here"}, false},
        {"rejection status", {"--body", kRejection}, true},
    };
    // The server choice falls on the first of the two servers.
    const uint64_t seed = seedWhere([](const unsigned char*, uint32_t choice) { return choice % 2 == 0; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string saved = folder / ("saved/" + std::to_string(&c - cases));
        std::unique_ptr<LoopbackPeer> failing;
        std::string failingUrl = refusedUrl();
        if (!c.failing.empty()) {
            std::vector<std::string> args = c.failing;
            args.insert(args.end(), {"--save", saved + "-failing"});
            std::filesystem::create_directory(saved + "-failing");
            failing = std::make_unique<LoopbackPeer>(loopbackHttpCommand(1, 60, args), "PORT ");
            ASSERT_TRUE(failing->started());
            failingUrl = "http://127.0.0.1:" + failing->readyText() + "/tsa";
        }
        auto tsa = startAuthority(1, saved);
        FixedSeams seams(0, 0, seed);
        TimeStampProtocol protocol(digest());
        // Another host name for the good server: it must be reached at its own address.
        ASSERT_NO_THROW(protocol.requestTimestamp(failingUrl + " http://localhost:" + tsa->readyText() + "/tsa"));
        expectVerifies(protocol, saved + "/request-1.bin");
        if (!failing)
            continue;
        EXPECT_NE(failing->finish(0).find("REQUEST POST /tsa"), std::string::npos);
        EXPECT_EQ(readText(saved + "-failing/request-1.bin") != readText(saved + "/request-1.bin"), c.newRequest);
    }
}

TEST_F(TimeStampServerTest, EveryServerFailingGivesTheLogOfAll)
{
    const std::string refused = refusedUrl();
    const std::string refusedLine = "Error attempting to get timestamp from server [" + refused +
                                    "]. Error [Http request failed. A connection with the server could not be "
                                    "established (Error code 12029)].\r\n";
    LoopbackPeer missing(loopbackHttpCommand(1, 60, {"--status", "404", "--body", "gone"}), "PORT ");
    LoopbackPeer rejecting(loopbackHttpCommand(1, 60, {"--body", kRejection}),
                           "PORT ");
    ASSERT_TRUE(missing.started() && rejecting.started());
    const std::string missingUrl = "http://127.0.0.1:" + missing.readyText() + "/";
    const std::string missingLine = "Error attempting to get timestamp from server [" + missingUrl +
                                    "]. Error [Http request answered with status 404].\r\n";
    const std::string rejectingUrl = "http://127.0.0.1:" + rejecting.readyText() + "/";

    // Two refusing servers in either order: both lines, nothing else.
    const std::string twoFailed = messageOf([&] { TimeStampProtocol(digest()).requestTimestamp(refused + " " + missingUrl); });
    EXPECT_TRUE(twoFailed == refusedLine + missingLine || twoFailed == missingLine + refusedLine) << twoFailed;

    // The last server's reply unusable: its parse error ends the log.
    const std::string rejected = messageOf([&] { TimeStampProtocol(digest()).requestTimestamp(rejectingUrl); });
    EXPECT_EQ(rejected, "Error parsing timestamp response from server [" + rejectingUrl +
                            "].\r\n Signature is not valid.\r\n Error Timestamping failed, invalid response from "
                            "server.\r\n");

    // Only blanks separate servers: a ";" list is one (unreachable) server.
    const std::string joined = refused + ";" + refused;
    EXPECT_EQ(messageOf([&] { TimeStampProtocol(digest()).requestTimestamp(joined); }).find("server [" + joined + "]"),
              std::string("Error attempting to get timestamp from ").size());
    EXPECT_EQ(messageOf([&] { TimeStampProtocol(digest()).requestTimestamp("   "); }), "No timestamp server given.");
    EXPECT_EQ(messageOf([&] { TimeStampProtocol(bytes("short")).requestTimestamp(refused); }), "expecting 20 byte hash");
}

} // namespace
