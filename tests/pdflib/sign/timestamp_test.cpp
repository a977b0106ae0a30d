// The time-stamp client against loopback time-stamp authorities made with "openssl ts -reply": the
// request openssl reads, tokens that verify, tokens refused for not answering our request, servers
// tried in turn and the failures' log.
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

// Copies the text into a fresh MemBuffer, so the tests can hand buildRequest and the
// TimeStampProtocol constructor both the 20-byte digest and too-short hashes such as "short".
MemBuffer bytes(std::string_view text)
{
    MemBuffer b;
    b.write(text);
    return b;
}

// Twenty fixed octets, the length of a SHA-1 hash, which is the only length buildRequest accepts.
// The function-local static builds the buffer once and shares it with every test.
const MemBuffer& digest()
{
    static const MemBuffer d =
        bytes(std::string_view("\x01\x23\x45\x67\x89\xAB\xCD\xEF\x10\x32\x54\x76\x98\xBA\xDC\xFE\x00\x11\x22\x33", 20));
    return d;
}

// The same twenty octets as digest(), in hex, for "openssl ts -verify -digest", which checks a
// token's imprint against them.
const char* const kDigestHex = "0123456789ABCDEF1032547698BADCFE00112233";

// Where our 53-byte request holds the digest and the nonce's eight octets.
constexpr size_t kDigestOffset = 20, kNonceOffset = 42;

// A TimeStampResp whose status is "rejection" (2), without a token.
const std::string kRejection("\x30\x05\x30\x03\x02\x01\x02", 7);

// The first seed whose random bytes, drawn as a request and then a server choice draw them, satisfy
// `fits` (nonce bytes, the 32-bit value of the server choice).
uint64_t seedWhere(const std::function<bool(const unsigned char*, uint32_t)>& fits)
{
    // Tries seeds 1, 2, 3 and so on, and never returns if no seed fits. Each candidate draws eight
    // nonce bytes and then a 32-bit choice, in the order the protocol draws them. The seed found
    // therefore steers both the request's nonce and which server requestTimestamp tries first.
    for (uint64_t seed = 1;; ++seed) {
        // The seams object is scoped to one iteration, so every candidate's draws start at the
        // beginning of its own seed.
        FixedSeams seams(0, 0, seed);
        unsigned char nonce[8];
        uint32_t choice;
        fillRandom(nonce, sizeof nonce);
        fillRandom(&choice, sizeof choice);
        if (fits(nonce, choice))
            return seed;
    }
}

// Needs the openssl command line to decode the request, so without it the test is skipped rather
// than failed.
TEST(TimeStampRequest, NonceIsAPositiveMinimalIntegerThatOpensslReads)
{
    if (!havePeer("openssl"))
        GTEST_SKIP() << "openssl missing";
    // Each case is a seed that gives a raw nonce which naive minimal DER would not encode in eight
    // octets. A first byte of 0x80 or more would need a 00 pad, and two leading zero bytes would
    // shrink it to six octets.
    struct Case {
        const char* name;
        uint64_t seed;
    } cases[] = {
        {"sign bit set", seedWhere([](const unsigned char* n, uint32_t) { return n[0] >= 0x80; })},
        {"leading zero bytes", seedWhere([](const unsigned char* n, uint32_t) { return n[0] == 0 && n[1] == 0; })},
    };
    for (const Case& c : cases) {
        // Reinstalls the case's seed, so buildRequest draws exactly the bytes seedWhere tested.
        FixedSeams seams(0, 0, c.seed);
        MemBuffer request;
        TimeStampProtocol::buildRequest(digest(), request);
        // The request stays 53 bytes for both awkward draws, so the nonce keeps its eight octets
        // at kNonceOffset.
        ASSERT_EQ(request.size(), 53) << c.name;
        TempFile file(".tsq");
        file.write(std::string(request.view()));
        // openssl parses the request and prints it. A nonzero exit means it could not read our
        // DER.
        const PeerResult shown = runPeer("openssl ts -query -in '" + file.path() + "' -text");
        EXPECT_EQ(shown.exitCode, 0) << c.name << shown.output;
        // Exactly sixteen hex digits means openssl read a full eight-octet value, neither padded
        // nor shortened.
        EXPECT_TRUE(std::regex_search(shown.output, std::regex("Nonce: 0x[0-9A-F]{16}\n"))) << c.name << shown.output;
        // A 20-byte digest goes out under SHA-1, and the request asks the authority to include its
        // certificate.
        EXPECT_NE(shown.output.find("Hash Algorithm: sha1"), std::string::npos) << shown.output;
        EXPECT_NE(shown.output.find("Certificate required: yes"), std::string::npos) << shown.output;
    }
    MemBuffer request;
    // A five-byte hash is refused with its own message instead of producing a request.
    EXPECT_EQ(messageOf([&] { TimeStampProtocol::buildRequest(bytes("short"), request); }), "expecting 20 byte hash");
}

