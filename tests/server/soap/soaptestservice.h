// The web service hosted on a loopback port inside a test program, with a converter that only
// records what it was told, and the helpers its tests share.
#pragma once

#include "server/soap/soapconverter.h"
#include "server/soap/soapthread.h"

#include "RavenhostClientH.h"
#include "base/caller.h"
#include "base/diag.h"
#include "base/root.h"
#include "pdflib/doc/pdf.h"
#include "platform/process/testfolder.h"
#include "platform/registry/registry.h"
#include "platform/soap/soapfactory.h"
#include "printjob/utilities.h"
#include "support/loopbackpeer.h"
#include "support/peer.h"
#include "support/webaccount.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <regex>
#include <thread>
#include <vector>

namespace soaptest {

inline const std::string kClassicPdf = RQ_TEST_DATA "/reader/classic.pdf";

// What the fake converter was told; the service keeps one converter for all requests.
struct ConverterLog {
    std::mutex lock;
    std::u16string footer = u"initial footer", header, orientation = u"portrait", printer = u"Ravenquill PDF";
    int32_t marginTop = 5, marginBottom = 5, marginLeft = 5, marginRight = 5;
    bool scriptEnabled = true;
    std::vector<std::u16string> converted;  // "<in> -> <out>"
    std::vector<uid_t> fileUids;            // the rights each conversion acted with
};
inline ConverterLog converterLog;

class FakeConverter : public SoapConverter {
public:
    int32_t putFooter(const std::u16string& t) override { return set(converterLog.footer, t); }
    int32_t putHeader(const std::u16string& t) override { return set(converterLog.header, t); }
    int32_t putMarginTop(int32_t v) override { return set(converterLog.marginTop, v); }
    int32_t putMarginBottom(int32_t v) override { return set(converterLog.marginBottom, v); }
    int32_t putMarginLeft(int32_t v) override { return set(converterLog.marginLeft, v); }
    int32_t putMarginRight(int32_t v) override { return set(converterLog.marginRight, v); }
    int32_t putPageOrientation(const std::u16string& t) override { return set(converterLog.orientation, t); }
    int32_t putPrinterName(const std::u16string& t) override { return set(converterLog.printer, t); }
    int32_t putScriptEnabled(bool v) override { return set(converterLog.scriptEnabled, v); }
    // Paths in the web-service folder are recorded by their names in it. The folder is that of the
    // account the conversion acts as.
    int32_t convert(const std::u16string& fullIn, const std::u16string& fullOut, bool, int32_t* result) override
    {
        const std::u16string folder = toWide(ravenquillRoot() + "/webservice/");
        {
            std::lock_guard guard(converterLog.lock);
            converterLog.fileUids.push_back(fileUid());
        }
        const auto inFolder = [&](const std::u16string& path) {
            return path.starts_with(folder) ? path.substr(folder.size()) : path;
        };
        const std::u16string in = inFolder(fullIn), out = inFolder(fullOut);
        std::lock_guard guard(converterLog.lock);
        converterLog.converted.push_back(in + u" -> " + out);
        if (in == u"com-failure")
            return static_cast<int32_t>(0x80004005);
        *result = in == u"missing.html" ? 0 : 1;
        return 0;
    }
    int32_t getErrorMessage(std::u16string* text) override
    {
        *text = u"File does not exist [missing.html]";
        return 0;
    }

private:
    template <class T> int32_t set(T& field, const T& value)
    {
        std::lock_guard guard(converterLog.lock);
        field = value;
        return 0;
    }
};

inline int connectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One run of the service thread on a port; stops by itself after two minutes at the latest.
class ServiceRun {
public:
    ServiceRun(int port, SoapServiceOptions options = {}) : port_(port)
    {
        options.startDelayMs = 0;
        options.lifetimeMs = 120000;
        auto userHook = options.onBound;
        options.onBound = [this, userHook](soap* context) {
            if (userHook)
                userHook(context);
            bound_.set_value(true);
        };
        thread_ = std::thread([this, options] {
            soapThreadMain(port_, options);
            try {
                bound_.set_value(false);
            } catch (const std::future_error&) {
            }
        });
    }
    ~ServiceRun()
    {
        stopSoapService();
        thread_.join();
    }
    // Whether the service got as far as serving (false: it ended before).
    bool serving()
    {
        auto future = bound_.get_future();
        return future.wait_for(std::chrono::seconds(60)) == std::future_status::ready && future.get();
    }
    void join() { thread_.join(), thread_ = std::thread([] {}); }

private:
    int port_;
    std::promise<bool> bound_;
    std::thread thread_;
};

class SoapServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Ravenquill\\", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        std::filesystem::create_directories(folder_ / "logs");
        // The files the convert requests name, in the folder a web-service convert may use: that of
        // the web-service account when the service runs as root.
        ASSERT_EQ(geteuid() == 0, account_.active()) << account_.said();
        const std::string webFolder = (account_.active() ? account_.root() : folder_.path()) + "/webservice";
        std::filesystem::create_directories(webFolder);
        for (const char* name : {"a.html", "b.html", "missing.html", "com-failure", "zeep.html"})
            writeText(webFolder + "/" + name, "<p>page</p>");
        if (account_.active())
            account_.own(account_.home());
        const std::u16string logPath = toWide(folder_ / "logs/ravenhost");
        RegSetValueExW(key, u"logPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(logPath.c_str()),
                       static_cast<DWORD>((logPath.size() + 1) * 2));
        RegCloseKey(key);
        setSoapConverterFactory([] { return std::make_unique<FakeConverter>(); });
        port_ = unusedLoopbackPort();
    }
    void TearDown() override { setSoapConverterFactory(nullptr); }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // The Python client's report of one call.
    std::string client(const std::string& args)
    {
        PeerResult result = runPeer("/usr/bin/python3 " RQ_SOAP_CLIENT " " + url() + " " + args);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return result.output;
    }
    std::string path(const std::string& name) const { return folder_ / name; }
    std::string file(const std::string& name, const std::string& bytes) const
    {
        writeText(path(name), bytes);
        return path(name);
    }
    // Every line the daily log got (whatever the date).
    std::string dailyLog() const
    {
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(folder_ / "logs"))
            all += readText(entry.path());
        return all;
    }

    TestFolder folder_;
    TestWebAccount account_;
    ScopedEnv timeout_{"RAVENQUILL_SOAP_TIMEOUT_MS", "1500"};
    int port_ = 0;
};

// attachFile with a successful answer: one line "errorMessage=''".
inline void expectAttached(const std::string& report)
{
    EXPECT_NE(report.find("errorMessage=''"), std::string::npos) << report;
    EXPECT_NE(report.find("outType=xsd:base64BinaryX"), std::string::npos) << report;
}

inline void expectCheckedPdfWith(const std::string& pdf, const std::string& attachmentName)
{
    PeerResult check = runPeer("qpdf --check '" + pdf + "'");
    EXPECT_EQ(check.exitCode, 0) << check.output;
    PeerResult list = runPeer("pdfdetach -list '" + pdf + "'");
    EXPECT_NE(list.output.find(attachmentName), std::string::npos) << list.output;
}

} // namespace soaptest
