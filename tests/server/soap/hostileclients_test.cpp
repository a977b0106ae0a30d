// The web service against clients that send what no SOAP tool kit would: raw bytes over loopback
// sockets, with the service's deadline shortened to 1.5 s by the fixture.
#include "soaptestservice.h"

#include "base/seams.h"

#include <fstream>
#include <sys/stat.h>

using namespace soaptest;

namespace {

using Clock = std::chrono::steady_clock;

struct RawAnswer {
    int status = 0;  // 0: no HTTP answer at all
    std::string text;
    double seconds = 0;
};

std::string envelope(const std::string& operation, const std::string& children)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/"
           "soap/envelope/\" xmlns:Ravenhost=\"urn:Ravenhost\"><SOAP-ENV:Body><Ravenhost:"
           + operation + ">" + children + "</Ravenhost:" + operation + "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string post(const std::string& body, const std::string& headers = "")
{
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\nSOAPAction: \"\"\r\n"
           + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string attachFileWith(const std::string& fileName)
{
    return envelope("attachFile", "<inPDF>AAAA</inPDF><fileData>AAAA</fileData><fileName>" + fileName + "</fileName>");
}

// Sends `request` (on a thread of its own, so that a server which answers before it has read all
// does not dead-lock us) and reads the answer until the server closes or `limitMs` pass.
RawAnswer rawExchange(int port, const std::string& request, int limitMs = 10000)
{
    RawAnswer answer;
    const auto start = Clock::now();
    const int fd = connectTo(port);
    if (fd < 0)
        return answer;
    std::thread sender([fd, &request] {
        size_t done = 0;
        while (done < request.size()) {
            const ssize_t n = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += size_t(n);
        }
    });
    timeval limit{limitMs / 1000, (limitMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[65536];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.text.append(buffer, size_t(n));
    shutdown(fd, SHUT_RDWR);
    sender.join();
    close(fd);
    answer.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (answer.text.starts_with("HTTP/1.1 ") && answer.text.size() > 12)
        answer.status = std::stoi(answer.text.substr(9, 3));
    return answer;
}

std::string errorMessageOf(const RawAnswer& answer)
{
    const size_t open = answer.text.find("<errorMessage");
    const size_t start = answer.text.find('>', open);
    const size_t end = answer.text.find("</errorMessage>");
    if (open == std::string::npos)
        return "<no errorMessage>";
    if (end == std::string::npos)
        return "";  // an empty element
    return answer.text.substr(start + 1, end - start - 1);
}

// The many-attributes element of the tester's report: every attribute has a name of its own.
std::string manyAttributes(int count)
{
    std::string attributes;
    for (int i = 0; i < count; ++i)
        attributes += " a" + std::to_string(i) + "=\"1\"";
    return envelope("attachFile", "<inPDF" + attributes + ">AAAA</inPDF><fileData>AAAA</fileData>");
}

std::string gzipOf(const std::string& folder, const std::string& text)
{
    writeText(folder + "/plain.xml", text);
    EXPECT_EQ(runPeer("gzip -kf '" + folder + "/plain.xml'").exitCode, 0);
    return readText(folder + "/plain.xml.gz");
}

long peakResidentKb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    return -1;
}

} // namespace

// Every row is answered by a SOAP fault with an HTTP status, at once: the service neither parses
// for minutes nor closes without a word. A good request afterwards is served as usual.
TEST_F(SoapServiceTest, RequestsTheServiceCannotServeGetAFaultWithAnHttpStatus)
{
    ServiceRun run(port_);
    ASSERT_TRUE(run.serving());
    const std::string good = attachFileWith("a.txt");
    const std::string gzipped = gzipOf(folder_.path(), good);
    std::string deep;
    for (int i = 0; i < 500; ++i)
        deep += "<d>";
    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"not XML at all", post("this is not XML, just text\n"), 400},
        {"an envelope in another namespace",
         post("<e:Envelope xmlns:e=\"urn:not-soap\"><e:Body><Ravenhost:attachFile xmlns:Ravenhost=\"urn:Ravenhost\"/>"
              "</e:Body></e:Envelope>"),
         0},
        {"XML that never closes", post(good.substr(0, good.size() - 40)), 400},
        {"a gzip body", post(gzipped, "Content-Encoding: gzip\r\n"), 415},
        {"a deflate transfer coding", post(good, "Transfer-Encoding: deflate\r\n"), 415},
        {"20,000 attributes on one element", post(manyAttributes(20000)), 400},
        {"60,000 attributes on one element", post(manyAttributes(60000)), 400},
        {"nesting 500 deep", post(envelope("attachFile", deep)), 400},
        {"a document type declaration",
         post("<!DOCTYPE x [<!ENTITY a \"aaaa\">]>" + good.substr(good.find("<SOAP-ENV:Envelope"))), 400},
        {"a declared length over the limit",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n<SOAP-ENV:Envelope", 413},
    };
    for (const auto& c : cases) {
        const RawAnswer answer = rawExchange(port_, c.request);
        if (c.status != 0)
            EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.text;
        else
            EXPECT_GE(answer.status, 400) << c.name << ": " << answer.text;
        EXPECT_NE(answer.text.find(":Fault>"), std::string::npos) << c.name << ": " << answer.text;
        EXPECT_LT(answer.seconds, 2.0) << c.name;
    }
    const RawAnswer answer = rawExchange(port_, post(good));
    EXPECT_EQ(answer.status, 200) << answer.text;
}

// A client that sends one byte a second, and one whose request never ends, each hold the only
// serving thread until the request's deadline at most; a good request waiting behind them is
// answered after it, and they get a fault that says why.
TEST_F(SoapServiceTest, SlowAndUnfinishedRequestsEndAtTheDeadline)
{
    ServiceRun run(port_);
    ASSERT_TRUE(run.serving());
    const std::string good = post(attachFileWith("a.txt"));
    std::atomic<bool> done{false};
    RawAnswer slow;
    std::thread dripping([&] {
        const int fd = connectTo(port_);
        for (size_t i = 0; i < good.size() && !done; ++i) {
            if (send(fd, &good[i], 1, MSG_NOSIGNAL) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        char buffer[4096];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            slow.text.append(buffer, size_t(n));
        close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RawAnswer unfinished;
    std::thread waiting([&] { unfinished = rawExchange(port_, good.substr(0, good.size() - 10), 8000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const RawAnswer answer = rawExchange(port_, good);
    done = true;
    dripping.join();
    waiting.join();
    EXPECT_EQ(answer.status, 200) << answer.text;
    // Behind two requests of 1.5 s each, and its own time.
    EXPECT_LT(answer.seconds, 5.0);
    EXPECT_NE(slow.text.find("HTTP/1.1 408"), std::string::npos) << slow.text;
    EXPECT_EQ(unfinished.status, 408) << unfinished.text;
    EXPECT_NE(unfinished.text.find(":Fault>"), std::string::npos);
}

// A body without a declared length streams past the limit: refused once it gets there, never held.
TEST_F(SoapServiceTest, AnOversizeRequestIsRefusedWithoutHoldingItsBytes)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Ravenquill\\", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    const DWORD limit = 1 << 20;
    RegSetValueExW(key, u"WebServiceMaxRequest", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&limit), sizeof limit);
    RegCloseKey(key);
    ServiceRun run(port_);
    ASSERT_TRUE(run.serving());

    const size_t chunk = 1 << 20;
    std::string request = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string piece = formatString("%zx\r\n", chunk) + std::string(chunk, 'A') + "\r\n";
    const long before = peakResidentKb();
    for (int i = 0; i < 48; ++i)
        request += piece;  // 48 MiB, sent as it is built: the answer comes long before the end
    const long built = peakResidentKb();
    const RawAnswer answer = rawExchange(port_, request);
    EXPECT_EQ(answer.status, 413) << answer.text.substr(0, 400);
    EXPECT_NE(answer.text.find("larger than the web service accepts"), std::string::npos);
    // The test's own copy of the request counts once; the service adds at most a few MiB to it.
    EXPECT_LT(peakResidentKb() - built, 16 * 1024) << "before " << before << " kB, built " << built << " kB";
    EXPECT_EQ(rawExchange(port_, post(attachFileWith("a.txt"))).status, 200);
}

// What a request's strings decode to: bytes that are not UTF-8 become U+FFFD, never the characters
// a lenient decoder would make of them, and a NUL character refuses the request.
TEST_F(SoapServiceTest, StringsAreDecodedStrictlyAndANulRefusesTheRequest)
{
    ServiceRun run(port_);
    ASSERT_TRUE(run.serving());
    const struct {
        const char* name;
        std::string header;  // the ieHeader bytes sent
        std::u16string expected;
    } decoded[] = {
        {"overlong slash", "x\xC0\xAFy", u"x\uFFFD\uFFFDy"},
        {"overlong dots", "\xC0\xAE\xC0\xAE/", u"\uFFFD\uFFFD\uFFFD\uFFFD/"},
        {"Latin-1 bytes", "\xFF\xFE""ab", u"\uFFFD\uFFFDab"},
        {"a surrogate half", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"valid UTF-8 stays", "Gr\xC3\xBC\xC3\x9F\xE2\x82\xAC", u"Grüß€"},
    };
    for (const auto& c : decoded) {
        const RawAnswer answer = rawExchange(
            port_, post(envelope("convert", "<params><inFile>https://example.invalid/a</inFile><outFile>x.pdf</outFile>"
                                            "<ieHeader>" + c.header + "</ieHeader></params>")));
        EXPECT_EQ(answer.status, 200) << c.name << ": " << answer.text;
        std::lock_guard guard(converterLog.lock);
        EXPECT_EQ(converterLog.header, c.expected) << c.name;
    }
    size_t convertedBefore = 0;
    {
        std::lock_guard guard(converterLog.lock);
        convertedBefore = converterLog.converted.size();
    }
    const struct {
        const char* name;
        std::string request;
        std::string errorMessage;
    } refused[] = {
        {"&#0; in inFile", envelope("convert", "<params><inFile>a&#0;b.html</inFile><outFile>o.pdf</outFile></params>"),
         "Invalid Parameters: inFile holds a NUL character"},
        {"&#x0000; in outFile",
         envelope("convert", "<params><inFile>a.html</inFile><outFile>o&#x0000;.pdf</outFile></params>"),
         "Invalid Parameters: outFile holds a NUL character"},
        {"a raw NUL byte in inFile",
         envelope("convert", "<params><inFile>a" + std::string(1, '\0') + "b.html</inFile><outFile>o.pdf</outFile></params>"),
         "Invalid Parameters: inFile holds a NUL character"},
        {"&#0; in fileName", attachFileWith("a&#0;b.txt"), "Invalid Parameters"},
    };
    for (const auto& c : refused) {
        const RawAnswer answer = rawExchange(port_, post(c.request));
        EXPECT_EQ(answer.status, 200) << c.name << ": " << answer.text;
        EXPECT_EQ(errorMessageOf(answer), c.errorMessage) << c.name;
    }
    std::lock_guard guard(converterLog.lock);
    EXPECT_EQ(converterLog.converted.size(), convertedBefore);
}

// A line break in caller text stays inside its own log line.
TEST_F(SoapServiceTest, CallerTextCannotForgeALogLine)
{
    ServiceRun run(port_);
    ASSERT_TRUE(run.serving());
    rawExchange(port_, post(attachFileWith("a.txt&#10;2030-01-01 00:00:00 Ravenhost__attachFile forged&#13;&#10;")));
    const std::string log = dailyLog();
    EXPECT_NE(log.find(" Ravenhost__attachFile a.txt\\n2030-01-01 00:00:00 Ravenhost__attachFile forged\\r\\n \n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("\n2030-01-01"), std::string::npos) << log;
}

// convert reads and writes only below the folders the operator lists, after ".." and links are
// resolved; a refusal says which parameter and why, and nothing is converted.
TEST_F(SoapServiceTest, ConvertReachesOnlyTheListedFolders)
{
    // Run as root, the checks act as the web-service account: the folders lie where it may go.
    const std::string base = account_.active() ? account_.shared() : folder_.path();
    const std::string in = base + "/in", out = base + "/out";
    std::filesystem::create_directories(in);
    std::filesystem::create_directories(out);
    writeText(in + "/page.html", "<p>page</p>");
    writeText(base + "/secret.txt", "secret");
    std::filesystem::create_symlink("../secret.txt", in + "/link.html");
    ASSERT_EQ(mkfifo((in + "/pipe.html").c_str(), 0666), 0);
    std::filesystem::create_directories(out + "/folder.pdf");
    std::filesystem::create_directories(in + "/sub");
    if (account_.active()) {
        account_.own(in);
        account_.own(out);
    }
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Ravenquill\\", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string listed = toWide(in + " ; " + out + ";/no/such/folder");
    RegSetValueExW(key, u"WebServiceFolders", 0, REG_SZ, reinterpret_cast<const BYTE*>(listed.c_str()),
                   static_cast<DWORD>((listed.size() + 1) * 2));
    RegCloseKey(key);
    ServiceRun run(port_);
    ASSERT_TRUE(run.serving());

    const std::string pdf = out + "/x.pdf";
    const struct {
        const char* name;
        std::string inFile, outFile;
        std::string answer;     // the errorMessage's beginning; empty: converted
        std::string converted;  // what the converter got, when it converted
    } cases[] = {
        {"the shadow file by URL", "file:///etc/shadow", pdf, "inFile [file:///etc/shadow] is outside the folders", ""},
        {"the shadow file by path", "/etc/shadow", pdf, "inFile [/etc/shadow] is outside the folders", ""},
        {"dot-dot out of a folder", in + "/../secret.txt", pdf, "inFile [" + in + "/../secret.txt] is outside", ""},
        {"a link out of a folder", in + "/link.html", pdf, "inFile [" + in + "/link.html] is outside", ""},
        {"escaped dot-dot in a URL", "file://" + in + "/%2E%2E/secret.txt", pdf, "inFile [file://", ""},
        {"another host's file", "file://elsewhere/etc/hosts", pdf, "inFile [file://elsewhere/etc/hosts] is not a file: URL", ""},
        {"another scheme", "ftp://example.invalid/a.html", pdf, "inFile [ftp://example.invalid/a.html] is refused", ""},
        {"a missing file", in + "/none.html", pdf, "inFile [" + in + "/none.html] does not exist", ""},
        {"a FIFO", in + "/pipe.html", pdf, "inFile [" + in + "/pipe.html] is not a regular file", ""},
        {"a folder as input", in + "/sub", pdf, "inFile [" + in + "/sub] is not a regular file", ""},
        {"a folder as output", in + "/page.html", out + "/folder.pdf",
         "outFile [" + out + "/folder.pdf] names something other than a file", ""},
        {"an output outside", in + "/page.html", base + "/x.pdf", "outFile [" + base + "/x.pdf] is outside the folders", ""},
        {"an output URL", in + "/page.html", "http://example.invalid/x.pdf", "outFile [http://example.invalid/x.pdf] is refused", ""},
        {"a path in a folder", in + "/page.html", pdf, "", in + "/page.html -> " + pdf},
        {"a relative path counts from the first folder", "page.html", "../out/y.pdf", "",
         in + "/page.html -> " + out + "/y.pdf"},
        {"a file: URL in a folder", "file://localhost" + in + "/page.html", pdf, "", "file://" + in + "/page.html -> " + pdf},
        {"a web page", "https://example.invalid/page", pdf, "", "https://example.invalid/page -> " + pdf},
    };
    for (const auto& c : cases) {
        size_t before = 0;
        {
            std::lock_guard guard(converterLog.lock);
            before = converterLog.converted.size();
        }
        const std::string message = errorMessageOf(rawExchange(
            port_, post(envelope("convert", "<params><inFile>" + c.inFile + "</inFile><outFile>" + c.outFile
                                                + "</outFile></params>"))));
        std::lock_guard guard(converterLog.lock);
        if (c.answer.empty()) {
            EXPECT_EQ(message, "") << c.name;
            ASSERT_EQ(converterLog.converted.size(), before + 1) << c.name;
            EXPECT_EQ(toNarrow(converterLog.converted.back()), c.converted) << c.name;
        } else {
            EXPECT_TRUE(message.starts_with(c.answer)) << c.name << ": " << message;
            EXPECT_EQ(converterLog.converted.size(), before) << c.name;
        }
    }
}
