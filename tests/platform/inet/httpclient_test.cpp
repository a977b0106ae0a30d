// The HTTP client against bounded loopback peers: answers with and without success, refused and
// stalled servers, and TLS with and without a client certificate from the user's store.
#include "base/membuffer.h"
#include "platform/certstore/certstore.h"
#include "platform/inet/httpclient.h"
#include "platform/process/testfolder.h"
#include "support/loopbackpeer.h"
#include "support/peer.h"

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// Uses the peer's ready text as the port, so it only suits peers started with the "PORT " marker
// whose ready text is a port number.
std::string url(const LoopbackPeer& peer, const std::string& path = "/")
{
    return "http://127.0.0.1:" + peer.readyText() + path;
}

TEST(HttpClient, PostSendsHeadersAndBinaryBodyAndAppendsTheAnswer)
{
    TestFolder folder;
    // The server echoes the body it got, so the reply shows that every byte went both ways.
    LoopbackPeer peer(loopbackHttpCommand(1, 20, {"--command", "cp {req} {resp}"}), "PORT ");
    ASSERT_TRUE(peer.started());
    // The length 11 must be given: built from the literal alone, the string would stop at the NUL
    // in its second byte. The body holds a NUL, a 0xff byte and a CR LF, so any text-only handling
    // would shorten or change it.
    const std::string body("\x30\x00\x01\xff\r\n\x00tail", 11);
    MemBuffer reply;
    // Seeding the buffer shows that post appends to what the buffer already holds rather than
    // replacing it.
    reply.write("kept:");
    HttpClient client;
    ASSERT_TRUE(client.post(url(peer, "/tsa"), "Content-Type: application/timestamp-query\r\n", body.data(),
                            body.size(), reply))
        << client.errorText();
    // 5 bytes of "kept:" followed by all 11 body bytes, 16 in all, in order.
    EXPECT_EQ(reply.view(), "kept:" + body);
    EXPECT_EQ(client.statusCode(), 200);
    EXPECT_EQ(client.errorCode(), 0);
    EXPECT_EQ(client.errorText(), "");
    // The peer's output must name both the method and the path, showing that the request line
    // reached the server unchanged.
    EXPECT_NE(peer.finish().find("REQUEST POST /tsa"), std::string::npos);
}

TEST(HttpClient, AnswerOtherThan200IsFalseButKeepsStatusAndBody)
{
    LoopbackPeer peer(loopbackHttpCommand(1, 20, {"--status", "404", "--body", "no such thing"}), "PORT ");
    ASSERT_TRUE(peer.started());
    MemBuffer reply;
    HttpClient client;
    // A non-200 answer makes get return false, yet the body of that answer is still appended to
    // the reply.
    EXPECT_FALSE(client.get(url(peer, "/missing"), reply));
    EXPECT_EQ(client.statusCode(), 404);
    EXPECT_EQ(client.errorCode(), 0); // answered: not a failure to send
    EXPECT_EQ(reply.view(), "no such thing");
}

TEST(HttpClient, FailuresCarryTheirTextAndWinInetCode)
{
    // A loopback port with no listener, so the connection is refused instead of waiting for a
    // time-out.
    const std::string refused = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/";
    struct Case {
        const char* name;
        std::string url;
        int code;
        const char* text;
    } cases[] = {
        {"refused port", refused, 12029,
         "Http request failed. A connection with the server could not be established (Error code 12029)"},
        {"not a URL", "no url at all", 12005, "Http request failed. The URL is invalid (Error code 12005)"},
        {"other scheme", "ftp://127.0.0.1/file", 12006,
         "Http request failed. The URL does not use a recognized protocol (Error code 12006)"},
    };
    // A fresh client for each case keeps one case's error state out of the next.
    for (const Case& c : cases) {
        HttpClient client;
        MemBuffer reply;
        EXPECT_FALSE(client.get(c.url, reply)) << c.name;
        EXPECT_EQ(client.errorCode(), c.code) << c.name;
        EXPECT_EQ(client.errorText(), c.text) << c.name;
        // No answer arrived in any case, so there is no status code to keep.
        EXPECT_EQ(client.statusCode(), 0) << c.name;
    }
}

