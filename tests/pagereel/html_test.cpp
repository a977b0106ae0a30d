// The HTML route end to end: Ravenhost's converter starts the real tool, which loads the page in
// headless Chromium, prints it on the page setup the converter left in the user's key and spools
// the printout to the product printer (driver stand-in). Each case checks that no browser process
// and no browser profile outlives the job.
#include "base/text.h"
#include "printjob/printmachine.h"
#include "server/converter.h"
#include "support/loopbackpeer.h"
#include "support/peer.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>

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

TEST_F(HtmlRoute, ThePrintWaitEndsByItsTimeOutWhenNothingIsPrinted)
{
    // Started by hand, without the page setup Ravenhost writes: the template lays out no page and the
    // driver is never heard of. The key's default time-out gives way to the command line's.
    const std::string page = path("fine.html");
    writeText(page, "<p>fine</p>");
    setUserDword(kProductKeyPath, u"waitForPrintingToComleteTimeout", 200000);
    runPeer("'" + path("bin/vanecaster") + "' '" + page + "' '" + path("none.pdf")
            + "' 'Hollowel Ravenquill' /PrintTimeoutMs 400 >/dev/null 2>&1");
    const std::string text = toNarrow(userString(u"Software\\Ravenquill", u"ToPdfError").value_or(u""));
    EXPECT_TRUE(text.starts_with("Error [Timeout] after ")) << text;
    EXPECT_TRUE(text.ends_with(" ms / 400 ms, waiting for URL [" + page + "] to print\n")) << text;
    EXPECT_FALSE(fs::exists(path("none.pdf")));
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

} // namespace
