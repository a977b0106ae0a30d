// The HTML route end to end: Ravenhost's converter starts the real tool, which loads the page in
// headless Chromium, prints it on the page setup the converter left in the user's key and spools
// the printout to the product printer (driver stand-in). Each case checks that no browser process
// and no browser profile outlives the job.
#include "base/caller.h"
#include "base/text.h"
#include "printjob/printmachine.h"
#include "server/converter.h"
#include "support/loopbackpeer.h"
#include "support/peer.h"
#include "support/testcaller.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using ravenhost::Cconverter;

// Enough paragraphs for two landscape pages, each with a word the text check finds.
std::string twoPageDocument()
{
    std::string html = "<html><head><title>Ledger</title></head><body><h1>Harvest ledger</h1>";
    for (int i = 0; i < 28; ++i)
        html += "<p>Entry " + std::to_string(i) + " of the harvest ledger</p>";
    return html + "<p>Closing balance</p><script>document.write('<p>Scripted ' + 'line</p>')</script></body></html>";
}

class HtmlRoute : public PrintMachine {
protected:
    void SetUp() override
    {
        PrintMachine::SetUp();
        if (!havePeer("chromium") || !havePeer("pdfinfo") || !havePeer("pdftotext") || !havePeer("qpdf"))
            GTEST_SKIP() << "chromium and the PDF peers are needed";
        setUserDword(kProductKeyPath, u"waitForPrintingToComleteTimeout", 60000);
        fs::create_directories(path("bin"));
        fs::create_directories(path("tmp"));
        // A copy of its own: the converter ends processes named "vanecaster" when one times out.
        fs::copy_file(VANECASTER_PATH, path("bin/vanecaster"));
        ravenhost::setProgramFolderForTest(toWide(path("bin")));
    }
    void TearDown() override
    {
        ravenhost::setProgramFolderForTest(u"");
        expectNoBrowserLeft();
    }

    // The browsers of this test keep their profiles in its own temporary folder, which is on each
    // browser process's command line: no such process and no profile may be left.
    void expectNoBrowserLeft() const
    {
        const std::string tmp = path("tmp");
        EXPECT_EQ(runPeer("pgrep -f '[" + tmp.substr(0, 1) + "]" + tmp.substr(1) + "'").output, "");
        EXPECT_TRUE(fs::is_empty(tmp)) << "a browser profile was left";
    }

    // The converter with A4 landscape, 10 mm margins, a header and a footer with page numbers.
    void setPage(Cconverter& converter) const
    {
        converter.setPageOrientation(u"landscape");
        converter.setMarginLeft(10);
        converter.setMarginRight(10);
        converter.setMarginTop(10);
        converter.setMarginBottom(10);
        converter.setHeader(u"Ledger header &w");
        converter.setFooter(u"Page &p of &P");
    }

    void expectPrintout(const std::string& pdf, const char* what) const
    {
        EXPECT_EQ(runPeer("qpdf --check '" + pdf + "' >/dev/null 2>&1; echo $?").output, "0\n") << what;
        const std::string info = runPeer("pdfinfo '" + pdf + "'").output;
        expectPageSize(info, 842, 595, what);
        EXPECT_NE(info.find("Pages:           2"), std::string::npos) << what << info;
        const std::string text = runPeer("pdftotext -layout '" + pdf + "' -").output;
        for (const char* wanted : {"Harvest ledger", "Closing balance", "Scripted line", "Ledger header Ledger",
                                   "Page 1 of 2", "Page 2 of 2"})
            EXPECT_NE(text.find(wanted), std::string::npos) << what << ": " << wanted << "\n" << text;
    }

    // Chromium rounds the sheet to its own units: a point either way is the size asked.
    static void expectPageSize(const std::string& info, double width, double height, const char* what)
    {
        double shownWidth = 0, shownHeight = 0;
        const size_t at = info.find("Page size:");
        ASSERT_NE(at, std::string::npos) << what << info;
        ASSERT_EQ(std::sscanf(info.c_str() + at, "Page size: %lf x %lf", &shownWidth, &shownHeight), 2) << what << info;
        EXPECT_NEAR(shownWidth, width, 1) << what;
        EXPECT_NEAR(shownHeight, height, 1) << what;
    }

    std::string message(const Cconverter& converter) const { return toNarrow(converter.getErrorMessage()); }

    ScopedEnv tmp_{"TMPDIR", path("tmp").c_str()};
    ScopedEnv browser_{"RAVENQUILL_BROWSER_PROGRAM", nullptr};
};