TEST(HttpClient, AfterAFailureTheSameClientReachesTheNextHost)
{
    LoopbackPeer peer(loopbackHttpCommand(1, 20, {"--body", "second"}), "PORT ");
    ASSERT_TRUE(peer.started());
    HttpClient client;
    MemBuffer reply;
    // This first call fails at connect time; the reply check below shows that it left nothing in
    // the buffer.
    EXPECT_FALSE(client.get("http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/", reply));
    // "localhost" names another host than the failed one; the reply holds only this answer.
    ASSERT_TRUE(client.get("http://localhost:" + peer.readyText() + "/", reply)) << client.errorText();
    EXPECT_EQ(reply.view(), "second");
    // A later success clears the error text left by the earlier failure.
    EXPECT_EQ(client.errorText(), "");
}

TEST(HttpClient, AnswerLargerThanAnyWeAskForIsRefused)
{
    // One repeat more than fits, so the answer is always larger than the limit. With a limit of
    // 1000, repeat is 16 and the body is 1024 bytes.
    const int repeat = static_cast<int>(kHttpMaxReply / 64 + 1);
    LoopbackPeer peer(loopbackHttpCommand(1, 60, {"--body", std::string(64, 'x'), "--body-repeat",
                                                  std::to_string(repeat)}),
                      "PORT ");
    ASSERT_TRUE(peer.started());
    HttpClient client;
    MemBuffer reply;
    EXPECT_FALSE(client.get(url(peer), reply));
    // The oversized answer fails the request instead of being cut short silently.
    EXPECT_EQ(client.errorCode(), 12152);
    // The client stops buffering at the limit rather than reading the whole answer first.
    EXPECT_LE(static_cast<size_t>(reply.size()), kHttpMaxReply);
}

TEST(HttpClient, StalledServerEndsByTheTransferTimeOut)
{
    // Shortens the transfer time-out for this test's scope, so a stalled server ends the call in
    // under a second.
    ScopedEnv shortWait("RAVENQUILL_HTTP_TIMEOUT_MS", "700");
    LoopbackPeer peer(loopbackHttpCommand(1, 30, {"--stall"}), "PORT ");
    ASSERT_TRUE(peer.started());
    HttpClient client;
    MemBuffer reply;
    EXPECT_FALSE(client.post(url(peer), "", "x", 1, reply));
    EXPECT_EQ(client.errorCode(), 12002);
    EXPECT_EQ(client.errorText(), "Http request failed. The operation timed out (Error code 12002)");
}

// A listener whose accept queue is full drops further connection requests, so the connection never
// completes: only the connect time-out ends the call, long before the transfer time-out.
TEST(HttpClient, ServerThatNeverAcceptsEndsByTheConnectTimeOut)
{
    // The short connect time-out and the long transfer time-out differ enough for the elapsed-time
    // check below to show which one ended the call.
    ScopedEnv shortConnect("RAVENQUILL_HTTP_CONNECT_TIMEOUT_MS", "700");
    ScopedEnv longTransfer("RAVENQUILL_HTTP_TIMEOUT_MS", "60000");
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads and updates this length, so it must start at the size of the buffer.
    socklen_t length = sizeof address;
    // The zeroed port makes the kernel choose a free one, and getsockname reads it back.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) { // a backlog of 0 still queues one; the rest stay half-open
        const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(filler, 0);
        // The result is ignored: a non-blocking connect normally reports that it is still in
        // progress.
        connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(filler);
    }
    // Gives the filler handshakes time to settle so that the queue is full before the client
    // connects.
    usleep(100 * 1000);

    HttpClient client;
    MemBuffer reply;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.get("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/", reply));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(client.errorCode(), 12002) << client.errorText();
    EXPECT_EQ(client.errorText(), "Http request failed. The operation timed out (Error code 12002)");
    // A 20 s bound lies far below the 60 s transfer time-out but well above the 0.7 s connect one.
    EXPECT_LT(waited, std::chrono::seconds(20)) << "the transfer time-out ended it, not the connect one";
    for (int filler : fillers)
        close(filler);
    close(listener);
}

