// Ravenhost's web service hosted on a loopback port by this program, driven by outside clients.
#include "soaptestservice.h"

#include "base/seams.h"

#include <sys/stat.h>

#include <ctime>

using namespace soaptest;


// Attaches a data file under a non-ASCII name and expects the same name as UTF-8 bytes in both the
// PDF and the daily log line.
TEST_F(SoapServiceTest, AttachFileRoundTripsAndLogsUtf8)
{
    ServiceRun run(port_);
    ASSERT_TRUE(run.serving());
    const std::string data = file("data.txt", "attached bytes\n");
    const std::string out = path("out.pdf");
    // Arguments are positional; a "-" leaves that parameter out of the request, while '' sends it
    // empty, as the failure cases below rely on.
    expectAttached(client("attachFile " + kClassicPdf + " " + data + " 'Rechnung-Grüße.txt' EXTENDED " + out));
    expectCheckedPdfWith(out, "Rechnung-Grüße.txt");
    EXPECT_NE(dailyLog().find(" Ravenhost__attachFile Rechnung-Grüße.txt EXTENDED\n"), std::string::npos)
        << dailyLog();
}

// A failure another caller of the facade left behind must not fail an attach that works.
TEST_F(SoapServiceTest, AttachZugferdInvoiceNamesTheInvoiceDespiteAStaleMessage)
{
    ServiceRun run(port_);
    ASSERT_TRUE(run.serving());
    // Plants a leftover error text on the facade first. The attach below must still succeed, so
    // the service must not read a non-empty last error as its own failure.
    Pdf::setLastErrorMessage(u"[pdf:1] an unrelated failure of another caller\n");
    const std::string xml = file("inv.xml", "<?xml version=\"1.0\"?><Invoice/>\n");
    const std::string out = path("out.pdf");
    expectAttached(client("attachZugferdInvoice " + kClassicPdf + " " + xml + " zugferd-invoice.xml 2.1 EN16931 "
                          "Alternative job42 " + out));
    expectCheckedPdfWith(out, "zugferd-invoice.xml");
    EXPECT_NE(runPeer("qpdf --json '" + out + "'").output.find("\"/AFRelationship\": \"/Alternative\""),
              std::string::npos);
    EXPECT_NE(runPeer("pdfinfo -meta '" + out + "'").output.find("zugferd-invoice.xml"), std::string::npos);
    // Matched byte for byte, including the two blanks after the operation name, so any change to
    // the service's log format breaks this line.
    EXPECT_NE(dailyLog().find("job42 Ravenhost__attachZugferdInvoice  Parameters: xmlDisplayName: "
                              "zugferd-invoice.xml, xmlFileDescription: invoice, ZUGFeRDversion: 2.1, "
                              "ZUGFeRDtype: EN16931, ZUGFeRDrelationship: Alternative\n"),
              std::string::npos)
        << dailyLog();
}