TEST_F(HtmlRoute, AFileAndAUrlArePrintedOnThePageSetupAsked)
{
    const std::string page = path("ledger.html");
    writeText(page, twoPageDocument());
    {
        Cconverter converter;
        setPage(converter);
        const std::string output = path("file.pdf");
        ASSERT_EQ(converter.convert(toWide(page), toWide(output), 0), 1) << message(converter);
        expectPrintout(output, "file");
    }
    {
        LoopbackPeer server(loopbackHttpCommand(4, 60, {"--body", twoPageDocument(), "--content-type", "text/html"}),
                            "PORT ");
        ASSERT_TRUE(server.started());
        Cconverter converter;
        setPage(converter);
        const std::string output = path("url.pdf");
        const std::string url = "http://127.0.0.1:" + server.readyText() + "/ledger.html";
        ASSERT_EQ(converter.convert(toWide(url), toWide(output), 0), 1) << message(converter);
        expectPrintout(output, "URL");
        server.finish(0);
    }
    EXPECT_EQ(currentDefaultPrinter(), u"Office Laser");
}

TEST_F(HtmlRoute, EveryFailedLoadGivesItsText)
{
    LoopbackPeer missing(loopbackHttpCommand(4, 60, {"--status", "404", "--body", "gone"}), "PORT ");
    LoopbackPeer stalled(loopbackHttpCommand(4, 60, {"--stall"}), "PORT ");
    ASSERT_TRUE(missing.started());
    ASSERT_TRUE(stalled.started());
    const std::string notFound = "http://127.0.0.1:" + missing.readyText() + "/absent.html";
    const std::string refused = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/page.html";
    // As a URL: the converter itself refuses a path that names no file.
    const std::string noFile = "file://" + path("absent.html");
    const std::string never = "http://127.0.0.1:" + stalled.readyText() + "/slow.html";
    const std::string page = path("fine.html");
    writeText(page, "<p>fine</p>");
    struct Case {
        const char* what;
        std::string input;
        std::string text;
        const char* browser;
    } cases[] = {
        {"404", notFound, "Error navigating to page [" + notFound + "]\n", nullptr},
        {"refused", refused, "Error navigating to page [" + refused + "]\n", nullptr},
        {"missing file", noFile, "Error navigating to page [" + noFile + "]\n", nullptr},
        {"never loads", never, "timeout navigating to document\n", nullptr},
        {"no browser", page, "CreateControlEx failed\n", "/nonexistent/chromium"},
        // A browser that ends while the page loads: the job must not wait for its watchdog.
        {"browser dies", page, "Error navigating to page [" + page + "]\n", FAKE_BROWSER_PATH},
    };
    // The load and the print share the watchdog's limit.
    setUserDword(kProductKeyPath, u"waitForDocToLoadTimeout", 1500);
    setUserDword(kProductKeyPath, u"waitForPrintingToComleteTimeout", 1500);
    for (const Case& c : cases) {
        ScopedEnv browser("RAVENQUILL_BROWSER_PROGRAM", c.browser);
        Cconverter converter;
        const std::string output = path("failed.pdf");
        EXPECT_EQ(converter.convert(toWide(c.input), toWide(output), 0), 0) << c.what;
        // The converter reports the tool's text after its own prefix.
        const std::string text = message(converter);
        EXPECT_TRUE(text.ends_with(" - " + c.text + "\n")) << c.what << ": " << text;
        EXPECT_FALSE(fs::exists(output)) << c.what;
        expectNoBrowserLeft();
    }
    missing.finish(0);
    stalled.finish(0);
}

// The converter's own time-out ends the tool while its browser still loads: nothing of the browser
// may stay, neither its processes nor its profile.
TEST_F(HtmlRoute, AJobEndedByTheConvertersTimeOutLeavesNoBrowserBehind)
{
    LoopbackPeer stalled(loopbackHttpCommand(2, 60, {"--stall"}), "PORT ");
    ASSERT_TRUE(stalled.started());
    const std::string never = "http://127.0.0.1:" + stalled.readyText() + "/slow.html";
    ravenhost::setProcessTimeoutMS(2500);
    Cconverter converter;
    EXPECT_EQ(converter.convert(toWide(never), toWide(path("late.pdf")), 0), 0);
    ravenhost::setProcessTimeoutMS(60000);
    EXPECT_TRUE(message(converter).starts_with("Error: converter line 134 - Process timeout.")) << message(converter);
    expectNoBrowserLeft();
    stalled.finish(0);
}