// openssl s_server on loopback with a self-signed certificate for another host name, answering GETs
// with its status page (which names the client's certificate).
class HttpsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!havePeer("openssl"))
            GTEST_SKIP() << "openssl missing";
        const PeerResult made = runPeer(
            "cd '" + folder.path() +
            "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key -out server.pem -days 2 "
            "-subj '/CN=not.this.host' 2>&1 && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout client.key -out client.pem -days 2 "
            "-subj '/CN=Raven Client' 2>&1 && openssl x509 -in client.pem -outform DER -out client.der");
        ASSERT_EQ(made.exitCode, 0) << made.output;
    }

    std::unique_ptr<LoopbackPeer> startServer(bool needClientCertificate, int accepts,
                                              const std::string& protocol = "-tls1_3")
    {
        // The port is kept in the member that httpsUrl reads, so httpsUrl is only valid after this
        // call.
        port = unusedLoopbackPort();
        // Bounded twice: by its number of connections and by time, should the test never connect.
        std::vector<std::string> argv = {"timeout", "30", "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                         "-cert", folder / "server.pem", "-key", folder / "server.key",
                                         "-www", "-naccept", std::to_string(accepts), protocol};
        // The client's own self-signed certificate is the only CA the server trusts. With
        // -verify_return_error, a missing or failed certificate aborts the connection instead of
        // being logged.
        if (needClientCertificate)
            argv.insert(argv.end(), {"-Verify", "1", "-verify_return_error", "-CAfile", folder / "client.pem"});
        // s_server prints ACCEPT once it is listening, which marks the peer as ready.
        auto server = std::make_unique<LoopbackPeer>(argv, "ACCEPT");
        EXPECT_TRUE(server->started());
        return server;
    }

    // The client certificate in the user's MY store with its key container.
    std::string installClientCertificate()
    {
        const std::string der = readText(folder / "client.der");
        std::string thumbprint;
        auto my = certstore::Store::open(certstore::Location::User, u"MY");
        EXPECT_TRUE(my->add(reinterpret_cast<const unsigned char*>(der.data()), der.size(), &thumbprint));
        // The key file is unencrypted, so no password callback is passed.
        BIO* in = BIO_new_file((folder / "client.key").c_str(), "r");
        EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
        BIO_free(in);
        EXPECT_TRUE(certstore::writeKeyContainer("client", key));
        EVP_PKEY_free(key);
        // Links the stored certificate, by its thumbprint, to the key container of the same name
        // written above. Without this link the client could find the certificate but not its key.
        EXPECT_TRUE(my->setKeyProvInfo(thumbprint, {"client", 1}));
        return thumbprint;
    }

    std::string httpsUrl() const { return "https://127.0.0.1:" + std::to_string(port) + "/"; }

    TestFolder folder;
    // Zero until startServer picks a port.
    int port = 0;
};

TEST_F(HttpsTest, ServerCertificateForAnotherNameIsAccepted)
{
    auto server = startServer(false, 1);
    HttpClient client;
    MemBuffer reply;
    ASSERT_TRUE(client.get(httpsUrl(), reply)) << client.errorText();
    EXPECT_EQ(client.statusCode(), 200);
    // The -www status page always mentions s_server, proving that the body came from the TLS
    // server.
    EXPECT_NE(reply.view().find("s_server"), std::string::npos) << reply.view();
    // The server never asked for a certificate, so the client offered none.
    EXPECT_EQ(client.clientCertificate(), "");
}

TEST_F(HttpsTest, ClientCertificateComesFromTheStoreWhenTheServerAsks)
{
    const std::string thumbprint = installClientCertificate();
    // The refusal comes after the handshake in TLS 1.3, within it in TLS 1.2.
    for (const char* protocol : {"-tls1_3", "-tls1_2"}) {
        auto server = startServer(true, 2, protocol); // the first attempt without a certificate, then the retry
        HttpClient client;
        MemBuffer reply;
        ASSERT_TRUE(client.get(httpsUrl(), reply)) << protocol << client.errorText();
        EXPECT_EQ(client.statusCode(), 200);
        // The certificate the client reports using is the one installed from the store.
        EXPECT_EQ(client.clientCertificate(), thumbprint);
        // The status page names the client certificate's subject, showing that the server received
        // it.
        EXPECT_NE(reply.view().find("Raven Client"), std::string::npos) << reply.view();
    }
}

TEST_F(HttpsTest, ServerAskingForACertificateTheStoreLacksIsRefused)
{
    // This test installs no certificate, and the server accepts a single connection.
    auto server = startServer(true, 1);
    HttpClient client;
    MemBuffer reply;
    EXPECT_FALSE(client.get(httpsUrl(), reply));
    // Failing to find a certificate the server asks for gives its own code, distinct from connect
    // and time-out failures.
    EXPECT_EQ(client.errorCode(), 12044);
    EXPECT_EQ(client.errorText(), "Cannot perform http request, client authentication needed but couldnt detect "
                                  "required client certificate");
}

} // namespace
