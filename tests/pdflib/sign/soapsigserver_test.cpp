// The remote signing client against a loopback signing server written from the message contract
// alone (hlwsig_server.py): the wire format, the random choice of servers and the retry rule, the
// certificate cache, the fault texts, and a document signed through the server checked by pdfsig;
// then the same server behind https fronts (tls_front.py), trusted only through the Root store.
#include "pdflib/sign/soapsigserver.h"

#include "base/ex.h"
#include "base/seams.h"
#include "base/text.h"
#include "base/winerror.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/sign/certificate.h"
#include "pdflib/sign/certificatestore.h"
#include "pdflib/sign/digsig.h"
#include "pdflib/sign/signaturerequest.h"
#include "platform/certstore/certstore.h"
#include "platform/process/testfolder.h"
#include "platform/soap/soapfactory.h"
#include "support/loopbackpeer.h"
#include "support/peer.h"

#include <stdsoap2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

// The contexts an operation takes from its factory, and whether it gave each one back.
class CountingFactory : public SoapFactory {
public:
    soap* createSoapContext() override
    {
        ++made;
        return real_.createSoapContext();
    }
    void freeSoapContext(soap* context) override
    {
        if (context)
            ++freed;
        real_.freeSoapContext(context);
    }
    int made = 0;
    int freed = 0;

private:
    SoapWinInet real_;
};

// A seed under which the first server drawn from `count` is number `index`.
uint64_t seedDrawingFirst(size_t index, size_t count)
{
    for (uint64_t seed = 1;; ++seed) {
        FixedSeams seams(0, 0, seed);
        uint32_t random = 0;
        fillRandom(&random, sizeof random);
        if (random % count == index)
            return seed;
    }
}

// Whether the test server reported a request that breaks the message contract: a line "BAD <why>".
// (Its other lines carry thumbprints, whose hex digits may spell "BAD".)
bool brokeTheContract(const std::string& output)
{
    return output.starts_with("BAD ") || output.find("\nBAD ") != std::string::npos;
}

class RemoteSigning : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* peer : {"openssl", "pdfsig", "qpdf"})
            if (!havePeer(peer))
                GTEST_SKIP() << peer << " missing";
        certstore::setSystemTrustPath("");
        // The server's signer (RSA, as the server signs with PKCS #1) and two more certificates.
        const PeerResult made = runPeer(
            "(cd '" + root.path() +
            "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout signer.key -out signer.pem -days 30 "
            "-subj '/CN=Ravenquill Remote Test Signer' && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout a.key -out a.pem "
            "-days 30 -subj '/CN=Cached A' && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout b.key -out b.pem "
            "-days 30 -subj '/CN=Cached B') 2>&1");
        ASSERT_EQ(made.exitCode, 0) << made.output;
    }
    void TearDown() override { certstore::setSystemTrustPath("/etc/ssl/certs"); }

    // A signing server with the test signer that answers `requests` requests.
    std::unique_ptr<LoopbackPeer> startServer(int requests, std::vector<std::string> extra = {})
    {
        std::vector<std::string> argv = {"/usr/bin/python3", HLWSIG_SERVER, "--requests", std::to_string(requests),
                                         "--seconds", "60", "--key", root / "signer.key", "--cert",
                                         root / "signer.pem"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto peer = std::make_unique<LoopbackPeer>(argv, "PORT ");
        EXPECT_TRUE(peer->started());
        return peer;
    }
    static std::string urlOf(const LoopbackPeer& peer) { return "http://127.0.0.1:" + peer.readyText() + "/hlwsig"; }

    // Upper-case hex SHA-1 of a PEM certificate's DER, as the store names its files.
    std::string thumbprintOf(const std::string& pem)
    {
        const PeerResult r = runPeer("openssl x509 -in '" + root / pem + "' -noout -fingerprint -sha1");
        std::string hex = r.output.substr(r.output.find('=') + 1);
        hex.erase(std::remove_if(hex.begin(), hex.end(), [](char c) { return c == ':' || c == '\n'; }), hex.end());
        return hex;
    }

    std::vector<std::string> storeContents(const std::u16string& name)
    {
        CertificateStore store(name);
        std::vector<std::string> prints = store.folder().thumbprints();
        std::sort(prints.begin(), prints.end());
        return prints;
    }

    void putInStore(const std::u16string& name, const std::string& pem)
    {
        const PeerResult r = runPeer("openssl x509 -in '" + root / pem + "' -outform DER -out '" + root / pem +
                                     ".der'");
        ASSERT_EQ(r.exitCode, 0);
        const std::string der = readText(root / (pem + ".der"));
        CertificateStore(name).addEncoded(reinterpret_cast<const unsigned char*>(der.data()), der.size());
    }

    // Signs a new one-page document through `servers` into `output` (no time stamp); the facade's
    // message when it fails.
    std::string signThrough(const std::vector<std::string>& servers, const std::string& output)
    {
        const std::string input = root / "in.pdf";
        {
            Pdf pdf;
            const std::string content = "BT /F1 12 Tf 72 700 Td (signed remotely) Tj ET";
            if (!pdf.addPage(612, 792, content.data(), static_cast<int>(content.size())) ||
                !pdf.saveAs(input, nullptr, 0))
                return "cannot make the input";
        }
        Pdf pdf;
        if (!pdf.open(input, nullptr))
            return "cannot open the input";
        auto signature = std::make_unique<Signature>();
        signature->remote = true;
        signature->useTimestamp = false;
        signature->serverCertThumbprint = thumbprintOf("signer.pem");
        signature->server = new SoapSigServer(&factory, servers);
        if (!pdf.addSignature(std::make_unique<SignatureRequest>(), std::move(signature), nullptr, nullptr, false) ||
            !pdf.saveAs(output, nullptr, 0))
            return toNarrow(Pdf::lastErrorMessage().value_or(u"failed without a message"));
        return {};
    }

    TestFolder root;
    CountingFactory factory;
};

