// The Pdf class's certificate and signing members over D-Bus from Python: a self-signed certificate
// signs visibly and invisibly, an exported key signs for a certificate from a store without its key,
// revocation data and a time stamp come from loopback peers, a loopback signing server signs remotely,
// and the failure texts reach the client.
// pdfsig verifies every signed file.
#include "hostmachine.h"

#include "base/text.h"
#include "pdflib/security/protectedvalue.h"
#include "pdflib/sign/testpki.h"
#include "support/loopbackpeer.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;

#define REQUIRE_TOOLS()                                                                                           \
    for (const char* tool : {"dbus-daemon", "pdfsig", "openssl"})                                                 \
        if (!havePeer(tool))                                                                                      \
            GTEST_SKIP() << tool << " missing";                                                                   \
    if (!fs::exists("/usr/bin/python3"))                                                                          \
    GTEST_SKIP() << "/usr/bin/python3 missing"

const std::string kInput = RQ_SOURCE_DIR "/examples/letter.pdf";

// The value after "<key> " on the client's output; empty when no line has it.
std::string valueOf(const std::string& output, const std::string& key)
{
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + " "))
            return line.substr(key.size() + 1);
    return {};
}

class SigningOverBus : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(machine_.ravenhost({"/RegServer"}).exitStatus, 0); }

    ProcessRun client(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"/usr/bin/python3", RQ_SOURCE_DIR "/tests/e2e/pdf_signing_client.py",
                                         machine_.busAddress()};
        argv.insert(argv.end(), args.begin(), args.end());
        return machine_.run(argv);
    }
    // pdfsig's report on a file, and whether it calls the signature valid.
    static std::string pdfsig(const std::string& file)
    {
        return runPeer("pdfsig -nocert -no-ocsp '" + file + "' 2>&1").output;
    }
    static bool valid(const std::string& report) { return report.find("Signature is Valid.") != std::string::npos; }
    std::string file(const std::string& name) const { return machine_.folder() / name; }

    HostMachine machine_;
};

TEST_F(SigningOverBus, SelfSignedCertificateAndExportedKeySign)
{
    REQUIRE_TOOLS();
    const ProcessRun made = client({"certificate", "Ada Signer"});
    ASSERT_EQ(made.exitStatus, 0) << made.output;
    const std::string thumbprint = valueOf(made.output, "thumbprint");
    ASSERT_TRUE(std::regex_match(thumbprint, std::regex("[0-9A-F]{40}"))) << made.output;

    for (const std::string visible : {"0", "1"}) {
        SCOPED_TRACE("visible " + visible);
        const std::string out = file("signed" + visible + ".pdf");
        const ProcessRun signedRun = client({"sign3", kInput, out, visible, "", thumbprint, ""});
        ASSERT_EQ(signedRun.exitStatus, 0) << signedRun.output;
        const std::string report = pdfsig(out);
        EXPECT_TRUE(valid(report)) << report;
        EXPECT_NE(report.find("Ada Signer"), std::string::npos) << report;
    }

    // The certificate alone in a store of its own: the key comes from the exported blob.
    const ProcessRun exported = client({"export", thumbprint});
    ASSERT_EQ(exported.exitStatus, 0) << exported.output;
    const std::string blob = valueOf(exported.output, "blob");
    EXPECT_TRUE(std::regex_match(blob, std::regex("([0-9a-f]{2})+"))) << exported.output;
    const ProcessRun imported = machine_.run(
        {RQCERT_PATH, "import", machine_.folder() / ("certstore/user/MY/" + thumbprint + ".cer"), "Keyless"});
    ASSERT_EQ(imported.exitStatus, 0) << imported.output;
    const std::string keyless = file("keyless.pdf");
    const ProcessRun withoutKey = client({"sign3", kInput, file("nokey.pdf"), "0", "Keyless", thumbprint, ""});
    EXPECT_NE(withoutKey.exitStatus, 0) << "the store holds no key for it\n" << withoutKey.output;
    const ProcessRun withBlob = client({"sign3", kInput, keyless, "0", "Keyless", thumbprint, blob});
    ASSERT_EQ(withBlob.exitStatus, 0) << withBlob.output;
    const std::string report = pdfsig(keyless);
    EXPECT_TRUE(valid(report)) << report;
}

