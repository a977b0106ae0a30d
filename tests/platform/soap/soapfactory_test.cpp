/*
 * Checks the SOAP context factory and the text helpers. Each context it creates gets a 20 s
 * connect timeout, send and receive timeouts read from RAVENQUILL_SOAP_TIMEOUT_MS, UTF-8 string
 * modes and MSG_NOSIGNAL. A client context calls a generated echo server that runs on a loopback
 * socket in its own thread. A listener that never answers makes the call fail once the timeout
 * passes.
 */
#include "platform/soap/soapfactory.h"

#include "EchoClientH.h"
#include "EchoServerH.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

const SoapNamespaceTable kEchoNamespaces = soapNamespaces("echo", "urn:RavenquillEcho");

// Sets the variable, or removes it when given null, for one scope; the destructor always removes
// it so later cases and tests see no setting.
class TimeoutSetting {
public:
    explicit TimeoutSetting(const char* value)
    {
        if (value)
            setenv("RAVENQUILL_SOAP_TIMEOUT_MS", value, 1);
        else
            unsetenv("RAVENQUILL_SOAP_TIMEOUT_MS");
    }
    ~TimeoutSetting() { unsetenv("RAVENQUILL_SOAP_TIMEOUT_MS"); }
};

// A loopback listener on a free port.
int listenLoopback(int& port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // addr.sin_port is still zero from the value-initialisation, so bind picks a free port on
    // 127.0.0.1.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    // getsockname is needed to learn which port bind chose.
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

std::string endpoint(int port)
{
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

} // namespace

namespace EchoServer {
// Server side of the echo operation; it copies the text into memory owned by the context, and null
// input comes back as an empty string.
int echo__say(soap* context, char* text, char** reply)
{
    *reply = soap_strdup(context, text ? text : "");
    return SOAP_OK;
}
} // namespace EchoServer

TEST(SoapFactory, ContextsCarryTheTimeOutsAndUtf8Strings)
{
    struct Case {
        const char* setting;
        int expected;  // gSOAP's form: seconds, or microseconds when negative
    } cases[] = {
        {nullptr, 60}, {"250", -250000}, {"3000", 3}, {"0", 60}, {"-5", 60}, {"12x", 60}, {"", 60},
    };
    SoapWinInet factory;
    for (const Case& c : cases) {
        TimeoutSetting setting(c.setting);
        soap* context = factory.createSoapContext();
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->connect_timeout, 20);
        EXPECT_EQ(context->recv_timeout, c.expected) << (c.setting ? c.setting : "(unset)");
        EXPECT_EQ(context->send_timeout, c.expected) << (c.setting ? c.setting : "(unset)");
        EXPECT_TRUE(context->imode & SOAP_C_UTFSTRING);
        EXPECT_TRUE(context->omode & SOAP_C_UTFSTRING);
        EXPECT_EQ(context->socket_flags, MSG_NOSIGNAL);
        factory.freeSoapContext(context);
    }
    // Freeing a null context must be accepted without effect.
    factory.freeSoapContext(nullptr);
}

// A client context of the factory calls a generated server in the same program (both generated sets
// share one SOAP environment), and text beyond ASCII and beyond the BMP survives both ways.
TEST(SoapFactory, ClientRoundTripsWideTextThroughAGeneratedServer)
{
    int port = 0;
    int fd = listenLoopback(port);
    ASSERT_GE(fd, 0);
    soap* server = newSoapContext();
    soap_set_namespaces(server, kEchoNamespaces.data());
    // Setting master to our listener makes soap_accept take connections from it.
    server->master = fd;
    std::thread serving([server] {
        // Only one connection is accepted: the thread serves a single request, frees its
        // per-request data and ends.
        server->socket = soap_accept(server);
        if (soap_valid_socket(server->socket)) {
            setSoapIoTimeouts(server);
            EchoServer::soap_serve(server);
        }
        soap_destroy(server);
        soap_end(server);
    });

    SoapWinInet factory;
    soap* client = factory.createSoapContext();
    soap_set_namespaces(client, kEchoNamespaces.data());
    // Holds Latin letters outside ASCII, a BMP symbol, a character outside the BMP (a surrogate
    // pair in UTF-16) and XML-special characters that must be escaped and unescaped.
    const std::u16string text = u"Gr\u00fc\u00dfe \u20ac \U0001D11E <&>";
    char* reply = nullptr;
    int rc = EchoClient::soap_call_echo__say(client, endpoint(port).c_str(), nullptr, toSoap(client, text), &reply);
    EXPECT_EQ(rc, SOAP_OK);
    EXPECT_EQ(fromSoap(reply), text);
    factory.freeSoapContext(client);
    // The join must come before soap_free so the thread is no longer using the server context.
    serving.join();
    soap_free(server);  // closes the listening socket
}

TEST(SoapFactory, SilentServerEndsTheCallAfterTheTimeOut)
{
    // 300 ms gives timeouts of -300000 microseconds, so the call gives up quickly.
    TimeoutSetting setting("300");
    int port = 0;
    int fd = listenLoopback(port);
    ASSERT_GE(fd, 0);  // accepts into its backlog and never answers
    SoapWinInet factory;
    soap* client = factory.createSoapContext();
    soap_set_namespaces(client, kEchoNamespaces.data());
    char* reply = nullptr;
    int rc = EchoClient::soap_call_echo__say(client, endpoint(port).c_str(), nullptr, soap_strdup(client, "x"), &reply);
    EXPECT_NE(rc, SOAP_OK);
    // On failure the reply pointer is left at null.
    EXPECT_EQ(reply, nullptr);
    factory.freeSoapContext(client);
    close(fd);
}

TEST(SoapText, AbsentStringsAreEmptyAndInvalidBytesAreReplaced)
{
    EXPECT_EQ(fromSoap(nullptr), u"");
    // 0xFF is not valid UTF-8 and becomes U+FFFD; the following "a" is kept.
    EXPECT_EQ(fromSoap("\xff" "a"), u"\uFFFDa");
}