// Signing servers behind https fronts (tls_front.py, Python's ssl) that relay to the loopback
// signing server. The test's user Root store holds one test CA; the servers' certificates: "good"
// (that CA, for 127.0.0.1), "local" (that CA, for localhost), "misnamed" (that CA, for
// signing.example), "stranger" (another CA, not in Root) and the signer's self-signed certificate.
class RemoteSigningOverHttps : public RemoteSigning {
protected:
    void SetUp() override
    {
        RemoteSigning::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2";
        const auto ca = [&](const std::string& name, const std::string& cn) {
            return "openssl req -x509" + ec + " -keyout " + name + ".key -out " + name + ".pem -subj '/CN=" + cn +
                   "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign";
        };
        const auto issue = [&](const std::string& name, const std::string& issuer, const std::string& names) {
            return "openssl req -x509" + ec + " -keyout " + name + ".key -out " + name + ".pem -subj '/CN=" + name +
                   " server' -CA " + issuer + ".pem -CAkey " + issuer + ".key -addext 'subjectAltName=" + names +
                   "' -addext basicConstraints=critical,CA:FALSE -addext extendedKeyUsage=serverAuth";
        };
        const PeerResult made = runPeer("(cd '" + root.path() + "' && " + ca("trusted-ca", "Ravenquill Test Root") +
                                        " && " + ca("other-ca", "Other Root") + " && " +
                                        issue("good", "trusted-ca", "IP:127.0.0.1") + " && " +
                                        issue("local", "trusted-ca", "DNS:localhost") + " && " +
                                        issue("misnamed", "trusted-ca", "DNS:signing.example") + " && " +
                                        issue("stranger", "other-ca", "IP:127.0.0.1") + ") 2>&1");
        ASSERT_EQ(made.exitCode, 0) << made.output;
        putInStore(u"Root", "trusted-ca.pem");
    }

    // An https front with the certificate `name`.pem for `backend`, for `connections` connections.
    std::unique_ptr<LoopbackPeer> startFront(const LoopbackPeer& backend, const std::string& name, int connections)
    {
        auto front = std::make_unique<LoopbackPeer>(
            std::vector<std::string>{"/usr/bin/python3", TLS_FRONT, "--cert", root / (name + ".pem"), "--key",
                                     root / (name + ".key"), "--backend", backend.readyText(), "--connections",
                                     std::to_string(connections), "--seconds", "60"},
            "PORT ");
        EXPECT_TRUE(front->started());
        return front;
    }
    static std::string httpsUrl(const std::string& host, const LoopbackPeer& front)
    {
        return "https://" + host + ":" + front.readyText() + "/hlwsig";
    }
};

} // namespace