TEST(TimeStampResponse, RepliesThatAreNotAGrantedTokenAreRefused)
{
    // Granted, with the smallest ContentInfo of signed data: SEQUENCE { id-signedData, [0] {} }.
    const std::string kGranted("\x30\x14\x30\x03\x02\x01\x00\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02"
                               "\xa0\x00", 22);
    // Each case pairs a reply with the exact message parseResponse throws. They run from a bare
    // SEQUENCE through status errors to tokens that are not signed data, ending with a well-formed
    // token that carries no TSTInfo.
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
        {"granted with signed data that holds no TSTInfo", kGranted, "Time stamp token does not match the request"},
    };
    // Each case gets a fresh protocol, and buildRequest supplies a real request. So every failure
    // comes from the reply, not from a missing request.
    for (const Case& c : cases) {
        TimeStampProtocol protocol(digest());
        TimeStampProtocol::buildRequest(digest(), protocol.request());
        protocol.response().write(c.reply);
        // Status 1 (granted with modifications) and a five-octet status of 2^32 yield the same
        // message, so only an exact status of 0 counts as granted.
        EXPECT_EQ(messageOf([&] { protocol.parseResponse(); }), c.error) << c.name;
        // A refused reply leaves no token behind.
        EXPECT_EQ(protocol.token(), nullptr) << c.name;
    }
}

// DER of one element: tag, definite length, content.
std::string tlv(unsigned char tag, const std::string& content)
{
    // Writes a DER header with a definite length. Below 0x80 the length is one byte. Otherwise the
    // first byte is 0x80 plus the count of big-endian length octets that follow. For 300 bytes of
    // content (0x012C), the header is tag, 82, 01, 2C.
    std::string out(1, static_cast<char>(tag));
    if (content.size() < 0x80) {
        out += static_cast<char>(content.size());
    } else {
        std::string octets;
        // Each pass prepends the lowest remaining byte, which yields big-endian order. For 300,
        // 0x2C goes in first and 0x01 ends up in front of it.
        for (size_t n = content.size(); n; n >>= 8)
            octets.insert(octets.begin(), static_cast<char>(n & 0xFF));
        out += static_cast<char>(0x80 | octets.size());
        out += octets;
    }
    return out + content;
}

std::string seq(const std::string& content) { return tlv(0x30, content); }
std::string integer(const std::string& octets) { return tlv(0x02, octets); }
std::string oid(const char* der, size_t size) { return tlv(0x06, std::string(der, size)); }

// The content octets of the SHA-1, SHA-256, TSTInfo content-type and data content-type
// identifiers, each wrapped by oid() in tag 06 and its length.
const std::string kSha1 = oid("\x2b\x0e\x03\x02\x1a", 5);
const std::string kSha256 = oid("\x60\x86\x48\x01\x65\x03\x04\x02\x01", 9);
const std::string kTstInfoType = oid("\x2a\x86\x48\x86\xf7\x0d\x01\x09\x10\x01\x04", 11);
const std::string kDataType = oid("\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01", 9);

// MessageImprint: the algorithm, passed already as an AlgorithmIdentifier SEQUENCE, followed by
// the hash as an OCTET STRING.
std::string imprint(const std::string& algorithm, std::string_view hashed)
{
    return seq(algorithm + tlv(0x04, std::string(hashed)));
}

// A TSTInfo: version 1, a policy, the imprint, a serial number and a time, then `optional` (the
// fields after genTime: accuracy, ordering, nonce, TSA name, extensions).
std::string tstInfo(const std::string& messageImprint, const std::string& optional)
{
    // The mandatory fields in order: version, policy, imprint, serial and GeneralizedTime (tag
    // 0x18). Nothing else is added unless `optional` brings it, including the nonce.
    return seq(integer("\x01") + oid("\x2a\x03\x04", 3) + messageImprint + integer("\x2a") +
               tlv(0x18, "20250301120000Z") + optional);
}