// Started by hand without the page setup Ravenhost writes, or with one whose sizes leave no page,
// nothing can be printed: the job fails at once instead of waiting for a driver that is never heard
// of (200 s by default).
TEST_F(HtmlRoute, AJobWhosePageSetupLaysOutNoPageFailsAtOnce)
{
    const std::string page = path("fine.html");
    writeText(page, "<p>fine</p>");
    setUserDword(kProductKeyPath, u"waitForPrintingToComleteTimeout", 200000);
    const char16_t* const sizes[] = {u"pageSetup_pageWidth", u"pageSetup_pageHeight"};
    for (const bool withValues : {false, true}) {
        if (withValues) {
            for (const char16_t* name : {u"pageSetup_orientation", u"pageSetup_header", u"pageSetup_footer"})
                setUserString(u"Software\\Ravenquill", name, u"");
            for (const char16_t* name : {u"pageSetup_marginLeft", u"pageSetup_marginRight", u"pageSetup_marginTop",
                                         u"pageSetup_marginBottom"})
                setUserString(u"Software\\Ravenquill", name, u"5");
            setUserString(u"Software\\Ravenquill", sizes[0], u"0");
            setUserString(u"Software\\Ravenquill", sizes[1], u"297");
        }
        const auto start = std::chrono::steady_clock::now();
        runPeer("'" + path("bin/vanecaster") + "' '" + page + "' '" + path("none.pdf") +
                "' 'Hollowel Ravenquill' >/dev/null 2>&1");
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(userString(u"Software\\Ravenquill", u"ToPdfError").value_or(u""), u"The page setup lays out no page\n")
            << (withValues ? "width 0" : "no values");
        EXPECT_LT(took, std::chrono::seconds(30)) << "the job waited for the print time-out";
        EXPECT_FALSE(fs::exists(path("none.pdf")));
    }
}

// The converter's scriptEnabled reaches the page: switched off, the page shows only its static text.
TEST_F(HtmlRoute, AConverterWithScriptsOffPrintsThePageWithoutThem)
{
    const std::string page = path("scripted.html");
    writeText(page, "<p>Static line</p><script>document.write('<p>Scripted ' + 'line</p>')</script>");
    for (const bool scripts : {false, true}) {
        Cconverter converter;
        converter.setScriptEnabled(scripts ? -1 : 0);
        const std::string output = path(scripts ? "scripted.pdf" : "unscripted.pdf");
        ASSERT_EQ(converter.convert(toWide(page), toWide(output), 0), 1) << message(converter);
        const std::string text = runPeer("pdftotext '" + output + "' -").output;
        EXPECT_NE(text.find("Static line"), std::string::npos) << text;
        EXPECT_EQ(text.find("Scripted line") != std::string::npos, scripts) << text;
    }
}

TEST_F(HtmlRoute, AHandStartedJobTakesTheKeysPageSetupAndItsScriptSwitch)
{
    for (const char16_t* name : {u"pageSetup_orientation", u"pageSetup_header", u"pageSetup_footer"})
        setUserString(u"Software\\Ravenquill", name, u"");
    for (const char16_t* name : {u"pageSetup_marginLeft", u"pageSetup_marginRight", u"pageSetup_marginTop",
                                 u"pageSetup_marginBottom"})
        setUserString(u"Software\\Ravenquill", name, u"0");
    setUserString(u"Software\\Ravenquill", u"pageSetup_pageWidth", u"148");
    setUserString(u"Software\\Ravenquill", u"pageSetup_pageHeight", u"210");
    const std::string page = path("scripted.html");
    writeText(page, "<p>Static line</p><script>document.write('<p>Scripted ' + 'line</p>')</script>");
    const std::string output = path("unscripted.pdf");
    runPeer("'" + path("bin/vanecaster") + "' '" + page + "' '" + output
            + "' 'Hollowel Ravenquill' /Script 0 /PostProcessing 0 >/dev/null 2>&1");
    EXPECT_EQ(userString(u"Software\\Ravenquill", u"ToPdfError").value_or(u""), u"");
    expectPageSize(runPeer("pdfinfo '" + output + "'").output, 420, 595, "A5, as the key says");
    const std::string text = runPeer("pdftotext '" + output + "' -").output;
    EXPECT_NE(text.find("Static line"), std::string::npos) << text;
    EXPECT_EQ(text.find("Scripted line"), std::string::npos) << "scripts are off\n" << text;
}

TEST_F(HtmlRoute, TheLoadWatchdogDoesNotEndAJobThatIsPrinting)
{
    // The watchdog (load + print time-out after the view was made) falls due while the slow driver
    // writes the file; the job, whose PDF is made, must still succeed.
    const std::string page = path("fine.html");
    writeText(page, "<p>Printed in time</p>");
    setUserDword(kProductKeyPath, u"waitForDocToLoadTimeout", 1);
    setUserDword(kProductKeyPath, u"waitForPrintingToComleteTimeout", 3000);
    ScopedEnv slow("RQ_PDFDRIVER_DELAY_MS", "3500");
    Cconverter converter;
    const std::string output = path("slow.pdf");
    ASSERT_EQ(converter.convert(toWide(page), toWide(output), 0), 1) << message(converter);
    EXPECT_NE(runPeer("pdftotext '" + output + "' -").output.find("Printed in time"), std::string::npos);
}