// What the client sends is checked by the server against the contract (element names and order,
// userId and the literal password hash, no SOAPAction); certId is the signature's certificate when it
// has one, else the thumbprint it names.
TEST_F(RemoteSigning, RequestsFollowTheMessageContract)
{
    auto server = startServer(3, {"--save", root.path(), "--list", root / "signer.pem"});
    SoapSigServer client(&factory, {urlOf(*server)});
    client.getCertList(u"hlwsigWire");

    Signature byThumbprint;
    byThumbprint.serverCertThumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";
    MemBuffer first;
    client.signHash(std::string(40, 'A'), byThumbprint, first);

    std::vector<std::unique_ptr<Certificate>> cached;
    CertificateStore cache(u"hlwsigWire");
    cache.enumerate(cached);
    ASSERT_EQ(cached.size(), 1u);
    Signature byCertificate;
    byCertificate.certificate = cached[0].get();
    byCertificate.serverCertThumbprint = "not sent";
    MemBuffer second;
    client.signHash(std::string(40, 'B'), byCertificate, second);

    const std::string output = server->finish();
    EXPECT_FALSE(brokeTheContract(output)) << output;
    EXPECT_NE(output.find("REQUEST getCertList \n"), std::string::npos) << output;
    EXPECT_NE(output.find("REQUEST signHash 0123456789ABCDEF0123456789ABCDEF01234567\n"), std::string::npos) << output;
    EXPECT_NE(output.find("REQUEST signHash " + thumbprintOf("signer.pem") + "\n"), std::string::npos) << output;
    for (const char* saved : {"request-1.xml", "request-2.xml"}) {
        const std::string xml = readText(root / saved);
        EXPECT_TRUE(std::regex_search(xml, std::regex("<credentials[^>]*><userId[^>]*>duriz</userId><passHash[^>]*>"
                                                      "4769187ACF9FD6C64FCE1393C2E89E9A</passHash><machineId")))
            << xml;
    }
    EXPECT_GT(first.size(), 0);
    EXPECT_GT(second.size(), 0);
    EXPECT_EQ(factory.made, 3);
    EXPECT_EQ(factory.freed, 3);
}

// The first server drawn fails: the second gets the same checked credentials and nothing surfaces.
TEST_F(RemoteSigning, FailedServerIsDroppedAndTheNextOneAnswers)
{
    for (const char* operation : {"getCertList", "signHash"}) {
        SCOPED_TRACE(operation);
        auto failing = startServer(1, {"--fault", "server busy"});
        auto good = startServer(1);
        SoapSigServer client(&factory, {urlOf(*failing), urlOf(*good)});
        FixedSeams seams(0, 0, seedDrawingFirst(0, 2));
        MemBuffer out;
        Signature signature;
        signature.serverCertThumbprint = "ABCD";
        if (operation == std::string("getCertList"))
            EXPECT_NO_THROW(client.getCertList(u"hlwsigFailover"));
        else
            EXPECT_NO_THROW(client.signHash(std::string(40, 'C'), signature, out));
        const std::string failed = failing->finish(), answered = good->finish();
        EXPECT_NE(failed.find("REQUEST " + std::string(operation)), std::string::npos) << failed;
        EXPECT_NE(answered.find("REQUEST " + std::string(operation)), std::string::npos) << answered;
        EXPECT_FALSE(brokeTheContract(failed) || brokeTheContract(answered)) << failed << answered;
    }
    EXPECT_EQ(factory.made, 2);
    EXPECT_EQ(factory.freed, 2);
}