// A granted TimeStampResp whose token is a ContentInfo of signed data encapsulating `content` of
// type `type`, with an empty set of signers (the signature is the reader's business, not ours).
std::string grantedReply(const std::string& content, const std::string& type = kTstInfoType)
{
    // SignedData version 3 with a SET of one digest algorithm and the encapsulated content in an
    // explicit [0] OCTET STRING. The final empty SET of signer infos is enough, because
    // parseResponse does not check signatures.
    const std::string signedData = seq(integer("\x03") + tlv(0x31, seq(kSha256)) +
                                       seq(type + tlv(0xA0, tlv(0x04, content))) + tlv(0x31, ""));
    const std::string token = seq(oid("\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 9) + tlv(0xA0, signedData));
    // The status is built from std::string(1, '\0') because integer("\0") would pass an empty
    // string, and the INTEGER would have no content octets.
    return seq(seq(integer(std::string(1, '\0'))) + token);
}

TEST(TimeStampResponse, TokenMustAnswerOurImprintAndNonce)
{
    // A request built by the real code supplies the bytes that the cases alter, and its nonce
    // octets are what a matching token must echo.
    MemBuffer built;
    TimeStampProtocol::buildRequest(digest(), built);
    const std::string sent(built.view());
    const std::string ours = sent.substr(kNonceOffset, 8);
    // The same request with other leading octets of the nonce, as a client that does not keep its
    // nonces minimal sends them.
    const auto leadingOctets = [&](const std::string& octets) {
        // Copies the request and overwrites its first nonce octets. The octet count and total
        // length stay the same, so only the nonce's value changes.
        return std::string(sent).replace(kNonceOffset, octets.size(), octets);
    };
    // 00 00 12 leads the nonce, so the same value written minimally starts at the 0x12, two octets
    // later. The case below expects that shorter form to be accepted, which means nonces are
    // compared by value.
    const std::string zeroLed = leadingOctets(std::string("\0\0\x12", 3));
    // 00 9A leads the nonce. Dropping the 00 leaves 9A first, which reads as a negative INTEGER
    // and therefore a different value.
    const std::string signAfterZero = leadingOctets(std::string("\0\x9a", 2));
    const std::string d(digest().view());
    // SHA-1 with explicit NULL parameters. The case "SHA-1 without parameters" shows that the
    // absent form matches too.
    const std::string our = imprint(seq(kSha1 + tlv(0x05, "")), d);
    // Accuracy (one second) and ordering TRUE, which in TSTInfo come between genTime and the
    // nonce.
    const std::string accuracyAndOrdering = seq(integer("\x01")) + tlv(0x01, "\xff");
    // A TSA name (explicit [0] holding an empty directoryName [4]) and an empty [1] extensions
    // field, both of which come after the nonce.
    const std::string tsaAndExtensions = tlv(0xA0, tlv(0xA4, seq(""))) + tlv(0xA1, seq(""));
    // The text the cases expect from messageOf when parseResponse throws nothing. Those are
    // exactly the cases that must leave a token.
    const char* kAccepted = "<no error>";
    const char* kNotOurs = "Time stamp token does not match the request";
    struct Case {
        const char* name;
        std::string request;
        std::string reply;
        const char* error;
    } cases[] = {
        {"our imprint and nonce", sent, grantedReply(tstInfo(our, integer(ours))), kAccepted},
        {"the nonce with a leading 00", sent, grantedReply(tstInfo(our, integer('\0' + ours))), kAccepted},
        {"our nonce written without its leading zero octets", zeroLed,
         grantedReply(tstInfo(our, integer(zeroLed.substr(kNonceOffset + 2, 6)))), kAccepted},
        {"every optional field around the nonce", sent,
         grantedReply(tstInfo(our, accuracyAndOrdering + integer(ours) + tsaAndExtensions)), kAccepted},
        {"SHA-1 without parameters", sent, grantedReply(tstInfo(imprint(seq(kSha1), d), integer(ours))), kAccepted},
        {"another digest", sent,
         grantedReply(tstInfo(imprint(seq(kSha1 + tlv(0x05, "")), std::string(20, 'Z')), integer(ours))), kNotOurs},
        {"our digest under SHA-256", sent, grantedReply(tstInfo(imprint(seq(kSha256), d), integer(ours))), kNotOurs},
        {"the digest cut to 19 octets", sent,
         grantedReply(tstInfo(imprint(seq(kSha1), d.substr(0, 19)), integer(ours))), kNotOurs},
        {"another nonce with our imprint (a replay)", sent,
         grantedReply(tstInfo(our, integer("\x11\x22\x33\x44\x55\x66\x77\x08"))), kNotOurs},
        {"our nonce behind another octet", sent, grantedReply(tstInfo(our, integer('\x01' + ours))), kNotOurs},
        {"our nonce without the 00 that keeps it positive", signAfterZero,
         grantedReply(tstInfo(our, integer(signAfterZero.substr(kNonceOffset + 1, 7)))), kNotOurs},
        {"no nonce", sent, grantedReply(tstInfo(our, accuracyAndOrdering + tsaAndExtensions)), kNotOurs},
        {"an empty nonce", sent, grantedReply(tstInfo(our, integer(""))), kNotOurs},
        {"our TSTInfo as plain data", sent, grantedReply(tstInfo(our, integer(ours)), kDataType), kNotOurs},
        {"a TSTInfo cut short", sent, grantedReply(tstInfo(our, integer(ours)).substr(0, 40)), kNotOurs},
        {"a TSTInfo followed by other bytes", sent,
         grantedReply(tstInfo(our, integer(ours)) + std::string("\x05\x00", 2)), kNotOurs},
        {"a TSTInfo without a time", sent,
         grantedReply(seq(integer("\x01") + oid("\x2a\x03\x04", 3) + our + integer("\x2a") + integer(ours))),
         kNotOurs},
        {"no request sent", "", grantedReply(tstInfo(our, integer(ours))), kNotOurs},
    };
    // The request is written as raw bytes instead of built, so a case can send a changed nonce, or
    // none at all, as "no request sent" does.
    for (const Case& c : cases) {
        TimeStampProtocol protocol(digest());
        protocol.request().write(c.request);
        protocol.response().write(c.reply);
        EXPECT_EQ(messageOf([&] { protocol.parseResponse(); }), c.error) << c.name;
        // A token must exist exactly when the reply was accepted.
        EXPECT_EQ(protocol.token() != nullptr, std::string_view(c.error) == kAccepted) << c.name;
    }
    // The token is the reply's second element, in place.
    TimeStampProtocol protocol(digest());
    // One more accepted exchange, kept past the loop, so the token's place inside the response
    // buffer can be checked.
    protocol.request().write(sent);
    const std::string reply = grantedReply(tstInfo(our, integer(ours)));
    protocol.response().write(reply);
    protocol.parseResponse();
    const AsnNode whole(protocol.response().data(), reply.size());
    // Equal pointers show that the token points into the response buffer instead of holding a
    // copy.
    EXPECT_EQ(protocol.token()->rawStart(), whole.getChild(1)->rawStart());
    // The token is the TimeStampResp's last element, so it ends where the reply's bytes end.
    EXPECT_EQ(protocol.token()->end(), protocol.response().data() + reply.size());
}

// Authorities that answer "granted" with a well-formed, validly signed token made for another request.
const struct ForeignToken {
    // Names the kind of mismatch, which also labels the saved-request folder and the trace.
    const char* name;
    // Where in our 53-byte request the replacement octets go before openssl answers it.
    size_t offset;
    std::string replacement;
} kForeignTokens[] = {
    {"another imprint, our nonce", kDigestOffset, std::string(20, '\x5a')},
    {"another nonce, our imprint (a replay)", kNonceOffset, std::string("\x11\x22\x33\x44\x55\x66\x77\x08", 8)},
};

// A root CA and a time-stamp authority it issued, and the configuration of "openssl ts -reply".
class TimeStampServerTest : public ::testing::Test {
protected:
    // The EC P-256 root and the TSA certificate it signs (serial 7) are generated for each test in
    // the test's own folder. Once ASSERT_EQ fails, SetUp stops there.
    void SetUp() override
    {
        if (!havePeer("openssl"))
            GTEST_SKIP() << "openssl missing";
        // openssl ts only signs with a certificate whose extended key usage is timeStamping alone
        // and critical.
        writeText(folder / "tsa.ext", "basicConstraints=CA:false\nextendedKeyUsage=critical,timeStamping\n");
        writeText(folder / "tsa.cnf", "[ tsa ]\ndefault_tsa = tsa1\n[ tsa1 ]\ndir = " + folder.path() +
                                          "\nserial = $dir/serial\ncrypto_device = builtin\n"
                                          "signer_cert = $dir/tsa.pem\nsigner_key = $dir/tsa.key\n"
                                          "signer_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
                                          "digests = sha1, sha256\naccuracy = secs:1\ness_cert_id_alg = sha1\n");
        // The serial file that "openssl ts -reply" reads and advances for each token.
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

    // A time-stamp authority answering `requests` requests, each kept in `saveTo`, with tokens for
    // them or, given `foreign`, for requests changed that way.
    std::unique_ptr<LoopbackPeer> startAuthority(int requests, const std::string& saveTo,
                                                 const ForeignToken* foreign = nullptr)
    {
        // The loopback server keeps each request it receives in this folder as request-N.bin,
        // which the verifying tests read back.
        std::filesystem::create_directory(saveTo);
        std::string query = "{req}";
        std::string change;
        if (foreign) {
            std::string escaped;
            // Turns each byte into a three-digit octal escape for printf. For example, 0x5A (90)
            // becomes \132 from 1, 3 and 2. Since >> binds tighter than &, "b >> 3 & 7" takes the
            // middle three bits.
            for (unsigned char b : foreign->replacement)
                escaped += "\\" + std::to_string(b >> 6) + std::to_string(b >> 3 & 7) + std::to_string(b & 7);
            // Splices the request: head copies the first `offset` bytes and printf writes the
            // replacement. tail -c +N starts at the 1-based byte N, so offset + size + 1 skips the
            // replaced bytes. For the nonce, 42 + 8 + 1 gives 51.
            change = "{ head -c " + std::to_string(foreign->offset) + " {req}; printf '" + escaped + "'; tail -c +" +
                     std::to_string(foreign->offset + foreign->replacement.size() + 1) + " {req}; } > {req}.other && ";
            // openssl answers the altered copy, while the saved request stays the one the client
            // sent.
            query = "{req}.other";
        }
        auto peer = std::make_unique<LoopbackPeer>(
            loopbackHttpCommand(requests, 60,
                                {"--save", saveTo, "--content-type", "application/timestamp-reply", "--command",
                                 change + "openssl ts -reply -config '" + folder / "tsa.cnf" + "' -queryfile " +
                                     query + " -out {resp} 2>&1"}),
            "PORT ");
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void.
        EXPECT_TRUE(peer->started());
        return peer;
    }

    // The token verifies against the root and matches the request (digest and nonce) it answers.
    void expectVerifies(const TimeStampProtocol& protocol, const std::string& requestFile)
    {
        ASSERT_NE(protocol.token(), nullptr);
        TempFile token(".tst");
        // Writes only the token's own DER, its header included, and -token_in tells openssl it is
        // a bare token, not a whole TimeStampResp.
        token.write(std::string(reinterpret_cast<const char*>(protocol.token()->rawStart()),
                                protocol.token()->totalLength()));
        // Verifying against the request file checks the signature chain to the root as well as the
        // imprint and the nonce.
        const PeerResult verified =
            runPeer("openssl ts -verify -token_in -in '" + token.path() + "' -queryfile '" + requestFile +
                    "' -CAfile '" + folder / "ca.pem" + "' -untrusted '" + folder / "tsa.pem" + "' 2>&1");
        EXPECT_EQ(verified.exitCode, 0) << verified.output;
        EXPECT_NE(verified.output.find("Verification: OK"), std::string::npos) << verified.output;
        // And against the digest we were given, as a verifier of the signature checks it.
        const PeerResult byDigest =
            runPeer("openssl ts -verify -token_in -in '" + token.path() + "' -digest " + kDigestHex + " -CAfile '" +
                    folder / "ca.pem" + "' -untrusted '" + folder / "tsa.pem" + "' 2>&1");
        EXPECT_EQ(byDigest.exitCode, 0) << byDigest.output;
    }

    // A loopback port with no listener, so connecting to it is expected to be refused.
    static std::string refusedUrl() { return "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/tsa"; }

    TestFolder folder;
};

TEST_F(TimeStampServerTest, TokenFromTheAuthorityVerifies)
{
    auto tsa = startAuthority(1, folder / "saved");
    TimeStampProtocol protocol(digest());
    // Blanks around the single URL must not stop the server from being used.
    protocol.requestTimestamp("  http://127.0.0.1:" + tsa->readyText() + "/tsa ");
    expectVerifies(protocol, folder / "saved/request-1.bin");
    // The response kept is the whole TimeStampResp, status and token.
    const AsnNode whole(protocol.response().data(), static_cast<size_t>(protocol.response().size()));
    // The kept response ends with the token, with no trailing bytes beyond the TimeStampResp.
    EXPECT_EQ(whole.totalLength(), static_cast<size_t>(protocol.response().size()));
    EXPECT_EQ(readText(folder / "saved/request-1.bin").size(), 53u);
}

TEST_F(TimeStampServerTest, FirstChosenServerFailingMakesTheOtherOneUsed)
{
    // The first server fails in a different way in each case, while the second is always a working
    // authority.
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
        // A per-case folder, numbered by the case's index in the array, keeps the saved requests
        // apart.
        const std::string saved = folder / ("saved/" + std::to_string(&c - cases));
        std::unique_ptr<LoopbackPeer> failing;
        std::string failingUrl = refusedUrl();
        // Only the HTTP failures need a peer. The refused case keeps the URL of an unused port.
        if (!c.failing.empty()) {
            std::vector<std::string> args = c.failing;
            args.insert(args.end(), {"--save", saved + "-failing"});
            std::filesystem::create_directory(saved + "-failing");
            failing = std::make_unique<LoopbackPeer>(loopbackHttpCommand(1, 60, args), "PORT ");
            ASSERT_TRUE(failing->started());
            failingUrl = "http://127.0.0.1:" + failing->readyText() + "/tsa";
        }
        auto tsa = startAuthority(1, saved);
        // The seed's first choice lands on the failing server, so the fallback path is always
        // exercised.
        FixedSeams seams(0, 0, seed);
        TimeStampProtocol protocol(digest());
        // Another host name for the good server: it must be reached at its own address.
        ASSERT_NO_THROW(protocol.requestTimestamp(failingUrl + " http://localhost:" + tsa->readyText() + "/tsa"));
        expectVerifies(protocol, saved + "/request-1.bin");
        // A refused port has no log or saved request to inspect.
        if (!failing)
            continue;
        EXPECT_NE(failing->finish(0).find("REQUEST POST /tsa"), std::string::npos);
        // The saved requests differ only when a new nonce was drawn, that is, after the rejection
        // reply and not after a 404.
        EXPECT_EQ(readText(saved + "-failing/request-1.bin") != readText(saved + "/request-1.bin"), c.newRequest);
    }
}

TEST_F(TimeStampServerTest, TokenForAnotherRequestIsTheServersFailure)
{
    for (const ForeignToken& f : kForeignTokens) {
        SCOPED_TRACE(f.name);
        const std::string saved = folder / ("saved/" + std::to_string(&f - kForeignTokens));
        // The authority signs a token for the altered request, so its signature is valid but it
        // answers someone else.
        auto tsa = startAuthority(1, saved, &f);
        const std::string url = "http://127.0.0.1:" + tsa->readyText() + "/tsa";
        TimeStampProtocol protocol(digest());
        // The message carries the server's URL, a signature line and the mismatch reason, joined
        // with CRLF.
        EXPECT_EQ(messageOf([&] { protocol.requestTimestamp(url); }),
                  "Error parsing timestamp response from server [" + url +
                      "].\r\n Signature is not valid.\r\n Error Time stamp token does not match the request.\r\n");
        // Refusing the token leaves none behind, even though the reply itself stays in the
        // response buffer.
        EXPECT_EQ(protocol.token(), nullptr);
        // openssl, as a verifier, refuses the same token for our request.
        TempFile reply(".tsr");
        reply.write(std::string(protocol.response().view()));
        // This time the whole reply is passed without -token_in and checked against the request we
        // sent, so openssl sees the same mismatch.
        const PeerResult verified =
            runPeer("openssl ts -verify -in '" + reply.path() + "' -queryfile '" + saved + "/request-1.bin' -CAfile '" +
                    folder / "ca.pem" + "' -untrusted '" + folder / "tsa.pem" + "' 2>&1");
        EXPECT_NE(verified.exitCode, 0) << verified.output;
        // The reason openssl gives follows from which field the foreign request changed.
        EXPECT_NE(verified.output.find(f.offset == kDigestOffset ? "message imprint mismatch" : "nonce mismatch"),
                  std::string::npos)
            << verified.output;
    }
}

TEST_F(TimeStampServerTest, ServersAnsweringWithForeignTokensAreDroppedForTheNextOne)
{
    // The first choice falls on the first of three servers, the second on the first of the two left.
    const uint64_t seed = [] {
        // Mirrors the protocol's draws: a nonce, a choice among three servers, then a new nonce
        // and a choice among the two left. The first choice picks the imprint server, the second
        // the replay server, which leaves the good one last.
        for (uint64_t s = 1;; ++s) {
            FixedSeams seams(0, 0, s);
            unsigned char nonce[8];
            uint32_t first, second;
            fillRandom(nonce, sizeof nonce);
            fillRandom(&first, sizeof first);
            fillRandom(nonce, sizeof nonce);
            fillRandom(&second, sizeof second);
            if (first % 3 == 0 && second % 2 == 0)
                return s;
        }
    }();
    auto imprint = startAuthority(1, folder / "saved/imprint", &kForeignTokens[0]);
    auto replay = startAuthority(1, folder / "saved/replay", &kForeignTokens[1]);
    auto good = startAuthority(1, folder / "saved/good");
    // Installed only after all three authorities have started, so the protocol's first draws come
    // from this seed.
    FixedSeams seams(0, 0, seed);
    TimeStampProtocol protocol(digest());
    // Three URLs separated by blanks. The first two yield foreign tokens, so only the third can
    // succeed.
    ASSERT_NO_THROW(protocol.requestTimestamp("http://127.0.0.1:" + imprint->readyText() + "/tsa http://127.0.0.1:" +
                                              replay->readyText() + "/tsa http://127.0.0.1:" + good->readyText() +
                                              "/tsa"));
    expectVerifies(protocol, folder / "saved/good/request-1.bin");
    // Each server had one request, each with a nonce of its own.
    const std::string requests[] = {readText(folder / "saved/imprint/request-1.bin"),
                                    readText(folder / "saved/replay/request-1.bin"),
                                    readText(folder / "saved/good/request-1.bin")};
    for (const std::string& r : requests)
        ASSERT_EQ(r.size(), 53u);
    // Comparing from kNonceOffset to the end is a comparison of nonces, because the trailing
    // certReq octets are the same in every request.
    EXPECT_NE(requests[0].substr(kNonceOffset), requests[1].substr(kNonceOffset));
    EXPECT_NE(requests[1].substr(kNonceOffset), requests[2].substr(kNonceOffset));
}

TEST_F(TimeStampServerTest, EveryServerFailingGivesTheLogOfAll)
{
    const std::string refused = refusedUrl();
    const std::string refusedLine = "Error attempting to get timestamp from server [" + refused +
                                    "]. Error [Http request failed. A connection with the server could not be "
                                    "established (Error code 12029)].\r\n";
    // A 404 that sends a body and a 200 carrying the rejection status. Each peer answers one
    // request.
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
    // For a reply that is received but unusable, the entry is a parse error instead of a
    // connection error.
    EXPECT_EQ(rejected, "Error parsing timestamp response from server [" + rejectingUrl +
                            "].\r\n Signature is not valid.\r\n Error Timestamping failed, invalid response from "
                            "server.\r\n");

    // Only blanks separate servers: a ";" list is one (unreachable) server.
    const std::string joined = refused + ";" + refused;
    // The first log line names the whole joined string as its server, directly after the fixed
    // prefix.
    EXPECT_EQ(messageOf([&] { TimeStampProtocol(digest()).requestTimestamp(joined); }).find("server [" + joined + "]"),
              std::string("Error attempting to get timestamp from ").size());
    EXPECT_EQ(messageOf([&] { TimeStampProtocol(digest()).requestTimestamp("   "); }), "No timestamp server given.");
    // The short hash is refused with the hash message alone, not with a connection error from the
    // refused server.
    EXPECT_EQ(messageOf([&] { TimeStampProtocol(bytes("short")).requestTimestamp(refused); }), "expecting 20 byte hash");
}

} // namespace