// A conversion for a caller, as the system service makes one: the tool runs as the caller, in the
// caller's machine (its root, with the product printer the caller installed), and its browser keeps
// its sandbox. The printed file is the caller's.
TEST_F(HtmlRoute, ACallersConversionRunsAsTheCallerInTheCallersMachine)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting for another account needs root";
    constexpr uid_t kCaller = 4242431;
    ASSERT_EQ(getpwuid(kCaller), nullptr) << "the made-up caller's uid is taken";
    // The caller reaches the tool, the page and a temporary folder of everyone's, all outside our
    // root, which stays closed to others; its home is its own.
    const SharedTestFolder shared;
    ASSERT_FALSE(shared.path.empty());
    const std::string& homes = shared.path;
    fs::create_directories(homes + "/bin");
    fs::copy_file(VANECASTER_PATH, homes + "/bin/vanecaster");
    ravenhost::setProgramFolderForTest(toWide(homes + "/bin"));
    fs::create_directories(homes + "/tmp");
    ASSERT_EQ(chmod((homes + "/tmp").c_str(), 01777), 0);
    ScopedEnv tmp("TMPDIR", (homes + "/tmp").c_str());
    const std::string home = homes + "/caller";
    fs::create_directories(home);
    ASSERT_EQ(lchown(home.c_str(), kCaller, kCaller), 0);
    const std::string page = home + "/page.html";
    writeText(page, "<p>For the caller</p>");
    const std::string output = home + "/converted.pdf";
    // The browser as the tool starts it: it reports who runs it, with which environment and flags.
    const std::string report = home + "/browser.txt";
    const std::string wrapper = homes + "/bin/browser";
    writeText(wrapper, "#!/bin/sh\necho \"uid=$(id -u) groups=$(id -G) root=$RAVENQUILL_ROOT user=$USER "
                       "data=${XDG_DATA_HOME-unset} bus=${DBUS_SESSION_BUS_ADDRESS-unset} $*\" > '" + report +
                       "'\nexec /usr/lib/chromium/chromium \"$@\"\n");
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    ScopedEnv browser("RAVENQUILL_BROWSER_PROGRAM", wrapper.c_str());
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/our-own-bus");

    const auto caller = testCaller(kCaller, home);
    const std::string callerRoot = home + "/.local/share/ravenquill";
    {
        ActAsCaller scope(caller);
        ASSERT_TRUE(scope.ok());
        // The caller's machine gets the product printer from the caller itself.
        ProcessStart asCaller;
        asCaller.account = callerProcessAccount();
        ASSERT_TRUE(asCaller.account);
        PROCESS_INFORMATION info;
        ASSERT_TRUE(createProcess({RQPRINT_PATH, "--install"}, asCaller, &info));
        ProcessHandle install(info.hProcess);
        DWORD code = 1;
        ASSERT_EQ(waitForProcess(install.get(), 30000), WAIT_OBJECT_0);
        ASSERT_TRUE(GetExitCodeProcess(install.get(), &code) && code == 0);
        setUserDword(kProductKeyPath, u"waitForPrintingToComleteTimeout", 60000);

        Cconverter converter;
        ASSERT_EQ(converter.convert(toWide(page), toWide(output), 0), 1) << message(converter);
        // The hand-shake ran in the caller's own hive, and is disarmed.
        EXPECT_EQ(userDword(kProductKeyPath, u"DoPrint"), 0u);
        EXPECT_EQ(userString(kProductKeyPath, u"JobToken"), u"");
    }
    struct stat info {};
    ASSERT_EQ(stat(output.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kCaller) << "the converted file is the caller's";
    EXPECT_NE(runPeer("pdftotext '" + output + "' -").output.find("For the caller"), std::string::npos);
    ASSERT_EQ(stat((callerRoot + "/spool").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kCaller) << "the spool folder is the caller's";
    const std::string seen = readText(report);
    const std::string id = std::to_string(kCaller);
    for (const std::string& wanted : std::vector<std::string>{"uid=" + id + " groups=" + id + " ", " root=" + callerRoot + " ", " user=rqcaller ",
                                      " data=unset ", " bus=unset "})
        EXPECT_NE(seen.find(wanted), std::string::npos) << wanted << "\n" << seen;
    EXPECT_EQ(seen.find("--no-sandbox"), std::string::npos) << "the browser runs without its sandbox\n" << seen;
    // Our own machine knows nothing of the job.
    EXPECT_EQ(userString(kProductKeyPath, u"lastfile").value_or(u""), u"");
}

} // namespace