// Every server failing gives one Ex with the last server's message, which carries the SOAP fault's
// own text; the context is given back all the same.
TEST_F(RemoteSigning, EveryServerFailingThrowsTheLastServersMessage)
{
    const std::string refused = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/hlwsig";
    struct Case {
        const char* operation;
        const char* messageFormat;
    } cases[] = {
        {"signHash", "Error signing hash on %s\n"},
        {"getCertList", "Error getting certificate list from %s\nSoap Error:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        auto faulting = startServer(1, {"--fault", "Key container <locked> on hlwsig"});
        const std::string faultUrl = urlOf(*faulting);
        SoapSigServer client(&factory, {faultUrl, refused});
        FixedSeams seams(0, 0, seedDrawingFirst(1, 2));  // the refused server first, the faulting one last
        Signature signature;
        signature.serverCertThumbprint = "ABCD";
        MemBuffer out;
        int thrown = 0;
        try {
            if (c.operation == std::string("signHash"))
                client.signHash(std::string(40, 'D'), signature, out);
            else
                client.getCertList(u"hlwsigAllFail");
        } catch (const Ex& e) {
            ++thrown;
            EXPECT_STREQ(e.file(), "soapsigserver");
            const std::string& message = e.message();
            EXPECT_EQ(message.rfind(formatString(c.messageFormat, faultUrl.c_str()), 0), 0u) << message;
            EXPECT_NE(message.find("\"Key container <locked> on hlwsig\""), std::string::npos) << message;
            EXPECT_NE(message.find("Detail: hlwsig test server"), std::string::npos) << message;
            EXPECT_EQ(message.find(refused), std::string::npos) << message;
        }
        EXPECT_EQ(thrown, 1);
        EXPECT_NE(faulting->finish().find("REQUEST " + std::string(c.operation)), std::string::npos);
        EXPECT_EQ(factory.freed, factory.made);
    }
    // No server at all is a failure too, not a division by an empty list.
    SoapSigServer none(&factory, splitSigningServers(";"));
    EXPECT_THROW(none.getCertList(u"hlwsigAllFail"), Ex);
    EXPECT_EQ(factory.freed, factory.made);
}

// getCertList replaces the cache store's certificates with the server's (none leaves it empty); a
// certificate that does not decode is named by its number from 0.
TEST_F(RemoteSigning, CertificateListReplacesTheCacheStore)
{
    struct Case {
        const char* name;
        std::vector<std::string> certs;
        std::vector<std::string> rawCerts;
        std::vector<std::string> expected;  // PEM files whose certificates the store holds after
        const char* error;                  // the start of the message of a failing reply
    } cases[] = {
        {"two", {"a.pem", "b.pem"}, {}, {"a.pem", "b.pem"}, nullptr},
        {"none", {}, {}, {}, nullptr},
        {"undecodable second", {"a.pem"}, {"AAECAwQ="}, {}, "Error decoding certificate 1 from "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string store = u"hlwsigCache";
        CertificateStore(store).deleteAll();
        putInStore(store, "signer.pem");  // left from an earlier list
        std::vector<std::string> args = {"--reason", "Geprüft für Ravenquill"};
        for (const std::string& cert : c.certs)
            args.insert(args.end(), {"--list", root / cert});
        for (const std::string& raw : c.rawCerts)
            args.insert(args.end(), {"--raw-cert", raw});
        auto server = startServer(1, args);
        SoapSigServer client(&factory, {urlOf(*server)});
        if (c.error) {
            try {
                client.getCertList(store);
                ADD_FAILURE() << "no error";
            } catch (const Ex& e) {
                EXPECT_EQ(e.message().rfind(c.error + urlOf(*server) + "\n", 0), 0u) << e.message();
                EXPECT_NE(e.message().find("CertAddEncodedCertificateToStore"), std::string::npos) << e.message();
            }
        } else {
            client.getCertList(store);
            std::vector<std::string> expected;
            for (const std::string& pem : c.expected)
                expected.push_back(thumbprintOf(pem));
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(storeContents(store), expected);
            EXPECT_EQ(client.signingReason(), u"Geprüft für Ravenquill");
        }
        EXPECT_EQ(factory.freed, factory.made);
    }
}

// A transport error has its own text; gSOAP's codes share numbers with unrelated system errors, so
// theirs is the fault's text, never the system's; the text is capped.
TEST(SoapFaultText, NamesTheFaultItself)
{
    EXPECT_EQ(soapFaultText(nullptr), "Error: soap struct not initialized\n");
    SoapWinInet factory;
    auto fresh = [&] { return std::unique_ptr<soap, std::function<void(soap*)>>(
                           factory.createSoapContext(), [&](soap* s) { factory.freeSoapContext(s); }); };
    EXPECT_EQ(soapFaultText(fresh().get()), "");

    auto connectionFailed = fresh();
    connectionFailed->error = 12029;
    EXPECT_EQ(soapFaultText(connectionFailed.get()), "A connection with the server could not be established");

    for (int code : {SOAP_CLI_FAULT, SOAP_SVR_FAULT, SOAP_TAG_MISMATCH, SOAP_SYNTAX_ERROR, SOAP_NO_TAG,
                     SOAP_MUSTUNDERSTAND, 404}) {
        SCOPED_TRACE(code);
        auto context = fresh();
        context->error = code;
        const std::string text = soapFaultText(context.get());
        EXPECT_EQ(text.rfind(formatString("Error %d fault: ", code), 0), 0u) << text;
        const std::string system = systemMessage(static_cast<uint32_t>(code));
        if (!system.empty()) {
            EXPECT_EQ(text.find(system), std::string::npos) << text;
        }
    }

    auto faulted = fresh();
    faulted->version = 1;
    soap_sender_fault(faulted.get(), "the reason", "<why>locked</why>");
    EXPECT_EQ(soapFaultText(faulted.get()),
              "SOAP 1.1 fault: SOAP-ENV:Client [no subcode]\n\"the reason\"\nDetail: <why>locked</why>\n");
    auto faulted12 = fresh();
    faulted12->version = 2;
    soap_sender_fault_subcode(faulted12.get(), "hlwsig:Locked", "the reason", nullptr);
    EXPECT_EQ(soapFaultText(faulted12.get()),
              "SOAP 1.2 fault: SOAP-ENV:Sender [hlwsig:Locked]\n\"the reason\"\nDetail: [no detail]\n");

    auto verbose = fresh();
    const std::string longReason(5000, 'r'), longDetail = "<d>" + std::string(5000, 'd') + "</d>";
    soap_receiver_fault(verbose.get(), longReason.c_str(), longDetail.c_str());
    EXPECT_EQ(soapFaultText(verbose.get()).size(), 3000u);
}

// A document signed through the server: pdfsig verifies it and names the server's certificate; the
// signature dictionary names no local certificate; the placeholder has the remote reservation.
TEST_F(RemoteSigning, DocumentSignedThroughTheServerVerifiesInPdfsig)
{
    auto server = startServer(1);
    const std::string output = root / "remote.pdf";
    ASSERT_EQ(signThrough({urlOf(*server)}, output), "");
    const std::string served = server->finish();
    EXPECT_FALSE(brokeTheContract(served)) << served;

    const PeerResult checked = runPeer("pdfsig -nocert -no-ocsp '" + output + "' 2>&1");
    EXPECT_NE(checked.output.find("Signature is Valid."), std::string::npos) << checked.output;
    EXPECT_NE(checked.output.find("Signer Certificate Common Name: Ravenquill Remote Test Signer"), std::string::npos)
        << checked.output;
    EXPECT_NE(checked.output.find("Total document signed"), std::string::npos) << checked.output;

    const std::string bytes = readText(output);
    EXPECT_NE(bytes.find("/Name (serverCert)"), std::string::npos);
    const size_t contents = bytes.rfind("/Contents <");
    ASSERT_NE(contents, std::string::npos);
    EXPECT_EQ(bytes.find('>', contents) - (contents + 11), 54000u);
    EXPECT_EQ(runPeer("qpdf --check '" + output + "'").exitCode, 0);
}

// Over https a server is used only when its chain ends in the user's Root store and its certificate
// names the URL's host; any other is refused during the handshake, before a request is sent, with a
// text that names the check that failed.
TEST_F(RemoteSigningOverHttps, ServersTheRootStoreDoesNotVouchForAreRefused)
{
    struct Case {
        const char* name;
        const char* certificate;
        const char* refusal;
    } cases[] = {
        {"issuer not in Root", "stranger",
         "\"The server's certificate is not trusted: no certificate of the Root store issued it\"\n"
         "Detail: certificate CN=stranger server\n"},
        {"self-signed", "signer",
         "\"The server's certificate is not trusted: no certificate of the Root store issued it\"\n"
         "Detail: certificate CN=Ravenquill Remote Test Signer\n"},
        {"name not the host", "misnamed",
         "\"The server's certificate is not issued to 127.0.0.1\"\nDetail: certificate CN=misnamed server\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = startServer(1);
        auto front = startFront(*backend, c.certificate, 1);
        const std::string url = httpsUrl("127.0.0.1", *front);
        SoapSigServer client(&factory, {url});
        try {
            client.getCertList(u"hlwsigTls");
            ADD_FAILURE() << "no error";
        } catch (const Ex& e) {
            const std::string prefix = "Error getting certificate list from " + url + "\nSoap Error:";
            EXPECT_EQ(e.message().rfind(prefix, 0), 0u) << e.message();
            EXPECT_NE(e.message().find(c.refusal), std::string::npos) << e.message();
        }
        EXPECT_NE(front->finish().find("HANDSHAKE failed"), std::string::npos);
        EXPECT_EQ(backend->finish(0).find("REQUEST"), std::string::npos);
    }
    EXPECT_EQ(factory.freed, factory.made);
}

// A trusted https server (its certificate checked by IP address) signs a document that pdfsig calls
// valid.
TEST_F(RemoteSigningOverHttps, TrustedServerSignsTheDocument)
{
    auto backend = startServer(1);
    auto front = startFront(*backend, "good", 1);
    const std::string output = root / "over-https.pdf";
    ASSERT_EQ(signThrough({httpsUrl("127.0.0.1", *front)}, output), "");
    EXPECT_NE(front->finish().find("HANDSHAKE ok"), std::string::npos);
    const std::string served = backend->finish();
    EXPECT_NE(served.find("REQUEST signHash " + thumbprintOf("signer.pem")), std::string::npos) << served;
    EXPECT_FALSE(brokeTheContract(served)) << served;
    const PeerResult checked = runPeer("pdfsig -nocert -no-ocsp '" + output + "' 2>&1");
    EXPECT_NE(checked.output.find("Signature is Valid."), std::string::npos) << checked.output;
    EXPECT_NE(checked.output.find("Total document signed"), std::string::npos) << checked.output;
    EXPECT_EQ(factory.freed, factory.made);
}

// With two https servers, a refused one drawn first is dropped and the trusted one answers; nothing
// surfaces. The second is checked by DNS name alone, so nothing of the first one's check is left.
TEST_F(RemoteSigningOverHttps, RefusedServerIsDroppedForTheTrustedOne)
{
    for (const char* refused : {"misnamed", "stranger"}) {
        SCOPED_TRACE(refused);
        auto badBackend = startServer(1), goodBackend = startServer(1);
        auto bad = startFront(*badBackend, refused, 1), good = startFront(*goodBackend, "local", 1);
        SoapSigServer client(&factory, {httpsUrl("127.0.0.1", *bad), httpsUrl("localhost", *good)});
        FixedSeams seams(0, 0, seedDrawingFirst(0, 2));
        Signature signature;
        signature.serverCertThumbprint = thumbprintOf("signer.pem");
        MemBuffer out;
        EXPECT_NO_THROW(client.signHash(std::string(40, 'E'), signature, out));
        EXPECT_GT(out.size(), 0);
        EXPECT_NE(bad->finish().find("HANDSHAKE failed"), std::string::npos);
        EXPECT_EQ(badBackend->finish(0).find("REQUEST"), std::string::npos);
        EXPECT_NE(good->finish().find("HANDSHAKE ok"), std::string::npos);
        EXPECT_NE(goodBackend->finish().find("REQUEST signHash"), std::string::npos);
    }
    EXPECT_EQ(factory.freed, factory.made);
}

// Server lists come as "url;url"; the default names two HTTPS servers on port 7080.
TEST(SigningServers, ListsSplitOnSemicolons)
{
    using List = std::vector<std::string>;
    EXPECT_EQ(splitSigningServers("http://a/x;http://b/y"), (List{"http://a/x", "http://b/y"}));
    EXPECT_EQ(splitSigningServers(";http://a/x;;http://b/y;"), (List{"http://a/x", "http://b/y"}));
    EXPECT_EQ(splitSigningServers(""), List{});
    const List defaults = splitSigningServers(kDefaultSigningServers);
    ASSERT_EQ(defaults.size(), 2u);
    for (const std::string& url : defaults)
        EXPECT_TRUE(std::regex_match(url, std::regex("https://[^/:]+:7080/.*"))) << url;
}
