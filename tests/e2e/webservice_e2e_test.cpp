// Ravenhost's web service in the real program: `ravenhost /webservice` started by hand, serving on its
// default port on the machine's loopback, a SOAP client that shares none of our code, the printing-tool stand-in beside
// ravenhost for convert, and peers on what comes back.
#include "hostmachine.h"

#include "minimalpdf.h"
#include "platform/process/process.h"
#include "support/loopbackpeer.h"
#include "support/peer.h"
#include "support/webaccount.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

bool accepting(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return connected;
}

// Ravenhost started for the web service on `port`, ended with the object.
class WebServiceRun {
public:
    WebServiceRun(const std::vector<std::string>& argv, int port)
    {
        if (!createProcess(argv, ProcessStart{}, &server_))
            return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!accepting(port) && std::chrono::steady_clock::now() < deadline &&
               waitForProcess(server_.hProcess, 0) == WAIT_TIMEOUT)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        serving_ = accepting(port);
    }
    ~WebServiceRun()
    {
        if (!server_.hProcess)
            return;
        TerminateProcess(server_.hProcess, 0);
        waitForProcess(server_.hProcess, INFINITE);
        CloseProcessHandle(server_.hProcess);
    }
    WebServiceRun(const WebServiceRun&) = delete;
    WebServiceRun& operator=(const WebServiceRun&) = delete;

    bool serving() const { return serving_; }

private:
    PROCESS_INFORMATION server_{};
    bool serving_ = false;
};

