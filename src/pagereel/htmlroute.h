// The HTML route: the page is loaded in the browser control hosted in the frame, printed on the
// page setup Ravenhost left in the user's key once it has loaded, and the printout spooled to the
// job's product printer, whose driver signals the finish event. Everything runs on the one thread,
// inside the frame's message loop.
#pragma once

#include "pagereel/mainframe.h"
#include "pagereel/pagesetup.h"
#include "platform/browser/browser.h"

#include <memory>
#include <optional>
#include <string>

// What one HTML job runs with.
struct HtmlJob {
    std::u16string printerName; // the job's printer, as given (a name or a port text)
    std::u16string url;
    bool links = true;
    bool scripts = true;
    // Milliseconds. The load watchdog falls due after their sum (none when both are 0 or less); the
    // wait for the driver has no limit when the print time-out is 0 or less.
    int loadTimeoutMs = 30000;
    int printTimeoutMs = 200000;
    // The browser program; empty: the system's.
    std::string browserProgram;
    // The page the printout is laid out on (the page setup in the user's key); none lays out no page,
    // and the job fails without loading anything.
    std::optional<TemplatePage> page;
};

// The environment variable that names another browser program (tests give a missing one).
inline constexpr const char* kBrowserProgramVariable = "RAVENQUILL_BROWSER_PROGRAM";

// A time-out of the printer key: the key's value when it differs from the default, else the
// command line's (`param`), else the default.
int htmlTimeout(std::optional<DWORD> keyValue, int defaultMs, int paramMs);

// The browser's page setup for the template's page. An unset margin (-1) is 0: the template puts
// no margin there. The right and bottom margins are what the page leaves beside the layout area, so
// the area keeps its size of at least 20 mm; none is below 0.
PrintSetup printSetupFor(const TemplatePage& page);

class PrintController {
public:
    explicit PrintController(HtmlJob job);
    ~PrintController();
    PrintController(const PrintController&) = delete;
    PrintController& operator=(const PrintController&) = delete;

    // Starts the browser in the frame and begins loading the page. False, after "CreateControlEx
    // failed" in the last-error text and with the frame destroyed, when the browser does not start.
    bool createView(CMainFrame& frame);
    // The browser's verdict on the load: an error ends the job, the first completion starts printing.
    void navigationComplete(NavigationState state);
    // The frame's print command: prints, spools and waits for the driver; the frame goes at the end.
    void printAndWait();

    Browser* browser() { return browser_.get(); }

private:
    void fail(const std::string& message);
    void stopWatching();

    HtmlJob job_;
    CMainFrame* frame_ = nullptr;
    std::unique_ptr<Browser> browser_;
    bool printRequested_ = false;
    // From here on the load is over: the watchdog is stopped and late navigation errors are ignored.
    bool printing_ = false;
    int watchedDescriptor_ = -1;
};

// Runs the job in a frame and its loop; the loop's exit value (1 once the frame went, 0 when the
// view could not be made). The browser is gone, its group killed and its profile removed on return.
int runHtmlJob(const HtmlJob& job);