TEST_F(SigningOverBus, MissingArgumentsGiveTheirMessages)
{
    REQUIRE_TOOLS();
    const ProcessRun run = client({"missing", kInput});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find("addSignature3 [0] message [cpdf:572] Must specify thumbprint"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("addSignature4 [0] message [cpdf:636] Must specify thumbprint"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("createSelfSignedCertificate [] message common name not present"), std::string::npos)
        << run.output;
    EXPECT_TRUE(std::regex_search(run.output, std::regex("exportKeysByThumbprint \\[\\] message .+")))
        << run.output;
}

// addSignature4 with revocation data: the signer names a loopback OCSP responder and CRL
// distribution point; the time stamp comes from a loopback time-stamp authority.
TEST_F(SigningOverBus, RevocationDataAndTimeStampFromLoopbackPeers)
{
    REQUIRE_TOOLS();
    fs::create_directories(file("pki"));
    TestPki pki(file("pki"));
    ASSERT_TRUE(pki.ok);
    const std::string dir = pki.dir;
    // The responder knows the signer (serial 51) as good.
    const PeerResult setUp = runPeer("cd '" + dir +
                                     "' && printf 'V\\t391231235959Z\\t\\t51\\tunknown\\t/CN=Ada Signer\\n' > index.txt && " +
                                     TestPki::crlAndTsaScript());
    ASSERT_EQ(setUp.exitCode, 0) << setUp.output;
    LoopbackPeer ocsp(loopbackHttpCommand(12, 60, pki.ocspResponderArgs()), "PORT ");
    LoopbackPeer crl(loopbackHttpCommand(4, 60, pki.crlServerArgs()), "PORT ");
    LoopbackPeer tsa(loopbackHttpCommand(6, 60, pki.tsaServerArgs()), "PORT ");
    ASSERT_TRUE(ocsp.started() && crl.started() && tsa.started());
    const PeerResult live =
        runPeer("cd '" + dir + "' && " + TestPki::liveSignerScript(ocsp.readyText(), crl.readyText()));
    ASSERT_EQ(live.exitCode, 0) << live.output;
    const ProcessRun imported = machine_.run({RQCERT_PATH, "import-pfx", pki.path("live.pfx"), "secret"});
    ASSERT_EQ(imported.exitStatus, 0) << imported.output;
    std::string thumbprint = imported.output;
    while (!thumbprint.empty() && thumbprint.back() == '\n')
        thumbprint.pop_back();

    const std::string out = file("revocation.pdf");
    const ProcessRun signedRun =
        client({"sign4", kInput, out, "", thumbprint, "http://127.0.0.1:" + tsa.readyText() + "/tsa"});
    ASSERT_EQ(signedRun.exitStatus, 0) << signedRun.output;
    const std::string report = pdfsig(out);
    EXPECT_TRUE(valid(report)) << report;
    // The CRL the peer served is inside the signature (in /Contents, as hex).
    const std::string crlBytes = readText(pki.path("inter.crl"));
    const std::string hex = toHex(crlBytes.data(), crlBytes.size(), true);
    std::string pdf = readText(out);
    for (char& c : pdf)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(pdf.find(hex), std::string::npos) << "the served CRL is embedded";
    EXPECT_NE(pdf.find("060B2A864886F70D010910020E"), std::string::npos) << "a time-stamp token attribute";
    const std::string requests = ocsp.finish(0) + crl.finish(0) + tsa.finish(0);
    EXPECT_NE(requests.find("REQUEST GET /ocsp/"), std::string::npos) << requests;
    EXPECT_NE(requests.find("REQUEST GET /inter.crl"), std::string::npos) << requests;
    EXPECT_NE(requests.find("REQUEST POST /tsa"), std::string::npos) << requests;
}

// addSignatureFromServer against a loopback signing server: its certificate and reason come through
// the certificate list, it signs the hash, and the widget lies at the corners of x, y, width, height.
TEST_F(SigningOverBus, RemoteSignatureFromALoopbackSigningServer)
{
    REQUIRE_TOOLS();
    fs::create_directories(file("pki"));
    TestPki pki(file("pki"));
    ASSERT_TRUE(pki.ok);
    // The servers send their reason enciphered; RC4 both ways makes the cipher text from the clear.
    const std::string clear = "Signed by the server";
    const std::string cipher = decodeHexRc4(toHex(clear.data(), clear.size(), true));
    LoopbackPeer server({"/usr/bin/python3", RQ_SOURCE_DIR "/tests/pdflib/sign/hlwsig_server.py", "--requests", "4",
                         "--seconds", "60", "--key", pki.path("leaf.key"), "--cert", pki.path("leaf.pem"), "--list",
                         pki.path("leaf.pem"), "--reason", toHex(cipher.data(), cipher.size(), true)},
                        "PORT ");
    ASSERT_TRUE(server.started());
    const std::string out = file("remote.pdf");
    const ProcessRun run =
        client({"server", kInput, out, "http://127.0.0.1:" + server.readyText() + "/hlwsig", ""});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    const std::string report = pdfsig(out);
    EXPECT_TRUE(valid(report)) << report;
    EXPECT_NE(report.find("Ada Signer"), std::string::npos) << report;
    const std::string pdf = readText(out);
    EXPECT_NE(pdf.find("/Reason (" + clear + ")"), std::string::npos) << "no reason given: the server's";
    static const std::regex rect(R"(/Rect\s*\[\s*100(\.0+)?\s+200(\.0+)?\s+250(\.0+)?\s+250(\.0+)?\s*\])");
    EXPECT_TRUE(std::regex_search(pdf, rect)) << "the widget's corners";
    const std::string requests = server.finish(0);
    EXPECT_NE(requests.find("REQUEST getCertList"), std::string::npos) << requests;
    EXPECT_NE(requests.find("REQUEST signHash"), std::string::npos) << requests;
}

} // namespace