// Each failing request must report a non-empty error text, send back no output and write no file.
// It must also leave its own piece in the daily log.
TEST_F(SoapServiceTest, FailedRequestsAnswerAnErrorTextAndNoPdf)
{
    ServiceRun run(port_);
    ASSERT_TRUE(run.serving());
    const std::string notPdf = file("not.pdf", "this is no PDF file at all\n");
    const std::string data = file("data.txt", "x");
    const std::string xml = file("inv.xml", "<Invoice/>");
    const std::string out = path("out.pdf");
    // Writes an AES-encrypted copy with a user password, so the service cannot open it without
    // one.
    ASSERT_EQ(runPeer("qpdf --encrypt user owner 128 --use-aes=y -- " + kClassicPdf + " " + path("locked.pdf")).exitCode, 0);
    struct Case {
        const char* name;
        std::string args;
        // In the client's report a newline in the answer appears as backslash-n, which is why the
        // expectations spell it "\\n".
        std::string errorMessage;  // the beginning of the expected text
        std::string logLine;       // a piece of the daily log the failure writes
    } cases[] = {
        {"not a PDF", "attachFile " + notPdf + " " + data + " a.txt - " + out, "errorMessage='[", "ERROR  ["},
        {"password-protected PDF", "attachFile " + path("locked.pdf") + " " + data + " a.txt - " + out,
         "errorMessage='", "ERROR  "},
        {"empty file name", "attachFile " + kClassicPdf + " " + data + " '' - " + out,
         "errorMessage='Invalid Parameters'", " ERROR  Invalid Parameters\n"},
        {"file name left out", "attachFile " + kClassicPdf + " " + data + " - - " + out,
         "errorMessage='Invalid Parameters'", "Ravenhost__attachFile  \n"},
        {"invoice without a version", "attachZugferdInvoice " + kClassicPdf + " " + xml + " i.xml '' BASIC Data - " + out,
         "errorMessage='Invalid Parameters\\n'", " Ravenhost__attachZugferdInvoice  ERROR Invalid Parameters\n"},
        {"invoice the facade refuses", "attachZugferdInvoice " + kClassicPdf + " " + xml + " i.xml 2.1 BASIC Bogus - " + out,
         "errorMessage='[soapthread:240] attachZugferdInvoice failed\\n'", "ERROR [soapthread:240] attachZugferdInvoice failed"},
        {"information without its name", "attachZugferdInformation " + kClassicPdf + " " + data + " i.xml - 2.1 BASIC Data 1 " + out,
         "errorMessage='ERROR: Invalid Parameters\\n'", "ERROR: Invalid Parameters\n"},
        {"information on a negative page", "attachZugferdInformation " + kClassicPdf + " " + data + " i.xml a.txt 2.1 BASIC Data -3 " + out,
         "errorMessage='",
         "L7 Ravenhost__attachZugferdInformation  Parameters : xmlDisplayName: i.xml, attachDisplayName: a.txt, "
         "xmlFileDescription: , attachFileDescription: , ZUGFeRDversion: 2.1, ZUGFeRDtype: BASIC, "
         "attachRelationship: Data,  Page (0): -3\n"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(out);
        const std::string report = client(c.args);
        EXPECT_NE(report.find(c.errorMessage), std::string::npos) << c.name << ": " << report;
        // An empty errorMessage would mean success; a failing case must never produce one.
        EXPECT_EQ(report.find("errorMessage=''"), std::string::npos) << c.name << ": " << report;
        // outType= shows up only when the answer carries a result, so its absence means nothing
        // was returned.
        EXPECT_EQ(report.find("outType="), std::string::npos) << c.name << ": " << report;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
        EXPECT_NE(dailyLog().find(c.logLine), std::string::npos) << c.name << ": " << dailyLog();
    }
    // "Invalid Parameters" ends the operation: nothing of the invoice was loaded or saved after it.
    EXPECT_EQ(dailyLog().find("Unable to save"), std::string::npos);
}

// Page-setup values persist in the converter from one request to the next, except the script flag.
TEST_F(SoapServiceTest, ConvertKeepsThePageSetupEarlierRequestsLeft)
{
    ServiceRun run(port_);
    ASSERT_TRUE(run.serving());
    EXPECT_NE(client("convert inFile=a.html outFile=a.pdf ieFooter=F1 ieHeader=H1 ieMarginTop=10 ieMarginLeft=7 "
                     "iePageOrientation=landscape printerName=P2 ieScriptEnabled=true")
                  .find("errorMessage=''"),
              std::string::npos);
    // Left out, empty or 0: the first request's values stay.
    EXPECT_NE(client("convert inFile=b.html outFile=b.pdf ieHeader= ieMarginTop=0").find("errorMessage=''"),
              std::string::npos);
    {
        std::lock_guard guard(converterLog.lock);
        EXPECT_EQ(converterLog.footer, u"F1");
        EXPECT_EQ(converterLog.header, u"H1");
        EXPECT_EQ(converterLog.marginTop, 10);
        EXPECT_EQ(converterLog.marginLeft, 7);
        // No request sends a bottom margin, so 5 is what the converter held before both.
        EXPECT_EQ(converterLog.marginBottom, 5);
        EXPECT_EQ(converterLog.orientation, u"landscape");
        EXPECT_EQ(converterLog.printer, u"P2");
        // The first request sent true and the second left it out; false afterwards shows each
        // request sets it anew.
        EXPECT_FALSE(converterLog.scriptEnabled);  // set by every request
        EXPECT_EQ(converterLog.converted, (std::vector<std::u16string>{u"a.html -> a.pdf", u"b.html -> b.pdf"}));
    }
    EXPECT_NE(client("convert inFile=missing.html outFile=c.pdf").find("errorMessage='File does not exist [missing.html]'"),
              std::string::npos);
    // The error text carries the failure code twice, in decimal and as 32-bit hex: -2147467259 is
    // 0x80004005 in two's complement.
    EXPECT_NE(client("convert inFile=com-failure").find("errorMessage='COM Error convert() -2147467259 (0x80004005)\\n'"),
              std::string::npos);
    // Calls convert with no params element at all.
    EXPECT_NE(client("call convert").find("errorMessage='params object null'"), std::string::npos);
}

// Run as root, a convert acts as the web-service account from its folder checks to the converter,
// and as nobody else: without that account it is refused with a text that says how to make it.
// The service's own rights come back after each one.
TEST_F(SoapServiceTest, AsRootConvertActsAsTheWebServiceAccount)
{
    if (!account_.active())
        GTEST_SKIP() << "needs root to make an account";
    ServiceRun run(port_);
    ASSERT_TRUE(run.serving());
    // Counts the conversions under the log's lock, so a refusal can be checked as leaving that
    // count unchanged.
    const auto converted = [] {
        std::lock_guard guard(converterLog.lock);
        return converterLog.converted.size();
    };
    EXPECT_NE(client("convert inFile=a.html outFile=a.pdf").find("errorMessage=''"), std::string::npos);
    {
        std::lock_guard guard(converterLog.lock);
        ASSERT_FALSE(converterLog.converted.empty());
        EXPECT_EQ(converterLog.converted.back(), u"a.html -> a.pdf");  // in the account's own folder
        // The converter must have run with the web-service account's uid, not root's.
        EXPECT_EQ(converterLog.fileUids.back(), account_.uid());
    }
    // The service's own rights are back: the daily log in root's own folder is written.
    expectAttached(client("attachFile " + kClassicPdf + " " + file("d.txt", "d") + " after-convert.txt - " +
                          path("out.pdf")));
    // The log file lives in root's folder. It is written only if the service dropped the account's
    // rights after the convert.
    EXPECT_NE(dailyLog().find("after-convert.txt"), std::string::npos) << dailyLog();

    // A folder the operator lists but only root may enter is no way in.
    const std::string rootOnly = path("root-only");
    std::filesystem::create_directory(rootOnly);
    writeText(rootOnly + "/page.html", "<p>page</p>");
    {
        HKEY key = nullptr;
        // The key is opened here, not created, so the assertion needs it to exist already.
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Ravenquill\\", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        const std::u16string listed = toWide(rootOnly);
        // The size is in bytes and includes the terminating NUL: for a folder "/a" that is 3
        // UTF-16 units, 6 bytes.
        RegSetValueExW(key, u"WebServiceFolders", 0, REG_SZ, reinterpret_cast<const BYTE*>(listed.c_str()),
                       static_cast<DWORD>((listed.size() + 1) * 2));
        RegCloseKey(key);
    }
    size_t before = converted();
    // Although the folder is listed, the account cannot enter it, so the file counts as not
    // reachable and the converter is never called.
    EXPECT_NE(client("convert inFile=" + rootOnly + "/page.html outFile=" + rootOnly + "/page.pdf")
                  .find("errorMessage='inFile [" + rootOnly + "/page.html] does not exist or cannot be reached'"),
              std::string::npos);
    EXPECT_EQ(converted(), before);

    // Appending "x" to the real account's name gives a name that no account has.
    const std::string fresh = account_.name() + "x";
    const struct {
        const char* what;
        std::string account;
    } refused[] = {{"a missing account", fresh}, {"root's own account", "root"}, {"no account name", "Bad Name"}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        // Sets the account name only for this iteration; a missing account, root and a name with a
        // blank must all get the same refusal.
        ScopedEnv named("RAVENQUILL_WEB_ACCOUNT", c.account.c_str());
        before = converted();
        EXPECT_NE(client("convert inFile=page.html outFile=page.pdf")
                      .find("errorMessage='The web service converts as the account \"" + c.account +
                            "\", which does not exist as an unprivileged account: \"ravenhost /Service\" creates it'"),
                  std::string::npos);
        EXPECT_EQ(converted(), before);
    }
}

TEST_F(SoapServiceTest, FaultsForBrokenRequestsAndTheServiceGoesOn)
{
    ServiceRun run(port_);
    ASSERT_TRUE(run.serving());
    const std::string broken = file("broken.xml", "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/"
                                                  "soap/envelope/\"><SOAP-ENV:Body><unclosed></SOAP-ENV:Body>");
    EXPECT_NE(client("post " + broken).find("fault="), std::string::npos);
    EXPECT_NE(client("call noSuchOperation a=b").find("fault="), std::string::npos);
    expectAttached(client("attachFile " + kClassicPdf + " " + file("d.txt", "d") + " d.txt - " + path("out.pdf")));
}

// One thread serves every client: a client that connects and says nothing, and one that resets its
// connection half-way through a request, hold it up for the connection time-out at most.
TEST_F(SoapServiceTest, SilentAndResettingClientsDoNotStopTheService)
{
    ServiceRun run(port_);
    ASSERT_TRUE(run.serving());
    // This connection stays open and silent until the end. Because one thread serves everyone, the
    // first attach can only be answered after the service gives up on it.
    const int silent = connectTo(port_);
    ASSERT_GE(silent, 0);
    const std::string data = file("d.txt", "d");
    expectAttached(client("attachFile " + kClassicPdf + " " + data + " d.txt - " + path("one.pdf")));

    const int resetting = connectTo(port_);
    ASSERT_GE(resetting, 0);
    // Declares 9000 body bytes but sends far fewer, so the service is mid-read when the reset
    // arrives.
    const std::string partial = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 9000\r\n\r\n"
                                "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">";
    ASSERT_EQ(send(resetting, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
    // A linger time of zero makes close() send a reset instead of an orderly shutdown.
    linger hardClose{1, 0};
    setsockopt(resetting, SOL_SOCKET, SO_LINGER, &hardClose, sizeof hardClose);
    close(resetting);  // RST
    expectAttached(client("attachFile " + kClassicPdf + " " + data + " d.txt - " + path("two.pdf")));
    close(silent);
}

// A client that goes before its answer: the service's writes then fail (the first may still
// succeed), and a failed write must not raise a signal that ends the whole process.
TEST_F(SoapServiceTest, AClientThatLeavesBeforeItsAnswerDoesNotEndTheProcess)
{
    ServiceRun run(port_);
    ASSERT_TRUE(run.serving());
    // Three MiB (3,145,728 bytes) of pseudo-random bytes with a fixed seed, so every run sends the
    // same data.
    std::string noise(3 << 20, '\0');
    std::mt19937 random(7);
    for (char& c : noise)
        c = static_cast<char>(random());  // incompressible, so the answer is as big
    const std::string big = file("big.bin", noise);
    EXPECT_NE(client("leave " + kClassicPdf + " " + big).find("left"), std::string::npos);
    expectAttached(client("attachFile " + kClassicPdf + " " + file("d.txt", "d") + " d.txt - " + path("out.pdf")));
}

namespace {

// Accept failures the service must ride out, in the order they happen before a real accept.
std::atomic<int> acceptFailuresLeft{0};
// The array's order is the order the hook reports the failures in, one per call.
const int kAcceptFailures[] = {ECONNABORTED, EMFILE, EINTR, ENFILE, EPROTO};

SOAP_SOCKET failingAccept(soap*, SOAP_SOCKET master, sockaddr* address, int* length)
{
    // fetch_sub returns the value before the decrement. With five failures, left runs 5, 4, … 1,
    // giving indexes 0 to 4. From the sixth call on, the counter only goes further negative.
    if (int left = acceptFailuresLeft.fetch_sub(1); left > 0) {
        errno = kAcceptFailures[std::size(kAcceptFailures) - left];
        return SOAP_INVALID_SOCKET;
    }
    // accept() takes a socklen_t while the hook receives an int, so the length is copied into a
    // socklen_t and back.
    socklen_t size = static_cast<socklen_t>(*length);
    SOAP_SOCKET s = accept(master, address, &size);
    *length = static_cast<int>(size);
    return s;
}

} // namespace

TEST_F(SoapServiceTest, PassingAcceptFailuresDoNotEndTheService)
{
    SoapServiceOptions options;
    // Runs after the service has bound its port and before it accepts, so each of the five
    // failures hits the serving loop.
    options.onBound = [](soap* context) {
        acceptFailuresLeft = static_cast<int>(std::size(kAcceptFailures));
        context->faccept = failingAccept;
    };
    ServiceRun run(port_, options);
    ASSERT_TRUE(run.serving());
    expectAttached(client("attachFile " + kClassicPdf + " " + file("d.txt", "d") + " d.txt - " + path("out.pdf")));
    // A value of zero or below shows all five failures were reported and a real accept followed.
    EXPECT_LE(acceptFailuresLeft.load(), 0);
}

// The first run closes its connections itself, which leaves them in TIME_WAIT on the port.
TEST_F(SoapServiceTest, ARestartBindsAtOnceWhileTheOldPortIsInTimeWait)
{
    const std::string data = file("d.txt", "d");
    {
        SoapServiceOptions once;
        // With a limit of one connection, the attach below is this run's only connection. Leaving
        // the block ends the run, and the port is left in TIME_WAIT.
        once.maxConnections = 1;
        ServiceRun first(port_, once);
        ASSERT_TRUE(first.serving());
        expectAttached(client("attachFile " + kClassicPdf + " " + data + " d.txt - " + path("one.pdf")));
    }
    // Must bind the same port at once, without waiting for TIME_WAIT to expire.
    ServiceRun second(port_);
    ASSERT_TRUE(second.serving());
    expectAttached(client("attachFile " + kClassicPdf + " " + data + " d.txt - " + path("two.pdf")));
}

TEST_F(SoapServiceTest, ZeepCallsAttachFileAndConvertFromTheShippedWsdl)
{
    ServiceRun run(port_);
    ASSERT_TRUE(run.serving());
    const std::string out = path("out.pdf");
    // RQ_SOAP_WSDL joins the adjacent literals, so it must expand to a string literal.
    const std::string report = client("zeep " RQ_SOAP_WSDL " " + kClassicPdf + " " + file("z.txt", "z") + " z.txt " + out);
    EXPECT_NE(report.find("errorMessage=''"), std::string::npos) << report;
    expectCheckedPdfWith(out, "z.txt");
    EXPECT_NE(report.find("convertErrorMessage=''"), std::string::npos) << report;
    // The failed attach: its text, and outPDF empty where the WSDL has it (zeep reads that as None).
    EXPECT_NE(report.find("defaultErrorMessage='["), std::string::npos) << report;
    // For the attach that fails, the report must show outPDF as None.
    EXPECT_NE(report.find("defaultOutPDF=None"), std::string::npos) << report;
    std::lock_guard guard(converterLog.lock);
    // The zeep script's convert call sets this header, so it proves the call reached the
    // converter.
    EXPECT_EQ(converterLog.header, u"by zeep");
    ASSERT_FALSE(converterLog.converted.empty());
    EXPECT_EQ(converterLog.converted.back(), u"zeep.html -> zeep.pdf");
}

TEST_F(SoapServiceTest, GeneratedCppClientRoundTripsAttachFile)
{
    // Built once and kept for the process, so the context can use the table for as long as it
    // lives.
    static const SoapNamespaceTable namespaces = soapNamespaces("Ravenhost", "urn:Ravenhost");
    ServiceRun run(port_);
    ASSERT_TRUE(run.serving());
    std::string pdf = readText(kClassicPdf);
    std::string data = "attached by the C++ client";
    SoapWinInet factory;
    soap* context = factory.createSoapContext();
    soap_set_namespaces(context, namespaces.data());
    RavenhostClient::xsd__base64BinaryX inPDF, fileData;
    // The base64 structs point into pdf and data without copying. Both strings must outlive the
    // call.
    inPDF.__ptr = reinterpret_cast<unsigned char*>(pdf.data());
    inPDF.__size = static_cast<int>(pdf.size());
    fileData.__ptr = reinterpret_cast<unsigned char*>(data.data());
    fileData.__size = static_cast<int>(data.size());
    RavenhostClient::Ravenhost__AttachResult result{};
    // Sends the name as UTF-16 through toSoap and leaves the SOAP action and the two optional
    // parameters null.
    ASSERT_EQ(RavenhostClient::soap_call_Ravenhost__attachFile(context, url().c_str(), nullptr, &inPDF, &fileData,
                                                               toSoap(context, u"notes-\u00e9.txt"), nullptr, nullptr,
                                                               result),
              SOAP_OK);
    EXPECT_EQ(fromSoap(result.errorMessage), u"");
    ASSERT_NE(result.outPDF, nullptr);
    const std::string out = path("out.pdf");
    writeText(out, std::string(reinterpret_cast<char*>(result.outPDF->__ptr), result.outPDF->__size));
    factory.freeSoapContext(context);
    expectCheckedPdfWith(out, "notes-\u00e9.txt");
}

TEST_F(SoapServiceTest, TheThreadEndsWithoutServingWhenItCannotStart)
{
    std::mutex lock;
    std::vector<std::string> boxes;
    setDiagSink([&](DiagKind kind, std::string_view text) {
        std::lock_guard guard(lock);
        if (kind == DiagKind::Box)
            boxes.emplace_back(text);
    });
    {
        // With no converter factory the service must not start. It reports the reason in the last
        // error text, not in a box.
        setSoapConverterFactory(nullptr);
        ServiceRun run(port_);
        EXPECT_FALSE(run.serving());
        EXPECT_NE(lastErrorTextCopy().find("Error: soapthread line 132 - Error: could not create Ravenhost.converter"),
                  std::string::npos)
            << lastErrorTextCopy();
    }
    {
        setSoapConverterFactory([] { return std::make_unique<FakeConverter>(); });
        // Holds the port with an IPv6 listener, so the service's own bind fails.
        const int taken = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port_);
        ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(taken, 1), 0);
        ServiceRun run(port_);
        EXPECT_FALSE(run.serving());
        close(taken);
    }
    setDiagSink(nullptr);
    std::lock_guard guard(lock);
    // Exactly one box in all: the failed bind produced it, and the missing converter produced
    // none.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("bind"), std::string::npos) << boxes[0];
}

TEST(DailyLog, LinesAreStampedTaggedAndUtf8)
{
    TestFolder folder;
    const std::u16string prefix = toWide(folder / "rh");
    // Of the four writes, the empty prefix and the overlong one must create no file. That leaves
    // one file with two lines.
    writeDailyLog(prefix, u"tag", u"Gr\u00fc\u00dfe \u20ac");
    writeDailyLog(prefix, nullptr, u"no tag");
    writeDailyLog(u"", u"tag", u"nowhere");
    writeDailyLog(prefix + std::u16string(300, u'x'), u"tag", u"too long a name");
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        files.push_back(entry.path().filename());
    ASSERT_EQ(files.size(), 1u);
    // Only the length is compared: prefix "rh", eight digits and ".log", 14 characters in all.
    EXPECT_EQ(files[0].size(), std::string("rh20261212.log").size());
    const std::string text = readText(folder / files[0]);
    // "yyyy-mm-dd hh:mm:ss " then the tag and a blank, then the text.
    const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
    // Without a tag the text follows the stamp directly, with no extra blank.
    EXPECT_TRUE(std::regex_match(text, std::regex(stamp + "tag Grüße €\n" + stamp + "no tag\n"))) << text;
}

// A link at the day's file name in a shared log folder is written through only when the service's
// own user or the folder's owner made it: any other user could aim it at a file of the service's.
TEST(DailyLog, ALinkPlantedByAnotherUserIsNotWrittenThrough)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant a link of another user";
    TestFolder folder;
    const std::string shared = folder / "shared";
    std::filesystem::create_directory(shared);
    // A world-writable folder with the sticky bit, where any user may place a file or link.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::time_t now = currentTime();
    std::tm parts{};
    localtime_r(&now, &parts);
    char day[16];
    // Builds the same day's file name the log writer will use, so the planted link sits exactly
    // where the write goes.
    std::strftime(day, sizeof day, "%Y%m%d", &parts);
    const struct {
        const char* name;
        uid_t linkOwner;
        bool writtenThrough;
    } cases[] = {{"another user's link", 65534, false}, {"the service's own link", geteuid(), true}};
    for (const auto& c : cases) {
        const std::string target = folder / "target";
        writeText(target, "precious\n");
        const std::string link = shared + "/rh" + day + ".log";
        std::filesystem::remove(link);
        std::filesystem::create_symlink(target, link);
        // lchown changes the link's own owner, not its target's.
        ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
        writeDailyLog(toWide(shared + "/rh"), u"tag", u"text");
        // The target changes exactly when the log writer followed the link.
        EXPECT_EQ(readText(target) != "precious\n", c.writtenThrough) << c.name << ": " << readText(target);
    }
}