TEST(RavenhostWebService, ServesConvertAndAttachFromTheProgram)
{
    if (!havePeer("dbus-daemon") || !havePeer("busctl"))
        GTEST_SKIP() << "dbus-daemon or busctl missing";
    ScopedEnv act("RQ_VANESTUB_ACT", nullptr);
    HostMachine machine;
    // Run as root, the server converts as the web-service account: the programs lie where it may
    // run them, and the input in its own default folder.
    TestWebAccount account;
    ASSERT_EQ(geteuid() == 0, account.active()) << account.said();
    const fs::path bin = (account.active() ? account.shared() : machine.folder().path()) + "/bin";
    fs::create_directories(bin);
    fs::copy_file(RAVENHOST_PATH, bin / "ravenhost");
    fs::copy_file(RQVANESTUB_PATH, bin / "vanecaster");
    ASSERT_EQ(machine.run({RQPRINT_PATH, "--install"}).exitStatus, 0);
    // The folder a web-service convert may use when the operator lists none.
    const fs::path webFolder = (account.active() ? account.root() : machine.folder().path()) + "/webservice";
    fs::create_directories(webFolder);
    const std::string input = webFolder / "Quarterly report.pdf";
    writeText(input, minimalPdf(u"Quarterly report", 210, 297));
    if (account.active())
        account.own(account.home());

    // No /port: the web service's own port. Only this test serves on it.
    const int port = 3981;
    ASSERT_FALSE(accepting(port)) << "something else serves on 3981 already";
    PROCESS_INFORMATION server;
    ASSERT_TRUE(createProcess({bin / "ravenhost", "/webservice"}, ProcessStart{}, &server));
    ProcessHandle serverHandle(server.hProcess);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!accepting(port) && std::chrono::steady_clock::now() < deadline &&
           waitForProcess(server.hProcess, 0) == WAIT_TIMEOUT)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(accepting(port)) << "the web service did not come up";

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::string client = std::string("/usr/bin/python3 '") + SOAP_CLIENT + "' " + url;
    // convert: the converter object of ravenhost's own class starts the tool beside ravenhost.
    const std::string converted = webFolder / "converted.pdf";
    const PeerResult convert = runPeer(client + " convert 'inFile=" + input + "' 'outFile=" + converted +
                                       "' postProcessing=false");
    EXPECT_NE(convert.output.find("errorMessage=''"), std::string::npos) << convert.output;
    EXPECT_EQ(runPeer("qpdf --check '" + converted + "'").exitCode, 0);
    // attachFile: the returned PDF holds the file.
    const std::string note = machine.folder() / "note.txt";
    writeText(note, "attached through the web service\n");
    const std::string attached = machine.folder() / "attached.pdf";
    const PeerResult attach = runPeer(client + " attachFile '" + input + "' '" + note + "' note.txt text/plain '" +
                                      attached + "'");
    EXPECT_NE(attach.output.find("errorMessage=''"), std::string::npos) << attach.output;
    EXPECT_EQ(runPeer("qpdf --check '" + attached + "'").exitCode, 0);
    EXPECT_NE(runPeer("pdfdetach -list '" + attached + "'").output.find("note.txt"), std::string::npos);
    // Started by hand for the web service, the server is still serving: nothing ended it.
    EXPECT_EQ(waitForProcess(server.hProcess, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(contains(machine.diag(int(server.dwProcessId), "console"),
                         "Ravenhost running as webservice on TCP port [" + std::to_string(port) + "]"));
    TerminateProcess(server.hProcess, 0);
    waitForProcess(server.hProcess, INFINITE);
}

// Each automation object answers its own failure while other objects and the web service fail and
// succeed on other threads of the same server: three bus clients with a Pdf object each fail
// deletePage with page numbers nobody else uses, while attach requests come in, and every
// getErrorMessage names its own page.
TEST(RavenhostWebService, BusClientsReadTheirOwnFailuresWhileAttachRequestsRun)
{
    if (!havePeer("dbus-daemon") || !fs::exists("/usr/bin/python3"))
        GTEST_SKIP() << "dbus-daemon or /usr/bin/python3 missing";
    HostMachine machine;
    const std::string input = machine.folder() / "letter.pdf";
    writeText(input, minimalPdf(u"Letter", 210, 297));
    const int port = unusedLoopbackPort();
    ASSERT_NE(port, 0);
    WebServiceRun server({RAVENHOST_PATH, "/webservice", "/port", std::to_string(port)}, port);
    ASSERT_TRUE(server.serving()) << "the web service did not come up";

    const int rounds = 150;
    const ProcessRun race = machine.run({"/usr/bin/python3", RQ_SOURCE_DIR "/tests/e2e/errortext_race.py",
                                         machine.busAddress(), "http://127.0.0.1:" + std::to_string(port) + "/",
                                         input, std::to_string(rounds)});
    EXPECT_EQ(race.exitStatus, 0) << race.output;
    EXPECT_EQ(race.output.rfind("failures " + std::to_string(3 * rounds) + " wrong 0 served ", 0), 0u) << race.output;
}

// Run as root, the web service converts as its own unprivileged account, the folder checks
// included: what it writes is that account's, a file of a listed folder that only root may read
// does not become a PDF, and a folder only root may enter is no way in.
TEST(RavenhostWebService, AsRootConvertsAsItsOwnAccount)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make an account";
    if (!havePeer("dbus-daemon") || !havePeer("chromium") || !havePeer("pdftotext"))
        GTEST_SKIP() << "dbus-daemon, chromium or pdftotext missing";
    HostMachine machine;
    TestWebAccount account;
    ASSERT_TRUE(account.active()) << account.said();
    ASSERT_EQ(machine.run({RQPRINT_PATH, "--install"}).exitStatus, 0);
    // The folders the operator lists: one the account may read and write, and one of root's alone.
    const std::string listed = account.shared() + "/listed";
    const std::string rootOnly = account.shared() + "/root-only";
    fs::create_directories(listed);
    fs::create_directories(rootOnly);
    chmod(rootOnly.c_str(), 0700);
    writeText(listed + "/page.html", "<html><body><p>Converted for the web</p></body></html>");
    account.own(listed);
    const std::string secret = listed + "/secret.html";
    writeText(secret, "<html><body><p>Root eyes only</p></body></html>");
    chmod(secret.c_str(), 0600);
    writeText(rootOnly + "/page.html", "<html><body><p>Root eyes only</p></body></html>");
    ASSERT_EQ(machine.run({RQREG_PATH, "add", "HKLM\\Software\\Ravenquill", "/v", "WebServiceFolders", "/d",
                           listed + ";" + rootOnly, "/f"})
                  .exitStatus,
              0);

    const int port = unusedLoopbackPort();
    WebServiceRun server({RAVENHOST_PATH, "/webservice", "/port", std::to_string(port)}, port);
    ASSERT_TRUE(server.serving()) << readText(machine.folder() / "diag.log");
    const std::string client =
        std::string("/usr/bin/python3 '") + SOAP_CLIENT + "' http://127.0.0.1:" + std::to_string(port) + "/";
    const auto convert = [&](const std::string& in, const std::string& out) {
        return runPeer(client + " convert 'inFile=" + in + "' 'outFile=" + out + "' postProcessing=false").output;
    };

    const std::string converted = listed + "/page.pdf";
    const std::string made = convert(listed + "/page.html", converted);
    EXPECT_NE(made.find("errorMessage=''"), std::string::npos) << made << readText(machine.folder() / "diag.log");
    struct stat info {};
    ASSERT_EQ(stat(converted.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, account.uid());
    EXPECT_NE(runPeer("pdftotext '" + converted + "' -").output.find("Converted for the web"), std::string::npos);

    const struct {
        const char* what;
        std::string in, out;
        const char* answer; // a piece of the refusal
    } refused[] = {
        {"a file only root may read", secret, listed + "/secret.pdf", "Error navigating to page"},
        {"a folder only root may enter", rootOnly + "/page.html", listed + "/leak.pdf", "cannot be reached"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const std::string answer = convert(c.in, c.out);
        EXPECT_EQ(answer.find("errorMessage=''"), std::string::npos) << answer;
        EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
        if (fs::exists(c.out)) {
            EXPECT_EQ(runPeer("pdftotext '" + c.out + "' -").output.find("Root eyes only"), std::string::npos);
        }
    }
}

} // namespace
